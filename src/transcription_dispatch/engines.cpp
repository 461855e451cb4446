/*
 * Maps a model id to its engine and to its backend kind through one ordered table, so both answers
 * come from the same row. Engine requests pass through a replaceable factory slot that starts out
 * on the table; a second slot holds the telemetry callbacks. One mutex guards both slots, and
 * callers work on copies, so no factory or callback runs under it. The sign-in state is separate
 * and rests on whether either of two files exists.
 */
#include "transcription_dispatch/engines.hpp"

#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "models/catalogue.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/parakeet/engine.hpp"
#include "transcription/preload.hpp"
#include "transcription/qwen3_asr/engine.hpp"
#include "transcription_dispatch/hosted.hpp"

namespace murmurline::transcription {
namespace {
std::mutex g_mutex;

bool runs_on_ort(const std::string& id) {
  return id == "custom" || models::catalogue_model_needs_ort(id);
}

// Plain function pointers are enough because the lambdas capture nothing, and they let the table
// be constexpr.
struct EngineRow {
  Backend backend;
  bool (*matches)(const std::string& id);
  std::unique_ptr<Engine> (*make)(const std::string& id, const settings::AppSettings& s);
};
// First match wins; the last row takes every id.
constexpr EngineRow kEngineRows[] = {
    {Backend::Hosted, [](const std::string& id) { return id.starts_with("hosted-"); },
     [](const std::string&, const settings::AppSettings& s) {
       return make_hosted_engine(s.hosted_api_key);
     }},
    // Before the ONNX rows, although the catalogue marks it as running on ONNX Runtime.
    {Backend::Qwen3, [](const std::string& id) { return id.starts_with("qwen3-asr"); },
     [](const std::string& id, const settings::AppSettings&) {
       return qwen3_asr::make_qwen3_engine(id);
     }},
    {Backend::Onnx,
     [](const std::string& id) {
       // Both Parakeet rows must stay above the general ONNX row: that one accepts any id passing
       // runs_on_ort and would take theirs too.
       return runs_on_ort(id) && classify_onnx_backend(id) == OnnxBackendKind::ParakeetV3;
     },
     [](const std::string& id, const settings::AppSettings&) {
       return parakeet::make_tdt_engine(id);
     }},
    {Backend::Onnx,
     [](const std::string& id) {
       return runs_on_ort(id) && classify_onnx_backend(id) == OnnxBackendKind::ParakeetEOU;
     },
     [](const std::string& id, const settings::AppSettings&) {
       return parakeet::make_eou_engine(id);
     }},
    {Backend::Onnx, runs_on_ort,
     [](const std::string& id, const settings::AppSettings&) {
       return make_onnx_generic_engine(id, classify_onnx_backend(id));
     }},
    {Backend::Whisper, [](const std::string&) { return true; },
     [](const std::string&, const settings::AppSettings&) {
       return whisper::make_whisper_engine();
     }},
};

const EngineRow& row_of(const std::string& id) {
  for (const EngineRow& row : kEngineRows)
    if (row.matches(id)) return row;
  // The catch-all row already matches in the loop; this gives the function a result on every path.
  return kEngineRows[std::size(kEngineRows) - 1];
}

EngineFactory& factory_slot() {
  static auto* s = new EngineFactory(make_real_engine);
  return *s;
}
TelemetryHooks& telemetry_slot() {
  // Starts with callbacks that do nothing, so callers can invoke a hook without testing it first.
  static auto* s =
      new TelemetryHooks{[] {}, [](const std::string&, const nlohmann::json&) {}, [] {}};
  return *s;
}
}  // namespace

std::string whisper_model_missing_error() {
  return "Failed to get model path: Whisper model not found. Please download the model first.";
}

Backend choose_backend(std::string_view model_id) { return row_of(std::string(model_id)).backend; }

std::unique_ptr<Engine> make_real_engine(const std::string& model_id,
                                         const settings::AppSettings& settings) {
  return row_of(model_id).make(model_id, settings);
}

std::unique_ptr<Engine> make_engine(const std::string& model_id,
                                    const settings::AppSettings& settings) {
  EngineFactory factory;
  {
    // The factory is copied out and run unlocked. A factory that called make_engine or
    // set_engine_factory under the lock would lock a non-recursive mutex twice.
    std::lock_guard lock(g_mutex);
    factory = factory_slot();
  }
  return factory(model_id, settings);
}

void set_engine_factory(EngineFactory factory) {
  std::lock_guard lock(g_mutex);
  factory_slot() = factory ? std::move(factory) : EngineFactory(make_real_engine);
}

TelemetryHooks telemetry_hooks() {
  std::lock_guard lock(g_mutex);
  return telemetry_slot();
}
void set_telemetry_hooks(TelemetryHooks hooks) {
  std::lock_guard lock(g_mutex);
  // Empty members are replaced before storing, because calling an empty std::function throws.
  if (!hooks.mark_activity) hooks.mark_activity = [] {};
  if (!hooks.track_event) hooks.track_event = [](const std::string&, const nlohmann::json&) {};
  if (!hooks.gpu_props) hooks.gpu_props = [] {};
  telemetry_slot() = std::move(hooks);
}

std::string telemetry_auth_state() {
  // The telemetry module's rule: auth_store.json beside settings.yaml, or the session file.
  std::error_code ec;
  // The error_code form of exists() returns false on a failed lookup instead of throwing, so a
  // path that cannot be examined counts as absent.
  auto config = core::paths::config_dir();
  if (config && std::filesystem::exists(*config / "murmurline" / "auth_store.json", ec))
    return "authenticated";
  auto data = core::paths::app_local_data_dir();
  return data && std::filesystem::exists(*data / "auth_session.json", ec) ? "authenticated"
                                                                          : "pre_login";
}

}  // namespace murmurline::transcription
