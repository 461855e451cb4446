// Parakeet front end and decoding-loop cost. Run with ORT_DYLIB_PATH set (the decoding
// benchmarks use the stand-in models the build writes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>

#include "bench_support.hpp"
#include "transcription/parakeet/eou.hpp"
#include "transcription/parakeet/tdt.hpp"

namespace {

namespace pk = murmurline::transcription::parakeet;

using murmurline::bench::signal;

// The argument is the clip length in seconds, so 30 means 480,000 samples. The signal is made
// before the loop and is not timed.
void BM_TdtFeatures(benchmark::State& state) {
  const auto x = signal(static_cast<std::size_t>(state.range(0)) * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(pk::compute_tdt_features(x, {}));
  state.counters["audio_seconds"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_TdtFeatures)->Arg(1)->Arg(30)->Unit(benchmark::kMicrosecond);

// Loaded at the first call and then shared by the benchmarks below. A failed load aborts, since a
// function returning a reference has no model to hand back.
pk::ParakeetTdtModel& blank_model() {
  static pk::ParakeetTdtModel m = [] {
    auto r = pk::ParakeetTdtModel::from_pretrained(std::string(MURMUR_TEST_MODELS) + "/tdt_blank",
                                                   {.intra_threads = 1});
    if (!r) {
      std::fprintf(stderr, "%s\n", pk::fmt_parakeet_error(r.error()).c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return m;
}

// The whole recogniser on 30 s (375 encoder frames, one decoder-joint run each).
void BM_TdtTranscribe30s(benchmark::State& state) {
  const auto x = signal(30 * 16000);
  for (auto _ : state)
    benchmark::DoNotOptimize(pk::parakeet_tdt_transcribe(blank_model(), x, 16000));
  // A constant, not a measurement: 480,000 samples over 375 frames is 1280 samples, or 80 ms, per
  // frame. It must be changed by hand along with the clip length.
  state.counters["encoder_frames"] = 375;
}
BENCHMARK(BM_TdtTranscribe30s)->Unit(benchmark::kMillisecond);

// One bare decoder-joint run with ready tensors: what ONNX Runtime itself costs per step.
void BM_DecoderJointRunOnly(benchmark::State& state) {
  auto& m = blank_model();
  // The sizes must equal the products of the shapes below: 1 x 4 x 1 is 4 and 2 x 1 x 640 is 1280.
  std::vector<float> frame(4, 0.0f), st(2 * 640, 0.0f);
  const std::int32_t tok = 3, one = 1;
  auto x = *murmurline::onnx::Tensor::f32(frame, {1, 4, 1});
  auto t = *murmurline::onnx::Tensor::i32(std::span(&tok, 1), {1, 1});
  auto l = *murmurline::onnx::Tensor::i32(std::span(&one, 1), {1});
  auto h = *murmurline::onnx::Tensor::f32(st, {2, 1, 640});
  auto c = *murmurline::onnx::Tensor::f32(st, {2, 1, 640});
  for (auto _ : state) {
    // The returned states are not fed back, so each run gets identical inputs. Multiplied by 375,
    // the time shows how much of the 30 s benchmark goes on these runs: 10 µs each would make 3.75
    // ms.
    auto out = m.decoder_joint.run({{"encoder_outputs", &x},
                                    {"targets", &t},
                                    {"target_length", &l},
                                    {"input_states_1", &h},
                                    {"input_states_2", &c}},
                                   {"outputs", "output_states_1", "output_states_2"});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_DecoderJointRunOnly)->Unit(benchmark::kMicrosecond);

// Steady-state end-of-utterance piece (2560 samples) with a full 4 s buffer.
void BM_EouPiece(benchmark::State& state) {
  // This model is local because transcribing a chunk changes the state it carries.
  auto r = pk::ParakeetEouModel::from_pretrained(std::string(MURMUR_TEST_MODELS) + "/eou_speech",
                                                 {.intra_threads = 1});
  if (!r) {
    state.SkipWithError(pk::fmt_parakeet_error(r.error()).c_str());
    // Returning here keeps the code below from dereferencing a model that failed to load.
    return;
  }
  const auto piece = signal(2560);
  // 30 pieces are 76,800 samples, or 4.8 s at 16 kHz; 25 would just fill the 4 s buffer, so the
  // timed calls start with it full.
  for (int i = 0; i < 30; ++i) (void)pk::parakeet_eou_transcribe_chunk(*r, piece, false);
  for (auto _ : state)
    benchmark::DoNotOptimize(pk::parakeet_eou_transcribe_chunk(*r, piece, false));
}
BENCHMARK(BM_EouPiece)->Unit(benchmark::kMillisecond);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which must be global.
BENCHMARK_MAIN();
