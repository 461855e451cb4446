// The settings modal's plain logic: the sections and their search words, matching, and
// the slider's arithmetic.
import type { TranslationKey } from "../i18n";

export interface SectionInfo {
  key: string;
  /** Element id that `openSettings` can bring into view. */
  id: string | null;
  title: TranslationKey;
  keywords: readonly string[];
}

export const SECTIONS: readonly SectionInfo[] = [
  {
    key: "account",
    id: null,
    title: "settings.account",
    keywords: ["account", "login", "auth", "email", "profile", "sign in", "register"],
  },
  {
    key: "audio-input",
    id: "audio-input",
    title: "audioInput.title",
    keywords: ["audio", "microphone", "mic", "input", "device", "recording device"],
  },
  {
    key: "recording",
    id: "recording-section",
    title: "settings.recording",
    keywords: ["recording", "vad", "voice activity", "silence", "filler words", "numbers"],
  },
  {
    key: "hotkeys",
    id: null,
    title: "hotkeys.title",
    keywords: ["hotkeys", "keyboard", "shortcut", "keybinding", "press to talk"],
  },
  {
    key: "voice-model",
    id: null,
    title: "modelSettings.title",
    keywords: ["model", "whisper", "download", "ai", "transcription", "distil"],
  },
  {
    key: "custom-models",
    id: null,
    title: "customModel.title",
    keywords: ["custom model", "byo", "onnx", "import", "huggingface"],
  },
  {
    key: "transform",
    id: "transform-model",
    title: "settings.transform",
    keywords: ["transform", "grammar", "ai", "rewrite", "rules", "post-processing"],
  },
  {
    key: "gpu",
    id: "gpu-acceleration",
    title: "gpu.title",
    keywords: ["gpu", "cuda", "directml", "acceleration", "nvidia", "graphics", "vram"],
  },
  {
    key: "output",
    id: null,
    title: "settings.output",
    keywords: ["output", "clipboard", "paste", "copy", "file", "save", "post-record"],
  },
  {
    key: "language",
    id: null,
    title: "languageSettings.title",
    keywords: ["language", "locale", "translation", "i18n"],
  },
  {
    key: "customize",
    id: null,
    title: "customize.title",
    keywords: ["customize", "theme", "appearance", "ui", "preview", "speed", "toast"],
  },
  {
    key: "accessibility",
    id: null,
    title: "accessibility.title",
    keywords: ["accessibility", "zoom", "scale", "scaling", "text size", "a11y"],
  },
  {
    key: "cloud-sync",
    id: "cloud-sync",
    title: "cloudSync.title",
    keywords: ["cloud", "sync", "backup", "restore", "settings sync", "devices"],
  },
  {
    key: "mcp-server",
    id: "mcp-server",
    title: "mcpServer.title",
    keywords: ["mcp", "cli", "claude", "agent", "transcribe"],
  },
  {
    key: "data",
    id: "data-section",
    title: "data.title",
    keywords: ["data", "privacy", "delete", "cache", "storage", "reset", "clear"],
  },
  {
    key: "about",
    id: null,
    title: "about.title",
    keywords: ["about", "version", "license", "credits", "update"],
  },
];

export function sectionMatches(
  section: SectionInfo,
  query: string,
  t: (key: TranslationKey) => string,
): boolean {
  const q = query.trim().toLowerCase();
  if (q === "") return true;
  return t(section.title).toLowerCase().includes(q) || section.keywords.some((k) => k.includes(q));
}

export const SEARCH_DEBOUNCE_MS = 100;

// ------------------------------------------------------------------ slider

export function snapValue(v: number, min: number, max: number, step: number): number {
  const snapped = Math.round((v - min) / step) * step + min;
  // Steps like 0.1 leave float dust; keep as many decimals as the step has.
  const decimals = (String(step).split(".")[1] ?? "").length;
  const clean = Number(snapped.toFixed(decimals));
  return Math.min(max, Math.max(min, clean));
}

export function valuePercent(v: number, min: number, max: number): number {
  if (max === min) return 0;
  return ((v - min) / (max - min)) * 100;
}

export interface RampStop {
  at: number;
  color: string;
}

const rgb = (hex: string): [number, number, number] => {
  const n = Number.parseInt(hex.slice(1), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
};

/** The thumb colour of a "ramp" slider at `percent`: the stops' colours blended linearly. */
export function rampThumbColor(stops: readonly RampStop[], percent: number): string {
  if (stops.length === 0) return "#84cc16";
  const sorted = [...stops].sort((a, b) => a.at - b.at);
  const first = sorted[0]!;
  const last = sorted[sorted.length - 1]!;
  if (percent <= first.at) return first.color;
  if (percent >= last.at) return last.color;
  for (let i = 1; i < sorted.length; i += 1) {
    const hi = sorted[i]!;
    const lo = sorted[i - 1]!;
    if (percent > hi.at) continue;
    const f = hi.at === lo.at ? 1 : (percent - lo.at) / (hi.at - lo.at);
    const [a, b] = [rgb(lo.color), rgb(hi.color)];
    const mix = a.map((c, k) => Math.round(c + (b[k]! - c) * f));
    return `rgb(${mix.join(", ")})`;
  }
  return last.color;
}

export function rampGradient(stops: readonly RampStop[]): string {
  const sorted = [...stops].sort((a, b) => a.at - b.at);
  return `linear-gradient(to right, ${sorted.map((s) => `${s.color} ${s.at}%`).join(", ")})`;
}
