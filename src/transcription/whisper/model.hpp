#pragma once
// Loading a Whisper model directory: config.json, tokenizer.json and the network from the
// first "*.gguf" file (quantised) or else model.safetensors (converted to 32-bit floats).
#include <expected>
#include <filesystem>
#include <string>

#include "tensor/tensor.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcription/whisper/config.hpp"
#include "transcription/whisper/error.hpp"
#include "transcription/whisper/network.hpp"

namespace murmurline::transcription::whisper {

struct LoadedWhisperModel {
  WhisperNetwork network;
  tokenizer::Tokenizer tokenizer;
  WhisperConfig config;
  std::filesystem::path dir;  // where it was loaded from (the cache keeps models per directory)

  LoadedWhisperModel(WhisperNetwork n, tokenizer::Tokenizer t, WhisperConfig c,
                     std::filesystem::path d)
      : network(std::move(n)), tokenizer(std::move(t)), config(std::move(c)), dir(std::move(d)) {}
  LoadedWhisperModel(LoadedWhisperModel&&) = default;
  LoadedWhisperModel& operator=(LoadedWhisperModel&&) = default;
  LoadedWhisperModel(const LoadedWhisperModel&) = delete;
  LoadedWhisperModel& operator=(const LoadedWhisperModel&) = delete;
};

std::expected<LoadedWhisperModel, WhisperError> load_whisper_model(const std::filesystem::path& dir,
                                                                   const tensor::Device& device);

WhisperError whisper_tokenizer_load_error(const std::filesystem::path& path,
                                          const std::string& error);

}  // namespace murmurline::transcription::whisper
