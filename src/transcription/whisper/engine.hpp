#pragma once
// The Whisper engine (our CPU tensor code) behind the one engine face
// (transcription/engine.hpp). It finds and loads its model as it runs (cache.hpp): a model
// that is not there fails there with kind ModelNotFound.
#include <memory>

#include "transcription/engine.hpp"

namespace murmurline::transcription::whisper {

// Label of the Whisper backend (log lines, preload events).
inline constexpr const char* kWhisperPreloadLabel = "tensor";
inline constexpr const char* kWhisperBackendLabel = "Whisper (tensor, CPU)";

std::unique_ptr<Engine> make_whisper_engine();

}  // namespace murmurline::transcription::whisper
