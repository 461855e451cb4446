// The built-in voice-activity model on real speech and silence, and its state handling.
#include "vad/vad_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "audio/samples.hpp"
#include "core/process.hpp"
#include "support/testing.hpp"
#include "vad/open_mic.hpp"

namespace {
using namespace murmurline::vad;
using murmurline::testing::TempDir;
using murmurline::testing::write_text;
namespace tx = murmurline::transcription;

// A file that cannot be read records a failure but does not stop the test: the caller gets an
// empty vector and runs on.
std::vector<float> load_16k(const std::filesystem::path& p) {
  auto buf = murmurline::audio::samples::read_wav_mono_16k(tx::WavFile{p});
  EXPECT_TRUE(buf) << p;
  return buf ? buf->to_vector() : std::vector<float>{};
}

// Gives one probability per whole 256-sample chunk and leaves out a shorter tail, so 600 samples
// give 2 values. The session keeps its state from chunk to chunk, so the results depend on the
// order and on what `s` has heard before.
std::vector<float> probabilities(VadSession& s, const std::vector<float>& audio) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 256 <= audio.size(); i += 256)
    out.push_back(vad_infer_chunk(s, open_mic::level_for_model(std::span(audio).subspan(i, 256))));
  return out;
}

// Share of chunks the model calls speech at 0.5.
double speech_share(const std::vector<float>& probs) {
  auto n = std::count_if(probs.begin(), probs.end(), [](float p) { return p >= 0.5f; });
  // Without chunks the share is 0.0; dividing 0 by 0 would give NaN, which fails every ordered
  // comparison.
  return probs.empty() ? 0.0 : static_cast<double>(n) / static_cast<double>(probs.size());
}

// Repeatable noise: the generator starts from a fixed number and relies on unsigned 32-bit
// wrap-around, so each run gets the same samples.
std::vector<float> quiet_noise(std::size_t n) {
  std::vector<float> v(n);
  std::uint32_t x = 12345;
  for (auto& s : v) {
    x = x * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 to just
    // under 1, and the rest maps that to about -0.001 to 0.001.
    s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.002f;
  }
  return v;
}

TEST(VadModel, BuiltInModelIsTheRecurrentVoiceModel) {
  auto s = create_vad_session();
  ASSERT_TRUE(s) << s.error();
  // An exact size, so replacing the embedded model means updating this number too.
  EXPECT_EQ(builtin_model().size(), 2327524u);
  for (auto name : {"input", "state", "sr"}) EXPECT_TRUE(s->session.has_input(name)) << name;
  for (auto name : {"output", "stateN"}) EXPECT_TRUE(s->session.has_output(name)) << name;
  EXPECT_EQ(s->state_shape, (std::vector<std::int64_t>{2, 1, 128}));
}

TEST(VadModel, RealSpeechScoresClearlyAboveSilence) {
  TempDir dir;
  auto jfk = load_16k(murmurline::testing::fixtures_dir() / "jfk.wav");
  ASSERT_GT(jfk.size(), 16000u * 5);

  // Synthetic speech of another voice: espeak-ng, then sox to 16 kHz mono.
  const auto raw = dir / "espeak.wav", wav = dir / "espeak16k.wav";
  // The test needs espeak-ng and sox on the machine: a failed launch or a non-zero exit fails it
  // instead of skipping it.
  auto said = murmurline::core::process::run(
      {.argv = {"espeak-ng", "-w", raw.string(), "Turn on the lights in the kitchen, please."}},
      std::nullopt, {});
  ASSERT_TRUE(said && said->status == 0);
  auto conv = murmurline::core::process::run(
      {.argv = {"sox", raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string()}},
      std::nullopt, {});
  ASSERT_TRUE(conv && conv->status == 0);
  auto espeak = load_16k(wav);

  const std::vector<float> zeros(16000 * 3, 0.0f);
  const auto noise = quiet_noise(16000 * 3);
  struct Case {
    const char* name;
    const std::vector<float>* audio;
  };
  // Chunks are levelled as the open-mic monitor levels them; speech must score far above.
  double silence_max = 0.0;
  float silence_mean = 0.0f;
  // The worse of the two silent clips sets the bar, separately for the share and the mean.
  for (const Case c : {Case{"zeros", &zeros}, Case{"quiet noise", &noise}}) {
    // Each clip gets its own session, so no state left by one clip colours the scores of the next.
    auto s = create_vad_session();
    ASSERT_TRUE(s);
    auto probs = probabilities(*s, *c.audio);
    silence_max = std::max(silence_max, speech_share(probs));
    // The 0.0f start value makes the sum a float; an int 0 would cut every partial sum down to a
    // whole number.
    silence_mean = std::max(silence_mean, std::accumulate(probs.begin(), probs.end(), 0.0f) /
                                              static_cast<float>(probs.size()));
  }
  for (const Case c : {Case{"jfk", &jfk}, Case{"espeak", &espeak}}) {
    auto s = create_vad_session();
    ASSERT_TRUE(s);
    auto pr = probabilities(*s, *c.audio);
    const double share = speech_share(pr);
    const float mean = std::accumulate(pr.begin(), pr.end(), 0.0f) / static_cast<float>(pr.size());
    // If no silent chunk reached 0.5, more than a tenth of the speech chunks must.
    EXPECT_GT(share, silence_max + 0.1) << c.name;
    EXPECT_GT(mean, 10 * silence_mean) << c.name;
  }
}

TEST(VadModel, SessionsStartFromZeroAndResetReturnsThere) {
  auto jfk = load_16k(murmurline::testing::fixtures_dir() / "jfk.wav");
  // Skips the first second and takes 40 whole chunks, 10240 samples.
  std::vector<float> part(jfk.begin() + 16000, jfk.begin() + 16000 + 256 * 40);
  auto a = create_vad_session(), b = create_vad_session();
  ASSERT_TRUE(a && b);
  const auto pa = probabilities(*a, part);
  // Exact equality of floats: two fresh sessions fed the same chunks must agree to the last bit.
  EXPECT_EQ(pa, probabilities(*b, part));
  EXPECT_NE(pa.front(), pa.back());  // the state carries context

  // After a reset the next probability is that of a fresh session.
  reset_vad_state(*a);
  // The chunk is levelled just as in probabilities(), otherwise the model would see other input
  // than it did for pa.front().
  EXPECT_EQ(vad_infer_chunk(*a, open_mic::level_for_model(std::span(part).first(256))), pa.front());
}

TEST(VadModel, FailedRunGivesZeroAndKeepsTheState) {
  murmurline::vad::testing::set_model_file(murmurline::testing::test_models_dir("vad") /
                                           "wrong_names.onnx");
  auto s = create_vad_session();
  // The model override is shared by the whole process, so it is cleared before the first assertion
  // that could leave the test early.
  murmurline::vad::testing::set_model_file(std::nullopt);
  ASSERT_TRUE(s) << s.error();
  // A non-zero fill tells a kept state apart from one that was reset to zeros.
  s->state.assign(s->state.size(), 0.25f);
  const std::vector<float> loud(256, 0.9f);
  EXPECT_EQ(vad_infer_chunk(*s, loud), 0.0f);
  EXPECT_TRUE(std::all_of(s->state.begin(), s->state.end(), [](float v) { return v == 0.25f; }));
}

TEST(VadModel, UnreadableModelIsASessionError) {
  TempDir dir;
  write_text(dir / "bad.onnx", "not a model");
  murmurline::vad::testing::set_model_file(dir / "bad.onnx");
  auto s = create_vad_session();
  murmurline::vad::testing::set_model_file(std::nullopt);
  ASSERT_FALSE(s);
  // Only the prefix is compared; the detail after it is left open.
  EXPECT_TRUE(s.error().starts_with("Failed to create VAD session: ")) << s.error();
}

}  // namespace
