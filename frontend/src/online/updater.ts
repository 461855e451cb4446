// Checks for a new version through the shell's updater (which verifies the package's
// signature before installing), asks the user, installs and restarts. A package manager's
// installation is left to the package manager.
import { createRoot, createSignal } from "solid-js";
import { shellProcess, updater, type Update } from "../services/bridge";
import { appVersion } from "../services/bridge";
import { isManagedInstall } from "../services/managedInstall";

export type UpdateStatus = "idle" | "checking" | "available" | "downloading" | "ready" | "error";

export interface UpdaterState {
  status: UpdateStatus;
  version: string | null;
  releaseNotes: string | null;
  error: string | null;
  progress: number;
  currentVersion: string;
}

export interface UpdaterDeps {
  check?: () => Promise<Update | null>;
  relaunch?: () => Promise<unknown>;
  managed?: () => Promise<boolean>;
  version?: () => Promise<string>;
}

const PRE_RELEASE = " (likely no public release yet - first stable build hasn't shipped)";

export function createUpdaterStore(deps: UpdaterDeps = {}) {
  const check = deps.check ?? (() => updater.check());
  const relaunch = deps.relaunch ?? (() => shellProcess.relaunch());
  const managed = deps.managed ?? isManagedInstall;
  const version = deps.version ?? appVersion;

  const [state, setState] = createSignal<UpdaterState>({
    status: "idle",
    version: null,
    releaseNotes: null,
    error: null,
    progress: 0,
    currentVersion: "",
  });
  const patch = (p: Partial<UpdaterState>) => setState((s) => ({ ...s, ...p }));
  const [showUpdateModal, setShowUpdateModal] = createSignal(false);
  let prompt: ((answer: boolean) => void) | null = null;

  async function initUpdater(): Promise<void> {
    try {
      patch({ currentVersion: await version() });
    } catch {
      // Stays empty.
    }
  }

  function askUser(): Promise<boolean> {
    prompt?.(false);
    setShowUpdateModal(true);
    return new Promise((resolve) => (prompt = resolve));
  }

  function resolveUpdatePrompt(answer: boolean): void {
    setShowUpdateModal(false);
    const p = prompt;
    prompt = null;
    p?.(answer);
  }

  async function checkForUpdates(silent = false): Promise<boolean | null> {
    const s = state().status;
    if (s === "checking" || s === "downloading") return false;
    if (await managed()) {
      if (!silent)
        console.log("[Updater] Managed install; upgrades are handled by the package manager.");
      patch({ status: "idle" });
      return false;
    }
    patch({ status: "checking", error: null });
    let update: Update | null;
    try {
      update = await check();
    } catch (err) {
      const raw = err instanceof Error ? err.message : String(err);
      const firstKind = raw.includes("release JSON") || raw.includes("status code");
      const text = firstKind ? `${raw}${PRE_RELEASE}` : raw;
      if (silent) {
        patch({ status: "idle" });
        if (firstKind) console.log("[Updater] No release found (pre-release build) - skipping");
      } else {
        console.warn("[Updater] Check failed:", text);
        patch({ status: "error", error: text });
      }
      return null;
    }
    if (!update) {
      patch({ status: "idle" });
      if (!silent) console.log("[Updater] App is up to date");
      return false;
    }
    console.log("[Updater] Update available: " + update.version);
    patch({
      status: "available",
      version: update.version,
      releaseNotes: update.body || "Bug fixes and improvements.",
    });
    if (!silent) void askUser().then((yes) => (yes ? downloadAndInstall() : undefined));
    return true;
  }

  async function downloadAndInstall(): Promise<void> {
    if (await managed()) {
      console.log("[Updater] Managed install; refusing to self-install an update.");
      patch({ status: "idle" });
      return;
    }
    patch({ status: "downloading", progress: 0 });
    try {
      const update = await check();
      if (!update) {
        patch({ status: "idle" });
        return;
      }
      console.log("[Updater] Downloading and installing...");
      await update.downloadAndInstall();
      patch({ status: "ready", progress: 100 });
      console.log("[Updater] Update installed, relaunching...");
      await relaunch();
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      console.error("[Updater] Download failed:", message);
      patch({ status: "error", error: message });
    }
  }

  function openUpdateModal(): void {
    setShowUpdateModal(true);
  }

  function openReleaseNotes(): void {
    const s = state();
    const v = s.currentVersion || s.version;
    patch({
      version: v,
      releaseNotes:
        s.releaseNotes ||
        `Release notes for v${s.currentVersion || "current"} are not bundled in this build.`,
    });
    setShowUpdateModal(true);
  }

  return {
    state,
    showUpdateModal,
    updateStatus: () => state().status,
    updateVersion: () => state().version,
    updateReleaseNotes: () => state().releaseNotes,
    updateProgress: () => state().progress,
    currentVersion: () => state().currentVersion,
    isUpdateAvailable: () => state().status === "available",
    isChecking: () => state().status === "checking",
    initUpdater,
    checkForUpdates,
    downloadAndInstall,
    openUpdateModal,
    openReleaseNotes,
    resolveUpdatePrompt,
  };
}

export type UpdaterStore = ReturnType<typeof createUpdaterStore>;

export const updaterStore: UpdaterStore = createRoot(() => createUpdaterStore());
