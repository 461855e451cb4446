// Lower-left corner: copy the last transcript, change the hotkey, choose the microphone.
import { Show, createSignal, onCleanup } from "solid-js";
import { t } from "../i18n";
import { transcription } from "../recording/transcriptionStore";
import { useSettings } from "../stores/settings";
import { Icon } from "./Icon";
import { useCopyFeedback } from "./timed";
import { useHotkeys } from "../hotkeys/hotkeys";

export function tooltipText(text: string): string {
  const trimmed = text.trim();
  return `"${trimmed.length > 50 ? `${trimmed.slice(0, 50)}...` : trimmed}"`;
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
  const [hoverCopy, setHoverCopy] = createSignal(false);
  const resultText = () => transcription.state.currentResult?.text ?? "";
  const showCopy = () =>
    settings.settings()?.show_copy_last_button !== false &&
    (!props.isRecording || props.isOpenMicActive === true) &&
    !props.isProcessing &&
    resultText() !== "";

  let hotkeyButton: HTMLButtonElement | undefined;
  const outside = (e: MouseEvent) => {
    if (hotkeyButton && !hotkeyButton.contains(e.target as Node)) hotkeys.stopHotkeyRecording();
  };
  const startCapture = () => {
    hotkeys.startHotkeyRecording();
    setTimeout(() => document.addEventListener("click", outside), 100);
  };
  onCleanup(() => document.removeEventListener("click", outside));
  const hotkeyLabel = () => {
    if (!hotkeys.isRecordingHotkey()) return hotkeys.displayHotkey();
    if (hotkeys.recordedKeys().length === 0) return "Press keys...";
    return `${hotkeys.displayHotkey()} (${hotkeys.countdown()}s)`;
  };

  return (
    <div class="bottom-action-bar" data-testid="bottom-action-bar">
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
            classList={{ copied: copy.isCopied() }}
            aria-label={t("bottomActions.copyLastAria")}
            onMouseEnter={() => {
              setHoverCopy(true);
              props.onHistoryHoverChange?.(true);
            }}
            onMouseLeave={() => {
              setHoverCopy(false);
              props.onHistoryHoverChange?.(false);
            }}
            onClick={() => void copy.copy(resultText())}
          >
            <Icon name={copy.isCopied() ? "check" : "copy"} size={16} />
            <span class="bar-label">{copy.isCopied() ? t("common.copied") : t("bottomActions.copyLast")}</span>
          </button>
        </div>
      </Show>
      <Show when={settings.settings()?.show_hotkey_changer !== false}>
        <button
          ref={hotkeyButton}
          type="button"
          class="bar-button"
          classList={{ capturing: hotkeys.isRecordingHotkey(), shake: hotkeys.hotkeyShake() }}
          aria-label={t("bottomActions.changeHotkeyAria")}
          onClick={() => !hotkeys.isRecordingHotkey() && startCapture()}
        >
          <Icon name="keyboard" size={16} />
          <span class="bar-label">{hotkeyLabel()}</span>
        </button>
      </Show>
      <Show when={settings.settings()?.show_input_changer !== false}>
        <button
          type="button"
          class="bar-button"
          aria-label={t("bottomActions.selectMicAria")}
          onClick={() => props.onOpenAudioSettings?.()}
        >
          <Icon name="mic" size={16} />
          <span class="bar-label">{t("bottomActions.systemDefaultMic")}</span>
        </button>
      </Show>
    </div>
  );
}
