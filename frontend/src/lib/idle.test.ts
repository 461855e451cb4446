import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HIDDEN_MARK, pauseAnimationsWhenHidden } from "./pauseWhenHidden";
import { PULSE_TICK_MS, PULSES, steppedPulse } from "./steppedPulse";

let visibility: DocumentVisibilityState = "visible";
function setVisibility(v: DocumentVisibilityState) {
  visibility = v;
  document.dispatchEvent(new Event("visibilitychange"));
}

beforeEach(() => {
  visibility = "visible";
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("pulsing dots", () => {
  it("change a few times a second, all in the same tick, and come round after a period", () => {
    const a = document.createElement("span");
    const b = document.createElement("span");
    const stopA = steppedPulse(a, "ping");
    const stopB = steppedPulse(b, "breathe");
    expect(vi.getTimerCount()).toBe(1);
    const seen = new Set<string>();
    for (let i = 0; i < 8; i++) {
      vi.advanceTimersByTime(PULSE_TICK_MS);
      seen.add(`${a.style.transform} ${a.style.opacity}`);
    }
    expect(seen.size).toBeGreaterThanOrEqual(6);
    expect(Number(b.style.opacity)).toBeGreaterThanOrEqual(0.35);
    expect(Number(b.style.opacity)).toBeLessThanOrEqual(1);
    stopA();
    stopB();
    expect(vi.getTimerCount()).toBe(0);
  });

  it("stand still while the window is hidden and go on when it is back", () => {
    const dot = document.createElement("span");
    const stop = steppedPulse(dot, "ping");
    setVisibility("hidden");
    expect(vi.getTimerCount()).toBe(0);
    const frozen = dot.style.opacity;
    vi.advanceTimersByTime(5 * PULSE_TICK_MS + 10);
    expect(dot.style.opacity).toBe(frozen);
    setVisibility("visible");
    expect(vi.getTimerCount()).toBe(1);
    stop();
    // No dot left: a later visibility change starts nothing.
    setVisibility("hidden");
    setVisibility("visible");
    expect(vi.getTimerCount()).toBe(0);
  });

  it("keep the looks of the old animations at their ends", () => {
    expect(PULSES.ping.look(0)).toEqual({ transform: "scale(1.000)", opacity: "1.000" });
    expect(Number(PULSES.ping.look(0.999).opacity)).toBeLessThan(0.01);
    expect(PULSES.breathe.look(0.5).opacity).toBe("0.350");
    expect(PULSES.breathe.look(0).opacity).toBe("1.000");
  });
});

describe("animations of a hidden window", () => {
  it("are paused through the root mark while the document is hidden", () => {
    const stop = pauseAnimationsWhenHidden(document);
    expect(document.documentElement.hasAttribute(HIDDEN_MARK)).toBe(false);
    setVisibility("hidden");
    expect(document.documentElement.hasAttribute(HIDDEN_MARK)).toBe(true);
    setVisibility("visible");
    expect(document.documentElement.hasAttribute(HIDDEN_MARK)).toBe(false);
    stop();
  });
});
