#pragma once
// The engine factory and the telemetry slot of the dispatcher.
//
// make_engine turns a model id into its engine (transcription/engine.hpp) through one table,
// one row per family, first match wins: a new family is its folder and a row here. Tests put a
// factory of their own in the slot (set_engine_factory) and may hand on to make_real_engine
// for the families they do not stand in for.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "settings/settings.hpp"
#include "transcription/engine.hpp"
#include "transcription/whisper/engine.hpp"

namespace murmurline::transcription {

using whisper::kWhisperBackendLabel;
using whisper::kWhisperPreloadLabel;

// The family's kind of backend, as the preload command and the status commands name it.
enum class Backend { Hosted, Qwen3, Onnx, Whisper };
Backend choose_backend(std::string_view model_id);

// The engine of the model id by the table's rows; the settings give what a family reads of
// them (the hosted key).
std::unique_ptr<Engine> make_real_engine(const std::string& model_id,
                                         const settings::AppSettings& settings);
using EngineFactory = std::function<std::unique_ptr<Engine>(const std::string& model_id,
                                                            const settings::AppSettings& settings)>;
// The slot's factory: make_real_engine unless a test installed one (empty puts it back).
std::unique_ptr<Engine> make_engine(const std::string& model_id,
                                    const settings::AppSettings& settings);
void set_engine_factory(EngineFactory factory);

// Any id of a family makes its engine: these name the two families whose resident models the
// cache commands free through their engine.
inline constexpr const char* kWhisperFamilyId = "whisper";
inline constexpr const char* kQwen3FamilyId = "qwen3-asr";

std::string whisper_model_missing_error();
inline constexpr const char* kQwen3NotBuilt = "Qwen3-ASR engine is not available in this build";

struct TelemetryHooks {
  std::function<void()> mark_activity;  // last_activity = now, when the client exists
  std::function<void(const std::string& name, const nlohmann::json& props)> track_event;
  std::function<void()> gpu_props;  // the once-per-process "gpu_backend" event
};
TelemetryHooks telemetry_hooks();
void set_telemetry_hooks(TelemetryHooks hooks);
// "authenticated" when the user is signed in (see telemetry::telemetry_auth_state).
std::string telemetry_auth_state();

}  // namespace murmurline::transcription
