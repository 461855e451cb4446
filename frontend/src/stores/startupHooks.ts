// The start-up sequence calls into stores that later parts of the pages own (models,
// account, server status, updater, hotkeys, downloads). Each sits behind a small
// interface here; its owner replaces the default with `registerStartupServices`.
import { createRoot, createSignal } from "solid-js";
import { listen } from "../services/bridge";
import { globalShortcut } from "../services/bridge";
import { startupModelCommands as commands } from "../services/modelCommands";
import { useSettings } from "./settings";

export interface ModelStoreHook {
  initialize(): Promise<void>;
  selectedModel(): string | null;
  modelExists(): boolean;
  /** Whether this model is on disk; null while not known yet (the store's one answer). */
  isOnDisk?(id: string): boolean | null;
  downloadedModels(): string[];
  selectModel(id: string, options: { preload: boolean }): Promise<void>;
  catalogName(id: string): string | null;
  /** Whether the catalogue marks the model recommended (when the store knows). */
  isRecommended?(id: string): boolean;
  isPreloading(): boolean;
  markPreloadQueued(): void;
  markPreloadAbandoned(): void;
  /** Resolves when the preload has ended, with its last phase ("done", "failed", …). */
  preload(): Promise<{ phase: string }>;
}

export interface AccountHook {
  initialize(): Promise<void>;
}

export interface ServerStatusHook {
  checkNow(): Promise<void>;
}

export interface HeartbeatHook {
  /** Starts the heartbeat; returns its stop function. */
  start(): () => void;
}

export interface UpdaterHook {
  initialize(): Promise<void>;
  backgroundCheck(): Promise<void>;
}

export interface HotkeyRegistration {
  unregister?: () => void;
  cleanup?: () => void;
}

export interface HotkeyHook {
  initializeHotkeys(onToggle: () => void, isDisabled: () => boolean): Promise<HotkeyRegistration>;
}

export interface StartupServices {
  modelStore: ModelStoreHook;
  account: AccountHook;
  serverStatus: ServerStatusHook;
  heartbeat: HeartbeatHook;
  updater: UpdaterHook;
  hotkeys: HotkeyHook;
}

export const HOTKEY_ATTEMPTS = 3;
export const HOTKEY_RETRY_MS = 1000;

/** "ctrl+shift+space" → "Ctrl+Shift+Space". */
export function toAccelerator(hotkey: string): string {
  return hotkey
    .split("+")
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1).toLowerCase())
    .join("+");
}

/** Registers the dictation hotkey from the settings, trying a few times. */
export function createDefaultHotkeys(
  attempts = HOTKEY_ATTEMPTS,
  retryMs = HOTKEY_RETRY_MS,
): HotkeyHook {
  return {
    async initializeHotkeys(onToggle, isDisabled) {
      const hotkey = useSettings().settings()?.hotkey ?? "ctrl+shift+space";
      const accelerator = toAccelerator(hotkey);
      let lastError: unknown = null;
      for (let attempt = 1; attempt <= attempts; attempt += 1) {
        try {
          const unregister = await globalShortcut.register(accelerator, (state) => {
            if (state === "Pressed" && !isDisabled()) onToggle();
          });
          console.info(`[Keyboard] Registered ${accelerator} (attempt ${attempt})`);
          return { unregister };
        } catch (err) {
          lastError = err;
          console.warn(
            `[Keyboard] Registering ${accelerator} failed (attempt ${attempt}/${attempts}):`,
            err,
          );
          if (attempt < attempts) await new Promise((r) => setTimeout(r, retryMs));
        }
      }
      throw lastError instanceof Error ? lastError : new Error(String(lastError));
    },
  };
}

interface PreloadFinished {
  ok: boolean;
  error: string | null;
}

/** A minimal model store over the native commands, until the model stores take over. */
export function createDefaultModelStore(): ModelStoreHook {
  const [selected, setSelected] = createSignal<string | null>(null);
  const [exists, setExists] = createSignal(false);
  const [downloaded, setDownloaded] = createSignal<string[]>([]);
  const [preloading, setPreloading] = createSignal(false);
  const refreshExists = async () => {
    setExists((await commands.checkSelectedModelExists()) === true);
  };
  return {
    async initialize() {
      const settings = useSettings();
      setSelected(settings.settings()?.model ?? null);
      await refreshExists();
      const pairs = (await commands.checkModelsExist()) as [string, boolean][] | null;
      setDownloaded((pairs ?? []).filter(([, present]) => present).map(([id]) => id));
      console.info("Model store initialized:", {
        selected: selected(),
        exists: exists(),
        downloaded: downloaded(),
      });
    },
    selectedModel: selected,
    modelExists: exists,
    downloadedModels: downloaded,
    async selectModel(id) {
      setSelected(id);
      await useSettings().refreshSettingsFromBackend();
      await refreshExists();
    },
    catalogName: () => null,
    isPreloading: preloading,
    markPreloadQueued: () => setPreloading(true),
    markPreloadAbandoned: () => setPreloading(false),
    async preload() {
      setPreloading(true);
      let finished: PreloadFinished | null = null;
      const off = await listen<PreloadFinished>("model-preload-finished", (e) => {
        finished = e.payload;
      }).catch(() => null);
      try {
        await commands.preloadWhisperModel();
        const result = finished as PreloadFinished | null;
        return { phase: result === null || result.ok ? "done" : "failed" };
      } finally {
        off?.();
        setPreloading(false);
      }
    },
  };
}

const services: StartupServices = createRoot(() => ({
  modelStore: createDefaultModelStore(),
  account: { initialize: async () => undefined },
  serverStatus: { checkNow: async () => undefined },
  heartbeat: { start: () => () => undefined },
  updater: { initialize: async () => undefined, backgroundCheck: async () => undefined },
  hotkeys: createDefaultHotkeys(),
}));

export function startupServices(): StartupServices {
  return services;
}

export function registerStartupServices(overrides: Partial<StartupServices>): void {
  Object.assign(services, overrides);
}
