import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import { createPreviewStore } from "./previewStore";

const words = (from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => `w${from + i}`).join(" ");

describe("live preview", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns one page per segment and keeps the rest for the next segment", () =>
    createRoot((dispose) => {
      const p = createPreviewStore();
      p.handleSegment(words(1, 70), false);
      expect(p.text()).toBe(words(1, 30));
      vi.advanceTimersByTime(1800);
      expect(p.text()).toBe(words(31, 60));
      vi.advanceTimersByTime(5000);
      expect(p.text()).toBe(words(31, 60));
      p.handleSegment(words(1, 70), false);
      vi.advanceTimersByTime(1800);
      expect(p.text()).toBe(words(61, 70));
      p.cleanup();
      dispose();
    }));

  it("shows the first page of a final result and hides 10.5 s later", () =>
    createRoot((dispose) => {
      const p = createPreviewStore();
      p.handleSegment(words(1, 70), true);
      expect(p.text()).toBe(words(1, 30));
      vi.advanceTimersByTime(10_499);
      expect(p.isVisible()).toBe(true);
      vi.advanceTimersByTime(1);
      expect(p.isVisible()).toBe(false);
      expect(p.text()).toBe("");
      dispose();
    }));
});
