// The settings modal's plain logic: the sections and their search words, matching.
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
