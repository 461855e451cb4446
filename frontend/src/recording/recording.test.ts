import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, sampleSettings, type FakeBridge } from "../testing/fakeBridge";
import { useSettings } from "../stores/settings";
import { initializeBackendApi, invokeWithRetry, resetBackendState } from "../services/backend";
import {
  appendSpaceIfIncomplete,
  clearLastRun,
  convertNumberWords,
  DEFAULT_JSON_TEMPLATE,
  formatOutput,
  lastRun,
  processRecordingResult,
  stripFillerWords,
} from "./textPipeline";
import { transcription } from "./transcriptionStore";
import { forgetWslAnswer } from "../hotkeys/platform";

async function withSettings(bridge: FakeBridge, over: Record<string, unknown>) {
  bridge.answer("get_settings", { ...sampleSettings(), ...over });
  await useSettings().loadSettings();
}

describe("text cleaning", () => {
  it.each([
    ["Um, I think, uh, we should go.", ", I think, we should go."],
    ["I was like, like happy you know, it", "I was happy it"],
    ["I mean, this\nI mean, that", "this that"],
    ["so I mean, no", "so I mean, no"],
    ["the-the end", "end"],
  ])("strips fillers from %j", (input, out) => expect(stripFillerWords(input)).toBe(out));

  it.each([
    ["Twenty one apples", "20 1 apples"],
    ["someone has seventeen", "someone has 17"],
    ["one hundred", "1 100"],
  ])("number words %j", (input, out) => expect(convertNumberWords(input)).toBe(out));

  it.each([
    ["Hello there", "Hello there "],
    ["Hello there.", "Hello there."],
    ["Hello there.  ", "Hello there.  "],
    ["   ", "   "],
  ])("trailing space %j", (input, out) => expect(appendSpaceIfIncomplete(input)).toBe(out));
});

describe("JSON output", () => {
  const nasty = 'He said "hi" \\ back\nthen\ttab \u0001 ünïcødé 😀';
  const item = {
    id: "1",
    text: nasty,
    timestamp: new Date(0),
    language: "en",
    model: "parakeet-tdt-0.6b-v3",
    duration: 4,
  };

  it.each([
    ["built-in", null],
    ["default template", DEFAULT_JSON_TEMPLATE],
  ])("is valid JSON for any transcript (%s)", (_, template) => {
    const parsed = JSON.parse(formatOutput(item, "json", { customTemplate: template }));
    expect(parsed).toEqual({
      id: "1",
      text: nasty,
      timestamp: "1970-01-01T00:00:00.000Z",
      language: "en",
      model: "parakeet-tdt-0.6b-v3",
      duration: 4,
    });
  });

  it("keeps a user's own template as written and plain text untouched", () => {
    expect(
      formatOutput({ ...item, text: 'a "b"', model: "" }, "json", {
        customTemplate: "{{text}}|{{model}}|{{duration}}",
      }),
    ).toBe('a \\"b\\"|unknown|4');
    expect(formatOutput(item, "text")).toBe(nasty);
  });
});

describe("result processing", () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    bridge = installFakeBridge({
      reset_recording_state: null,
      simulate_paste: null,
      is_wsl: false,
    });
    resetBackendState();
    await initializeBackendApi();
    transcription.reset();
    forgetWslAnswer();
  });
  afterEach(() => bridge.remove());

  const written = () =>
    bridge.calls
      .filter((c) => c.cmd === "plugin:clipboard-manager|write_text")
      .map((c) => c.args.text);

  it.each([
    ["empty reply", ""],
    ["blank reply", "   "],
    ["failure", new Error("Transform error: model gone")],
  ])("keeps the original text when the correction gives an %s", async (_, reply) => {
    await withSettings(bridge, {
      transform_enabled: true,
      output_to: ["copy_to_clipboard"],
      append_space_incomplete: false,
    });
    if (reply instanceof Error) bridge.fail("transform_text", reply.message);
    else bridge.answer("transform_text", reply);
    await processRecordingResult("Send the report.", 0.5, 3, () => undefined);
    expect(written()).toEqual(["Send the report."]);
    expect(lastRun()?.transformed).toBeNull();
    expect(transcription.state.currentResult?.text).toBe("Send the report.");
  });

  it("runs every route in order, names the selected model and skips a failed route", async () => {
    await withSettings(bridge, {
      model: "parakeet-tdt-0.6b-v3",
      output_format: "json",
      json_metadata_template: null,
      output_to: ["paste_at_cursor", "save_as_file", "copy_to_clipboard"],
      save_directory: "/tmp/out",
    });
    bridge.fail("save_transcript_to_directory", "disk full");
    await processRecordingResult('quote " and \\', 1, 2.6, () => undefined);
    const routes = bridge
      .names()
      .filter((n) =>
        [
          "plugin:clipboard-manager|write_text",
          "simulate_paste",
          "save_transcript_to_directory",
        ].includes(n),
      );
    expect(routes).toEqual([
      "plugin:clipboard-manager|write_text",
      "simulate_paste",
      "save_transcript_to_directory",
      "plugin:clipboard-manager|write_text",
    ]);
    const out = JSON.parse(String(written()[0]));
    expect(out).toMatchObject({
      text: 'quote " and \\ ',
      model: "parakeet-tdt-0.6b-v3",
      duration: 3,
      language: "en",
    });
    expect(lastRun()?.actions).toEqual(["paste_at_cursor", "copy_to_clipboard"]);
  });

  it("asks the shell about WSL once for all pastes, and again after a failed answer", async () => {
    await withSettings(bridge, { output_to: ["paste_at_cursor"] });
    bridge.answer("copy_to_windows_clipboard", null);
    bridge.fail("is_wsl", "bridge gone");
    await processRecordingResult("one", 1, 1, () => undefined);
    bridge.answer("is_wsl", true);
    await processRecordingResult("two", 1, 1, () => undefined);
    await processRecordingResult("three", 1, 1, () => undefined);
    expect(bridge.names().filter((n) => n === "is_wsl")).toHaveLength(2);
    expect(written()).toEqual(["one "]);
    const windows = bridge.calls
      .filter((c) => c.cmd === "copy_to_windows_clipboard")
      .map((c) => c.args.text);
    expect(windows).toEqual(["two ", "three "]);
  });

  it.each([
    ["paste", ["paste_at_cursor"], "simulate_paste"],
    ["file dialog", ["save_as_file"], "save_transcript_dialog"],
  ])(
    "sends the text on its way before the screen changes, and does not wait for the %s",
    async (_, routes, last) => {
      await withSettings(bridge, { output_to: routes, save_directory: null });
      clearLastRun();
      const seen: string[] = [];
      let done = false;
      // The screen as the pipeline leaves it: entries in the history, processing over.
      const screen = () => `${transcription.state.history.length} ${done}`;
      bridge.answer(
        "plugin:clipboard-manager|write_text",
        () => void seen.push(`write: ${screen()}`),
      );
      let release: () => void = () => undefined;
      bridge.answer(last, () => {
        seen.push(`${last}: ${screen()}`);
        return new Promise((r) => (release = () => r(null)));
      });
      const run = processRecordingResult("Send it.", 0.5, 2, () => (done = true));
      await vi.waitFor(() => expect(seen).toHaveLength(routes[0] === "paste_at_cursor" ? 2 : 1));
      await vi.waitFor(() => expect(screen()).toBe("1 true"));
      expect(lastRun()).toBeNull();
      release();
      await run;
      expect(seen).toEqual(
        routes[0] === "paste_at_cursor"
          ? ["write: 0 false", "simulate_paste: 0 false"]
          : [`${last}: 1 true`],
      );
      expect(lastRun()?.actions).toEqual(routes);
    },
  );

  it("never delivers silence but still records it", async () => {
    await withSettings(bridge, { output_to: ["copy_to_clipboard"] });
    await processRecordingResult("No speech detected", 0.2, 1, () => undefined);
    expect(written()).toEqual([]);
    expect(transcription.state.history[0]?.text).toBe("No speech detected");
  });
});

describe("invokeWithRetry", () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    vi.useFakeTimers();
    bridge = installFakeBridge({ reset_recording_state: null, "plugin:process|restart": null });
    resetBackendState();
    await initializeBackendApi();
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });

  it("retries a timed-out command after 1, 2 and 4 s, then relaunches once", async () => {
    bridge.answer("transform_text", () => new Promise(() => {}));
    const p = invokeWithRetry("transform_text", { text: "x" });
    const failed = expect(p).rejects.toThrow("Connection lost. Restarting app...");
    for (const ms of [30_000, 1000, 30_000, 2000, 30_000, 4000, 30_000])
      await vi.advanceTimersByTimeAsync(ms);
    await failed;
    expect(bridge.names().filter((n) => n === "transform_text")).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(1500);
    expect(bridge.names()).toContain("plugin:process|restart");
  });

  it("never retries a transcription that timed out", async () => {
    bridge.answer("stop_audio_recording_and_transcribe", () => new Promise(() => {}));
    const p = invokeWithRetry("stop_audio_recording_and_transcribe");
    const failed = expect(p).rejects.toThrow("Transcription timed out after 300s");
    await vi.advanceTimersByTimeAsync(300_000);
    await failed;
    expect(bridge.names().filter((n) => n === "stop_audio_recording_and_transcribe")).toHaveLength(
      1,
    );
  });

  it("passes native error strings on unchanged", async () => {
    bridge.fail("start_audio_recording", "command not found");
    await expect(invokeWithRetry("start_audio_recording")).rejects.toBe("command not found");
  });
});
