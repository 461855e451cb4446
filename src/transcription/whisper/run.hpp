#pragma once
// A Whisper transcription run over a sample buffer: model from the cache, normalised copy,
// log-mel spectrogram, windows of 30 s decoded with temperature fallback, live
// "transcription-segment" previews when the caller has the application's pages.
//
// Entry points of the engine (engine.cpp):
//   transcribe_with_whisper(samples, with_app) -> text | error message
//   whisper_preload_task()                     (cache.hpp)
//   whisper_model_cache_clear()                (cache.hpp)
#include <array>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "transcription/whisper/decoder.hpp"
#include "transcription/whisper/error.hpp"

namespace murmurline::transcription::whisper {

inline constexpr std::size_t WINDOW_FRAMES = 3000;
inline constexpr std::array<double, 6> FALLBACK_TEMPERATURES = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
inline constexpr double COMPRESSION_RATIO_LIMIT = 2.4;
inline constexpr double AVG_LOGPROB_FLOOR = -1.0;
inline constexpr double NO_SPEECH_PROB_LIMIT = 0.6;

struct TranscriptionSegmentEvent {
  std::string text;
  bool is_final = false;
  nlohmann::ordered_json to_json() const { return {{"text", text}, {"is_final", is_final}}; }
};

// with_app: the pages receive "transcription-segment" events.
std::expected<std::string, WhisperError> transcribe_with_whisper(std::span<const float> samples,
                                                                 bool with_app);

// Peak normalisation of a copy: below 1e-10 unchanged, below 0.8 raised to 0.8, above 1.0
// lowered to 0.99; NaN samples are passed over when finding the peak.
std::vector<float> normalize_peak_for_whisper(std::span<const float> samples);

// The acceptance rule of the temperature fallback, and the no-speech skip of a window.
bool accept_result(const DecodingResult& r);
bool skip_as_no_speech(const DecodingResult& r);

// Runs `pass` at each fallback temperature until a result is accepted; the last temperature's
// outcome is final.
using DecodingPass = std::function<std::expected<DecodingResult, WhisperError>(double temperature)>;
std::expected<DecodingResult, WhisperError> decode_window_with_fallback(const DecodingPass& pass);

std::expected<void, std::string> emit_transcription_segment(
    const TranscriptionSegmentEvent& payload);

}  // namespace murmurline::transcription::whisper
