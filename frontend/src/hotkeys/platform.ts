// Platform tests by the browser's platform string, and the WSL question asked of the shell.
import { isInShell } from "../services/ipc";
import { isWsl } from "../services/systemCommands";

const platformString = () => (typeof navigator !== "undefined" ? navigator.platform || "" : "");
export const isWindows = () => platformString().startsWith("Win");
export const isMac = () => platformString().startsWith("Mac");
export const isLinux = () => platformString().startsWith("Linux");

// The answer follows from the environment the program started in, so it cannot change while
// the page runs; asking once keeps a native round trip off every paste.
let wslAnswer: boolean | null = null;

export async function detectWsl(): Promise<boolean> {
  if (!isInShell()) return false;
  if (wslAnswer !== null) return wslAnswer;
  try {
    wslAnswer = (await isWsl()) === true;
    return wslAnswer;
  } catch {
    // Unknown means native: a wrong "yes" would send every paste to the Windows clipboard.
    return false;
  }
}

/** Tests: forget the remembered answer. */
export function forgetWslAnswer(): void {
  wslAnswer = null;
}
