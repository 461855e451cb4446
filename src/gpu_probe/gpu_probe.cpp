/*
 * Loads NVML with dlopen, so the program carries no link-time dependency on it, and reads the name
 * and total memory of device 0. The load result sits in a function-local static, either a table of
 * function pointers or an error text; C++ makes concurrent first callers wait for that one
 * initialisation. Later lookups use the table without a lock, and a failing step gives nullopt
 * with no log line.
 */
#include "gpu_probe/gpu_probe.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <string_view>
#include <variant>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace murmurline::gpu_probe {
namespace {

// The few NVML declarations the probe needs, as the library's ABI defines them.
using nvmlReturn_t = int;
using nvmlDevice_t = struct nvmlDevice_st*;
struct nvmlMemory_v2_t {
  unsigned int version;
  unsigned long long total;
  unsigned long long reserved;
  unsigned long long free;
  unsigned long long used;
};
// The 4-byte version is padded to 8 and four 8-byte counters follow: 8 + 32 = 40. That size is
// also the low part of kMemoryV2Version (0x28), so the two must change together.
static_assert(sizeof(nvmlMemory_v2_t) == 40);
constexpr unsigned int kMemoryV2Version = 0x2000028;  // size 40 | version 2 << 24
constexpr unsigned int kNameBufferSize = 96;

struct Nvml {
  nvmlReturn_t (*init)() = nullptr;
  nvmlReturn_t (*handle_by_index)(unsigned int, nvmlDevice_t*) = nullptr;
  nvmlReturn_t (*get_name)(nvmlDevice_t, char*, unsigned int) = nullptr;
  nvmlReturn_t (*get_memory)(nvmlDevice_t, nvmlMemory_v2_t*) = nullptr;
};

// Resolved once; the library is never closed and NVML never shut down.
std::variant<Nvml, std::string> init_nvml() {
  void* lib = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* e = dlerror();
    return std::string(e ? e : "libnvidia-ml.so.1 could not be loaded");
  }
  Nvml n;
  n.init = reinterpret_cast<decltype(n.init)>(dlsym(lib, "nvmlInit_v2"));
  if (!n.init) return std::string("nvmlInit_v2 not found");
  // Only nvmlInit_v2 is required here. These three may stay null if the library lacks a symbol;
  // gpu_probe_cached tests them before calling.
  n.handle_by_index =
      reinterpret_cast<decltype(n.handle_by_index)>(dlsym(lib, "nvmlDeviceGetHandleByIndex_v2"));
  n.get_name = reinterpret_cast<decltype(n.get_name)>(dlsym(lib, "nvmlDeviceGetName"));
  n.get_memory = reinterpret_cast<decltype(n.get_memory)>(dlsym(lib, "nvmlDeviceGetMemoryInfo_v2"));
  if (int rc = n.init(); rc != 0) return "nvmlInit_v2 failed with code " + std::to_string(rc);
  return n;
}

using core::valid_utf8;

}  // namespace

std::optional<GpuProbeResult> gpu_probe_cached() {
  static const std::variant<Nvml, std::string> state = [] {
    auto s = init_nvml();
    if (auto* e = std::get_if<std::string>(&s)) {
      core::log::info("murmurline_lib::gpu_probe",
                      "[gpu_probe] NVML init failed (no NVIDIA GPU or broken driver): {}", *e);
    }
    return s;
  }();
  const Nvml* n = std::get_if<Nvml>(&state);
  if (!n || !n->handle_by_index || !n->get_name || !n->get_memory) return std::nullopt;
  nvmlDevice_t dev = nullptr;
  if (n->handle_by_index(0, &dev) != 0) return std::nullopt;
  char name[kNameBufferSize] = {};
  if (n->get_name(dev, name, kNameBufferSize) != 0) return std::nullopt;
  name[kNameBufferSize - 1] = '\0';
  std::string text(name);
  if (!valid_utf8(text)) return std::nullopt;
  nvmlMemory_v2_t mem{};
  // Must be set before the call: NVML reads it to learn which struct layout it was handed.
  mem.version = kMemoryV2Version;
  if (n->get_memory(dev, &mem) != 0) return std::nullopt;
  // Bytes to MiB: 8589934592 >> 20 = 8192.
  return GpuProbeResult{text, static_cast<std::uint64_t>(mem.total) >> 20};
}

}  // namespace murmurline::gpu_probe
