// Microphone permission for the wizard's permissions step. Only a Mac asks; every other
// platform counts as authorised without a command.
import { createRoot, createSignal } from "solid-js";
import { rawInvoke, safeInvoke } from "../services/ipc";

export type MicPermissionStatus = "authorized" | "denied" | "restricted" | "not_determined";

const STATUSES = new Set<string>(["authorized", "denied", "restricted", "not_determined"]);

const [micPermissionStatus, setMicPermissionStatus] = createRoot(() =>
  createSignal<MicPermissionStatus>("authorized"),
);
export { micPermissionStatus };

async function ask(command: string, onFailure: MicPermissionStatus): Promise<MicPermissionStatus> {
  try {
    const answer = await rawInvoke<string>(command);
    const status = STATUSES.has(answer) ? (answer as MicPermissionStatus) : onFailure;
    setMicPermissionStatus(status);
    return status;
  } catch (err) {
    console.warn(`[useMicPermission] ${command} failed:`, err);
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
        ? ask("get_microphone_permission_status", "authorized")
        : Promise.resolve(authorised()),
    requestMicPermission: () =>
      isMac()
        ? ask("request_microphone_permission", "not_determined")
        : Promise.resolve(authorised()),
    async openMicSettings(): Promise<void> {
      if (!isMac()) return;
      await rawInvoke("open_microphone_system_settings").catch((err: unknown) =>
        console.warn("[useMicPermission] open_microphone_system_settings failed:", err),
      );
    },
  };
}

/** Tells the statistics service that this is a first run (it drops the event when opted out). */
export async function reportFirstRun(): Promise<void> {
  await safeInvoke("telemetry_report_first_run");
}
