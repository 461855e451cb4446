// Push-to-talk: a recording that runs until it is stopped (or reaches the length limit),
// then transcribed as a whole; a failed start becomes a user text.
import { batch } from "solid-js";
import { label, type Label } from "../i18n";
import { commandFailure } from "../services/ipc";
import {
  resetRecordingState,
  startAudioRecording,
  stopAndTranscribe,
} from "../services/recordingCommands";
import { recordingTiming, textOf, type RecordingState } from "./recordingState";
import { clearLastRun, processRecordingResult } from "./textPipeline";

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

export function createPushToTalk(st: RecordingState) {
  async function startRecording(): Promise<void> {
    if (!(await st.init())) {
      st.showError(label("errors.webModeRecording"));
      return;
    }
    try {
      await startAudioRecording();
      st.setRecordingTime(0);
      st.setIsRecording(true);
      clearLastRun();
      st.startTicker(() => void stopRecording());
    } catch (err) {
      st.setIsRecording(false);
      const mapped = startErrorText(err, window.location.hostname);
      if (mapped !== "reset") {
        st.showError(mapped.text, mapped.ms);
        return;
      }
      try {
        await resetRecordingState();
        setTimeout(() => void startRecording(), recordingTiming.stuckRetryMs);
      } catch {
        st.showError(label("errors.recordingStuck"));
      }
    }
  }

  async function stopRecording(): Promise<void> {
    st.stopTicker();
    if (!(await st.init())) {
      st.setIsRecording(false);
      st.showError(label("errors.webModeDisabled"));
      return;
    }
    const seconds = st.recordingTime();
    const started = performance.now();
    // The stop leaves first; the state turns to "processing" in the same task, and the look
    // follows only if the result is not out within busyLookDelayMs.
    const stopped = stopAndTranscribe();
    st.holdLook();
    batch(() => {
      st.setLookHeld(true);
      st.setIsRecording(false);
      st.setIsProcessing(true);
    });
    const done = () =>
      batch(() => {
        st.releaseLook();
        st.setIsProcessing(false);
      });
    try {
      const text = await stopped;
      const took = (performance.now() - started) / 1000;
      await processRecordingResult(typeof text === "string" ? text : "", took, seconds, done);
    } catch (err) {
      st.setIsRecording(false);
      done();
      void resetRecordingState().catch(() => undefined);
      st.stopTicker();
      st.showError(textOf(err), 5000, commandFailure(err).kind);
    }
  }

  return { startRecording, stopRecording };
}
