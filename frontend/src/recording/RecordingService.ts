// The page-side owner of one dictation: one toggle for hotkey, tray and button; push-to-talk
// or open mic; the length limit; start errors as user texts; results to the text pipeline.
import { batch, createSignal } from "solid-js";
import { label, showLabel, type Label } from "../i18n";
import { listen } from "../lib/bridge";
import { isInShell } from "../services/ipc";
import { isUnsupportedMac } from "../services/platform";
import { useSettings } from "../stores/settings";
import {
  initializeBackendApi,
  invokeWithRetry,
  isBackendReady,
  TimeoutError,
  withTimeout,
} from "./backend";
import {
  clearLastRun,
  deliverOpenMicResult,
  NO_SPEECH,
  processRecordingResult,
} from "./textPipeline";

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

export function formatTime(total: number): string {
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
}

const textOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** The shown text and how long it stays (null = until replaced), for a failed start. */
export function startErrorText(
  err: unknown,
  hostname: string,
): { text: Label; ms: number | null } | "reset" {
  const e = textOf(err);
  if (e.includes("Connection lost") || e.includes("Restarting"))
    return { text: label("errors.connectionLost"), ms: null };
  if (e.includes("no longer available") || e.includes("unplugged")) {
    return {
      text:
        hostname === "localhost"
          ? label("errors.wslMicLimitation")
          : label("errors.micNotAvailable"),
      ms: 5000,
    };
  }
  if (e.includes("permission")) return { text: label("errors.micPermissionDenied"), ms: 5000 };
  if (e.includes("ALSA")) return { text: label("errors.audioNotConfigured"), ms: 5000 };
  if (e.includes("parec") || e.toLowerCase().includes("pulseaudio"))
    return { text: label("errors.wslCaptureFailed"), ms: 7000 };
  if (e.includes("no_input_devices") || e.includes("backend-specific") || e.includes("coreaudio")) {
    return { text: label("errors.noMicrophoneDetected"), ms: 7000 };
  }
  if (e.includes("Already recording") || e.includes("already in progress")) return "reset";
  return { text: label("errors.recordingFailed", { error: e }), ms: 5000 };
}

export interface RecordingServiceOptions {
  modelExists: () => boolean;
  openDownloadModal?: () => void;
}

export function createRecordingService(options: RecordingServiceOptions) {
  const [isRecording, setIsRecording] = createSignal(false);
  const [isProcessing, setIsProcessing] = createSignal(false);
  const [recordingTime, setRecordingTime] = createSignal(0);
  // Kept as a label and translated when read, so a switch of the language reaches it.
  const [errorLabel, setErrorMessage] = createSignal<Label>("");
  const errorMessage = () => showLabel(errorLabel());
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
  /** What the screen draws: the recording look, held over a fresh stop. */
  const showsRecording = () => isRecording() || lookHeld();
  /** What the screen draws: "processing", once a stop has taken longer than the delay. */
  const showsProcessing = () => isProcessing() && !lookHeld();

  let ticker: ReturnType<typeof setInterval> | undefined;
  let safetyTimer: ReturnType<typeof setTimeout> | undefined;
  let statusPoll: ReturnType<typeof setInterval> | undefined;
  let subscriptions: (() => void)[] = [];
  let generation = 0;
  let chunkPending = false;
  let toggleInFlight = false;

  const showError = (text: Label, ms: number | null = 5000) => {
    setErrorMessage(text);
    if (ms !== null) setTimeout(() => setErrorMessage(""), ms);
  };
  const init = () => initializeBackendApi(() => showError(label("errors.connectionLost"), 5000));
  const stopTicker = () => {
    clearInterval(ticker);
    ticker = undefined;
  };
  const reset = () => invokeWithRetry("reset_recording_state");

  const startTicker = (limited: boolean) => {
    stopTicker();
    ticker = setInterval(() => {
      const next = recordingTime() + 1;
      const max = getMaxRecordingSeconds();
      if (limited && next >= max) {
        setRecordingTime(max);
        void stopRecording();
        return;
      }
      setRecordingTime(next);
    }, recordingTiming.tickMs);
  };

  // ------------------------------------------------------------ push-to-talk

  async function startRecording(): Promise<void> {
    if (!(await init())) {
      showError(label("errors.webModeRecording"));
      return;
    }
    try {
      await invokeWithRetry("start_audio_recording");
      setRecordingTime(0);
      setIsRecording(true);
      clearLastRun();
      startTicker(true);
    } catch (err) {
      setIsRecording(false);
      const mapped = startErrorText(err, window.location.hostname);
      if (mapped !== "reset") {
        showError(mapped.text, mapped.ms);
        return;
      }
      try {
        await reset();
        setTimeout(() => void startRecording(), recordingTiming.stuckRetryMs);
      } catch {
        showError(label("errors.recordingStuck"));
      }
    }
  }

  async function stopRecording(): Promise<void> {
    stopTicker();
    if (!(await init())) {
      setIsRecording(false);
      showError(label("errors.webModeDisabled"));
      return;
    }
    const seconds = recordingTime();
    const started = performance.now();
    // The stop leaves first; the state turns to "processing" in the same task, and the look
    // follows only if the result is not out within busyLookDelayMs.
    const stopped = invokeWithRetry<string>("stop_audio_recording_and_transcribe");
    clearTimeout(lookTimer);
    lookTimer = setTimeout(releaseLook, recordingTiming.busyLookDelayMs);
    batch(() => {
      setLookHeld(true);
      setIsRecording(false);
      setIsProcessing(true);
    });
    const done = () =>
      batch(() => {
        releaseLook();
        setIsProcessing(false);
      });
    try {
      const text = await stopped;
      const took = (performance.now() - started) / 1000;
      await processRecordingResult(typeof text === "string" ? text : "", took, seconds, done);
    } catch (err) {
      setIsRecording(false);
      done();
      void reset().catch(() => undefined);
      stopTicker();
      showError(textOf(err));
    }
  }

  // ---------------------------------------------------------------- open mic

  function endSession(g?: number): void {
    if (g !== undefined && g !== generation) return;
    setOpenMicActive(false);
    setOpenMicListening(false);
    setIsRecording(false);
    setIsProcessing(false);
    releaseLook();
    chunkPending = false;
    for (const off of subscriptions) off();
    subscriptions = [];
    clearTimeout(safetyTimer);
    stopTicker();
  }

  async function takeChunk(): Promise<void> {
    if (isProcessing()) {
      chunkPending = true;
      console.info("Open mic: chunk arrived while processing, queued for retry");
      return;
    }
    clearLastRun();
    setIsProcessing(true);
    setOpenMicListening(false);
    setSilenceCounting(false);
    let timedOut = false;
    try {
      const started = performance.now();
      const reply = await withTimeout(
        invokeWithRetry<{ text?: string; audio_duration_ms?: number }>("transcribe_open_mic_chunk"),
        recordingTiming.chunkTimeoutMs,
      );
      const took = (performance.now() - started) / 1000;
      const text = reply?.text ?? "";
      if (text.trim() !== "" && text !== NO_SPEECH) {
        setChunkCount((n) => n + 1);
        await deliverOpenMicResult(text, took);
      }
    } catch (err) {
      if (err instanceof TimeoutError) {
        timedOut = true;
        console.warn(
          `Open mic: chunk timed out after ${recordingTiming.chunkTimeoutMs / 1000}s; a queued chunk is discarded`,
        );
      } else {
        console.warn("Open mic: chunk failed:", err);
      }
    } finally {
      setIsProcessing(false);
      setOpenMicListening(true);
      setSilenceCounting(false);
      if (timedOut) chunkPending = false;
      else if (chunkPending && isOpenMicActive()) {
        chunkPending = false;
        setTimeout(() => void takeChunk(), recordingTiming.pendingChunkMs);
      }
    }
  }

  async function startOpenMicSession(): Promise<void> {
    if (!(await init())) {
      showError(label("errors.webModeRecording"));
      return;
    }
    generation += 1;
    const g = generation;
    const s = useSettings().settings();
    const threshold = (s?.voice_threshold ?? 50) / 100;
    const silenceTimeoutMs = (s?.silence_timeout ?? 5) * 1000;
    const subs: (() => void)[] = [];
    const drop = () => subs.forEach((off) => off());
    const on = async (event: string, fn: () => void) => {
      subs.push(await listen(event, () => g === generation && fn()));
    };
    try {
      await on("open-mic-chunk-ready", () => void takeChunk());
      await on("open-mic-speech-started", () => {
        setOpenMicListening(false);
        setSilenceCounting(false);
      });
      await on("open-mic-silence-started", () => setSilenceCounting(true));
      await on("open-mic-reset-to-listening", () => {
        setOpenMicListening(true);
        setSilenceCounting(false);
      });
      if (g !== generation) return drop();
      await invokeWithRetry("start_audio_recording_with_vad", { threshold, silenceTimeoutMs });
      if (g !== generation) return drop();
      subscriptions = subs;
      setOpenMicActive(true);
      setOpenMicListening(true);
      setChunkCount(0);
      setRecordingTime(0);
      setIsRecording(true);
      startTicker(false);
      safetyTimer = setTimeout(() => {
        if (g !== generation) return;
        console.warn("Open mic session safety timeout reached (30 min), stopping...");
        void stopOpenMicSession();
      }, recordingTiming.openMicLimitMs);
    } catch (err) {
      if (g !== generation) {
        console.info("Open mic: ignoring failure from a superseded concurrent start");
        drop();
        return;
      }
      drop();
      endSession(g);
      showError(label("errors.recordingFailed", { error: textOf(err) }));
    }
  }

  async function stopOpenMicSession(): Promise<void> {
    stopTicker();
    clearTimeout(safetyTimer);
    setIsRecording(false);
    setIsProcessing(true);
    try {
      const text = await invokeWithRetry<string>("stop_audio_recording_and_transcribe");
      setIsProcessing(false);
      if (typeof text === "string" && text.trim() !== "" && text !== NO_SPEECH)
        await deliverOpenMicResult(text, 0);
    } catch (err) {
      console.warn("Open mic stop failed:", err);
      setIsProcessing(false);
    }
    endSession();
  }

  // ------------------------------------------------------------------ toggle

  async function toggleRecording(): Promise<void> {
    if (toggleInFlight) {
      console.warn("⚠️ toggleRecording re-entrant call ignored (already in flight)");
      return;
    }
    toggleInFlight = true;
    try {
      if (isUnsupportedMac()) {
        showError(label("errors.intelMacUnsupported"), 7000);
        return;
      }
      if (!(await init())) {
        showError(label("errors.webModeRecording"));
        return;
      }
      if (isProcessing()) {
        console.warn("⚠️ Recording action blocked - currently processing");
        return;
      }
      if (isOpenMicActive()) {
        void stopOpenMicSession();
        return;
      }
      if (isRecording()) {
        void stopRecording();
        return;
      }
      if (!options.modelExists()) {
        if (options.openDownloadModal) options.openDownloadModal();
        else showError(label("errors.downloadModelFirst"));
        return;
      }
      const mode = useSettings().settings()?.recording_mode ?? "push_to_talk";
      if (mode === "open_mic") void startOpenMicSession();
      else void startRecording();
    } finally {
      toggleInFlight = false;
    }
  }

  function cancelRecording(): void {
    if (isOpenMicActive()) {
      endSession();
      if (isBackendReady())
        void reset().catch((err: unknown) => console.warn("reset_recording_state failed:", err));
      return;
    }
    stopTicker();
    releaseLook();
    setIsRecording(false);
    setIsProcessing(false);
    setRecordingTime(0);
    setErrorMessage("");
    if (isBackendReady())
      void reset().catch((err: unknown) => console.warn("reset_recording_state failed:", err));
  }

  function cleanup(): void {
    stopTicker();
    clearInterval(statusPoll);
    endSession();
  }

  // Server status at creation.
  if (isInShell()) {
    void init().then((ok) => {
      if (ok) {
        setServerStatus("ready");
        invokeWithRetry("check_selected_model_exists")
          .then(() => setServerStatus("ready"))
          .catch((err: unknown) => console.warn("check_selected_model_exists failed:", err));
      } else {
        statusPoll = setInterval(() => {
          if (isInShell()) {
            setServerStatus("ready");
            clearInterval(statusPoll);
          }
        }, recordingTiming.statusPollMs);
      }
    });
  } else {
    setServerStatus("error");
  }

  return {
    isRecording,
    isProcessing,
    showsRecording,
    showsProcessing,
    recordingTime,
    errorMessage,
    serverStatus,
    isOpenMicActive,
    isOpenMicListening,
    isOpenMicSilenceCounting,
    openMicChunkCount,
    toggleRecording,
    startRecording,
    stopRecording,
    cancelRecording,
    formatTime,
    cleanup,
  };
}

export type RecordingService = ReturnType<typeof createRecordingService>;
