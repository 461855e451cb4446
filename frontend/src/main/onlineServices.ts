// Puts the account, server-status, heartbeat, updater and cloud-sync stores behind the
// start-up sequence's hooks and connects them with each other.
import { AuthService, addSignInListener } from "../account/authService";
import { authStore } from "../account/authStore";
import { setOfflineSources } from "../components/OfflineBanner";
import { createHeartbeat } from "../online/heartbeat";
import { serverStatus } from "../online/serverStatus";
import { updaterStore } from "../online/updater";
import { useSettings } from "../stores/settings";
import { cloudSync } from "../sync/cloudSync";
import { registerStartupServices } from "../stores/startupHooks";

export const RECONNECT_RECONCILE_GAP_MS = 60_000;
export const STALE_RECONCILE_MS = 24 * 60 * 60 * 1000;

let installed = false;
let lastReconnectReconcile = 0;

export function installOnlineServices(): void {
  if (installed) return;
  installed = true;
  const settings = useSettings();
  const heartbeat = createHeartbeat({
    userId: () => (authStore.isAuthenticated() ? (authStore.currentUser()?.id ?? null) : null),
    allowed: () => settings.settings()?.telemetry_enabled !== false,
  });
  registerStartupServices({
    account: {
      async initialize() {
        await AuthService.getInstance().init();
        if (authStore.isAuthenticated()) void cloudSync.reconcileNow();
      },
    },
    serverStatus: { checkNow: () => serverStatus.checkServerStatusNow() },
    heartbeat: { start: () => heartbeat.start() },
    updater: {
      initialize: () => updaterStore.initUpdater(),
      backgroundCheck: async () => void (await updaterStore.checkForUpdates(true)),
    },
  });
  setOfflineSources({
    isConfirmedOffline: serverStatus.isServerOfflineConfirmed,
    isInternetReachable: serverStatus.internetOnline,
    isSignedIn: authStore.isAuthenticated,
  });
  settings.setCloudPushScheduler(() => cloudSync.schedulePush());
  addSignInListener(() => void cloudSync.reconcileNow());
  serverStatus.onReconnect(() => {
    if (
      !authStore.isAuthenticated() ||
      Date.now() - lastReconnectReconcile < RECONNECT_RECONCILE_GAP_MS
    )
      return;
    lastReconnectReconcile = Date.now();
    void cloudSync.reconcileNow();
  });
}

/** The settings modal calls this when it opens: a reconcile when the last is a day old. */
export function reconcileIfStale(): void {
  if (!authStore.isAuthenticated()) return;
  if (Date.now() - cloudSync.lastReconcileAt() >= STALE_RECONCILE_MS) void cloudSync.reconcileNow();
}
