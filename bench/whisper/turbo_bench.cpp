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
// the mean position) and this processor's bandwidth measured here by reading 512 MiB, the best
// of 3 passes (on the processors the benchmark is pinned to): the step's memory floor is bytes /
// bandwidth. Two reads: the plain loop of earlier figures ("bandwidth_gbs"; the compiler keeps
// its eight sums in memory, so it reads about half as fast as the processor can) and a vector
// read into independent registers with the widest loads the processor has (512 bits with
// AVX-512, else 256 with AVX2, else 128; "vector_isa" says which), over
// memory that asks for huge pages as the step's own buffers do ("bandwidth_vector_gbs"): the
// fastest one processor reads here, the floor proper. Both are read before the steps; as this
// machine's bandwidth moves from one moment to the next, each iteration's steps are also
// followed by the vector read of the same bytes as many times as steps were timed
// ("bandwidth_span_gbs", one figure per iteration), a floor met at about the same moment as
// the steps. "anon_huge_kb" is the process's
// AnonHugePages after the run (/proc/self/smaps_rollup): how much of its memory the kernel gave
// it in huge pages.
#include <immintrin.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "pick.hpp"
#include "tensor/dot.hpp"
#include "tensor/kernels.hpp"
#include "tensor/step_buffer.hpp"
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

constexpr std::size_t kReadBytes = std::size_t{512} << 20;

__attribute__((target("avx512f"))) std::uint64_t read_avx512(const std::uint8_t* p, std::size_t n) {
  __m512i a = _mm512_setzero_si512(), b = a, c = a, d = a;
  for (std::size_t i = 0; i < n; i += 256) {
    a = _mm512_add_epi64(a, _mm512_load_si512(p + i));
    b = _mm512_add_epi64(b, _mm512_load_si512(p + i + 64));
    c = _mm512_add_epi64(c, _mm512_load_si512(p + i + 128));
    d = _mm512_add_epi64(d, _mm512_load_si512(p + i + 192));
  }
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, _mm512_add_epi64(_mm512_add_epi64(a, b), _mm512_add_epi64(c, d)));
  std::uint64_t sum = 0;
  for (const std::uint64_t v : lanes) sum += v;
  return sum;
}
__attribute__((target("avx2"))) std::uint64_t read_avx2(const std::uint8_t* p, std::size_t n) {
  __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
  for (std::size_t i = 0; i < n; i += 128) {
    a = _mm256_add_epi64(a, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i)));
    b = _mm256_add_epi64(b, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 32)));
    c = _mm256_add_epi64(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 64)));
    d = _mm256_add_epi64(d, _mm256_load_si256(reinterpret_cast<const __m256i*>(p + i + 96)));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes),
                     _mm256_add_epi64(_mm256_add_epi64(a, b), _mm256_add_epi64(c, d)));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}
std::uint64_t read_sse2(const std::uint8_t* p, std::size_t n) {
  __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
  for (std::size_t i = 0; i < n; i += 64) {
    a = _mm_add_epi64(a, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i)));
    b = _mm_add_epi64(b, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 16)));
    c = _mm_add_epi64(c, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 32)));
    d = _mm_add_epi64(d, _mm_load_si128(reinterpret_cast<const __m128i*>(p + i + 48)));
  }
  const __m128i s = _mm_add_epi64(_mm_add_epi64(a, b), _mm_add_epi64(c, d));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(s) +
                                    _mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}
// 512 MiB that ask for huge pages as the step's own buffers do, read through vector registers:
// `bytes` read `times` times, one after the other, each on from where the last read ended (so
// no read finds its bytes in a cache); returns the seconds taken.
// The widest loads this processor has, chosen at run time: AVX-512, else AVX2, else SSE2.
struct WidestRead {
  const char* isa;
  std::uint64_t (*read)(const std::uint8_t*, std::size_t);
};
WidestRead widest_read() {
  if (__builtin_cpu_supports("avx512f")) return {"avx512", read_avx512};
  if (__builtin_cpu_supports("avx2")) return {"avx2", read_avx2};
  return {"sse2", read_sse2};
}
struct VectorRead {
  t::StepBuffer buf{kReadBytes};
  std::size_t at = 0;
  const WidestRead widest = widest_read();
  VectorRead() {
    for (std::size_t i = 0; i < kReadBytes; i += 8) std::memcpy(buf.data() + i, &i, 8);
  }
  double seconds(std::size_t bytes, int times) {
    bytes = bytes / 256 * 256;
    std::uint64_t sink = 0;
    const double t0 = now_ms();
    for (int k = 0; k < times; ++k) {
      if (at + bytes > kReadBytes) at = 0;
      sink += widest.read(buf.data() + at, bytes);
      at += bytes;
    }
    const double s = (now_ms() - t0) * 1e-3;
    if (sink == 42) std::puts("");  // keeps the reads
    return s;
  }
};
// The whole buffer, the best of 3 passes.
double read_bandwidth_vector(VectorRead& r) {
  double best = 0;
  for (int pass = 0; pass < 3; ++pass)
    best = std::max(best, static_cast<double>(kReadBytes) / r.seconds(kReadBytes, 1));
  return best;
}

long anon_huge_kb() {
  std::ifstream f("/proc/self/smaps_rollup");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("AnonHugePages:")) return std::atol(line.c_str() + 14);
  return -1;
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
  VectorRead vector_read;
  const double bandwidth = read_bandwidth(), bandwidth_vector = read_bandwidth_vector(vector_read);
  const double bytes_per_step =
      step_bytes(*src, cfg.decoder_layers, cfg.d_model, 4 + static_cast<std::size_t>(steps) / 2);
  std::string enc, step, step_cpu, span_gbs;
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
      tokens.push_back(static_cast<std::uint32_t>(
          largest_logit(logits.data(), static_cast<int>(logits.size()))));
      if (s == 0) {
        first = now_ms();
        first_cpu = cpu_s();
      }
    }
    const double t2 = now_ms(), cpu2 = cpu_s();
    const double span_s = vector_read.seconds(static_cast<std::size_t>(bytes_per_step), steps - 1);
    span_gbs += (span_gbs.empty() ? "" : ",") +
                std::to_string(bytes_per_step * (steps - 1) / span_s * 1e-9);
    enc += (enc.empty() ? "" : ",") + std::to_string(first - t0);
    step += (step.empty() ? "" : ",") + std::to_string((t2 - first) / (steps - 1));
    step_cpu +=
        (step_cpu.empty() ? "" : ",") + std::to_string(1e3 * (cpu2 - first_cpu) / (steps - 1));
  }
  std::printf(
      "{\"engine\":\"ours\",\"threads\":%u,\"kernels\":\"%s\",\"encode_ms\":[%s],\"step_ms\":[%s],"
      "\"step_cpu_ms\":[%s],\"cpu_s\":%.2f,\"step_bytes\":%.0f,\"bandwidth_gbs\":%.2f,"
      "\"bandwidth_vector_gbs\":%.2f,\"vector_isa\":\"%s\",\"bandwidth_span_gbs\":[%s],"
      "\"anon_huge_kb\":%ld}\n",
      t::kernel_threads(), t::kernel_path_name(t::best_kernel_path()), enc.c_str(), step.c_str(),
      step_cpu.c_str(), cpu_s() - cpu_before, bytes_per_step, bandwidth * 1e-9,
      bandwidth_vector * 1e-9, vector_read.widest.isa, span_gbs.c_str(), anon_huge_kb());
  return 0;
}
