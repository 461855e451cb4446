#include "transcription/transcribe.hpp"

#include <mutex>

namespace murmurline::transcription {
namespace {
std::mutex g_mutex;
TranscribeFn& impl() {
  static auto* f = new TranscribeFn();
  return *f;
}
}  // namespace

void set_transcribe_impl(TranscribeFn fn) {
  std::lock_guard lock(g_mutex);
  impl() = std::move(fn);
}

std::expected<std::string, std::string> transcribe_source(AudioInput&& input, bool with_app) {
  TranscribeFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = impl();
  }
  if (!fn) return std::unexpected(std::string("Transcription is not available"));
  return fn(std::move(input), with_app);
}

std::expected<std::string, std::string> transcribe_source(const AudioInput& input, bool with_app) {
  return transcribe_source(AudioInput(input), with_app);
}

}  // namespace murmurline::transcription
