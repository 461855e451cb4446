// The native commands of a dictation, typed: the recorder's go through `invokeWithRetry`
// (time-outs, retries, the connection texts), as does the grammar transform; the output
// routes (paste, files) are sent once.
import { invokeWithRetry } from "./backend";
import { mustInvoke, rawInvoke } from "./ipc";

export interface OpenMicChunkReply {
  text?: string;
  audio_duration_ms?: number;
}

export const startAudioRecording = () => invokeWithRetry("start_audio_recording");

/** Stops the recorder and answers the transcription of what it heard. */
export const stopAndTranscribe = () =>
  invokeWithRetry<string>("stop_audio_recording_and_transcribe");

export const startRecordingWithVad = (threshold: number, silenceTimeoutMs: number) =>
  invokeWithRetry("start_audio_recording_with_vad", { threshold, silenceTimeoutMs });

/** The transcription of the open mic's finished chunk. */
export const transcribeOpenMicChunk = () =>
  invokeWithRetry<OpenMicChunkReply>("transcribe_open_mic_chunk");

/** Puts a recorder left in any state back to idle. */
export const resetRecordingState = () => invokeWithRetry("reset_recording_state");

export const checkSelectedModelExists = () => invokeWithRetry("check_selected_model_exists");

/** The text corrected by the grammar model under the user's rules. */
export const transformText = (text: string, rules: unknown) =>
  invokeWithRetry<string>("transform_text", { text, rules });

/** Under WSL the text goes to the Windows clipboard, where the paste reads it. */
export const copyToWindowsClipboard = (text: string) =>
  mustInvoke("copy_to_windows_clipboard", { text });

/** The paste keystroke into the focused window. */
export const simulatePaste = () => mustInvoke("simulate_paste");

/** Saves a text file in the folder: the saved path. */
export const saveTranscriptToDirectory = (content: string, filename: string, directory: string) =>
  mustInvoke<string>("save_transcript_to_directory", { content, filename, directory });

/** Asks where to save a text file and saves it: the saved path, or null when cancelled. */
export const saveTranscriptDialog = (content: string, filename: string) =>
  mustInvoke<string | null>("save_transcript_dialog", { content, filename });

/** The recorder back to idle once, without the retries (the start-up's first command). */
export const resetRecordingStateOnce = () => rawInvoke("reset_recording_state");
