import { describe, expect, it, vi } from "vitest";
import { createRoot } from "solid-js";
import {
  createOnboardingStore,
  FTUE_KEYS,
  ONBOARDING_KEY,
  onboardingSteps,
  readOnboarding,
} from "./onboardingStore";

function memoryStorage(initial: Record<string, string> = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  };
}

describe("onboarding steps", () => {
  const registered = { wsl: false, registrationFailed: false };
  it.each([
    ["Linux x86_64", registered, ["welcome", "model", "ready"]],
    [
      "Linux x86_64",
      { wsl: true, registrationFailed: false },
      ["welcome", "model", "ready", "open-mic"],
    ],
    [
      "Linux x86_64",
      { wsl: false, registrationFailed: true },
      ["welcome", "model", "ready", "open-mic"],
    ],
    ["MacIntel", registered, ["welcome", "permissions", "model", "ready"]],
    [
      "MacIntel",
      { wsl: false, registrationFailed: true },
      ["welcome", "permissions", "model", "ready"],
    ],
    ["Win32", { wsl: true, registrationFailed: true }, ["welcome", "model", "ready"]],
    ["", registered, ["welcome", "model", "ready"]],
  ])("%j with %j gives %j", (platform, reach, steps) =>
    expect(onboardingSteps(platform, reach)).toEqual(steps),
  );
});

describe("stored onboarding state", () => {
  const fresh = { completed: false, currentStep: 0, skipped: false };
  it.each([
    ["absent", undefined, fresh],
    ["corrupt JSON", "{not json", fresh],
    ["null", "null", fresh],
    ["a number", "7", fresh],
    ["a negative or broken step", '{"completed":false,"currentStep":-2}', fresh],
    [
      "a saved step",
      '{"completed":false,"currentStep":2,"skipped":false}',
      { ...fresh, currentStep: 2 },
    ],
    [
      "a skipped wizard",
      '{"completed":true,"currentStep":0,"skipped":true}',
      { completed: true, currentStep: 0, skipped: true },
    ],
  ])("%s", (_, raw, expected) => {
    const storage = memoryStorage(raw === undefined ? {} : { [ONBOARDING_KEY]: raw });
    expect(readOnboarding(storage)).toEqual(expected);
  });

  it("reads the default when the storage itself throws", () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => undefined,
      removeItem: () => undefined,
    };
    expect(readOnboarding(broken)).toEqual(fresh);
  });
});

describe("onboarding store", () => {
  it("moves, saves each move, and never goes below step 0", () => {
    const storage = memoryStorage();
    createRoot((dispose) => {
      const store = createOnboardingStore(storage);
      store.prevStep();
      expect(store.state().currentStep).toBe(0);
      store.nextStep();
      store.nextStep();
      expect(JSON.parse(storage.data.get(ONBOARDING_KEY)!)).toEqual({
        completed: false,
        currentStep: 2,
        skipped: false,
      });
      // A new page resumes where this one stopped.
      expect(createOnboardingStore(storage).state().currentStep).toBe(2);
      store.skip();
      expect(store.shouldShow()).toBe(false);
      expect(JSON.parse(storage.data.get(ONBOARDING_KEY)!)).toEqual({
        completed: true,
        currentStep: 0,
        skipped: true,
      });
      store.complete();
      expect(store.state()).toEqual({ completed: true, currentStep: 0, skipped: false });
      dispose();
    });
  });

  it("keeps working when saving fails", () => {
    const storage = {
      ...memoryStorage(),
      setItem: () => {
        throw new Error("quota");
      },
    };
    createRoot((dispose) => {
      const store = createOnboardingStore(storage);
      expect(() => store.nextStep()).not.toThrow();
      expect(store.state().currentStep).toBe(1);
      dispose();
    });
  });

  it("reset forgets the wizard and the one-time marks, and announces it", () => {
    const storage = memoryStorage({
      [ONBOARDING_KEY]: '{"completed":true,"currentStep":0,"skipped":true}',
      murmurline_has_transcribed: "true",
      murmurline_history_peek_shown: "true",
      murmurline_locale: "en",
    });
    const heard = vi.fn();
    window.addEventListener("ftue-reset", heard);
    createRoot((dispose) => {
      const store = createOnboardingStore(storage);
      store.reset();
      expect(store.shouldShow()).toBe(true);
      dispose();
    });
    window.removeEventListener("ftue-reset", heard);
    for (const key of FTUE_KEYS) expect(storage.data.has(key)).toBe(false);
    expect(storage.data.get("murmurline_locale")).toBe("en");
    expect(heard).toHaveBeenCalledTimes(1);
  });
});
