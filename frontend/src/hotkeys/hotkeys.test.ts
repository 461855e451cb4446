import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import {
  formatHotkey,
  hotkeyRegisterError,
  initGlobalShortcuts,
  registerGlobalHotkey,
  resetHotkeysForTests,
  toAccelerator,
} from "./hotkeys";

describe("hotkey forms", () => {
  it.each([
    ["ctrl+shift+space", "CommandOrControl+Shift+Space"],
    ["Meta+Alt+k", "Super+Alt+K"],
    ["control+f13", "CommandOrControl+F13"],
    ["ctrl+esc", "CommandOrControl+Escape"],
    ["alt+pageup", "Alt+pageup"],
  ])("accelerator of %s", (hotkey, acc) => expect(toAccelerator(hotkey)).toBe(acc));

  it.each([
    ["shift+ctrl+space", {}, "Ctrl + Shift + Space"],
    ["ctrl+control+a", {}, "Ctrl + A"],
    ["ctrl+f13", { aliases: { f13: "M5" } }, "Ctrl + M5"],
    ["ctrl+f13", { aliases: { f13: "M5" }, ignoreAlias: true }, "Ctrl + F13"],
    ["cmd+alt+pageup", {}, "Alt + Win + Pageup"],
  ])("display of %s", (hotkey, options, shown) =>
    expect(formatHotkey(hotkey, options)).toBe(shown),
  );
});

describe("global hotkey registration", () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    vi.useFakeTimers();
    resetHotkeysForTests();
    bridge = installFakeBridge({ "plugin:global-shortcut|unregister_all": null });
    await initGlobalShortcuts();
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });

  const registerCalls = () =>
    bridge.calls.filter(
      (c) =>
        c.cmd.startsWith("plugin:global-shortcut|") &&
        c.cmd !== "plugin:global-shortcut|is_registered",
    );

  it("never lets an older retry undo a newer hotkey", async () => {
    let failures = 2;
    bridge.answer("plugin:global-shortcut|register", ({ shortcuts }: Record<string, unknown>) => {
      const [s] = shortcuts as string[];
      if (s === "CommandOrControl+Shift+Space" && failures-- > 0)
        throw new Error("HotKey already registered");
      return shortcuts;
    });
    const first = registerGlobalHotkey(
      "ctrl+shift+space",
      () => undefined,
      () => false,
    );
    const second = registerGlobalHotkey(
      "alt+f9",
      () => undefined,
      () => false,
    );
    await vi.advanceTimersByTimeAsync(2500);
    expect(await first).toBe(true);
    expect(await second).toBe(true);
    const seq = registerCalls().map(
      (c) => `${c.cmd.split("|")[1]} ${JSON.stringify(c.args.shortcuts ?? "")}`,
    );
    // The newer hotkey is registered last and nothing removes it afterwards.
    const last = seq.lastIndexOf('register ["Alt+F9"]');
    expect(last).toBe(seq.length - 1);
    expect(seq).toContain('unregister ["CommandOrControl+Shift+Space"]');
    expect(hotkeyRegisterError()).toBeNull();
  });

  it("gives up after three attempts and keeps the error", async () => {
    bridge.fail("plugin:global-shortcut|register", "HotKey already registered");
    const p = registerGlobalHotkey(
      "ctrl+shift+space",
      () => undefined,
      () => false,
    );
    await vi.advanceTimersByTimeAsync(2500);
    expect(await p).toBe(false);
    expect(bridge.names().filter((n) => n === "plugin:global-shortcut|register")).toHaveLength(3);
    expect(hotkeyRegisterError()).toBe("HotKey already registered");
  });
});
