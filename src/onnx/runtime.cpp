#include "onnx/runtime.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/log.hpp"

namespace murmurline::onnx {
namespace {

constexpr const char* kTarget = "murmurline_lib::onnx";

std::atomic<bool> g_available{true};
std::mutex g_failure_mutex;
std::string g_load_failure;

Error unavailable(std::string detail) {
  return Error{fmt::format("{}: {}", kNotAvailable, detail), ORT_OK, true};
}

// Before main(), while the process has one thread (setenv beside a getenv on another thread
// is not safe), and so before anything can load the library.
[[gnu::constructor]] void switch_off_telemetry_at_start() { switch_off_runtime_telemetry(); }

}  // namespace

void switch_off_runtime_telemetry() {
  const char* v = std::getenv(kTelemetryOffVariable);
  if (v && std::string_view(v) == "1") return;
  ::setenv(kTelemetryOffVariable, "1", 1);
}

bool ort_available() { return g_available.load(std::memory_order_relaxed); }

void mark_ort_unavailable() { g_available.store(false, std::memory_order_relaxed); }

std::string load_failure() {
  std::lock_guard lock(g_failure_mutex);
  return g_load_failure;
}

std::string library_path() {
  const char* v = std::getenv("ORT_DYLIB_PATH");
  if (v && *v) return v;
  return kDefaultLibraryName;
}

Result<LoadedRuntime> open_runtime(const std::string& path) {
  dlerror();
  // Never closed: ONNX Runtime keeps threads and static state that outlive any handle.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return std::unexpected(unavailable(
        fmt::format("could not load {}: {}", path, why ? why : "unknown loader error")));
  }
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBaseFn>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) return std::unexpected(unavailable(fmt::format("{} has no OrtGetApiBase", path)));
  const char* version = base->GetVersionString ? base->GetVersionString() : nullptr;
  std::string v = version ? version : "unknown";
  const OrtApi* api = base->GetApi ? base->GetApi(kOrtApiVersion) : nullptr;
  if (!api) {
    return std::unexpected(unavailable(
        fmt::format("{} (version {}) does not provide API version {}", path, v, kOrtApiVersion)));
  }
  return LoadedRuntime{api, v, path};
}

Result<const LoadedRuntime*> runtime() {
  static const Result<LoadedRuntime> loaded = [] {
    auto r = open_runtime(library_path());
    if (r) {
      Ort::InitApi(r->api);
      core::log::info(kTarget, "ONNX Runtime {} loaded from {}", r->version, r->path);
    } else {
      core::log::warn(kTarget, "{}", r.error().message);
      std::string_view detail = r.error().message;
      if (detail.starts_with(kNotAvailable))
        detail.remove_prefix(std::string_view(kNotAvailable).size());
      if (detail.starts_with(": ")) detail.remove_prefix(2);
      std::lock_guard lock(g_failure_mutex);
      g_load_failure = detail;
    }
    return r;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

Result<Ort::Env*> env() {
  // Intentionally leaked: destroying the environment at exit races ONNX Runtime's own
  // static destructors and any session still alive in another static.
  static const Result<Ort::Env*> created = []() -> Result<Ort::Env*> {
    auto rt = runtime();
    if (!rt) return std::unexpected(rt.error());
    // The runtime reads the variable while it creates the environment (1.30.0, 1.31.1): its
    // reporting starts there, and DisableTelemetryEvents afterwards does not stop it.
    switch_off_runtime_telemetry();
    try {
      auto* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "murmurline");
      try {
        env->DisableTelemetryEvents();
      } catch (const Ort::Exception& e) {
        core::log::warn(kTarget, "ONNX Runtime refused to switch its telemetry events off: {}",
                        e.what());
      }
      return env;
    } catch (const Ort::Exception& e) {
      return std::unexpected(
          unavailable(fmt::format("could not create the environment: {}", e.what())));
    } catch (const std::exception& e) {
      return std::unexpected(
          unavailable(fmt::format("could not create the environment: {}", e.what())));
    }
  }();
  return created;
}

std::size_t release_library_pages() {
#ifndef MADV_PAGEOUT
  constexpr int MADV_PAGEOUT = 21;  // Linux 5.4
#endif
  auto rt = runtime();
  if (!rt) return 0;
  struct Walk {
    std::uintptr_t inside;  // an address in the runtime library: its API table
    std::size_t advised = 0;
  } walk{reinterpret_cast<std::uintptr_t>((*rt)->api)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        auto& w = *static_cast<Walk*>(data);
        bool ours = false;
        for (int i = 0; i < info->dlpi_phnum && !ours; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          ours = ph.p_type == PT_LOAD && w.inside >= start && w.inside < start + ph.p_memsz;
        }
        if (!ours) return 0;
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& ph = info->dlpi_phdr[i];
          // Writable segments hold the relocated data, private to the process: not the file's.
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
          std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
          std::uintptr_t end =
              (info->dlpi_addr + ph.p_vaddr + ph.p_filesz + page - 1) & ~(page - 1);
          if (madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0)
            w.advised += end - start;
        }
        return 1;
      },
      &walk);
  return walk.advised;
}

Error error_from(const Ort::Exception& e) {
  // Every status the runtime returns is an answer about this model or this call, however
  // it is coded (a kernel's failed check comes back as ORT_RUNTIME_EXCEPTION): the runtime
  // itself goes on working.
  return Error{e.what(), e.GetOrtErrorCode(), false};
}

Error abnormal_error(std::string message) { return Error{std::move(message), ORT_OK, true}; }

}  // namespace murmurline::onnx
