import { rawInvoke } from "./ipc";

export interface ManagedInstall {
  managed: boolean;
  manager: string | null;
  upgradeCommand: string | null;
}

interface ManagedInstallReply {
  managed?: unknown;
  manager?: string | null;
  upgrade_command?: string | null;
}

let cached: ManagedInstall | null = null;

/** Queried once per page; a failure counts as not managed and is remembered too. */
export async function getManagedInstall(): Promise<ManagedInstall> {
  if (cached) return cached;
  let result: ManagedInstall;
  try {
    const reply = await rawInvoke<ManagedInstallReply>("get_managed_install");
    result = {
      managed: Boolean(reply?.managed),
      manager: reply?.manager ?? null,
      upgradeCommand: reply?.upgrade_command ?? null,
    };
  } catch {
    result = { managed: false, manager: null, upgradeCommand: null };
  }
  cached = result;
  return result;
}

export async function isManagedInstall(): Promise<boolean> {
  return (await getManagedInstall()).managed;
}

export function resetManagedInstallForTests(): void {
  cached = null;
}
