// The pages' one place over the shell's page module: commands (through services/ipc.ts only),
// events and the shell's services, so the rest keeps one small surface.
import * as shell from "../shell";

export type BridgeEvent<T> = shell.ShellEvent<T>;

export const invoke = <T>(cmd: string, args?: Record<string, unknown>): Promise<T> =>
  shell.invoke<T>(cmd, args ?? {});

export const listen = <T>(
  event: string,
  handler: (e: BridgeEvent<T>) => void,
): Promise<() => void> => shell.listen<T>(event, handler);

export const emit = (event: string, payload?: unknown): Promise<void> => shell.emit(event, payload);

export function isBridgePresent(): boolean {
  return shell.isInShell();
}

/** Writes a line to the native log file (3 = info, 4 = warning). */
export function nativeLog(level: 3 | 4, message: string): Promise<void> {
  return level === 3 ? shell.log.info(message) : shell.log.warn(message);
}

export function appVersion(): Promise<string> {
  return shell.app.getVersion();
}

export type PhysicalSize = shell.PhysicalSize;

export const appWindow = {
  innerSize: () => shell.getCurrentWindow().innerSize(),
  scaleFactor: () => shell.getCurrentWindow().scaleFactor(),
  setLogicalSize: (width: number, height: number) =>
    shell.getCurrentWindow().setSize(new shell.LogicalSize(width, height)),
  center: () => shell.getCurrentWindow().center(),
  onResized: (handler: (size: PhysicalSize) => void) => shell.getCurrentWindow().onResized(handler),
};

/**
 * Runs a request through the native HTTP service, so only hosts granted to the pages can
 * be reached and the page's own origin rules do not apply.
 */
export async function nativeFetch(
  url: string,
  init: {
    method?: string;
    headers?: Record<string, string>;
    body?: string | null;
    signal?: AbortSignal;
  } = {},
): Promise<Response> {
  try {
    return await shell.fetch(url, {
      method: init.method ?? "GET",
      headers: init.headers,
      body: init.body ?? undefined,
      signal: init.signal,
    });
  } catch (err) {
    // The shell rejects with plain texts ("Request cancelled"); callers get an Error.
    throw err instanceof Error ? err : new Error(String(err));
  }
}

export type ShortcutState = shell.ShortcutState;

export const globalShortcut = {
  /** Registers a system-wide shortcut; resolves to its unregister function. */
  async register(
    accelerator: string,
    handler: (state: ShortcutState) => void,
  ): Promise<() => void> {
    await shell.globalShortcut.register(accelerator, (e) => handler(e.state));
    return () => void shell.globalShortcut.unregister(accelerator).catch(() => undefined);
  },
  unregisterAll: () => shell.globalShortcut.unregisterAll(),
};

export const clipboard = shell.clipboard;

export type Update = shell.Update;

export const updater = shell.updater;

export const shellProcess = {
  relaunch: () => shell.process.relaunch(),
};

export const shellGlobalShortcut = shell.globalShortcut;

export const dialog = shell.dialog;
