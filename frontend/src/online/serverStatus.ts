// Can the maker's service and the internet be reached? An outage is declared only after
// it has lasted through a grace period, except on the very first check. While the window is
// hidden or minimised nobody sees the outcome: an outage is then checked once a minute
// instead of every 10 s, and once at once when the window is shown again, so what the page
// shows is fresh.
import { batch, createRoot, createSignal } from "solid-js";
import { apiFetch } from "../services/apiFetch";
import { isInShell } from "../services/ipc";
import { nativeFetch } from "../services/bridge";
import { getApiBase } from "../services/endpoints";
import { CONNECTIVITY_HOSTS } from "../config";

export const SERVER_STATUS_TIMING = {
  offlinePollMs: 10_000,
  hiddenOfflinePollMs: 60_000,
  onlinePollMs: 900_000,
  graceMs: 10_000,
  healthTimeoutMs: 8_000,
  probeTimeoutMs: 3_000,
};

export interface ServerStatus {
  online: boolean;
  internetOnline: boolean;
  lastChecked: number | null;
  hasChecked: boolean;
}

type Known = "unknown" | "online" | "offline";

async function withAbort<T>(ms: number, run: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    return await run(controller.signal);
  } finally {
    clearTimeout(timer);
  }
}

/**
 * One connectivity probe: resolves on any response, rejects when none came. Inside the shell
 * it runs natively (the HTTP scope admits exactly the two probe URLs), as a no-CORS request
 * would: nothing of the response is read and its body is let go at once. Made by the web view
 * it would have the web engine's network process load TLS and the system's certificate store
 * and keep them for the life of the program.
 */
export async function probe(url: string, signal: AbortSignal): Promise<void> {
  if (isInShell()) {
    const response = await nativeFetch(url, { method: "HEAD", signal });
    await response.body?.cancel().catch(() => undefined);
    return;
  }
  await fetch(url, { method: "HEAD", mode: "no-cors", cache: "no-store", signal });
}

export interface ServerStatusDeps {
  health?: () => Promise<boolean>;
  internet?: () => Promise<boolean>;
  hosts?: readonly string[];
  /** Whether the window is hidden (default: the document's visibility). */
  hidden?: () => boolean;
  /** Where visibility changes are announced (default: the document). */
  visibility?: EventTarget;
}

export function createServerStatusStore(deps: ServerStatusDeps = {}) {
  // One signal per field: a check whose answer is the last one's writes only `lastChecked`,
  // which nothing on screen reads, so a poll of an outage that goes on re-renders nothing.
  const [online, setOnline] = createSignal(false);
  const [internetOnline, setInternetOnline] = createSignal(true);
  const [lastChecked, setLastChecked] = createSignal<number | null>(null);
  const [hasChecked, setHasChecked] = createSignal(false);
  const status = (): ServerStatus => ({
    online: online(),
    internetOnline: internetOnline(),
    lastChecked: lastChecked(),
    hasChecked: hasChecked(),
  });
  const patch = (p: Partial<ServerStatus>) =>
    batch(() => {
      if (p.online !== undefined) setOnline(p.online);
      if (p.internetOnline !== undefined) setInternetOnline(p.internetOnline);
      if (p.lastChecked !== undefined) setLastChecked(p.lastChecked);
      if (p.hasChecked !== undefined) setHasChecked(p.hasChecked);
    });
  let known: Known = "unknown";
  let interval: ReturnType<typeof setInterval> | null = null;
  let intervalMs = 0;
  let grace: ReturnType<typeof setTimeout> | null = null;
  const reconnectListeners = new Set<() => void>();

  const hosts = deps.hosts ?? CONNECTIVITY_HOSTS;
  const doc = typeof document === "undefined" ? undefined : document;
  const isHidden = deps.hidden ?? (() => doc?.visibilityState === "hidden");
  const visibility = deps.visibility ?? doc;
  const offlinePollMs = () =>
    isHidden() ? SERVER_STATUS_TIMING.hiddenOfflinePollMs : SERVER_STATUS_TIMING.offlinePollMs;

  async function internet(): Promise<boolean> {
    if (deps.internet) return deps.internet();
    if (typeof navigator !== "undefined" && navigator.onLine === false) return false;
    const paths = ["/generate_204", "/"];
    for (let i = 0; i < Math.min(2, hosts.length); i++) {
      try {
        await withAbort(SERVER_STATUS_TIMING.probeTimeoutMs, (signal) =>
          probe(`${hosts[i]}${paths[i]}`, signal),
        );
        return true;
      } catch {
        // Try the next one.
      }
    }
    return false;
  }

  async function health(): Promise<boolean> {
    if (deps.health) return deps.health();
    try {
      return await withAbort(SERVER_STATUS_TIMING.healthTimeoutMs, async (signal) => {
        const response = await apiFetch(`${getApiBase()}/health`, { signal });
        if (!response.ok) return false;
        await response.json().catch(() => undefined);
        return true;
      });
    } catch (err) {
      console.debug("Server health check failed:", err);
      return false;
    }
  }

  function poll(ms: number, replace: boolean): void {
    if (interval !== null && !replace) return;
    if (interval !== null) clearInterval(interval);
    intervalMs = ms;
    interval = setInterval(() => void check(), ms);
  }

  const probes = () => Promise.all([health(), internet()]);

  async function check(): Promise<void> {
    const [healthy, net] = await probes();
    const now = Date.now();
    if (healthy) {
      if (grace !== null) clearTimeout(grace);
      grace = null;
      patch({ online: true, internetOnline: net, lastChecked: now, hasChecked: true });
      if (known !== "online") {
        console.log(
          known === "unknown" ? "✅ Auth server is online" : "✅ Auth server reconnected",
        );
        const wasOffline = known === "offline";
        known = "online";
        poll(SERVER_STATUS_TIMING.onlinePollMs, true);
        if (wasOffline) for (const fn of [...reconnectListeners]) fn();
      } else {
        poll(SERVER_STATUS_TIMING.onlinePollMs, false);
      }
      return;
    }
    if (known === "unknown") {
      patch({ online: false, internetOnline: net, lastChecked: now, hasChecked: true });
      known = "offline";
      console.log(
        `⏰ Auth server offline on startup. Polling every ${SERVER_STATUS_TIMING.offlinePollMs / 1000}s...`,
      );
      poll(offlinePollMs(), false);
      return;
    }
    if (known === "offline") {
      patch({ internetOnline: net, lastChecked: now });
      poll(offlinePollMs(), false);
      return;
    }
    if (grace !== null) return;
    console.log(
      `[Dev] Server unreachable - starting ${SERVER_STATUS_TIMING.graceMs / 1000}s grace period before confirming offline...`,
    );
    grace = setTimeout(() => {
      grace = null;
      void (async () => {
        const [ok, reach] = await probes();
        if (ok) {
          console.log("[Dev] Server recovered during grace period - staying online");
          patch({ internetOnline: reach, lastChecked: Date.now() });
          return;
        }
        known = "offline";
        patch({ online: false, internetOnline: reach, lastChecked: Date.now(), hasChecked: true });
        console.log(
          `⚠️ Auth server offline (confirmed after grace period). Polling every ${SERVER_STATUS_TIMING.offlinePollMs / 1000}s...`,
        );
        poll(offlinePollMs(), true);
      })();
    }, SERVER_STATUS_TIMING.graceMs);
  }

  // Only the outage poll changes with visibility; the online one is rare already.
  function onVisibilityChange(): void {
    if (known !== "offline" || interval === null) return;
    const ms = offlinePollMs();
    if (ms === intervalMs) return;
    poll(ms, true);
    if (!isHidden()) void check();
  }
  visibility?.addEventListener("visibilitychange", onVisibilityChange);

  return {
    status,
    isServerOnline: online,
    isServerOfflineConfirmed: () => hasChecked() && !online(),
    internetOnline,
    checkServerStatus: () => void check(),
    checkServerStatusNow: check,
    /** Runs after every recovery from a confirmed outage. */
    onReconnect(fn: () => void): () => void {
      reconnectListeners.add(fn);
      return () => reconnectListeners.delete(fn);
    },
    pollingIntervalMs: () => (interval === null ? null : intervalMs),
    stop(): void {
      visibility?.removeEventListener("visibilitychange", onVisibilityChange);
      if (interval !== null) clearInterval(interval);
      if (grace !== null) clearTimeout(grace);
      interval = null;
      grace = null;
    },
  };
}

export type ServerStatusStore = ReturnType<typeof createServerStatusStore>;

export const serverStatus: ServerStatusStore = createRoot(() => createServerStatusStore());
export const {
  isServerOnline,
  isServerOfflineConfirmed,
  internetOnline,
  checkServerStatus,
  checkServerStatusNow,
} = serverStatus;
