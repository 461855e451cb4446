// Times the reference engine (whisper.cpp, built from source by peer-bench.sh and linked in
// statically) on one model: per iteration, the encoder over a 30 s window of silence (3000 mel
// frames), then a fixed number of greedy one-token decoder steps over its key/value cache.
// Built and run only by peer-bench.sh; never part of the program.
//
//   peer_driver <ggml-model.bin> <threads> <steps> <iterations> <flash_attn 0|1> [steps-only]
//
// With "steps-only" the encoder is not run: the steps attend to the cross-attention keys and
// values as the context set them up (zeros), which costs the same as real ones. Besides the
// wall times it prints the CPU time of the steps (all threads).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pick.hpp"
#include "whisper.h"

namespace {
double now_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}
void quiet(ggml_log_level, const char*, void*) {}

whisper_context* load(const char* path, bool flash) {
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = flash;
  whisper_context* ctx = whisper_init_from_file_with_params(path, params);
  if (!ctx) std::fprintf(stderr, "could not load %s\n", path);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  whisper_log_set(quiet, nullptr);
  const bool steps_only = argc == 7 && std::string(argv[6]) == "steps-only";
  if (argc != 6 && !steps_only) {
    std::fprintf(stderr, "usage: %s model threads steps iterations flash_attn\n", argv[0]);
    return 2;
  }
  const int threads = std::atoi(argv[2]), steps = std::atoi(argv[3]),
            iterations = std::atoi(argv[4]);
  const bool flash = std::atoi(argv[5]) != 0;
  whisper_context* ctx = load(argv[1], flash);
  if (!ctx) return 1;
  const int mels = whisper_model_n_mels(ctx), vocab = whisper_n_vocab(ctx);
  std::vector<float> mel(static_cast<std::size_t>(mels) * 3000, 0.0f);
  if (whisper_set_mel(ctx, mel.data(), 3000, mels) != 0) return 1;
  std::string enc, step, step_cpu;
  const double cpu_before = cpu_s();
  // No warm-up run: the first-run costs of either engine (graph set-up, first touch of the
  // mapped weights) are small beside an encoder run.
  for (int it = 0; it < iterations; ++it) {
    const double t0 = now_ms();
    if (!steps_only && whisper_encode(ctx, 0, threads) != 0) return 1;
    const double t1 = now_ms();
    whisper_token tok = 50258;
    double first = 0, first_cpu = 0;
    for (int s = 0; s < steps; ++s) {
      if (whisper_decode(ctx, &tok, 1, s, threads) != 0) return 1;
      tok = largest_logit(whisper_get_logits(ctx), vocab);
      if (s == 0) {
        first = now_ms();
        first_cpu = cpu_s();
      }
    }
    const double t2 = now_ms(), cpu2 = cpu_s();
    enc += (enc.empty() ? "" : ",") + std::to_string(t1 - t0);
    step += (step.empty() ? "" : ",") + std::to_string((t2 - first) / (steps - 1));
    step_cpu +=
        (step_cpu.empty() ? "" : ",") + std::to_string(1e3 * (cpu2 - first_cpu) / (steps - 1));
  }
  std::string system = whisper_print_system_info();
  while (!system.empty() && (system.back() == ' ' || system.back() == '|')) system.pop_back();
  std::printf(
      "{\"engine\":\"whisper.cpp%s\",\"threads\":%d,\"encode_ms\":[%s],\"step_ms\":[%s],"
      "\"step_cpu_ms\":[%s],\"cpu_s\":%.2f,"
      "\"system\":\"%s\"}\n",
      flash ? " fa" : "", threads, enc.c_str(), step.c_str(), step_cpu.c_str(),
      cpu_s() - cpu_before, system.c_str());
  whisper_free(ctx);
  return 0;
}
