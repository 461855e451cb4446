#pragma once
// Errors of the Whisper engine: a message and, optionally, the error underneath it. When one
// error is worded into another only its message is used, never its cause.
#include <optional>
#include <string>
#include <utility>

namespace murmurline::transcription::whisper {

inline constexpr const char* kTarget = "murmurline_lib::transcription::whisper";

struct WhisperError {
  std::string message;
  std::optional<std::string> cause;

  WhisperError() = default;
  explicit WhisperError(std::string m, std::optional<std::string> c = std::nullopt)
      : message(std::move(m)), cause(std::move(c)) {}
};

}  // namespace murmurline::transcription::whisper
