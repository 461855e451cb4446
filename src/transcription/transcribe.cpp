/*
 * Passes transcription requests to one installed function and turns error kinds into fixed
 * strings. The function sits in a static guarded by a mutex, and until one is installed a request
 * gets a runtime-unavailable error.
 */
#include "transcription/transcribe.hpp"

#include <mutex>

namespace murmurline::transcription {
namespace {
std::mutex g_mutex;
TranscribeFn& impl() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static auto* f = new TranscribeFn();
  return *f;
}
}  // namespace

void set_transcribe_impl(TranscribeFn fn) {
  std::lock_guard lock(g_mutex);
  impl() = std::move(fn);
}

TranscribeResult transcribe_source(AudioInput&& input, bool with_app) {
  TranscribeFn fn;
  {
    std::lock_guard lock(g_mutex);
    // Copied under the lock and called outside it, so a long run doesn't block other callers or a
    // replacement.
    fn = impl();
  }
  if (!fn)
    return std::unexpected(
        TranscriptionError::runtime_unavailable("Transcription is not available"));
  return fn(std::move(input), with_app);
}

TranscribeResult transcribe_source(const AudioInput& input, bool with_app) {
  return transcribe_source(AudioInput(input), with_app);
}

}  // namespace murmurline::transcription

namespace murmurline::transcription {

std::string_view error_class(TranscriptionErrorKind kind) {
  switch (kind) {
    case TranscriptionErrorKind::ModelNotFound:
      return "model_not_found";
    case TranscriptionErrorKind::FileNotFound:
      return "file_not_found";
    case TranscriptionErrorKind::OutOfMemory:
      return "oom";
    case TranscriptionErrorKind::RuntimeUnavailable:
      return "runtime_unavailable";
    case TranscriptionErrorKind::Backend:
      break;
  }
  return "backend_error";
}

}  // namespace murmurline::transcription
