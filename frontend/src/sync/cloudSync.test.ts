import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createAuthService, resetFlowMemoryForTests } from "../account/authService";
import { createAuthStore } from "../account/authStore";
import { setTokenSource } from "../account/http";
import { createSettingsStore } from "../stores/settings";
import { installFakeBridge, sampleSettings, type FakeBridge } from "../testing/fakeBridge";
import { createFakeMaker, makeJwt, stableHash, type FakeMaker } from "../testing/fakeMaker";
import { nativeSession } from "../testing/nativeSession";
import { DEVICE_ID_KEY, createCloudSync } from "./cloudSync";

// The native side: a settings record whose syncable part is snapshotted and merged.
function nativeSettings(bridge: FakeBridge, installed = ["parakeet-tdt-0.6b-v3"]) {
  let record: Record<string, unknown> = sampleSettings();
  const syncable = () => ({
    model: record.model,
    hotkey: record.hotkey,
    language: record.language,
  });
  bridge.answer("get_settings", () => ({ ...record }));
  bridge.answer("get_available_models", []);
  bridge.answer("update_settings_patch", ({ patch }: Record<string, unknown>) => {
    record = { ...record, ...(patch as object) };
    return { ...record };
  });
  bridge.answer("cloud_settings_snapshot", () => ({
    enabled: record.cloud_sync_enabled,
    schema_version: 1,
    hash: stableHash(syncable()),
    settings: syncable(),
  }));
  bridge.answer("cloud_settings_apply", ({ settings }: Record<string, unknown>) => {
    const incoming = settings as Record<string, unknown>;
    const before = stableHash(syncable());
    let pending: string | null = null;
    for (const [k, v] of Object.entries(incoming)) {
      if (k === "model" && !installed.includes(String(v))) pending = String(v);
      else record[k] = v;
    }
    return {
      hash: stableHash(syncable()),
      changed: stableHash(syncable()) !== before,
      pending_model: pending,
      pending_transform_model: null,
    };
  });
  return {
    record: () => record,
    set: (o: Record<string, unknown>) => (record = { ...record, ...o }),
  };
}

describe("cloud settings sync", () => {
  let bridge: FakeBridge;
  let maker: FakeMaker;
  let native: ReturnType<typeof nativeSettings>;
  let settings: ReturnType<typeof createSettingsStore>;
  let sync: ReturnType<typeof createCloudSync>;
  let session: ReturnType<typeof nativeSession>;

  beforeEach(async () => {
    vi.useFakeTimers();
    bridge = installFakeBridge();
    maker = createFakeMaker();
    maker.serveNativeHttp(bridge);
    native = nativeSettings(bridge);
    session = nativeSession(bridge, {
      access_token: makeJwt({ sub: "u", exp: Math.floor(Date.now() / 1000) + 3600 }),
      expires_at: new Date(Date.now() + 3.6e6).toISOString(),
      user_id: "u",
      session_id: "s",
      nickname: "N",
      email: null,
      picture: null,
      provider: null,
      providers: null,
    });
    const auth = createAuthService({ store: createAuthStore() });
    setTokenSource(() => auth.ensureValidToken());
    settings = createSettingsStore();
    await settings.loadSettings();
    sync = createCloudSync({ refreshSettings: () => settings.refreshSettingsFromBackend() });
    settings.setCloudPushScheduler(() => sync.schedulePush());
    window.localStorage.clear();
  });
  afterEach(() => {
    resetFlowMemoryForTests();
    vi.useRealTimers();
    vi.restoreAllMocks();
    bridge.remove();
  });
  const puts = () => maker.sent("/settings/cloud", "PUT");

  it("sends one upload 2 s after the last of a burst of changes, then nothing when unchanged", async () => {
    native.set({ cloud_sync_enabled: true });
    maker.setCloud({ version: 3, hash: "known", schema_version: 1, settings: {} });
    await sync.reconcileCloudSettings("known", 3);
    for (const key of ["ctrl+a", "ctrl+b", "ctrl+c"]) {
      void settings.updateSetting("hotkey", key);
      await vi.advanceTimersByTimeAsync(500);
    }
    await vi.advanceTimersByTimeAsync(150 + 1999 - 500);
    expect(puts()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(puts()).toHaveLength(1);
    const body = JSON.parse(puts()[0]!.body!);
    expect(body).toMatchObject({
      expected_version: 3,
      schema_version: 1,
      settings: { hotkey: "ctrl+c" },
    });
    expect(body.device_id).toBe(window.localStorage.getItem(DEVICE_ID_KEY));
    expect(await sync.pushCloudSettings()).toEqual({
      status: "ok",
      changed: false,
      pendingModel: null,
      pendingTransformModel: null,
    });
    expect(puts()).toHaveLength(1);
  });

  it.each([
    ["with current", true],
    ["without current", false],
  ])("a conflict %s brings the service's copy and shows it", async (_n, withCurrent) => {
    native.set({ cloud_sync_enabled: true });
    sync.setCloudSyncActive(true);
    maker.setCloud({
      version: 7,
      hash: "remote",
      schema_version: 1,
      settings: { hotkey: "alt+space" },
    });
    if (!withCurrent)
      maker.override((r) => (r.method === "PUT" ? { status: 409, body: {} } : null));
    const result = await sync.pushCloudSettings();
    expect(result).toMatchObject({ status: "ok", changed: true });
    expect(native.record().hotkey).toBe("alt+space");
    expect(settings.settings()?.hotkey).toBe("alt+space");
    expect(maker.sent("/settings/cloud", "GET")).toHaveLength(withCurrent ? 0 : 1);
    expect(sync.expectedVersion()).toBe(7);
  });

  it("a copy naming a model that is not installed goes to the pending handler", async () => {
    sync.setCloudSyncActive(true);
    const handler = vi.fn();
    sync.setPendingCloudModelHandler(handler);
    maker.setCloud({
      version: 1,
      hash: "h",
      schema_version: 1,
      settings: { model: "qwen3-asr-0.6b" },
    });
    expect(await sync.pullCloudSettings()).toMatchObject({
      status: "ok",
      pendingModel: "qwen3-asr-0.6b",
    });
    expect(handler).toHaveBeenCalledWith("qwen3-asr-0.6b", null);
  });

  it("a missing copy resets what is known; signed out answers offline", async () => {
    sync.setCloudSyncActive(true);
    expect(await sync.pullCloudSettings()).toEqual({ status: "nothing-stored" });
    expect(sync.cloudHasServerData()).toBe(false);
    session.set(null);
    expect(await sync.pushCloudSettings()).toEqual({ status: "offline" });
  });

  it.each([
    ["no copy, enabled: uploads", true, null, 1, 0],
    ["another copy, enabled: downloads", true, "other", 0, 1],
    ["disabled: only inactive", false, "other", 0, 0],
  ])("reconcile: %s", async (_n, enabled, hash, nPut, nGet) => {
    native.set({ cloud_sync_enabled: enabled });
    maker.setCloud(
      hash ? { version: 2, hash, schema_version: 1, settings: { language: "de" } } : null,
    );
    await sync.reconcileCloudSettings(hash, hash ? 2 : null);
    expect(sync.cloudSyncActive()).toBe(enabled);
    expect(puts()).toHaveLength(nPut);
    expect(maker.sent("/settings/cloud", "GET")).toHaveLength(nGet);
  });

  it("switching sync on with a copy in the cloud uploads nothing until a direction is chosen", async () => {
    maker.setCloud({
      version: 5,
      hash: "cloud",
      schema_version: 1,
      settings: { hotkey: "alt+space" },
    });
    native.set({ hotkey: "ctrl+mine" });
    await sync.enableCloudSync(() => settings.updateSetting("cloud_sync_enabled", true));
    await vi.advanceTimersByTimeAsync(5000);
    expect(puts()).toHaveLength(0);
    expect(native.record().hotkey).toBe("ctrl+mine");
    expect(sync.cloudHasServerData()).toBe(true);
    expect(await sync.pushCloudSettings()).toMatchObject({ status: "ok", changed: true });
    expect(JSON.parse(puts()[0]!.body!).expected_version).toBe(5);
    expect(maker.cloud()?.settings.hotkey).toBe("ctrl+mine");
  });

  it('falls back to the device id "unknown" when local storage fails', async () => {
    sync.setCloudSyncActive(true);
    vi.spyOn(window, "localStorage", "get").mockImplementation(() => {
      throw new Error("denied");
    });
    await sync.pushCloudSettings();
    expect(JSON.parse(puts()[0]!.body!).device_id).toBe("unknown");
  });
});
