/*
 * Adapts a set of plain functions to the Engine interface. Each call goes to the matching function
 * when one was given and otherwise returns a default result.
 */
#include "transcription/engine.hpp"

namespace murmurline::transcription {
namespace {
class FunctionEngine final : public Engine {
 public:
  explicit FunctionEngine(EngineFunctions f) : f_(std::move(f)) {}
  std::string backend_line(const TranscribeOptions&) const override { return f_.backend_line; }
  std::expected<void, TranscriptionError> load() override {
    return f_.load ? f_.load() : std::expected<void, TranscriptionError>();
  }
  TranscribeResult transcribe(std::vector<float> samples,
                              const TranscribeOptions& options) override {
    // Calling an empty std::function throws, so each one is tested first. Without a transcribe
    // function the samples are dropped and the text is empty.
    if (!f_.transcribe) return std::string();
    return f_.transcribe(std::move(samples), options);
  }
  std::expected<void, std::string> preload() override {
    return f_.preload ? f_.preload() : std::expected<void, std::string>();
  }
  void release() override {
    if (f_.release) f_.release();
  }

 private:
  EngineFunctions f_;
};
}  // namespace

std::unique_ptr<Engine> make_function_engine(EngineFunctions functions) {
  return std::make_unique<FunctionEngine>(std::move(functions));
}

}  // namespace murmurline::transcription
