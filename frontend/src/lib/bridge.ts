// The one place the pages reach the native bridge. Everything else imports from here,
// so swapping the transport underneath touches this file only.
import { emit, invoke, isBridgePresent, listen, type BridgeEvent } from "./bridge-fallback";

export { emit, invoke, isBridgePresent, listen, type BridgeEvent };

/** Writes a line to the native log file (3 = info, 4 = warning). */
export function nativeLog(level: 3 | 4, message: string): Promise<void> {
  return invoke<void>("plugin:log|log", { level, message });
}

export function appVersion(): Promise<string> {
  return invoke<string>("plugin:app|version");
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export const appWindow = {
  innerSize: () => invoke<PhysicalSize>("plugin:window|inner_size", { label: "main" }),
  scaleFactor: () => invoke<number>("plugin:window|scale_factor", { label: "main" }),
  setLogicalSize: (width: number, height: number) =>
    invoke<void>("plugin:window|set_size", {
      label: "main",
      value: { Logical: { width, height } },
    }),
  center: () => invoke<void>("plugin:window|center", { label: "main" }),
  onResized: (handler: (size: PhysicalSize) => void) =>
    listen<PhysicalSize>("murmur://resize", (e) => handler(e.payload)),
};

const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);

interface FetchSendReply {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

/**
 * Runs a request through the native HTTP service, so only hosts granted to the pages
 * can be reached and the page's own origin rules do not apply.
 */
export async function nativeFetch(
  url: string,
  init: { method?: string; headers?: Record<string, string>; body?: string | null; signal?: AbortSignal } = {},
): Promise<Response> {
  const signal = init.signal;
  const cancelled = () => new Error("Request cancelled");
  if (signal?.aborted) throw cancelled();
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: {
      method: init.method ?? "GET",
      url,
      headers: Object.entries(init.headers ?? {}),
      data: init.body ?? null,
    },
  });
  let settled = false;
  const onAbort = () => {
    if (!settled) void invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort, { once: true });
  try {
    if (signal?.aborted) throw cancelled();
    const reply = await Promise.race([
      invoke<FetchSendReply>("plugin:http|fetch_send", { rid }),
      new Promise<never>((_, reject) => {
        signal?.addEventListener("abort", () => reject(cancelled()), { once: true });
      }),
    ]);
    const bodyRid = reply.rid;
    const body = NULL_BODY_STATUSES.has(reply.status)
      ? null
      : new ReadableStream<Uint8Array>({
          async pull(controller) {
            try {
              const chunk = await invoke<number[] | null>("plugin:http|fetch_read_body", { rid: bodyRid });
              if (chunk === null || chunk.length === 0) controller.close();
              else controller.enqueue(new Uint8Array(chunk));
            } catch (err) {
              controller.error(err);
            }
          },
          cancel() {
            void invoke("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => undefined);
          },
        });
    const response = new Response(body, {
      status: reply.status,
      statusText: reply.statusText,
      headers: reply.headers,
    });
    Object.defineProperty(response, "url", { value: reply.url });
    return response;
  } finally {
    settled = true;
    signal?.removeEventListener("abort", onAbort);
  }
}

export type ShortcutState = "Pressed" | "Released";

export const globalShortcut = {
  /** Registers a system-wide shortcut; resolves to its unregister function. */
  async register(accelerator: string, handler: (state: ShortcutState) => void): Promise<() => void> {
    const off = await listen<{ shortcut: string; state: ShortcutState }>("murmur://global-shortcut", (e) => {
      if (e.payload.shortcut === accelerator) handler(e.payload.state);
    });
    try {
      await invoke<void>("plugin:global-shortcut|register", { shortcuts: [accelerator] });
    } catch (err) {
      off();
      throw err;
    }
    return () => {
      off();
      void invoke("plugin:global-shortcut|unregister", { shortcuts: [accelerator] }).catch(() => undefined);
    };
  },
  unregisterAll: () => invoke<void>("plugin:global-shortcut|unregister_all"),
};
