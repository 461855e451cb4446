// The selected speech model and grammar model, which models are on disk, and the speech
// model's preload. One instance each for the life of the window; every screen reads them.
import { createRoot, createSignal, type Accessor } from "solid-js";
import { listen as bridgeListen, type BridgeEvent } from "../services/bridge";
import { mustInvoke, rawInvoke } from "../services/ipc";
import { setSetting } from "../services/settingsCommands";
import { logInfo, logWarn } from "../services/log";
import { modelStoreCommands } from "../services/modelCommands";
import { t } from "../i18n";
import type { AppSettings } from "../services/settingsTypes";
import {
  DEFAULT_MODEL_ID,
  DEFAULT_TRANSFORM_MODEL_ID,
  PRELOAD_TIMEOUT_MS,
  getModelById,
  getRecommendedModel,
  listSelectableModels,
} from "./catalog";

type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type Listen = <T>(event: string, handler: (e: BridgeEvent<T>) => void) => Promise<() => void>;

export interface ModelStoreDeps {
  invoke: Invoke;
  rawInvoke: Invoke;
  listen: Listen;
  setSetting: (key: "model" | "transform_model", value: string) => Promise<unknown>;
  logInfo: (message: string) => void;
  logWarn: (message: string) => void;
  /** The auto-switch notice (owned by the download state, which builds on this store). */
  showModelAutoSwitch: (change: { from: string; to: string }) => void;
  preloadTimeoutMs: number;
}

export interface ModelState {
  selectedModel: string;
  modelExists: boolean;
  downloadedModels: Record<string, boolean>;
  isInitialized: boolean;
  isChecking: boolean;
  isPreloading: boolean;
  preloadError: string | null;
}

export type PreloadPhase = "idle" | "loading" | "done" | "failed";

const PRELOAD_TIMEOUT = "PRELOAD_TIMEOUT";

let autoSwitchSink: (change: { from: string; to: string }) => void = () => undefined;
/** The download state installs the notice here; the model store only calls it. */
export function setModelAutoSwitchSink(fn: (change: { from: string; to: string }) => void): void {
  autoSwitchSink = fn;
}

export function defaultModelStoreDeps(): ModelStoreDeps {
  return {
    invoke: mustInvoke,
    rawInvoke,
    listen: bridgeListen,
    setSetting: (key, value) => setSetting(key, value),
    logInfo,
    logWarn,
    showModelAutoSwitch: (c) => autoSwitchSink(c),
    preloadTimeoutMs: PRELOAD_TIMEOUT_MS,
  };
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

function toMap(pairs: unknown): Record<string, boolean> {
  const map: Record<string, boolean> = {};
  if (Array.isArray(pairs)) {
    for (const p of pairs)
      if (Array.isArray(p) && typeof p[0] === "string") map[p[0]] = p[1] === true;
  }
  return map;
}

const isHosted = (id: string) => id.startsWith("hosted-");

/**
 * Whether a model is on disk (a hosted one needs nothing there): the one answer the wizard,
 * the selector bar and the download dialog all give, read from the presence map. Null while
 * the store has not heard from the native side yet, so that no screen offers a download of a
 * model that may well be there.
 */
export function modelOnDisk(
  state: Pick<ModelState, "downloadedModels" | "isInitialized">,
  id: string,
): boolean | null {
  if (isHosted(id)) return true;
  if (!state.isInitialized) return null;
  return state.downloadedModels[id] === true;
}
// Only speech models may become the speech model; the presence list names the grammar model too.
const isSpeechId = (id: string) => getModelById(id)?.category !== "transformation";

interface PreloadFinished {
  ok: boolean;
  duration_ms: number;
  backend: string;
  model: string;
  error: string | null;
}

interface PreloadStatus {
  phase: string;
  elapsed_ms: number;
  error: string | null;
}

/** Logs a finished preload; the phase it ends in. */
function finishedPhase(p: PreloadFinished): PreloadPhase {
  const ms = Number(p.duration_ms) || 0;
  const s = (ms / 1000).toFixed(2);
  if (p.ok) {
    console.log(
      `[ModelStore] Model preloaded in ${s}s (${ms}ms) - backend: ${p.backend}, model: ${p.model}`,
    );
    if (ms > 15000) {
      console.warn(
        `[ModelStore] Preload took ${s}s - this is unusually slow. If you expected GPU acceleration, check Settings > GPU Acceleration.`,
      );
    }
    return "done";
  }
  console.warn(
    `[ModelStore] Model preload FAILED after ${s}s (${p.backend}, ${p.model}): ${p.error ?? "unknown"}`,
  );
  return "failed";
}

/** The model to take when the saved one is missing: the recommended, the best, the first. */
function pickAvailable(
  downloaded: Record<string, boolean>,
  present: string[],
  ort: boolean,
): string {
  const recommended = getRecommendedModel("transcription");
  const best = listSelectableModels(ort, "transcription").find((m) => downloaded[m.id]);
  let candidate: string;
  if (recommended && downloaded[recommended.id]) {
    candidate = recommended.id;
    console.log("[ModelStore] Auto-selected recommended model:", candidate);
  } else if (best) {
    candidate = best.id;
    console.log("[ModelStore] Auto-selected best available model:", candidate);
  } else {
    candidate = present[0]!;
    console.log("[ModelStore] Auto-selected first available model:", candidate);
  }
  return candidate;
}

/** The preload of the selected model: one at a time, with a time limit, and its phase. */
function createPreloader(
  deps: ModelStoreDeps,
  patch: (p: Partial<ModelState>) => void,
  setPreloadPhase: (phase: PreloadPhase) => void,
) {
  const commands = modelStoreCommands(deps.invoke);
  let preloadInFlight: Promise<void> | null = null;
  let listenersRegistered = false;

  async function registerPreloadListeners(): Promise<void> {
    if (listenersRegistered) return;
    listenersRegistered = true;
    try {
      await deps.listen("model-preload-started", () => setPreloadPhase("loading"));
      await deps.listen<PreloadFinished>("model-preload-finished", (e) =>
        setPreloadPhase(finishedPhase(e.payload ?? ({} as PreloadFinished))),
      );
      await deps.listen<PreloadStatus>("model-preload-status", (e) => {
        const phase = e.payload?.phase;
        if (phase === "loading" || phase === "done" || phase === "failed") setPreloadPhase(phase);
        if (phase === "failed")
          console.warn(
            "[ModelStore] model-preload-status: failed -",
            e.payload?.error ?? "unknown",
          );
      });
    } catch (err) {
      listenersRegistered = false;
      console.warn("[ModelStore] Failed to register preload event listeners:", err);
    }
  }

  function markPreloadQueued(): void {
    patch({ isPreloading: true, preloadError: null });
    setPreloadPhase("loading");
  }

  function markPreloadAbandoned(): void {
    patch({ isPreloading: false });
    setPreloadPhase("idle");
  }

  async function runPreload(): Promise<void> {
    await registerPreloadListeners();
    patch({ isPreloading: true, preloadError: null });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const timeout = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error(PRELOAD_TIMEOUT)), deps.preloadTimeoutMs);
    });
    try {
      await Promise.race([commands.preloadWhisperModel(), timeout]);
      patch({ isPreloading: false });
    } catch (err) {
      if (err instanceof Error && err.message === PRELOAD_TIMEOUT) {
        console.warn(
          `[ModelStore] Preload timed out after ${deps.preloadTimeoutMs}ms - will load on first use`,
        );
        patch({ isPreloading: false, preloadError: t("modelStore.preloadTimeout") });
        return;
      }
      patch({ isPreloading: false, preloadError: errorText(err) });
      throw err;
    } finally {
      clearTimeout(timer);
    }
  }

  function preloadModel(): Promise<void> {
    if (preloadInFlight) {
      console.log("[ModelStore] Preload already in flight, returning existing promise");
      return preloadInFlight;
    }
    const p = runPreload().finally(() => {
      if (preloadInFlight === p) preloadInFlight = null;
    });
    preloadInFlight = p;
    return p;
  }

  async function reloadModel(): Promise<void> {
    console.log("[ModelStore] 🔄 Reloading model (unload → preload)…");
    try {
      await commands.unloadModel();
    } catch (err) {
      console.warn("[ModelStore] unload_model failed:", err);
    }
    preloadInFlight = null;
    return preloadModel();
  }

  return {
    markPreloadQueued,
    markPreloadAbandoned,
    preloadModel,
    reloadModel,
    /** A caller preloads itself: the running preload is not waited for. */
    forget: () => {
      preloadInFlight = null;
    },
  };
}

export function createModelStore(deps: ModelStoreDeps = defaultModelStoreDeps()) {
  const commands = modelStoreCommands(deps.invoke);
  const [state, setState] = createSignal<ModelState>({
    selectedModel: DEFAULT_MODEL_ID,
    modelExists: false,
    downloadedModels: {},
    isInitialized: false,
    isChecking: false,
    isPreloading: false,
    preloadError: null,
  });
  const [preloadPhase, setPreloadPhase] = createSignal<PreloadPhase>("idle");
  const patch = (p: Partial<ModelState>) => setState((s) => ({ ...s, ...p }));
  const preloader = createPreloader(deps, patch, setPreloadPhase);
  const { markPreloadQueued, markPreloadAbandoned, preloadModel, reloadModel } = preloader;

  async function initialize(): Promise<void> {
    patch({ isChecking: true });
    try {
      const [settings, ort] = await Promise.all([
        commands.getSettings(),
        commands.checkOrtAvailable(),
      ]);
      const downloaded = toMap(await commands.checkModelsExist());
      const saved = settings?.model || DEFAULT_MODEL_ID;
      let candidate = saved;
      let exists = isHosted(candidate)
        ? true
        : (await commands.checkSelectedModelExists()) === true;
      const present = Object.keys(downloaded).filter((id) => downloaded[id] && isSpeechId(id));
      if (!exists && present.length > 0) {
        candidate = pickAvailable(downloaded, present, ort !== false);
        exists = true;
        try {
          await deps.setSetting("model", candidate);
        } catch (err) {
          console.warn("[ModelStore] Failed to persist auto-selected model:", err);
        }
        if (candidate !== saved) deps.showModelAutoSwitch({ from: saved, to: candidate });
      }
      // The selected model's own check is the fresher answer: the map carries it too, so
      // every screen that asks about this model hears the same.
      if (!isHosted(candidate)) downloaded[candidate] = exists;
      patch({
        selectedModel: candidate,
        modelExists: exists,
        downloadedModels: downloaded,
        isInitialized: true,
        isChecking: false,
      });
    } catch (err) {
      console.error("[ModelStore] Failed to initialize:", err);
      patch({ isChecking: false, isInitialized: true });
    }
  }

  async function selectModel(id: string, options: { preload?: boolean } = {}): Promise<void> {
    const preload = options.preload ?? true;
    try {
      const current = state().selectedModel;
      deps.logInfo(`[ModelStore] selectModel requested: ${current} -> ${id}`);
      if (id === current && id !== "custom") {
        const settings = await commands.getSettings();
        if (settings?.model === id) {
          deps.logInfo(`[ModelStore] already selected, skipping: ${id}`);
          return;
        }
        deps.logWarn(
          `[ModelStore] store says '${id}' but backend says '${settings?.model}' - re-persisting`,
        );
      }
      patch({ selectedModel: id });
      await deps.setSetting("model", id);
      deps.logInfo(`[ModelStore] model persisted: ${id}`);
      let exists: boolean;
      if (id === "custom") {
        exists = (await commands.checkSelectedModelExists()) === true;
        setState((s) => ({ ...s, downloadedModels: { ...s.downloadedModels, custom: exists } }));
      } else exists = modelOnDisk({ ...state(), isInitialized: true }, id) === true;
      patch({ modelExists: exists });
      if (!exists || isHosted(id)) return;
      if (preload) {
        deps.logInfo(`[ModelStore] swapping loaded model to ${id}`);
        markPreloadQueued();
        try {
          await reloadModel();
        } catch (err) {
          deps.logWarn(`[ModelStore] preload after switch failed: ${errorText(err)}`);
          markPreloadAbandoned();
        }
      } else {
        deps.logInfo(`[ModelStore] unloading stale model (caller will preload ${id})`);
        preloader.forget();
        try {
          await commands.unloadModel();
        } catch (err) {
          deps.logWarn(`[ModelStore] unload_model after switch failed: ${errorText(err)}`);
        }
      }
    } catch (err) {
      console.error("[ModelStore] Failed to select model:", err);
    }
  }

  async function refreshDownloadedModels(): Promise<void> {
    try {
      const downloaded = toMap(await commands.checkModelsExist());
      const id = state().selectedModel;
      patch({
        downloadedModels: downloaded,
        modelExists:
          modelOnDisk({ downloadedModels: downloaded, isInitialized: true }, id) === true,
      });
    } catch (err) {
      console.error("[ModelStore] Failed to refresh models:", err);
    }
  }

  function markModelDownloaded(id: string): void {
    setState((s) => ({
      ...s,
      downloadedModels: { ...s.downloadedModels, [id]: true },
      modelExists: id === s.selectedModel ? true : s.modelExists,
    }));
  }

  async function clearCache(): Promise<void> {
    try {
      await commands.clearWhisperModelCache();
    } catch (err) {
      console.warn("[ModelStore] Failed to clear cache:", err);
    }
  }

  return {
    state,
    preloadPhase: preloadPhase as Accessor<PreloadPhase>,
    initialize,
    selectModel,
    refreshDownloadedModels,
    markModelDownloaded,
    markPreloadQueued,
    markPreloadAbandoned,
    preloadModel,
    reloadModel,
    clearCache,
  };
}

export type ModelStore = ReturnType<typeof createModelStore>;

export function createTransformModelStore(deps: ModelStoreDeps = defaultModelStoreDeps()) {
  const commands = modelStoreCommands(deps.invoke);
  const [state, setState] = createSignal<ModelState>({
    selectedModel: DEFAULT_TRANSFORM_MODEL_ID,
    modelExists: true,
    downloadedModels: {},
    isInitialized: false,
    isChecking: false,
    isPreloading: false,
    preloadError: null,
  });
  const patch = (p: Partial<ModelState>) => setState((s) => ({ ...s, ...p }));

  async function unloadTransform(): Promise<void> {
    try {
      await commands.unloadTransformModel();
    } catch (err) {
      console.warn("[TransformModelStore] unload_transform_model failed:", err);
    }
  }

  async function initialize(): Promise<void> {
    patch({ isChecking: true });
    try {
      const settings = await commands.getSettings();
      const downloaded = toMap(await commands.checkModelsExist());
      let candidate = settings?.transform_model || DEFAULT_TRANSFORM_MODEL_ID;
      if (!listSelectableModels(true, "transformation").some((m) => m.id === candidate)) {
        candidate = getRecommendedModel("transformation")?.id ?? DEFAULT_TRANSFORM_MODEL_ID;
      }
      patch({
        selectedModel: candidate,
        downloadedModels: downloaded,
        modelExists: downloaded[candidate] === true,
        isInitialized: true,
        isChecking: false,
      });
    } catch (err) {
      console.error("[TransformModelStore] Failed to initialize:", err);
      patch({ isChecking: false, isInitialized: true });
    }
  }

  async function selectModel(id: string): Promise<void> {
    try {
      if (id === state().selectedModel) {
        const settings = await commands.getSettings();
        if (settings?.transform_model === id) return;
      }
      const before = state().downloadedModels;
      patch({ selectedModel: id });
      await deps.setSetting("transform_model", id);
      patch({ modelExists: before[id] === true });
      await unloadTransform();
    } catch (err) {
      console.error("[TransformModelStore] Failed to select model:", err);
    }
  }

  async function refreshDownloadedModels(): Promise<void> {
    try {
      const downloaded = toMap(await commands.checkModelsExist());
      patch({
        downloadedModels: downloaded,
        modelExists: downloaded[state().selectedModel] === true,
      });
    } catch (err) {
      console.error("[TransformModelStore] Failed to refresh:", err);
    }
  }

  function markModelDownloaded(id: string): void {
    setState((s) => ({
      ...s,
      downloadedModels: { ...s.downloadedModels, [id]: true },
      modelExists: id === s.selectedModel ? true : s.modelExists,
    }));
  }

  return {
    state,
    initialize,
    selectModel,
    refreshDownloadedModels,
    markModelDownloaded,
    // The grammar model is loaded by the first transform.
    preloadModel: async () => undefined,
    clearCache: unloadTransform,
  };
}

export type TransformModelStore = ReturnType<typeof createTransformModelStore>;

/** What the download state and the dialog need of either store. */
export interface CategoryStore {
  state: Accessor<ModelState>;
  selectModel(id: string): Promise<void>;
  refreshDownloadedModels(): Promise<void>;
  markModelDownloaded(id: string): void;
  clearCache(): Promise<void>;
  preloadModel(): Promise<void>;
}

export const modelStore: ModelStore = createRoot(() => createModelStore());
export const transformModelStore: TransformModelStore = createRoot(() =>
  createTransformModelStore(),
);

export function storeFor(category: string): CategoryStore {
  return category === "transformation" ? transformModelStore : modelStore;
}
