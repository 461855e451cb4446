// The native commands of the models, typed: catalogue downloads with their partial files,
// deletion, the folders they live in, the loaded model, the execution providers. The
// custom-model commands are in customModelCommands.ts.
import { commandFailure, mustInvoke, rawInvoke } from "./ipc";
import type { AppSettings } from "./settingsTypes";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface ExecutionProviderRow {
  provider: string;
  available: boolean;
  reason: string | null;
  requires_download: boolean;
  hard_incompatible: boolean;
}

export interface ExecutionProviderInfo {
  active: string;
  preferred: string | null;
  providers: ExecutionProviderRow[];
  status_message: string;
  is_cpu_fallback: boolean;
}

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

/**
 * The model store's commands over an invoke: the wrappers of ipc.ts, or a test's stand-in
 * that answers by command.
 */
export function modelStoreCommands(invoke: Invoke) {
  return {
    getSettings: () => invoke<AppSettings>("get_settings"),
    checkOrtAvailable: () => invoke<boolean>("check_ort_available"),
    /** [model id, on disk] pairs. */
    checkModelsExist: () => invoke<unknown>("check_models_exist"),
    checkSelectedModelExists: () => invoke<boolean>("check_selected_model_exists"),
    preloadWhisperModel: () => invoke("preload_whisper_model"),
    unloadModel: () => invoke("unload_model"),
    unloadTransformModel: () => invoke("unload_transform_model"),
    clearWhisperModelCache: () => invoke("clear_whisper_model_cache"),
  };
}

/** The same commands as the start-up's stand-in model store sends them. */
export const startupModelCommands = modelStoreCommands(rawInvoke);

/** A model choice synced from another device, waiting for its download: taken or dropped. */
export function pendingCloudModelCommands(invoke: Invoke) {
  return {
    dismiss: (kind: string) => invoke("cloud_settings_dismiss_pending", { kind }),
    apply: (kind: string) => invoke<string | null>("cloud_settings_apply_pending", { kind }),
  };
}

export const getExecutionProvider = () =>
  rawInvoke<ExecutionProviderInfo>("get_execution_provider");

export const setPreferredExecutionProvider = (provider: string) =>
  rawInvoke("set_preferred_execution_provider", { provider });

export const listOrtDevices = () =>
  rawInvoke<{ ep_name: string; hw_vendor: string; device_type: string }[]>("list_ort_devices");

/** The error text of a failed command, as the dialogs show it. */
export const errorText = (err: unknown) => commandFailure(err).text;

/** Whether a download (or a repository import) ended because it was cancelled or paused. */
export const isCancelledDownload = (err: unknown) => commandFailure(err).kind === "cancelled";
