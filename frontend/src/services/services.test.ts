import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetLocaleForTests } from "../i18n";
import { setLocale } from "../stores/locale";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";
import { apiFetch } from "./apiFetch";
import {
  ENDPOINTS,
  ENDPOINT_STORAGE_KEY,
  apiBaseFor,
  endpointStore,
  getApiBase,
  getApiRoutes,
  isLocalOrigin,
} from "./endpoints";
import { mustInvoke, safeInvoke } from "./ipc";
import { getManagedInstall, resetManagedInstallForTests } from "./managedInstall";
import { openExternalUrl } from "./openExternalUrl";
import { platformOf, resetPlatformInfoForTests, setPlatformInfo } from "./platform";
import { createPoller } from "./poller";
import { applyLogPolicy, setVerboseLogs } from "./log";

let bridge: FakeBridge | null = null;
afterEach(() => {
  bridge?.remove();
  bridge = null;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("command wrappers", () => {
  it("safeInvoke resolves null on failure, mustInvoke rejects with the command's text", async () => {
    bridge = installFakeBridge();
    bridge.fail("start_audio_recording", "Already recording");
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await safeInvoke("start_audio_recording")).toBeNull();
    expect(error).toHaveBeenCalledWith(
      "[ipc] safeInvoke('start_audio_recording') failed:",
      "Already recording",
    );
    await expect(mustInvoke("start_audio_recording")).rejects.toBe("Already recording");
  });

  it("outside the shell safeInvoke skips with a warning and mustInvoke rejects naming the command", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await safeInvoke("get_settings")).toBeNull();
    expect(warn.mock.calls[0]?.[0]).toContain("get_settings");
    await expect(mustInvoke("get_settings")).rejects.toThrow(/get_settings.*outside/);
  });

  it("passes the arguments object unchanged", async () => {
    bridge = installFakeBridge({ start_audio_recording_with_vad: null });
    await mustInvoke("start_audio_recording_with_vad", { threshold: 0.5, silenceTimeoutMs: 5000 });
    expect(bridge.calls[0]).toEqual({
      cmd: "start_audio_recording_with_vad",
      args: { threshold: 0.5, silenceTimeoutMs: 5000 },
    });
  });
});

describe("apiFetch", () => {
  beforeEach(() => resetLocaleForTests());

  it.each([
    { locale: "zh-TW", headers: undefined, want: { "Accept-Language": "zh-TW" } },
    { locale: "en", headers: undefined, want: {} },
    { locale: "zh-TW", headers: { "accept-language": "fr" }, want: { "accept-language": "fr" } },
  ])("locale $locale with $headers", async ({ locale, headers, want }) => {
    bridge = installFakeBridge();
    setLocale(locale);
    const fetchMock = vi.fn(async () => new Response("{}"));
    vi.stubGlobal("fetch", fetchMock);
    bridge.remove();
    bridge = null;
    await apiFetch("http://127.0.0.1:1/health", { headers });
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.headers).toEqual(want);
    vi.unstubAllGlobals();
  });

  it("inside the shell runs natively and rejects with 'Request cancelled' on abort", async () => {
    // The native request runs until it is cancelled, then its send fails.
    let cancel = () => {};
    bridge = installFakeBridge({
      "plugin:http|fetch": 7,
      "plugin:http|fetch_send": () =>
        new Promise((_, reject) => (cancel = () => reject(new Error("request 7 cancelled")))),
      "plugin:http|fetch_cancel": () => cancel(),
    });
    const controller = new AbortController();
    const pending = apiFetch("https://api.example/health", { signal: controller.signal });
    await vi.waitFor(() => expect(bridge!.names()).toContain("plugin:http|fetch_send"));
    controller.abort();
    await expect(pending).rejects.toThrow("Request cancelled");
    await vi.waitFor(() => expect(bridge!.names()).toContain("plugin:http|fetch_cancel"));
  });

  it("an already aborted signal never reaches the native side", async () => {
    bridge = installFakeBridge();
    const controller = new AbortController();
    controller.abort();
    await expect(apiFetch("https://api.example/x", { signal: controller.signal })).rejects.toThrow(
      "Request cancelled",
    );
    expect(bridge.names()).toEqual([]);
  });
});

describe("endpoints", () => {
  it("a production build always uses the production API, but the choice is still stored", () => {
    expect(localStorage.getItem(ENDPOINT_STORAGE_KEY)).toBe("staging");
    endpointStore.set("development");
    expect(localStorage.getItem(ENDPOINT_STORAGE_KEY)).toBe("development");
    expect(getApiBase()).toBe(apiBaseFor("production", "staging"));
    expect(getApiRoutes("https://api.x").auth.pollSession("s1")).toBe(
      "https://api.x/auth/poll-session/s1",
    );
  });

  it.each([
    ["development", "staging", ENDPOINTS.staging.api],
    ["development", "development", "http://localhost:3044"],
    ["staging", "development", ENDPOINTS.staging.api],
  ] as const)("%s build with the store at %s", (mode, choice, want) => {
    expect(apiBaseFor(mode, choice)).toBe(want);
  });

  it.each([
    ["HTTP://LOCALHOST:3044", true],
    ["http://[::1]/api", true],
    ["https://127.0.0.1", true],
    ["http://localhost.evil.example", false],
    ["https://api.example", false],
    ["ftp://localhost", false],
  ])("%s is local: %s", (base, want) => {
    expect(isLocalOrigin(base)).toBe(want);
  });
});

describe("platform and outside links", () => {
  beforeEach(() => resetPlatformInfoForTests());

  it.each([
    [{ os: "Linux", isWsl: true }, "wsl"],
    [{ os: "Windows", isWsl: false }, "windows"],
    [{ os: "macOS", isWsl: false }, "macos"],
    [{ os: "Linux", isWsl: false }, "linux"],
    [{ os: "Haiku", isWsl: false }, "unknown"],
  ] as const)("%o -> %s", (p, want) => {
    expect(platformOf(p)).toBe(want);
  });

  it.each([
    ["Linux (WSL)", true, "open_url_wsl"],
    ["Windows", false, "open_url_windows"],
    ["macOS", false, "open_url_mac"],
    ["Linux", false, "open_url_linux"],
    ["Plan 9", false, "open_url_linux"],
  ])("%s opens through %s", async (os, isWsl, cmd) => {
    bridge = installFakeBridge();
    setPlatformInfo(os, isWsl, "x86_64", null, null);
    await openExternalUrl("https://example.org/privacy");
    expect(bridge.calls).toEqual([{ cmd, args: { url: "https://example.org/privacy" } }]);
  });

  it("a refused opening is logged, not raised", async () => {
    bridge = installFakeBridge();
    bridge.fail(
      "open_url_linux",
      "Refusing to open URL with disallowed scheme (only http/https/mailto): file:///etc/passwd",
    );
    vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(openExternalUrl("file:///etc/passwd")).resolves.toBeUndefined();
  });

  it("outside the shell opens a new browser window", async () => {
    const open = vi.spyOn(window, "open").mockImplementation(() => null);
    await openExternalUrl("https://example.org/terms");
    expect(open).toHaveBeenCalledWith("https://example.org/terms", "_blank", "noopener,noreferrer");
  });
});

describe("managed install", () => {
  beforeEach(() => resetManagedInstallForTests());

  it("maps the reply and caches it", async () => {
    bridge = installFakeBridge({
      get_managed_install: {
        managed: true,
        manager: "brew",
        upgrade_command: "brew upgrade --cask murmurline",
      },
    });
    const want = {
      managed: true,
      manager: "brew",
      upgradeCommand: "brew upgrade --cask murmurline",
    };
    expect(await getManagedInstall()).toEqual(want);
    expect(await getManagedInstall()).toEqual(want);
    expect(bridge.names()).toEqual(["get_managed_install"]);
  });

  it("remembers a failure as not managed", async () => {
    bridge = installFakeBridge();
    bridge.fail("get_managed_install", "boom");
    expect(await getManagedInstall()).toEqual({
      managed: false,
      manager: null,
      upgradeCommand: null,
    });
    bridge.answer("get_managed_install", { managed: true });
    expect((await getManagedInstall()).managed).toBe(false);
  });
});

describe("poller", () => {
  const setVisibility = (state: "visible" | "hidden") => {
    vi.spyOn(document, "visibilityState", "get").mockReturnValue(state);
    document.dispatchEvent(new Event("visibilitychange"));
  };

  it("skips ticks while hidden, resumes (and fires if asked) when shown, and stops", () => {
    vi.useFakeTimers();
    vi.spyOn(console, "debug").mockImplementation(() => {});
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    const callback = vi.fn();
    const stop = createPoller({
      intervalMs: 1000,
      callback,
      fireOnVisibilityRestore: true,
      label: "Test",
    });
    vi.advanceTimersByTime(3000);
    expect(callback).not.toHaveBeenCalled();
    setVisibility("visible");
    expect(callback).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(callback).toHaveBeenCalledTimes(2);
    setVisibility("hidden");
    vi.advanceTimersByTime(5000);
    expect(callback).toHaveBeenCalledTimes(2);
    stop();
    setVisibility("visible");
    vi.advanceTimersByTime(5000);
    expect(callback).toHaveBeenCalledTimes(2);
  });
});

describe("log policy", () => {
  it("silences ordinary output unless the verbose flag is on; warnings always pass", () => {
    const log = console.log;
    setVerboseLogs(false);
    expect(console.log).not.toBe(log);
    setVerboseLogs(true);
    expect(localStorage.getItem("murmurline.verboseLogs")).toBe("true");
    expect(console.log).toBe(log);
    setVerboseLogs(false);
    expect(localStorage.getItem("murmurline.verboseLogs")).toBeNull();
    applyLogPolicy();
    expect(console.log).not.toBe(log);
    setVerboseLogs(true);
  });
});
