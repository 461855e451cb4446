// The dots that pulse for as long as a state lasts, often for hours (the offline banner's,
// the model selector's "no model yet"), are drawn in three steps of a 2 s period from one
// shared timer rather than as CSS animations. A running CSS animation keeps WebKit's display
// link ticking at the screen's rate in both processes and repaints on every tick; on a machine
// without a GPU that costs a good part of a core for a few pixels. Each repaint of a dot,
// however small, costs a fixed few milliseconds across the web and UI processes, so the figure
// that matters is the number of repaints: every dot on screen changes in the same tick (one
// repaint for all of them), three steps a period still read as a pulse (the dot, then grown
// and fading, then faint; dimmed, then coming back), and nothing runs while the window is
// hidden or minimised, or once no dot is left. (Four steps a period cost 0.8 % of a core more
// than three on the idle main screen without a GPU, see bench/app/README.md.)

export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEPS = 3;
export const PULSE_TICK_MS = Math.round(PULSE_PERIOD_MS / PULSE_STEPS);

export interface PulseLook {
  transform?: string;
  opacity: string;
}

export interface Pulse {
  /** The dot at `phase` (0 <= phase < 1) of one period. */
  look(phase: number): PulseLook;
}

const easeOut = (p: number) => 1 - (1 - p) * (1 - p);
const easeInOut = (p: number) => (1 - Math.cos(Math.PI * p)) / 2;

export const PULSES = {
  /** Grows by a third and fades out, then starts again. */
  ping: {
    look: (p: number) => {
      const e = easeOut(p);
      return { transform: `scale(${(1 + 0.35 * e).toFixed(3)})`, opacity: (1 - e).toFixed(3) };
    },
  },
  /** Dims to a third by a third of the period, and comes back. */
  breathe: {
    look: (p: number) => ({
      opacity: (1 - 0.65 * easeInOut(p < 1 / 3 ? 3 * p : 1.5 * (1 - p))).toFixed(3),
    }),
  },
} satisfies Record<string, Pulse>;

export type PulseKind = keyof typeof PULSES;

const members = new Map<HTMLElement, Pulse>();
let timer: ReturnType<typeof setInterval> | null = null;
let listening = false;
// Ticks so far: every dot shows the same steps of its period (the full dot among them),
// however late the timer fires.
let step = 0;

function paint(el: HTMLElement, pulse: Pulse, at: number): void {
  const look = pulse.look((at % PULSE_STEPS) / PULSE_STEPS);
  if (look.transform !== undefined) el.style.transform = look.transform;
  el.style.opacity = look.opacity;
}

function tick(): void {
  const at = step++;
  for (const [el, pulse] of members) paint(el, pulse, at);
}

function hidden(): boolean {
  return typeof document !== "undefined" && document.visibilityState === "hidden";
}

function sync(): void {
  const run = members.size > 0 && !hidden();
  if (run && timer === null) {
    tick();
    timer = setInterval(tick, PULSE_TICK_MS);
  } else if (!run && timer !== null) {
    clearInterval(timer);
    timer = null;
  }
  const listen = members.size > 0;
  if (listen !== listening && typeof document !== "undefined") {
    if (listen) document.addEventListener("visibilitychange", sync);
    else document.removeEventListener("visibilitychange", sync);
    listening = listen;
  }
}

/** Pulses `el` until the returned function is called (e.g. from the owner's onCleanup). */
export function steppedPulse(el: HTMLElement, kind: PulseKind): () => void {
  members.set(el, PULSES[kind]);
  // A dot that joins running dots shows their current step at once.
  if (timer !== null) paint(el, PULSES[kind], step - 1);
  sync();
  return () => {
    members.delete(el);
    sync();
  };
}
