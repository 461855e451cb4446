/*
 * Handles the choice of execution provider: it parses and names preferences, stores them in the
 * settings, and reports status and devices as JSON. A preference can be saved and shown, but the
 * status always names the CPU as active and the list of registrations is always empty. Device rows
 * come from ONNX Runtime when it is available. The CUDA check is separate from both: it only looks
 * at two environment variables and the files they lead to.
 */
#include "transcription/execution_provider.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "murmur_base/text.hpp"
#include "onnx/runtime.hpp"
#include "runtime/runtime.hpp"
#include "transcription/settings_access.hpp"

namespace murmurline::transcription {
namespace fs = std::filesystem;
namespace {

constexpr const char* kEpTarget = "murmurline_lib::transcription::execution_provider";
constexpr const char* kCmdTarget = "murmurline_lib::commands::execution_provider";

using murmur::base::ascii_lower;

using core::valid_utf8;

// Strings from the runtime's C API may be null or badly encoded. The JSON library throws when it
// serialises invalid UTF-8, so such text is replaced before it enters a row.
std::string utf8_or_unknown(const char* s) {
  if (!s) return "unknown";
  std::string v(s);
  return valid_utf8(v) ? v : "unknown";
}

nlohmann::ordered_json cpu_row() {
  return {{"provider", "cpu"},
          {"available", true},
          {"reason", "Very slow fallback for potatoes"},
          {"requires_download", false},
          {"hard_incompatible", false}};
}

// Matches the file-name part of "cudnn64_*.dll".
bool is_cudnn_name(const std::string& name) {
  constexpr std::string_view prefix = "cudnn64_", suffix = ".dll";
  // The part between prefix and suffix may be empty: "cudnn64_.dll", 12 characters long, matches.
  // Case matters.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

// The walk behind "{root}/**/cudnn64_*.dll": bounded in depth and in entries, and never
// following a link to a directory, so "/" or a link loop cannot run away.
constexpr int kMaxGlobDepth = 12;
// Counts every entry visited, not just matching files.
constexpr std::size_t kMaxGlobEntries = 200000;

bool find_cudnn(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return false;
  std::size_t seen = 0;
  for (; it != end; it.increment(ec)) {
    // A failed step or an exhausted budget ends the search with the same answer as finding
    // nothing.
    if (ec || ++seen > kMaxGlobEntries) return false;
    // Entries directly under the root have depth 0. A directory at depth 12 is itself looked at
    // but not entered.
    if (it.depth() >= kMaxGlobDepth) it.disable_recursion_pending();
    std::error_code e2;
    if (it->is_symlink(e2) && it->is_directory(e2)) it.disable_recursion_pending();
    // The name is tested first, so only files with a matching name are opened.
    if (is_cudnn_name(it->path().filename().string()) && is_windows_image_file(it->path()))
      return true;
  }
  return false;
}

// An unset variable and one that is not valid UTF-8 both read as empty, which leaves callers a
// single case to test and keeps the value fit for JSON.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return "";
  return v;
}

}  // namespace

std::optional<ExecutionProviderPreference> parse_execution_provider(std::string_view text) {
  // Unicode lower-casing maps no non-ASCII character onto the letters of these names, so
  // ASCII folding gives the same answers.
  std::string s = ascii_lower(text);
  if (s == "cpu") return ExecutionProviderPreference::Cpu;
  if (s == "cuda") return ExecutionProviderPreference::Cuda;
  if (s == "coreml" || s == "core_ml") return ExecutionProviderPreference::CoreMl;
  if (s == "directml" || s == "direct_ml") return ExecutionProviderPreference::DirectMl;
  return std::nullopt;
}

// Each name returned here is also accepted by parse_execution_provider, so a preference survives
// the round trip. Keep the two in step when adding a provider.
std::string_view serialised_name(ExecutionProviderPreference p) {
  switch (p) {
    case ExecutionProviderPreference::DirectMl:
      return "direct_ml";
    case ExecutionProviderPreference::Cuda:
      return "cuda";
    case ExecutionProviderPreference::CoreMl:
      return "core_ml";
    case ExecutionProviderPreference::Cpu:
      break;
  }
  return "cpu";
}

std::string_view fmt_execution_provider(ExecutionProviderPreference p) {
  switch (p) {
    case ExecutionProviderPreference::DirectMl:
      return "DirectML";
    case ExecutionProviderPreference::Cuda:
      return "CUDA";
    case ExecutionProviderPreference::CoreMl:
      return "CoreML";
    case ExecutionProviderPreference::Cpu:
      break;
  }
  return "CPU";
}

std::string_view variant_name(ExecutionProviderPreference p) {
  switch (p) {
    case ExecutionProviderPreference::DirectMl:
      return "DirectMl";
    case ExecutionProviderPreference::Cuda:
      return "Cuda";
    case ExecutionProviderPreference::CoreMl:
      return "CoreMl";
    case ExecutionProviderPreference::Cpu:
      break;
  }
  return "Cpu";
}

// For example "Some(Cuda)", or "None" without a preference.
std::string debug_preference(std::optional<ExecutionProviderPreference> p) {
  return p ? fmt::format("Some({})", variant_name(*p)) : "None";
}

// No preference yields a registration. Those other than Cpu also leave a warning in the log saying
// why.
std::vector<ExecutionProviderRegistration> build_execution_providers(
    ExecutionProviderPreference p) {
  core::log::info(kEpTarget, "Building explicit execution providers for: {}", variant_name(p));
  switch (p) {
    case ExecutionProviderPreference::Cpu:
      break;
    case ExecutionProviderPreference::DirectMl:
      core::log::warn(kEpTarget, "DirectML requested but not available on this platform");
      break;
    case ExecutionProviderPreference::Cuda:
      core::log::warn(kEpTarget, "CUDA requested but cuda feature is disabled at compile time");
      break;
    case ExecutionProviderPreference::CoreMl:
      core::log::warn(kEpTarget, "CoreML requested but not available on this platform");
      break;
  }
  return {};
}

nlohmann::ordered_json cpu_provider_status() {
  return {{"active", "cpu"},
          {"preferred", nullptr},
          {"providers", nlohmann::ordered_json::array({cpu_row()})},
          {"status_message", kCpuStatusMessage},
          {"is_cpu_fallback", false}};
}

// Starts from the plain CPU status and overwrites fields only for a recognised preference. A
// stored "directml" gives preferred "direct_ml" and sets the fallback flag; stored text that does
// not parse looks the same as no preference. Only a failure to load the settings is an error.
std::expected<nlohmann::ordered_json, std::string> get_execution_provider() {
  auto s = settings_access().load();
  if (!s) return std::unexpected(s.error());
  std::optional<ExecutionProviderPreference> pref;
  if (s->execution_provider) pref = parse_execution_provider(*s->execution_provider);
  auto status = cpu_provider_status();
  if (pref) status["preferred"] = serialised_name(*pref);
  if (pref && *pref != ExecutionProviderPreference::Cpu) {
    status["status_message"] = "Running on CPU (no GPU acceleration available)";
    status["is_cpu_fallback"] = true;
  }
  return status;
}

// Success is a JSON null. The settings are changed through update, and a failed update is returned
// before anything is logged as done.
std::expected<nlohmann::ordered_json, std::string> set_preferred_execution_provider(
    const std::string& provider) {
  // Empty text and "auto" in any letter case remove the stored choice. The provider names below
  // are compared exactly as spelled, and the accepted spelling is stored as given.
  if (provider.empty() || ascii_lower(provider) == "auto") {
    auto r =
        settings_access().update([](settings::AppSettings& s) { s.execution_provider.reset(); });
    if (!r) return std::unexpected(r.error());
    core::log::info(kCmdTarget, "Cleared execution provider override (auto-detect)");
    return nullptr;
  }
  static constexpr std::string_view known[] = {"cpu",     "cuda",     "coreml",
                                               "core_ml", "directml", "direct_ml"};
  for (auto k : known) {
    if (provider == k) {
      auto r = settings_access().update(
          [&](settings::AppSettings& s) { s.execution_provider = provider; });
      if (!r) return std::unexpected(r.error());
      core::log::info(kCmdTarget, "Set preferred execution provider to: {}", provider);
      return nullptr;
    }
  }
  return std::unexpected(fmt::format("Unknown execution provider: {}", provider));
}

// Trouble with the runtime is not an error to the caller: if it is unavailable, has no environment
// or fails the query, the result is an empty array. Availability is checked before any other use
// of the runtime.
nlohmann::ordered_json ort_ep_device_enumerate() {
  auto rows = nlohmann::ordered_json::array();
  if (!onnx::ort_available()) return rows;
  auto env = onnx::env();
  if (!env) {
    core::log::warn(kEpTarget, "Failed to get the ONNX Runtime environment: {} (code {})",
                    env.error().message, static_cast<int>(env.error().code));
    return rows;
  }
  const OrtApi& api = Ort::GetApi();
  const OrtEpDevice* const* devices = nullptr;
  std::size_t count = 0;
  // A non-null status means failure and belongs to the caller, so it must be released. The device
  // array belongs to the environment and is not freed here.
  if (OrtStatus* st = api.GetEpDevices(**env, &devices, &count)) {
    api.ReleaseStatus(st);
    return rows;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const OrtEpDevice* d = devices[i];
    if (!d) continue;
    const OrtHardwareDevice* hw = api.EpDevice_Device(d);
    // A provider without a hardware device cannot fill a row; it is left out.
    if (!hw) continue;
    // Stays "CPU" for every hardware type other than GPU and NPU.
    const char* type = "CPU";
    switch (api.HardwareDevice_Type(hw)) {
      case OrtHardwareDeviceType_GPU:
        type = "GPU";
        break;
      case OrtHardwareDeviceType_NPU:
        type = "NPU";
        break;
      default:
        break;
    }
    rows.push_back({{"ep_name", utf8_or_unknown(api.EpDevice_EpName(d))},
                    {"ep_vendor", utf8_or_unknown(api.EpDevice_EpVendor(d))},
                    {"hw_vendor", utf8_or_unknown(api.HardwareDevice_Vendor(hw))},
                    {"device_type", type},
                    {"device_id", api.HardwareDevice_DeviceId(hw)}});
  }
  core::log::info(kEpTarget, "Found {} ONNX Runtime EP device(s)", rows.size());
  for (auto& r : rows) {
    core::log::info(kEpTarget, "  ep={} ep_vendor={} hw_vendor={} type={} id={}",
                    r["ep_name"].get<std::string>(), r["ep_vendor"].get<std::string>(),
                    r["hw_vendor"].get<std::string>(), r["device_type"].get<std::string>(),
                    r["device_id"].get<std::uint32_t>());
  }
  return rows;
}

// The enumeration runs as a blocking task, and this call waits for its result.
std::expected<nlohmann::ordered_json, std::string> list_ort_devices() {
  return runtime::spawn_blocking([] { return ort_ep_device_enumerate(); }).join();
}

// Accepts a regular file of at least 1024 bytes that starts with "MZ", the signature of Windows
// executables and DLLs. Any file system error counts as no. The rest of the file is not examined,
// so this is a plausibility check, not proof that the file loads.
bool is_windows_image_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || ec) return false;
  auto size = fs::file_size(path, ec);
  if (ec || size < 1024) return false;
  std::ifstream in(path, std::ios::binary);
  char magic[2] = {};
  if (!in.read(magic, 2)) return false;
  return magic[0] == 'M' && magic[1] == 'Z';
}

// Always returns two rows, CUDA_PATH first. A missing or wrong path shows as ok = false in its row
// rather than as an error.
std::expected<nlohmann::ordered_json, std::string> test_cuda_env_paths() {
  auto rows = nlohmann::ordered_json::array();
  std::string cuda = env_text("CUDA_PATH");
  // The empty test comes first; without it an unset variable would lead to "bin/nvcc.exe" under
  // the current directory.
  bool cuda_ok = !cuda.empty() && is_windows_image_file(fs::path(cuda) / "bin" / "nvcc.exe");
  rows.push_back({{"name", "CUDA_PATH"}, {"actual", cuda}, {"ok", cuda_ok}});

  std::string cudnn = env_text("CUDNN_PATH");
  bool cudnn_ok = false;
  if (!cudnn.empty()) {
    // Trimming works on a copy, so the row still reports the value as it was set. "/opt/cudnn/" is
    // searched as "/opt/cudnn"; a bare "/" trims to nothing and is put back as the root.
    std::string root = cudnn;
    while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
    // The value is a folder, not a pattern: glob characters in it are taken literally.
    cudnn_ok = find_cudnn(root.empty() ? fs::path("/") : fs::path(root));
  }
  rows.push_back({{"name", "CUDNN_PATH"}, {"actual", cudnn}, {"ok", cudnn_ok}});
  return rows;
}

}  // namespace murmurline::transcription
