import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  installFakeBridge,
  sampleSettings,
  type Answer,
  type FakeBridge,
} from "../testing/fakeBridge";

import * as initMod from "./AppInitService";
import * as authMod from "./authReady";
import * as hooksMod from "../stores/startupHooks";
import * as epMod from "../stores/executionProvider";
import * as ctxMod from "../stores/systemContext";
import * as settingsMod from "../stores/settings";
import { resetLocaleForTests } from "../i18n";
import { resetManagedInstallForTests } from "../services/managedInstall";
import { resetPlatformInfoForTests } from "../services/platform";

// Every test starts from the page-wide state of a fresh page (the shell module itself
// stays loaded: it owns the one event receiver of the window).
let epStore: epMod.ExecutionProviderStore;
const cleanups: (() => void)[] = [];
async function fresh() {
  authMod.resetAuthReadyForTests();
  ctxMod.resetSystemContextForTests();
  resetManagedInstallForTests();
  resetPlatformInfoForTests();
  resetLocaleForTests();
  epStore = epMod.createExecutionProviderStore();
  const createAppInitService = (o: Parameters<typeof initMod.createAppInitService>[0] = {}) => {
    const app = initMod.createAppInitService({ epStore, ...o });
    const init = app.init;
    app.init = async (cb) => {
      const cleanup = await init(cb);
      cleanups.push(cleanup);
      return cleanup;
    };
    return app;
  };
  return {
    ...initMod,
    ...authMod,
    ...hooksMod,
    ...epMod,
    ...ctxMod,
    ...settingsMod,
    createAppInitService,
    executionProviderStore: epStore,
  };
}

type Mod = Awaited<ReturnType<typeof fresh>>;

function native(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    get_settings: sampleSettings(),
    get_available_models: [],
    get_language_setting: null,
    get_system_locale: null,
    get_system_info: {
      os: "Linux",
      is_wsl: false,
      gpu_name: "RTX 4070",
      gpu_vram_mb: 12282,
      cpu_arch: "x86_64",
      linux_distro: null,
      linux_distro_version: null,
    },
    get_model_recommendation: null,
    check_ort_available: true,
    get_execution_provider: {
      active: "cpu",
      preferred: null,
      providers: [],
      status_message: "",
      is_cpu_fallback: true,
    },
    get_managed_install: { managed: false },
    maybe_auto_detect_model: null,
    ...over,
  };
}

function stubServices(m: Mod, over: Record<string, unknown> = {}) {
  const services = { ...baseServices(), ...over } as ReturnType<typeof baseServices>;
  m.registerStartupServices(services as never);
  return services;
}

function baseServices() {
  return {
    modelStore: {
      initialize: vi.fn(async () => {}),
      selectedModel: () => "parakeet-tdt-0.6b-v3",
      modelExists: () => true,
      downloadedModels: () => [],
      selectModel: vi.fn(async () => {}),
      catalogName: () => null,
      isPreloading: () => false,
      markPreloadQueued: vi.fn(),
      markPreloadAbandoned: vi.fn(),
      preload: vi.fn(async () => ({ phase: "done" })),
    },
    account: { initialize: vi.fn(async () => {}) },
    serverStatus: { checkNow: vi.fn(async () => {}) },
    heartbeat: { start: vi.fn(() => () => {}) },
    updater: { initialize: vi.fn(async () => {}), backgroundCheck: vi.fn(async () => {}) },
    hotkeys: { initializeHotkeys: vi.fn(async () => ({ unregister: vi.fn() })) },
  };
}

const callbacks = (m: Mod, over: Record<string, unknown> = {}) => ({
  setupDownloadListeners: vi.fn(async () => () => {}),
  onTranscriptionSegment: vi.fn(),
  onHotkeyToggle: vi.fn(),
  isHotkeyDisabled: () => false,
  onDownloadComplete: vi.fn(),
  loadSettings: () => m.useSettings().loadSettings(),
  ...over,
});

let bridge: FakeBridge | null = null;
beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
});
afterEach(() => {
  for (const c of cleanups.splice(0)) c();
  bridge?.remove();
  bridge = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("start-up sequence", () => {
  it("without the shell unblocks the page and invokes nothing", async () => {
    const m = await fresh();
    const services = stubServices(m);
    const app = m.createAppInitService();
    await app.init(callbacks(m));
    expect(app.isInitializing()).toBe(false);
    expect(services.modelStore.initialize).not.toHaveBeenCalled();
    expect(services.updater.initialize).not.toHaveBeenCalled();
  });

  it("shows the window only after settings, locale, reset and listeners; cleans up what it registered", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    stubServices(m);
    const app = m.createAppInitService();
    const cleanup = await app.init(callbacks(m));
    const names = bridge.names();
    const show = names.indexOf("show_main_window");
    for (const first of [
      "reset_recording_state",
      "get_settings",
      "get_language_setting",
      "plugin:event|listen",
    ]) {
      expect(names.indexOf(first), first).toBeGreaterThanOrEqual(0);
      expect(names.indexOf(first), first).toBeLessThan(show);
    }
    expect(m.useSettings().settings()?.model).toBe("parakeet-tdt-0.6b-v3");
    expect(bridge.listeners("settings-changed")).toBe(1);
    cleanup();
    expect(bridge.listeners("settings-changed")).toBe(0);
    expect(bridge.listeners("tray-toggle-recording")).toBe(0);
  });

  it("routes tray presses to the toggle unless the hotkey is disabled", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    stubServices(m);
    let disabled = false;
    const cb = callbacks(m, { isHotkeyDisabled: () => disabled });
    await m.createAppInitService().init(cb);
    bridge.emit("tray-toggle-recording");
    disabled = true;
    bridge.emit("tray-toggle-recording");
    expect(cb.onHotkeyToggle).toHaveBeenCalledTimes(1);
    bridge.emit("transcription-segment", { text: "hello", is_final: false });
    expect(cb.onTranscriptionSegment).toHaveBeenCalledWith("hello", false);
  });

  it("forces sign-in ready after 10 s when the account never settles, warning once", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    const services = stubServices(m, {
      account: { initialize: vi.fn(() => new Promise<void>(() => {})) },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(9999);
    expect(m.authReady()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(m.authReady()).toBe(true);
    const forced = warn.mock.calls.filter((c) =>
      String(c[0]).includes("authReady did not settle within 10000ms"),
    );
    expect(forced).toHaveLength(1);
    // The preload waited only 5 s for sign-in and was abandoned before that.
    expect(services.modelStore.preload).not.toHaveBeenCalled();
    expect(services.modelStore.markPreloadAbandoned).toHaveBeenCalled();
  });

  it("abandons the preload when sign-in is ready only after 5 s", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    let finish = () => {};
    const services = stubServices(m, {
      account: { initialize: vi.fn(() => new Promise<void>((r) => (finish = r))) },
    });
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(6000);
    finish();
    await vi.advanceTimersByTimeAsync(10);
    expect(m.authReady()).toBe(true);
    expect(services.modelStore.preload).not.toHaveBeenCalled();
  });

  it("starts the preload only once both the execution provider and sign-in are ready", async () => {
    bridge = installFakeBridge(
      native({
        get_execution_provider: () =>
          new Promise((r) =>
            setTimeout(
              () =>
                r({
                  active: "cuda",
                  preferred: null,
                  providers: [],
                  status_message: "",
                  is_cpu_fallback: false,
                }),
              2000,
            ),
          ),
      }),
    );
    const m = await fresh();
    const services = stubServices(m);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(1990);
    expect(services.modelStore.markPreloadQueued).toHaveBeenCalled();
    expect(services.modelStore.preload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(20);
    expect(services.modelStore.preload).toHaveBeenCalledTimes(1);
    expect(bridge.calls.filter((c) => c.cmd === "plugin:log|log").map((c) => c.args)).toEqual([
      { level: 3, message: "[AppInit] Model preloaded - transcriptions will be instant" },
    ]);
  });

  it("falls back to the CPU when execution-provider detection hangs for 8 s", async () => {
    bridge = installFakeBridge(native({ get_execution_provider: () => new Promise(() => {}) }));
    const m = await fresh();
    const services = stubServices(m);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(7999);
    expect(m.executionProviderStore.isLoading()).toBe(true);
    expect(services.modelStore.preload).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(m.executionProviderStore.info()?.active).toBe("cpu");
    expect(m.executionProviderStore.isLoading()).toBe(false);
    expect(services.modelStore.preload).toHaveBeenCalled();
  });

  it("selects an auto-detected model without preloading it, and skips model work on an Intel Mac", async () => {
    bridge = installFakeBridge(native({ maybe_auto_detect_model: { model_id: "qwen3-asr-0.6b" } }));
    let m = await fresh();
    let services = stubServices(m);
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(10);
    expect(services.modelStore.selectModel).toHaveBeenCalledWith("qwen3-asr-0.6b", {
      preload: false,
    });

    bridge.remove();
    bridge = installFakeBridge(
      native({
        get_system_info: {
          os: "macOS",
          is_wsl: false,
          gpu_name: null,
          gpu_vram_mb: null,
          cpu_arch: "x86_64",
          linux_distro: null,
          linux_distro_version: null,
        },
      }),
    );
    m = await fresh();
    services = stubServices(m);
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(10);
    expect(services.modelStore.initialize).not.toHaveBeenCalled();
    expect(bridge.names()).not.toContain("maybe_auto_detect_model");
  });

  it.each([
    [{ managed: true, manager: "brew" }, false],
    [{ managed: false }, true],
  ])("managed install %o runs the update check: %s", async (reply, checks) => {
    bridge = installFakeBridge(native({ get_managed_install: reply }));
    const m = await fresh();
    const services = stubServices(m);
    await m.createAppInitService().init(callbacks(m));
    await vi.advanceTimersByTimeAsync(10);
    expect(services.updater.backgroundCheck).toHaveBeenCalledTimes(checks ? 1 : 0);
    expect(services.serverStatus.checkNow).toHaveBeenCalledTimes(1);
  });

  it("runs every clean-up even when one throws", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    const second = vi.fn();
    stubServices(m, {
      hotkeys: {
        initializeHotkeys: vi.fn(async () => ({
          unregister: () => {
            throw new Error("already gone");
          },
          cleanup: second,
        })),
      },
    });
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const cleanup = await m.createAppInitService().init(callbacks(m));
    cleanup();
    expect(error).toHaveBeenCalledWith("Cleanup error:", expect.any(Error));
    expect(second).toHaveBeenCalled();
  });
});

describe("hotkey registration", () => {
  it("tries three times, one second apart, and toggles on a press", async () => {
    let failures = 2;
    bridge = installFakeBridge({
      "plugin:global-shortcut|register": (args: Record<string, unknown>) =>
        failures-- > 0 ? Promise.reject("X11 grab failed") : args.shortcuts,
    });
    const m = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const toggle = vi.fn();
    const pending = m.createDefaultHotkeys().initializeHotkeys(toggle, () => false);
    await vi.advanceTimersByTimeAsync(999);
    expect(bridge.names().filter((n) => n === "plugin:global-shortcut|register")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1001);
    const registration = await pending;
    expect(bridge.names().filter((n) => n === "plugin:global-shortcut|register")).toHaveLength(3);
    bridge.emit("shell://global-shortcut", {
      shortcut: "Ctrl+Shift+Space",
      id: 1,
      state: "Pressed",
    });
    bridge.emit("shell://global-shortcut", {
      shortcut: "Ctrl+Shift+Space",
      id: 1,
      state: "Released",
    });
    expect(toggle).toHaveBeenCalledTimes(1);
    registration.unregister?.();
    expect(bridge.names()).toContain("plugin:global-shortcut|unregister");
  });

  it("gives up after the third failure", async () => {
    bridge = installFakeBridge({
      "plugin:global-shortcut|register": () => Promise.reject("in use"),
    });
    const m = await fresh();
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const pending = m.createDefaultHotkeys().initializeHotkeys(
      () => {},
      () => false,
    );
    const outcome = pending.catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await outcome).toBe("in use");
  });
});

describe("system context", () => {
  it("shares one request between concurrent callers and caches it", async () => {
    bridge = installFakeBridge(native());
    const m = await fresh();
    const [a, b] = await Promise.all([m.getSystemContext(), m.getSystemContext()]);
    await m.getSystemContext();
    expect(a).toBe(b);
    expect(bridge.names().filter((n) => n === "get_system_info")).toHaveLength(1);
    expect(a.gpuInfo).toEqual({
      name: "RTX 4070",
      vramMb: 12282,
      vramGb: "12",
      displayString: "RTX 4070 (12GB)",
    });
    expect(m.formatGpuLines(a.gpuInfo)).toEqual(["GPU: `RTX 4070`", "VRAM: `12GB`"]);
    expect(m.formatGpuLines(m.DEFAULT_GPU_INFO)).toEqual(["GPU: `N/A`", "VRAM: `N/A`"]);
  });

  it("caches the defaults when a query fails", async () => {
    bridge = installFakeBridge(native());
    bridge.fail("check_ort_available", "boom");
    const m = await fresh();
    vi.spyOn(console, "error").mockImplementation(() => {});
    const ctx = await m.getSystemContext();
    expect(ctx).toEqual(m.defaultSystemContext());
    await m.getSystemContext();
    expect(bridge.names().filter((n) => n === "get_system_info")).toHaveLength(1);
  });

  it.each([
    ["Linux (WSL)", true, "Linux (WSL)"],
    ["Linux", true, "Linux (WSL)"],
    ["Linux", false, "Linux"],
  ])("os %s with is_wsl %s shows %s", async (os, isWsl, want) => {
    const m = await fresh();
    expect(
      m.osInfoFrom({
        os,
        is_wsl: isWsl,
        gpu_name: null,
        gpu_vram_mb: null,
        cpu_arch: "x86_64",
        linux_distro: null,
        linux_distro_version: null,
      }).displayString,
    ).toBe(want);
  });
});
