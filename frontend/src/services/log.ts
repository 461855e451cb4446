import { nativeLog } from "./bridge";
import { isInShell } from "./ipc";

export const VERBOSE_LOGS_KEY = "murmurline.verboseLogs";

/** Sends a line to the native log file at info level; failures are ignored. */
export function logInfo(message: string): void {
  if (!isInShell()) return;
  void nativeLog(3, message).catch(() => undefined);
}

/** Sends a line to the native log file at warning level; failures are ignored. */
export function logWarn(message: string): void {
  if (!isInShell()) return;
  void nativeLog(4, message).catch(() => undefined);
}

const original = typeof console !== "undefined" ? { log: console.log, debug: console.debug } : null;
const silent = () => undefined;

function verboseFlag(): boolean {
  try {
    return window.localStorage.getItem(VERBOSE_LOGS_KEY) === "true";
  } catch {
    return false;
  }
}

/** Ordinary and debug console output only when the verbose flag is on; warnings always. */
export function applyLogPolicy(): void {
  if (!original) return;
  const on = verboseFlag();
  console.log = on ? original.log : silent;
  console.debug = on ? original.debug : silent;
}

export function setVerboseLogs(on: boolean): void {
  try {
    if (on) window.localStorage.setItem(VERBOSE_LOGS_KEY, "true");
    else window.localStorage.removeItem(VERBOSE_LOGS_KEY);
  } catch {
    // Flag stays off.
  }
  applyLogPolicy();
}
