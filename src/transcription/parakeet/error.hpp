#pragma once
// The error of Parakeet loading and recognition.
#include <expected>
#include <string>
#include <string_view>

#include "transcription/error.hpp"

namespace murmurline::transcription::parakeet {

struct ParakeetError {
  enum class Kind { Io, Ort, Audio, Model, Tokenizer, Config };
  Kind kind = Kind::Model;
  std::string message;
  // An ONNX Runtime failure "inside the runtime" (see onnx::Error::abnormal).
  bool abnormal = false;
  // A file the model needs is not in its folder (a Config error).
  bool missing_file = false;
  // Memory ran out inside ONNX Runtime (see onnx::Error::out_of_memory).
  bool out_of_memory = false;

  static ParakeetError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ParakeetError ort(std::string m, bool abnormal = false, bool out_of_memory = false) {
    return {Kind::Ort, std::move(m), abnormal, false, out_of_memory};
  }
  static ParakeetError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
  static ParakeetError model(std::string m) { return {Kind::Model, std::move(m)}; }
  static ParakeetError tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
  static ParakeetError config(std::string m) { return {Kind::Config, std::move(m)}; }
  static ParakeetError missing(std::string m) { return {Kind::Config, std::move(m), false, true}; }
};

// "IO error: …", "ONNX Runtime error: …", "Audio processing error: …", "Model error: …",
// "Tokenizer error: …", "Config error: …".
std::string fmt_parakeet_error(const ParakeetError& e);
// That text after `prefix`, as a transcription failure of the kind the error says: a missing
// file is a model not found, memory that ran out is out of memory, the rest the engine's.
TranscriptionError parakeet_failure(std::string_view prefix, const ParakeetError& e);

template <class T>
using ParakeetResult = std::expected<T, ParakeetError>;

}  // namespace murmurline::transcription::parakeet
