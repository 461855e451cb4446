// The centre of the main screen: the record button with its timer and status, the error
// bubble, the first-run hint and the output toasts beside the button.
import { For, Show, createEffect, createSignal, onCleanup } from "solid-js";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import { rawInvoke } from "../../services/ipc";
import type { RecordingService } from "../../recording/RecordingService";
import { transcription } from "../../recording/transcriptionStore";
import { folderOf, pointerLeft, setHovered, toasts } from "../../recording/toasts";
import { formatHotkey, hotkeyStore } from "../../hotkeys/hotkeys";
import { classifyRecordingError, type ErrorAction } from "./classifyError";
import type { PreviewStore } from "./previewStore";
import { useSettings } from "../../stores/settings";

export const HAS_TRANSCRIBED_KEY = "murmurline_has_transcribed";

export interface DictationScreenProps {
  service: RecordingService;
  modelExists: () => boolean;
  modelPreloading: () => boolean;
  onToggle: () => void;
  preview?: PreviewStore;
  actions?: Partial<Record<ErrorAction, () => void>>;
}

const TOAST_ICON: Record<string, string> = {
  copy_to_clipboard: "clipboard",
  paste_at_cursor: "paste",
  save_as_file: "save",
  transformed: "premium",
};
const TOAST_LABEL: Record<string, () => string> = {
  copy_to_clipboard: () => t("toast.copied"),
  paste_at_cursor: () => t("toast.pasted"),
  save_as_file: () => t("toast.saved"),
  transformed: () => t("toast.transformed"),
};

export function RecordButton(props: { service: RecordingService; onToggle: () => void }) {
  const s = props.service;
  const openMic = () => s.isOpenMicActive();
  const label = () => {
    if (s.serverStatus() === "connecting") return t("recording.ariaServerStarting");
    if (s.isProcessing()) return t("recording.ariaProcessing");
    if (s.isRecording()) return t("recording.ariaStopRecording");
    return t("recording.ariaStartRecording");
  };
  const rim = () => {
    if (s.isProcessing() && openMic()) return "rim-cyan";
    if (s.isRecording() && openMic()) {
      if (s.isOpenMicListening()) return "rim-violet";
      return s.isOpenMicSilenceCounting() ? "rim-red-soft" : "rim-red";
    }
    if (s.isRecording()) return "rim-red";
    return "rim-teal";
  };
  return (
    <button
      type="button"
      class={`record-button ${rim()}`}
      classList={{ recording: s.isRecording(), processing: s.isProcessing(), idle: !s.isRecording() && !s.isProcessing() }}
      aria-label={label()}
      data-testid="record-button"
      onClick={() => props.onToggle()}
    >
      <Show when={s.isRecording() && !openMic()}>
        <span class="pulse-ring" aria-hidden="true" />
      </Show>
      <Show
        when={s.isProcessing()}
        fallback={
          <Show when={s.isRecording() && !openMic()} fallback={<Icon name="mic" size={36} />}>
            <span class="stop-square" aria-hidden="true" />
          </Show>
        }
      >
        <span class="wave-bars" aria-hidden="true">
          <span />
          <span />
          <span />
        </span>
      </Show>
    </button>
  );
}

export function DictationScreen(props: DictationScreenProps) {
  const s = props.service;
  const [hasTranscribed, setHasTranscribed] = createSignal(localStorage.getItem(HAS_TRANSCRIBED_KEY) !== null);
  const [copiedError, setCopiedError] = createSignal(false);

  createEffect(() => {
    if (transcription.state.currentResult && !hasTranscribed()) {
      setHasTranscribed(true);
      localStorage.setItem(HAS_TRANSCRIBED_KEY, "true");
    }
  });
  const onFtueReset = () => setHasTranscribed(false);
  window.addEventListener("ftue-reset", onFtueReset);
  onCleanup(() => window.removeEventListener("ftue-reset", onFtueReset));

  const classified = () => (s.errorMessage() ? classifyRecordingError(s.errorMessage()) : null);
  const showHint = () =>
    !s.isRecording() && !s.isProcessing() && !props.modelPreloading() && !hasTranscribed();

  const copyError = async (text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopiedError(true);
      setTimeout(() => setCopiedError(false), 2000);
    } catch (err) {
      console.warn("Copy error failed:", err);
    }
  };
  const openFolder = async (path: string | null) => {
    if (!path) return;
    await rawInvoke("open_directory", { path: folderOf(path) }).catch(() => undefined);
  };

  return (
    <section class="dictation" aria-label="Dictation">
      <div class="dictation-row">
        <div class="output-notifications" role="region" aria-label="Output notifications area" aria-live="polite">
          <For each={toasts()}>
            {(toast) => (
              <div
                class="toast-chip"
                role="status"
                aria-live="polite"
                data-mode={toast.mode}
                onMouseEnter={() => setHovered(toast.id, true)}
                onMouseLeave={() => pointerLeft(toast.id)}
                onClick={() => toast.mode === "save_as_file" && void openFolder(toast.filePath)}
              >
                <Icon name={(TOAST_ICON[toast.mode] ?? "check") as never} size={14} />
                <span>{TOAST_LABEL[toast.mode]?.() ?? toast.mode}</span>
              </div>
            )}
          </For>
        </div>
        <div class="record-stack">
          <RecordButton service={s} onToggle={props.onToggle} />
          <Show when={s.isRecording() || (s.isProcessing() && !s.isOpenMicActive())}>
            <div class="recording-timer" data-testid="recording-timer">
              {s.isProcessing() ? t("recording.statusTranscribing") : s.formatTime(s.recordingTime())}
            </div>
          </Show>
          <Show when={s.isOpenMicActive() && (s.isRecording() || s.isProcessing())}>
            <div class="status-pill">
              <span class="status-dot" classList={{ listening: s.isOpenMicListening(), processing: s.isProcessing() }} />
              {s.isProcessing()
                ? t("recording.statusTranscribing")
                : s.isOpenMicListening()
                  ? t("recording.statusListening")
                  : t("recording.statusRecording")}
            </div>
          </Show>
          <Show when={classified()}>
            {(c) => (
              <div class="error-bubble" role="alert" data-type={c().type}>
                <span class="error-text">{c().message}</span>
                <Show when={c().action && props.actions?.[c().action as ErrorAction]}>
                  <button type="button" class="error-action" onClick={() => props.actions?.[c().action as ErrorAction]?.()}>
                    {{ openDownloadModal: "Download", openGpuSettings: "GPU Settings", openAudioSettings: "Audio Settings", retry: "Retry" }[
                      c().action as ErrorAction
                    ]}
                  </button>
                </Show>
                <Show when={c().type === "generic" && c().message.length > 30}>
                  <button type="button" class="error-copy" aria-label={t("common.copyError")} onClick={() => void copyError(c().message)}>
                    <Icon name={copiedError() ? "check" : "copy"} size={14} />
                  </button>
                </Show>
              </div>
            )}
          </Show>
          <Show when={props.preview && props.preview.isVisible() && props.preview.text() !== "" && useSettings().settings()?.show_realtime_preview !== false}>
            <div role="region" aria-label={t("transcription.title")} class="preview-region">
              <div
                class="preview-bubble"
                classList={{ fading: props.preview?.isFading(), original: props.preview?.isShowingOriginal(), transforming: props.preview?.isTransforming() }}
                data-testid="preview-bubble"
              >
                {props.preview?.isSilenceResult() ? t("audioInput.noSoundDetectedPrefix") + " " + t("audioInput.micSettingsLink") + t("audioInput.noSoundDetectedSuffix") : props.preview?.text()}
              </div>
            </div>
          </Show>
          <Show when={showHint()}>
            <div class="empty-hint">
              <Show
                when={props.modelExists()}
                fallback={
                  <>
                    <span>{t("emptyState.downloadModel")}</span>
                    <button type="button" class="hint-download" onClick={() => props.actions?.openDownloadModal?.()}>
                      {t("emptyState.download")}
                    </button>
                  </>
                }
              >
                {t("emptyState.pressToStart", { hotkey: formatHotkey(hotkeyStore.state().currentHotkey) })}
              </Show>
            </div>
          </Show>
        </div>
      </div>
    </section>
  );
}
