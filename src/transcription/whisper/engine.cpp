/*
 * Adapts the Whisper functions to the Engine interface. The engine object has no state of its own:
 * the model lives in the process-wide cache, so separate engine objects share it. Errors are
 * converted here to the types the interface asks for.
 */
#include "transcription/whisper/engine.hpp"

#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/run.hpp"

namespace murmurline::transcription::whisper {
namespace {
class WhisperEngine final : public Engine {
 public:
  std::string backend_line(const TranscribeOptions& options) const override {
    return options.with_app ? std::string(kWhisperBackendLabel) + " with realtime preview"
                            : std::string(kWhisperBackendLabel);
  }
  TranscribeResult transcribe(std::vector<float> samples,
                              const TranscribeOptions& options) override {
    auto text = transcribe_with_whisper(samples, options.with_app);
    if (!text) return std::unexpected(text.error().transcription_error());
    // The move is needed because *text is an lvalue and would be copied.
    return std::move(*text);
  }
  std::expected<void, std::string> preload() override {
    auto done = whisper_preload_task();
    if (!done) return std::unexpected(done.error().message);
    return {};
  }
  // A model in use at this moment is freed when its user returns it.
  void release() override { whisper_model_cache_clear(); }
};
}  // namespace

std::unique_ptr<Engine> make_whisper_engine() { return std::make_unique<WhisperEngine>(); }

}  // namespace murmurline::transcription::whisper
