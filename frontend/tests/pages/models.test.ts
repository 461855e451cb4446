import { join } from "node:path";
import type { BrowserContext, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import {
  animationsDone,
  emitEvent,
  expectAccessible,
  healthyNative,
  holdTimers,
  installBridge,
  listening,
  pauseClock,
  poll,
  recorded,
  release,
  releaseTimers,
  SETTINGS,
  settled,
  usePages,
  type Answer,
  type PageServer,
} from "./harness";

let server: PageServer;
let context: BrowserContext;
const shots = join(__dirname, "../../test-results");
usePages({}, (suite) => ({ server, context } = suite));

const PRESENT: [string, boolean][] = [
  ["parakeet-tdt-0.6b-v3", true],
  ["parakeet-eou-120m", false],
  ["qwen3-asr-0.6b", false],
  ["t5-mini-grammar", false],
  ["custom", false],
];

const native = (over: Record<string, Answer> = {}) =>
  healthyNative({
    check_models_exist: PRESENT,
    check_partial_download: null,
    download_whisper_model: { __never: true },
    cancel_model_download: null,
    update_settings_patch: SETTINGS,
    unload_model: null,
    preload_whisper_model: null,
    clear_whisper_model_cache: null,
    get_custom_model_info: null,
    get_models_dir: "/home/u/.local/share/com.brightfold.murmurline/models",
    open_directory: null,
    cloud_settings_apply_pending: null,
    ...over,
  });

async function boot(
  table: Record<string, Answer>,
  before?: (page: Page) => Promise<void>,
): Promise<Page> {
  const page = await context.newPage();
  await before?.(page);
  await installBridge(page, table);
  await page.goto(`${server.url}/`);
  await page.waitForFunction(() =>
    (window as unknown as { __bridgeCalls: { cmd: string }[] }).__bridgeCalls.some(
      (c) => c.cmd === "plugin:global-shortcut|register",
    ),
  );
  await page.waitForSelector('[data-testid="model-selector"]');
  return page;
}

// How long the automatic model switch notice shows (the page's AUTO_SWITCH_NOTICE_MS).
const AUTO_SWITCH_NOTICE_MS = 8000;

const calls = async (page: Page, cmd: string) =>
  (await recorded(page)).filter((c) => c.cmd === cmd);
const dialog = '[data-testid="model-download-modal"]';
const viewIs = (page: Page, view: string) => page.waitForSelector(`${dialog}[data-view="${view}"]`);
const text = async (page: Page, sel: string) =>
  (await page.textContent(sel))?.replace(/\s+/g, " ").trim();

// A machine with an NVIDIA card of 6000 MB video memory.
const RTX_3060 = {
  os: "Linux",
  is_wsl: false,
  gpu_name: "NVIDIA GeForce RTX 3060",
  gpu_vram_mb: 6000,
  cpu_arch: "x86_64",
  linux_distro: "Debian GNU/Linux",
  linux_distro_version: "12",
};

describe("model download dialog", () => {
  it("filters by video memory and by language, and names the machine it recommends for", async () => {
    const page = await boot(native({ get_system_info: RTX_3060 }));
    await page.click('[data-testid="model-selector"] .ms-model');
    await viewIs(page, "selection");
    expect(await text(page, ".md-title")).toBe("Select AI Model");
    // 6000 MB is less than the 6 GB Parakeet-TDT asks for.
    const ids = () =>
      page.$$eval(".md-model-card[data-model]", (els) =>
        els.map((e) => e.getAttribute("data-model")),
      );
    expect(await ids()).toEqual(["parakeet-eou-120m", "qwen3-asr-0.6b", "custom"]);
    await page.click("text=Hide incompatible");
    expect(await ids()).toEqual([
      "parakeet-tdt-0.6b-v3",
      "parakeet-eou-120m",
      "qwen3-asr-0.6b",
      "custom",
    ]);
    expect(await page.getAttribute('[data-model="parakeet-tdt-0.6b-v3"]', "class")).toContain(
      "dimmed",
    );
    await page.click("text=Eastern Language Support");
    expect(await ids()).toEqual(["qwen3-asr-0.6b"]);
    await page.click("text=Eastern Language Support");
    expect(await text(page, ".md-footer-note")).toBe(
      "Recommending for NVIDIA GeForce RTX 3060 (6GB)",
    );
    await page.screenshot({ path: join(shots, "model-dialog-selection.png") });
    await expectAccessible(page, "model-dialog-selection");
    await page.close();
  });

  // Goes on from the selection above in a page of its own: one page for all of it outlasts
  // the hang detector on a busy machine.
  it("downloads the chosen model with progress and pauses", async () => {
    const page = await boot(native({ get_system_info: RTX_3060 }));
    await page.click('[data-testid="model-selector"] .ms-model');
    await viewIs(page, "selection");
    await page.click('[data-model="qwen3-asr-0.6b"]');
    await viewIs(page, "ready");
    expect((await calls(page, "check_partial_download")).at(-1)?.args).toEqual({
      modelType: "qwen3-asr-0.6b",
    });
    await expectAccessible(page, "model-dialog-ready");
    await page.click('[data-testid="md-download"]');
    await viewIs(page, "downloading");
    expect((await calls(page, "download_whisper_model")).map((c) => c.args)).toEqual([
      { modelType: "qwen3-asr-0.6b" },
    ]);
    // Before the first progress event the button cancels rather than pauses.
    expect(await text(page, '[data-testid="md-cancel"]')).toBe("Cancel");
    await emitEvent(page, "model-download-start", {
      model_id: "qwen3-asr-0.6b",
      display_name: "Qwen3-ASR 0.6B",
      expected_size_mb: 2030,
    });
    await emitEvent(page, "model-download-progress", {
      progress: 40,
      speed: "5.2 MB/s",
      timeRemaining: "3m 2s",
      timeElapsed: "2m 1s",
      status: "Downloading",
    });
    await page.waitForSelector("text=40%");
    expect(await text(page, ".md-progress-left")).toBe("812 / 2030 MB · 5.2 MB/s");
    expect(await text(page, ".md-eta")).toBe("ETA 3m 2s");
    expect(await text(page, ".md-title")).toBe("Downloading Qwen3-ASR 0.6B");
    await animationsDone(page);
    await page.screenshot({ path: join(shots, "model-dialog-downloading.png") });
    await expectAccessible(page, "model-dialog-downloading");

    await page.click('[data-testid="md-cancel"]'); // "Pause"
    await emitEvent(page, "model-download-cancelled", null);
    await viewIs(page, "ready");
    expect((await calls(page, "cancel_model_download")).length).toBe(1);
    await page.close();
  });

  it("shows the four figures of every speech model uncut at the window's default size", async () => {
    const page = await boot(native());
    for (const id of ["parakeet-tdt-0.6b-v3", "parakeet-eou-120m", "qwen3-asr-0.6b"]) {
      await page.click('[data-testid="model-selector"] .ms-model');
      await viewIs(page, "selection");
      await page.click(`[data-model="${id}"]`);
      await page.waitForSelector(`${dialog} .md-figures`);
      const cut = await page.$$eval(".md-figure > span:last-child", (els) =>
        els
          .filter((e) => e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1)
          .map((e) => e.textContent),
      );
      expect(cut, id).toEqual([]);
      if (id === "parakeet-eou-120m")
        await page.screenshot({ path: join(shots, "model-dialog-figures.png") });
      await page.keyboard.press("Escape");
      await page.waitForSelector(dialog, { state: "detached" });
    }
    await page.close();
  });

  it("draws the close button's tooltip in the page, so it goes with its dialog", async () => {
    const page = await boot(native());
    await page.click('[data-testid="model-selector"] .ms-model');
    await viewIs(page, "selection");
    // No native title: the web view's own tooltip window outlives a button removed under the pointer.
    expect(await page.$('[title="Close (ESC)"]')).toBeNull();
    await page.hover(`${dialog} .md-close`);
    await page.waitForFunction(
      (sel) => getComputedStyle(document.querySelector(`${sel} .close-tooltip`)!).opacity === "1",
      dialog,
    );
    expect(await text(page, `${dialog} .close-tooltip`)).toBe("Close (ESC)");
    await page.click(`${dialog} .md-close`);
    await page.waitForSelector(dialog, { state: "detached" });
    expect(await page.$(".close-tooltip")).toBeNull();
    await page.close();
  });

  it("resumes a paused download with its size and shows success 2.1 s after 100 %", async () => {
    const page = await boot(native({ check_partial_download: 812_000_000 }), (p) =>
      p.clock.install(),
    );
    await page.click('[data-testid="model-selector"] .ms-model');
    await page.click('[data-model="qwen3-asr-0.6b"]');
    await viewIs(page, "ready");
    expect(await text(page, ".md-partial")).toContain("Partial download: 812 MB");
    expect(await text(page, '[data-testid="md-download"]')).toBe("Resume Download (0.8 GB)");
    await page.click('[data-testid="md-download"]');
    await viewIs(page, "downloading");
    expect(await text(page, ".md-status-text")).toBe("Resuming...");
    // From 100 % on only runFor moves the clock: the selector's glow and the steps to success
    // are the page's timers, which the real seconds of a busy machine would run past between
    // two looks. The clock is the context's, so it runs on again however the checks end.
    await pauseClock(page);
    try {
      await emitEvent(page, "model-download-start", { model_id: "qwen3-asr-0.6b" });
      await emitEvent(page, "model-download-progress", {
        progress: 100,
        speed: "",
        timeRemaining: "",
        timeElapsed: "5m 0s",
        status: "Complete",
      });
      await emitEvent(page, "model-download-complete", "qwen3-asr-0.6b");
      await emitEvent(page, "model-now-exists", true);
      await page.waitForSelector(".model-selector-bar.glow");
      await page.clock.runFor(2099);
      expect(await page.getAttribute(dialog, "data-view")).toBe("downloading");
      expect(await page.$(".model-selector-bar.glow")).toBeNull(); // it glows for 1.5 s
      await page.clock.runFor(1);
      await viewIs(page, "success");
    } finally {
      await page.clock.resume();
    }
    expect(await text(page, ".md-title")).toBe("Download Complete");
    const patches = (await calls(page, "update_settings_patch")).map((c) => c.args.patch);
    expect(patches).toContainEqual({ model: "qwen3-asr-0.6b" });
    await page.click("text=Done");
    await page.waitForSelector(dialog, { state: "detached" });
    await page.close();
  });

  it("shows a failed download and goes back to Ready on Try Again", async () => {
    const page = await boot(
      native({
        download_whisper_model: {
          __held: true,
          error: "Model download failed: HTTP error 404 for https://hub/x",
        },
      }),
    );
    await page.click('[data-testid="model-selector"] .ms-model');
    await page.click('[data-model="parakeet-eou-120m"]');
    await page.click('[data-testid="md-download"]');
    await emitEvent(page, "model-download-error", "HTTP error 404 for https://hub/x");
    await viewIs(page, "error");
    expect(await text(page, ".md-title")).toBe("Download Failed");
    expect(await text(page, '[data-testid="md-error"]')).toBe("HTTP error 404 for https://hub/x");
    // The command's own failure arrives after the event and names the whole error.
    await release(page, "download_whisper_model");
    await poll(() => text(page, '[data-testid="md-error"]')).toBe(
      "Model download failed: HTTP error 404 for https://hub/x",
    );
    await expectAccessible(page, "model-dialog-error");
    await page.click("text=Try Again");
    await viewIs(page, "ready");
    await page.close();
  });

  // A paused download's reply is a failure of kind "cancelled": no error to show. A failure
  // of no kind is shown, whatever its text says.
  it.each([
    [
      "a paused download's cancelled reply leaves it paused",
      { message: "Model download failed: Download cancelled", kind: "cancelled" },
      true,
      "ready",
    ],
    [
      "a failure whose text only mentions a cancel is shown",
      "Model download failed: Request cancelled",
      false,
      "error",
    ],
  ] as const)("%s", async (_name, error, pause, view) => {
    const page = await boot(native({ download_whisper_model: { __held: true, error } }));
    await page.click('[data-testid="model-selector"] .ms-model');
    await page.click('[data-model="parakeet-eou-120m"]');
    await page.click('[data-testid="md-download"]');
    await viewIs(page, "downloading");
    if (pause) {
      await page.click('[data-testid="md-cancel"]');
      await viewIs(page, "ready");
    }
    await release(page, "download_whisper_model");
    await settled(page);
    await viewIs(page, view);
    if (view === "error")
      expect(await text(page, '[data-testid="md-error"]')).toBe(
        "Model download failed: Request cancelled",
      );
    await page.close();
  });

  it("a download started while closed opens the dialog; minimised it shows the mini indicator, which reopens its category", async () => {
    const page = await boot(native());
    await emitEvent(page, "model-download-start", {
      model_id: "t5-mini-grammar",
      display_name: "T5-Mini Grammar",
      expected_size_mb: 60,
    });
    await emitEvent(page, "model-download-progress", {
      progress: 25,
      speed: "2.0 MB/s",
      timeRemaining: "20s",
      timeElapsed: "5s",
      status: "Downloading",
    });
    await page.waitForSelector(`${dialog}[data-category="transformation"]`);
    await page.keyboard.press("Escape");
    await page.waitForSelector(dialog, { state: "detached" });
    const mini = await page.waitForSelector('[data-testid="mini-download"]');
    expect((await mini.textContent())?.replace(/\s+/g, " ")).toContain(
      "Downloading...25%2.0 MB/s · 20s left",
    );
    await expectAccessible(page, "mini-download");
    await mini.click();
    await page.waitForSelector(
      `${dialog}[data-category="transformation"][data-view="downloading"]`,
    );
    expect(await page.$('[data-testid="mini-download"]')).toBeNull();
    await page.close();
  });

  it("deleting the selected model selects another speech model, never the grammar model", async () => {
    const present = [
      ["parakeet-tdt-0.6b-v3", true],
      ["parakeet-eou-120m", true],
      ["qwen3-asr-0.6b", false],
      ["t5-mini-grammar", true],
      ["custom", false],
    ];
    const page = await boot(
      native({
        get_settings: { ...SETTINGS, model: "parakeet-eou-120m" },
        check_models_exist: present,
        delete_model: null,
      }),
    );
    await page.click('[data-testid="model-selector"] .ms-model');
    await page.click('[data-model="parakeet-eou-120m"]');
    await viewIs(page, "info");
    expect(await text(page, ".md-status-line")).toBe("DownloadedActive");
    await expectAccessible(page, "model-dialog-info");
    await page.click("text=Delete Model");
    await viewIs(page, "confirm-delete");
    await expectAccessible(page, "model-dialog-confirm-delete");
    await page.click('[data-testid="md-confirm-delete"]');
    await viewIs(page, "selection");
    expect((await calls(page, "delete_model")).map((c) => c.args)).toEqual([
      { modelType: "parakeet-eou-120m" },
    ]);
    const patches = (await calls(page, "update_settings_patch")).map((c) => c.args.patch);
    expect(patches.at(-1)).toEqual({ model: "parakeet-tdt-0.6b-v3" });
    await page.close();
  });
});

describe("model selector and notices", () => {
  it("shows the CPU provider in amber and announces an automatic model switch", async () => {
    const page = await boot(
      native({
        get_settings: { ...SETTINGS, model: "qwen3-asr-0.6b" },
        check_selected_model_exists: false,
      }),
      // The notice clears itself after 8 s: held, it stays while the checks and the scan run.
      (p) => holdTimers(p, AUTO_SWITCH_NOTICE_MS),
    );
    const notice = await page.waitForSelector('[data-testid="model-auto-switch"]');
    expect((await notice.textContent())?.replace(/\s+/g, " ")).toContain(
      "Model switchedQwen3-ASR 0.6B isn't available, so Parakeet-TDT 0.6B was selected instead.",
    );
    const ep = await page.waitForSelector('[data-testid="ms-ep"]');
    expect(await ep.textContent()).toBe("CPU");
    expect(await ep.getAttribute("class")).toContain("cpu");
    expect(await ep.getAttribute("title")).toBe("GPU Acceleration: CPU (slow - not recommended)");
    expect(await text(page, ".ms-name")).toBe("Parakeet-TDT 0.6B");
    await expectAccessible(page, "model-auto-switch");
    await page.click('[aria-label="Dismiss"]');
    await page.waitForSelector('[data-testid="model-auto-switch"]', { state: "detached" });
    await page.close();
  });

  it("clears the automatic model switch notice when its 8 s are over", async () => {
    const page = await boot(
      native({
        get_settings: { ...SETTINGS, model: "qwen3-asr-0.6b" },
        check_selected_model_exists: false,
      }),
      (p) => holdTimers(p, AUTO_SWITCH_NOTICE_MS),
    );
    await page.waitForSelector('[data-testid="model-auto-switch"]');
    expect(await releaseTimers(page)).toBeGreaterThanOrEqual(1);
    await page.waitForSelector('[data-testid="model-auto-switch"]', { state: "detached" });
    await page.close();
  });
});

describe("model settings sections", () => {
  const settingsNative = (settings: Record<string, unknown>, over: Record<string, Answer> = {}) =>
    native({
      get_settings: { ...SETTINGS, ...settings },
      __liveSettings: true,
      is_wsl: false,
      ...over,
    });

  async function openSettings(
    table: Record<string, Answer>,
    before?: (page: Page) => Promise<void>,
  ): Promise<Page> {
    const page = await boot(table, before);
    await page.waitForSelector(".top-right-group.shown");
    await page.click('[aria-label="Account menu"]');
    await page.click('[data-testid="open-settings"]');
    await page.waitForSelector('[data-testid="voice-model-section"]');
    return page;
  }
  const patchList = async (page: Page) =>
    (await calls(page, "update_settings_patch")).map(
      (c) => c.args.patch as Record<string, unknown>,
    );

  it("shows the spoken language and Chinese script for Qwen3-ASR and writes both", async () => {
    const page = await openSettings(
      settingsNative(
        { model: "qwen3-asr-0.6b", transform_enabled: true },
        {
          check_models_exist: [
            ["parakeet-tdt-0.6b-v3", false],
            ["qwen3-asr-0.6b", true],
            ["t5-mini-grammar", true],
            ["custom", false],
          ],
          get_execution_provider: {
            active: "cpu",
            preferred: null,
            status_message: "CPU",
            is_cpu_fallback: true,
            providers: [
              {
                provider: "cuda",
                available: false,
                reason: "No NVIDIA driver found",
                requires_download: false,
                hard_incompatible: false,
              },
              {
                provider: "direct_ml",
                available: true,
                reason: null,
                requires_download: false,
                hard_incompatible: false,
              },
              {
                provider: "core_ml",
                available: true,
                reason: null,
                requires_download: false,
                hard_incompatible: false,
              },
              {
                provider: "cpu",
                available: true,
                reason: null,
                requires_download: false,
                hard_incompatible: false,
              },
            ],
          },
          set_preferred_execution_provider: null,
        },
      ),
    );
    expect(await text(page, '[data-testid="voice-model-name"]')).toBe("Qwen3-ASR 0.6BCPU");
    await page.selectOption('[data-testid="spoken-language"]', "zh");
    await page.click('[data-testid="chinese-script"] >> text=Simplified');
    // The settings store batches its patches.
    await poll(async () => Object.assign({}, ...(await patchList(page)))).toMatchObject({
      language: "zh",
      chinese_script: "simplified",
    });

    // Linux lists CUDA (greyed: not available) but neither DirectML nor CoreML.
    await page.waitForSelector('[data-testid="gpu-section"] .ep-row');
    const rows = await page.$$eval('[data-testid="gpu-section"] .ep-row', (els) =>
      els.map((e) => e.getAttribute("data-provider")),
    );
    expect(rows).toEqual(["auto", "cuda", "cpu"]);
    expect(await page.isDisabled('.ep-row[data-provider="cuda"] input')).toBe(true);
    await page.click('.ep-row[data-provider="cpu"]');
    await page.waitForSelector('.ep-row[data-provider="cpu"] .ep-badge.restart');
    expect((await calls(page, "set_preferred_execution_provider")).map((c) => c.args)).toEqual([
      { provider: "cpu" },
    ]);
    await page.click('.ep-row[data-provider="auto"]');
    await page.waitForSelector('.ep-row[data-provider="auto"] .ep-badge.selected');
    await page.$eval('[data-testid="voice-model-section"]', (el) =>
      el.closest(".settings-section")?.scrollIntoView(),
    );
    await page.screenshot({ path: join(shots, "model-settings-section.png") });
    await expectAccessible(page, "model-settings-section");
    await page.close();
  });

  it("a missing model needs setup; the transform switch opens the dialog instead of turning on", async () => {
    const page = await openSettings(
      settingsNative(
        { model: "qwen3-asr-0.6b", transform_enabled: false },
        {
          check_selected_model_exists: false,
          check_models_exist: [
            ["qwen3-asr-0.6b", false],
            ["t5-mini-grammar", false],
          ],
        },
      ),
      // The settings' patch timer (150 ms) held: "no patch" is checked once it has run.
      (p) => holdTimers(p, 150),
    );
    expect(await text(page, '[data-testid="voice-model-section"] .model-placeholder')).toBe(
      "Requires setup",
    );
    expect(await page.$('[data-testid="spoken-language"]')).toBeNull();
    expect(await page.$('[data-testid="chinese-script"]')).toBeNull();
    await page.click('[data-testid="transform-enabled"]');
    await page.waitForSelector(`${dialog}[data-category="transformation"]`);
    expect(await page.isChecked('[data-testid="transform-enabled"]')).toBe(false);
    await settled(page);
    await releaseTimers(page);
    await settled(page);
    expect((await patchList(page)).some((p) => "transform_enabled" in p)).toBe(false);
    await page.close();
  });

  it("puts a rejected provider choice back and shows the error", async () => {
    const page = await openSettings(
      settingsNative(
        {},
        { set_preferred_execution_provider: { __error: "Unknown execution provider: cpu" } },
      ),
    );
    await page.waitForSelector('.ep-row[data-provider="cpu"]');
    await page.click('.ep-row[data-provider="cpu"]');
    const err = await page.waitForSelector(".ep-error");
    expect(await err.textContent()).toBe("Unknown execution provider: cpu");
    expect(await page.isChecked('.ep-row[data-provider="auto"] input')).toBe(true);
    expect(await text(page, '.ep-row[data-provider="auto"] .ep-badge')).toBe("Selected");
    await page.close();
  });
});

describe("custom-model import", () => {
  const INFO = {
    name: "Model",
    format: "onnx",
    sizeBytes: 1288490189,
    source: "file",
    originalFilename: "Model.ONNX",
    importedAt: "2026-12-15T08:00:00+00:00",
    isLoadable: true,
    sourcePath: "/m/Model.ONNX",
  };
  const byoNative = (settings: Record<string, unknown> = {}, over: Record<string, Answer> = {}) =>
    native({
      get_settings: { ...SETTINGS, ...settings },
      __liveSettings: true,
      is_wsl: false,
      list_custom_models: [],
      check_selected_model_exists: true,
      ...over,
    });

  async function openImport(table: Record<string, Answer>): Promise<Page> {
    const page = await boot(table);
    await page.waitForSelector(".top-right-group.shown");
    await page.click('[aria-label="Account menu"]');
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-testid="custom-models-section"] >> text=Import custom models');
    await page.waitForSelector('[data-testid="custom-model-import"]');
    return page;
  }

  it("takes a dropped model and its companion in any order, refuses other files, and imports", async () => {
    const page = await openImport(byoNative({}, { import_custom_model_from_file: INFO }));
    await page.click("text=Browse Local File");
    await page.waitForSelector('[data-testid="byo-drop"]');
    await listening(page, "shell://drag-drop");
    await emitEvent(page, "shell://drag-drop", { type: "over", paths: [] });
    await page.waitForSelector(".byo-drop.over");
    await emitEvent(page, "shell://drag-drop", {
      type: "drop",
      paths: ["/m/model.onnx.data", "/m/Model.ONNX"],
    });
    expect(await text(page, '[data-testid="byo-file"]')).toBe("Model.ONNX");
    expect(await text(page, '[data-testid="byo-companion"]')).toBe("+ model.onnx.data");
    expect(await page.inputValue('[data-testid="byo-name"]')).toBe("Model");
    await emitEvent(page, "shell://drag-drop", { type: "drop", paths: ["/m/weights.bin"] });
    expect(await text(page, '[data-testid="byo-error"]')).toBe(
      "Only .onnx model files are supported right now.",
    );
    expect(await text(page, '[data-testid="byo-file"]')).toBe("Model.ONNX");
    await page.screenshot({ path: join(shots, "custom-model-import.png") });
    await expectAccessible(page, "custom-model-import");
    await page.click('[data-testid="byo-import-file"]');
    await page.waitForSelector('[data-testid="custom-model-import"]', { state: "detached" });
    expect((await calls(page, "import_custom_model_from_file")).map((c) => c.args)).toEqual([
      {
        sourcePath: "/m/Model.ONNX",
        companionDataPath: "/m/model.onnx.data",
        displayName: "Model",
      },
    ]);
    expect((await calls(page, "update_settings_patch")).map((c) => c.args.patch)).toContainEqual({
      model: "custom",
    });
    await page.close();
  });

  it("says plainly which imported models have no tokenizer", async () => {
    const entry = (name: string, hasTokenizer: boolean) => ({
      info: { ...INFO, name },
      path: `/store/${name}`,
      hasTokenizer,
    });
    const page = await boot(
      byoNative({}, { list_custom_models: [entry("Bare", false), entry("With", true)] }),
    );
    await page.waitForSelector(".top-right-group.shown");
    await page.click('[aria-label="Account menu"]');
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-testid="custom-models-section"] >> text=Import another model');
    const card = '[data-testid="custom-model-import"] [data-testid="custom-model-card"]';
    await page.waitForSelector(card);
    const cards = await page.$$eval(card, (els) =>
      els.map((e) => [
        e.querySelector(".byo-card-name")?.textContent?.trim(),
        e.querySelector('[data-testid="custom-model-no-tokenizer"]')?.textContent?.trim() ?? null,
      ]),
    );
    expect(cards).toEqual([
      ["Bare", "No tokenizer.json - this model will output token numbers, not text"],
      ["With", null],
    ]);
    await page.close();
  });

  it("checks the repository form, lists candidates with hints, and a cancelled download leaves no error", async () => {
    const page = await openImport(
      byoNative(
        {},
        {
          list_hf_onnx_files: [
            { path: "onnx/model.onnx", sizeBytes: 1200000000 },
            { path: "onnx/model_q4.onnx", sizeBytes: 300000000 },
            { path: "onnx/model_int8.onnx", sizeBytes: 600000000 },
          ],
          import_custom_model_from_url: {
            __held: true,
            error: {
              message: '{"code":"NetworkError","message":"Network error: Download cancelled"}',
              kind: "cancelled",
            },
          },
        },
      ),
    );
    await page.click("text=Download from HuggingFace");
    await page.fill('[data-testid="byo-repo"]', "acme");
    await page.click('[data-testid="byo-lookup"]');
    expect(await text(page, '[data-testid="byo-error"]')).toBe(
      "Could not find that HuggingFace repo, or it has no .onnx model.",
    );
    expect(await calls(page, "list_hf_onnx_files")).toEqual([]);
    await page.fill('[data-testid="byo-repo"]', "acme/asr");
    await page.press('[data-testid="byo-repo"]', "Enter");
    await page.waitForSelector('[data-testid="byo-candidate"]');
    const rows = await page.$$eval('[data-testid="byo-candidate"]', (els) =>
      els.map((e) => [e.textContent, e.querySelector(".md-hint")?.getAttribute("title") ?? null]),
    );
    expect(rows.map((r) => r[0])).toEqual([
      "model.onnx1.1 GB",
      "model_q4.onnx?286.1 MB",
      "model_int8.onnx?572.2 MB",
    ]);
    expect(rows[1]![1]).toMatch(/^q4: weights quantized to 4-bit integers/);
    await expectAccessible(page, "custom-model-candidates");
    await page.click('[data-testid="byo-candidate"] >> text=model_q4.onnx');
    // The download dialog takes over; the import dialog closes (its return action reopens nothing here).
    await page.waitForSelector(`${dialog}[data-view="downloading"]`);
    await page.waitForSelector('[data-testid="custom-model-import"]', { state: "detached" });
    expect((await calls(page, "import_custom_model_from_url")).map((c) => c.args)).toEqual([
      { url: "acme/asr", filePath: "onnx/model_q4.onnx" },
    ]);
    await emitEvent(page, "model-download-start", {
      model_id: "custom",
      display_name: "model_q4.onnx",
      expected_size_mb: 300,
      model_dir_name: "asr",
    });
    await emitEvent(page, "model-download-cancelled", null);
    // The import's answer, the cancellation, comes after the event, as the native side sends it.
    await release(page, "import_custom_model_from_url");
    await settled(page);
    await page.keyboard.press("Escape");
    await page.waitForSelector(dialog, { state: "detached" });
    await page.click('[data-testid="custom-models-section"] >> text=Import custom models');
    await page.waitForSelector('[data-testid="custom-model-import"]');
    expect(await page.$('[data-testid="byo-error"]')).toBeNull();
    await page.close();
  });

  it("a repository import is not started over a running download, which keeps its state", async () => {
    const page = await boot(
      byoNative({}, { list_hf_onnx_files: [{ path: "onnx/model.onnx", sizeBytes: 1200000000 }] }),
    );
    await emitEvent(page, "model-download-start", {
      model_id: "qwen3-asr-0.6b",
      display_name: "Qwen3-ASR 0.6B",
      expected_size_mb: 2030,
    });
    await emitEvent(page, "model-download-progress", {
      progress: 40,
      speed: "5.2 MB/s",
      timeRemaining: "3m",
      timeElapsed: "1m",
      status: "Downloading",
    });
    await page.waitForSelector(dialog);
    await page.keyboard.press("Escape");
    await page.waitForSelector('[data-testid="mini-download"]');
    await page.click('[aria-label="Account menu"]');
    await page.click('[data-testid="open-settings"]');
    await page.click('[data-testid="custom-models-section"] >> text=Import custom models');
    await page.waitForSelector('[data-testid="custom-model-import"]');
    await page.click("text=Download from HuggingFace");
    await page.fill('[data-testid="byo-repo"]', "acme/asr");
    await page.click('[data-testid="byo-lookup"]');
    await page.waitForSelector('[data-testid="byo-error"]');
    expect(await text(page, '[data-testid="byo-error"]')).toBe(
      "A model download is already in progress. Wait for it to finish or cancel it first.",
    );
    expect(await calls(page, "import_custom_model_from_url")).toEqual([]);
    // The running download's indicator (under the open dialogs) still shows it.
    expect(await text(page, '[data-testid="mini-download"] .mini-download-percent')).toBe("40%");
    await page.close();
  });

  it("opens in the repository mode with a synced address and the Cloud Sync badge", async () => {
    const page = await openImport(byoNative({ custom_model_url: "acme/asr" }));
    await page.waitForSelector('[data-testid="byo-cloud-sync"]');
    expect(await page.inputValue('[data-testid="byo-repo"]')).toBe("acme/asr");
    await page.close();
  });
});
