// The pages' single copy of the settings. Single-key changes show at once and travel to
// the native side as one patch per burst (150 ms after the last change).
//
// Ordering: patches reach the native side in the order they were made. A flush waits for
// the patch in flight, except the flush when the page goes away, which cannot wait.
// Replies (of patches, loads and refreshes) never overwrite a key the user changed after
// that request was sent, nor one whose own patch is still unanswered.
import { createRoot, createSignal, type Accessor } from "solid-js";
import type { TranslationKey } from "../i18n";
import { isInShell } from "../services/ipc";
import {
  getAvailableModels,
  readSettings,
  saveSettings as saveSettingsCommand,
  setMcpServerEnabled as setMcpServerEnabledCommand,
  updateSettingsPatch,
} from "../services/settingsCommands";
import type { AppSettings, AvailableModel, SettingsPatch } from "../services/settingsTypes";

export const PATCH_DEBOUNCE_MS = 150;

export const defaultSettings: Pick<AppSettings, "max_recording_time"> = { max_recording_time: 30 };

const NO_BACKEND = "Backend interface is not available";

export interface SettingsStore {
  settings: Accessor<AppSettings | null>;
  availableModels: Accessor<AvailableModel[]>;
  isLoading: Accessor<boolean>;
  error: Accessor<string | null>;
  loadSettings(): Promise<void>;
  saveSettings(record: AppSettings | SettingsPatch): Promise<void>;
  updateSetting<K extends keyof AppSettings>(key: K, value: AppSettings[K]): Promise<void>;
  resetToDefaults(): Promise<void>;
  refreshSettingsFromBackend(): Promise<void>;
  setMcpServerEnabled(enabled: boolean): Promise<void>;
  initializeBackendApi(): Promise<boolean>;
  /**
   * Sends the pending patch: queued behind the one in flight, or at once when `immediate`.
   * Resolves to whether the native side stored it (true when nothing was pending).
   */
  flushPendingPatch(immediate?: boolean): Promise<boolean>;
  /** The cloud settings sync registers its push scheduler here. */
  setCloudPushScheduler(fn: (() => void) | null): void;
  /** Page lifecycle hooks: flush at once on pagehide / beforeunload. Returns the remover. */
  installUnloadFlush(target?: Window): () => void;
}

export function createSettingsStore(): SettingsStore {
  const [settings, setSettings] = createSignal<AppSettings | null>(null);
  const [availableModels, setAvailableModels] = createSignal<AvailableModel[]>([]);
  const [isLoading, setIsLoading] = createSignal(true);
  const [error, setError] = createSignal<string | null>(null);

  let backendReady = false;
  let pending = new Map<keyof AppSettings, unknown>();
  let timer: ReturnType<typeof setTimeout> | null = null;
  let queue: Promise<unknown> = Promise.resolve();
  let cloudPush: (() => void) | null = null;

  // A change counter per key: a reply to a request sent at sequence S leaves alone every
  // key changed after S, and every key whose patch has not been answered yet.
  let seq = 0;
  const changedAt = new Map<keyof AppSettings, number>();
  const unanswered = new Map<keyof AppSettings, number>();

  const markUnanswered = (keys: Iterable<keyof AppSettings>, delta: 1 | -1) => {
    for (const key of keys) {
      const n = (unanswered.get(key) ?? 0) + delta;
      if (n <= 0) unanswered.delete(key);
      else unanswered.set(key, n);
    }
  };

  const mergeReply = (reply: AppSettings, sentAt: number) => {
    const local = settings();
    if (!local) {
      setSettings(reply);
      return;
    }
    const merged: AppSettings = { ...reply };
    const keep = (key: keyof AppSettings) => {
      (merged as unknown as Record<string, unknown>)[key] = local[key];
    };
    for (const [key, at] of changedAt) if (at > sentAt) keep(key);
    for (const key of pending.keys()) keep(key);
    for (const key of unanswered.keys()) keep(key);
    setSettings(merged);
  };

  async function initializeBackendApi(): Promise<boolean> {
    if (backendReady) return true;
    if (!isInShell()) return false;
    backendReady = true;
    return true;
  }

  async function loadSettings(): Promise<void> {
    if (!backendReady && !(await initializeBackendApi())) {
      setError(NO_BACKEND);
      setIsLoading(false);
      return;
    }
    setIsLoading(true);
    setError(null);
    const sentAt = seq;
    try {
      const [record, models] = await Promise.all([readSettings(), getAvailableModels()]);
      mergeReply(record, sentAt);
      setAvailableModels(models ?? []);
    } catch (err) {
      console.error("Failed to load settings:", err);
      setError(err instanceof Error ? err.message : "Failed to load settings");
    } finally {
      setIsLoading(false);
    }
  }

  async function saveSettings(record: AppSettings | SettingsPatch): Promise<void> {
    if (!backendReady && !(await initializeBackendApi())) throw new Error(NO_BACKEND);
    const copy = { ...record } as AppSettings;
    if (copy.max_recording_time === null || copy.max_recording_time === undefined) {
      copy.max_recording_time = defaultSettings.max_recording_time;
    }
    try {
      await saveSettingsCommand(copy);
    } catch (err) {
      console.error("Failed to save settings:", err);
      throw err;
    }
    setSettings(copy);
  }

  async function sendPatch(
    patch: SettingsPatch,
    keys: (keyof AppSettings)[],
    sentAt: number,
  ): Promise<boolean> {
    try {
      const reply = await updateSettingsPatch(patch);
      markUnanswered(keys, -1);
      mergeReply(reply, sentAt);
      cloudPush?.();
      return true;
    } catch (err) {
      markUnanswered(keys, -1);
      console.error("Debounced settings patch failed:", err);
      return false;
    }
  }

  function flushPendingPatch(immediate = false): Promise<boolean> {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
    if (pending.size === 0) return queue.then(() => true);
    const taken = pending;
    pending = new Map();
    const keys = [...taken.keys()];
    markUnanswered(keys, 1);
    const patch = Object.fromEntries(taken) as SettingsPatch;
    const sentAt = seq;
    if (immediate) {
      // The page is going away: waiting for the patch in flight would lose this one.
      return sendPatch(patch, keys, sentAt);
    }
    const sent = queue.then(() => sendPatch(patch, keys, seq));
    queue = sent;
    return sent;
  }

  function updateSetting<K extends keyof AppSettings>(
    key: K,
    value: AppSettings[K],
  ): Promise<void> {
    const current = settings();
    if (current === null) return Promise.reject(new Error("Settings not loaded"));
    setSettings({ ...current, [key]: value });
    seq += 1;
    changedAt.set(key, seq);
    pending.set(key, value);
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void flushPendingPatch();
    }, PATCH_DEBOUNCE_MS);
    return Promise.resolve();
  }

  async function refreshSettingsFromBackend(): Promise<void> {
    const sentAt = seq;
    try {
      const record = await readSettings();
      mergeReply(record, sentAt);
    } catch (err) {
      console.warn("Failed to refresh settings from backend:", err);
    }
  }

  async function setMcpServerEnabled(enabled: boolean): Promise<void> {
    await setMcpServerEnabledCommand(enabled);
  }

  function resetToDefaults(): Promise<void> {
    return saveSettings(RESET_RECORD);
  }

  function installUnloadFlush(target: Window = window): () => void {
    const onLeave = () => void flushPendingPatch(true);
    target.addEventListener("pagehide", onLeave);
    target.addEventListener("beforeunload", onLeave);
    return () => {
      target.removeEventListener("pagehide", onLeave);
      target.removeEventListener("beforeunload", onLeave);
    };
  }

  return {
    settings,
    availableModels,
    isLoading,
    error,
    loadSettings,
    saveSettings,
    updateSetting,
    resetToDefaults,
    refreshSettingsFromBackend,
    setMcpServerEnabled,
    initializeBackendApi,
    flushPendingPatch,
    setCloudPushScheduler: (fn) => {
      cloudPush = fn;
    },
    installUnloadFlush,
  };
}

/** What a full reset sends; keys not named take the native defaults. */
export const RESET_RECORD: SettingsPatch = {
  language: "en",
  model: "small",
  output_format: "text",
  auto_copy: true,
  output_to: ["paste_at_cursor"],
  show_timestamps: false,
  hotkey: "Ctrl+Shift+Space",
  compute_type: "auto",
  max_recording_time: 30,
  show_hotkey_changer: true,
  show_realtime_preview: true,
  show_output_confirmations: true,
  show_copy_last_button: true,
  show_input_changer: true,
  show_model_switcher: true,
  show_transcription_speed: false,
  remove_filler_words: true,
  use_numeric_digits: false,
  append_space_incomplete: true,
  json_metadata_template: null,
  telemetry_enabled: true,
  input_device: "default",
  voice_threshold: 50,
  cloud_sync_enabled: false,
};

let shared: SettingsStore | null = null;

/** The page's one settings store; every caller gets the same stores and functions. */
export function useSettings(): SettingsStore {
  if (!shared) {
    shared = createRoot(() => createSettingsStore());
    if (typeof window !== "undefined") shared.installUnloadFlush(window);
  }
  return shared;
}

export const refreshSettingsFromBackend = () => useSettings().refreshSettingsFromBackend();
export const setMcpServerEnabled = (enabled: boolean) => useSettings().setMcpServerEnabled(enabled);

export const transcriptionLanguages: readonly { value: string; label: string }[] = [
  { value: "auto", label: "Auto-detect" },
  { value: "en", label: "English" },
  { value: "es", label: "Spanish" },
  { value: "fr", label: "French" },
  { value: "de", label: "German" },
  { value: "it", label: "Italian" },
  { value: "pt", label: "Portuguese" },
  { value: "ru", label: "Russian" },
  { value: "ja", label: "Japanese" },
  { value: "ko", label: "Korean" },
  { value: "zh", label: "Chinese" },
];

type T = (key: TranslationKey) => string;

export const outputFormatOptions = (t: T) => [
  { value: "text", label: t("outputFormats.plainText") },
  { value: "json", label: t("outputFormats.jsonWithMetadata") },
];

export const outputModeOptions = (t: T) => [
  {
    value: "copy_to_clipboard",
    label: t("outputModes.copyToClipboard"),
    description: t("outputModes.copyToClipboardDesc"),
  },
  {
    value: "paste_at_cursor",
    label: t("outputModes.pasteAtCursor"),
    description: t("outputModes.pasteAtCursorDesc"),
  },
  {
    value: "save_as_file",
    label: t("outputModes.saveAsFile"),
    description: t("outputModes.saveAsFileDesc"),
  },
];
