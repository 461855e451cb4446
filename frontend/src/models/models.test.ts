import { createRoot } from "solid-js";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  formatModelSize,
  gpuTooltipFor,
  hubFileLink,
  isModelCompatible,
  listSelectableModels,
  getModelById,
  parseMinVramMb,
  modelCatalog,
} from "./catalog";
import { setLocale } from "../stores/locale";
import { zhTW } from "../i18n/zh-TW";
import { createModelStore, createTransformModelStore, type ModelStoreDeps } from "./modelStore";
import { createDownloadStore } from "./downloadStore";
import {
  customModelErrorKey,
  formatCandidateSize,
  formatCardSize,
  isRepoForm,
  parseCustomModelError,
  variantHintKey,
} from "./customModels";

type Handler = (e: { event: string; id: number; payload: unknown }) => void;

/** A scripted native side: answers by command, records calls, and delivers events. */
function fakeNative(
  answers: Record<string, unknown | ((args: Record<string, unknown>) => unknown)>,
) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const handlers = new Map<string, Set<Handler>>();
  const invoke = async <T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    const v =
      typeof a === "function" ? await (a as (x: Record<string, unknown>) => unknown)(args) : a;
    if (v instanceof Error) throw v.message;
    return v as T;
  };
  const listen = async <T>(
    event: string,
    handler: (e: { event: string; id: number; payload: T }) => void,
  ) => {
    const set = handlers.get(event) ?? new Set();
    set.add(handler as Handler);
    handlers.set(event, set);
    return () => set.delete(handler as Handler);
  };
  return {
    calls,
    names: () => calls.map((c) => c.cmd),
    invoke,
    listen,
    emit(event: string, payload: unknown) {
      for (const h of handlers.get(event) ?? []) h({ event, id: 0, payload });
    },
    listeners: (event: string) => handlers.get(event)?.size ?? 0,
  };
}

function deps(
  native: ReturnType<typeof fakeNative>,
  over: Partial<ModelStoreDeps> = {},
): ModelStoreDeps {
  return {
    invoke: native.invoke,
    rawInvoke: native.invoke,
    listen: native.listen as ModelStoreDeps["listen"],
    setSetting: (key, value) => native.invoke("update_settings_patch", { patch: { [key]: value } }),
    logInfo: () => undefined,
    logWarn: () => undefined,
    showModelAutoSwitch: vi.fn(),
    preloadTimeoutMs: 75000,
    ...over,
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

describe("model catalogue rules", () => {
  it("formats sizes and parses video memory the way the cards show them", () => {
    const sizes: [number, string][] = [
      [999_499, "999 KB"],
      [60_000_000, "60 MB"],
      [999_999_999, "1000 MB"],
      [2_550_000_000, "2.5 GB"],
    ];
    for (const [bytes, text] of sizes) expect(formatModelSize(bytes)).toBe(text);
    const vram: [string, number][] = [
      ["6GB", 6144],
      ["4GB", 4096],
      ["512 MB", 512],
      ["512MBytes", 512 * 1024],
      ["None (GPU optional)", 0],
      ["Potato", 0],
      ["varies", 0],
    ];
    for (const [text, mb] of vram) expect(parseMinVramMb(text)).toBe(mb);
  });

  it("judges compatibility from video memory and ONNX Runtime", () => {
    const tdt = getModelById("parakeet-tdt-0.6b-v3")!;
    expect(isModelCompatible(tdt, 6000, true)).toBe(false);
    expect(isModelCompatible(tdt, 6144, true)).toBe(true);
    expect(isModelCompatible(tdt, null, true)).toBe(true);
    expect(isModelCompatible(tdt, null, false)).toBe(false);
    expect(isModelCompatible({ ...tdt, backend: "hosted" }, 0, false)).toBe(true);
    expect(listSelectableModels(false, "transcription")).toEqual([]);
    expect(listSelectableModels(true, "transcription").map((m) => m.id)).toEqual([
      "parakeet-tdt-0.6b-v3",
      "parakeet-eou-120m",
      "qwen3-asr-0.6b",
      "custom",
    ]);
  });

  it("gives GPU tooltips and hub links", () => {
    expect(gpuTooltipFor("RTX 3060+", "transcription")).toEqual({
      key: "models.gpuRecTierHint",
      gpu: "RTX 3060",
    });
    expect(gpuTooltipFor("Potato", "transformation")).toEqual({
      key: "models.gpuRecPotatoTransformNewer",
    });
    expect(gpuTooltipFor("Any GPU", "transformation")).toBeNull();
    expect(
      hubFileLink("HTTPS://HuggingFace.co/acme/asr/resolve/main/x.onnx ", "onnx/model q4.onnx"),
    ).toBe("https://huggingface.co/acme/asr/blob/main/onnx/model%20q4.onnx");
    expect(hubFileLink("acme/asr", null)).toBeNull();
  });

  it("shows names, descriptions, hints and languages through the translation tables", () => {
    const lite = getModelById("parakeet-eou-120m")!;
    const english = {
      name: lite.name,
      description: lite.description,
      hint: lite.hint,
      languages: lite.languages,
    };
    expect(english).toEqual({
      name: "Parakeet Lite 120M",
      description: "Lightweight, runs on any hardware",
      hint: "NVIDIA's smallest ASR model. English only. Designed for real-time on low-power devices. Uses GPU if available, CPU otherwise.",
      languages: "English",
    });
    setLocale("zh-TW");
    try {
      // A copy made now keeps the texts of now; the entry itself follows the locale.
      expect({ ...lite }).toMatchObject({
        name: "Parakeet Lite 120M",
        description: zhTW.models.parakeetTinyDesc,
        languages: "英文",
      });
      for (const m of modelCatalog) {
        for (const field of ["description", "hint", "languages"] as const) {
          const text = m[field];
          if (text !== undefined)
            expect(/[\u4e00-\u9fff]/.test(text), `${m.id}.${field}: ${text}`).toBe(true);
        }
      }
    } finally {
      setLocale("en");
    }
    expect(lite.description).toBe(english.description);
  });
});

describe("modelStore.initialize", () => {
  const cases: {
    name: string;
    model: string | null;
    present: [string, boolean][];
    selectedExists: boolean;
    expect: {
      selected: string;
      exists: boolean;
      persisted: string | null;
      notice: { from: string; to: string } | null;
    };
  }[] = [
    {
      name: "no model and nothing on disk keeps the default, missing, without a notice",
      model: null,
      present: [
        ["parakeet-tdt-0.6b-v3", false],
        ["custom", false],
      ],
      selectedExists: false,
      expect: { selected: "parakeet-tdt-0.6b-v3", exists: false, persisted: null, notice: null },
    },
    {
      name: "a missing model is replaced by the recommended one on disk, saved and announced",
      model: "qwen3-asr-0.6b",
      present: [
        ["parakeet-tdt-0.6b-v3", true],
        ["qwen3-asr-0.6b", false],
      ],
      selectedExists: false,
      expect: {
        selected: "parakeet-tdt-0.6b-v3",
        exists: true,
        persisted: "parakeet-tdt-0.6b-v3",
        notice: { from: "qwen3-asr-0.6b", to: "parakeet-tdt-0.6b-v3" },
      },
    },
    {
      name: "only the grammar model on disk never becomes the speech model",
      model: "qwen3-asr-0.6b",
      present: [
        ["qwen3-asr-0.6b", false],
        ["t5-mini-grammar", true],
      ],
      selectedExists: false,
      expect: { selected: "qwen3-asr-0.6b", exists: false, persisted: null, notice: null },
    },
    {
      name: "a hosted model counts as present without asking",
      model: "hosted-whisper",
      present: [],
      selectedExists: false,
      expect: { selected: "hosted-whisper", exists: true, persisted: null, notice: null },
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const native = fakeNative({
        get_settings: { model: c.model },
        check_ort_available: true,
        check_models_exist: c.present,
        check_selected_model_exists: c.selectedExists,
        update_settings_patch: {},
      });
      const d = deps(native);
      const store = createRoot(() => createModelStore(d));
      await store.initialize();
      const s = store.state();
      expect([s.selectedModel, s.modelExists, s.isInitialized, s.isChecking]).toEqual([
        c.expect.selected,
        c.expect.exists,
        true,
        false,
      ]);
      const patches = native.calls
        .filter((x) => x.cmd === "update_settings_patch")
        .map((x) => (x.args.patch as { model: string }).model);
      expect(patches).toEqual(c.expect.persisted ? [c.expect.persisted] : []);
      if (c.expect.notice) expect(d.showModelAutoSwitch).toHaveBeenCalledWith(c.expect.notice);
      else expect(d.showModelAutoSwitch).not.toHaveBeenCalled();
      if (c.model?.startsWith("hosted-"))
        expect(native.names()).not.toContain("check_selected_model_exists");
    });
  }

  it("marks the store initialised when a presence query fails", async () => {
    const native = fakeNative({
      get_settings: { model: "x" },
      check_ort_available: true,
      check_models_exist: new Error("boom"),
    });
    const store = createRoot(() => createModelStore(deps(native)));
    await store.initialize();
    expect(store.state().isInitialized).toBe(true);
    expect(store.state().isChecking).toBe(false);
  });
});

describe("modelStore.selectModel and preload", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("does nothing when the id is already selected and saved", async () => {
    const native = fakeNative({ get_settings: { model: "parakeet-tdt-0.6b-v3" } });
    const store = createRoot(() => createModelStore(deps(native)));
    await store.selectModel("parakeet-tdt-0.6b-v3");
    expect(native.names()).toEqual(["get_settings"]);
  });

  it("never preloads or unloads a hosted model, and swaps a present one", async () => {
    const native = fakeNative({
      update_settings_patch: {},
      unload_model: null,
      preload_whisper_model: null,
      check_models_exist: [["qwen3-asr-0.6b", true]],
    });
    const store = createRoot(() => createModelStore(deps(native)));
    await store.selectModel("hosted-whisper");
    expect(store.state().modelExists).toBe(true);
    expect(native.names()).toEqual(["update_settings_patch"]);
    await store.refreshDownloadedModels();
    native.calls.length = 0;
    await store.selectModel("qwen3-asr-0.6b");
    expect(native.names()).toEqual([
      "update_settings_patch",
      "unload_model",
      "preload_whisper_model",
    ]);
    native.calls.length = 0;
    await store.selectModel("parakeet-eou-120m", { preload: false });
    // Not on disk: saved, but nothing to unload.
    expect(native.names()).toEqual(["update_settings_patch"]);
    expect(store.state().modelExists).toBe(false);
  });

  it("resolves a preload that outlasts its time with the time-out text; the native finish still counts", async () => {
    const native = fakeNative({ preload_whisper_model: () => new Promise(() => undefined) });
    const store = createRoot(() => createModelStore(deps(native)));
    store.markPreloadQueued();
    const first = store.preloadModel();
    expect(store.preloadModel()).toBe(first);
    await vi.advanceTimersByTimeAsync(75000);
    await expect(first).resolves.toBeUndefined();
    expect(store.state()).toMatchObject({
      isPreloading: false,
      preloadError: "Model preload timed out - will load on first use",
    });
    expect(store.preloadPhase()).toBe("loading");
    native.emit("model-preload-finished", {
      ok: true,
      duration_ms: 80000,
      backend: "onnx",
      model: "m",
      error: null,
    });
    expect(store.preloadPhase()).toBe("done");
    expect(native.listeners("model-preload-finished")).toBe(1);
  });

  it("rejects a failed preload with its error", async () => {
    const native = fakeNative({ preload_whisper_model: new Error("Model file missing") });
    const store = createRoot(() => createModelStore(deps(native)));
    await expect(store.preloadModel()).rejects.toBe("Model file missing");
    expect(store.state().preloadError).toBe("Model file missing");
  });
});

describe("transformModelStore", () => {
  it("falls back to the grammar model for unknown ids and unloads on a change", async () => {
    const native = fakeNative({
      get_settings: { transform_model: "gpt-9" },
      check_models_exist: [["t5-mini-grammar", true]],
      update_settings_patch: {},
      unload_transform_model: null,
    });
    const store = createRoot(() => createTransformModelStore(deps(native)));
    await store.initialize();
    expect(store.state()).toMatchObject({ selectedModel: "t5-mini-grammar", modelExists: true });
    expect(native.names()).not.toContain("update_settings_patch");
    await store.selectModel("t5-mini-grammar");
    expect(native.names().slice(-2)).toEqual(["update_settings_patch", "unload_transform_model"]);
  });
});

describe("custom-model text rules", () => {
  it("parses command errors", () => {
    const cases: [unknown, { code: string; message: string }][] = [
      ['{"code":"FileTooLarge","message":"too big"}', { code: "FileTooLarge", message: "too big" }],
      ['{"message":"no code"}', { code: "Internal", message: '{"message":"no code"}' }],
      ["plain failure", { code: "Internal", message: "plain failure" }],
      [new Error('{"code":"NetworkError","message":"x"}'), { code: "NetworkError", message: "x" }],
      [42, { code: "Internal", message: "42" }],
    ];
    for (const [input, out] of cases) expect(parseCustomModelError(input)).toEqual(out);
    expect(customModelErrorKey('{"code":"Weird","message":""}')).toBe(
      "customModel.errors.Internal",
    );
  });

  it("picks variant hints, repository forms and sizes", () => {
    const hints: [string, string | null][] = [
      ["onnx/model_q4f16.onnx", "q4f16"],
      ["model_q4.onnx", "q4"],
      ["q4-model.onnx", "q4"],
      ["modelq4.onnx", null],
      ["decoder_INT8.onnx", "int8"],
      ["model_float16.onnx", "fp16"],
      ["model_quantized.onnx", "quantized"],
      ["decoder_model_merged.onnx", "merged"],
      ["model.onnx", null],
    ];
    for (const [path, key] of hints)
      expect(variantHintKey(path)).toBe(key ? `customModel.variantHints.${key}` : null);
    const forms: [string, boolean][] = [
      ["acme/asr-model", true],
      [" https://huggingface.co/acme/asr/tree/main ", true],
      ["huggingface.co/acme/asr", true],
      ["acme", false],
      ["acme/asr/extra", false],
      ["https://example.com/acme/asr", false],
      ["ac me/asr", false],
    ];
    for (const [text, ok] of forms) expect([text, isRepoForm(text)]).toEqual([text, ok]);
    expect(formatCardSize(1.2 * 1024 ** 3)).toBe("1.2 GB");
    expect(formatCardSize(500)).toBe("500.0 B");
    expect(formatCandidateSize(100)).toBe("1 KB");
    expect(formatCandidateSize(5.5 * 1024 ** 2)).toBe("5.5 MB");
  });
});

describe("DownloadStore", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(answers: Record<string, unknown> = {}) {
    const native = fakeNative({
      update_settings_patch: {},
      get_settings: {},
      unload_model: null,
      unload_transform_model: null,
      clear_whisper_model_cache: null,
      preload_whisper_model: null,
      check_models_exist: [],
      ...answers,
    });
    const d = deps(native);
    const stores = createRoot(() => ({
      transcription: createModelStore(d),
      transformation: createTransformModelStore(d),
    }));
    const ds = createRoot(() => createDownloadStore({ stores, invoke: native.invoke }));
    return { native, stores, ds };
  }

  it("follows a download from start to completion and selects it in its own category", async () => {
    const { native, stores, ds } = setup();
    const done = vi.fn();
    ds.setOnDownloadComplete(done);
    await ds.setupListeners(native.listen as never);
    expect(ds.isModalOpen()).toBe(false);
    native.emit("model-download-start", {
      model_id: "t5-mini-grammar",
      display_name: "T5-Mini Grammar",
      expected_size_mb: 60,
    });
    expect([ds.isModalOpen(), ds.isDownloadActive(), ds.currentCategory()]).toEqual([
      true,
      true,
      "transformation",
    ]);
    native.emit("model-download-progress", {
      progress: 42,
      speed: "3.1 MB/s",
      timeRemaining: "12s",
      status: "Downloading",
    });
    expect([ds.progress(), ds.speed(), ds.timeRemaining(), ds.timeElapsed(), ds.status()]).toEqual([
      42,
      "3.1 MB/s",
      "12s",
      "",
      "Downloading",
    ]);
    native.emit("model-download-complete", "t5-mini-grammar");
    await flush();
    expect([ds.isDownloadActive(), ds.progress(), ds.status()]).toEqual([false, 100, "Complete"]);
    expect(stores.transformation.state()).toMatchObject({
      selectedModel: "t5-mini-grammar",
      modelExists: true,
    });
    expect(stores.transcription.state().selectedModel).toBe("parakeet-tdt-0.6b-v3");
    const patches = native.calls
      .filter((c) => c.cmd === "update_settings_patch")
      .map((c) => c.args.patch);
    expect(patches).toEqual([{ transform_model: "t5-mini-grammar" }]);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it("registers once, and cancel and error end the download", async () => {
    const { native, ds } = setup();
    const off = await ds.setupListeners(native.listen as never);
    const again = await ds.setupListeners(native.listen as never);
    expect(native.listeners("model-download-start")).toBe(1);
    again();
    expect(native.listeners("model-download-start")).toBe(1);
    ds.beginCustomDownload({
      name: "model.onnx",
      totalBytes: 10,
      hfUrl: "acme/asr",
      hfFilePath: "model.onnx",
    });
    native.emit("model-download-start", { model_id: "custom", model_dir_name: "asr" });
    expect(ds.customDownloadInfo()?.modelDirName).toBe("asr");
    native.emit("model-download-progress", { progress: 30, speed: "1 MB/s" });
    native.emit("model-download-cancelled", null);
    expect([ds.isDownloadActive(), ds.isCustomDownload(), ds.progress(), ds.speed()]).toEqual([
      false,
      false,
      0,
      "",
    ]);
    expect(ds.customDownloadInfo()?.modelDirName).toBe("asr");
    native.emit("model-download-error", "HTTP error 404");
    expect(ds.customDownloadInfo()).toBeNull();
    off();
    expect(native.listeners("model-download-start")).toBe(0);
  });

  it("an error ends every download state, and a refused custom start leaves the running download alone", async () => {
    const { native, ds } = setup();
    await ds.setupListeners(native.listen as never);
    native.emit("model-download-start", {
      model_id: "parakeet-eou-120m",
      display_name: "Parakeet Lite 120M",
      expected_size_mb: 480,
    });
    native.emit("model-download-progress", {
      progress: 0,
      timeElapsed: "0s",
      status: "Connecting (1/3)...",
    });
    native.emit("model-download-error", "Could not resolve host");
    expect([ds.isDownloadActive(), ds.progress(), ds.status(), ds.timeElapsed()]).toEqual([
      false,
      0,
      "",
      "",
    ]);

    native.emit("model-download-start", {
      model_id: "t5-mini-grammar",
      display_name: "T5-Mini Grammar",
      expected_size_mb: 60,
    });
    ds.closeModal();
    native.emit("model-download-progress", { progress: 40, status: "Downloading" });
    ds.beginCustomDownload({
      name: "model.onnx",
      totalBytes: 10,
      hfUrl: "acme/asr",
      hfFilePath: "model.onnx",
    });
    expect([ds.isCustomDownload(), ds.currentCategory(), ds.isModalOpen()]).toEqual([
      true,
      "transcription",
      true,
    ]);
    ds.refuseCustomDownload();
    expect([
      ds.isDownloadActive(),
      ds.isCustomDownload(),
      ds.customDownloadInfo(),
      ds.currentCategory(),
      ds.isModalOpen(),
      ds.progress(),
    ]).toEqual([true, false, null, "transformation", false, 40]);
    // Once the custom download has really started, a late refusal changes nothing.
    native.emit("model-download-complete", "t5-mini-grammar");
    await flush();
    ds.beginCustomDownload({
      name: "model.onnx",
      totalBytes: 10,
      hfUrl: "acme/asr",
      hfFilePath: "model.onnx",
    });
    native.emit("model-download-start", { model_id: "custom", model_dir_name: "asr" });
    ds.refuseCustomDownload();
    expect([ds.isDownloadActive(), ds.isCustomDownload()]).toEqual([true, true]);
  });

  it("gives every auto-switch notice its full eight seconds", async () => {
    const { ds } = setup();
    ds.showModelAutoSwitch({ from: "a", to: "b" });
    await vi.advanceTimersByTimeAsync(5000);
    ds.showModelAutoSwitch({ from: "c", to: "d" });
    await vi.advanceTimersByTimeAsync(7900);
    expect(ds.modelAutoSwitchToast.value()).toEqual({ from: "c", to: "d" });
    await vi.advanceTimersByTimeAsync(100);
    expect(ds.modelAutoSwitchToast.value()).toBeNull();
  });

  it("applies and dismisses pending cloud models", async () => {
    const { native, ds } = setup({
      cloud_settings_apply_pending: (a: Record<string, unknown>) =>
        a.kind === "transcription" ? "qwen3-asr-0.6b" : null,
      cloud_settings_dismiss_pending: null,
    });
    ds.setPendingCloudModels(null, "");
    expect(ds.pendingCloudModelToast.value()).toBeNull();
    ds.setPendingCloudModels("qwen3-asr-0.6b", "t5-mini-grammar");
    expect(await ds.applyPendingCloudModel("transform")).toBeNull();
    expect(await ds.applyPendingCloudModel("transcription")).toBe("qwen3-asr-0.6b");
    expect(ds.pendingCloudModelToast.value()).toEqual({
      model: null,
      transformModel: "t5-mini-grammar",
    });
    ds.setPendingCloudModels("qwen3-asr-0.6b", "t5-mini-grammar");
    await ds.dismissPendingCloudModel("transcription");
    expect(
      native.calls.filter((c) => c.cmd === "cloud_settings_dismiss_pending").map((c) => c.args),
    ).toEqual([{ kind: "transcription" }]);
    expect(ds.pendingCloudModelToast.value()).toBeNull();
  });
});
