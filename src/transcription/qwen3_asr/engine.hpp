#pragma once
// The Qwen3-ASR engine behind the one engine face (transcription/engine.hpp). Its
// configuration is the four steps of decode.hpp; a test may put stand-ins in their place.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transcription/engine.hpp"

namespace murmurline::transcription::qwen3_asr {

inline constexpr const char* kQwen3Label = "Qwen3-ASR 0.6B (ONNX)";

struct Qwen3Steps {
  // Looks the model up or loads it (on the calling thread), keeping it resident.
  std::function<std::expected<void, TranscriptionError>(const std::string& model_id)> load;
  // Decodes with the resident model; runs on the blocking pool.
  std::function<TranscribeResult(const std::string& model_id, std::vector<float> samples)> decode;
  std::function<std::expected<void, std::string>(const std::string& model_id)> preload;
  std::function<void()> unload;
};
// The real steps (decode.hpp).
Qwen3Steps qwen3_steps();

// Steps not given are the real ones.
std::unique_ptr<Engine> make_qwen3_engine(const std::string& model_id, Qwen3Steps steps = {});

}  // namespace murmurline::transcription::qwen3_asr
