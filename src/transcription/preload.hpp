#pragma once
// Preloading a speech model ahead of its first use, and the "model-preload-status" event.
//
// onnx_preload_task runs on the blocking pool (the preload command starts it); it is never
// cancelled: a caller that stops waiting leaves it to finish, emit its last event and fill
// the cache. While a Parakeet load runs, a detached heartbeat thread emits "loading" every
// PRELOAD_HEARTBEAT_INTERVAL; none comes after the task's "done" or "failed".
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transcription/model_cache.hpp"

namespace murmurline::transcription {

inline constexpr std::chrono::milliseconds kPreloadHeartbeatInterval = std::chrono::seconds(5);
inline constexpr const char* kOrtUnavailableForPreload =
    "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a compatible "
    "Linux/Windows system.";

// How the dispatcher's ONNX branch classifies a model id (case-sensitive substrings).
enum class OnnxBackendKind { ParakeetV2, ParakeetV3, ParakeetEOU, WhisperOnnx, Custom };
OnnxBackendKind classify_onnx_backend(const std::string& model_id);
const char* onnx_backend_kind_name(OnnxBackendKind kind);  // "ParakeetV3", "Custom", ...
const char* onnx_backend_label(OnnxBackendKind kind);      // "Parakeet TDT v3 (quillon)", ...

// The caches a preload fills; the Parakeet module passes its process-wide caches.
struct PreloadTargets {
  ResidentCache* tdt = nullptr;
  ResidentCache* eou = nullptr;
};

struct PreloadOptions {
  std::chrono::milliseconds heartbeat_interval = kPreloadHeartbeatInterval;
  // Called by the heartbeat thread as it ends, after its last event (tests wait on it).
  std::function<void()> heartbeat_ended;
};

std::expected<void, std::string> onnx_preload_task(const std::string& model_id,
                                                   const PreloadTargets& targets,
                                                   const PreloadOptions& options = {});

// Qwen3-ASR: load into its cache, then one short warm-up inference on a second of silence
// (16000 zeros, at most 4 tokens, no hint) whose failure is only a warning. No events.
struct Qwen3PreloadHooks {
  std::function<std::expected<void, std::string>(const std::string& model_id)> load;
  // Locks the resident model and runs one transcription of `samples`.
  std::function<std::expected<std::string, std::string>(const std::vector<float>& samples,
                                                        std::size_t max_tokens)>
      warm_up;
};
std::expected<void, std::string> qwen3_preload_task(const std::string& model_id,
                                                    const Qwen3PreloadHooks& hooks);

// {"elapsed_ms", "error" (only when given), "phase"} to every window; failures only logged.
void emit_model_preload_status(const std::string& phase, std::uint64_t elapsed_ms,
                               std::optional<std::string> error = std::nullopt);

}  // namespace murmurline::transcription
