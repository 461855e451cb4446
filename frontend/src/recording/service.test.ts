import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  CommandError,
  installFakeBridge,
  sampleSettings,
  type FakeBridge,
} from "../testing/fakeBridge";
import { useSettings } from "../stores/settings";
import { resetBackendState } from "../services/backend";
import { createRecordingService, recordingTiming } from "./RecordingService";

describe("recording service", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    vi.useFakeTimers();
    resetBackendState();
    bridge = installFakeBridge({
      reset_recording_state: null,
      check_selected_model_exists: true,
      start_audio_recording: null,
      stop_audio_recording_and_transcribe: "No speech detected",
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    bridge.remove();
  });

  const stops = () =>
    bridge.names().filter((n) => n === "stop_audio_recording_and_transcribe").length;
  const load = async (over: Record<string, unknown>) => {
    bridge.answer("get_settings", { ...sampleSettings(), ...over });
    await useSettings().loadSettings();
  };

  it.each([
    [null, 30],
    [2, 5],
    [600, 300],
  ])("max_recording_time %s stops the recording at %s s", async (limit, seconds) => {
    await load({ max_recording_time: limit, recording_mode: null });
    const s = createRecordingService({ modelExists: () => true });
    await s.toggleRecording();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.isRecording()).toBe(true);
    await vi.advanceTimersByTimeAsync((seconds - 1) * 1000);
    expect(stops()).toBe(0);
    await vi.advanceTimersByTimeAsync(1000);
    expect(stops()).toBe(1);
    expect(s.recordingTime()).toBe(seconds);
    s.cleanup();
  });

  it("opens the download dialog and sends nothing when the model is missing", async () => {
    await load({});
    const open = vi.fn();
    const s = createRecordingService({ modelExists: () => false, openDownloadModal: open });
    await s.toggleRecording();
    expect(open).toHaveBeenCalledOnce();
    expect(bridge.names()).not.toContain("start_audio_recording");
    s.cleanup();
  });

  it.each([
    ["Already recording", null, "", 2],
    ["Already recording", "reset broke", "Recording stuck. Please restart the application.", 1],
    [
      "permission denied by ALSA",
      null,
      "Microphone permission denied. Please allow microphone access in Windows settings.",
      1,
    ],
  ])("start failure %j (reset fails: %j)", async (error, resetError, shown, starts) => {
    await load({});
    const s = createRecordingService({ modelExists: () => true });
    await vi.advanceTimersByTimeAsync(0);
    let first = true;
    bridge.answer("start_audio_recording", () => {
      if (first) {
        first = false;
        throw new Error(error);
      }
      return null;
    });
    if (resetError) bridge.fail("reset_recording_state", resetError);
    await s.toggleRecording();
    await vi.advanceTimersByTimeAsync(600);
    expect(s.errorMessage()).toBe(shown);
    expect(bridge.names().filter((n) => n === "start_audio_recording")).toHaveLength(starts);
    s.cleanup();
  });

  // A stop's state turns to processing at once; its look (what the screen draws) keeps the
  // recording's until the result is out, and turns to "processing" only past the delay.
  it.each([
    [
      "a result within the delay",
      30,
      null,
      [
        [0, "recording", true],
        [29, "recording", true],
        [31, "idle", false],
        [200, "idle", false],
      ],
    ],
    [
      "a slow result",
      400,
      null,
      [
        [0, "recording", true],
        [99, "recording", true],
        [100, "processing", true],
        [399, "processing", true],
        [401, "idle", false],
      ],
    ],
    [
      "a failed stop",
      30,
      "capture lost",
      [
        [0, "recording", true],
        [31, "idle", false],
        [200, "idle", false],
      ],
    ],
  ] as const)("a push-to-talk stop with %s", async (_, replyMs, error, samples) => {
    expect(recordingTiming.busyLookDelayMs).toBe(100);
    await load({ recording_mode: null });
    const s = createRecordingService({ modelExists: () => true });
    await s.toggleRecording();
    await vi.advanceTimersByTimeAsync(1500);
    bridge.answer(
      "stop_audio_recording_and_transcribe",
      () =>
        new Promise((resolve, reject) =>
          setTimeout(
            () => (error ? reject(new Error(error)) : resolve("No speech detected")),
            replyMs,
          ),
        ),
    );
    const look = () =>
      s.showsProcessing() ? "processing" : s.showsRecording() ? "recording" : "idle";
    void s.toggleRecording();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.isRecording()).toBe(false);
    let now = 0;
    for (const [at, shown, processing] of samples) {
      await vi.advanceTimersByTimeAsync(at - now);
      now = at;
      expect([at, look(), s.isProcessing()]).toEqual([at, shown, processing]);
    }
    expect(s.errorMessage()).toBe(error ?? "");
    s.cleanup();
  });

  // A transcription that failed for a named cause replies {message, kind}: the text shown is
  // the message, and the kind goes beside it to the error bubble; a plain failure has none.
  it.each([
    ["Transcription failed: Model directory not found", "model_not_found"],
    ["Transcription failed: decoder blew up", null],
  ])("a failed stop %j of kind %j", async (message, kind) => {
    await load({ recording_mode: null });
    const s = createRecordingService({ modelExists: () => true });
    await s.toggleRecording();
    await vi.advanceTimersByTimeAsync(1500);
    bridge.answer("stop_audio_recording_and_transcribe", new CommandError(message, kind));
    await s.toggleRecording();
    await vi.advanceTimersByTimeAsync(0);
    expect([s.errorMessage(), s.errorKind()]).toEqual([message, kind]);
    s.cleanup();
  });
});
