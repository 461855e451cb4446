import { createRoot, createSignal } from "solid-js";

const [authReady, setAuthReadySignal] = createRoot(() => createSignal(false));
const waiters = new Set<() => void>();

/** False at load; true once the account service has finished (or failed, or timed out). */
export { authReady };

export function setAuthReady(): void {
  if (authReady()) return;
  setAuthReadySignal(true);
  for (const wake of [...waiters]) wake();
  waiters.clear();
}

/** True as soon as sign-in is ready; after `limitMs`, whatever it is then. */
export function waitForAuthReady(limitMs: number): Promise<boolean> {
  if (authReady()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const wake = () => {
      clearTimeout(timer);
      resolve(true);
    };
    const timer = setTimeout(() => {
      waiters.delete(wake);
      resolve(authReady());
    }, limitMs);
    waiters.add(wake);
  });
}

export function resetAuthReadyForTests(): void {
  setAuthReadySignal(false);
  waiters.clear();
}
