// The first-start wizard's state machine: its steps for this platform, the step shown, the
// consent it stores, the permission requests (Mac), the skip confirmation, and the keys that
// go on (Enter, Space) or ask to skip (Escape). The steps themselves are onboardingStore.ts.
import { createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { formatHotkey, hotkeyAliases, hotkeyRegisterError, hotkeyStore } from "../hotkeys/hotkeys";
import { detectWsl } from "../hotkeys/platform";
import { startupServices } from "../stores/startupHooks";
import { accessibility } from "../recording/accessibility";
import { getPlatformInfo } from "../services/platform";
import { useSettings } from "../stores/settings";
import { reportFirstRun, useMicPermission } from "./micPermission";
import {
  onboardingSteps,
  onboardingStore,
  type OnboardingStore,
  type WizardStep,
} from "./onboardingStore";

export const onboardingTiming = { pastePollMs: 1500, pastePollLimitMs: 20000 };

/** Keys from these elements belong to them: Enter on a focused button presses only that button. */
const OWN_KEYS = "input, button, a, textarea, select, [role='button'], [role='switch']";

export interface WizardOptions {
  onOpenDownloadModal?: () => void;
  isModalOpen: () => boolean;
  /** The web view's platform string. */
  platform: string;
  store?: OnboardingStore;
}

/** The paste permission (Mac): asked, else its settings opened and watched for a while. */
function createPastePermission() {
  const [restartNote, setRestartNote] = createSignal(false);
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let limitTimer: ReturnType<typeof setTimeout> | null = null;
  const stopPastePoll = () => {
    if (pollTimer !== null) clearInterval(pollTimer);
    if (limitTimer !== null) clearTimeout(limitTimer);
    pollTimer = null;
    limitTimer = null;
  };
  async function grantPaste(): Promise<void> {
    setRestartNote(false);
    if (await accessibility.requestAccessibilityPermission()) return;
    await accessibility.openAccessibilitySettings();
    stopPastePoll();
    pollTimer = setInterval(() => {
      void accessibility.checkAccessibilityPermission().then((ok) => {
        if (!ok) return;
        stopPastePoll();
        setRestartNote(false);
      });
    }, onboardingTiming.pastePollMs);
    limitTimer = setTimeout(() => {
      stopPastePoll();
      if (!accessibility.isAccessibilityGranted()) setRestartNote(true);
    }, onboardingTiming.pastePollLimitMs);
  }
  return { restartNote, grantPaste, stopPastePoll };
}

/** The selected speech model and whether it is on disk (null: not known yet). */
function selectedModel() {
  const models = () => startupServices().modelStore;
  const selected = () => models().selectedModel();
  // The store's own answer for the selected model, the same the selector and the dialog give;
  // a store that cannot say answers through its presence flag.
  const onDisk = (): boolean | null => {
    const m = models();
    const id = selected();
    if (!m.isOnDisk || !id) return m.modelExists();
    return m.isOnDisk(id);
  };
  return { models, selected, onDisk };
}

export function createWizard(o: WizardOptions) {
  const store = o.store ?? onboardingStore;
  const settings = useSettings();
  const mac = o.platform.startsWith("Mac");
  const linux = o.platform.startsWith("Linux");
  // The WSL answer and the end of a failing registration (its retries run on after start-up)
  // can come while the wizard shows; either only adds the last step, never moves the others.
  const [wsl, setWsl] = createSignal(getPlatformInfo().isWsl);
  const steps = createMemo(() =>
    onboardingSteps(o.platform, { wsl: wsl(), registrationFailed: hotkeyRegisterError() !== null }),
  );
  const mic = useMicPermission(() => mac);

  const [visible, setVisible] = createSignal(false);
  const [telemetry, setTelemetry] = createSignal(true);
  const [confirmSkip, setConfirmSkip] = createSignal(false);
  const [choseClipboard, setChoseClipboard] = createSignal(false);
  const paste = createPastePermission();
  let consentSaved = false;

  const index = () => Math.min(store.state().currentStep, steps().length - 1);
  const step = (): WizardStep => steps()[index()] ?? "welcome";
  const isLast = () => index() >= steps().length - 1;

  async function saveConsent(): Promise<void> {
    if (consentSaved) return;
    consentSaved = true;
    try {
      await settings.updateSetting("telemetry_enabled", telemetry());
      // The change would travel with the next batch, after the first-run report; an
      // opt-out must be stored before the report is asked for, or its events still go.
      if (!(await settings.flushPendingPatch()))
        throw new Error("the settings patch was not stored");
    } catch (err) {
      console.error("[Onboarding] Failed to persist telemetry consent", err);
      return;
    }
    await reportFirstRun();
  }

  let advancing = false;
  async function next(): Promise<void> {
    if (advancing) return;
    advancing = true;
    try {
      if (step() === "welcome") await saveConsent();
      if (step() === "open-mic")
        await settings.updateSetting("recording_mode", "open_mic").catch(() => undefined);
      if (isLast()) store.complete();
      else store.nextStep();
    } finally {
      advancing = false;
    }
  }

  async function skip(): Promise<void> {
    setConfirmSkip(false);
    await saveConsent();
    store.skip();
  }

  const onKey = (e: KeyboardEvent) => {
    if (o.isModalOpen() || confirmSkip()) return;
    if (e.key === "Escape") {
      if (index() > 0) setConfirmSkip(true);
      return;
    }
    if (e.key !== "Enter" && e.key !== " ") return;
    // A chord with Space (the dictation hotkey) is no "Next".
    if (e.ctrlKey || e.metaKey || e.altKey) return;
    const from = e.target instanceof Element ? e.target : null;
    if (from?.closest(OWN_KEYS)) return;
    e.preventDefault();
    void next();
  };

  onMount(() => {
    requestAnimationFrame(() => setVisible(true));
    if (linux && !wsl()) void detectWsl().then((answer) => answer && setWsl(true));
    window.addEventListener("keydown", onKey);
    if (mac) {
      void mic.refreshMicPermission();
      void accessibility.checkAccessibilityPermission();
    }
  });
  onCleanup(() => {
    window.removeEventListener("keydown", onKey);
    paste.stopPastePoll();
  });

  return {
    ...{
      steps,
      index,
      step,
      isLast,
      visible,
      telemetry,
      setTelemetry,
      confirmSkip,
      setConfirmSkip,
    },
    hasOpenMicStep: () => steps().includes("open-mic"),
    ...{ next, skip, back: () => store.prevStep(), mic, choseClipboard },
    restartNote: paste.restartNote,
    grantPaste: paste.grantPaste,
    async useClipboard(): Promise<void> {
      await settings.updateSetting("output_to", ["copy_to_clipboard"]).catch(() => undefined);
      setChoseClipboard(true);
    },
    async grantMic(): Promise<void> {
      const status = await mic.requestMicPermission();
      if (status === "denied" || status === "restricted") await mic.openMicSettings();
    },
    ...selectedModel(),
    hotkeyText: () =>
      formatHotkey(hotkeyStore.state().currentHotkey, { aliases: hotkeyAliases.aliases() }),
    openDownload: () => {
      o.onOpenDownloadModal?.();
      void next();
    },
    openDownloadModal: () => o.onOpenDownloadModal?.(),
  };
}

export type Wizard = ReturnType<typeof createWizard>;
