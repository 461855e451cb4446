// Platform tests by the browser's platform string, and the WSL question asked of the shell.
import { isInShell, rawInvoke } from "../services/ipc";

const platformString = () => (typeof navigator !== "undefined" ? navigator.platform || "" : "");
export const isWindows = () => platformString().startsWith("Win");
export const isMac = () => platformString().startsWith("Mac");
export const isLinux = () => platformString().startsWith("Linux");

export async function detectWsl(): Promise<boolean> {
  if (!isInShell()) return false;
  try {
    return (await rawInvoke<boolean>("is_wsl")) === true;
  } catch {
    // Unknown means native: a wrong "yes" would send every paste to the Windows clipboard.
    return false;
  }
}
