// The pages' start-up sequence. Each step is isolated: a failure is logged and the
// sequence goes on with defaults. The window is shown only once settings, locale and
// listeners are in place; the rest (execution provider, account, model preload, server
// status, updates) completes in the background in any order.
import { createSignal } from "solid-js";
import { initLocale } from "../stores/locale";
import * as bridge from "../services/bridge";
import type { BridgeEvent } from "../services/bridge";
import { logInfo, logWarn } from "../services/log";
import { getManagedInstall } from "../services/managedInstall";
import { isInShell } from "../services/ipc";
import { isUnsupportedMac, setPlatformInfo } from "../services/platform";
import { resetRecordingStateOnce } from "../services/recordingCommands";
import { maybeAutoDetectModel, showMainWindow } from "../services/systemCommands";
import {
  executionProviderStore as defaultEpStore,
  type ExecutionProviderStore,
} from "../stores/executionProvider";
import { refreshSettingsFromBackend } from "../stores/settings";
import { authReady, setAuthReady, waitForAuthReady } from "./authReady";
import type { SegmentFlags } from "./dictation/previewStore";
import { startupServices, type StartupServices } from "../stores/startupHooks";
import {
  DEFAULT_GPU_INFO,
  DEFAULT_OS_INFO,
  getSystemContext,
  type GpuInfo,
  type OsInfo,
} from "../stores/systemContext";

type Listen = <T>(event: string, handler: (e: BridgeEvent<T>) => void) => Promise<() => void>;

export interface InitCallbacks {
  setupDownloadListeners(listen: Listen): Promise<() => void>;
  onTranscriptionSegment(text: string, isFinal: boolean, flags?: SegmentFlags): void;
  onHotkeyToggle(): void;
  isHotkeyDisabled(): boolean;
  onDownloadComplete(): void;
  loadSettings(): Promise<void>;
}

export interface InitTiming {
  authGuardMs: number;
  preloadAuthWaitMs: number;
}

export const DEFAULT_TIMING: InitTiming = { authGuardMs: 10000, preloadAuthWaitMs: 5000 };

let consoleFilterInstalled = false;

/** Adds an explanation to two harmless bridge warnings, once per page. */
export function installConsoleFilter(): void {
  if (consoleFilterInstalled) return;
  consoleFilterInstalled = true;
  const original = console.warn.bind(console);
  console.warn = (...args: unknown[]) => {
    const first = args[0];
    if (typeof first === "string" && first.includes("IPC custom protocol failed")) {
      original(...args, "(expected on WSL - postMessage fallback works fine, no action needed)");
    } else if (typeof first === "string" && first.includes("Couldn't find callback id")) {
      original(
        ...args,
        "(development only: a hot reload orphaned a native command call that was still in flight)",
      );
    } else {
      original(...args);
    }
  };
}

export function createAppInitService(
  options: {
    services?: StartupServices;
    epStore?: ExecutionProviderStore;
    timing?: Partial<InitTiming>;
  } = {},
) {
  installConsoleFilter();
  const services = () => options.services ?? startupServices();
  const epStore = options.epStore ?? defaultEpStore;
  const timing = { ...DEFAULT_TIMING, ...options.timing };

  const [isInitializing, setIsInitializing] = createSignal(true);
  const [appVersion, setAppVersion] = createSignal("");
  const [gpuInfo, setGpuInfo] = createSignal<GpuInfo>(DEFAULT_GPU_INFO);
  const [osInfo, setOsInfo] = createSignal<OsInfo>(DEFAULT_OS_INFO);
  // Set once the start-up has reached the native side: only then may a command be sent.
  const [connected, setConnected] = createSignal(false);
  const [listenFn, setListen] = createSignal<Listen | null>(null);
  const cleanups: (() => void)[] = [];

  async function init(cb: InitCallbacks): Promise<() => void> {
    const t0 = performance.now();
    const mark = (step: string) =>
      console.log(`[AppInit] ${step}: ${Math.round(performance.now() - t0)}ms`);

    if (!isInShell()) {
      console.log("[AppInit] Running in web mode without the desktop shell");
    } else {
      try {
        setConnected(true);
        setListen(() => bridge.listen as Listen);
        mark("Shell imports (core, event)");
        const lsn = bridge.listen as Listen;

        await Promise.all([
          resetRecordingStateOnce().catch((err) =>
            console.warn("[AppInit] Failed to reset recording state:", err),
          ),
          cb
            .loadSettings()
            .then(() => console.log("Settings loaded from YAML"))
            .catch((err) => console.warn("Failed to load settings:", err)),
          initLocale()
            .then((code) => console.log("[AppInit] Locale initialized:", code))
            .catch((err) => console.warn("[AppInit] Failed to initialize locale:", err)),
        ]);
        mark("Batch 1 (settings, locale, reset)");

        bridge
          .appVersion()
          .then((v) => setAppVersion(v))
          .catch((err) => console.warn("Failed to get app version:", err));
        getSystemContext()
          .then((ctx) => {
            setGpuInfo(ctx.gpuInfo);
            setOsInfo(ctx.osInfo);
            setPlatformInfo(
              ctx.osInfo.os,
              ctx.osInfo.isWsl,
              ctx.osInfo.cpuArch,
              ctx.osInfo.linuxDistro,
              ctx.osInfo.linuxDistroVersion,
            );
            cleanups.push(services().heartbeat.start());
          })
          .catch((err) => console.warn("[AppInit] GPU context load failed:", err));

        await attachListeners(cb, lsn, services(), cleanups);
        mark("Batch 2 (listeners, hotkeys)");
      } catch (err) {
        console.error("[AppInit] Start-up step failed:", err);
      }
    }

    mark("UI unblocked");
    setIsInitializing(false);
    const inv = connected();
    if (inv) void showMainWindow().catch(() => undefined);

    // Without the shell there is nothing to detect, and no command may be invoked.
    const epReady = inv
      ? epStore
          .initialize()
          .then(() => mark("EP store"))
          .catch((err) => console.warn("[AppInit] EP store failed:", err))
      : Promise.resolve();

    services()
      .account.initialize()
      .catch((err) => console.warn("[AppInit] Account initialisation failed:", err))
      .finally(() => setAuthReady());
    const authGuard = setTimeout(() => {
      if (!authReady()) {
        console.warn(
          `[Main] authReady did not settle within ${timing.authGuardMs}ms - forcing ready to unblock UI`,
        );
        setAuthReady();
      }
    }, timing.authGuardMs);
    cleanups.push(() => clearTimeout(authGuard));

    if (inv) {
      // The platform is known only once the system context has arrived; it is fetched
      // once and shared, so waiting for it here costs no extra request and keeps an
      // Intel Mac from starting model work in the moment before it is recognised.
      void getSystemContext()
        .catch(() => null)
        .then(() => {
          if (isUnsupportedMac()) {
            console.log("[AppInit] Skipping model initialization - unsupported Intel Mac");
          } else {
            void startModels(services(), timing, epReady);
          }
        });
    }

    services()
      .serverStatus.checkNow()
      .catch((err) => console.warn("[AppInit] Server status check failed:", err));

    if (isInShell()) void checkForUpdates(services);

    return () => {
      for (const fn of cleanups.splice(0)) {
        try {
          fn();
        } catch (err) {
          console.error("Cleanup error:", err);
        }
      }
    };
  }

  return { init, isInitializing, appVersion, gpuInfo, osInfo, listen: listenFn };
}

export type AppInitService = ReturnType<typeof createAppInitService>;

/** The native events the page follows, the hotkeys, and the preview of the text pipeline. */
async function attachListeners(
  cb: InitCallbacks,
  lsn: Listen,
  services: StartupServices,
  cleanups: (() => void)[],
): Promise<void> {
  const guard = <T>(p: Promise<T>, what: string) =>
    p.catch((err) => {
      console.warn(`[AppInit] ${what} failed:`, err);
      return null;
    });
  const [downloads, segment, settingsChanged, tray, hotkeys] = await Promise.all([
    guard(cb.setupDownloadListeners(lsn), "download listeners"),
    guard(
      lsn<{ text: string; is_final: boolean }>("transcription-segment", (e) =>
        cb.onTranscriptionSegment(e.payload.text, e.payload.is_final),
      ),
      "transcription-segment listener",
    ),
    guard(
      lsn("settings-changed", () => {
        refreshSettingsFromBackend().catch((err) =>
          console.warn("[AppInit] settings resync failed:", err),
        );
      }),
      "settings-changed listener",
    ),
    guard(
      lsn("tray-toggle-recording", () => {
        if (!cb.isHotkeyDisabled()) cb.onHotkeyToggle();
      }),
      "tray-toggle-recording listener",
    ),
    guard(
      services.hotkeys.initializeHotkeys(cb.onHotkeyToggle, cb.isHotkeyDisabled),
      "hotkey registration",
    ),
  ]);
  for (const off of [downloads, segment, settingsChanged, tray])
    if (typeof off === "function") cleanups.push(off);
  if (hotkeys && typeof hotkeys.unregister === "function") cleanups.push(hotkeys.unregister);
  if (hotkeys && typeof hotkeys.cleanup === "function") cleanups.push(hotkeys.cleanup);

  const onPreview = (event: Event) => {
    const d = (event as CustomEvent).detail ?? {};
    cb.onTranscriptionSegment(d.text, d.is_final, {
      isTransformed: d.isTransformed,
      isOriginalBeforeTransform: d.isOriginalBeforeTransform,
      originalText: d.originalText,
      isSilence: d.isSilence,
    });
  };
  window.addEventListener("transcription-preview", onPreview);
  cleanups.push(() => window.removeEventListener("transcription-preview", onPreview));
}

/** The background update check, unless a package manager owns the install. */
async function checkForUpdates(services: () => StartupServices): Promise<void> {
  const managed = await getManagedInstall();
  if (managed.managed) {
    console.log("[Updater] Managed install detected; skipping background update check.");
    return;
  }
  try {
    await services().updater.initialize();
    await services().updater.backgroundCheck();
  } catch (err) {
    console.warn("[Updater] Background check failed:", err);
  }
}

async function startModels(
  services: StartupServices,
  timing: InitTiming,
  epReady: Promise<void>,
): Promise<void> {
  const store = services.modelStore;
  try {
    await store.initialize();
    try {
      const rec = await maybeAutoDetectModel();
      if (rec) {
        console.log("Model auto-detected:", rec);
        await store.selectModel(rec.model_id, { preload: false });
        console.log(
          "[AutoDetect] Selected model:",
          store.catalogName(rec.model_id) ?? rec.model_id,
        );
      }
    } catch (err) {
      console.warn("Model auto-detection failed:", err);
    }
  } catch (err) {
    console.warn("Failed to initialize model store:", err);
    return;
  }
  if (!store.modelExists()) return;
  store.markPreloadQueued();
  const [, ready] = await Promise.all([epReady, waitForAuthReady(timing.preloadAuthWaitMs)]);
  if (!ready) {
    console.log("Skipping preload: authReady did not resolve in time");
    store.markPreloadAbandoned();
    return;
  }
  console.log("Preloading model in background...");
  try {
    const { phase } = await store.preload();
    if (phase === "done") logInfo("[AppInit] Model preloaded - transcriptions will be instant");
    else
      logWarn(
        `[AppInit] Preload did not complete (phase=${phase}) - model will load on first transcribe`,
      );
  } catch (err) {
    console.warn("Model preload failed (will load on first use):", err);
    store.markPreloadAbandoned();
  }
}
