#pragma once
// A transcription failure: its message (the text the caller shows or replies) and its kind,
// set where the failure is made. Telemetry sorts failures by the kind (error_class); nothing
// reads a kind back out of a message.
//
// A plain text converts to a failure of kind Backend: the kind of everything that is not one
// of the four named causes. A cause of the other kinds says so where it is made:
//   return std::unexpected(TranscriptionError::model_not_found("Model directory not found: …"));
#include <string>
#include <string_view>
#include <utility>

namespace murmurline::transcription {

enum class TranscriptionErrorKind {
  ModelNotFound,
  FileNotFound,
  OutOfMemory,
  RuntimeUnavailable,
  Backend
};

struct TranscriptionError {
  TranscriptionErrorKind kind = TranscriptionErrorKind::Backend;
  std::string message;

  TranscriptionError() = default;
  TranscriptionError(TranscriptionErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  // Not explicit: a text is a Backend failure wherever a failure is expected.
  TranscriptionError(std::string m) : message(std::move(m)) {}
  TranscriptionError(const char* m) : message(m) {}

  static TranscriptionError model_not_found(std::string m) {
    return {TranscriptionErrorKind::ModelNotFound, std::move(m)};
  }
  static TranscriptionError file_not_found(std::string m) {
    return {TranscriptionErrorKind::FileNotFound, std::move(m)};
  }
  static TranscriptionError out_of_memory(std::string m) {
    return {TranscriptionErrorKind::OutOfMemory, std::move(m)};
  }
  static TranscriptionError runtime_unavailable(std::string m) {
    return {TranscriptionErrorKind::RuntimeUnavailable, std::move(m)};
  }
};

// The class telemetry sends: "model_not_found", "file_not_found", "oom", "runtime_unavailable"
// or "backend_error".
std::string_view error_class(TranscriptionErrorKind kind);

}  // namespace murmurline::transcription
