// The log-mel front end against a numpy version of the same formula, and its frame arithmetic.
#include "transcription/whisper/mel.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "fixture.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
using whisper_test::models;
using whisper_test::read_f32;

// The last dimension is one window of 1500 content frames plus 1500 frames of padding.
TEST(LogMel, MatchesNumpyForBothBandCounts) {
  const auto samples = read_f32(models() / "ref/mel_in.f32");
  for (int bands : {80, 128}) {
    SCOPED_TRACE(bands);
    auto mel = w::compute_log_mel(samples, bands, murmurline::tensor::cpu_device());
    ASSERT_TRUE(mel) << mel.error().message;
    ASSERT_EQ(mel->shape,
              (std::vector<std::size_t>{1, static_cast<std::size_t>(bands), 1500 + 1500}));
    const auto want = read_f32(models() / ("ref/mel_out_" + std::to_string(bands) + ".f32"));
    // Guards the loop below, which indexes both buffers by the reference's length.
    ASSERT_EQ(want.size(), mel->data.size());
    double worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::fabs(double(want[i]) - mel->data[i]));
    EXPECT_LT(worst, 5e-4);
  }
}

// A frame is 160 samples. Whole frames are rounded up to a multiple of 1500, then 1500 are added:
// 80000 samples are 500 frames, so 1500 + 1500 = 3000; 479999 are 2999, so 3000 + 1500 = 4500.
TEST(LogMel, FramesPadToWholeWindows) {
  struct Case {
    std::size_t samples, frames;
  } const cases[] = {{0, 1500},      {159, 1500},    {80000, 3000},
                     {240000, 3000}, {479999, 4500}, {480000, 4500}};
  for (auto c : cases) EXPECT_EQ(w::mel_content_frames(c.samples), c.frames) << c.samples;

  // Silence: every value ends at max(-10, -10 - 8) * 0.25 + 1.
  auto silent = w::compute_log_mel({}, 80, murmurline::tensor::cpu_device());
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->shape_text(), "[1, 80, 1500]");
  for (float v : silent->data) ASSERT_FLOAT_EQ(v, -1.5f);
}

TEST(LogMel, ConstantInputGivesEqualInteriorFramesAndFlooredPadding) {
  std::vector<float> dc(16000, 0.25f);
  auto mel = w::compute_log_mel(dc, 80, murmurline::tensor::cpu_device());
  ASSERT_TRUE(mel);
  const std::size_t frames = mel->shape[2];
  float mx = -100;
  for (float v : mel->data) mx = std::max(mx, v);
  for (std::size_t m = 0; m < 80; ++m) {
    const float* row = mel->data.data() + m * frames;
    // 16000 samples end at frame 100. Frame 0 and those from 95 on are left out, as their analysis
    // windows can reach past the signal.
    for (std::size_t i = 2; i < 95; ++i)
      ASSERT_NEAR(row[i], row[1], 1e-4) << "band " << m << " frame " << i;
    // The last frame is pure padding. It ends at the log floor of -10 or at 8 below the maximum,
    // whichever is higher; `mx` is already scaled by 0.25, so 8 becomes 2.
    EXPECT_FLOAT_EQ(row[frames - 1], std::max(-10.0f * 0.25f + 1.0f, mx - 2.0f));
  }
}

TEST(LogMel, UnsupportedBandCountIsRefused) {
  auto r = w::compute_log_mel(std::vector<float>(1000, 0.1f), 96, murmurline::tensor::cpu_device());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unsupported num_mel_bins: 96 (only 80 and 128 supported)");
}

TEST(LogMel, WorkerCountAndFilterShape) {
  // Rounded down to an even number and kept within 2 to 12: 7 gives 6, 13 and 32 give 12.
  const std::pair<unsigned, unsigned> cases[] = {{0, 2}, {1, 2},   {2, 2},  {7, 6},
                                                 {8, 8}, {13, 12}, {32, 12}};
  for (auto [cpus, workers] : cases) EXPECT_EQ(w::mel_worker_count(cpus), workers) << cpus;
  const auto& f80 = w::whisper_mel_filters_80();
  ASSERT_EQ(f80.size(), 80u * 201u);
  // The table is stored band by band, so the first 201 values are the lowest band, which has
  // weight in bin 1 alone.
  for (std::size_t k = 0; k < 201; ++k) EXPECT_EQ(f80[k] != 0.0f, k == 1) << k;
  EXPECT_EQ(w::whisper_mel_filters_128().size(), 128u * 201u);
}

}  // namespace
