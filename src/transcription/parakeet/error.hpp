#pragma once
// The error of Parakeet loading and recognition.
#include <expected>
#include <string>

namespace murmurline::transcription::parakeet {

struct ParakeetError {
  enum class Kind { Io, Ort, Audio, Model, Tokenizer, Config };
  Kind kind = Kind::Model;
  std::string message;
  // An ONNX Runtime failure "inside the runtime" (see onnx::Error::abnormal).
  bool abnormal = false;

  static ParakeetError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static ParakeetError ort(std::string m, bool abnormal = false) {
    return {Kind::Ort, std::move(m), abnormal};
  }
  static ParakeetError audio(std::string m) { return {Kind::Audio, std::move(m)}; }
  static ParakeetError model(std::string m) { return {Kind::Model, std::move(m)}; }
  static ParakeetError tokenizer(std::string m) { return {Kind::Tokenizer, std::move(m)}; }
  static ParakeetError config(std::string m) { return {Kind::Config, std::move(m)}; }
};

// "IO error: …", "ONNX Runtime error: …", "Audio processing error: …", "Model error: …",
// "Tokenizer error: …", "Config error: …".
std::string fmt_parakeet_error(const ParakeetError& e);

template <class T>
using ParakeetResult = std::expected<T, ParakeetError>;

}  // namespace murmurline::transcription::parakeet
