import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { installFakeBridge, type FakeBridge } from "../../testing/fakeBridge";
import { hotkeyStore, resetHotkeysForTests, useHotkeys } from "../../hotkeys/hotkeys";
import { BAR_IDLE_MS, createBarFading, tooltipText } from "./BottomActionBar";

describe("bottom bar fading", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const mount = () => createRoot((dispose) => ({ ...createBarFading(window), dispose }));

  it("dims each button on its own after five idle seconds, and not while it is hovered", () => {
    const bar = mount();
    bar.fades.hotkey.startFade();
    bar.fades.mic.startFade();
    bar.fades.mic.handleEnter();
    vi.advanceTimersByTime(BAR_IDLE_MS);
    expect([bar.fades.hotkey.fading(), bar.fades.mic.fading(), bar.fades.copy.fading()]).toEqual([
      true,
      false,
      false,
    ]);
    bar.fades.hotkey.handleEnter();
    expect(bar.fades.hotkey.fading()).toBe(false);
    bar.fades.mic.handleLeave();
    vi.advanceTimersByTime(BAR_IDLE_MS - 1);
    expect(bar.fades.mic.fading()).toBe(false);
    vi.advanceTimersByTime(1);
    expect(bar.fades.mic.fading()).toBe(true);
    bar.dispose();
  });

  it("treats losing the window focus as the pointer leaving every button", () => {
    const bar = mount();
    for (const f of Object.values(bar.fades)) f.handleEnter();
    window.dispatchEvent(new Event("blur"));
    expect(bar.windowFocused()).toBe(false);
    vi.advanceTimersByTime(BAR_IDLE_MS);
    expect(Object.values(bar.fades).map((f) => f.fading())).toEqual([true, true, true]);
    window.dispatchEvent(new Event("focus"));
    expect(bar.windowFocused()).toBe(true);
    bar.dispose();
    window.dispatchEvent(new Event("blur"));
    expect(bar.windowFocused()).toBe(true);
  });

  it.each([
    ["  short  ", '"short"'],
    ["x".repeat(50), `"${"x".repeat(50)}"`],
    ["y".repeat(60), `"${"y".repeat(50)}..."`],
  ])("copy-last tooltip of %j", (text, shown) => expect(tooltipText(text)).toBe(shown));
});

describe("quick hotkey capture", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    resetHotkeysForTests();
    bridge = installFakeBridge({ update_settings_patch: {} });
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });

  const key = (
    k: string,
    mods: Partial<Record<"ctrlKey" | "shiftKey" | "altKey" | "metaKey", boolean>> = {},
    code = "",
  ) => window.dispatchEvent(new KeyboardEvent("keydown", { key: k, code, bubbles: true, ...mods }));
  const saved = () =>
    bridge.calls.filter((c) => c.cmd === "update_settings_patch").map((c) => c.args.patch);

  it.each([
    ["F13 alone", () => key("F13"), ["f13"], false],
    ["a letter alone", () => key("a"), [], true],
    ["Shift alone", () => key("Shift", { shiftKey: true }), [], false],
    [
      "Ctrl+Shift+Space",
      () => key(" ", { ctrlKey: true, shiftKey: true }),
      ["ctrl+shift+space"],
      false,
    ],
    [
      "Alt+Meta with an unidentified key",
      () => key("Unidentified", { altKey: true, metaKey: true }, "KeyQ"),
      ["alt+meta+q"],
      false,
    ],
  ])("%s", (_name, press, recorded, shakes) =>
    createRoot((dispose) => {
      const h = useHotkeys();
      h.startHotkeyRecording();
      press();
      expect(h.recordedKeys()).toEqual(recorded);
      expect(h.hotkeyShake()).toBe(shakes);
      vi.advanceTimersByTime(600);
      expect(h.hotkeyShake()).toBe(false);
      h.cancelHotkeyRecording();
      dispose();
    }),
  );

  it("saves 3 s after the last combination; a second one restarts the count", async () => {
    const h = createRoot(() => useHotkeys());
    h.startHotkeyRecording();
    key("k", { ctrlKey: true });
    vi.advanceTimersByTime(2000);
    expect(h.countdown()).toBe(1);
    key("j", { altKey: true });
    expect(h.countdown()).toBe(3);
    vi.advanceTimersByTime(2999);
    expect(h.isRecordingHotkey()).toBe(true);
    vi.advanceTimersByTime(1);
    await vi.runAllTimersAsync();
    expect(h.isRecordingHotkey()).toBe(false);
    expect(hotkeyStore.state().currentHotkey).toBe("alt+j");
    expect(saved()).toEqual([{ hotkey: "alt+j" }]);
  });

  it("Escape cancels and keeps the hotkey", () => {
    const h = createRoot(() => useHotkeys());
    h.startHotkeyRecording();
    key("k", { ctrlKey: true });
    key("Escape");
    vi.advanceTimersByTime(5000);
    expect(h.isRecordingHotkey()).toBe(false);
    expect(hotkeyStore.state().currentHotkey).toBe("ctrl+shift+space");
    expect(saved()).toEqual([]);
  });
});
