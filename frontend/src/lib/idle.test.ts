import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { HIDDEN_MARK, pauseAnimationsWhenHidden } from "./pauseWhenHidden";
import { PULSE_STEPS, PULSE_TICK_MS, PULSES, steppedPulse } from "./steppedPulse";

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
  it("change in the same tick, through the same few steps every period", () => {
    const a = document.createElement("span");
    const b = document.createElement("span");
    const stopA = steppedPulse(a, "ping");
    const stopB = steppedPulse(b, "breathe");
    expect(vi.getTimerCount()).toBe(1);
    const period = PULSE_STEPS;
    const looks: string[] = [];
    for (let i = 0; i < 2 * period; i++) {
      looks.push(`${a.style.transform} ${a.style.opacity}`);
      expect(Number(b.style.opacity)).toBeGreaterThanOrEqual(0.35);
      expect(Number(b.style.opacity)).toBeLessThanOrEqual(1);
      vi.advanceTimersByTime(PULSE_TICK_MS);
    }
    // Different steps, the full dot among them, and the second period repeats the first.
    expect(new Set(looks).size).toBe(period);
    expect(looks).toContain("scale(1.000) 1.000");
    expect(looks.slice(period)).toEqual(looks.slice(0, period));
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
    expect(PULSES.breathe.look(1 / 3).opacity).toBe("0.350");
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
