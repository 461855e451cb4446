// The globe button with the language menu, a menu button like the account menu's.
import { For, Show, createSignal, onCleanup } from "solid-js";
import { Icon } from "./Icon";
import { ModalPriority, modalStack } from "./ModalStack";
import { createMenuButton } from "./menuButton";
import { SUPPORTED_LOCALES, locale, t } from "../i18n";
import { setLocale } from "../stores/locale";

export function LanguageSelector() {
  const [open, setOpen] = createSignal(false);
  const [hover, setHover] = createSignal(false);
  // The tooltip shows for the keyboard's focus as for the pointer (not for a click's focus).
  const [keyboardFocus, setKeyboardFocus] = createSignal(false);
  let button!: HTMLButtonElement;
  let menu: HTMLDivElement | undefined;
  let layer: string | null = null;

  const close = () => {
    if (layer) modalStack.pop(layer);
    layer = null;
    setOpen(false);
  };
  const keys = createMenuButton({
    trigger: () => button,
    menu: () => menu,
    isOpen: open,
    show: () => {
      setOpen(true);
      layer = modalStack.push({
        onClose: () => keys.close(),
        priority: ModalPriority.NORMAL,
        allowEsc: true,
      });
    },
    hide: close,
  });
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
        aria-haspopup="menu"
        aria-expanded={open()}
        aria-controls={open() ? "language-menu" : undefined}
        onClick={keys.toggle}
        onKeyDown={keys.onTriggerKey}
        onMouseEnter={() => setHover(true)}
        onMouseLeave={() => setHover(false)}
        onFocus={(e) => setKeyboardFocus(e.currentTarget.matches(":focus-visible"))}
        onBlur={() => setKeyboardFocus(false)}
        onPointerDown={() => setKeyboardFocus(false)}
      >
        <Icon name="globe" size={20} />
      </button>
      <Show when={(hover() || keyboardFocus()) && !open()}>
        <div class="tooltip tooltip-below-right" role="tooltip">
          {t("languageSelector.tooltip")}
        </div>
      </Show>
      <Show when={open()}>
        <div
          ref={menu}
          id="language-menu"
          class="language-menu"
          role="menu"
          aria-labelledby="language-menu-title"
          onKeyDown={keys.onMenuKey}
        >
          <div class="language-menu-header">
            <Icon name="globe" size={14} />
            <span id="language-menu-title">{t("common.language")}</span>
          </div>
          <For each={SUPPORTED_LOCALES}>
            {(entry) => (
              <button
                type="button"
                role="menuitemradio"
                tabIndex={-1}
                aria-checked={locale.current === entry.code}
                classList={{ "language-row": true, current: locale.current === entry.code }}
                onClick={keys.choose(() => setLocale(entry.code))}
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
