/*
 * Runs real-to-complex forward transforms through kissfft. Creation checks the size and pairs the
 * kissfft plan with one output buffer; the transform methods fill that buffer, then copy out bins
 * or squared magnitudes. Copies of a RealFft share the plan and so the buffer, which means two
 * copies must not transform at the same time either.
 */
#include "transcription/parakeet/fft.hpp"

#include <kiss_fftr.h>

#include <cstdlib>
#include <cstring>

namespace murmurline::transcription::parakeet {

struct RealFft::Plan {
  kiss_fftr_cfg cfg = nullptr;
  mutable std::vector<kiss_fft_cpx> out;
  ~Plan() {
    if (cfg != nullptr) kiss_fftr_free(cfg);
  }
};

std::expected<RealFft, std::string> RealFft::create(int n) {
  if (n <= 0 || n % 2 != 0)
    return std::unexpected("real FFT size must be positive and even, got " + std::to_string(n));
  auto plan = std::make_shared<Plan>();
  plan->cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  if (plan->cfg == nullptr)
    return std::unexpected("could not allocate an FFT plan of size " + std::to_string(n));
  // A real input of n values has n/2 + 1 distinct bins, 257 for n = 512.
  plan->out.resize(static_cast<std::size_t>(n / 2 + 1));
  RealFft f;
  f.plan_ = std::move(plan);
  f.n_ = n;
  return f;
}

void RealFft::forward(std::span<const float> in, std::span<std::complex<float>> out) const {
  kiss_fftr(plan_->cfg, in.data(), plan_->out.data());
  // The caller's span sets how many bins are copied, so it must not be longer than n/2 + 1.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = {plan_->out[k].r, plan_->out[k].i};
}

void RealFft::power(std::span<const float> in, std::span<float> power) const {
  kiss_fftr(plan_->cfg, in.data(), plan_->out.data());
  const kiss_fft_cpx* c = plan_->out.data();
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = c[k].r * c[k].r + c[k].i * c[k].i;
}

void RealFft::power_strided(std::span<const float> in, float* power, std::size_t stride) const {
  kiss_fftr(plan_->cfg, in.data(), plan_->out.data());
  const kiss_fft_cpx* c = plan_->out.data();
  const std::size_t bins = plan_->out.size();
  for (std::size_t k = 0; k < bins; ++k) power[k * stride] = c[k].r * c[k].r + c[k].i * c[k].i;
}

}  // namespace murmurline::transcription::parakeet
