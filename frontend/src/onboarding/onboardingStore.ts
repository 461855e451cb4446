// Progress of the first-start wizard, kept in local storage so an interrupted wizard
// resumes where it was left until it is completed or skipped.
import { createRoot, createSignal, type Accessor } from "solid-js";

export const ONBOARDING_KEY = "murmurline_onboarding";
/** Marks other screens keep of what they have already shown once; a reset forgets them. */
export const FTUE_KEYS = [
  ONBOARDING_KEY,
  "murmurline_has_transcribed",
  "murmurline_history_peek_shown",
] as const;

export interface OnboardingState {
  completed: boolean;
  currentStep: number;
  skipped: boolean;
}

export const DEFAULT_ONBOARDING: OnboardingState = {
  completed: false,
  currentStep: 0,
  skipped: false,
};

type Storage = Pick<globalThis.Storage, "getItem" | "setItem" | "removeItem">;

/** The stored state; anything unreadable, unparsable or of the wrong shape gives the default. */
export function readOnboarding(storage: Storage | null): OnboardingState {
  try {
    const raw = storage?.getItem(ONBOARDING_KEY);
    if (!raw) return { ...DEFAULT_ONBOARDING };
    const v = JSON.parse(raw) as Partial<OnboardingState> | null;
    if (!v || typeof v !== "object") return { ...DEFAULT_ONBOARDING };
    const step =
      typeof v.currentStep === "number" && Number.isInteger(v.currentStep) && v.currentStep >= 0
        ? v.currentStep
        : 0;
    return { completed: v.completed === true, currentStep: step, skipped: v.skipped === true };
  } catch {
    return { ...DEFAULT_ONBOARDING };
  }
}

function defaultStorage(): Storage | null {
  try {
    return typeof window === "undefined" ? null : window.localStorage;
  } catch {
    return null;
  }
}

export interface OnboardingStore {
  state: Accessor<OnboardingState>;
  shouldShow: Accessor<boolean>;
  nextStep(): void;
  prevStep(): void;
  complete(): void;
  skip(): void;
  reset(): void;
}

export function createOnboardingStore(storage: Storage | null = defaultStorage()): OnboardingStore {
  const [state, setState] = createSignal<OnboardingState>(readOnboarding(storage));
  const save = (next: OnboardingState) => {
    setState(next);
    try {
      storage?.setItem(ONBOARDING_KEY, JSON.stringify(next));
    } catch {
      // Unsaved then: the wizard simply shows again at the next start.
    }
  };
  return {
    state,
    shouldShow: () => !state().completed,
    nextStep: () => save({ ...state(), currentStep: state().currentStep + 1 }),
    prevStep: () => save({ ...state(), currentStep: Math.max(0, state().currentStep - 1) }),
    complete: () => save({ completed: true, currentStep: 0, skipped: false }),
    skip: () => save({ completed: true, currentStep: 0, skipped: true }),
    reset() {
      save({ ...DEFAULT_ONBOARDING });
      for (const key of FTUE_KEYS) {
        try {
          storage?.removeItem(key);
        } catch {
          // Ignored: the mark stays, nothing else depends on it.
        }
      }
      if (typeof window !== "undefined") window.dispatchEvent(new Event("ftue-reset"));
    },
  };
}

export const onboardingStore: OnboardingStore = createRoot(() => createOnboardingStore());

export type WizardStep = "welcome" | "permissions" | "model" | "ready" | "open-mic";

/** Why the hotkey would need the window's focus on Linux, as far as the page knows. */
export interface HotkeyReach {
  /** Windows Subsystem for Linux: global shortcuts reach only the focused window. */
  wsl: boolean;
  /** The global registration failed: the page binding is the only trigger left. */
  registrationFailed: boolean;
}

/**
 * The wizard's steps for a web-view platform string ("Linux x86_64", "MacIntel", "Win32").
 * The open-mic step tells the user that the hotkey works only while the window has the
 * focus, and switches to open mic: on Linux that holds only under WSL or after the global
 * registration failed, so only then is the step there (a registered hotkey reaches every
 * window, and push-to-talk stays).
 */
export function onboardingSteps(
  platform: string,
  reach: HotkeyReach = { wsl: false, registrationFailed: false },
): WizardStep[] {
  const mac = platform.startsWith("Mac");
  const openMic = platform.startsWith("Linux") && (reach.wsl || reach.registrationFailed);
  return [
    "welcome",
    ...(mac ? (["permissions"] as const) : []),
    "model",
    "ready",
    ...(openMic ? (["open-mic"] as const) : []),
  ];
}
