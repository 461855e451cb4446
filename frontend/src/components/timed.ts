// Small timer-backed helpers shared by buttons and notices.
import { createSignal, type Accessor } from "solid-js";
import { writeClipboardText } from "../services/systemCommands";

/** A value that falls back to its initial one `durationMs` after each `setFor`. */
export function createTimedValue<T>(initial: T, durationMs: number) {
  const [value, setValue] = createSignal<T>(initial);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cleanup = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const setFor = (next: T) => {
    cleanup();
    setValue(() => next);
    timer = setTimeout(() => {
      timer = null;
      setValue(() => initial);
    }, durationMs);
  };
  return { value, setFor, cleanup };
}

export type CopyWithFeedback = (text: string) => Promise<boolean>;

// The output pipeline installs its own copy (with the clipboard fallbacks of each
// platform); until then the clipboard service is written directly.
let copyImpl: CopyWithFeedback = async (text) => {
  await writeClipboardText(text);
  return true;
};

export function setCopyWithFeedback(fn: CopyWithFeedback): void {
  copyImpl = fn;
}

export function copyWithFeedback(text: string): Promise<boolean> {
  return copyImpl(text);
}

export function useCopyFeedback({ feedbackDuration = 2000 }: { feedbackDuration?: number } = {}) {
  const timed = createTimedValue(false, feedbackDuration);
  const copy = async (text: string) => {
    try {
      const ok = await copyWithFeedback(text);
      if (ok === false) throw new Error("copy refused");
      timed.setFor(true);
    } catch (err) {
      console.error("Failed to copy:", err);
    }
  };
  return { isCopied: timed.value as Accessor<boolean>, copy, cleanup: timed.cleanup };
}

export function useKeyedCopyFeedback({
  feedbackDuration = 2000,
}: { feedbackDuration?: number } = {}) {
  const timed = createTimedValue("", feedbackDuration);
  const copy = async (key: string, text: string) => {
    try {
      const ok = await copyWithFeedback(text);
      if (ok === false) throw new Error("copy refused");
      timed.setFor(key);
    } catch (err) {
      console.error(`[Clipboard] Failed to copy ${key}:`, err);
      timed.setFor(`${key}:error`);
    }
  };
  return { copiedKey: timed.value as Accessor<string>, copy, cleanup: timed.cleanup };
}

/** Fades a part out after `delay` ms without the pointer over it. */
export function createFadeOnIdle({ delay = 5000 }: { delay?: number } = {}) {
  const [fading, setFading] = createSignal(false);
  const [hovered, setHovered] = createSignal(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const startFade = () => {
    setFading(false);
    clear();
    timer = setTimeout(() => {
      timer = null;
      if (!hovered()) setFading(true);
    }, delay);
  };
  const handleEnter = () => {
    setHovered(true);
    setFading(false);
    clear();
  };
  const handleLeave = () => {
    setHovered(false);
    startFade();
  };
  const reset = () => {
    setHovered(false);
    setFading(false);
    clear();
  };
  return { fading, hovered, startFade, handleEnter, handleLeave, reset, cleanup: clear };
}
