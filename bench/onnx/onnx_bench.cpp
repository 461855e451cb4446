// Session creation and one run of a ~50 MB MatMul stack, through our wrapper and through
// the bare ONNX Runtime C++ API on the same session, to measure what the wrapper adds.
//   build/bench/onnx/bench_onnx [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <vector>

#include "onnx/session.hpp"

namespace onnx = murmurline::onnx;

namespace {

constexpr std::int64_t kBatch = 16, kWidth = 1024;

void ensure_runtime() {
  setenv("ORT_DYLIB_PATH", BENCH_ORT, 0);
  if (!onnx::runtime()) abort();
}

const onnx::SessionConfig kConfig{.intra_op_threads = 4};

onnx::Session& shared_session() {
  static onnx::Session s = [] {
    ensure_runtime();
    auto r = onnx::Session::from_file(BENCH_MODEL, kConfig);
    if (!r) abort();
    return std::move(*r);
  }();
  return s;
}

std::vector<float> input() {
  std::vector<float> x(kBatch * kWidth);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 1000.f;
  return x;
}

void BM_SessionCreate(benchmark::State& state) {
  ensure_runtime();
  for (auto _ : state) {
    auto s = onnx::Session::from_file(BENCH_MODEL, kConfig);
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s);
  }
}

// What an engine does: tensor in (copied), run by name, read the output as a vector.
void BM_RunWrapper(benchmark::State& state) {
  auto& s = shared_session();
  auto x = input();
  double sum = 0;
  for (auto _ : state) {
    auto in = onnx::Tensor::f32(x, {kBatch, kWidth});
    auto out = s.run({{"x", &*in}}, {"y"});
    auto y = out->at(0).to_f32();
    sum += (*y)[0];
  }
  benchmark::DoNotOptimize(sum);
}

// The same run written directly against ONNX Runtime: a tensor over the caller's buffer,
// Ort::Session::Run, a pointer into the output.
void BM_RunBare(benchmark::State& state) {
  auto& s = shared_session();
  auto x = input();
  auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  const std::int64_t shape[] = {kBatch, kWidth};
  const char* in_names[] = {"x"};
  const char* out_names[] = {"y"};
  double sum = 0;
  for (auto _ : state) {
    auto in = Ort::Value::CreateTensor<float>(mem, x.data(), x.size(), shape, 2);
    auto out = s.raw().Run(Ort::RunOptions{nullptr}, in_names, &in, 1, out_names, 1);
    sum += out[0].GetTensorData<float>()[0];
  }
  benchmark::DoNotOptimize(sum);
}

}  // namespace

BENCHMARK(BM_SessionCreate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RunWrapper)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RunBare)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_MAIN();
