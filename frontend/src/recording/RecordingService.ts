// The page-side owner of one dictation: one toggle for hotkey, tray and button; push-to-talk
// (pushToTalk.ts) or open mic (openMic.ts); the length limit; start errors as user texts;
// results to the text pipeline. What it shows is recordingState.ts.
import { label } from "../i18n";
import { isInShell } from "../services/ipc";
import { isUnsupportedMac } from "../services/platform";
import { useSettings } from "../stores/settings";
import { isBackendReady } from "../services/backend";
import { createOpenMic } from "./openMic";
import { createPushToTalk } from "./pushToTalk";
import { checkSelectedModelExists, resetRecordingState } from "../services/recordingCommands";
import { createRecordingState, recordingTiming, type RecordingState } from "./recordingState";

export { startErrorText } from "./pushToTalk";
export { getMaxRecordingSeconds, recordingTiming } from "./recordingState";

export function formatTime(total: number): string {
  const m = Math.floor(total / 60);
  const s = total % 60;
  return `${String(m).padStart(2, "0")}:${String(s).padStart(2, "0")}`;
}

export interface RecordingServiceOptions {
  modelExists: () => boolean;
  openDownloadModal?: () => void;
}

const resetQuietly = () =>
  void resetRecordingState().catch((err: unknown) =>
    console.warn("reset_recording_state failed:", err),
  );

/** The server status at creation; the poll that waits for the shell, when it is not there yet. */
function watchServerStatus(st: RecordingState): () => void {
  let statusPoll: ReturnType<typeof setInterval> | undefined;
  if (isInShell()) {
    void st.init().then((ok) => {
      if (ok) {
        st.setServerStatus("ready");
        checkSelectedModelExists()
          .then(() => st.setServerStatus("ready"))
          .catch((err: unknown) => console.warn("check_selected_model_exists failed:", err));
      } else {
        statusPoll = setInterval(() => {
          if (isInShell()) {
            st.setServerStatus("ready");
            clearInterval(statusPoll);
          }
        }, recordingTiming.statusPollMs);
      }
    });
  } else {
    st.setServerStatus("error");
  }
  return () => clearInterval(statusPoll);
}

export function createRecordingService(options: RecordingServiceOptions) {
  const st = createRecordingState();
  const ptt = createPushToTalk(st);
  const mic = createOpenMic(st);
  let toggleInFlight = false;

  async function toggleRecording(): Promise<void> {
    if (toggleInFlight) {
      console.warn("⚠️ toggleRecording re-entrant call ignored (already in flight)");
      return;
    }
    toggleInFlight = true;
    try {
      if (isUnsupportedMac()) {
        st.showError(label("errors.intelMacUnsupported"), 7000);
        return;
      }
      if (!(await st.init())) {
        st.showError(label("errors.webModeRecording"));
        return;
      }
      if (st.isProcessing()) {
        console.warn("⚠️ Recording action blocked - currently processing");
        return;
      }
      if (st.isOpenMicActive()) {
        void mic.stopOpenMicSession();
        return;
      }
      if (st.isRecording()) {
        void ptt.stopRecording();
        return;
      }
      if (!options.modelExists()) {
        if (options.openDownloadModal) options.openDownloadModal();
        else st.showError(label("errors.downloadModelFirst"));
        return;
      }
      const mode = useSettings().settings()?.recording_mode ?? "push_to_talk";
      if (mode === "open_mic") void mic.startOpenMicSession();
      else void ptt.startRecording();
    } finally {
      toggleInFlight = false;
    }
  }

  function cancelRecording(): void {
    if (st.isOpenMicActive()) {
      mic.endSession();
      if (isBackendReady()) resetQuietly();
      return;
    }
    st.stopTicker();
    st.releaseLook();
    st.setIsRecording(false);
    st.setIsProcessing(false);
    st.setRecordingTime(0);
    st.setErrorMessage("");
    if (isBackendReady()) resetQuietly();
  }

  const stopStatusPoll = watchServerStatus(st);

  return {
    isRecording: st.isRecording,
    isProcessing: st.isProcessing,
    showsRecording: st.showsRecording,
    showsProcessing: st.showsProcessing,
    recordingTime: st.recordingTime,
    errorMessage: st.errorMessage,
    errorKind: st.errorKind,
    serverStatus: st.serverStatus,
    isOpenMicActive: st.isOpenMicActive,
    isOpenMicListening: st.isOpenMicListening,
    isOpenMicSilenceCounting: st.isOpenMicSilenceCounting,
    openMicChunkCount: st.openMicChunkCount,
    toggleRecording,
    startRecording: ptt.startRecording,
    stopRecording: ptt.stopRecording,
    cancelRecording,
    formatTime,
    cleanup(): void {
      st.stopTicker();
      stopStatusPoll();
      mic.endSession();
    },
  };
}

export type RecordingService = ReturnType<typeof createRecordingService>;
