// Page-wide platform cache, filled once when the start-up sequence has the system info.
import { createRoot, createSignal } from "solid-js";
import { isInShell } from "./ipc";

/** Whether the page runs inside the desktop shell: the question views ask of the platform. */
export { isInShell };

export interface PlatformInfo {
  os: string;
  isWsl: boolean;
  cpuArch: string;
  linuxDistro: string | null;
  linuxDistroVersion: string | null;
  initialized: boolean;
}

export type PlatformName = "wsl" | "windows" | "macos" | "linux" | "unknown";

const DEFAULTS: PlatformInfo = {
  os: "Unknown",
  isWsl: false,
  cpuArch: "unknown",
  linuxDistro: null,
  linuxDistroVersion: null,
  initialized: false,
};

let info: PlatformInfo = { ...DEFAULTS };
const [unsupportedMac, setUnsupportedMac] = createRoot(() => createSignal(false));

export function getPlatformInfo(): Readonly<PlatformInfo> {
  return info;
}

export function platformOf(p: Pick<PlatformInfo, "os" | "isWsl">): PlatformName {
  if (p.isWsl) return "wsl";
  const os = p.os.toLowerCase();
  if (os.includes("win")) return "windows";
  if (os.includes("mac")) return "macos";
  if (os.includes("linux")) return "linux";
  return "unknown";
}

export function isUnsupportedMacFor(p: Pick<PlatformInfo, "os" | "cpuArch">): boolean {
  return p.os.toLowerCase().includes("mac") && p.cpuArch === "x86_64";
}

export function getPlatform(): PlatformName {
  return platformOf(info);
}

export function isUnsupportedMac(): boolean {
  return isUnsupportedMacFor(info);
}

/** Reactive: true on an Intel Mac once the platform is known. */
export const isUnsupportedMacStore = unsupportedMac;

export function setPlatformInfo(
  os: string,
  isWsl: boolean,
  cpuArch: string,
  linuxDistro: string | null,
  linuxDistroVersion: string | null,
): void {
  info = { os, isWsl, cpuArch, linuxDistro, linuxDistroVersion, initialized: true };
  setUnsupportedMac(isUnsupportedMacFor(info));
}

export function resetPlatformInfoForTests(): void {
  info = { ...DEFAULTS };
  setUnsupportedMac(false);
}
