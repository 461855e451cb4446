// The pages' own model table and the display rules every model screen shares. The native
// catalogue has the four downloadable rows; "custom" stands for the imported model and
// "custom-transform" is announced only.
import { HUB_ORIGIN } from "../config";
import { t, type TranslationKey } from "../i18n";

export type ModelCategory = "transcription" | "transformation";
export type SizeCategory = "tiny" | "small" | "medium" | "large" | "xlarge";

export interface ModelEntry {
  id: string;
  name: string;
  description: string;
  hint?: string;
  category: ModelCategory;
  backend: string;
  format: string;
  sizeBytes: number;
  sizeCategory: SizeCategory;
  realtimeSpeed: string;
  minVram: string;
  gpuRecommendation: string;
  repoId: string;
  languages?: string;
  languagesFull?: string;
  isRecommended?: boolean;
  isNew?: boolean;
  supportsEasternLanguages?: boolean;
  supportsLanguageHint?: boolean;
  isComingSoon?: boolean;
  isAlpha?: boolean;
}

const env = import.meta.env as Record<string, string | undefined>;
// Repositories the native side downloads from; keep them in step with its build settings.
export const MODEL_REPOS = {
  parakeetTdt: env.VITE_REPO_PARAKEET_TDT ?? "brightfold/parakeet-tdt-0.6b-v3-onnx",
  parakeetEou: env.VITE_REPO_PARAKEET_EOU ?? "brightfold/parakeet-realtime-eou-120m-v1-onnx",
  qwen3Asr: env.VITE_REPO_QWEN3_ASR ?? "brightfold/qwen3-asr-0.6b-onnx",
  t5Grammar: env.VITE_REPO_T5_GRAMMAR ?? "brightfold/t5-efficient-mini-grammar-correction",
};

export const DEFAULT_MODEL_ID = "parakeet-tdt-0.6b-v3";
export const DEFAULT_TRANSFORM_MODEL_ID = "t5-mini-grammar";
export const PRELOAD_TIMEOUT_MS = 75000;
export const EP_DETECT_TIMEOUT_MS = 8000;

type ShownText = "name" | "description" | "hint" | "languages";

/**
 * An entry whose shown texts come from the translation tables: each read goes through
 * `t`, so a screen follows a change of the interface language, and a copy made with
 * spread syntax carries the texts of the moment.
 */
function entry(
  fixed: Omit<ModelEntry, ShownText>,
  keys: { [K in ShownText]?: TranslationKey },
): ModelEntry {
  const out = { ...fixed } as ModelEntry;
  for (const [field, key] of Object.entries(keys)) {
    Object.defineProperty(out, field, { get: () => t(key), enumerable: true, configurable: true });
  }
  return out;
}

export const modelCatalog: readonly ModelEntry[] = [
  entry(
    {
      id: "parakeet-tdt-0.6b-v3",
      category: "transcription",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 2_550_000_000,
      sizeCategory: "large",
      realtimeSpeed: "12x",
      minVram: "6GB",
      gpuRecommendation: "RTX 3060+",
      repoId: MODEL_REPOS.parakeetTdt,
      languagesFull:
        "Bulgarian, Croatian, Czech, Danish, Dutch, English, Estonian, Finnish, French, German, Greek, Hungarian, Italian, Latvian, Lithuanian, Maltese, Polish, Portuguese, Romanian, Russian, Slovak, Slovenian, Spanish, Swedish, Ukrainian",
      isRecommended: true,
      supportsEasternLanguages: false,
    },
    {
      name: "models.parakeet06bName",
      description: "models.parakeet06bDesc",
      hint: "models.parakeet06bHint",
      languages: "models.langEu25",
    },
  ),
  entry(
    {
      id: "parakeet-eou-120m",
      category: "transcription",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 481_000_000,
      sizeCategory: "small",
      realtimeSpeed: "2-5x",
      minVram: "None (GPU optional)",
      gpuRecommendation: "Potato",
      repoId: MODEL_REPOS.parakeetEou,
      supportsEasternLanguages: false,
    },
    {
      name: "models.parakeetTinyName",
      description: "models.parakeetTinyDesc",
      hint: "models.parakeetTinyHint",
      languages: "models.langEnglish",
    },
  ),
  entry(
    {
      id: "qwen3-asr-0.6b",
      category: "transcription",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 2_030_000_000,
      sizeCategory: "large",
      realtimeSpeed: "2-6x",
      minVram: "4GB",
      gpuRecommendation: "RTX 3060+",
      repoId: MODEL_REPOS.qwen3Asr,
      languagesFull:
        "Arabic, Chinese (Mandarin + 22 dialects incl. Cantonese, Hokkien, Sichuanese), Czech, Danish, Dutch, English (multiple accents), Filipino, Finnish, French, German, Greek, Hindi, Hungarian, Indonesian, Italian, Japanese, Korean, Macedonian, Malay, Persian, Polish, Portuguese, Romanian, Russian, Spanish, Swedish, Thai, Turkish, Vietnamese",
      isNew: true,
      supportsEasternLanguages: true,
      supportsLanguageHint: true,
    },
    {
      name: "models.qwen3AsrName",
      description: "models.qwen3AsrDesc",
      hint: "models.qwen3AsrHint",
      languages: "models.langMulti52",
    },
  ),
  entry(
    {
      id: "t5-mini-grammar",
      category: "transformation",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 60_000_000,
      sizeCategory: "tiny",
      realtimeSpeed: "fast",
      minVram: "Potato",
      gpuRecommendation: "Any GPU",
      repoId: MODEL_REPOS.t5Grammar,
      isRecommended: true,
    },
    {
      name: "models.t5GrammarName",
      description: "models.t5GrammarDesc",
      hint: "models.t5GrammarHint",
      languages: "models.langEnglish",
    },
  ),
  entry(
    {
      id: "custom-transform",
      category: "transformation",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 0,
      sizeCategory: "tiny",
      realtimeSpeed: "varies",
      minVram: "varies",
      gpuRecommendation: "varies",
      repoId: "",
      isComingSoon: true,
    },
    { name: "models.customName", description: "models.customTransformDesc" },
  ),
  entry(
    {
      id: "custom",
      category: "transcription",
      backend: "onnx",
      format: "onnx",
      sizeBytes: 0,
      sizeCategory: "medium",
      realtimeSpeed: "varies",
      minVram: "varies",
      gpuRecommendation: "varies",
      repoId: "",
      isAlpha: true,
    },
    { name: "models.customName", description: "models.customDesc" },
  ),
];

export function getModelById(id: string | null | undefined): ModelEntry | undefined {
  return modelCatalog.find((m) => m.id === id);
}

/**
 * Whether a download can put this model on the device: the catalogue's rows with a repository.
 * A Whisper or hosted id, an imported model or an id this build does not know never comes from
 * the download dialog, so nothing should offer to download it.
 */
export function isDownloadable(id: string | null | undefined): boolean {
  const m = getModelById(id);
  return m !== undefined && m.repoId !== "" && !m.isComingSoon;
}

export function categoryOf(id: string): ModelCategory {
  return getModelById(id)?.category ?? "transcription";
}

export function listSelectableModels(
  ortAvailable = true,
  category: ModelCategory = "transcription",
): ModelEntry[] {
  return modelCatalog.filter(
    (m) =>
      m.category === category &&
      !m.isComingSoon &&
      (ortAvailable ? m.format === "onnx" : m.backend === "hosted"),
  );
}

export function getRecommendedModel(
  category: ModelCategory = "transcription",
): ModelEntry | undefined {
  const list = listSelectableModels(true, category);
  return list.find((m) => m.isRecommended) ?? list[0];
}

/** Decimal units, as download sizes are announced. */
export function formatModelSize(bytes: number): string {
  if (bytes < 1_000_000) return `${Math.round(bytes / 1000)} KB`;
  if (bytes < 1_000_000_000) return `${Math.round(bytes / 1_000_000)} MB`;
  return `${(bytes / 1_000_000_000).toFixed(1)} GB`;
}

export const SIZE_BADGE_CLASSES: Record<SizeCategory, string> = {
  tiny: "bg-zinc-500/20 text-zinc-400",
  small: "bg-blue-500/20 text-blue-400",
  medium: "bg-amber-500/20 text-amber-400",
  large: "bg-purple-500/20 text-purple-400",
  xlarge: "bg-red-500/20 text-red-400",
};

/** Video memory a `minVram` text asks for, in MB ("6GB" → 6144, "512 MB" → 512, "Potato" → 0). */
export function parseMinVramMb(text: string): number {
  const digits = /\d+/.exec(text);
  if (!digits) return 0;
  const n = Number(digits[0]);
  return /\bMB\b/i.test(text) ? n : n * 1024;
}

export function isModelCompatible(
  entry: ModelEntry,
  vramMb: number | null,
  ortAvailable: boolean,
): boolean {
  if (entry.backend === "hosted") return true;
  if (entry.format === "onnx" && !ortAvailable) return false;
  return vramMb === null || vramMb >= parseMinVramMb(entry.minVram);
}

export type GpuTooltip =
  | { key: "models.gpuRecTierHint"; gpu: string }
  | { key: "models.gpuRecPotatoVoice" | "models.gpuRecPotatoTransformNewer" }
  | null;

export function gpuTooltipFor(text: string, category: ModelCategory): GpuTooltip {
  if (text.startsWith("RTX")) return { key: "models.gpuRecTierHint", gpu: text.replace(/\+$/, "") };
  if (text.includes("Potato")) {
    return {
      key:
        category === "transformation"
          ? "models.gpuRecPotatoTransformNewer"
          : "models.gpuRecPotatoVoice",
    };
  }
  return null;
}

function encodePath(path: string): string {
  return path
    .split("/")
    .filter((s) => s !== "")
    .map(encodeURIComponent)
    .join("/");
}

/** The hub page of a catalogue model, or null (custom entries have no repository). */
export function hubModelLink(entry: ModelEntry | undefined): string | null {
  if (!entry || entry.id === "custom" || !entry.repoId) return null;
  return `${HUB_ORIGIN}/${encodePath(entry.repoId)}`;
}

/** The hub page of one file of a repository import: "{repo}/blob/main/{file}". */
export function hubFileLink(
  repoUrl: string | null | undefined,
  filePath: string | null | undefined,
): string | null {
  if (!repoUrl || !filePath) return null;
  const host = HUB_ORIGIN.replace(/^https?:\/\//i, "").replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  let repo = repoUrl.trim().replace(new RegExp(`^(https?://)?${host}/`, "i"), "");
  repo = repo.replace(/\/(blob|resolve)\/.*$/, "").trim();
  if (!repo) return null;
  return `${HUB_ORIGIN}/${encodePath(repo)}/blob/main/${encodePath(filePath)}`;
}
