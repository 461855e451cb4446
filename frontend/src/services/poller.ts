export interface PollerOptions {
  intervalMs: number;
  callback: () => void;
  fireOnVisibilityRestore?: boolean;
  label?: string;
}

/** Polls every interval while the document is visible. Returns the stop function. */
export function createPoller({
  intervalMs,
  callback,
  fireOnVisibilityRestore = false,
  label = "Poller",
}: PollerOptions): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;

  const start = () => {
    if (stopped || timer !== null) return;
    timer = setInterval(() => {
      if (document.visibilityState !== "hidden") callback();
    }, intervalMs);
  };
  const clear = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const onVisibility = () => {
    if (document.visibilityState === "hidden") {
      clear();
      console.debug(`[${label}] Paused (tab hidden)`);
    } else {
      start();
      console.debug(`[${label}] Resumed (tab visible)`);
      if (fireOnVisibilityRestore && !stopped) callback();
    }
  };

  document.addEventListener("visibilitychange", onVisibility);
  start();
  return () => {
    stopped = true;
    clear();
    document.removeEventListener("visibilitychange", onVisibility);
    console.debug(`[${label}] Stopped`);
  };
}
