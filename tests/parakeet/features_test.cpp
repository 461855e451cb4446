#include "transcription/parakeet/features.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace {

namespace pk = murmurline::transcription::parakeet;
namespace mt = murmurline::testing;

// A chirp with some noise and a silent stretch: energy in every band, and quiet frames.
std::vector<float> test_signal(std::size_t n) {
  std::vector<float> x(n);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / 16000.0;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5) * 0.02;
    const double chirp = 0.4 * std::sin(2 * M_PI * (100.0 * t + 3000.0 * t * t));
    x[i] = (i > n / 2 && i < n / 2 + 3200) ? 0.0f : static_cast<float>(chirp + noise);
  }
  return x;
}

// Features from the numpy version of the same formulas.
std::vector<float> numpy_features(const char* kind, const std::vector<float>& x,
                                  std::size_t& n_mels, std::size_t& frames) {
  mt::TempDir dir;
  {
    std::ofstream f(dir / "in.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()),
            static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  murmurline::core::process::SpawnOptions opt;
  opt.argv = {"/usr/bin/python3",
              (mt::source_dir() / "scripts/reference/parakeet_features.py").string(), kind,
              (dir / "in.f32").string(), (dir / "out.f32").string()};
  opt.capture_stdout = true;
  opt.capture_stderr = true;
  auto out = murmurline::core::process::run(opt);
  EXPECT_TRUE(out && out->status == 0) << (out ? out->err : out.error());
  if (!out || out->status != 0) return {};
  std::sscanf(out->out.c_str(), "%zu %zu", &n_mels, &frames);
  const std::string raw = mt::read_text(dir / "out.f32");
  std::vector<float> v(raw.size() / sizeof(float));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
  return v;
}

TEST(TdtFeatures, FrameCountFollowsHopAndPadding) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {1, 1}, {159, 1}, {160, 2}, {16000, 101}, {16159, 101}};
  for (const auto& [samples, frames] : cases) {
    auto f = pk::compute_tdt_features(test_signal(samples), {});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    EXPECT_EQ(f->frames, frames) << samples;
    EXPECT_EQ(f->n_mels, 128u);
    EXPECT_EQ(f->data.size(), 128u * frames);
    for (float v : f->data) ASSERT_TRUE(std::isfinite(v)) << samples;  // also with one frame
  }
}

TEST(TdtFeatures, MatchesNumpyReference) {
  // Normalised features are O(1). The float32 FFT differs from numpy's double FFT most in
  // the near-silent frames (up to ~1.4e-3 here); a wrong coefficient or window is off by 0.1+.
  constexpr float kTolerance = 5e-3f;
  // Longest first: the later, shorter calls get the blocks the earlier ones gave back, whose
  // old values must not show through.
  for (std::size_t n : {48123u, 400u, 16000u}) {
    SCOPED_TRACE(n);
    const auto x = test_signal(n);
    std::size_t n_mels = 0, frames = 0;
    const auto ref = numpy_features("tdt", x, n_mels, frames);
    auto f = pk::compute_tdt_features(x, {});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    ASSERT_EQ(f->n_mels, n_mels);
    ASSERT_EQ(f->frames, frames);
    ASSERT_EQ(f->data.size(), ref.size());
    float worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
      worst = std::max(worst, std::abs(f->data[i] - ref[i]));
    EXPECT_LT(worst, kTolerance);
  }
}

TEST(TdtFeatures, EveryFrameOfAPeriodicSignalIsTheSameUpToNineMinutes) {
  // One hop-long period repeated: every frame away from the two ends sees the same samples, so
  // its column must be the same bit for bit. A long input's samples are given back to the system
  // while its frames are computed; a frame that read a released page would stand out.
  std::vector<float> period(160);
  std::uint32_t seed = 11;
  for (float& v : period)
    v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  for (std::size_t seconds : {1u, 540u}) {
    SCOPED_TRACE(seconds);
    std::vector<float> x(seconds * 16000);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = period[i % 160];
    auto f = pk::compute_tdt_features(std::move(x), {});
    ASSERT_TRUE(f.has_value()) << f.error().message;
    const std::size_t t0 = 3, t_end = f->frames - 3;
    std::size_t differing = 0;
    for (std::size_t m = 0; m < f->n_mels; ++m)
      for (std::size_t t = t0 + 1; t < t_end; ++t) differing += f->at(m, t) != f->at(m, t0);
    EXPECT_EQ(differing, 0u);
  }
}

TEST(TdtFeatures, FilterbankShape) {
  const auto fb = pk::parakeet_mel_filterbank(512, 128, 16000);
  ASSERT_EQ(fb.size(), 128u * 257u);
  for (std::size_t m = 0; m < 128; ++m) EXPECT_EQ(fb[m * 257], 0.0f) << "bin 0 of band " << m;
  EXPECT_GT(fb[1], 0.0f);                // the first band rises from 0 Hz
  EXPECT_GT(fb[127 * 257 + 255], 0.0f);  // the last band reaches up to 8000 Hz
  EXPECT_EQ(fb[127 * 257 + 256], 0.0f);
}

TEST(TdtFeatures, EmptyInputIsRefused) {
  auto f = pk::compute_tdt_features({}, {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind, pk::ParakeetError::Kind::Audio);
}

}  // namespace
