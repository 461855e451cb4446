// "Hotkeys": the dictation hotkey with its own capture (saved when keys are released),
// display aliases for keys with awkward names, and the registration error.
import { For, Show, createSignal, onCleanup, untrack } from "solid-js";
import { Icon } from "../components/Icon";
import { t } from "../i18n";
import {
  formatHotkey,
  formatKey,
  formatKeyList,
  hotkeyAliases,
  hotkeyRegisterError,
  hotkeyStore,
  isModifierName,
} from "../hotkeys/hotkeys";
import { getPlatformInfo } from "../services/platform";
import { getSettingsContext } from "./context";
import { SettingsSection } from "../components/controls";

const MODIFIER_KEYS = new Set(["Control", "Alt", "Shift", "Meta"]);

/** The keys held at a key-down, in the section's order: ctrl (Ctrl or Meta), alt, shift, key. */
export function capturedKeys(
  e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">,
): string[] {
  const keys: string[] = [];
  if (e.ctrlKey || e.metaKey) keys.push("ctrl");
  if (e.altKey) keys.push("alt");
  if (e.shiftKey) keys.push("shift");
  if (!MODIFIER_KEYS.has(e.key)) keys.push(e.key === " " ? "space" : e.key.toLowerCase());
  return keys;
}

/**
 * The section's capture: every key-down goes here first (capture phase, nothing else sees
 * it); Escape cancels; a release with two or more keys held saves them.
 */
export function createSectionCapture(onSave: (hotkey: string) => void, target: Window = window) {
  const [capturing, setCapturing] = createSignal(false);
  const [keys, setKeys] = createSignal<string[]>([]);
  const down = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    if (e.key === "Escape") {
      stop();
      return;
    }
    setKeys(capturedKeys(e));
  };
  const up = (e: KeyboardEvent) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    const held = keys();
    if (held.length >= 2) {
      stop();
      onSave(held.join("+"));
    }
  };
  function stop(): void {
    target.removeEventListener("keydown", down, true);
    target.removeEventListener("keyup", up, true);
    setCapturing(false);
    setKeys([]);
  }
  function start(): void {
    stop();
    setCapturing(true);
    target.addEventListener("keydown", down, true);
    target.addEventListener("keyup", up, true);
  }
  onCleanup(stop);
  return { capturing, keys, start, cancel: stop };
}

export function HotkeysSection() {
  const ctx = getSettingsContext();
  const [aliasOpen, setAliasOpen] = createSignal(false);
  const capture = createSectionCapture((hotkey) => {
    void hotkeyStore
      .setHotkey(hotkey)
      .catch((err: unknown) => console.warn("[Hotkeys] save failed:", err));
  });
  const hotkey = () => hotkeyStore.state().currentHotkey;
  const shown = () => formatHotkey(hotkey(), { aliases: hotkeyAliases.aliases() });
  const plainKeys = () =>
    hotkey()
      .split("+")
      .filter((k) => k !== "" && !isModifierName(k));

  return (
    <SettingsSection title={t("hotkeys.title")} icon="keyboard">
      <Show
        when={ctx.settings()?.show_hotkey_changer !== false}
        fallback={<p class="hotkey-static">{t("hotkeys.hotkeyStatic", { hotkey: shown() })}</p>}
      >
        <div class="setting-row hotkey-row">
          <div class="setting-row-label hotkey-texts">
            <span class="setting-label-text">{t("hotkeys.toggleRecording")}</span>
            <span class="setting-hint-line">{t("hotkeys.globalHint")}</span>
            <span class="setting-hint-line">{t("hotkeys.focusHint")}</span>
          </div>
          <div class="setting-row-control hotkey-controls">
            <Show
              when={capture.capturing()}
              fallback={
                <>
                  <button
                    type="button"
                    class="hotkey-button"
                    data-testid="hotkey-button"
                    title={t("hotkeys.changeHotkey")}
                    aria-label={t("hotkeys.changeHotkeyAria", { hotkey: shown() })}
                    onClick={() => {
                      setAliasOpen(false);
                      capture.start();
                    }}
                  >
                    {shown()}
                  </button>
                  <Show when={plainKeys().length > 0}>
                    <button
                      type="button"
                      class="icon-button alias-button"
                      title={t("hotkeys.alias")}
                      aria-label={t("hotkeys.alias")}
                      aria-expanded={aliasOpen()}
                      onClick={() => setAliasOpen(!aliasOpen())}
                    >
                      <Icon name="alias" size={15} />
                    </button>
                  </Show>
                </>
              }
            >
              <span class="hotkey-button capturing" data-testid="hotkey-capture" aria-live="polite">
                {capture.keys().length > 0 ? formatKeyList(capture.keys()) : t("hotkeys.pressKeys")}
              </span>
              <button
                type="button"
                class="icon-button"
                aria-label={t("hotkeys.cancelCapture")}
                title={t("hotkeys.cancelCapture")}
                onClick={capture.cancel}
              >
                <Icon name="close" size={15} />
              </button>
            </Show>
          </div>
        </div>
        <Show when={!capture.capturing()}>
          <Show when={hotkeyRegisterError()}>
            {(err) => (
              <p class="hotkey-error" role="alert" title={err()} tabIndex={0}>
                <Icon name="warning" size={14} />
                {t("hotkeys.registerFailed")}
              </p>
            )}
          </Show>
          <Show when={aliasOpen()}>
            <div class="alias-editor" data-testid="alias-editor">
              <p class="setting-hint-line">{t("hotkeys.aliasHint")}</p>
              <For each={plainKeys()}>
                {(key) => (
                  <label class="alias-row">
                    <span class="alias-key">{formatKey(key, { ignoreAlias: true })}</span>
                    <input
                      type="text"
                      class="alias-input"
                      maxLength={12}
                      placeholder={t("hotkeys.aliasPlaceholder")}
                      value={untrack(() => hotkeyAliases.aliases()[key.toLowerCase()] ?? "")}
                      onInput={(e) =>
                        void hotkeyAliases
                          .setAlias(key, e.currentTarget.value)
                          .catch(() => undefined)
                      }
                    />
                  </label>
                )}
              </For>
            </div>
          </Show>
        </Show>
      </Show>
      <Show when={getPlatformInfo().isWsl}>
        <p class="hotkey-wsl">{t("hotkeys.wslWarning")}</p>
      </Show>
    </SettingsSection>
  );
}
