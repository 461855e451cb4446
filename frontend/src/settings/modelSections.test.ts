import { describe, expect, it } from "vitest";
import { buildDiagnosticsText, listedProviders } from "./ModelSections";
import type { ExecutionProviderInfo } from "../stores/executionProvider";

const row = (provider: string, over: Partial<ExecutionProviderInfo["providers"][number]> = {}) => ({
  provider,
  available: true,
  reason: null,
  requires_download: false,
  hard_incompatible: false,
  ...over,
});

describe("model settings helpers", () => {
  it("lists only the providers a platform can use", () => {
    const info: ExecutionProviderInfo = {
      active: "cpu",
      preferred: null,
      status_message: "",
      is_cpu_fallback: true,
      providers: [
        row("direct_ml"),
        row("cuda"),
        row("core_ml"),
        row("cpu"),
        row("npu", { hard_incompatible: true }),
      ],
    };
    const ids = (platform: string) => listedProviders(info, platform).map((p) => p.provider);
    expect(ids("Linux x86_64")).toEqual(["cuda"]);
    expect(ids("Win32")).toEqual(["direct_ml"]);
    expect(ids("MacIntel")).toEqual(["core_ml"]);
    expect(
      listedProviders({ ...info, providers: [row("cuda", { hard_incompatible: true })] }, "Linux")
        .length,
    ).toBe(0);
  });

  it("builds the diagnostics text, with the device list or its fallbacks", async () => {
    const base = {
      version: "0.1.0",
      osDisplay: "Linux (Debian 12)",
      gpuLines: ["GPU: `N/A`", "VRAM: `N/A`"] as [string, string],
      selectedModel: "parakeet-tdt-0.6b-v3",
      settings: { transform_model: "t5-mini-grammar" },
      signedIn: false,
    };
    const text = await buildDiagnosticsText({
      ...base,
      listDevices: async () => [
        { ep_name: "CPUExecutionProvider", hw_vendor: "Intel", device_type: "CPU" },
        { ep_name: "CUDAExecutionProvider", hw_vendor: "NVIDIA", device_type: "GPU" },
      ],
    });
    expect(text.split("\n")).toEqual([
      "Version: `0.1.0`",
      "OS: `Linux (Debian 12)`",
      "Env: `production`",
      "GPU: `N/A`",
      "VRAM: `N/A`",
      "VoiceToTextModel: `parakeet-tdt-0.6b-v3`",
      "TransformModel: `t5-mini-grammar`",
      "UsingTransformModel: `false`",
      "OrtDevices: `CPUExecutionProvider/Intel(CPU), CUDAExecutionProvider/NVIDIA(GPU)`",
      "Status: `preLogin`",
    ]);
    expect(await buildDiagnosticsText({ ...base, listDevices: async () => [] })).toContain(
      "OrtDevices: `none`",
    );
    const failed = await buildDiagnosticsText({
      ...base,
      selectedModel: null,
      signedIn: true,
      listDevices: async () => Promise.reject(new Error("x")),
    });
    expect(failed).toContain("OrtDevices: `error`");
    expect(failed).toContain("VoiceToTextModel: `none`");
    expect(failed).toContain("Status: `loggedIn`");
  });
});
