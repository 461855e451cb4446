// A daily "still in use" ping. It honours the anonymous-statistics switch: with
// `telemetry_enabled` off nothing is sent, as the Data section promises.
import { appVersion } from "../services/bridge";
import { apiFetch } from "../services/apiFetch";
import { getApiBase } from "../services/endpoints";
import { getPlatform, getPlatformInfo } from "../services/platform";
import { createPoller } from "../services/poller";

export const HEARTBEAT_INTERVAL_MS = 24 * 60 * 60 * 1000;
export const HEARTBEAT_DEVICE_KEY = "murmurline:device-id";

export function heartbeatDeviceId(): string {
  try {
    const stored = window.localStorage.getItem(HEARTBEAT_DEVICE_KEY);
    if (stored && /^[0-9a-f]{32}$/.test(stored)) return stored;
  } catch {
    // Fall through to a fresh id.
  }
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  const id = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  try {
    window.localStorage.setItem(HEARTBEAT_DEVICE_KEY, id);
  } catch {
    // Unpersisted: a new id next time.
  }
  return id;
}

export interface HeartbeatDeps {
  userId: () => string | null;
  /** False while the user has turned anonymous statistics off. */
  allowed: () => boolean;
}

export function createHeartbeat(deps: HeartbeatDeps) {
  let running = false;
  let stopPoller: (() => void) | null = null;

  async function send(): Promise<void> {
    if (!deps.allowed()) {
      console.debug("[Heartbeat] Skipped: anonymous statistics are off");
      return;
    }
    const id = deps.userId();
    const version = await appVersion().catch(() => "unknown");
    const payload = {
      userId: id ?? `anon:${heartbeatDeviceId()}`,
      platform: getPlatform(),
      appVersion: version || "unknown",
      isAuthenticated: id !== null,
    };
    // The id stays out of the log lines.
    const logged = { ...payload, userId: id ? "<user>" : "anon:<device>" };
    const url = `${getApiBase()}/api/metrics/heartbeat`;
    try {
      const response = await apiFetch(url, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify(payload),
      });
      if (!response.ok) {
        let text: string;
        try {
          const body = await response.text();
          text = body.length > 500 ? `${body.slice(0, 500)} (truncated)` : body;
        } catch {
          text = "<unreadable response body>";
        }
        console.warn(
          `[Heartbeat] Failed to send heartbeat: ${response.status} ${response.statusText}\n  URL: ${url}\n  Payload: ${JSON.stringify(logged)}\n  Response: ${text}`,
        );
      }
    } catch (err) {
      const e = err instanceof Error ? err : new Error(String(err));
      console.warn(
        `[Heartbeat] Network error sending heartbeat to ${url}: ${e.name}: ${e.message}\n  Payload: ${JSON.stringify(logged)}`,
      );
    }
  }

  function stop(): void {
    stopPoller?.();
    stopPoller = null;
    running = false;
    console.debug("[Heartbeat] Service stopped");
  }

  return {
    start(): () => void {
      if (running) {
        console.debug("[Heartbeat] Already initialized");
        return () => undefined;
      }
      if (!getPlatformInfo().initialized) {
        console.warn("[Heartbeat] Platform cache not initialized, deferring heartbeat");
        return () => undefined;
      }
      running = true;
      stopPoller = createPoller({
        intervalMs: HEARTBEAT_INTERVAL_MS,
        callback: () => void send(),
        label: "Heartbeat",
      });
      void send();
      console.debug("[Heartbeat] Service initialized");
      return stop;
    },
    stop,
    send,
  };
}
