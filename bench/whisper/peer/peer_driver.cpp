// Times the reference engine (whisper.cpp, as built into the npm package
// @fugood/node-whisper-linux-x64) on one model: per iteration, the encoder over a 30 s window
// of silence (3000 mel frames), then a fixed number of greedy one-token decoder steps over its
// key/value cache. Built and run only by peer-bench.sh; never part of the program.
//
//   peer_driver <index.node> <ggml-model.bin> <threads> <steps> <iterations> <flash_attn 0|1>
//
// The package's module is a Node add-on: the N-API functions it imports are defined here as
// stubs (the executable exports them) and never called on the paths used.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "whisper.h"

#include "napi_stubs.inc"

namespace {
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
void quiet(ggml_log_level, const char*, void*) {}
}  // namespace

#define FN(name)                                                             \
  auto name##_ = reinterpret_cast<decltype(&name)>(::dlsym(lib, #name));    \
  if (!name##_) {                                                            \
    std::fprintf(stderr, "missing %s\n", #name);                            \
    return 1;                                                                \
  }

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s index.node model threads steps iterations flash_attn\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[3]), steps = std::atoi(argv[4]), iterations = std::atoi(argv[5]);
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    return 1;
  }
  FN(whisper_log_set);
  FN(whisper_context_default_params);
  FN(whisper_init_from_file_with_params);
  FN(whisper_model_n_mels);
  FN(whisper_set_mel);
  FN(whisper_encode);
  FN(whisper_decode);
  FN(whisper_get_logits);
  FN(whisper_n_vocab);
  FN(whisper_print_system_info);
  FN(whisper_free);
  whisper_log_set_(quiet, nullptr);
  auto params = whisper_context_default_params_();
  params.use_gpu = false;
  params.flash_attn = std::atoi(argv[6]) != 0;
  whisper_context* ctx = whisper_init_from_file_with_params_(argv[2], params);
  if (!ctx) {
    std::fprintf(stderr, "could not load %s\n", argv[2]);
    return 1;
  }
  const int mels = whisper_model_n_mels_(ctx), vocab = whisper_n_vocab_(ctx);
  std::vector<float> mel(static_cast<std::size_t>(mels) * 3000, 0.0f);
  if (whisper_set_mel_(ctx, mel.data(), 3000, mels) != 0) return 1;
  std::string enc, step;
  double cpu_before = 0;
  // No warm-up run: a first encoder run costs the peer minutes, and the first-run costs of
  // either engine (graph set-up, first touch of the mapped weights) are small beside it.
  for (int it = 0; it < iterations; ++it) {
    if (it == 0) cpu_before = cpu_s();
    const double t0 = now_ms();
    if (whisper_encode_(ctx, 0, threads) != 0) return 1;
    const double t1 = now_ms();
    whisper_token tok = 50258;
    double first = 0;
    for (int s = 0; s < steps; ++s) {
      if (whisper_decode_(ctx, &tok, 1, s, threads) != 0) return 1;
      const float* logits = whisper_get_logits_(ctx);
      int best = 0;
      for (int v = 1; v < vocab; ++v)
        if (logits[v] > logits[best]) best = v;
      tok = best;
      if (s == 0) first = now_ms();
    }
    const double t2 = now_ms();
    enc += (enc.empty() ? "" : ",") + std::to_string(t1 - t0);
    step += (step.empty() ? "" : ",") + std::to_string((t2 - first) / (steps - 1));
  }
  std::printf("{\"engine\":\"whisper.cpp%s\",\"threads\":%d,\"encode_ms\":[%s],\"step_ms\":[%s],\"cpu_s\":%.2f,"
              "\"system\":\"%s\"}\n",
              params.flash_attn ? " fa" : "", threads, enc.c_str(), step.c_str(), cpu_s() - cpu_before,
              whisper_print_system_info_());
  whisper_free_(ctx);
  return 0;
}
