// The custom-model commands as the pages call them, the change counter every list watches,
// and the small text rules of the custom-model screens (errors, variant hints, sizes).
import { createRoot, createSignal } from "solid-js";
import { HUB_ORIGIN } from "../config";
import type { TranslationKey } from "../i18n";
import {
  customModelCommands as commands,
  type CustomModelEntry,
  type CustomModelInfo,
  type HfOnnxFile,
} from "../services/customModelCommands";
import { commandFailure } from "../services/ipc";
import { getSettings } from "../services/settingsCommands";
import { modelStore } from "./modelStore";

export type { CustomModelEntry, CustomModelInfo, HfOnnxFile };

export const CUSTOM_MODEL_ERROR_CODES = [
  "UnsupportedFormat",
  "FileTooLarge",
  "CorruptOrInvalid",
  "SymlinkRejected",
  "HfRepoAmbiguous",
  "HfRepoNotFound",
  "NetworkError",
  "PathTraversalRejected",
  "NotImported",
  "DuplicateSource",
  "DownloadInProgress",
  "Internal",
] as const;
export type CustomModelErrorCode = (typeof CUSTOM_MODEL_ERROR_CODES)[number];

export interface CustomModelError {
  code: string;
  message: string;
}

const [changed, setChanged] = createRoot(() => createSignal(0));
/** Raised after every change to the custom models. */
export const customModelChanged = changed;

export async function notifyCustomModelChanged(): Promise<void> {
  try {
    await modelStore.refreshDownloadedModels();
  } catch (err) {
    console.warn("Failed to refresh downloaded models after custom model change:", err);
  }
  setChanged((n) => n + 1);
}

export async function importCustomModelFromFile(
  sourcePath: string,
  displayName: string,
  companionDataPath?: string | null,
): Promise<CustomModelInfo> {
  const info = await commands.importFromFile(sourcePath, displayName, companionDataPath ?? null);
  await notifyCustomModelChanged();
  return info;
}

export function listHfOnnxFiles(url: string): Promise<HfOnnxFile[]> {
  return commands.listHfOnnxFiles(url);
}

export async function importCustomModelFromUrl(
  url: string,
  filePath: string,
): Promise<CustomModelInfo> {
  const info = await commands.importFromUrl(url, filePath);
  await notifyCustomModelChanged();
  return info;
}

export async function removeCustomModel(path: string): Promise<void> {
  await commands.remove(path);
  await notifyCustomModelChanged();
  if (modelStore.state().selectedModel !== "custom") return;
  try {
    // The native side has already moved the selection off the removed model.
    const settings = await getSettings();
    if (settings?.model && settings.model !== "custom")
      await modelStore.selectModel(settings.model);
  } catch (err) {
    console.warn("Failed to sync model selection after custom model removal:", err);
  }
}

export function getCustomModelDirPath(modelDirName: string): Promise<string> {
  return commands.dirPath(modelDirName);
}

export async function getCustomModelInfo(): Promise<CustomModelInfo | null> {
  return (await commands.info()) ?? null;
}

export async function listCustomModels(): Promise<CustomModelEntry[]> {
  return (await commands.list()) ?? [];
}

export async function selectCustomModel(path: string): Promise<void> {
  await commands.select(path);
  await notifyCustomModelChanged();
}

export function parseCustomModelError(error: unknown): CustomModelError {
  if (typeof error === "string") {
    try {
      const parsed = JSON.parse(error) as unknown;
      if (
        parsed &&
        typeof parsed === "object" &&
        typeof (parsed as { code?: unknown }).code === "string"
      ) {
        const p = parsed as { code: string; message?: unknown };
        return { code: p.code, message: typeof p.message === "string" ? p.message : "" };
      }
    } catch {
      // not JSON: a plain message
    }
    return { code: "Internal", message: error };
  }
  if (error instanceof Error) return parseCustomModelError(error.message);
  // A failure with a kind (a cancelled download) carries its text as `message`.
  const { text, kind } = commandFailure(error);
  if (kind !== null) return parseCustomModelError(text);
  return { code: "Internal", message: String(error) };
}

/** The translation key of an error's text; unknown codes read as Internal. */
export function customModelErrorKey(error: unknown): TranslationKey {
  const { code } = parseCustomModelError(error);
  const known = (CUSTOM_MODEL_ERROR_CODES as readonly string[]).includes(code) ? code : "Internal";
  return `customModel.errors.${known}` as TranslationKey;
}

const VARIANT_RULES: [RegExp, string][] = [
  [/q4f16/i, "q4f16"],
  [/(^|[._-])q4($|[._-])/i, "q4"],
  [/int8/i, "int8"],
  [/fp16|float16/i, "fp16"],
  [/quantized/i, "quantized"],
  [/merged/i, "merged"],
];

export function variantHintKey(path: string): TranslationKey | null {
  for (const [re, key] of VARIANT_RULES)
    if (re.test(path)) return `customModel.variantHints.${key}` as TranslationKey;
  return null;
}

/** A model card's size: 1024-based units with one decimal. */
export function formatCardSize(bytes: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  return `${v.toFixed(1)} ${units[u]}`;
}

/** A repository candidate's size. */
export function formatCandidateSize(bytes: number): string {
  if (bytes >= 1024 ** 3) return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
  if (bytes >= 1024 ** 2) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / 1024))} KB`;
}

export const HUB_HOST = HUB_ORIGIN.replace(/^https?:\/\//i, "").replace(/\/+$/, "");

/** Whether a text names a hub repository: "[scheme://]host/owner/name[...]" or "owner/name". */
export function isRepoForm(input: string): boolean {
  const s = input.trim();
  const host = HUB_HOST.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  if (new RegExp(`^(https?://)?${host}/[^/\\s]+/[^/\\s]+`, "i").test(s)) return true;
  return /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/.test(s);
}

export function fileNameOf(path: string): string {
  const i = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return i >= 0 ? path.slice(i + 1) : path;
}

export function stripOnnx(name: string): string {
  return name.replace(/\.onnx$/i, "");
}
