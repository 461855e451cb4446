#pragma once
// The first NVIDIA GPU and its memory, through NVML (libnvidia-ml.so.1, loaded at run time).
// On a machine without the library or a GPU every call answers nothing.
#include <cstdint>
#include <optional>
#include <string>

namespace murmurline::gpu_probe {

struct GpuProbeResult {
  std::string name;
  std::uint64_t vram_mb = 0;  // total memory in MiB, rounded down
};

// NVML is initialised once per process (the failure is logged once and remembered); the
// device is queried on every call. May block while NVML loads.
std::optional<GpuProbeResult> gpu_probe_cached();

}  // namespace murmurline::gpu_probe
