// The globe button with the language menu.
import { For, Show, createSignal, onCleanup } from "solid-js";
import { Icon } from "../components/Icon";
import { ModalPriority, modalStack } from "../components/ModalStack";
import { SUPPORTED_LOCALES, locale, setLocale, t } from "./index";

export function LanguageSelector() {
  const [open, setOpen] = createSignal(false);
  const [hover, setHover] = createSignal(false);
  let button!: HTMLButtonElement;
  let menu: HTMLDivElement | undefined;
  let layer: string | null = null;

  const close = () => {
    if (layer) modalStack.pop(layer);
    layer = null;
    setOpen(false);
  };
  const toggle = () => {
    if (open()) {
      close();
      return;
    }
    setOpen(true);
    layer = modalStack.push({ onClose: close, priority: ModalPriority.NORMAL, allowEsc: true });
  };
  const onDocumentClick = (e: MouseEvent) => {
    if (!open()) return;
    const target = e.target as Node;
    if (button.contains(target) || menu?.contains(target)) return;
    close();
  };
  document.addEventListener("mousedown", onDocumentClick);
  onCleanup(() => {
    document.removeEventListener("mousedown", onDocumentClick);
    if (layer) modalStack.pop(layer);
  });

  return (
    <div class="language-selector">
      <button
        ref={button}
        type="button"
        class="language-button"
        aria-label={t("languageSelector.tooltip")}
        aria-expanded={open()}
        onClick={toggle}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
      >
        <Icon name="globe" size={20} />
      </button>
      <Show when={hover() && !open()}>
        <div class="tooltip tooltip-below-right" role="tooltip">
          {t("languageSelector.tooltip")}
        </div>
      </Show>
      <Show when={open()}>
        <div ref={menu} class="language-menu" role="menu">
          <div class="language-menu-header">
            <Icon name="globe" size={14} />
            <span>{t("common.language")}</span>
          </div>
          <For each={SUPPORTED_LOCALES}>
            {(entry) => (
              <button
                type="button"
                role="menuitemradio"
                aria-checked={locale.current === entry.code}
                classList={{ "language-row": true, current: locale.current === entry.code }}
                onClick={() => {
                  setLocale(entry.code);
                  close();
                }}
              >
                <span>{entry.name}</span>
                <Show when={entry.code !== "en"}>
                  <span class="language-english-name">({entry.englishName})</span>
                </Show>
                <Show when={locale.current === entry.code}>
                  <Icon name="check" size={14} color="#a3e635" class="language-check" />
                </Show>
              </button>
            )}
          </For>
        </div>
      </Show>
    </div>
  );
}
