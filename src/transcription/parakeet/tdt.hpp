#pragma once
// Parakeet TDT 0.6B v3: model loading from a directory and greedy token-and-duration
// recognition of a whole recording.
//
// clang-format off
//   auto model = ParakeetTdtModel::from_pretrained(dir);      // vocab.txt + encoder + decoder-joint
//   auto result = parakeet_tdt_transcribe(*model, samples, 16000);   // -> TdtTranscript
// clang-format on
//
// The application-level loader (model id -> shared, mutex-guarded model) is in loader.hpp.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "onnx/session.hpp"
#include "transcription/parakeet/error.hpp"
#include "transcription/parakeet/features.hpp"

namespace murmurline::transcription::parakeet {

inline constexpr const char* kLogTarget = "murmurline_lib::transcription::onnx_backend";

// Session options both Parakeet loaders use.
struct ParakeetSessionConfig {
  unsigned intra_threads = 4;
  unsigned inter_threads = 1;
  std::function<void(Ort::SessionOptions&)> configure;  // may throw Ort::Exception
};

// Graph optimisation level 3, the thread counts, then the hook; no execution provider.
onnx::SessionConfig parakeet_build_session(const ParakeetSessionConfig& config);
ParakeetResult<onnx::Session> parakeet_open_session(const std::filesystem::path& file,
                                                    const ParakeetSessionConfig& config);

ParakeetResult<std::filesystem::path> find_parakeet_encoder_file(const std::filesystem::path& dir);
ParakeetResult<std::filesystem::path> find_parakeet_decoder_file(const std::filesystem::path& dir);

// vocab.txt: "piece id" per line; pieces indexed by id (gaps stay empty).
ParakeetResult<std::vector<std::string>> read_parakeet_vocab(const std::filesystem::path& dir);

struct ParakeetTdtModel {
  onnx::Session encoder;
  onnx::Session decoder_joint;
  std::size_t vocab_size = 0;
  std::vector<std::string> vocab;
  ParakeetFeatureConfig features;

  static ParakeetResult<ParakeetTdtModel> from_pretrained(const std::filesystem::path& dir,
                                                          const ParakeetSessionConfig& config = {});
};

struct TimedToken {
  std::string text;
  float start = 0, end = 0;
};
struct TimedWord {
  std::string text;
  float start = 0, end = 0;
};
struct TdtTranscript {
  std::string text;
  std::vector<TimedWord> words;
};

// Most tokens one encoder frame may emit before the search moves on.
inline constexpr int kTdtMaxSymbolsPerFrame = 10;

ParakeetResult<TdtTranscript> parakeet_tdt_transcribe(const ParakeetTdtModel& model,
                                                      std::vector<float> samples,
                                                      unsigned sample_rate);

std::vector<TimedWord> group_tokens_into_words(const std::vector<TimedToken>& tokens);
// Words joined by single spaces; one-character ! ) , . : ; ? attach to the word before.
std::string join_words(const std::vector<TimedWord>& words);

}  // namespace murmurline::transcription::parakeet
