/*
 * Checks the log-mel front end for its frame count, its value on silence, its filter table and its
 * agreement with a NumPy implementation. For the last of these a generated signal goes through a
 * temporary file to a Python script, whose raw float output is compared element by element with
 * the C++ result. That comparison needs /usr/bin/python3 and the reference script in the source
 * tree.
 */
#include "transcription/qwen3_asr/mel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace q3 = murmurline::transcription::qwen3_asr;
namespace mt = murmurline::testing;

namespace {

// A sweep with light noise. The phase 150t + 2000t² gives a frequency of 150 + 4000t Hz, so one
// second runs from 150 to 4150 Hz and crosses many mel bands. The fixed seed repeats the same
// noise on each run.
std::vector<float> test_signal(std::size_t n) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * (150.0 * t + 2000.0 * t * t))) + noise(rng);
  }
  return x;
}

// Returns the script's values and sets frames from its standard output. On failure it records a
// test failure, returns an empty vector and leaves frames untouched, so the caller has to
// initialise it.
std::vector<float> numpy_log_mel(const std::vector<float>& x, std::size_t& frames) {
  mt::TempDir dir;
  {
    // The inner block closes the stream, and so flushes it, before the child process opens the
    // file.
    std::ofstream f(dir / "in.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()),
            static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  murmurline::core::process::SpawnOptions opt;
  opt.argv = {"/usr/bin/python3",
              (mt::source_dir() / "scripts/reference/qwen3_log_mel.py").string(),
              (dir / "in.f32").string(), (dir / "out.f32").string()};
  opt.capture_stdout = true;
  opt.capture_stderr = true;
  auto out = murmurline::core::process::run(opt);
  EXPECT_TRUE(out && out->status == 0) << (out ? out->err : out.error());
  if (!out || out->status != 0) return {};
  std::size_t bands = 0;
  std::sscanf(out->out.c_str(), "%zu %zu", &bands, &frames);
  const std::string raw = mt::read_text(dir / "out.f32");
  std::vector<float> v(raw.size() / sizeof(float));
  std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
  return v;
}

}  // namespace

TEST(Qwen3LogMel, FrameCount) {
  // From 201 samples on, the count is n / 160 rounded down: 16159 / 160 = 100.99 gives 100. At 200
  // samples and below there are no frames, although 200 / 160 would give one.
  const std::pair<std::size_t, std::size_t> cases[] = {{0, 0},       {200, 0},     {201, 1},
                                                       {16000, 100}, {16159, 100}, {480000, 3000}};
  for (auto [n, frames] : cases) {
    auto m = q3::compute_qwen3_log_mel(std::vector<float>(n, 0.0f));
    EXPECT_EQ(m.frames, frames) << n;
    EXPECT_EQ(m.data.size(), 128 * frames) << n;
  }
}

TEST(Qwen3LogMel, SilenceIsFloorEverywhere) {
  auto m = q3::compute_qwen3_log_mel(std::vector<float>(1600, 0.0f));
  // Silence makes all values equal, so the clamp relative to the maximum changes nothing. -1.5 is
  // the value of (log10(1e-10) + 4) / 4.
  for (float v : m.data) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(Qwen3LogMel, MatchesNumpyReference) {
  // n = 201: both reflections cover almost the whole signal. One loud burst in the last case
  // lifts the maximum so that the quiet frames sit on the clamp.
  for (std::size_t n : {201u, 16000u, 40123u}) {
    SCOPED_TRACE(n);
    auto x = test_signal(n);
    if (n == 40123u)
      for (std::size_t i = 20000; i < 20400; ++i) x[i] *= 200.0f;
    std::size_t frames = 0;
    auto ref = numpy_log_mel(x, frames);
    auto got = q3::compute_qwen3_log_mel(x);
    // Both sizes are asserted before the loop indexes the two arrays together. A failed reference
    // run stops here too, because its zero frames cannot match.
    ASSERT_EQ(got.frames, frames);
    ASSERT_EQ(got.data.size(), ref.size());
    float worst = 0;
    for (std::size_t i = 0; i < ref.size(); ++i)
      worst = std::max(worst, std::abs(got.data[i] - ref[i]));
    EXPECT_LT(worst, 1e-5f);
  }
}

TEST(Qwen3LogMel, FirstBandExcludesZeroHertz) {
  // With a 400-point transform at 16 kHz the bins lie 40 Hz apart. The first two entries are the
  // lowest band at 0 Hz and at 40 Hz.
  const auto& w = q3::qwen3_mel_filters();
  EXPECT_EQ(w[0], 0.0);  // the rising edge needs a frequency strictly above the lower corner
  EXPECT_GT(w[1], 0.0);
}
