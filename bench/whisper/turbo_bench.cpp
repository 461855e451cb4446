// Times our engine on one large-v3-turbo-shaped GGUF model (turbo_models.py): per iteration,
// the encoder over a 30 s window of silence (3000 mel frames), then a fixed number of greedy
// decoder steps. The first decoder call also computes the cross-attention keys and values and
// runs the 4 prompt tokens; whisper.cpp does the former inside its encoder, so "encode" below
// is the encoder plus that first call, and "step" the mean of the one-token steps after it.
//
//   bench_whisper_turbo <model.gguf> <steps> <iterations> [steps-only]
//
// With "steps-only" the encoder is left out (the decoder attends to zero features, which costs
// the same as real ones): a quick measure of the steps alone.
//
// Besides the wall times it prints the CPU time of the steps (all threads), the bytes one step
// must read (the decoder's weights as stored, the token embedding of the output projection, the
// half-precision cross-attention keys and values of 1500 positions, the self-attention ones of
// the mean position) and this processor's bandwidth measured here by a plain read of 512 MiB,
// the best of 3 passes (on the processors the benchmark is pinned to): the step's memory floor
// is bytes / bandwidth.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tensor/dot.hpp"
#include "tensor/kernels.hpp"
#include "transcription/whisper/network.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace t = murmurline::tensor;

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
// Bytes per second of one thread reading a buffer far larger than the caches.
double read_bandwidth() {
  constexpr std::size_t kWords = (std::size_t{512} << 20) / 8;
  std::unique_ptr<std::uint64_t[]> buf(new std::uint64_t[kWords]);
  for (std::size_t i = 0; i < kWords; ++i) buf[i] = i;
  double best = 0;
  std::uint64_t sink = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const double t0 = now_ms();
    std::uint64_t s[8] = {};
    for (std::size_t i = 0; i < kWords; i += 8)
      for (int l = 0; l < 8; ++l) s[l] += buf[i + l];
    const double ms = now_ms() - t0;
    for (auto v : s) sink += v;
    best = std::max(best, static_cast<double>(kWords * 8) / (ms * 1e-3));
  }
  if (sink == 42) std::puts("");  // keeps the reads
  return best;
}

// What one decoder step reads (see the top of the file) at `positions` decoded positions.
double step_bytes(const t::WeightSource& src, std::size_t layers, std::size_t d,
                  std::size_t positions) {
  double bytes = 0;
  for (const auto& [name, info] : src.tensors()) {
    if (!name.starts_with("model.decoder.") || name.find("embed_positions") != std::string::npos ||
        name.find("encoder_attn.k_proj") != std::string::npos ||
        name.find("encoder_attn.v_proj") != std::string::npos)
      continue;
    bytes += static_cast<double>(info.nbytes);
  }
  return bytes + static_cast<double>(layers * 2 * (1500 + positions) * d * 2);
}
}  // namespace

int main(int argc, char** argv) {
  const bool steps_only = argc == 5 && std::string(argv[4]) == "steps-only";
  if (argc != 4 && !steps_only) {
    std::fprintf(stderr, "usage: %s model.gguf steps iterations [steps-only]\n", argv[0]);
    return 2;
  }
  const int steps = std::atoi(argv[2]), iterations = std::atoi(argv[3]);
  if (auto ok = t::load_blas(); !ok) {
    std::fprintf(stderr, "%s\n", ok.error().c_str());
    return 1;
  }
  auto src = t::open_gguf(argv[1]);
  if (!src) {
    std::fprintf(stderr, "%s\n", src.error().c_str());
    return 1;
  }
  const w::WhisperConfig cfg{.num_mel_bins = 128,
                             .max_source_positions = 1500,
                             .d_model = 1280,
                             .encoder_attention_heads = 20,
                             .encoder_layers = 32,
                             .vocab_size = 51866,
                             .max_target_positions = 448,
                             .decoder_attention_heads = 20,
                             .decoder_layers = 4,
                             .suppress_tokens = {}};
  auto net = w::WhisperNetwork::build(*src, cfg, w::WhisperNetwork::Kind::Quantized);
  if (!net) {
    std::fprintf(stderr, "%s\n", net.error().c_str());
    return 1;
  }
  const t::Tensor mel{{1, 128, 3000}, std::vector<float>(128 * 3000, 0.0f)};
  const double bandwidth = read_bandwidth();
  std::string enc, step, step_cpu;
  double cpu_before = 0;
  // No warm-up run: a first encoder run costs the peer minutes, and the first-run costs of
  // either engine (graph set-up, first touch of the mapped weights) are small beside it.
  for (int it = 0; it < iterations; ++it) {
    if (it == 0) cpu_before = cpu_s();
    const double t0 = now_ms();
    auto feats = steps_only ? std::expected<t::Tensor, std::string>(
                                  t::Tensor{{1, 1500, 1280}, std::vector<float>(1500 * 1280, 0.0f)})
                            : net->encode(mel);
    if (!feats) return 1;
    std::vector<std::uint32_t> tokens = {50258, 50259, 50360, 50364};
    double first = 0, first_cpu = 0;
    t::Tensor hidden;
    std::vector<float> logits;
    for (int s = 0; s < steps; ++s) {
      if (!net->decode(tokens, *feats, s == 0, hidden)) return 1;
      if (!net->project(hidden, tokens.size() - 1, logits)) return 1;
      std::uint32_t best = 0;
      for (std::uint32_t v = 1; v < logits.size(); ++v)
        if (logits[v] > logits[best]) best = v;
      tokens.push_back(best);
      if (s == 0) {
        first = now_ms();
        first_cpu = cpu_s();
      }
    }
    const double t2 = now_ms(), cpu2 = cpu_s();
    enc += (enc.empty() ? "" : ",") + std::to_string(first - t0);
    step += (step.empty() ? "" : ",") + std::to_string((t2 - first) / (steps - 1));
    step_cpu +=
        (step_cpu.empty() ? "" : ",") + std::to_string(1e3 * (cpu2 - first_cpu) / (steps - 1));
  }
  std::printf(
      "{\"engine\":\"ours\",\"threads\":%u,\"kernels\":\"%s\",\"encode_ms\":[%s],\"step_ms\":[%s],"
      "\"step_cpu_ms\":[%s],\"cpu_s\":%.2f,\"step_bytes\":%.0f,\"bandwidth_gbs\":%.2f}\n",
      t::kernel_threads(), t::kernel_path_name(t::best_kernel_path()), enc.c_str(), step.c_str(),
      step_cpu.c_str(), cpu_s() - cpu_before,
      step_bytes(*src, cfg.decoder_layers, cfg.d_model, 4 + static_cast<std::size_t>(steps) / 2),
      bandwidth * 1e-9);
  return 0;
}
