import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot, createSignal } from "solid-js";
import { t } from "../../i18n";
import type { LastRun } from "../../recording/textPipeline";
import { folderOf } from "../../recording/toasts";
import { classifyRecordingError } from "./classifyError";
import { createSilenceCountdown } from "./countdown";
import {
  buildChips,
  PROJECTION_GRACE_MS,
  projectChip,
  releaseChip,
  rightProjection,
} from "./lastRunChips";
import { createPreviewStore } from "./previewStore";

describe("error classes", () => {
  it.each([
    ["Please download a model first before recording.", "Model missing", "openDownloadModal"],
    ["CUDA error: out of memory", "GPU unavailable", "openGpuSettings"],
    [
      "Microphone not available. Please check your microphone connection.",
      "Microphone not detected",
      "openAudioSettings",
    ],
    ["no mic found", "Microphone not detected", "openAudioSettings"],
    ["Connection lost. Restarting app...", "Prod server offline", "retry"],
    // "mic" inside another word is no microphone problem.
    ["dynamic library failed to load", "dynamic library failed to load", null],
    [
      "Transcription timed out after 300 seconds",
      "Transcription timed out after 300 seconds",
      null,
    ],
  ])("%s → %s", (text, message, action) => {
    const c = classifyRecordingError(text);
    expect([c.message, c.action]).toEqual([message, action]);
  });

  // The kind of the failure decides before its wording; without one the text does.
  const absent = "Transcription failed: Qwen3-ASR model 'qwen3-asr-0.6b' is not present on disk";
  it.each([
    [absent, "model_not_found", "Model missing", "openDownloadModal"],
    [absent, null, absent, null],
    ["Transcription failed: CUDA error", "oom", "GPU unavailable", "openGpuSettings"],
  ])("%s of kind %s → %s", (text, kind, message, action) => {
    const c = classifyRecordingError(text, kind);
    expect([c.message, c.action]).toEqual([message, action]);
  });
});

describe("folder of a saved file", () => {
  it.each([
    ["/home/u/notes/transcript_1.txt", "/home/u/notes"],
    ["C:\\Users\\u\\transcript_1.txt", "C:\\Users\\u"],
    ["transcript_1.txt", "transcript_1.txt"],
    ["/transcript_1.txt", "/"],
  ])("%s → %s", (path, folder) => expect(folderOf(path)).toBe(folder));
});

const run = (over: Partial<LastRun> = {}): LastRun => ({
  raw: "uh hello there",
  transformed: null,
  output: "hello there ",
  actions: [],
  speed: null,
  at: 0,
  ...over,
});

describe("last-run chips", () => {
  it("come in the order raw, transformed, each route, speed", () => {
    const chips = buildChips(
      run({
        transformed: "Hello there.",
        actions: ["paste_at_cursor", "save_as_file"],
        speed: { transcriptionSeconds: 0.84, transformSeconds: 1.26, totalSeconds: 2.1 },
      }),
      t,
    );
    expect(chips.map((c) => c.label)).toEqual([
      "Raw Transcript",
      "Transformed",
      "Pasted",
      "Saved",
      "0.8s · 1.3s · 2.1s",
    ]);
    expect(chips.map((c) => c.clickable)).toEqual([true, true, true, true, false]);
    expect(chips[2]?.text).toBe("hello there ");
  });

  it("leave out a transform that changed nothing, and show the plain speed", () => {
    const chips = buildChips(
      run({
        transformed: "uh hello there",
        speed: { transcriptionSeconds: 1.25, transformSeconds: null, totalSeconds: 1.25 },
      }),
      t,
    );
    expect(chips.map((c) => c.key)).toEqual(["raw", "speed"]);
    expect(chips[1]?.label).toBe("1.3s");
    expect(buildChips(null, t)).toEqual([]);
  });

  it("hand the projection from chip to chip without a gap", () => {
    vi.useFakeTimers();
    projectChip({ label: "A", text: "a" });
    releaseChip();
    vi.advanceTimersByTime(PROJECTION_GRACE_MS - 10);
    projectChip({ label: "B", text: "b" });
    vi.advanceTimersByTime(PROJECTION_GRACE_MS);
    expect(rightProjection()?.label).toBe("B");
    releaseChip();
    vi.advanceTimersByTime(PROJECTION_GRACE_MS);
    expect(rightProjection()).toBeNull();
    vi.useRealTimers();
  });
});

describe("silence countdown", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const mount = (timeout: number, initially = false) =>
    createRoot((dispose) => {
      const [counting, setCounting] = createSignal(initially);
      return { count: createSilenceCountdown(counting, () => timeout), setCounting, dispose };
    });

  it.each([
    [5, [3, 2, 1, 0, 0]],
    [10, [5, 4, 3, 2, 1]],
    [2, [1, 0, 0, 0, 0]],
  ])("with a time-out of %i s counts %j", (timeout, expected) => {
    const c = mount(timeout);
    expect(c.count()).toBe(0);
    c.setCounting(true);
    const seen: number[] = [];
    for (let i = 0; i < 5; i += 1) {
      seen.push(c.count());
      vi.advanceTimersByTime(1000);
    }
    expect(seen).toEqual(expected);
    c.dispose();
  });

  it("goes back to 0 when the pause ends or the pill goes, and starts afresh at the next pause", () => {
    const c = mount(6, true);
    vi.advanceTimersByTime(1000);
    expect(c.count()).toBe(2);
    c.setCounting(false);
    expect(c.count()).toBe(0);
    vi.advanceTimersByTime(5000);
    expect(c.count()).toBe(0);
    c.setCounting(true);
    expect(c.count()).toBe(3);
    c.dispose();
    expect(c.count()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("live preview, expanded view", () => {
  it("keeps the whole text of a long result, not only the page on show", () =>
    createRoot((dispose) => {
      const p = createPreviewStore();
      const words = Array.from({ length: 70 }, (_, i) => `w${i + 1}`).join(" ");
      p.handleSegment(words, true);
      expect(p.text().split(" ")).toHaveLength(30);
      expect(p.fullText()).toBe(words);
      p.reset();
      expect(p.fullText()).toBe("");
      dispose();
    }));
});
