// Whisper engine cost: the log-mel front end, the matrix kernels (GFLOP/s for 32-bit and
// block-quantised weights at the sizes of a medium model) and whole decoding passes on the
// tiny generated models (real-time factor = seconds of compute per second of audio).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "bench_support.hpp"
#include "tensor/kernels.hpp"
#include "transcription/whisper/decoder.hpp"
#include "transcription/whisper/mel.hpp"
#include "transcription/whisper/model.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace t = murmurline::tensor;

using murmurline::bench::signal;

void BM_LogMel(benchmark::State& state) {
  const auto x = signal(static_cast<std::size_t>(state.range(0)) * 16000);
  for (auto _ : state) benchmark::DoNotOptimize(w::compute_log_mel(x, 80, t::cpu_device()));
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LogMel)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rows x cols matrix of type `type` with random blocks and small scales.
t::Matrix random_matrix(t::DType type, std::size_t rows, std::size_t cols,
                        std::vector<std::uint8_t>& storage) {
  std::mt19937 rng(7);
  t::Matrix m{.rows = rows, .cols = cols, .type = type};
  if (type == t::DType::F32) {
    m.f32.resize(rows * cols);
    for (auto& v : m.f32) v = std::uniform_real_distribution<float>(-0.05f, 0.05f)(rng);
    return m;
  }
  m.row_bytes = *t::row_bytes(type, cols);
  storage.resize(rows * m.row_bytes);
  for (auto& b : storage) b = static_cast<std::uint8_t>(rng());
  const auto info = t::type_info(type);
  const std::uint16_t scale = 0x2000;  // about 0.0078 as f16
  if (type == t::DType::F16 || type == t::DType::BF16) {
    for (std::size_t off = 0; off < storage.size(); off += 2)
      std::memcpy(storage.data() + off, &scale, 2);
    m.data = storage.data();
    return m;
  }
  for (std::size_t off = 0; off < storage.size(); off += info.block_bytes) {
    const std::size_t at = type == t::DType::Q6_K ? 208 : 0;
    std::memcpy(storage.data() + off + at, &scale, 2);
    if (type == t::DType::Q4_K) std::memcpy(storage.data() + off + 2, &scale, 2);
  }
  m.data = storage.data();
  return m;
}

// y = x W^T for a rows x 1024 weight: n = 1500 is an encoder layer, n = 1 a decoder step. With
// 1024 rows the weights stay in the caches between iterations; with 51 866 rows (the output
// projection of a large vocabulary: 212 MB as F32) every step reads them from memory.
void BM_Linear(benchmark::State& state) {
  const auto type = static_cast<t::DType>(state.range(0));
  const std::size_t n = static_cast<std::size_t>(state.range(1)), d = 1024;
  const std::size_t rows = static_cast<std::size_t>(state.range(2));
  std::vector<std::uint8_t> storage;
  const t::Matrix m = random_matrix(type, rows, d, storage);
  std::vector<float> x(n * d, 0.01f), y(n * rows);
  for (auto _ : state) {
    t::linear(x.data(), n, m, nullptr, y.data());
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      2.0 * static_cast<double>(n * rows * d) * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["GB/s"] =
      benchmark::Counter(static_cast<double>(rows * (type == t::DType::F32 ? 4 * d : m.row_bytes)) *
                             1e-9 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.SetLabel(t::type_info(type).name);
}
BENCHMARK(BM_Linear)
    ->ArgsProduct({{static_cast<long>(t::DType::F32), static_cast<long>(t::DType::F16),
                    static_cast<long>(t::DType::Q8_0), static_cast<long>(t::DType::Q5_0),
                    static_cast<long>(t::DType::Q4_K), static_cast<long>(t::DType::Q6_K)},
                   {1, 4, 1500},
                   {1024}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Linear)
    ->ArgsProduct({{static_cast<long>(t::DType::F32), static_cast<long>(t::DType::F16),
                    static_cast<long>(t::DType::Q8_0), static_cast<long>(t::DType::Q5_0),
                    static_cast<long>(t::DType::Q4_K), static_cast<long>(t::DType::Q6_K)},
                   {1},
                   {51866}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Multi-head attention: n = m = 1500 is an encoder layer, n = 1 a decoder step's
// cross-attention (d 1024, 16 heads).
void BM_Attention(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0)), m = 1500, d = 1024, heads = 16;
  std::vector<float> q(n * d), k(m * d), v(m * d), out(n * d);
  std::mt19937 rng(3);
  for (auto* buf : {&q, &k, &v})
    for (auto& x : *buf) x = std::uniform_real_distribution<float>(-0.1f, 0.1f)(rng);
  for (auto _ : state) {
    t::attention(q.data(), n, k.data(), v.data(), m, d, heads, false, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GFLOP/s"] = benchmark::Counter(
      4.0 * static_cast<double>(n * m * d) * 1e-9 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Attention)->Arg(1)->Arg(1500)->Unit(benchmark::kMillisecond)->UseRealTime();

w::WhisperDecoder& decoder(const char* rel) {
  static std::map<std::string, w::WhisperDecoder> cache;
  auto it = cache.find(rel);
  if (it != cache.end()) return it->second;
  auto m = w::load_whisper_model(std::string(MURMUR_TEST_MODELS) + "/" + rel, t::cpu_device());
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message.c_str());
    std::abort();
  }
  auto d = w::whisper_decoder_new(w::TakenModel{std::move(*m), 0}, 50, t::cpu_device());
  return cache.emplace(rel, std::move(*d)).first->second;
}

// One 30 s window: front end, encoder and a greedy pass. "scripted" stops after 4 tokens,
// "random" runs to the step limit (224 tokens).
void BM_Window(benchmark::State& state, const char* rel) {
  auto& dec = decoder(rel);
  const auto x = signal(30 * 16000);
  std::size_t tokens = 0;
  for (auto _ : state) {
    auto mel = w::compute_log_mel(x, 80, t::cpu_device());
    t::Tensor win{{1, 80, 3000}, std::vector<float>(mel->data.size() / mel->shape[2] * 3000)};
    for (std::size_t b = 0; b < 80; ++b)
      std::copy_n(mel->data.begin() + static_cast<long>(b * mel->shape[2]), 3000,
                  win.data.begin() + static_cast<long>(b * 3000));
    auto r = w::whisper_decode(dec, win, 0.0);
    tokens = r->tokens.size();
  }
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["rtf"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 30.0,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_Window, scripted_q8_0, "scripted/gguf-q8_0")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Window, random_f32, "random/st-f32")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Window, random_q4_k, "random/gguf-q4_k")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
