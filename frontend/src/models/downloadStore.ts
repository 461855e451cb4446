// The one model download that can run at a time, as the native download events report it,
// whether the download dialog is open, and the two model notices of the main screen.
import { createRoot, createSignal, type Accessor } from "solid-js";
import type { BridgeEvent } from "../services/bridge";
import { mustInvoke } from "../services/ipc";
import { pendingCloudModelCommands } from "../services/modelCommands";
import { categoryOf, type ModelCategory } from "./catalog";
import {
  modelStore as defaultModelStore,
  setModelAutoSwitchSink,
  transformModelStore as defaultTransformStore,
  type CategoryStore,
} from "./modelStore";

type Listen = <T>(event: string, handler: (e: BridgeEvent<T>) => void) => Promise<() => void>;
type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface CustomDownloadInfo {
  name: string;
  totalBytes: number;
  hfUrl: string;
  hfFilePath: string;
  modelDirName?: string;
}

interface DownloadStart {
  model_id: string;
  display_name?: string;
  expected_size_mb?: number;
  model_dir_name?: string;
}

interface DownloadProgress {
  progress?: number;
  speed?: string;
  timeRemaining?: string;
  timeElapsed?: string;
  status?: string;
}

export const AUTO_SWITCH_NOTICE_MS = 8000;

/** The main screen's two model notices: an automatic switch, and synced models to download. */
function createModelNotices(invoke: Invoke) {
  const cloudModel = pendingCloudModelCommands(invoke);
  const [autoSwitch, setAutoSwitch] = createSignal<{ from: string; to: string } | null>(null);
  let autoSwitchTimer: ReturnType<typeof setTimeout> | undefined;
  function showModelAutoSwitch(change: { from: string; to: string }): void {
    setAutoSwitch(change);
    // A newer notice gets its full time: the earlier timer would clear it early.
    clearTimeout(autoSwitchTimer);
    autoSwitchTimer = setTimeout(() => setAutoSwitch(null), AUTO_SWITCH_NOTICE_MS);
  }

  const [pending, setPending] = createSignal<{
    model: string | null;
    transformModel: string | null;
  } | null>(null);
  function setPendingCloudModels(
    model: string | null | undefined,
    transformModel: string | null | undefined,
  ): void {
    if (!model && !transformModel) return;
    setPending({ model: model || null, transformModel: transformModel || null });
  }

  async function dismissPendingCloudModel(kind: "transcription" | "transform"): Promise<void> {
    try {
      await cloudModel.dismiss(kind);
    } catch (err) {
      console.warn("[PendingCloudModel] Failed to clear pending model:", err);
    }
    setPending(null);
  }

  async function applyPendingCloudModel(
    kind: "transcription" | "transform",
  ): Promise<string | null> {
    try {
      const applied = await cloudModel.apply(kind);
      if (applied !== null && applied !== undefined) {
        const p = pending();
        if (p) {
          const next =
            kind === "transcription" ? { ...p, model: null } : { ...p, transformModel: null };
          setPending(next.model || next.transformModel ? next : null);
        }
      }
      return applied ?? null;
    } catch (err) {
      console.warn("[PendingCloudModel] Failed to apply pending model:", err);
      return null;
    }
  }

  return {
    modelAutoSwitchToast: {
      value: autoSwitch as Accessor<{ from: string; to: string } | null>,
      dismiss: () => {
        clearTimeout(autoSwitchTimer);
        setAutoSwitch(null);
      },
    },
    showModelAutoSwitch,
    pendingCloudModelToast: {
      value: pending as Accessor<{ model: string | null; transformModel: string | null } | null>,
      dismiss: () => setPending(null),
    },
    setPendingCloudModels,
    applyPendingCloudModel,
    dismissPendingCloudModel,
  };
}

export function createDownloadStore(
  opts: {
    stores?: { transcription: CategoryStore; transformation: CategoryStore };
    invoke?: Invoke;
  } = {},
) {
  const stores = opts.stores ?? {
    transcription: defaultModelStore,
    transformation: defaultTransformStore,
  };
  const invoke: Invoke = opts.invoke ?? mustInvoke;
  const storeOf = (category: string): CategoryStore =>
    category === "transformation" ? stores.transformation : stores.transcription;

  const [isModalOpen, setModalOpen] = createSignal(false);
  const [isDownloadActive, setActive] = createSignal(false);
  const [isCustomDownload, setCustom] = createSignal(false);
  const [customDownloadInfo, setCustomInfo] = createSignal<CustomDownloadInfo | null>(null);
  const [currentCategory, setCategory] = createSignal<ModelCategory>("transcription");
  const [progress, setProgress] = createSignal(0);
  const [speed, setSpeed] = createSignal("");
  const [timeRemaining, setTimeRemaining] = createSignal("");
  const [timeElapsed, setTimeElapsed] = createSignal("");
  const [status, setStatus] = createSignal("");
  let registered = false;
  let onDownloadComplete: (() => void) | null = null;
  // What a custom download replaced when it began, until its start event confirms it: a
  // start the native side refuses (another download runs) puts it back.
  let beforeCustom: {
    active: boolean;
    custom: boolean;
    info: CustomDownloadInfo | null;
    category: ModelCategory;
    modalOpen: boolean;
    progress: number;
  } | null = null;

  const clearTexts = () => {
    setSpeed("");
    setTimeRemaining("");
    setTimeElapsed("");
    setStatus("");
  };

  async function completed(id: string): Promise<void> {
    setActive(false);
    setCustom(false);
    setCustomInfo(null);
    setProgress(100);
    setSpeed("");
    setTimeRemaining("");
    setStatus("Complete");
    const store = storeOf(categoryOf(id));
    await store.selectModel(id);
    store.markModelDownloaded(id);
    try {
      await store.clearCache();
      await store.preloadModel();
    } catch (err) {
      console.warn("Failed to preload new model:", err);
    }
    onDownloadComplete?.();
  }

  async function setupListeners(listen: Listen): Promise<() => void> {
    if (registered) return () => undefined;
    registered = true;
    const offs: (() => void)[] = [];
    const on = async <T>(event: string, handler: (payload: T) => void) => {
      offs.push(await listen<T>(event, (e) => handler(e.payload)));
    };
    try {
      await on<DownloadStart>("model-download-start", (p) => {
        const id = p?.model_id ?? "";
        beforeCustom = null;
        setCategory(categoryOf(id));
        setModalOpen(true);
        setCustom(id === "custom");
        setActive(true);
        setProgress(0);
        const info = customDownloadInfo();
        if (id === "custom" && p?.model_dir_name && info)
          setCustomInfo({ ...info, modelDirName: p.model_dir_name });
      });
      await on<DownloadProgress>("model-download-progress", (p) => {
        setProgress(Number(p?.progress) || 0);
        setSpeed(p?.speed ?? "");
        setTimeRemaining(p?.timeRemaining ?? "");
        setTimeElapsed(p?.timeElapsed ?? "");
        setStatus(p?.status ?? "");
      });
      await on("model-download-cancelled", () => {
        setActive(false);
        setCustom(false);
        setProgress(0);
        clearTexts();
      });
      await on<string>("model-download-complete", (id) => {
        void completed(String(id ?? ""));
      });
      await on("model-now-exists", () => {
        void (async () => {
          await stores.transcription.refreshDownloadedModels();
          await stores.transformation.refreshDownloadedModels();
        })();
      });
      // Every download state ends here: the progress and its texts too, so that neither the
      // mini indicator nor a reopened dialog shows a download that is no longer running.
      await on("model-download-error", () => {
        beforeCustom = null;
        setActive(false);
        setCustom(false);
        setCustomInfo(null);
        setProgress(0);
        clearTexts();
      });
    } catch (err) {
      for (const off of offs.splice(0)) off();
      registered = false;
      throw err;
    }
    return () => {
      for (const off of offs.splice(0)) off();
      registered = false;
    };
  }

  const notices = createModelNotices(invoke);

  return {
    isModalOpen,
    isDownloadActive,
    isCustomDownload,
    customDownloadInfo,
    currentCategory,
    progress,
    speed,
    timeRemaining,
    timeElapsed,
    status,
    openModal(category: ModelCategory = "transcription") {
      setCategory(category);
      setModalOpen(true);
    },
    closeModal() {
      setModalOpen(false);
    },
    beginCustomDownload(info: CustomDownloadInfo) {
      beforeCustom = {
        active: isDownloadActive(),
        custom: isCustomDownload(),
        info: customDownloadInfo(),
        category: currentCategory(),
        modalOpen: isModalOpen(),
        progress: progress(),
      };
      setCategory("transcription");
      setCustom(true);
      setCustomInfo(info);
      setActive(true);
      setModalOpen(true);
      setProgress(0);
    },
    /**
     * The native side refused to start the custom download that `beginCustomDownload`
     * announced (another download holds the lock): the state of the download that runs
     * comes back as it was. Nothing changes once the custom download has really started.
     */
    refuseCustomDownload() {
      const b = beforeCustom;
      if (!b) return;
      beforeCustom = null;
      setActive(b.active);
      setCustom(b.custom);
      setCustomInfo(b.info);
      setCategory(b.category);
      setModalOpen(b.modalOpen);
      setProgress(b.progress);
    },
    setupListeners,
    setOnDownloadComplete(fn: (() => void) | null) {
      onDownloadComplete = fn;
    },
    ...notices,
  };
}

export type DownloadStore = ReturnType<typeof createDownloadStore>;

export const downloadStore: DownloadStore = createRoot(() => {
  const s = createDownloadStore();
  setModelAutoSwitchSink(s.showModelAutoSwitch);
  return s;
});
