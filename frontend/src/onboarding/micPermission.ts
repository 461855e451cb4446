// Microphone permission for the wizard's permissions step. Only a Mac asks; every other
// platform counts as authorised without a command.
import { createRoot, createSignal } from "solid-js";
import { micPermission, reportFirstRun as reportFirstRunCommand } from "../services/systemCommands";

export type MicPermissionStatus = "authorized" | "denied" | "restricted" | "not_determined";

const STATUSES = new Set<string>(["authorized", "denied", "restricted", "not_determined"]);

const [micPermissionStatus, setMicPermissionStatus] = createRoot(() =>
  createSignal<MicPermissionStatus>("authorized"),
);
export { micPermissionStatus };

async function ask(
  command: () => Promise<string>,
  what: string,
  onFailure: MicPermissionStatus,
): Promise<MicPermissionStatus> {
  try {
    const answer = await command();
    const status = STATUSES.has(answer) ? (answer as MicPermissionStatus) : onFailure;
    setMicPermissionStatus(status);
    return status;
  } catch (err) {
    console.warn(`[useMicPermission] ${what} failed:`, err);
    setMicPermissionStatus(onFailure);
    return onFailure;
  }
}

export function useMicPermission(isMac: () => boolean) {
  const authorised = (): MicPermissionStatus => {
    setMicPermissionStatus("authorized");
    return "authorized";
  };
  return {
    status: micPermissionStatus,
    refreshMicPermission: () =>
      isMac()
        ? ask(micPermission.status, "the status check", "authorized")
        : Promise.resolve(authorised()),
    requestMicPermission: () =>
      isMac()
        ? ask(micPermission.request, "the request", "not_determined")
        : Promise.resolve(authorised()),
    async openMicSettings(): Promise<void> {
      if (!isMac()) return;
      await micPermission
        .openSettings()
        .catch((err: unknown) =>
          console.warn("[useMicPermission] opening the system settings failed:", err),
        );
    },
  };
}

/** Tells the statistics service that this is a first run (it drops the event when opted out). */
export async function reportFirstRun(): Promise<void> {
  await reportFirstRunCommand();
}
