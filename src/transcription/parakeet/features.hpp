#pragma once
// The Parakeet TDT front end: 16 kHz samples to normalised 128-band log-mel features.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "transcription/parakeet/error.hpp"

namespace murmurline::transcription::parakeet {

struct ParakeetFeatureConfig {
  unsigned n_mels = 128;
  unsigned hop_length = 160;
  unsigned n_fft = 512;
  unsigned sample_rate = 16000;
  unsigned win_length = 400;
  float preemphasis = 0.97f;
};

namespace detail {
// A block of at least `bytes` for a feature matrix: one given back earlier when it is large
// enough, else a new one. Given-back blocks stay mapped, so a feature matrix made soon after
// another writes to pages the process already has instead of faulting in fresh ones (on a
// virtual machine a fresh page can cost more than computing its 1 000 features).
void* take_feature_block(std::size_t bytes);
// Keeps a block for the next call, up to a few blocks of a few MiB; larger ones are freed.
void give_feature_block(void* block) noexcept;
}  // namespace detail

// Leaves new elements uninitialised (for buffers whose every value is written before it is
// read) and recycles its blocks through take_feature_block / give_feature_block.
template <class T>
struct FeatureAllocator {
  using value_type = T;
  FeatureAllocator() = default;
  template <class U>
  FeatureAllocator(const FeatureAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(detail::take_feature_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { detail::give_feature_block(p); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const FeatureAllocator<U>&) const noexcept {
    return true;
  }
};
using FeatureBuffer = std::vector<float, FeatureAllocator<float>>;

// Row-major `n_mels` x `frames` matrix (the layout of an [1, n_mels, T] tensor).
struct FeatureMatrix {
  std::size_t n_mels = 0;
  std::size_t frames = 0;
  FeatureBuffer data;
  float at(std::size_t mel, std::size_t t) const { return data[mel * frames + t]; }
};

// Slaney-scale mel filterbank with Slaney area normalisation, `n_mels` x (n_fft/2 + 1),
// built in double precision and stored as float32.
std::vector<float> parakeet_mel_filterbank(unsigned n_fft, unsigned n_mels, unsigned sample_rate);

// Pre-emphasis, zero padding of n_fft/2 on each side, a symmetric Hann window at the
// start of each n_fft frame, power spectrum, mel projection, ln(v + 2^-24), then
// per-band mean/variance normalisation. With a single frame the variance is taken as 0
// (the features are 0) rather than dividing by zero. An empty buffer is refused.
// The samples are worked on in place and released before the call returns.
ParakeetResult<FeatureMatrix> compute_tdt_features(std::vector<float> samples,
                                                   const ParakeetFeatureConfig& config);

}  // namespace murmurline::transcription::parakeet
