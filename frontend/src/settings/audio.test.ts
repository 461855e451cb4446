import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import {
  createVoiceLevelTest,
  formatDuration,
  highlightTemplate,
  isValidTemplate,
  MAX_DURATION_STEPS,
  meterLevel,
  nearestStepIndex,
  shortenDir,
  switchState,
  tidyTemplate,
  toggleRoute,
  voiceTestTiming,
  type Route,
} from "./audioModel";

describe("level meter scale", () => {
  it.each([
    [0, 0],
    [0.0001, 0],
    [0.001, 0],
    [0.01, 40],
    [0.316, 100],
    [1, 100],
    [null, 0],
    [Number.NaN, 0],
  ])("RMS %s → %d %%", (rms, level) => expect(meterLevel(rms as number | null)).toBe(level));
});

describe("maximum duration", () => {
  it.each([
    [100, 90],
    [75, 60],
    [400, 300],
    [1, 5],
    [null, 30],
    [30, 30],
  ])("%s s shows the step %d s", (v, step) =>
    expect(MAX_DURATION_STEPS[nearestStepIndex(v)]).toBe(step),
  );
  it.each([
    [45, "45s"],
    [60, "1m"],
    [90, "1m30s"],
    [300, "5m"],
  ])("%d s reads %s", (s, text) => expect(formatDuration(s)).toBe(text));
});

describe("post-record action switches", () => {
  const view = (routes: unknown) =>
    (["copy_to_clipboard", "paste_at_cursor", "save_as_file"] as Route[]).map((r) => {
      const s = switchState(r, routes);
      return `${s.on ? "on" : "off"}${s.locked ? `/locked:${s.lockReason}` : ""}`;
    });

  it.each([
    [["copy_to_clipboard"], ["on/locked:enableOther", "off", "off"]],
    [["paste_at_cursor"], ["on/locked:requiredByPaste", "on", "off"]],
    [["save_as_file"], ["off", "off", "on"]],
    [
      ["copy_to_clipboard", "paste_at_cursor"],
      ["on/locked:requiredByPaste", "on", "off"],
    ],
    ["save_as_file", ["off", "off", "on"]],
    [undefined, ["on/locked:enableOther", "off", "off"]],
  ])("%j shows %j", (routes, shown) => expect(view(routes)).toEqual(shown));

  it.each([
    [["copy_to_clipboard"], "paste_at_cursor", ["copy_to_clipboard", "paste_at_cursor"]],
    [["save_as_file"], "paste_at_cursor", ["save_as_file", "paste_at_cursor", "copy_to_clipboard"]],
    [["paste_at_cursor"], "paste_at_cursor", null],
    [["copy_to_clipboard", "paste_at_cursor"], "copy_to_clipboard", null],
    [["save_as_file"], "save_as_file", null],
    [["save_as_file"], "copy_to_clipboard", ["save_as_file", "copy_to_clipboard"]],
    [["save_as_file", "copy_to_clipboard"], "save_as_file", ["copy_to_clipboard"]],
    [[], "save_as_file", ["save_as_file"]],
  ])("%j, click %s → %j", (routes, route, next) =>
    expect(toggleRoute(route as Route, routes)).toEqual(next),
  );
});

describe("auto-save directory", () => {
  it.each([
    ["/home/user/notes", "/home/user/notes"],
    ["/home/user/Documents/Transcripts/Work", "/.../Work"],
    ["C:\\Users\\someone\\Documents\\Transcripts\\Work", "C:/.../Work"],
    ["/a-very-long-directory-name-of-forty-chars", "...-directory-name-of-forty-chars"],
  ])("%s → %s", (path, shown) => expect(shortenDir(path)).toBe(shown));
});

describe("JSON template", () => {
  it("tidies to two-space JSON with the placeholders kept, quoted or bare", () => {
    const tidy = tidyTemplate('{"id":"{{id}}","n":{{duration}},"t":{{text}}}');
    expect(tidy).toBe('{\n  "id": "{{id}}",\n  "n": {{duration}},\n  "t": "{{text}}"\n}');
  });

  it("never rewrites the user's own numbers or marker-like text", () => {
    const tidy = tidyTemplate(
      '{"n": 999999, "m": 987654321, "s": "__murmur_ph_id", "d": {{duration}}}',
    );
    expect(tidy).toBe(
      '{\n  "n": 999999,\n  "m": 987654321,\n  "s": "__murmur_ph_id",\n  "d": {{duration}}\n}',
    );
  });

  it("leaves text that is no JSON as it was, and tells valid from invalid", () => {
    expect(tidyTemplate('{"a": ')).toBe('{"a": ');
    expect(isValidTemplate('{"id": "{{id}}", "d": {{duration}}}')).toBe(true);
    expect(isValidTemplate('{"id": {{id}}, "d": "{{duration}}"}')).toBe(true);
    expect(isValidTemplate('{"id": "{{id}}",}')).toBe(false);
  });

  it("highlights without letting typed markup through", () => {
    const html = highlightTemplate(
      '{"a<b>": "<img src=x onerror=alert(1)>", "d": {{duration}}, "ok": true}',
    );
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img src=x onerror=alert(1)&gt;");
    expect(html).toContain('<span class="json-key">"a&lt;b&gt;"</span>');
    expect(html).toContain('<span class="json-template">{{duration}}</span>');
    expect(html).toContain('<span class="json-boolean">true</span>');
    const probe = document.createElement("div");
    probe.innerHTML = html;
    expect(probe.querySelector("img")).toBeNull();
  });
});

describe("voice-level test", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    bridge = installFakeBridge({ start_vad_test: null, stop_vad_test: null });
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });
  const mount = () => createRoot(() => createVoiceLevelTest());
  const count = (cmd: string) => bridge.names().filter((n) => n === cmd).length;

  it("shows the levels, decays the peak marker, and stops itself after 30 s", async () => {
    const test = mount();
    await test.toggle("hw:1");
    expect(test.isRunning()).toBe(true);
    expect(bridge.calls.find((c) => c.cmd === "start_vad_test")?.args).toEqual({
      deviceId: "hw:1",
    });
    bridge.emit("vad-level", { rms_level: 0.1, is_speech: true });
    expect([test.level(), test.peak(), test.peakOpacity(), test.isSpeech()]).toEqual([
      80,
      80,
      1,
      true,
    ]);
    bridge.emit("vad-level", { rms_level: 0.01, is_speech: false });
    expect([test.level(), test.peak()]).toEqual([40, 80]);
    vi.advanceTimersByTime(voiceTestTiming.tickMs * 20);
    expect(test.peakOpacity()).toBe(0);
    vi.advanceTimersByTime(voiceTestTiming.tickMs * 5);
    expect(test.peak()).toBe(70);
    await vi.advanceTimersByTimeAsync(voiceTestTiming.limitMs);
    expect(test.isRunning()).toBe(false);
    expect(count("stop_vad_test")).toBe(1);
    bridge.emit("vad-level", { rms_level: 0.1, is_speech: true });
    expect(test.level()).toBe(0);
  });

  it("ignores a second start while one is starting, and takes over a test left running", async () => {
    let first = true;
    bridge.answer("start_vad_test", () => {
      if (first) {
        first = false;
        throw new Error("VAD test already running");
      }
      return null;
    });
    const test = mount();
    const a = test.toggle("default");
    const b = test.toggle("default");
    await Promise.all([a, b]);
    expect(test.isRunning()).toBe(true);
    expect(bridge.names().filter((n) => n === "start_vad_test" || n === "stop_vad_test")).toEqual([
      "start_vad_test",
      "stop_vad_test",
      "start_vad_test",
    ]);
    await test.stop();
  });

  it("returns to rest silently when the start fails", async () => {
    bridge.fail("start_vad_test", "No such device");
    const test = mount();
    await test.toggle("hw:9");
    expect(test.isRunning()).toBe(false);
    expect(bridge.listeners("vad-level")).toBe(0);
  });
});
