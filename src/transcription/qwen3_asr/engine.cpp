/*
 * Adapts the four Qwen3 model steps to the common engine interface. make_qwen3_engine fills each
 * empty step with the real function, and the engine keeps the set with its model id. Loading,
 * warm-up and release call their step directly on the caller's thread, while transcription runs
 * its step on the blocking pool and waits for the result.
 */
#include "transcription/qwen3_asr/engine.hpp"

#include <fmt/format.h>

#include "onnx/runtime.hpp"
#include "runtime/runtime.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/qwen3_asr/decode.hpp"

namespace murmurline::transcription::qwen3_asr {
namespace {
class Qwen3Engine final : public Engine {
 public:
  Qwen3Engine(std::string model_id, Qwen3Steps steps)
      : model_id_(std::move(model_id)), steps_(std::move(steps)) {}
  std::expected<void, TranscriptionError> available() const override {
    if (!onnx::ort_available()) return std::unexpected(ort_unavailable_error());
    return {};
  }
  std::string backend_line(const TranscribeOptions&) const override {
    return fmt::format("{} (model: {})", kQwen3Label, model_id_);
  }
  std::expected<void, TranscriptionError> load() override { return steps_.load(model_id_); }
  TranscribeResult transcribe(std::vector<float> samples, const TranscribeOptions&) override {
    // The closure owns the step, the id and the samples, so it uses nothing of the engine while it
    // runs; mutable lets it move the samples on into the step.
    auto joined = runtime::spawn_blocking([decode = steps_.decode, model_id = model_id_,
                                           s = std::move(samples)]() mutable {
                    return decode(model_id, std::move(s));
                  }).try_join();
    // This covers a task that failed to finish; an error from the decode step sits inside *joined
    // and passes through unchanged.
    if (!joined)
      return std::unexpected(
          TranscriptionError("Qwen3-ASR task join error: " + joined.error().cause));
    return std::move(*joined);
  }
  std::expected<void, std::string> preload() override { return steps_.preload(model_id_); }
  void release() override { steps_.unload(); }

 private:
  std::string model_id_;
  Qwen3Steps steps_;
};
}  // namespace

Qwen3Steps qwen3_steps() {
  return {.load = qwen3_engine_load,
          .decode = qwen3_engine_decode,
          .preload = qwen3_engine_preload,
          .unload = qwen3_engine_unload};
}

std::unique_ptr<Engine> make_qwen3_engine(const std::string& model_id, Qwen3Steps steps) {
  Qwen3Steps real = qwen3_steps();
  // An empty std::function tests false, so a caller giving only decode keeps it and gets the other
  // three from real.
  if (!steps.load) steps.load = std::move(real.load);
  if (!steps.decode) steps.decode = std::move(real.decode);
  if (!steps.preload) steps.preload = std::move(real.preload);
  if (!steps.unload) steps.unload = std::move(real.unload);
  return std::make_unique<Qwen3Engine>(model_id, std::move(steps));
}

}  // namespace murmurline::transcription::qwen3_asr
