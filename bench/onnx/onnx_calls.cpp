// Times calls into ONNX Runtime the way the program makes them, for bench/onnx/vs_node.sh,
// which runs the same work through onnxruntime-node (peer.js) in between.
//
//   bench_onnx_calls matmul <model.onnx> <calls>   one run of a [16, 1024] input per call,
//                                                  through onnx::Session (copy in, copy out)
//   bench_onnx_calls tdt <model dir> <seconds> <calls>
//                                                  parakeet_tdt_transcribe of a signal of
//                                                  that length per call (front end, encoder,
//                                                  one decoder-joint run per step)
//
// Both sessions use the options of the Parakeet loader: graph optimisation level 3, 4
// intra-op threads, 1 inter-op thread, on top of the common options of every session.
// Prints one line: "<case> median_ms=<m> min_ms=<m> calls=<n> runtime=<version>".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/session.hpp"
#include "transcription/parakeet/tdt.hpp"

namespace onnx = murmurline::onnx;
namespace pk = murmurline::transcription::parakeet;

namespace {

constexpr std::int64_t kBatch = 16, kWidth = 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_onnx_calls: %s\n", why.c_str());
  std::exit(1);
}

// Runs `call` a few times unmeasured (first-run allocations, thread start), then `calls`
// times measured; prints the median and the fastest call.
template <class F>
void time_calls(const char* name, int calls, F&& call) {
  for (int i = 0; i < 5; ++i) call();
  std::vector<double> ms;
  ms.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    auto a = std::chrono::steady_clock::now();
    call();
    auto b = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(b - a).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%s median_ms=%.4f min_ms=%.4f calls=%d runtime=%s\n", name, ms[ms.size() / 2],
              ms.front(), calls, (*onnx::runtime())->version.c_str());
}

void matmul(const char* model, int calls) {
  const onnx::SessionConfig config{
      .optimization_level = ORT_ENABLE_LAYOUT, .intra_op_threads = 4, .inter_op_threads = 1};
  auto s = onnx::Session::from_file(model, config);
  if (!s) die(s.error().message);
  std::vector<float> x(kBatch * kWidth);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7919) % 1000) / 1000.f;
  double sum = 0;
  time_calls("matmul", calls, [&] {
    auto in = onnx::Tensor::f32(x, {kBatch, kWidth});
    auto out = s->run({{"x", &*in}}, {"y"});
    if (!out) die(out.error().message);
    sum += (*out->at(0).to_f32())[0];
  });
  if (!std::isfinite(sum)) die("non-finite output");
}

void tdt(const char* dir, double seconds, int calls) {
  auto m = pk::ParakeetTdtModel::from_pretrained(dir, {.intra_threads = 4, .inter_threads = 1});
  if (!m) die(pk::fmt_parakeet_error(m.error()));
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = 0.3f * static_cast<float>(std::sin(i * 0.01 + 1e-6 * i * i));
  time_calls("tdt", calls, [&] {
    auto r = pk::parakeet_tdt_transcribe(*m, x, 16000);
    if (!r) die(pk::fmt_parakeet_error(r.error()));
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (auto rt = onnx::runtime(); !rt) die(rt.error().message);
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "matmul" && argc == 4) {
    matmul(argv[2], std::atoi(argv[3]));
  } else if (mode == "tdt" && argc == 5) {
    tdt(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
  } else {
    die("usage: bench_onnx_calls matmul <model> <calls> | tdt <dir> <seconds> <calls>");
  }
  return 0;
}
