// The native commands of the model dialogs, typed: catalogue downloads with their partial
// files, deletion, and the folders they live in. The custom-model commands are in
// customModels.ts.
import { commandFailure, mustInvoke } from "../services/ipc";

/** The check answers bytes, or (older native sides) only whether a partial file exists. */
export function partialFrom(answer: unknown): number | null {
  if (typeof answer === "number" && answer > 0) return answer;
  if (answer === true) return 0;
  return null;
}

/** Bytes of a catalogue model's partial download (0: some, size unknown), null when none. */
export async function checkPartialDownload(modelType: string): Promise<number | null> {
  return partialFrom(await mustInvoke("check_partial_download", { modelType }));
}

/** The same for a custom model's download directory. */
export async function checkCustomPartialDownload(modelDirName: string): Promise<number | null> {
  return partialFrom(await mustInvoke("check_custom_model_partial_download", { modelDirName }));
}

/** Downloads a catalogue model; resolves when it is complete, rejects when it fails or is cancelled. */
export async function downloadModel(modelType: string): Promise<void> {
  await mustInvoke("download_whisper_model", { modelType });
}

/** Asks the running download to stop; its partial files stay. */
export async function cancelModelDownload(): Promise<void> {
  await mustInvoke("cancel_model_download");
}

export async function deletePartialDownload(modelType: string): Promise<void> {
  await mustInvoke("delete_partial_download", { modelType });
}

export async function deleteCustomPartialDownload(modelDirName: string): Promise<void> {
  await mustInvoke("delete_custom_model_partial_download", { modelDirName });
}

export async function deleteModel(modelType: string): Promise<void> {
  await mustInvoke("delete_model", { modelType });
}

export function getModelsDir(): Promise<string> {
  return mustInvoke<string>("get_models_dir");
}

/** Opens a folder in the desktop's file manager. */
export async function openDirectory(path: string): Promise<void> {
  await mustInvoke("open_directory", { path });
}

/** The error text of a failed command, as the dialogs show it. */
export const errorText = (err: unknown) => commandFailure(err).text;

/** Whether a download (or a repository import) ended because it was cancelled or paused. */
export const isCancelledDownload = (err: unknown) => commandFailure(err).kind === "cancelled";
