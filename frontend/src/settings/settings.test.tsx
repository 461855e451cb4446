import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { render } from "solid-js/web";
import { t } from "../i18n";
import { createUiStateStore } from "../stores/uiState";
import { getSettingsContext } from "./context";
import { capturedKeys, createSectionCapture } from "./HotkeysSection";
import { rampThumbColor, snapValue } from "../components/slider";
import { SECTIONS, sectionMatches } from "./model";
import { SettingsFooter, settingsTiming } from "./SettingsModal";

describe("settings search", () => {
  const shown = (q: string) => SECTIONS.filter((s) => sectionMatches(s, q, t)).map((s) => s.key);
  it.each([
    ["gpu", ["gpu"]],
    ["  GPU ", ["gpu"]],
    ["ai", ["account", "voice-model", "transform"]],
    ["mic", ["audio-input"]],
    ["language (ui)", ["language"]],
    ["zzz", []],
  ])("%j shows %j", (q, keys) => expect(shown(q)).toEqual(keys));
  it("shows every section for an empty query", () => expect(shown("")).toHaveLength(16));
});

describe("slider arithmetic", () => {
  it.each([
    [43, 0, 100, 5, 45],
    [42, 0, 100, 5, 40],
    [120, 0, 100, 5, 100],
    [-3, 0, 100, 5, 0],
    [0.30000000000000004, 0, 1, 0.1, 0.3],
    [7.4, 2, 10, 1, 7],
  ])("snaps %d in [%d, %d] step %d to %d", (v, min, max, step, out) =>
    expect(snapValue(v, min, max, step)).toBe(out),
  );

  const stops = [
    { at: 80, color: "#eab308" },
    { at: 0, color: "#84cc16" },
    { at: 60, color: "#84cc16" },
    { at: 100, color: "#ef4444" },
  ];
  it.each([
    [0, "#84cc16"],
    [30, "rgb(132, 204, 22)"],
    [70, "rgb(183, 192, 15)"],
    [100, "#ef4444"],
    [150, "#ef4444"],
  ])("ramp thumb at %d%% is %s", (pct, colour) => expect(rampThumbColor(stops, pct)).toBe(colour));
  it("uses lime without stops", () => expect(rampThumbColor([], 50)).toBe("#84cc16"));
});

describe("settings section hotkey capture", () => {
  it.each([
    [{ key: "k", ctrlKey: true, altKey: true }, ["ctrl", "alt", "k"]],
    [{ key: "K", metaKey: true, shiftKey: true }, ["ctrl", "shift", "k"]],
    [{ key: " ", ctrlKey: true }, ["ctrl", "space"]],
    [{ key: "Shift", ctrlKey: true, shiftKey: true }, ["ctrl", "shift"]],
    [{ key: "Control", ctrlKey: true }, ["ctrl"]],
  ])("%j → %j", (e, keys) =>
    expect(
      capturedKeys({ ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...e }),
    ).toEqual(keys),
  );

  const fire = (type: string, init: KeyboardEventInit) =>
    window.dispatchEvent(new KeyboardEvent(type, { bubbles: true, ...init }));

  it("saves on a release with two or more keys, modifiers alone included, and keeps keys from the page", () => {
    const saved: string[] = [];
    const pageSaw: string[] = [];
    const spy = (e: KeyboardEvent) => pageSaw.push(e.key);
    window.addEventListener("keydown", spy);
    const c = createRoot((dispose) => ({ ...createSectionCapture((h) => saved.push(h)), dispose }));
    c.start();
    fire("keydown", { key: "Control", ctrlKey: true });
    fire("keyup", { key: "Control" });
    expect(c.capturing()).toBe(true); // one key only: go on
    fire("keydown", { key: "Control", ctrlKey: true });
    fire("keydown", { key: "Shift", ctrlKey: true, shiftKey: true });
    fire("keyup", { key: "Shift", ctrlKey: true });
    expect(saved).toEqual(["ctrl+shift"]);
    expect(c.capturing()).toBe(false);
    expect(pageSaw).toEqual([]);
    window.removeEventListener("keydown", spy);
    c.dispose();
  });

  it("Escape cancels; removing the section ends an unfinished capture without saving", () => {
    const saved: string[] = [];
    const c = createRoot((dispose) => ({ ...createSectionCapture((h) => saved.push(h)), dispose }));
    c.start();
    fire("keydown", { key: "a", ctrlKey: true });
    fire("keydown", { key: "Escape" });
    expect(c.capturing()).toBe(false);
    c.start();
    fire("keydown", { key: "a", ctrlKey: true });
    c.dispose();
    fire("keyup", { key: "a", ctrlKey: true });
    expect(saved).toEqual([]);
  });
});

describe("settings footer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("resets only on a second click within 3 s; blur or time disarms it", () => {
    const root = document.createElement("div");
    document.body.append(root);
    const onReset = vi.fn();
    const dispose = render(
      () => <SettingsFooter onReset={onReset} onDone={() => undefined} />,
      root,
    );
    const button = root.querySelector<HTMLButtonElement>('[data-testid="settings-reset"]')!;
    button.click();
    expect(button.textContent).toBe("Confirm Reset?");
    expect(button.classList.contains("confirming")).toBe(true);
    vi.advanceTimersByTime(settingsTiming.resetConfirmMs);
    expect(button.textContent).toBe("Reset");
    button.click();
    button.dispatchEvent(new FocusEvent("blur"));
    expect(button.textContent).toBe("Reset");
    button.click();
    button.click();
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(button.textContent).toBe("Reset");
    dispose();
    root.remove();
  });
});

describe("settings context and panel state", () => {
  it("refuses to give the context outside the modal", () => {
    expect(() => createRoot(() => getSettingsContext())).toThrow(
      "getSettingsContext must be called within a SettingsModal",
    );
  });

  it("opens at a section, forgets it on close, and runs the import dialog's return action once", () => {
    const ui = createRoot(() => createUiStateStore());
    ui.openSettings("gpu-acceleration");
    expect([ui.showSettingsPanel(), ui.settingsInitialSection()]).toEqual([
      true,
      "gpu-acceleration",
    ]);
    ui.toggleSettings();
    expect([ui.showSettingsPanel(), ui.settingsInitialSection()]).toEqual([false, null]);
    const back = vi.fn();
    ui.openImportCustomModelModal(back);
    expect(ui.isAnyModalOpen()).toBe(true);
    ui.closeImportCustomModelModal();
    ui.closeImportCustomModelModal();
    expect(back).toHaveBeenCalledTimes(1);
    ui.openImportCustomModelModal(back);
    ui.closeImportCustomModelModal(true);
    expect(back).toHaveBeenCalledTimes(1);
  });
});
