#pragma once
// Errors of the Whisper engine: a message, optionally the error underneath it, and the kind of
// failure (ModelNotFound when no model is there, else Backend). When one error is worded into
// another only its message is used, never its cause; the kind goes with it.
#include <optional>
#include <string>
#include <utility>

#include "transcription/error.hpp"

namespace murmurline::transcription::whisper {

inline constexpr const char* kTarget = "murmurline_lib::transcription::whisper";

struct WhisperError {
  std::string message;
  std::optional<std::string> cause;
  TranscriptionErrorKind kind = TranscriptionErrorKind::Backend;

  WhisperError() = default;
  explicit WhisperError(std::string m, std::optional<std::string> c = std::nullopt)
      : message(std::move(m)), cause(std::move(c)) {}
  static WhisperError model_not_found(std::string m) {
    WhisperError e(std::move(m));
    e.kind = TranscriptionErrorKind::ModelNotFound;
    return e;
  }
  TranscriptionError transcription_error() const { return {kind, message}; }
};

}  // namespace murmurline::transcription::whisper
