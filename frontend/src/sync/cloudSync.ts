// Moves the syncable settings between this device and the maker's "/settings/cloud"
// copy. The native side knows which keys travel and hashes them; the page decides when.
// Every upload names the version it was based on; a conflict brings the service's copy.
import { createRoot, createSignal } from "solid-js";
import { authorizedFetch } from "../account/http";
import { getApiBase } from "../services/endpoints";
import {
  cloudSettingsApply as applyCommand,
  cloudSettingsSnapshot as snapshotCommand,
} from "../services/accountCommands";
import { useSettings } from "../stores/settings";

export const PUSH_DELAY_MS = 2000;
export const DEVICE_ID_KEY = "murmurline.deviceId";

export interface CloudSettingsSnapshot {
  enabled: boolean;
  schema_version: number;
  hash: string;
  settings: Record<string, unknown>;
}

export interface CloudSettingsDocument {
  version: number;
  hash: string;
  schema_version: number;
  settings: Record<string, unknown>;
}

interface CloudApplyResult {
  changed: boolean;
  pending_model: string | null;
  pending_transform_model: string | null;
}

export type SyncResult =
  | {
      status: "ok";
      changed: boolean;
      pendingModel: string | null;
      pendingTransformModel: string | null;
    }
  | { status: "nothing-stored" }
  | { status: "offline" }
  | { status: "error"; message: string };

export type PendingModelHandler = (model: string | null, transformModel: string | null) => void;

export function cloudDeviceId(): string {
  try {
    const stored = window.localStorage.getItem(DEVICE_ID_KEY);
    if (stored) return stored;
    const id = crypto.randomUUID();
    window.localStorage.setItem(DEVICE_ID_KEY, id);
    return id;
  } catch {
    return "unknown";
  }
}

export interface CloudSyncDeps {
  snapshot?: () => Promise<CloudSettingsSnapshot>;
  apply?: (schemaVersion: number, settings: Record<string, unknown>) => Promise<CloudApplyResult>;
  fetch?: typeof authorizedFetch;
  /** Re-reads the settings after an applied copy changed them. */
  refreshSettings?: () => Promise<void>;
}

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** This device's settings as the cloud copy holds them, with their hash. */
const cloudSettingsSnapshot = () => snapshotCommand<CloudSettingsSnapshot>();
/** Merges a cloud copy into this device's settings. */
const cloudSettingsApply = (schemaVersion: number, settings: Record<string, unknown>) =>
  applyCommand<CloudApplyResult>(schemaVersion, settings);

const okFrom = (r: CloudApplyResult): SyncResult => ({
  status: "ok",
  changed: r.changed,
  pendingModel: r.pending_model ?? null,
  pendingTransformModel: r.pending_transform_model ?? null,
});

/** Uploads this device's copy over the service's `expectedVersion`. */
function putCopy(
  send: typeof authorizedFetch,
  url: string,
  expectedVersion: number,
  snap: CloudSettingsSnapshot,
) {
  return send(url, {
    method: "PUT",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({
      expected_version: expectedVersion,
      schema_version: snap.schema_version,
      device_id: cloudDeviceId(),
      settings: snap.settings,
    }),
  });
}

/** The service's hash and version of its copy (GET "/settings/cloud"), then reconcile. */
async function reconcileNow(
  send: typeof authorizedFetch,
  url: string,
  reconcile: (hash: string | null, version: number | null) => Promise<void>,
): Promise<void> {
  try {
    const response = await send(url);
    if (!response) return;
    if (response.status === 404) return reconcile(null, 0);
    if (!response.ok) {
      console.warn("[CloudSettings] Reconcile skipped: server returned", response.status);
      return;
    }
    const doc = (await response.json()) as CloudSettingsDocument;
    await reconcile(doc.hash, doc.version);
  } catch (err) {
    console.warn("[CloudSettings] Reconcile failed:", err);
  }
}

export function createCloudSync(deps: CloudSyncDeps = {}) {
  const snapshot = deps.snapshot ?? cloudSettingsSnapshot;
  const applyCommand = deps.apply ?? cloudSettingsApply;
  const send = deps.fetch ?? authorizedFetch;
  const url = () => `${getApiBase()}/settings/cloud`;

  const [cloudSyncActive, setActive] = createSignal(false);
  const [cloudSyncInFlight, setInFlight] = createSignal(false);
  const [cloudHasServerData, setHasServerData] = createSignal(false);
  let expectedVersion = 0;
  let lastServerHash: string | null = null;
  let applying = false;
  let pushTimer: ReturnType<typeof setTimeout> | null = null;
  let pendingHandler: PendingModelHandler | null = null;
  // Set when sync was just switched on and the service already holds a copy: nothing is
  // uploaded until the user has said which copy wins.
  let awaitingDirection = false;
  let lastReconcile = 0;

  /** The service holds no copy. */
  const forget = () => {
    expectedVersion = 0;
    lastServerHash = null;
    setHasServerData(false);
  };
  /** The service's copy is at this version and hash. */
  const known = (version: number, hash: string) => {
    expectedVersion = version;
    lastServerHash = hash;
    setHasServerData(true);
  };
  const cancelPush = () => {
    if (pushTimer !== null) clearTimeout(pushTimer);
    pushTimer = null;
  };

  function setCloudSyncActive(on: boolean): void {
    setActive(on);
    if (!on) cancelPush();
  }

  async function applyDocument(doc: CloudSettingsDocument): Promise<CloudApplyResult> {
    applying = true;
    try {
      const result = await applyCommand(doc.schema_version, doc.settings);
      known(doc.version, doc.hash);
      if ((result.pending_model || result.pending_transform_model) && pendingHandler) {
        pendingHandler(result.pending_model ?? null, result.pending_transform_model ?? null);
      }
      // The native side does not announce what it merged; show it now.
      if (result.changed)
        await deps
          .refreshSettings?.()
          .catch((err) => console.warn("[CloudSettings] Refresh failed:", err));
      return result;
    } finally {
      applying = false;
      cancelPush();
    }
  }

  async function pullCloudSettings(): Promise<SyncResult> {
    if (!cloudSyncActive()) return { status: "error", message: "Cloud sync is not active" };
    setInFlight(true);
    try {
      const response = await send(url());
      if (!response) return { status: "offline" };
      if (response.status === 404) {
        forget();
        awaitingDirection = false;
        return { status: "nothing-stored" };
      }
      if (!response.ok) return { status: "error", message: `Server returned ${response.status}` };
      const result = okFrom(await applyDocument((await response.json()) as CloudSettingsDocument));
      awaitingDirection = false;
      return result;
    } catch (err) {
      console.warn("[CloudSettings] Pull failed:", err);
      return { status: "error", message: messageOf(err) };
    } finally {
      setInFlight(false);
    }
  }

  async function pushCloudSettings(): Promise<SyncResult> {
    if (!cloudSyncActive()) return { status: "error", message: "Cloud sync is not active" };
    setInFlight(true);
    try {
      const snap = await snapshot();
      if (snap.hash === lastServerHash) {
        awaitingDirection = false;
        return { status: "ok", changed: false, pendingModel: null, pendingTransformModel: null };
      }
      const response = await putCopy(send, url(), expectedVersion, snap);
      if (!response) return { status: "offline" };
      if (response.status === 409) {
        const body = (await response.json().catch(() => ({}))) as {
          current?: CloudSettingsDocument;
        };
        if (body.current) {
          const result = okFrom(await applyDocument(body.current));
          awaitingDirection = false;
          return result;
        }
        setInFlight(false);
        return await pullCloudSettings();
      }
      if (!response.ok) return { status: "error", message: `Server returned ${response.status}` };
      const body = (await response.json()) as { version: number; hash: string };
      known(body.version, body.hash);
      awaitingDirection = false;
      return { status: "ok", changed: true, pendingModel: null, pendingTransformModel: null };
    } catch (err) {
      console.warn("[CloudSettings] Push failed:", err);
      return { status: "error", message: messageOf(err) };
    } finally {
      setInFlight(false);
    }
  }

  function schedulePush(): void {
    if (applying || !cloudSyncActive() || awaitingDirection) return;
    cancelPush();
    pushTimer = setTimeout(() => {
      pushTimer = null;
      void pushCloudSettings();
    }, PUSH_DELAY_MS);
  }

  async function reconcileCloudSettings(
    hash: string | null,
    version: number | null,
  ): Promise<void> {
    lastReconcile = Date.now();
    if (typeof version === "number") expectedVersion = version;
    lastServerHash = hash ?? null;
    setHasServerData(Boolean(hash));
    const enabled = await snapshot()
      .then((s) => s.enabled)
      .catch(() => false);
    setCloudSyncActive(enabled);
    if (!enabled) return;
    try {
      const snap = await snapshot();
      if (!hash) await pushCloudSettings();
      else if (hash !== snap.hash) await pullCloudSettings();
    } catch (err) {
      console.warn("[CloudSettings] Reconcile failed:", err);
    }
  }

  /**
   * The dialog's enable action: switch sync on, then learn whether the service already
   * holds a copy. If it does, nothing is uploaded until a direction is chosen.
   */
  async function enableCloudSync(save: () => Promise<void>): Promise<void> {
    awaitingDirection = true;
    await save();
    setCloudSyncActive(true);
    try {
      const response = await send(url());
      if (response?.status === 404) {
        forget();
        awaitingDirection = false;
        schedulePush();
      } else if (response?.ok) {
        const doc = (await response.json()) as CloudSettingsDocument;
        known(doc.version, doc.hash);
      }
    } catch (err) {
      console.warn("[CloudSettings] Could not read the cloud copy:", err);
    }
  }

  return {
    cloudSyncActive,
    cloudSyncInFlight,
    cloudHasServerData,
    setCloudSyncActive,
    setPendingCloudModelHandler: (fn: PendingModelHandler | null) => (pendingHandler = fn),
    pullCloudSettings,
    pushCloudSettings,
    schedulePush,
    reconcileCloudSettings,
    reconcileNow: () => reconcileNow(send, url(), reconcileCloudSettings),
    enableCloudSync,
    /** Time of the last reconcile (0: none in this page). */
    lastReconcileAt: () => lastReconcile,
    expectedVersion: () => expectedVersion,
  };
}

export type CloudSync = ReturnType<typeof createCloudSync>;

export const cloudSync: CloudSync = createRoot(() =>
  createCloudSync({ refreshSettings: () => useSettings().refreshSettingsFromBackend() }),
);
