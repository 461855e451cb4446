// What one dictation shows: recording, processing, the elapsed time, the error text, the
// open mic's look; and the two things every mode shares, the ticker and the error timer.
import { createSignal } from "solid-js";
import { label, showLabel, type Label } from "../i18n";
import { commandFailure } from "../services/ipc";
import { useSettings } from "../stores/settings";
import { initializeBackendApi } from "../services/backend";

export const recordingTiming = {
  tickMs: 1000,
  statusPollMs: 5000,
  stuckRetryMs: 500,
  chunkTimeoutMs: 120_000,
  openMicLimitMs: 30 * 60 * 1000,
  pendingChunkMs: 50,
  /** How long a push-to-talk stop may take before the "processing" look is drawn. */
  busyLookDelayMs: 100,
};

export function getMaxRecordingSeconds(): number {
  const v = useSettings().settings()?.max_recording_time;
  return Math.max(5, Math.min(300, v ?? 30));
}

/** A failure's text: a command's failure with a kind comes as {message, kind}. */
export const textOf = (err: unknown) => commandFailure(err).text;

export function createRecordingState() {
  const [isRecording, setIsRecording] = createSignal(false);
  const [isProcessing, setIsProcessing] = createSignal(false);
  const [recordingTime, setRecordingTime] = createSignal(0);
  // Kept as a label and translated when read, so a switch of the language reaches it.
  const [errorLabel, setErrorMessage] = createSignal<Label>("");
  // The kind of the command failure the error text came from, when it had one.
  const [errorKind, setErrorKind] = createSignal<string | null>(null);
  const [serverStatus, setServerStatus] = createSignal<"connecting" | "ready" | "error">(
    "connecting",
  );
  const [isOpenMicActive, setOpenMicActive] = createSignal(false);
  const [isOpenMicListening, setOpenMicListening] = createSignal(false);
  const [isOpenMicSilenceCounting, setSilenceCounting] = createSignal(false);
  const [openMicChunkCount, setChunkCount] = createSignal(0);
  // From a push-to-talk stop until its result is out or busyLookDelayMs have passed: the
  // state is already "processing", the screen still shows the recording's last look (the
  // pulse ring gone). A fast stop so goes from recording to idle in one frame, drawn after
  // the text is on its way, and no frame is drawn while the stop's reply and the outputs'
  // messages are in flight.
  const [lookHeld, setLookHeld] = createSignal(false);
  let lookTimer: ReturnType<typeof setTimeout> | undefined;
  const releaseLook = () => {
    clearTimeout(lookTimer);
    lookTimer = undefined;
    setLookHeld(false);
  };
  /** Holds the recording look until the result is out or the delay has passed. */
  const holdLook = () => {
    clearTimeout(lookTimer);
    lookTimer = setTimeout(releaseLook, recordingTiming.busyLookDelayMs);
  };

  let ticker: ReturnType<typeof setInterval> | undefined;
  const stopTicker = () => {
    clearInterval(ticker);
    ticker = undefined;
  };
  /** Counts the seconds; `onLimit` (push-to-talk) runs when the length limit is reached. */
  const startTicker = (onLimit: (() => void) | null) => {
    stopTicker();
    ticker = setInterval(() => {
      const next = recordingTime() + 1;
      const max = getMaxRecordingSeconds();
      if (onLimit && next >= max) {
        setRecordingTime(max);
        onLimit();
        return;
      }
      setRecordingTime(next);
    }, recordingTiming.tickMs);
  };

  const showError = (text: Label, ms: number | null = 5000, kind: string | null = null) => {
    setErrorMessage(text);
    setErrorKind(kind);
    if (ms !== null)
      setTimeout(() => {
        setErrorMessage("");
        setErrorKind(null);
      }, ms);
  };
  const init = () => initializeBackendApi(() => showError(label("errors.connectionLost"), 5000));

  return {
    isRecording,
    setIsRecording,
    isProcessing,
    setIsProcessing,
    recordingTime,
    setRecordingTime,
    errorMessage: () => showLabel(errorLabel()),
    errorKind,
    setErrorMessage,
    serverStatus,
    setServerStatus,
    isOpenMicActive,
    setOpenMicActive,
    isOpenMicListening,
    setOpenMicListening,
    isOpenMicSilenceCounting,
    setSilenceCounting,
    openMicChunkCount,
    setChunkCount,
    setLookHeld,
    releaseLook,
    holdLook,
    /** What the screen draws: the recording look, held over a fresh stop. */
    showsRecording: () => isRecording() || lookHeld(),
    /** What the screen draws: "processing", once a stop has taken longer than the delay. */
    showsProcessing: () => isProcessing() && !lookHeld(),
    startTicker,
    stopTicker,
    showError,
    init,
  };
}

export type RecordingState = ReturnType<typeof createRecordingState>;
