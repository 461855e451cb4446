// The centre of the main screen: the record button with its status pill and error bubble,
// the output notifications beside it, the live preview under it and the first-run hint.
import { Show, createEffect, createSignal, onCleanup } from "solid-js";
import { Icon } from "../../components/Icon";
import { t } from "../../i18n";
import type { RecordingService } from "../../recording/RecordingService";
import { transcription } from "../../recording/transcriptionStore";
import { formatHotkey, hotkeyStore } from "../../hotkeys/hotkeys";
import { classifyRecordingError, type ErrorAction } from "./classifyError";
import { createSilenceCountdown } from "./countdown";
import type { PreviewStore } from "./previewStore";
import { onboardingStore } from "../../onboarding/onboardingStore";
import { useSettings } from "../../stores/settings";
import { OutputNotificationsArea } from "./OutputNotificationsArea";
import { TranscriptionPreview } from "./TranscriptionPreview";

export const HAS_TRANSCRIBED_KEY = "murmurline_has_transcribed";

export interface DictationScreenProps {
  service: RecordingService;
  modelExists: () => boolean;
  modelPreloading: () => boolean;
  /** The speech model preloads or the execution provider is being detected. */
  modelLoading?: () => boolean;
  showIntroPulse?: () => boolean;
  onToggle: () => void;
  preview?: PreviewStore;
  actions?: Partial<Record<ErrorAction, () => void>>;
  onHistoryHoverChange?: (visible: boolean) => void;
}

const ACTION_LABEL: Record<ErrorAction, string> = {
  openDownloadModal: "Download",
  openGpuSettings: "GPU Settings",
  openAudioSettings: "Audio Settings",
  retry: "Retry",
};

export interface RecordButtonProps {
  service: RecordingService;
  onToggle: () => void;
  isModelLoading?: boolean;
  showIntroPulse?: boolean;
}

export function RecordButton(props: RecordButtonProps) {
  const s = props.service;
  // The intro ring plays once per page, not again each time the button turns idle.
  const [sonarDone, setSonarDone] = createSignal(false);
  const openMic = () => s.isOpenMicActive();
  const connecting = () => s.serverStatus() === "connecting";
  const label = () => {
    if (props.isModelLoading) return t("recording.ariaLoadingModel");
    if (connecting()) return t("recording.ariaServerStarting");
    if (s.isProcessing()) return t("recording.ariaProcessing");
    if (s.isRecording()) return t("recording.ariaStopRecording");
    return t("recording.ariaStartRecording");
  };
  // The look follows showsRecording/showsProcessing (a fast stop keeps the recording look
  // until its text is out); the label and the disabled state follow the state at once.
  const rim = () => {
    if (s.showsProcessing() && openMic()) return "rim-cyan";
    if (s.showsRecording() && openMic()) {
      if (s.isOpenMicListening()) return "rim-violet";
      return s.isOpenMicSilenceCounting() ? "rim-red-soft" : "rim-red";
    }
    if (s.showsRecording()) return "rim-red";
    return "rim-teal";
  };
  const micTone = () => {
    if (!s.showsRecording() || !openMic()) return "mic-cyan";
    if (s.isOpenMicListening()) return "mic-violet";
    return s.isOpenMicSilenceCounting() ? "mic-red-soft" : "mic-red";
  };
  // Push-to-talk: the ring restarts at every even second, and ends with the recording (an
  // animation would draw frames while the stop's result is on its way). Open mic: only while
  // speech is being captured.
  const pulseKey = () => {
    if (!s.isRecording()) return null;
    if (!openMic()) return `beat-${Math.floor(s.recordingTime() / 2)}`;
    if (s.isProcessing() || s.isOpenMicListening() || s.isOpenMicSilenceCounting()) return null;
    return "open-mic";
  };
  const idle = () => !s.showsRecording() && !s.showsProcessing();
  createEffect(() => {
    if (!idle()) setSonarDone(true);
  });
  return (
    <button
      type="button"
      class={`record-button ${rim()}`}
      classList={{ recording: s.showsRecording(), processing: s.showsProcessing(), idle: idle() }}
      aria-label={label()}
      data-testid="record-button"
      disabled={s.isProcessing() || props.isModelLoading === true || connecting()}
      onClick={() => props.onToggle()}
    >
      <Show when={props.showIntroPulse && idle() && !sonarDone()}>
        <span class="sonar-ring" aria-hidden="true" onAnimationEnd={() => setSonarDone(true)} />
      </Show>
      <Show when={pulseKey()} keyed>
        {(_beat) => <span class="pulse-ring" aria-hidden="true" />}
      </Show>
      <Show
        when={props.isModelLoading}
        fallback={
          <Show
            when={connecting()}
            fallback={
              <Show
                when={s.showsProcessing()}
                fallback={
                  <Show
                    when={s.showsRecording() && !openMic()}
                    fallback={<Icon name="mic" size={40} class={micTone()} />}
                  >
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
            }
          >
            <span class="button-spinner spinner-cyan" aria-hidden="true" />
          </Show>
        }
      >
        <span class="button-spinner spinner-purple" aria-hidden="true" />
      </Show>
    </button>
  );
}

/** Open mic only: what the session is doing, with the seconds left of a pause. */
export function StatusPill(props: { service: RecordingService; silenceTimeout: number }) {
  const s = props.service;
  const count = createSilenceCountdown(
    () => s.isOpenMicSilenceCounting(),
    () => props.silenceTimeout,
  );
  const tone = () =>
    s.isProcessing() ? "processing" : s.isOpenMicListening() ? "listening" : "recording";
  return (
    <div class="status-pill" data-testid="status-pill" data-tone={tone()}>
      <Show when={count() > 0} fallback={<span class={`status-dot ${tone()}`} />}>
        <span class="status-count" data-testid="silence-countdown">
          {count()}
        </span>
      </Show>
      {s.isProcessing()
        ? t("recording.statusTranscribing")
        : s.isOpenMicListening()
          ? t("recording.statusListening")
          : t("recording.statusRecording")}
    </div>
  );
}

function ErrorBubble(props: {
  message: string;
  kind: string | null;
  actions?: DictationScreenProps["actions"];
}) {
  const [copied, setCopied] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => clearTimeout(timer));
  const c = () => classifyRecordingError(props.message, props.kind);
  const action = () => {
    const a = c().action;
    return a && props.actions?.[a] ? a : null;
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(c().message);
      setCopied(true);
      clearTimeout(timer);
      timer = setTimeout(() => setCopied(false), 2000);
    } catch (err) {
      console.warn("Copy error failed:", err);
    }
  };
  return (
    <div class="error-bubble" role="alert" data-type={c().type}>
      <span class="error-text">{c().message}</span>
      <Show when={action()}>
        {(a) => (
          <button type="button" class="error-action" onClick={() => props.actions?.[a()]?.()}>
            {ACTION_LABEL[a()]}
          </button>
        )}
      </Show>
      <Show when={c().type === "generic" && c().message.length > 30}>
        <button
          type="button"
          class="error-copy"
          aria-label={t("common.copyError")}
          onClick={() => void copy()}
        >
          <Icon name={copied() ? "check" : "copy"} size={14} />
        </button>
      </Show>
    </div>
  );
}

function EmptyStateHint(props: { modelExists: boolean; onOpenDownloadModal?: () => void }) {
  let focused = false;
  return (
    <div class="empty-hint" data-testid="empty-hint">
      <Show
        when={props.modelExists}
        fallback={
          <>
            <span>{t("emptyState.downloadModel")}</span>
            <button
              type="button"
              class="hint-download"
              ref={(el) =>
                requestAnimationFrame(() => {
                  if (focused || !el.isConnected) return;
                  focused = true;
                  el.focus({ preventScroll: true });
                })
              }
              onClick={() => props.onOpenDownloadModal?.()}
            >
              {t("emptyState.download")}
            </button>
          </>
        }
      >
        {t("emptyState.pressToStart", { hotkey: formatHotkey(hotkeyStore.state().currentHotkey) })}
      </Show>
    </div>
  );
}

export function DictationScreen(props: DictationScreenProps) {
  const s = props.service;
  const settings = useSettings();
  const [hasTranscribed, setHasTranscribed] = createSignal(
    localStorage.getItem(HAS_TRANSCRIBED_KEY) !== null,
  );

  createEffect(() => {
    if (transcription.state.currentResult && !hasTranscribed()) {
      setHasTranscribed(true);
      localStorage.setItem(HAS_TRANSCRIBED_KEY, "true");
    }
  });
  const onFtueReset = () => setHasTranscribed(false);
  window.addEventListener("ftue-reset", onFtueReset);
  onCleanup(() => window.removeEventListener("ftue-reset", onFtueReset));

  const modelLoading = () => props.modelLoading?.() ?? props.modelPreloading();
  const showHint = () =>
    !s.showsRecording() &&
    !s.showsProcessing() &&
    !props.modelPreloading() &&
    !hasTranscribed() &&
    !onboardingStore.shouldShow();
  const silenceTimeout = () => settings.settings()?.silence_timeout ?? 5;

  return (
    <section class="dictation" aria-label="Dictation">
      <div class="dictation-row">
        <OutputNotificationsArea onHistoryHoverChange={props.onHistoryHoverChange} />
        <div class="record-stack">
          <RecordButton
            service={s}
            onToggle={props.onToggle}
            isModelLoading={modelLoading()}
            showIntroPulse={props.showIntroPulse?.() ?? false}
          />
          <Show when={s.isOpenMicActive() && (s.isRecording() || s.isProcessing())}>
            <StatusPill service={s} silenceTimeout={silenceTimeout()} />
          </Show>
          <Show when={s.errorMessage()}>
            {(m) => <ErrorBubble message={m()} kind={s.errorKind()} actions={props.actions} />}
          </Show>
          <Show when={props.preview}>
            {(preview) => (
              <TranscriptionPreview
                preview={preview()}
                enabled={settings.settings()?.show_realtime_preview !== false}
                onOpenMicSettings={props.actions?.openAudioSettings}
              />
            )}
          </Show>
          <Show when={showHint()}>
            <EmptyStateHint
              modelExists={props.modelExists()}
              onOpenDownloadModal={props.actions?.openDownloadModal}
            />
          </Show>
        </div>
      </div>
    </section>
  );
}
