#pragma once
// Slots for the engines and services the dispatcher reaches that live elsewhere: the
// Whisper engine, Qwen3-ASR and the telemetry client. Each slot answers sensibly until its
// owner installs the real thing (set_*); tests install doubles the same way.
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "transcription/transcribe.hpp"

namespace murmurline::transcription {

// Label of the Whisper backend on our own CPU tensor code (log lines, preload events).
inline constexpr const char* kWhisperPreloadLabel = "tensor";
inline constexpr const char* kWhisperBackendLabel = "Whisper (tensor, CPU)";

struct WhisperEngine {
  // Samples are 16 kHz mono, not normalised; with_app: emit "transcription-segment" events.
  std::function<TranscribeResult(std::span<const float> samples, bool with_app)> transcribe;
  std::function<std::expected<void, std::string>()> preload;  // runs on the blocking pool
  std::function<void()> cache_clear;
};
// The real engine (transcription/whisper) unless a test installed a double.
WhisperEngine whisper_engine();
void set_whisper_engine(WhisperEngine engine);
std::string whisper_model_missing_error();

struct Qwen3Engine {
  // Looks the model up or loads it (on the calling thread), keeping it resident.
  std::function<std::expected<void, TranscriptionError>(const std::string& model_id)> load;
  // Decodes with the resident model; runs on the blocking pool.
  std::function<TranscribeResult(const std::string& model_id, std::vector<float> samples)> decode;
  std::function<std::expected<void, std::string>(const std::string& model_id)>
      preload;  // blocking pool
  std::function<void()> unload;
};
Qwen3Engine qwen3_engine();
void set_qwen3_engine(Qwen3Engine engine);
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
