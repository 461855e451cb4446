import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, sampleSettings, type FakeBridge } from "../testing/fakeBridge";
import { PATCH_DEBOUNCE_MS, RESET_RECORD, createSettingsStore } from "./settings";

// A native side whose update_settings_patch replies can be held and released in order.
function nativeSettings(bridge: FakeBridge) {
  let record = sampleSettings();
  const held: { patch: Record<string, unknown>; release: () => void }[] = [];
  let hold = false;
  bridge.answer("get_settings", () => ({ ...record }));
  bridge.answer("get_available_models", [{ value: "whisper-large-v3-turbo" }]);
  bridge.answer("update_settings_patch", ({ patch }: Record<string, unknown>) => {
    const apply = () => {
      record = { ...record, ...(patch as object) };
      return { ...record };
    };
    if (!hold) return apply();
    return new Promise((resolve) =>
      held.push({ patch: patch as Record<string, unknown>, release: () => resolve(apply()) }),
    );
  });
  return {
    held,
    hold: (on: boolean) => (hold = on),
    set: (over: Record<string, unknown>) => (record = { ...record, ...over }),
  };
}

const patches = (bridge: FakeBridge) =>
  bridge.calls.filter((c) => c.cmd === "update_settings_patch").map((c) => c.args.patch);

describe("settings store", () => {
  let bridge: FakeBridge;
  let native: ReturnType<typeof nativeSettings>;
  let store: ReturnType<typeof createSettingsStore>;

  beforeEach(async () => {
    vi.useFakeTimers();
    bridge = installFakeBridge();
    native = nativeSettings(bridge);
    store = createSettingsStore();
    await store.loadSettings();
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });

  it("loads the record and the models", () => {
    expect(store.settings()?.model).toBe("parakeet-tdt-0.6b-v3");
    expect(store.availableModels()).toHaveLength(1);
    expect(store.isLoading()).toBe(false);
  });

  it("keeps the old record and records the error when a load fails", async () => {
    bridge.fail("get_settings", "Failed to load settings: bad yaml");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await store.loadSettings();
    expect(store.error()).toBe("Failed to load settings");
    expect(store.settings()?.model).toBe("parakeet-tdt-0.6b-v3");
    expect(store.isLoading()).toBe(false);
  });

  it("sends one patch per burst, later values winning", async () => {
    await store.updateSetting("voice_threshold", 40);
    expect(store.settings()?.voice_threshold).toBe(40);
    await vi.advanceTimersByTimeAsync(100);
    await store.updateSetting("show_timestamps", true);
    await store.updateSetting("voice_threshold", 60);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS - 1);
    expect(patches(bridge)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(patches(bridge)).toEqual([{ voice_threshold: 60, show_timestamps: true }]);
  });

  it("rejects changes before the first load and queues nothing", async () => {
    const fresh = createSettingsStore();
    await expect(fresh.updateSetting("hotkey", "f9")).rejects.toThrow("Settings not loaded");
    await vi.advanceTimersByTimeAsync(500);
    expect(patches(bridge)).toEqual([]);
  });

  it("sends patches in order: a flush waits for the one in flight", async () => {
    native.hold(true);
    await store.updateSetting("voice_threshold", 10);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    await store.updateSetting("voice_threshold", 20);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    expect(native.held.map((h) => h.patch)).toEqual([{ voice_threshold: 10 }]);
    native.held[0]!.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(native.held.map((h) => h.patch)).toEqual([
      { voice_threshold: 10 },
      { voice_threshold: 20 },
    ]);
    native.held[1]!.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.settings()?.voice_threshold).toBe(20);
  });

  it("sends the last changes at once when the page goes away, even with a patch in flight", async () => {
    const target = new EventTarget() as unknown as Window;
    store.installUnloadFlush(target);
    native.hold(true);
    await store.updateSetting("voice_threshold", 10);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    await store.updateSetting("hotkey", "f9");
    target.dispatchEvent(new Event("pagehide"));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.held.map((h) => h.patch)).toEqual([{ voice_threshold: 10 }, { hotkey: "f9" }]);
  });

  it("never lets a reply overwrite a key changed after its patch was sent", async () => {
    native.hold(true);
    await store.updateSetting("voice_threshold", 10);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    await store.updateSetting("voice_threshold", 70); // still pending while the first reply lands
    native.held[0]!.release();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.settings()?.voice_threshold).toBe(70);
  });

  it("keeps unanswered keys when a settings-changed refresh arrives", async () => {
    native.hold(true);
    await store.updateSetting("hotkey", "f9");
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    native.set({ model: "qwen3-asr-0.6b" }); // changed elsewhere
    await store.refreshSettingsFromBackend();
    expect(store.settings()?.model).toBe("qwen3-asr-0.6b");
    expect(store.settings()?.hotkey).toBe("f9");
  });

  it("keeps the optimistic values when a patch fails", async () => {
    bridge.fail("update_settings_patch", "Failed to save settings: read-only file system");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await store.updateSetting("voice_threshold", 5);
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    expect(error).toHaveBeenCalledWith(
      "Debounced settings patch failed:",
      "Failed to save settings: read-only file system",
    );
    expect(store.settings()?.voice_threshold).toBe(5);
  });

  it("asks the cloud sync to push after a patch succeeds", async () => {
    const push = vi.fn();
    store.setCloudPushScheduler(push);
    await store.updateSetting("language", "de");
    await vi.advanceTimersByTimeAsync(PATCH_DEBOUNCE_MS);
    expect(push).toHaveBeenCalledTimes(1);
  });

  it("saves a whole record with the recording limit filled in, and resets to the fixed record", async () => {
    const { max_recording_time: _, ...withoutLimit } = sampleSettings();
    await store.saveSettings(withoutLimit);
    const saved = bridge.calls
      .filter((c) => c.cmd === "save_settings")
      .map((c) => c.args.settings as Record<string, unknown>);
    expect(saved[0]!.max_recording_time).toBe(30);
    expect(store.settings()?.max_recording_time).toBe(30);
    await store.resetToDefaults();
    const reset = bridge.calls.filter((c) => c.cmd === "save_settings").at(-1)!.args.settings;
    expect(reset).toEqual(RESET_RECORD);
  });

  it("leaves the store unchanged when a save fails", async () => {
    bridge.fail("save_settings", "Failed to save settings: disk full");
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(store.saveSettings({ ...sampleSettings(), hotkey: "f1" })).rejects.toBe(
      "Failed to save settings: disk full",
    );
    expect(store.settings()?.hotkey).toBe("ctrl+shift+space");
  });
});
