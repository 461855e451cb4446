#pragma once
// A real forward FFT plan (kissfft) with its scratch space, owned.
#include <complex>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace murmurline::transcription::parakeet {

class RealFft {
 public:
  static std::expected<RealFft, std::string> create(int n);
  int size() const { return n_; }
  // `in` holds n values; `out` receives n/2 + 1 bins.
  void forward(std::span<const float> in, std::span<std::complex<float>> out) const;
  // re^2 + im^2 of each of the n/2 + 1 bins into `power`. A plan runs one transform at a time.
  void power(std::span<const float> in, std::span<float> power) const;
  // The same with bin k stored at power[k * stride] (bins of several frames interleaved).
  void power_strided(std::span<const float> in, float* power, std::size_t stride) const;

 private:
  struct Plan;
  std::shared_ptr<Plan> plan_;
  int n_ = 0;
};

}  // namespace murmurline::transcription::parakeet
