// From a finished transcript to delivered text: optional grammar transform, live preview,
// history, cleaning (filler words, number words, trailing space), text or JSON formatting,
// and every output route in the order the user listed them.
import { createSignal } from "solid-js";
import { clipboard } from "../services/bridge";
import { isInShell } from "../services/ipc";
import { useSettings } from "../stores/settings";
import type { AppSettings } from "../services/settingsTypes";
import {
  copyToWindowsClipboard,
  saveTranscriptDialog,
  saveTranscriptToDirectory,
  simulatePaste,
  transformText,
} from "../services/recordingCommands";
import { transcription, type HistoryItem } from "./transcriptionStore";
import { showOutputToast } from "./toasts";
import { detectWsl } from "../hotkeys/platform";
import { accessibility } from "./accessibility";

export type OutputMode = "copy_to_clipboard" | "paste_at_cursor" | "save_as_file";
const OUTPUT_MODES: readonly string[] = ["copy_to_clipboard", "paste_at_cursor", "save_as_file"];
export const NO_SPEECH = "No speech detected";

export interface OutputResult {
  success: boolean;
  error?: string;
  savedPath?: string;
}

export interface LastRun {
  raw: string;
  transformed: string | null;
  output: string;
  actions: OutputMode[];
  speed: {
    transcriptionSeconds: number;
    transformSeconds: number | null;
    totalSeconds: number;
  } | null;
  at: number;
}

const [lastRun, setLastRun] = createSignal<LastRun | null>(null);
export { lastRun };
export const clearLastRun = () => setLastRun(null);

export const DEFAULT_JSON_TEMPLATE = `{
  "id": "{{id}}",
  "text": "{{text}}",
  "timestamp": "{{timestamp}}",
  "language": "{{language}}",
  "model": "{{model}}",
  "duration": {{duration}}
}`;

// ----------------------------------------------------------------- cleaning

const FILLERS: readonly RegExp[] = [
  /\b(uh|uhh|uhhh|um|umm|ummm|er|err|errr|ah|ahh|ahhh)\b/gi,
  /\b(like,?\s+like)\b/gi,
  /\b(you know,?\s*)/gi,
  /^(I mean,?\s*)/gim,
  /\b(\w+)-\1\b/gi,
];

export function stripFillerWords(text: string): string {
  let out = text;
  for (const re of FILLERS) out = out.replace(re, " ");
  return out
    .replace(/\s{2,}/g, " ")
    .replace(/\s+([.,!?])/g, "$1")
    .replace(/,\s*,/g, ",")
    .trim();
}

const NUMBER_WORDS: readonly [string, string][] = [
  ["zero", "0"],
  ["one", "1"],
  ["two", "2"],
  ["three", "3"],
  ["four", "4"],
  ["five", "5"],
  ["six", "6"],
  ["seven", "7"],
  ["eight", "8"],
  ["nine", "9"],
  ["ten", "10"],
  ["eleven", "11"],
  ["twelve", "12"],
  ["thirteen", "13"],
  ["fourteen", "14"],
  ["fifteen", "15"],
  ["sixteen", "16"],
  ["seventeen", "17"],
  ["eighteen", "18"],
  ["nineteen", "19"],
  ["twenty", "20"],
  ["thirty", "30"],
  ["forty", "40"],
  ["fifty", "50"],
  ["sixty", "60"],
  ["seventy", "70"],
  ["eighty", "80"],
  ["ninety", "90"],
  ["hundred", "100"],
  ["thousand", "1000"],
  ["million", "1000000"],
  ["billion", "1000000000"],
];
// Array.prototype.sort is stable, so equal lengths keep the table's order.
const NUMBER_PATTERNS = [...NUMBER_WORDS]
  .sort((a, b) => b[0].length - a[0].length)
  .map(([word, digits]) => [new RegExp(`\\b${word}\\b`, "gi"), digits] as const);

export function convertNumberWords(text: string): string {
  let out = text;
  for (const [re, digits] of NUMBER_PATTERNS) out = out.replace(re, digits);
  return out;
}

export function appendSpaceIfIncomplete(text: string): string {
  const rest = text.replace(/\s+$/, "");
  if (rest !== "" && !/[.!?]$/.test(rest)) return `${rest} `;
  return text;
}

export function cleanText(
  text: string,
  s: Partial<AppSettings> | null | undefined,
  withTrailingSpace = true,
): string {
  let p = text;
  if (s?.remove_filler_words !== false) p = stripFillerWords(p);
  if (s?.use_numeric_digits === true) p = convertNumberWords(p);
  if (withTrailingSpace && s?.append_space_incomplete !== false) p = appendSpaceIfIncomplete(p);
  return p;
}

// --------------------------------------------------------------- formatting

/** The inside of a JSON string literal: quotes, backslashes and control characters escaped. */
function jsonEscape(value: string): string {
  return JSON.stringify(value).slice(1, -1);
}

export function formatOutput(
  item: HistoryItem,
  format: string,
  options: { customTemplate?: string | null } = {},
): string {
  if (format !== "json") return item.text;
  const timestamp = item.timestamp.toISOString();
  const template = options.customTemplate;
  if (!template) {
    return JSON.stringify(
      {
        id: item.id,
        text: item.text,
        timestamp,
        language: item.language,
        model: item.model,
        duration: item.duration,
      },
      null,
      2,
    );
  }
  // Values go in as JSON string contents, so a template that quotes its placeholders (the
  // default one does) stays valid JSON whatever the transcript holds. The template itself
  // is the user's and is not checked.
  const duration = Number.isFinite(item.duration) ? String(item.duration) : "0";
  return template
    .replaceAll("{{id}}", jsonEscape(item.id))
    .replaceAll("{{text}}", jsonEscape(item.text))
    .replaceAll("{{timestamp}}", jsonEscape(timestamp))
    .replaceAll("{{language}}", jsonEscape(item.language || "en"))
    .replaceAll("{{model}}", jsonEscape(item.model || "unknown"))
    .replaceAll("{{duration}}", duration);
}

// ------------------------------------------------------------------ outputs

let clipboardWrite: (text: string) => Promise<unknown> = (text) => clipboard.writeText(text);

/** Writes through the shell's clipboard; a failed write is tried once more afresh. */
export async function copyToClipboard(text: string): Promise<void> {
  try {
    await clipboardWrite(text);
  } catch {
    clipboardWrite = (x) => clipboard.writeText(x);
    await clipboardWrite(text);
  }
}

export async function copyWithFeedback(
  text: string,
  onSuccess?: () => void,
  onError?: (err: Error) => void,
): Promise<boolean> {
  try {
    await copyToClipboard(text);
    onSuccess?.();
    return true;
  } catch (err) {
    onError?.(err instanceof Error ? err : new Error("Failed to copy to clipboard"));
    return false;
  }
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/**
 * Called once a route's text is on its way and what is left is the native side's own work
 * (the paste's wait and keystroke, a save dialog): the caller may then update the screen
 * without its frames holding up the route's messages.
 */
export type OnDispatched = () => void;

export const OutputHandler = {
  async pasteAtCursor(text: string, onDispatched?: OnDispatched): Promise<OutputResult> {
    if (!isInShell()) return { success: false, error: "Paste at cursor needs the desktop app" };
    try {
      if (await detectWsl()) await copyToWindowsClipboard(text);
      else await copyToClipboard(text);
      const pasted = simulatePaste();
      onDispatched?.();
      await pasted;
      return { success: true };
    } catch (err) {
      const e = errorText(err);
      if (e.includes("ACCESSIBILITY_REQUIRED")) {
        console.warn("⚠️ Paste blocked: Accessibility permission not granted");
        await accessibility.checkAccessibilityPermission();
        accessibility.setShowAccessibilityModal(true);
      } else {
        console.error("Paste failed:", e);
      }
      return { success: false, error: e };
    }
  },
  async copyToClipboard(text: string): Promise<OutputResult> {
    try {
      await copyToClipboard(text);
      return { success: true };
    } catch (err) {
      return { success: false, error: errorText(err) };
    }
  },
  async saveAsFile(
    text: string,
    filename?: string,
    onDispatched?: OnDispatched,
  ): Promise<OutputResult> {
    if (!isInShell()) return { success: false, error: "Saving a file needs the desktop app" };
    // The dialog may wait for the user for as long as they like.
    onDispatched?.();
    try {
      const s = useSettings().settings();
      const ext = s?.output_format === "json" ? "json" : "txt";
      const name = filename ?? `transcript_${Date.now()}.${ext}`;
      if (s?.save_directory) {
        const path = await saveTranscriptToDirectory(text, name, s.save_directory);
        return { success: true, savedPath: path };
      }
      const path = await saveTranscriptDialog(text, name);
      return path ? { success: true, savedPath: path } : { success: true };
    } catch (err) {
      return { success: false, error: errorText(err) };
    }
  },
  async handleOutput(
    text: string,
    mode: string,
    filename?: string,
    onDispatched?: OnDispatched,
  ): Promise<OutputResult> {
    console.info("[Output] route:", mode);
    switch (mode) {
      case "paste_at_cursor":
        return OutputHandler.pasteAtCursor(text, onDispatched);
      case "copy_to_clipboard":
        return OutputHandler.copyToClipboard(text);
      case "save_as_file":
        return OutputHandler.saveAsFile(text, filename, onDispatched);
      default:
        return { success: false, error: `Unknown output mode: ${mode}` };
    }
  },
};

export function outputRoutes(outputTo: unknown): string[] {
  if (Array.isArray(outputTo) && outputTo.length > 0) return outputTo.map(String);
  if (typeof outputTo === "string" && outputTo !== "" && outputTo !== "none") return [outputTo];
  console.warn("⚠️ No output_to setting found, defaulting to copy_to_clipboard");
  return ["copy_to_clipboard"];
}

// ----------------------------------------------------------- result runners

export const PREVIEW_EVENT = "transcription-preview";
export let TRANSFORM_PREVIEW_DELAY_MS = 1500;
export function setTransformPreviewDelay(ms: number): void {
  TRANSFORM_PREVIEW_DELAY_MS = ms;
}

export interface PreviewDetail {
  text: string;
  is_final: boolean;
  isOriginalBeforeTransform?: boolean;
  isTransformed?: boolean;
  originalText?: string;
  isSilence?: boolean;
}

function preview(detail: PreviewDetail): void {
  window.dispatchEvent(new CustomEvent(PREVIEW_EVENT, { detail }));
}

/** The model whose output this is: the selected speech model. */
function modelName(): string {
  return useSettings().settings()?.model || "unknown";
}

const seconds = () => performance.now() / 1000;

function historyItem(text: string, duration: number): HistoryItem {
  const now = new Date();
  return {
    id: String(now.getTime()),
    text,
    timestamp: now,
    language: "en",
    model: modelName(),
    duration,
  };
}

export async function processRecordingResult(
  transcript: string,
  transcriptionSeconds: number,
  recordingSeconds: number,
  setProcessingDone: () => void,
): Promise<void> {
  const s = () => useSettings().settings();
  let final = transcript;
  let original: string | null = null;
  let transformSeconds: number | null = null;
  if (s()?.transform_enabled === true && transcript !== NO_SPEECH) {
    const started = seconds();
    try {
      const rules = s()?.transform_rules ? s()?.transform_rules : null;
      const reply = await transformText(transcript, rules);
      transformSeconds = seconds() - started;
      // An empty reply is a failed correction, never a reason to drop the dictation.
      if (typeof reply === "string" && reply.trim() !== "" && reply !== transcript) {
        final = reply;
        original = transcript;
      } else if (typeof reply !== "string" || reply.trim() === "") {
        console.warn("⚠️ Transform failed, using original transcription: empty reply");
      }
    } catch (err) {
      console.warn("⚠️ Transform failed, using original transcription:", err);
    }
  }

  const item = historyItem(final, Math.round(recordingSeconds));
  // The text goes out before the screen changes. Without compositing the web process draws
  // every frame on the thread that also receives the native replies, so the preview's
  // fade-in and the button's change back, drawn first, would hold up the clipboard write's
  // and the paste's messages. The screen (preview, button, history) is updated once the
  // first route's text is on its way, and in any case before the first toast.
  let shown = false;
  const showResult = () => {
    if (shown) return;
    shown = true;
    if (final.trim() !== "") {
      if (original !== null) {
        const orig = original;
        const fin = final;
        preview({ text: orig, is_final: false, isOriginalBeforeTransform: true });
        setTimeout(
          () => preview({ text: fin, is_final: true, isTransformed: true, originalText: orig }),
          TRANSFORM_PREVIEW_DELAY_MS,
        );
      } else {
        preview({ text: final, is_final: true, isSilence: final === NO_SPEECH });
      }
    }
    setProcessingDone();
    transcription.completeTranscription(item);
  };
  if (final === "" || final === NO_SPEECH) {
    showResult();
    return;
  }

  try {
    const p = cleanText(final, s());
    const format = s()?.output_format || "text";
    const output = formatOutput({ ...item, text: p }, format, {
      customTemplate: s()?.json_metadata_template || null,
    });
    const actions: OutputMode[] = [];
    for (const route of outputRoutes(s()?.output_to)) {
      const result = await OutputHandler.handleOutput(output, route, undefined, showResult);
      showResult();
      if (result.success) {
        if (OUTPUT_MODES.includes(route)) actions.push(route as OutputMode);
        if (s()?.show_output_confirmations !== false) {
          showOutputToast({ mode: route, text: output, filePath: result.savedPath ?? null });
        }
      } else {
        console.warn("⚠️ Output handling failed for", route, result.error);
      }
    }
    if (original !== null)
      showOutputToast({ mode: "transformed", text: p, originalText: original });
    setLastRun({
      raw: original ?? final,
      transformed: original !== null ? final : null,
      output,
      actions,
      speed:
        s()?.show_transcription_speed === true
          ? {
              transcriptionSeconds,
              transformSeconds,
              totalSeconds: transcriptionSeconds + (transformSeconds ?? 0),
            }
          : null,
      at: Date.now(),
    });
  } catch (err) {
    console.warn("⚠️ Failed to handle output:", err);
  } finally {
    showResult();
  }
}

export async function deliverOpenMicResult(chunk: string, inferenceSeconds: number): Promise<void> {
  try {
    const s = useSettings().settings();
    const p = cleanText(chunk, s);
    const item = historyItem(p, 0);
    const output = formatOutput(item, s?.output_format || "text", {
      customTemplate: s?.json_metadata_template || null,
    });
    const result = await OutputHandler.handleOutput(output, "copy_to_clipboard");
    const actions: OutputMode[] = result.success ? ["copy_to_clipboard"] : [];
    if (result.success && s?.show_output_confirmations !== false) {
      showOutputToast({ mode: "copy_to_clipboard", text: output, filePath: null });
    }
    setLastRun({
      raw: p,
      transformed: null,
      output,
      actions,
      speed:
        s?.show_transcription_speed === true && inferenceSeconds > 0
          ? {
              transcriptionSeconds: inferenceSeconds,
              transformSeconds: null,
              totalSeconds: inferenceSeconds,
            }
          : null,
      at: Date.now(),
    });
    transcription.completeTranscription(item);
    preview({ text: p, is_final: true });
  } catch (err) {
    console.warn("Failed to handle open mic output:", err);
  }
}
