// The one door of the pages' commands: every typed command module of services/ sends through
// these wrappers. Arguments travel unchanged (camelCase keys).
import { invoke, isBridgePresent } from "./bridge";

/** True when the window carries the native command bridge. */
export function isInShell(): boolean {
  return isBridgePresent();
}

/** Resolves to the reply, or null outside the shell or when the command fails. Never rejects. */
export async function safeInvoke<T>(
  command: string,
  args?: Record<string, unknown>,
): Promise<T | null> {
  if (!isInShell()) {
    console.warn(`[ipc] safeInvoke('${command}') skipped: not running inside the desktop shell`);
    return null;
  }
  try {
    return await invoke<T>(command, args);
  } catch (err) {
    console.error(`[ipc] safeInvoke('${command}') failed:`, err);
    return null;
  }
}

/** Resolves to the reply; rejects outside the shell and with the command's error unchanged. */
export async function mustInvoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  if (!isInShell()) {
    throw new Error(`mustInvoke('${command}') called outside the desktop shell`);
  }
  return invoke<T>(command, args);
}

/**
 * A command's failure: its text, and its kind for the few failures a caller treats apart
 * ("cancelled": the user stopped the work). Commands fail with their text; one with a kind
 * fails with {message, kind}; the page's own failures (outside the shell, a time-out) are Errors.
 */
export function commandFailure(err: unknown): { text: string; kind: string | null } {
  if (err instanceof Error) return { text: err.message, kind: null };
  if (
    err &&
    typeof err === "object" &&
    typeof (err as { message?: unknown }).message === "string"
  ) {
    const { message, kind } = err as { message: string; kind?: unknown };
    return { text: message, kind: typeof kind === "string" && kind ? kind : null };
  }
  return { text: String(err), kind: null };
}

/** The bridge's own invoke: rejects with the command's error text, and outside the shell. */
export async function rawInvoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return invoke<T>(command, args);
}
