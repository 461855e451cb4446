// The open-mic status pill's number: the seconds left until the native side cuts the
// segment. The pause is reported at half the silence time-out, so the count starts at
// ceil(timeout / 2) and drops by one each second.
import { createEffect, createSignal, on, onCleanup, type Accessor } from "solid-js";

export const COUNTDOWN_TICK_MS = 1000;

export function silenceCountdownStart(timeoutSeconds: number): number {
  return Math.ceil(timeoutSeconds / 2);
}

export function createSilenceCountdown(
  isCounting: Accessor<boolean>,
  timeoutSeconds: Accessor<number>,
) {
  const [count, setCount] = createSignal(0);
  let timer: ReturnType<typeof setInterval> | undefined;
  const stop = () => {
    clearInterval(timer);
    timer = undefined;
  };
  createEffect(
    on(isCounting, (counting) => {
      stop();
      if (!counting) {
        setCount(0);
        return;
      }
      setCount(silenceCountdownStart(timeoutSeconds()));
      timer = setInterval(() => {
        const next = Math.max(0, count() - 1);
        setCount(next);
        if (next === 0) stop();
      }, COUNTDOWN_TICK_MS);
    }),
  );
  onCleanup(() => {
    stop();
    setCount(0);
  });
  return count;
}
