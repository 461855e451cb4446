// Open mic: the recorder listens with voice detection and hands over one chunk per pause;
// each chunk is transcribed and delivered while the session goes on, up to its time limit.
import { listen } from "../services/bridge";
import { label } from "../i18n";
import { useSettings } from "../stores/settings";
import { TimeoutError, withTimeout } from "../services/backend";
import {
  startRecordingWithVad,
  stopAndTranscribe,
  transcribeOpenMicChunk,
} from "../services/recordingCommands";
import { recordingTiming, textOf, type RecordingState } from "./recordingState";
import { clearLastRun, deliverOpenMicResult, NO_SPEECH } from "./textPipeline";

export function createOpenMic(st: RecordingState) {
  let safetyTimer: ReturnType<typeof setTimeout> | undefined;
  let subscriptions: (() => void)[] = [];
  let generation = 0;
  let chunkPending = false;

  function endSession(g?: number): void {
    if (g !== undefined && g !== generation) return;
    st.setOpenMicActive(false);
    st.setOpenMicListening(false);
    st.setIsRecording(false);
    st.setIsProcessing(false);
    st.releaseLook();
    chunkPending = false;
    for (const off of subscriptions) off();
    subscriptions = [];
    clearTimeout(safetyTimer);
    st.stopTicker();
  }

  async function takeChunk(): Promise<void> {
    if (st.isProcessing()) {
      chunkPending = true;
      console.info("Open mic: chunk arrived while processing, queued for retry");
      return;
    }
    clearLastRun();
    st.setIsProcessing(true);
    st.setOpenMicListening(false);
    st.setSilenceCounting(false);
    let timedOut = false;
    try {
      const started = performance.now();
      const reply = await withTimeout(transcribeOpenMicChunk(), recordingTiming.chunkTimeoutMs);
      const took = (performance.now() - started) / 1000;
      const text = reply?.text ?? "";
      if (text.trim() !== "" && text !== NO_SPEECH) {
        st.setChunkCount((n) => n + 1);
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
      st.setIsProcessing(false);
      st.setOpenMicListening(true);
      st.setSilenceCounting(false);
      if (timedOut) chunkPending = false;
      else if (chunkPending && st.isOpenMicActive()) {
        chunkPending = false;
        setTimeout(() => void takeChunk(), recordingTiming.pendingChunkMs);
      }
    }
  }

  /** The session's event subscriptions, each dropped once a newer session has started. */
  async function subscribe(g: number, subs: (() => void)[]): Promise<void> {
    const on = async (event: string, fn: () => void) => {
      subs.push(await listen(event, () => g === generation && fn()));
    };
    await on("open-mic-chunk-ready", () => void takeChunk());
    await on("open-mic-speech-started", () => {
      st.setOpenMicListening(false);
      st.setSilenceCounting(false);
    });
    await on("open-mic-silence-started", () => st.setSilenceCounting(true));
    await on("open-mic-reset-to-listening", () => {
      st.setOpenMicListening(true);
      st.setSilenceCounting(false);
    });
  }

  async function startOpenMicSession(): Promise<void> {
    if (!(await st.init())) {
      st.showError(label("errors.webModeRecording"));
      return;
    }
    generation += 1;
    const g = generation;
    const s = useSettings().settings();
    const threshold = (s?.voice_threshold ?? 50) / 100;
    const silenceTimeoutMs = (s?.silence_timeout ?? 5) * 1000;
    const subs: (() => void)[] = [];
    const drop = () => subs.forEach((off) => off());
    try {
      await subscribe(g, subs);
      if (g !== generation) return drop();
      await startRecordingWithVad(threshold, silenceTimeoutMs);
      if (g !== generation) return drop();
      subscriptions = subs;
      st.setOpenMicActive(true);
      st.setOpenMicListening(true);
      st.setChunkCount(0);
      st.setRecordingTime(0);
      st.setIsRecording(true);
      st.startTicker(null);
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
      st.showError(label("errors.recordingFailed", { error: textOf(err) }));
    }
  }

  async function stopOpenMicSession(): Promise<void> {
    st.stopTicker();
    clearTimeout(safetyTimer);
    st.setIsRecording(false);
    st.setIsProcessing(true);
    try {
      const text = await stopAndTranscribe();
      st.setIsProcessing(false);
      if (typeof text === "string" && text.trim() !== "" && text !== NO_SPEECH)
        await deliverOpenMicResult(text, 0);
    } catch (err) {
      console.warn("Open mic stop failed:", err);
      st.setIsProcessing(false);
    }
    endSession();
  }

  return { endSession, startOpenMicSession, stopOpenMicSession };
}
