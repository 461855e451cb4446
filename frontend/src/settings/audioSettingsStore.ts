// The state of the Audio Input and Output sections: the device list, the recording mode and
// the open mic's timeout and threshold (sent to the running open mic while it is dragged), the
// voice-level test; the output format and routes, and the auto-save folder's picker.
import { createEffect, createSignal, on, onCleanup, onMount } from "solid-js";
import { label, showLabel, type Label } from "../i18n";
import { getAudioInputDevices, setVadThreshold } from "../services/audioCommands";
import { getPlatformInfo } from "../services/platform";
import type { AppSettings } from "../services/settingsTypes";
import { pickDirectory } from "../services/systemCommands";
import { createVoiceLevelTest, switchState, toggleRoute, type Route } from "./audioModel";
import { getSettingsContext } from "./context";

export const THRESHOLD_SEND_MS = 50;

export interface Device {
  id: string;
  /** Our own names are keys, so they follow a switch of the language; a device's name is its own. */
  label: Label;
}

export const SYSTEM_DEFAULT: Device = { id: "default", label: label("audioInput.systemDefault") };

/** The device list: the native list, else the web view's inputs, else System Default alone. */
export async function loadDevices(): Promise<{ devices: Device[]; error: Label | null }> {
  const systemDefault = SYSTEM_DEFAULT;
  try {
    const native = await getAudioInputDevices();
    if (Array.isArray(native) && native.length > 0) {
      return {
        devices: [systemDefault, ...native.map((d) => ({ id: d.id, label: d.name }))],
        error: null,
      };
    }
  } catch (err) {
    console.warn("[AudioInput] native device list failed:", err);
  }
  try {
    if (!navigator.mediaDevices?.enumerateDevices) throw new Error("no media devices");
    const inputs = (await navigator.mediaDevices.enumerateDevices()).filter(
      (d) => d.kind === "audioinput",
    );
    let unnamed = 0;
    const listed = inputs.map((d) => ({
      id: d.deviceId,
      label: d.label || label("audioInput.microphoneFallback", { number: ++unnamed }),
    }));
    return { devices: [systemDefault, ...listed.filter((d) => d.id !== "default")], error: null };
  } catch (err) {
    console.warn("[AudioInput] could not detect audio devices:", err);
    return { devices: [systemDefault], error: label("audioInput.deviceDetectError") };
  }
}

export function createAudioInput() {
  const ctx = getSettingsContext();
  const [devices, setDevices] = createSignal<Device[]>([]);
  const [device, setDevice] = createSignal("default");
  const [loading, setLoading] = createSignal(true);
  const [deviceError, setDeviceError] = createSignal<Label | null>(null);
  const [mode, setMode] = createSignal("push_to_talk");
  const [silence, setSilence] = createSignal(5);
  const [threshold, setThreshold] = createSignal(50);
  const test = createVoiceLevelTest();
  let sendTimer: ReturnType<typeof setTimeout> | undefined;
  let pending = 50;

  // Local values follow the settings whenever they change (a sync or another window too).
  createEffect(() => {
    const s = ctx.settings();
    if (!s) return;
    if (s.input_device != null) setDevice(s.input_device);
    if (s.recording_mode != null) setMode(s.recording_mode);
    if (s.silence_timeout != null) setSilence(s.silence_timeout);
    if (s.voice_threshold != null) setThreshold(s.voice_threshold);
  });
  createEffect(
    on(mode, (m) => {
      if (m !== "open_mic" && test.isRunning()) void test.stop();
    }),
  );

  onMount(async () => {
    setLoading(true);
    setDeviceError(null);
    const result = await loadDevices();
    setDevices(result.devices);
    setDeviceError(result.error);
    setLoading(false);
  });
  onCleanup(() => {
    clearTimeout(sendTimer);
    if (test.isRunning()) void test.stop();
    else test.cleanup();
  });

  const write = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) =>
    void ctx.updateSetting(key, value).catch(() => undefined);
  const clampSilence = (v: number) => Math.min(10, Math.max(2, Math.round(v)));
  const clampThreshold = (v: number) => Math.min(100, Math.max(0, Math.round(v)));
  const dragThreshold = (v: number) => {
    pending = clampThreshold(v);
    setThreshold(pending);
    if (sendTimer !== undefined) return;
    sendTimer = setTimeout(() => {
      sendTimer = undefined;
      void setVadThreshold(pending);
    }, THRESHOLD_SEND_MS);
  };
  const commitThreshold = (v: number) => {
    const value = clampThreshold(v);
    setThreshold(value);
    write("voice_threshold", value);
    clearTimeout(sendTimer);
    sendTimer = undefined;
    void setVadThreshold(value);
  };
  const selectedLabel = () =>
    showLabel((devices().find((d) => d.id === device()) ?? SYSTEM_DEFAULT).label);
  const wsl = () => getPlatformInfo().isWsl;

  return {
    ...{ devices, device, setDevice, loading, deviceError, mode, setMode, silence, setSilence },
    ...{ threshold, test, write, clampSilence, dragThreshold, commitThreshold, selectedLabel, wsl },
  };
}

const DIR_SAVED_MS = 2000;
const DIR_ERROR_MS = 3000;

export function createOutputSettings() {
  const ctx = getSettingsContext();
  const [picking, setPicking] = createSignal(false);
  const [saved, setSaved] = createSignal(false);
  const [dirError, setDirError] = createSignal<Label | null>(null);
  let savedTimer: ReturnType<typeof setTimeout> | undefined;
  let errorTimer: ReturnType<typeof setTimeout> | undefined;
  onCleanup(() => {
    clearTimeout(savedTimer);
    clearTimeout(errorTimer);
  });

  const format = () => ctx.settings()?.output_format || "text";
  const dir = () => ctx.settings()?.save_directory ?? null;
  const write = <K extends keyof AppSettings>(key: K, value: AppSettings[K]) =>
    void ctx.updateSetting(key, value).catch(() => undefined);

  const pick = async () => {
    if (picking()) return;
    setPicking(true);
    setSaved(false);
    setDirError(null);
    try {
      const path = await pickDirectory();
      if (path) {
        write("save_directory", path);
        setSaved(true);
        clearTimeout(savedTimer);
        savedTimer = setTimeout(() => setSaved(false), DIR_SAVED_MS);
      }
    } catch (err) {
      console.warn("[Output] pick_directory failed:", err);
      setDirError(label("outputModes.dirFailed"));
      clearTimeout(errorTimer);
      errorTimer = setTimeout(() => setDirError(null), DIR_ERROR_MS);
    } finally {
      setPicking(false);
    }
  };
  const click = (route: Route) => {
    if (switchState(route, ctx.settings()?.output_to).locked) return;
    const next = toggleRoute(route, ctx.settings()?.output_to);
    if (next) write("output_to", next);
  };

  return { ctx, picking, saved, dirError, format, dir, write, pick, click };
}
export type OutputSettings = ReturnType<typeof createOutputSettings>;
