import { createEffect, createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { createFakeMaker, type FakeMaker } from "../testing/fakeMaker";
import { resetPlatformInfoForTests, setPlatformInfo } from "../services/platform";
import { HEARTBEAT_DEVICE_KEY, createHeartbeat } from "./heartbeat";
import { displayAddress, renderReleaseNotes, versionLabel } from "./markdown";
import { SERVER_STATUS_TIMING, createServerStatusStore, probe } from "./serverStatus";
import { createUpdaterStore } from "./updater";

describe("connectivity probe", () => {
  let bridge: FakeBridge | null = null;
  afterEach(() => {
    bridge?.remove();
    bridge = null;
    vi.unstubAllGlobals();
  });
  const head = (status: number) => ({
    status,
    statusText: "",
    url: "https://check.example/generate_204",
    headers: [],
    rid: 9,
  });

  // Inside the shell: a native HEAD; any status is an answer and its body is let go at once.
  it.each([200, 404, 301])("inside the shell, status %i resolves", async (status) => {
    bridge = installFakeBridge({ "plugin:http|fetch": 8, "plugin:http|fetch_send": head(status) });
    await probe("https://check.example/generate_204", new AbortController().signal);
    expect(bridge.calls[0]).toEqual({
      cmd: "plugin:http|fetch",
      args: {
        clientConfig: {
          method: "HEAD",
          url: "https://check.example/generate_204",
          headers: [],
          data: null,
        },
      },
    });
    expect(bridge.calls.filter((c) => c.cmd === "plugin:http|fetch_cancel_body")).toEqual([
      { cmd: "plugin:http|fetch_cancel_body", args: { rid: 9 } },
    ]);
  });

  it("inside the shell, no answer rejects", async () => {
    bridge = installFakeBridge({ "plugin:http|fetch": 8 });
    bridge.fail(
      "plugin:http|fetch_send",
      "error sending request for url (https://check.example/): dns",
    );
    await expect(probe("https://check.example/", new AbortController().signal)).rejects.toThrow(
      "dns",
    );
  });

  it("in a plain browser, the page's own no-CORS HEAD", async () => {
    const fetchMock = vi.fn(async () => new Response(null, { status: 200 }));
    vi.stubGlobal("fetch", fetchMock);
    const signal = new AbortController().signal;
    await probe("https://check.example/", signal);
    expect(fetchMock).toHaveBeenCalledWith("https://check.example/", {
      method: "HEAD",
      mode: "no-cors",
      cache: "no-store",
      signal,
    });
  });
});

describe("server status", () => {
  let healthy: boolean[];
  let store: ReturnType<typeof createServerStatusStore>;
  let logs: string[];
  beforeEach(() => {
    vi.useFakeTimers();
    healthy = [];
    logs = [];
    vi.spyOn(console, "log").mockImplementation((...a) => void logs.push(a.join(" ")));
    // Each check takes the next answer; the last one repeats.
    store = createServerStatusStore({
      health: async () => (healthy.length > 1 ? healthy.shift()! : (healthy[0] ?? true)),
      internet: async () => true,
    });
  });
  afterEach(() => {
    store.stop();
    vi.restoreAllMocks();
    vi.useRealTimers();
  });

  it("confirms an outage at once on the first check and polls every 10 s", async () => {
    healthy = [false];
    await store.checkServerStatusNow();
    expect(store.isServerOfflineConfirmed()).toBe(true);
    expect(store.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.offlinePollMs);
    healthy = [true];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.isServerOnline()).toBe(true);
    expect(logs).toContain("✅ Auth server reconnected");
    expect(store.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.onlinePollMs);
  });

  it("rides out one failure inside the grace period, and confirms a lasting one", async () => {
    healthy = [true];
    await store.checkServerStatusNow();
    expect(logs).toContain("✅ Auth server is online");
    healthy = [false, true];
    await store.checkServerStatusNow();
    expect(store.isServerOnline()).toBe(true);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(store.isServerOnline()).toBe(true);
    expect(logs).not.toContain("✅ Auth server reconnected");
    healthy = [false];
    await store.checkServerStatusNow();
    await store.checkServerStatusNow(); // a second failure does not start a second grace timer
    await vi.advanceTimersByTimeAsync(9_999);
    expect(store.isServerOnline()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.isServerOfflineConfirmed()).toBe(true);
    expect(store.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.offlinePollMs);
  });

  it("re-renders nothing while an outage's answer stays the same", async () => {
    let internet = true;
    const quiet = createServerStatusStore({
      health: async () => false,
      internet: async () => internet,
    });
    const seen: string[] = [];
    const dispose = createRoot((done) => {
      createEffect(() =>
        seen.push(
          `${quiet.isServerOfflineConfirmed()} ${quiet.internetOnline()} ${quiet.isServerOnline()}`,
        ),
      );
      return done;
    });
    try {
      await quiet.checkServerStatusNow();
      await vi.advanceTimersByTimeAsync(3 * SERVER_STATUS_TIMING.offlinePollMs);
      expect(quiet.status().lastChecked).not.toBeNull();
      expect(seen).toEqual(["false true false", "true true false"]);
      internet = false;
      await vi.advanceTimersByTimeAsync(SERVER_STATUS_TIMING.offlinePollMs);
      expect(seen).toEqual(["false true false", "true true false", "true false false"]);
    } finally {
      dispose();
      quiet.stop();
    }
  });

  it("checks an outage once a minute while the window is hidden, and at once when it is shown", async () => {
    let hidden = false;
    const visibility = new EventTarget();
    const setHidden = (h: boolean) => {
      hidden = h;
      visibility.dispatchEvent(new Event("visibilitychange"));
    };
    let checks = 0;
    const hiddenStore = createServerStatusStore({
      health: async () => (checks++, false),
      internet: async () => true,
      hidden: () => hidden,
      visibility,
    });
    try {
      await hiddenStore.checkServerStatusNow();
      setHidden(true);
      expect(hiddenStore.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.hiddenOfflinePollMs);
      await vi.advanceTimersByTimeAsync(59_999);
      expect(checks).toBe(1);
      await vi.advanceTimersByTimeAsync(1);
      expect(checks).toBe(2);
      await vi.advanceTimersByTimeAsync(30_000);
      setHidden(false);
      await vi.advanceTimersByTimeAsync(0);
      expect(checks).toBe(3);
      expect(hiddenStore.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.offlinePollMs);
      await vi.advanceTimersByTimeAsync(10_000);
      expect(checks).toBe(4);
    } finally {
      hiddenStore.stop();
    }
    // Online, visibility changes nothing: no check on show, the 15-minute poll stays.
    let onlineChecks = 0;
    const online = createServerStatusStore({
      health: async () => (onlineChecks++, true),
      internet: async () => true,
      hidden: () => hidden,
      visibility,
    });
    try {
      await online.checkServerStatusNow();
      setHidden(true);
      setHidden(false);
      await vi.advanceTimersByTimeAsync(0);
      expect(onlineChecks).toBe(1);
      expect(online.pollingIntervalMs()).toBe(SERVER_STATUS_TIMING.onlinePollMs);
    } finally {
      online.stop();
    }
  });
});

describe("heartbeat", () => {
  let bridge: FakeBridge;
  let maker: FakeMaker;
  beforeEach(() => {
    bridge = installFakeBridge({ "plugin:app|version": "0.4.1" });
    maker = createFakeMaker();
    maker.serveNativeHttp(bridge);
    window.localStorage.clear();
    setPlatformInfo("Linux", false, "x86_64", null, null);
  });
  afterEach(() => {
    resetPlatformInfoForTests();
    bridge.remove();
    vi.restoreAllMocks();
  });

  it("sends an anonymous beat with a stable device id, and none with statistics off", async () => {
    let allowed = true;
    const beat = createHeartbeat({ userId: () => null, allowed: () => allowed });
    await beat.send();
    await beat.send();
    expect(maker.heartbeats).toHaveLength(2);
    const first = maker.heartbeats[0] as Record<string, unknown>;
    expect(first).toEqual({
      userId: `anon:${window.localStorage.getItem(HEARTBEAT_DEVICE_KEY)}`,
      platform: "linux",
      appVersion: "0.4.1",
      isAuthenticated: false,
    });
    expect(String(first.userId)).toMatch(/^anon:[0-9a-f]{32}$/);
    expect(maker.heartbeats[1]).toEqual(first);
    allowed = false;
    await beat.send();
    expect(maker.heartbeats).toHaveLength(2);
  });

  it("logs 500 characters of a failing body, and never the user id", async () => {
    maker.override((r) =>
      r.path === "/api/metrics/heartbeat" ? { status: 500, text: "x".repeat(600) } : null,
    );
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    await createHeartbeat({ userId: () => "user-secret-id", allowed: () => true }).send();
    const line = String(warn.mock.calls[0]![0]);
    expect(line).toContain(`${"x".repeat(500)} (truncated)`);
    expect(line).not.toContain("x".repeat(501));
    expect(line).not.toContain("user-secret-id");
  });
});

describe("updater", () => {
  const offer = (version: string, body?: string) => ({
    version,
    currentVersion: "0.9.0",
    body,
    downloadAndInstall: vi.fn(async () => undefined),
  });

  it.each([
    [true, "idle", null],
    [
      false,
      "error",
      "Could not fetch a valid release JSON from the remote: status code 404 (likely no public release yet - first stable build hasn't shipped)",
    ],
  ])("a pre-release failure, silent=%s", async (silent, status, error) => {
    const u = createUpdaterStore({
      managed: async () => false,
      check: async () => {
        throw "Could not fetch a valid release JSON from the remote: status code 404";
      },
    });
    expect(await u.checkForUpdates(silent)).toBeNull();
    expect(u.updateStatus()).toBe(status);
    expect(u.state().error).toBe(error);
  });

  it("never asks the update endpoint on a managed installation", async () => {
    const check = vi.fn();
    const u = createUpdaterStore({ managed: async () => true, check });
    expect(await u.checkForUpdates(false)).toBe(false);
    await u.downloadAndInstall();
    expect(check).not.toHaveBeenCalled();
  });

  it("asks the user, installs and relaunches on yes", async () => {
    const update = offer("1.0.0");
    const relaunch = vi.fn(async () => undefined);
    const u = createUpdaterStore({
      managed: async () => false,
      check: async () => update,
      relaunch,
    });
    expect(await u.checkForUpdates(false)).toBe(true);
    expect(u.showUpdateModal()).toBe(true);
    expect(u.updateReleaseNotes()).toBe("Bug fixes and improvements.");
    u.resolveUpdatePrompt(true);
    await vi.waitFor(() => expect(relaunch).toHaveBeenCalled());
    expect(update.downloadAndInstall).toHaveBeenCalledTimes(1);
    expect(u.updateStatus()).toBe("ready");
    expect(u.showUpdateModal()).toBe(false);
  });

  it("shows the not-bundled text for release notes of the running version", async () => {
    const u = createUpdaterStore({ version: async () => "0.9.2" });
    await u.initUpdater();
    u.openReleaseNotes();
    expect(u.updateReleaseNotes()).toBe("Release notes for v0.9.2 are not bundled in this build.");
    expect(u.updateVersion()).toBe("0.9.2");
  });
});

describe("release notes and labels", () => {
  it.each([
    ["## New\n- one\n- two", "<h2>New</h2><ul><li>one</li><li>two</li></ul>"],
    [
      "<script>alert(1)</script> **bold** `x`",
      "&lt;script&gt;alert(1)&lt;/script&gt; <strong>bold</strong> <code>x</code>",
    ],
    ["line one\nline two", "line one<br>line two"],
    [
      '[a](javascript:x) <img src=x onerror="y">',
      '[a](javascript:x) &lt;img src=x onerror="y"&gt;',
    ],
  ])("renders %j", (md, html) => expect(renderReleaseNotes(md)).toBe(html));

  it.each([
    ["1.2.0-beta.7", "beta.7"],
    ["0.9.2", "v0.9.2"],
  ])("labels %s", (v, label) => expect(versionLabel(v)).toBe(label));

  it.each([
    ["https://www.example.com/contact", "example.com/contact"],
    ["https://user:pw@docs.example.com/", "docs.example.com"],
  ])("shows %s as %s", (url, shown) => expect(displayAddress(url)).toBe(shown));
});
