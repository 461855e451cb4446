// Lower-left corner: copy the last transcript, change the hotkey, choose the microphone.
// Each button dims after five idle seconds; while the window has no focus the buttons do
// not widen on hover.
import { Show, createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { t } from "../../i18n";
import { transcription } from "../../recording/transcriptionStore";
import { useSettings } from "../../stores/settings";
import { Icon } from "../../components/Icon";
import { createFadeOnIdle, useCopyFeedback } from "../../components/timed";
import { useHotkeys } from "../../hotkeys/hotkeys";

export const BAR_IDLE_MS = 5000;
export const OUTSIDE_CLICK_DELAY_MS = 100;

export function tooltipText(text: string): string {
  const trimmed = text.trim();
  return `"${trimmed.length > 50 ? `${trimmed.slice(0, 50)}...` : trimmed}"`;
}

export type BarButton = "copy" | "hotkey" | "mic";

/**
 * One fade-on-idle helper per button and the window-focus rule: losing the focus sends
 * every helper a "leave" and turns the hover widening off until the focus comes back.
 */
export function createBarFading(target: Window = window, delay = BAR_IDLE_MS) {
  const fades = {
    copy: createFadeOnIdle({ delay }),
    hotkey: createFadeOnIdle({ delay }),
    mic: createFadeOnIdle({ delay }),
  } satisfies Record<BarButton, ReturnType<typeof createFadeOnIdle>>;
  const [windowFocused, setWindowFocused] = createSignal(
    typeof document === "undefined" ? true : document.hasFocus(),
  );
  const onBlur = () => {
    setWindowFocused(false);
    for (const f of Object.values(fades)) f.handleLeave();
  };
  const onFocus = () => setWindowFocused(true);
  target.addEventListener("blur", onBlur);
  target.addEventListener("focus", onFocus);
  onCleanup(() => {
    target.removeEventListener("blur", onBlur);
    target.removeEventListener("focus", onFocus);
    for (const f of Object.values(fades)) f.cleanup();
  });
  return { fades, windowFocused };
}

export interface BottomActionBarProps {
  isRecording: boolean;
  isProcessing: boolean;
  isOpenMicActive?: boolean;
  onHistoryHoverChange?: (hovering: boolean) => void;
  onOpenAudioSettings?: () => void;
}

export function BottomActionBar(props: BottomActionBarProps) {
  const settings = useSettings();
  const hotkeys = useHotkeys();
  const copy = useCopyFeedback({ feedbackDuration: 2000 });
  const { fades, windowFocused } = createBarFading();
  // The copy button's look under the pointer (its transcript above it, the others amber, the
  // history told) is also its look while the keyboard's focus is on it.
  const [pointerOnCopy, setPointerOnCopy] = createSignal(false);
  const [keyboardOnCopy, setKeyboardOnCopy] = createSignal(false);
  const hoverCopy = () => pointerOnCopy() || keyboardOnCopy();
  const resultText = () => transcription.state.currentResult?.text ?? "";
  const showCopy = () =>
    settings.settings()?.show_copy_last_button !== false &&
    (!props.isRecording || props.isOpenMicActive === true) &&
    !props.isProcessing &&
    resultText() !== "";

  onMount(() => {
    fades.hotkey.startFade();
    fades.mic.startFade();
  });
  createEffect(
    on(resultText, (text) => {
      if (text !== "") fades.copy.startFade();
    }),
  );
  createEffect(
    on(
      hoverCopy,
      (on) => {
        props.onHistoryHoverChange?.(on);
        if (on) fades.copy.handleEnter();
        else fades.copy.handleLeave();
      },
      { defer: true },
    ),
  );
  // The button goes while recording: what it showed goes with it.
  createEffect(
    on(showCopy, (shown) => {
      if (shown) return;
      setPointerOnCopy(false);
      setKeyboardOnCopy(false);
    }),
  );
  onCleanup(() => copy.cleanup());

  let hotkeyButton: HTMLButtonElement | undefined;
  let armTimer: ReturnType<typeof setTimeout> | undefined;
  const outside = (e: MouseEvent) => {
    if (hotkeyButton && !hotkeyButton.contains(e.target as Node)) {
      document.removeEventListener("click", outside);
      hotkeys.stopHotkeyRecording();
    }
  };
  const startCapture = () => {
    hotkeys.startHotkeyRecording();
    clearTimeout(armTimer);
    armTimer = setTimeout(
      () => document.addEventListener("click", outside),
      OUTSIDE_CLICK_DELAY_MS,
    );
  };
  createEffect(() => {
    if (!hotkeys.isRecordingHotkey()) document.removeEventListener("click", outside);
  });
  onCleanup(() => {
    clearTimeout(armTimer);
    document.removeEventListener("click", outside);
  });
  const hotkeyLabel = () => {
    if (!hotkeys.isRecordingHotkey()) return hotkeys.displayHotkey();
    if (hotkeys.recordedKeys().length === 0) return t("hotkeys.pressKeys");
    return `${hotkeys.displayHotkey()} (${hotkeys.countdown()}s)`;
  };
  const hoverHandlers = (name: BarButton) => ({
    onMouseEnter: () => fades[name].handleEnter(),
    onMouseLeave: () => fades[name].handleLeave(),
  });

  return (
    <div
      class="bottom-action-bar"
      classList={{ "no-widen": !windowFocused() }}
      data-testid="bottom-action-bar"
    >
      {/* The column grows upwards from the corner (copy at the bottom) and is written top
          first, so Tab meets the buttons in the order the eye does. */}
      <Show when={settings.settings()?.show_input_changer !== false}>
        <button
          type="button"
          class="bar-button"
          classList={{ amber: hoverCopy(), faded: fades.mic.fading() }}
          data-bar="mic"
          aria-label={t("bottomActions.selectMicAria")}
          {...hoverHandlers("mic")}
          onClick={() => props.onOpenAudioSettings?.()}
        >
          <Icon name="mic" size={16} />
          <span class="bar-label">{t("bottomActions.systemDefaultMic")}</span>
        </button>
      </Show>
      <Show when={settings.settings()?.show_hotkey_changer !== false}>
        <button
          ref={hotkeyButton}
          type="button"
          class="bar-button"
          classList={{
            capturing: hotkeys.isRecordingHotkey(),
            shake: hotkeys.hotkeyShake(),
            amber: hoverCopy(),
            faded: fades.hotkey.fading() && !hotkeys.isRecordingHotkey(),
          }}
          data-bar="hotkey"
          aria-label={t("bottomActions.changeHotkeyAria")}
          {...hoverHandlers("hotkey")}
          onClick={() => !hotkeys.isRecordingHotkey() && startCapture()}
        >
          <Icon name="keyboard" size={16} />
          <span class="bar-label">{hotkeyLabel()}</span>
        </button>
      </Show>
      <Show when={showCopy()}>
        <div class="bar-item">
          <Show when={hoverCopy()}>
            <div class="bar-tooltip" role="tooltip">
              {tooltipText(resultText())}
            </div>
          </Show>
          <button
            type="button"
            class="bar-button"
            classList={{ copied: copy.isCopied(), faded: fades.copy.fading() }}
            data-bar="copy"
            aria-label={t("bottomActions.copyLastAria")}
            onMouseEnter={() => setPointerOnCopy(true)}
            onMouseLeave={() => setPointerOnCopy(false)}
            onFocus={(e) => setKeyboardOnCopy(e.currentTarget.matches(":focus-visible"))}
            onBlur={() => setKeyboardOnCopy(false)}
            onClick={() => void copy.copy(resultText())}
          >
            <Icon name={copy.isCopied() ? "check" : "copy"} size={16} />
            <span class="bar-label">
              {copy.isCopied() ? t("common.copied") : t("bottomActions.copyLast")}
            </span>
          </button>
        </div>
      </Show>
    </div>
  );
}
