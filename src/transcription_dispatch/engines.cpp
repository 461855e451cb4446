#include "transcription_dispatch/engines.hpp"

#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "transcription/qwen3_asr/decode.hpp"
#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/run.hpp"

namespace murmurline::transcription {
namespace {
std::mutex g_mutex;

WhisperEngine default_whisper() {
  WhisperEngine e;
  e.transcribe = [](std::span<const float> samples, bool with_app) -> TranscribeResult {
    auto text = whisper::transcribe_with_whisper(samples, with_app);
    if (!text) return std::unexpected(text.error().transcription_error());
    return std::move(*text);
  };
  e.preload = []() -> std::expected<void, std::string> {
    auto done = whisper::whisper_preload_task();
    if (!done) return std::unexpected(done.error().message);
    return {};
  };
  e.cache_clear = [] { whisper::whisper_model_cache_clear(); };
  return e;
}
Qwen3Engine default_qwen3() {
  Qwen3Engine e;
  e.load = qwen3_asr::qwen3_engine_load;
  e.decode = qwen3_asr::qwen3_engine_decode;
  e.preload = qwen3_asr::qwen3_engine_preload;
  e.unload = qwen3_asr::qwen3_engine_unload;
  return e;
}
WhisperEngine& whisper_slot() {
  static auto* s = new WhisperEngine(default_whisper());
  return *s;
}
Qwen3Engine& qwen3_slot() {
  static auto* s = new Qwen3Engine(default_qwen3());
  return *s;
}
TelemetryHooks& telemetry_slot() {
  static auto* s =
      new TelemetryHooks{[] {}, [](const std::string&, const nlohmann::json&) {}, [] {}};
  return *s;
}
}  // namespace

std::string whisper_model_missing_error() {
  return "Failed to get model path: Whisper model not found. Please download the model first.";
}

WhisperEngine whisper_engine() {
  std::lock_guard lock(g_mutex);
  return whisper_slot();
}
void set_whisper_engine(WhisperEngine engine) {
  std::lock_guard lock(g_mutex);
  whisper_slot() = engine.transcribe ? std::move(engine) : default_whisper();
}
Qwen3Engine qwen3_engine() {
  std::lock_guard lock(g_mutex);
  return qwen3_slot();
}
void set_qwen3_engine(Qwen3Engine engine) {
  std::lock_guard lock(g_mutex);
  qwen3_slot() = engine.decode ? std::move(engine) : default_qwen3();
}
TelemetryHooks telemetry_hooks() {
  std::lock_guard lock(g_mutex);
  return telemetry_slot();
}
void set_telemetry_hooks(TelemetryHooks hooks) {
  std::lock_guard lock(g_mutex);
  if (!hooks.mark_activity) hooks.mark_activity = [] {};
  if (!hooks.track_event) hooks.track_event = [](const std::string&, const nlohmann::json&) {};
  if (!hooks.gpu_props) hooks.gpu_props = [] {};
  telemetry_slot() = std::move(hooks);
}

std::string telemetry_auth_state() {
  // The telemetry module's rule: auth_store.json beside settings.yaml, or the session file.
  std::error_code ec;
  auto config = core::paths::config_dir();
  if (config && std::filesystem::exists(*config / "murmurline" / "auth_store.json", ec))
    return "authenticated";
  auto data = core::paths::app_local_data_dir();
  return data && std::filesystem::exists(*data / "auth_session.json", ec) ? "authenticated"
                                                                          : "pre_login";
}

}  // namespace murmurline::transcription
