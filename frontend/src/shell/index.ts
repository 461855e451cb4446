// The pages' only way to the native side: commands, events and the shell's services.
//
// Protocol: every call posts one JSON text {id, cmd, args} to the script-message handler
// "murmur" and gets exactly one reply {id, ok, value | error} through WebKit's reply object.
// Native events arrive through window.__murmurShellEvent, which this module defines; the
// shell sends an event to a page only after the page asked for it (plugin:event|listen).
// No dependencies; works in any page that the shell serves.

export type UnlistenFn = () => void;

export interface ShellEvent<T> {
  event: string;
  payload: T;
}

export type EventCallback<T> = (e: ShellEvent<T>) => void;

interface ReplyHandler {
  postMessage(message: string): Promise<unknown>;
}

interface Reply {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: { murmur?: ReplyHandler } };
  __murmurShellEvent?: (message: { event: string; payload: unknown }) => void;
}

function bridgeWindow(): BridgeWindow | undefined {
  return typeof window === "undefined" ? undefined : (window as unknown as BridgeWindow);
}

function bridge(): ReplyHandler | undefined {
  return bridgeWindow()?.webkit?.messageHandlers?.murmur;
}

/** True inside the desktop shell (the command bridge exists). */
export function isInShell(): boolean {
  return bridge() !== undefined;
}

let nextId = 1;

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/**
 * Calls a native command. Resolves with its JSON reply; rejects with the command's error
 * (a string for the application's commands) or with a string when the bridge is missing.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = bridge();
  if (!handler) throw `shell bridge is not available (command ${cmd})`;
  const id = nextId++;
  let raw: unknown;
  try {
    raw = await handler.postMessage(JSON.stringify({ id, cmd, args }));
  } catch (e) {
    throw errorText(e);
  }
  let reply: Reply;
  try {
    reply = JSON.parse(String(raw)) as Reply;
  } catch {
    throw `malformed reply for command ${cmd}`;
  }
  if (reply.ok) return reply.value as T;
  throw reply.error;
}

// ------------------------------------------------------------------ events

const listeners = new Map<string, Map<number, EventCallback<unknown>>>();
let nextListener = 1;

function installReceiver(): void {
  const w = bridgeWindow();
  if (!w || w.__murmurShellEvent) return;
  Object.defineProperty(w, "__murmurShellEvent", {
    value: (message: { event: string; payload: unknown }) => {
      const set = listeners.get(message.event);
      if (!set) return;
      for (const cb of Array.from(set.values())) {
        try {
          cb({ event: message.event, payload: message.payload });
        } catch (e) {
          console.error(`[shell] listener of ${message.event} failed:`, e);
        }
      }
    },
    writable: false,
    configurable: false,
  });
}

/** Listens to a native (or page-emitted) event; resolves to the function that stops it. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  installReceiver();
  let set = listeners.get(event);
  const first = set === undefined;
  if (!set) {
    set = new Map();
    listeners.set(event, set);
  }
  const id = nextListener++;
  set.set(id, handler as EventCallback<unknown>);
  if (first) {
    try {
      await invoke<null>("plugin:event|listen", { event });
    } catch (e) {
      set.delete(id);
      if (set.size === 0) listeners.delete(event);
      throw e;
    }
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const s = listeners.get(event);
    if (!s) return;
    s.delete(id);
    if (s.size === 0) {
      listeners.delete(event);
      invoke<null>("plugin:event|unlisten", { event }).catch(() => undefined);
    }
  };
}

/** Like listen, but stops after the first event. */
export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let stop: UnlistenFn | undefined;
  let fired = false;
  stop = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    stop?.();
    handler(e);
  });
  return stop;
}

/** Sends an event to every window and the native listeners. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke<null>("plugin:event|emit", { event, payload: payload ?? null });
}

/** Sends an event to the pages of one window. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke<null>("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

// ------------------------------------------------------------------ app

export const app = {
  getName: () => invoke<string>("plugin:app|name"),
  getVersion: () => invoke<string>("plugin:app|version"),
  getIdentifier: () => invoke<string>("plugin:app|identifier"),
  getShellVersion: () => invoke<string>("plugin:app|shell_version"),
};

// ------------------------------------------------------------------ window

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface PhysicalPosition {
  x: number;
  y: number;
}

export class LogicalSize {
  constructor(
    public width: number,
    public height: number,
  ) {}
}

export class ShellWindow {
  /** `label` undefined means the window this page runs in. */
  constructor(public readonly label?: string) {}

  private call<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    const all = this.label === undefined ? args : { ...args, label: this.label };
    return invoke<T>(`plugin:window|${command}`, all);
  }

  show(): Promise<void> {
    return this.call("show");
  }
  hide(): Promise<void> {
    return this.call("hide");
  }
  setFocus(): Promise<void> {
    return this.call("set_focus");
  }
  unminimize(): Promise<void> {
    return this.call("unminimize");
  }
  center(): Promise<void> {
    return this.call("center");
  }
  close(): Promise<void> {
    return this.call("close");
  }
  destroy(): Promise<void> {
    return this.call("destroy");
  }
  setSize(size: LogicalSize): Promise<void> {
    return this.call("set_size", { value: { width: size.width, height: size.height } });
  }
  innerSize(): Promise<PhysicalSize> {
    return this.call("inner_size");
  }
  outerSize(): Promise<PhysicalSize> {
    return this.call("outer_size");
  }
  outerPosition(): Promise<PhysicalPosition> {
    return this.call("outer_position");
  }
  scaleFactor(): Promise<number> {
    return this.call("scale_factor");
  }
  isVisible(): Promise<boolean> {
    return this.call("is_visible");
  }
  isMinimized(): Promise<boolean> {
    return this.call("is_minimized");
  }
  isFocused(): Promise<boolean> {
    return this.call("is_focused");
  }
  title(): Promise<string> {
    return this.call("title");
  }
  /** Resize events of the window this page runs in, in physical pixels. */
  onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    return listen<PhysicalSize>("shell://window-resized", (e) => handler(e.payload));
  }
}

export function getCurrentWindow(): ShellWindow {
  return new ShellWindow();
}

// ------------------------------------------------------------------ global shortcuts

export type ShortcutState = "Pressed" | "Released";

export interface ShortcutEvent {
  shortcut: string;
  id: number;
  state: ShortcutState;
}

export type ShortcutHandler = (event: ShortcutEvent) => void;

const shortcutHandlers = new Map<string, ShortcutHandler>();
let shortcutUnlisten: UnlistenFn | undefined;

async function ensureShortcutListener(): Promise<void> {
  if (shortcutUnlisten) return;
  shortcutUnlisten = await listen<ShortcutEvent>("shell://global-shortcut", (e) => {
    shortcutHandlers.get(e.payload.shortcut)?.(e.payload);
  });
}

export const globalShortcut = {
  /** Registers one shortcut or several; rejects with the native error (e.g. taken). */
  async register(shortcuts: string | string[], handler: ShortcutHandler): Promise<void> {
    const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts];
    await ensureShortcutListener();
    const names = await invoke<string[]>("plugin:global-shortcut|register", { shortcuts: list });
    names.forEach((n, i) => {
      shortcutHandlers.set(n, handler);
      shortcutHandlers.set(list[i] ?? n, handler);
    });
  },
  async unregister(shortcuts: string | string[]): Promise<void> {
    const list = Array.isArray(shortcuts) ? shortcuts : [shortcuts];
    const names = await invoke<string[]>("plugin:global-shortcut|unregister", { shortcuts: list });
    names.forEach((n, i) => {
      shortcutHandlers.delete(n);
      shortcutHandlers.delete(list[i] ?? n);
    });
  },
  async unregisterAll(): Promise<void> {
    await invoke<null>("plugin:global-shortcut|unregister_all");
    shortcutHandlers.clear();
  },
  isRegistered(shortcut: string): Promise<boolean> {
    return invoke<boolean>("plugin:global-shortcut|is_registered", { shortcut });
  },
};

// ------------------------------------------------------------------ clipboard

export const clipboard = {
  writeText: (text: string) => invoke<null>("plugin:clipboard-manager|write_text", { text }),
  readText: () => invoke<string | null>("plugin:clipboard-manager|read_text"),
};

// ------------------------------------------------------------------ dialogs

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
  directory?: boolean;
  multiple?: boolean;
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export const dialog = {
  /** The chosen path (or paths with `multiple`), null when cancelled. */
  open: (options: OpenDialogOptions = {}) =>
    invoke<string | string[] | null>("plugin:dialog|open", { options }),
  save: (options: SaveDialogOptions = {}) =>
    invoke<string | null>("plugin:dialog|save", { options }),
  message: (
    message: string,
    options: { title?: string; kind?: "info" | "warning" | "error" } = {},
  ) => invoke<null>("plugin:dialog|message", { message, ...options }),
};

// ------------------------------------------------------------------ notifications

export interface NotificationOptions {
  title: string;
  body?: string;
  icon?: string;
}

export const notification = {
  isPermissionGranted: () => invoke<boolean>("plugin:notification|is_permission_granted"),
  requestPermission: () =>
    invoke<"granted" | "denied" | "default">("plugin:notification|request_permission"),
  sendNotification: (options: NotificationOptions | string) =>
    invoke<null>("plugin:notification|notify", {
      options: typeof options === "string" ? { title: options } : options,
    }),
};

// ------------------------------------------------------------------ process

export const process = {
  exit: (code = 0) => invoke<null>("plugin:process|exit", { code }),
  relaunch: () => invoke<null>("plugin:process|restart"),
};

// ------------------------------------------------------------------ log

function logAt(level: number, message: string): Promise<void> {
  return invoke<null>("plugin:log|log", { level, message }).then(() => undefined);
}

export const log = {
  trace: (message: string) => logAt(1, message),
  debug: (message: string) => logAt(2, message),
  info: (message: string) => logAt(3, message),
  warn: (message: string) => logAt(4, message),
  error: (message: string) => logAt(5, message),
};

// ------------------------------------------------------------------ deep links

export const deepLink = {
  /** The links the program was started with, or null. */
  getCurrent: () => invoke<string[] | null>("plugin:deep-link|get_current"),
  /** Links opened while the program runs (also those handed over by a second launch). */
  onOpenUrl: (handler: (urls: string[]) => void) =>
    listen<string[]>("deep-link://new-url", (e) => handler(e.payload)),
};

// ------------------------------------------------------------------ updater

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void>;
}

interface UpdateMetadata {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string;
  body?: string;
}

let nextChannel = 1;

export const updater = {
  /** The available update, or null when the program is up to date. */
  async check(
    options: { timeout?: number; headers?: Record<string, string> } = {},
  ): Promise<Update | null> {
    const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", options);
    if (!meta) return null;
    return {
      version: meta.version,
      currentVersion: meta.currentVersion,
      date: meta.date,
      body: meta.body,
      async downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
        const channel = `shell://updater-progress-${nextChannel++}`;
        const stop = onEvent
          ? await listen<DownloadEvent>(channel, (e) => onEvent(e.payload))
          : undefined;
        try {
          await invoke<null>("plugin:updater|download_and_install", { rid: meta.rid, channel });
        } finally {
          stop?.();
        }
      },
    };
  },
};

// ------------------------------------------------------------------ http

interface FetchHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const NULL_BODY_STATUSES = [101, 103, 204, 205, 304];

function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function bytesToBase64(bytes: Uint8Array): string {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

/**
 * fetch() executed natively, within the grants' URL scope. Rejects with "Request cancelled"
 * when the signal aborts; the body is streamed in chunks.
 */
export async function fetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const signal = init.signal ?? undefined;
  if (signal?.aborted) throw "Request cancelled";
  const headers: [string, string][] = [];
  new Headers(init.headers ?? {}).forEach((v, k) => headers.push([k, v]));
  let data: string | null = null;
  if (init.body !== undefined && init.body !== null) {
    const buf = new Uint8Array(await new Response(init.body as BodyInit).arrayBuffer());
    data = bytesToBase64(buf);
  }
  const rid = await invoke<number>("plugin:http|fetch", {
    clientConfig: { method: init.method ?? "GET", url: String(input), headers, data },
  });
  const onAbort = () => {
    invoke<null>("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  signal?.addEventListener("abort", onAbort);
  if (signal?.aborted) onAbort();
  let head: FetchHead;
  try {
    head = await invoke<FetchHead>("plugin:http|fetch_send", { rid });
  } catch (e) {
    signal?.removeEventListener("abort", onAbort);
    throw signal?.aborted ? "Request cancelled" : e;
  }
  const bodyRid = head.rid;
  const body = NULL_BODY_STATUSES.includes(head.status)
    ? null
    : new ReadableStream<Uint8Array>({
        async pull(controller) {
          try {
            const chunk = await invoke<string | null>("plugin:http|fetch_read_body", {
              rid: bodyRid,
            });
            if (chunk === null) {
              signal?.removeEventListener("abort", onAbort);
              controller.close();
            } else {
              controller.enqueue(base64ToBytes(chunk));
            }
          } catch (e) {
            controller.error(signal?.aborted ? "Request cancelled" : e);
          }
        },
        cancel() {
          invoke<null>("plugin:http|fetch_cancel_body", { rid: bodyRid }).catch(() => undefined);
        },
      });
  const response = new Response(body, {
    status: head.status,
    statusText: head.statusText,
    headers: head.headers,
  });
  Object.defineProperty(response, "url", { value: head.url });
  return response;
}

export const http = { fetch };
