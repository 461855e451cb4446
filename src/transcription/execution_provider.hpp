#pragma once
// The user's preferred ONNX Runtime execution provider, and the commands that show and
// change it.
//
// This build registers no GPU provider: the explicit provider list is always empty and the
// status always names the CPU; the preference is still stored, parsed, reported and logged.
// Every session starts from onnx::make_session_options(), which sets the selection policy 5
// right after the options are created (see onnx/session.hpp).
//
// Commands (dispatcher wiring; each returns JSON or an error text):
//   get_execution_provider()                           -> ExecutionProviderStatus
//   set_preferred_execution_provider(provider: string) -> null
//   list_ort_devices()                                 -> [OrtEpDevice]
//   test_cuda_env_paths()                              -> [CudaEnvPathRow, CudaEnvPathRow]
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::transcription {

enum class ExecutionProviderPreference { DirectMl, Cuda, CoreMl, Cpu };

// Case-insensitive, untrimmed: "cpu", "cuda", "coreml"/"core_ml", "directml"/"direct_ml".
std::optional<ExecutionProviderPreference> parse_execution_provider(std::string_view text);
std::string_view serialised_name(ExecutionProviderPreference p);         // "direct_ml", "cuda", ...
std::string_view fmt_execution_provider(ExecutionProviderPreference p);  // "DirectML", "CUDA", ...
std::string_view variant_name(ExecutionProviderPreference p);            // "DirectMl", "Cuda", ...
// "None" or "Some(Cuda)", the form the session-creation log lines use.
std::string debug_preference(std::optional<ExecutionProviderPreference> p);

// A provider to append to session options. This build has none to offer.
struct ExecutionProviderRegistration {
  std::string name;
};
std::vector<ExecutionProviderRegistration> build_execution_providers(ExecutionProviderPreference p);

// {active "cpu", preferred null, providers [CPU row], status_message "Using CPU", is_cpu_fallback
// false}
nlohmann::ordered_json cpu_provider_status();
inline constexpr const char* kCpuStatusMessage = "Using CPU";

// ---- Commands -------------------------------------------------------------------------

std::expected<nlohmann::ordered_json, std::string> get_execution_provider();
std::expected<nlohmann::ordered_json, std::string> set_preferred_execution_provider(
    const std::string& provider);
std::expected<nlohmann::ordered_json, std::string> list_ort_devices();
std::expected<nlohmann::ordered_json, std::string> test_cuda_env_paths();

// The enumeration behind list_ort_devices (runs on the caller's thread).
nlohmann::ordered_json ort_ep_device_enumerate();

// A regular file (links followed) of at least 1024 bytes that starts with "MZ".
bool is_windows_image_file(const std::filesystem::path& path);

}  // namespace murmurline::transcription
