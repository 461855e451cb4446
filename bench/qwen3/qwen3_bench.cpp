// Qwen3-ASR front end and decoding-loop cost. Run with ORT_DYLIB_PATH set (the decoding
// benchmarks use the stand-in models the build writes; the "loop" model never ends, so
// every run goes to the token limit).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bench_support.hpp"
#include "transcription/qwen3_asr/decode.hpp"
#include "transcription/qwen3_asr/mel.hpp"

namespace {

namespace q3 = murmurline::transcription::qwen3_asr;

using murmurline::bench::signal;

void BM_Qwen3LogMel(benchmark::State& state) {
  const auto x = signal(static_cast<std::size_t>(state.range(0)) * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(q3::compute_qwen3_log_mel(x));
  state.counters["audio_seconds"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_Qwen3LogMel)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

q3::Qwen3AsrModel& loop_model() {
  static q3::Qwen3AsrModel m = [] {
    auto r = q3::load_qwen3_asr_from_dir(std::string(MURMUR_TEST_MODELS) + "/loop");
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return m;
}

// One chunk of 1 s decoded to max_tokens tokens: max_tokens - 1 step runs after the prefill.
void BM_EncodeDecode(benchmark::State& state) {
  const auto x = signal(16000);
  const auto max_tokens = static_cast<std::size_t>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(q3::qwen3_asr_encode_decode(loop_model(), x, max_tokens, "English"));
  state.counters["steps"] = static_cast<double>(max_tokens - 1);
}
BENCHMARK(BM_EncodeDecode)->Arg(1)->Arg(512)->Unit(benchmark::kMillisecond);

// One bare decoder_step run with ready tensors: what ONNX Runtime itself costs per token.
void BM_StepRunOnly(benchmark::State& state) {
  auto& m = loop_model();
  std::vector<float> emb(m.embed_tokens.cols, 0.0f), cache(8, 0.0f);
  const std::int64_t pos = 20;
  auto e = *murmurline::onnx::Tensor::f32(emb, {1, 1, static_cast<std::int64_t>(emb.size())});
  auto p = *murmurline::onnx::Tensor::i64(std::span(&pos, 1), {1, 1});
  auto k = *murmurline::onnx::Tensor::f32(cache, {1, 2, 1, 4});
  auto v = *murmurline::onnx::Tensor::f32(cache, {1, 2, 1, 4});
  for (auto _ : state) {
    auto out = m.decoder_step.run(
        {{"input_embeds", &e}, {"position_ids", &p}, {"past_keys", &k}, {"past_values", &v}},
        {"logits", "present_keys", "present_values"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_StepRunOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
