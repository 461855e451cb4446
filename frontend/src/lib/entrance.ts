// The timed entrance of the page's parts; each part fades in when its flag turns true.
import { createRoot, createSignal, type Accessor } from "solid-js";

export const ENTRANCE_FLAGS = [
  "buttonReady",
  "sonarActive",
  "brandingReady",
  "topRightReady",
  "subtitleReady",
  "bottomLeftReady",
  "bottomCenterReady",
  "versionReady",
  "bannersReady",
] as const;

export type EntranceFlag = (typeof ENTRANCE_FLAGS)[number];

/** When each flag turns on, in milliseconds from the start of the sequence. */
export const ENTRANCE_TIMES: Record<EntranceFlag, number> = {
  buttonReady: 100,
  sonarActive: 450,
  brandingReady: 600,
  topRightReady: 1100,
  subtitleReady: 1300,
  bottomLeftReady: 1100 + 120,
  bottomCenterReady: 1100 + 240,
  versionReady: 1100 + 360,
  bannersReady: 1100 + 360 + 200,
};

const signals = createRoot(() => {
  const out = {} as Record<EntranceFlag, [Accessor<boolean>, (v: boolean) => void]>;
  for (const flag of ENTRANCE_FLAGS) out[flag] = createSignal(false);
  return out;
});

export const entrance = Object.fromEntries(ENTRANCE_FLAGS.map((f) => [f, signals[f][0]])) as Record<
  EntranceFlag,
  Accessor<boolean>
>;

/** Starts the sequence; returns a function that cancels the timers still pending. */
export function startEntrance(): () => void {
  for (const flag of ENTRANCE_FLAGS) signals[flag][1](false);
  const timers = ENTRANCE_FLAGS.map((flag) =>
    setTimeout(() => signals[flag][1](true), ENTRANCE_TIMES[flag]),
  );
  return () => timers.forEach(clearTimeout);
}
