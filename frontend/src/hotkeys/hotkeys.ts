// The dictation hotkey: stored in the settings, registered with the shell's global-shortcut
// service (so it works while other programs have the focus), bound in the page as a
// fall-back, captured anew from the bottom bar, and shown with the user's key aliases.
import { createSignal } from "solid-js";
import { shellGlobalShortcut } from "../services/bridge";
import { getSettings, setSetting } from "../services/settingsCommands";
import { tinykeys } from "tinykeys";

export const DEFAULT_HOTKEY = "ctrl+shift+space";
export const LEGACY_HOTKEY_KEY = "murmurline-hotkey";
export const hotkeyTiming = { attempts: 3, retryMs: 1000, countdownMs: 1000, shakeMs: 600 };

const MODIFIER_NAMES = new Set([
  "ctrl",
  "control",
  "shift",
  "alt",
  "option",
  "meta",
  "cmd",
  "command",
  "super",
]);
export const isModifierName = (name: string) => MODIFIER_NAMES.has(name.trim().toLowerCase());

// ---------------------------------------------------------------- formats

const ACCELERATOR: Record<string, string> = {
  ctrl: "CommandOrControl",
  control: "CommandOrControl",
  meta: "Super",
  cmd: "Super",
  command: "Super",
  alt: "Alt",
  shift: "Shift",
  space: "Space",
  enter: "Enter",
  return: "Enter",
  esc: "Escape",
  escape: "Escape",
  tab: "Tab",
  backspace: "Backspace",
  delete: "Delete",
  up: "Up",
  down: "Down",
  left: "Left",
  right: "Right",
};

/** "ctrl+shift+space" → "CommandOrControl+Shift+Space", the form the shell parses. */
export function toAccelerator(hotkey: string): string {
  return hotkey
    .toLowerCase()
    .split("+")
    .map(
      (part) => ACCELERATOR[part] ?? (/^([a-z]|f\d{1,2})$/.test(part) ? part.toUpperCase() : part),
    )
    .join("+");
}

const DISPLAY: Record<string, [string, number]> = {
  ctrl: ["Ctrl", 0],
  control: ["Ctrl", 0],
  alt: ["Alt", 1],
  option: ["Alt", 1],
  shift: ["Shift", 2],
  meta: ["Win", 3],
  cmd: ["Win", 3],
  command: ["Win", 3],
  super: ["Super", 3],
};

export interface FormatOptions {
  aliases?: Record<string, string>;
  ignoreAlias?: boolean;
}

export function formatKey(name: string, options: FormatOptions = {}): string {
  const key = name.trim().toLowerCase();
  if (key === "") return "";
  const mod = DISPLAY[key];
  if (mod) return mod[0];
  if (!options.ignoreAlias) {
    const alias = (options.aliases ?? aliases())[key];
    if (alias) return alias;
  }
  if (key === "space") return "Space";
  if (key.length === 1 || /^f\d{1,2}$/.test(key)) return key.toUpperCase();
  return key.charAt(0).toUpperCase() + key.slice(1);
}

export function formatKeyList(names: string[], options: FormatOptions = {}): string {
  const mods: [string, number][] = [];
  const others: string[] = [];
  for (const raw of names) {
    const key = raw.trim().toLowerCase();
    if (key === "") continue;
    const mod = DISPLAY[key];
    if (mod) {
      if (!mods.some(([n]) => n === mod[0])) mods.push(mod);
    } else {
      others.push(formatKey(key, options));
    }
  }
  mods.sort((a, b) => a[1] - b[1]);
  return [...mods.map(([n]) => n), ...others].join(" + ");
}

export const formatHotkey = (hotkey: string, options: FormatOptions = {}) =>
  formatKeyList(hotkey.split("+"), options);

// ---------------------------------------------------------------- aliases

export function normalizeAliases(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (!raw || typeof raw !== "object") return out;
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    const key = k.trim().toLowerCase();
    const value = typeof v === "string" ? v.trim().slice(0, 12) : "";
    if (key && value) out[key] = value;
  }
  return out;
}

const [aliases, setAliases] = createSignal<Record<string, string>>({});

export const hotkeyAliases = {
  aliases,
  async init() {
    setAliases(normalizeAliases((await getSettings()).hotkey_aliases));
  },
  async setAlias(key: string, value: string) {
    const k = key.trim().toLowerCase();
    if (!k) return;
    const v = value.trim().slice(0, 12);
    const next = { ...aliases() };
    if (v) next[k] = v;
    else delete next[k];
    setAliases(next);
    await setSetting("hotkey_aliases", next);
  },
};

// ------------------------------------------------------------------- store

interface HotkeyState {
  currentHotkey: string;
  isRecording: boolean;
  recordedKeys: string[];
}
const [hotkeyState, setHotkeyState] = createSignal<HotkeyState>({
  currentHotkey: DEFAULT_HOTKEY,
  isRecording: false,
  recordedKeys: [],
});
const hotkeySubscribers = new Set<(s: HotkeyState) => void>();
function updateHotkey(patch: Partial<HotkeyState>): void {
  const next = { ...hotkeyState(), ...patch };
  setHotkeyState(next);
  hotkeySubscribers.forEach((fn) => fn(next));
}

async function migrateLegacyHotkey(settingsHotkey: string): Promise<string> {
  let hotkey = settingsHotkey;
  try {
    const stored = localStorage.getItem(LEGACY_HOTKEY_KEY);
    if (stored !== null) {
      try {
        const legacy = (JSON.parse(stored) as { currentHotkey?: unknown })?.currentHotkey;
        if (
          typeof legacy === "string" &&
          legacy !== "" &&
          legacy !== DEFAULT_HOTKEY &&
          (!hotkey || hotkey.toLowerCase() === DEFAULT_HOTKEY)
        ) {
          hotkey = legacy.toLowerCase();
          await setSetting("hotkey", hotkey);
          console.info("[hotkeyStorage] Migrated hotkey from localStorage:", hotkey);
        }
      } catch {
        // An unreadable legacy entry is dropped below.
      }
      localStorage.removeItem(LEGACY_HOTKEY_KEY);
    }
  } catch {
    // No local storage: nothing to migrate.
  }
  return hotkey;
}

export const hotkeyStore = {
  state: hotkeyState,
  subscribe(fn: (s: HotkeyState) => void): () => void {
    hotkeySubscribers.add(fn);
    fn(hotkeyState());
    return () => hotkeySubscribers.delete(fn);
  },
  async init() {
    const s = await getSettings();
    const hotkey = await migrateLegacyHotkey(s.hotkey ?? "");
    updateHotkey({ currentHotkey: hotkey || DEFAULT_HOTKEY });
  },
  startRecording: () => updateHotkey({ isRecording: true, recordedKeys: [] }),
  stopRecording: () => updateHotkey({ isRecording: false }),
  cancelRecording: () => updateHotkey({ isRecording: false, recordedKeys: [] }),
  addRecordedKey: (combo: string) => updateHotkey({ recordedKeys: [combo] }),
  async setHotkey(value: string) {
    const v = value.toLowerCase();
    updateHotkey({ currentHotkey: v });
    await setSetting("hotkey", v);
  },
};

// ------------------------------------------------------------ registration

const [hotkeyRegisterError, setHotkeyRegisterError] = createSignal<string | null>(null);
export { hotkeyRegisterError };

interface Registration {
  accelerator: string | null;
  onToggle: () => void;
  isDisabled: () => boolean;
}
const registration: Registration = {
  accelerator: null,
  onToggle: () => undefined,
  isDisabled: () => true,
};
let serviceReady = false;
// Registrations run one after another: a retry of an older hotkey must never unregister
// (or clear the error of) a newer one that was registered meanwhile.
let queue: Promise<unknown> = Promise.resolve();

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export async function initGlobalShortcuts(): Promise<boolean> {
  if (serviceReady) return true;
  try {
    try {
      await shellGlobalShortcut.unregisterAll();
      console.info("[Keyboard] Defensive cleanup: cleared any orphaned shortcuts");
    } catch {
      console.info("[Keyboard] No orphaned shortcuts to clear");
    }
    serviceReady = true;
    setHotkeyRegisterError(null);
    console.info("[Keyboard] Global shortcut service initialized");
    return true;
  } catch (err) {
    setHotkeyRegisterError(messageOf(err));
    console.error("[Keyboard] Failed to initialize global shortcuts:", err);
    return false;
  }
}

function shortcutHandler(e: { shortcut: string; state: string }): void {
  if (e.state !== "Pressed") return;
  if (registration.isDisabled()) {
    console.info("[Keyboard] Callback disabled");
    return;
  }
  console.info("[Keyboard] Global shortcut triggered:", e.shortcut);
  registration.onToggle();
}

async function registerNow(
  hotkey: string,
  onToggle: () => void,
  isDisabled: () => boolean,
): Promise<boolean> {
  if (!serviceReady) {
    console.warn("[Keyboard] Service not initialized");
    return false;
  }
  const accelerator = toAccelerator(hotkey);
  if (registration.accelerator !== null && registration.accelerator !== accelerator) {
    const previous = registration.accelerator;
    await shellGlobalShortcut.unregister(previous).catch(() => undefined);
    console.info("[Keyboard] Unregistered previous:", previous);
    registration.accelerator = null;
  } else if (registration.accelerator === accelerator) {
    registration.onToggle = onToggle;
    registration.isDisabled = isDisabled;
    return true;
  }
  let last: unknown = null;
  for (let attempt = 1; attempt <= hotkeyTiming.attempts; attempt += 1) {
    try {
      await shellGlobalShortcut.register(accelerator, shortcutHandler);
      registration.accelerator = accelerator;
      registration.onToggle = onToggle;
      registration.isDisabled = isDisabled;
      setHotkeyRegisterError(null);
      if (attempt === 1) console.info("[Keyboard] Registered global shortcut:", accelerator);
      else console.info(`[Keyboard] Registered on attempt ${attempt}:`, accelerator);
      return true;
    } catch (err) {
      last = err;
      if (attempt < hotkeyTiming.attempts) {
        console.warn(
          `[Keyboard] Register attempt ${attempt}/${hotkeyTiming.attempts} failed (${messageOf(err)}) - retrying in ${hotkeyTiming.retryMs}ms`,
        );
        await shellGlobalShortcut.unregisterAll().catch(() => undefined);
        await sleep(hotkeyTiming.retryMs);
      }
    }
  }
  const message = messageOf(last);
  setHotkeyRegisterError(message);
  let line = `[Keyboard] Failed to register ${accelerator} after ${hotkeyTiming.attempts} attempts: ${message}`;
  if (message.toLowerCase().includes("already registered")) {
    line +=
      " - another Murmurline instance may still be running. Run: pgrep -af target/debug/murmurline";
  }
  console.error(line);
  return false;
}

export function registerGlobalHotkey(
  hotkey: string,
  onToggle: () => void,
  isDisabled: () => boolean,
): Promise<boolean> {
  const run = queue.then(() => registerNow(hotkey, onToggle, isDisabled));
  queue = run.catch(() => undefined);
  return run;
}

export const isGloballyRegistered = () => registration.accelerator !== null;

// ---------------------------------------------------------------- page use

let unbindPage: (() => void) | null = null;

export function setupHotkey(
  hotkey: string,
  onToggle: () => void,
  isDisabled: () => boolean,
): Promise<boolean> {
  unbindPage?.();
  unbindPage = tinykeys(window, {
    [hotkeyToBinding(hotkey)]: (e: KeyboardEvent) => {
      e.preventDefault();
      if (isGloballyRegistered()) return;
      if (hotkeyState().isRecording || isDisabled()) return;
      onToggle();
    },
  });
  return registerGlobalHotkey(hotkey, onToggle, () => hotkeyState().isRecording || isDisabled());
}

/** tinykeys spells modifiers "Control", "Shift", "Alt", "Meta" and keys by their key value. */
function hotkeyToBinding(hotkey: string): string {
  const names: Record<string, string> = {
    ctrl: "Control",
    control: "Control",
    shift: "Shift",
    alt: "Alt",
    option: "Alt",
    meta: "Meta",
    cmd: "Meta",
    command: "Meta",
    super: "Meta",
    space: "Space",
  };
  return hotkey
    .split("+")
    .map((p) => names[p] ?? (/^f\d{1,2}$/.test(p) ? p.toUpperCase() : p))
    .join("+");
}

export function useHotkeys() {
  const [countdown, setCountdown] = createSignal(3);
  const [hotkeyShake, setHotkeyShake] = createSignal(false);
  let countdownTimer: ReturnType<typeof setInterval> | undefined;
  let listener: ((e: KeyboardEvent) => void) | null = null;
  let storeUnsub: (() => void) | null = null;

  const stopCapture = () => {
    clearInterval(countdownTimer);
    countdownTimer = undefined;
    if (listener) window.removeEventListener("keydown", listener, true);
    listener = null;
  };

  function stopHotkeyRecording(): void {
    stopCapture();
    const combo = hotkeyState().recordedKeys[0];
    if (combo) {
      const value = combo.toLowerCase();
      updateHotkey({ currentHotkey: value, isRecording: false, recordedKeys: [] });
      void setSetting("hotkey", value).catch((err: unknown) =>
        console.warn("[Hotkeys] save failed:", err),
      );
    } else {
      hotkeyStore.cancelRecording();
    }
  }

  function cancelHotkeyRecording(): void {
    stopCapture();
    hotkeyStore.cancelRecording();
  }

  function startHotkeyRecording(): void {
    stopCapture();
    hotkeyStore.startRecording();
    setCountdown(3);
    listener = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      if (e.key === "Escape") {
        cancelHotkeyRecording();
        return;
      }
      let key = e.key.toLowerCase();
      if (key === " " || key === "spacebar") key = "space";
      if (key === "unidentified") key = e.code.replace(/^(Key|Digit)/, "").toLowerCase();
      if (["control", "shift", "alt", "meta"].includes(key)) return;
      const mods: string[] = [];
      if (e.ctrlKey) mods.push("ctrl");
      if (e.shiftKey) mods.push("shift");
      if (e.altKey) mods.push("alt");
      if (e.metaKey) mods.push("meta");
      const isFKey = /^f([1-9]|1\d|2[0-4])$/.test(key);
      if ((mods.length === 0 && !isFKey) || isModifierName(key)) {
        setHotkeyShake(true);
        setTimeout(() => setHotkeyShake(false), hotkeyTiming.shakeMs);
        return;
      }
      hotkeyStore.addRecordedKey([...mods, key].join("+"));
      setCountdown(3);
      clearInterval(countdownTimer);
      countdownTimer = setInterval(() => {
        setCountdown((n) => n - 1);
        if (countdown() <= 0) stopHotkeyRecording();
      }, hotkeyTiming.countdownMs);
    };
    window.addEventListener("keydown", listener, true);
  }

  async function initializeHotkeys(
    onToggle: () => void,
    isDisabled: () => boolean,
  ): Promise<() => void> {
    await Promise.all([hotkeyStore.init(), hotkeyAliases.init()]);
    if (await initGlobalShortcuts()) console.info("[Hotkeys] Global shortcut service ready");
    else console.warn("[Hotkeys] Global shortcut service failed to initialize");
    storeUnsub?.();
    storeUnsub = hotkeyStore.subscribe((s) => {
      if (s.isRecording) return;
      void setupHotkey(s.currentHotkey, onToggle, isDisabled);
    });
    return () => {
      storeUnsub?.();
      storeUnsub = null;
    };
  }

  function cleanup(): void {
    cancelHotkeyRecording();
    storeUnsub?.();
    storeUnsub = null;
    unbindPage?.();
    unbindPage = null;
    registration.accelerator = null;
    void shellGlobalShortcut.unregisterAll().catch(() => undefined);
  }

  const displayHotkey = () => {
    const s = hotkeyState();
    if (s.isRecording) {
      const combo = s.recordedKeys[0];
      return combo ? formatHotkey(combo) : "press keys...";
    }
    return formatHotkey(s.currentHotkey);
  };

  return {
    currentHotkey: () => hotkeyState().currentHotkey,
    isRecordingHotkey: () => hotkeyState().isRecording,
    recordedKeys: () => hotkeyState().recordedKeys,
    displayHotkey,
    countdown,
    hotkeyShake,
    initializeHotkeys,
    setupHotkey,
    startHotkeyRecording,
    stopHotkeyRecording,
    cancelHotkeyRecording,
    cleanup,
  };
}

/** Tests only. */
export function resetHotkeysForTests(): void {
  serviceReady = false;
  registration.accelerator = null;
  queue = Promise.resolve();
  setHotkeyRegisterError(null);
  unbindPage?.();
  unbindPage = null;
  hotkeySubscribers.clear();
  setHotkeyState({ currentHotkey: DEFAULT_HOTKEY, isRecording: false, recordedKeys: [] });
}
