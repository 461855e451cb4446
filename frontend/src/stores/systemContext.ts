// System information fetched once per page load (GPU, OS, model recommendation, ONNX
// Runtime availability). Concurrent callers share one request.
import { isInShell } from "../services/ipc";
import {
  checkOrtAvailable,
  getModelRecommendation,
  getSystemInfo,
  type ModelRecommendation,
  type SystemInfoReply,
} from "../services/systemCommands";

export type { ModelRecommendation, SystemInfoReply };

export interface GpuInfo {
  name: string | null;
  vramMb: number | null;
  vramGb: string | null;
  displayString: string | null;
}

export interface OsInfo {
  os: string;
  isWsl: boolean;
  displayString: string;
  cpuArch: string;
  linuxDistro: string | null;
  linuxDistroVersion: string | null;
}

export interface SystemContext {
  gpuInfo: GpuInfo;
  osInfo: OsInfo;
  recommendation: ModelRecommendation | null;
  ortAvailable: boolean;
}

export const DEFAULT_GPU_INFO: GpuInfo = {
  name: null,
  vramMb: null,
  vramGb: null,
  displayString: null,
};
export const DEFAULT_OS_INFO: OsInfo = {
  os: "Unknown",
  isWsl: false,
  displayString: "Unknown",
  cpuArch: "unknown",
  linuxDistro: null,
  linuxDistroVersion: null,
};

export function defaultSystemContext(): SystemContext {
  return {
    gpuInfo: { ...DEFAULT_GPU_INFO },
    osInfo: { ...DEFAULT_OS_INFO },
    recommendation: null,
    ortAvailable: true,
  };
}

export function gpuInfoFrom(
  name: string | null | undefined,
  vramMb: number | null | undefined,
): GpuInfo {
  const n = name ?? null;
  const mb = typeof vramMb === "number" ? vramMb : null;
  const gb = mb === null ? null : String(Math.round(mb / 1024));
  return {
    name: n,
    vramMb: mb,
    vramGb: gb,
    displayString: n !== null && gb !== null ? `${n} (${gb}GB)` : null,
  };
}

export function osInfoFrom(info: SystemInfoReply): OsInfo {
  const os = info.os ?? "Unknown";
  const isWsl = info.is_wsl === true;
  // The native side already names WSL in `os` ("Linux (WSL)"); do not say it twice.
  const displayString = isWsl && !/\(WSL\)/.test(os) ? `${os} (WSL)` : os;
  return {
    os,
    isWsl,
    displayString,
    cpuArch: info.cpu_arch ?? "unknown",
    linuxDistro: info.linux_distro ?? null,
    linuxDistroVersion: info.linux_distro_version ?? null,
  };
}

/** The two debug-report lines for the GPU. */
export function formatGpuLines(gpu: GpuInfo): [string, string] {
  const name = gpu.name ?? "N/A";
  const vram = gpu.vramGb !== null ? `${gpu.vramGb}GB` : "N/A";
  return [`GPU: \`${name}\``, `VRAM: \`${vram}\``];
}

let cached: SystemContext | null = null;
let inFlight: Promise<SystemContext> | null = null;

export function getSystemContext(): Promise<SystemContext> {
  if (cached) return Promise.resolve(cached);
  if (inFlight) return inFlight;
  if (!isInShell()) return Promise.resolve(defaultSystemContext());
  inFlight = (async () => {
    try {
      const [info, recommendation, ortAvailable] = await Promise.all([
        getSystemInfo(),
        getModelRecommendation(),
        checkOrtAvailable(),
      ]);
      cached = {
        gpuInfo: gpuInfoFrom(info.gpu_name, info.gpu_vram_mb),
        osInfo: osInfoFrom(info),
        recommendation: recommendation ?? null,
        ortAvailable: ortAvailable !== false,
      };
    } catch (err) {
      console.error("Failed to get GPU context:", err);
      cached = defaultSystemContext();
    } finally {
      inFlight = null;
    }
    return cached;
  })();
  return inFlight;
}

export async function getGpuInfo(): Promise<GpuInfo> {
  return (await getSystemContext()).gpuInfo;
}

export function resetSystemContextForTests(): void {
  cached = null;
  inFlight = null;
}
