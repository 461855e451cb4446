// The chips of the last delivered dictation (raw text, transformed text, each route that
// ran, the speed), the projection of the chip under the pointer, and the one-time peek
// that shows the chips to a new user.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";
import type { TranslationKey } from "../../i18n";
import type { LastRun } from "../../recording/textPipeline";

export interface Chip {
  key: string;
  label: string;
  icon: string;
  /** What hovering shows and clicking copies; null for chips without text. */
  text: string | null;
  clickable: boolean;
}

const ACTION_CHIP: Record<string, { label: TranslationKey; icon: string }> = {
  copy_to_clipboard: { label: "toast.copied", icon: "clipboard" },
  paste_at_cursor: { label: "toast.pasted", icon: "paste" },
  save_as_file: { label: "toast.saved", icon: "save" },
};

const seconds = (n: number) => `${n.toFixed(1)}s`;

export function speedLabel(speed: NonNullable<LastRun["speed"]>): string {
  if (speed.transformSeconds === null) return seconds(speed.transcriptionSeconds);
  return [speed.transcriptionSeconds, speed.transformSeconds, speed.totalSeconds]
    .map(seconds)
    .join(" · ");
}

export function buildChips(run: LastRun | null, t: (key: TranslationKey) => string): Chip[] {
  if (!run) return [];
  const chips: Chip[] = [
    {
      key: "raw",
      label: t("lastRun.rawTranscript"),
      icon: "file-text",
      text: run.raw,
      clickable: run.raw !== "",
    },
  ];
  if (run.transformed !== null && run.transformed !== run.raw) {
    chips.push({
      key: "transformed",
      label: t("toast.transformed"),
      icon: "premium",
      text: run.transformed,
      clickable: run.transformed !== "",
    });
  }
  for (const action of run.actions) {
    const spec = ACTION_CHIP[action];
    if (!spec) continue;
    chips.push({
      key: action,
      label: t(spec.label),
      icon: spec.icon,
      text: run.output,
      clickable: run.output !== "",
    });
  }
  if (run.speed)
    chips.push({
      key: "speed",
      label: speedLabel(run.speed),
      icon: "timer",
      text: null,
      clickable: false,
    });
  return chips;
}

// ------------------------------------------------------------- projection

export const PROJECTION_GRACE_MS = 40;

export interface Projection {
  label: string;
  text: string;
}

const [rightProjection, setRightProjection] = createSignal<Projection | null>(null);
export { rightProjection };
let clearTimer: ReturnType<typeof setTimeout> | undefined;

export function projectChip(p: Projection): void {
  clearTimeout(clearTimer);
  setRightProjection(p);
}

/** Clears the projection shortly after, unless another chip takes it first (no flicker). */
export function releaseChip(): void {
  clearTimeout(clearTimer);
  clearTimer = setTimeout(() => setRightProjection(null), PROJECTION_GRACE_MS);
}

export function clearProjection(): void {
  clearTimeout(clearTimer);
  setRightProjection(null);
}

// ------------------------------------------------------------ history peek

export const HISTORY_PEEK_KEY = "murmurline_history_peek_shown";
export const peekTiming = { delayMs: 5000, showMs: 3500 };

const readFlag = () => {
  try {
    return localStorage.getItem(HISTORY_PEEK_KEY) === "true";
  } catch {
    return false;
  }
};
const writeFlag = () => {
  try {
    localStorage.setItem(HISTORY_PEEK_KEY, "true");
  } catch {
    // No storage: the peek may show again next time.
  }
};

/**
 * Shows the chips once, 5 s after the first result with chips while no toast is up, for
 * 3.5 s. `eligible` is that condition; when it stops holding the peek is called off.
 */
export function createHistoryPeek(eligible: Accessor<boolean>) {
  const [shown, setShown] = createSignal(readFlag());
  const [peeking, setPeeking] = createSignal(false);
  let wait: ReturnType<typeof setTimeout> | undefined;
  let hide: ReturnType<typeof setTimeout> | undefined;
  const cancel = () => {
    clearTimeout(wait);
    clearTimeout(hide);
    wait = hide = undefined;
    setPeeking(false);
  };
  const markShown = () => {
    setShown(true);
    writeFlag();
  };

  createEffect(
    on([eligible, shown], ([ok, done]) => {
      if (!ok || done) {
        cancel();
        return;
      }
      if (wait !== undefined || hide !== undefined) return;
      wait = setTimeout(() => {
        wait = undefined;
        setPeeking(true);
        hide = setTimeout(() => {
          hide = undefined;
          setPeeking(false);
          markShown();
        }, peekTiming.showMs);
      }, peekTiming.delayMs);
    }),
  );

  const forget = () => setShown(false);
  window.addEventListener("ftue-reset", forget);
  window.addEventListener("history-peek-reset", forget);
  onCleanup(() => {
    cancel();
    window.removeEventListener("ftue-reset", forget);
    window.removeEventListener("history-peek-reset", forget);
  });

  return {
    peeking,
    /** The pointer found the chips by itself: no peek needed any more. */
    pointerEntered: () => {
      if (!shown()) markShown();
    },
  };
}
