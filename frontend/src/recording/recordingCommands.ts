// The recorder's native commands as one dictation sends them, typed; each goes through
// `invokeWithRetry` (time-outs, retries, the connection texts).
import { invokeWithRetry } from "./backend";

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
