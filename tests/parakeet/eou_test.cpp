/*
 * Checks the streaming recogniser that detects the end of an utterance, using small test models:
 * how it buffers audio, what it resets, how it loads and how close its features are to a numpy
 * script. The cases that listen for text build a loud-then-quiet signal and push it through feed,
 * which cuts it into pieces and ends with the closing call. The model object carries audio buffer,
 * encoder caches, decoder state and last token from call to call, so a recording has to be closed
 * or reset before the next one starts on the same model. The loading cases build their own folders
 * instead.
 */
#include "transcription/parakeet/eou.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "support/testing.hpp"

namespace {

namespace pk = murmurline::transcription::parakeet;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

// U+2581 marks the start of a word in SentencePiece vocabularies. This recogniser's text keeps the
// mark instead of turning it into a space, so the expected strings are built from it.
const std::string kA = "\u2581a";

fs::path models(const std::string& name) { return mt::test_models_dir("parakeet") / name; }

pk::ParakeetEouModel load(const std::string& name) {
  auto m = pk::ParakeetEouModel::from_pretrained(models(name), {.intra_threads = 1});
  if (!m) ADD_FAILURE() << pk::fmt_parakeet_error(m.error());
  return std::move(*m);
}

// Loud noise (the stand-in's "speech") for `loud` samples, then silence.
std::vector<float> audio(std::size_t loud, std::size_t quiet) {
  std::vector<float> x(loud + quiet, 0.0f);
  std::uint32_t seed = 99;
  for (std::size_t i = 0; i < loud; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives [0, 1), and
    // the rest maps that to [-0.3, 0.3). Seed 99 first becomes 1178692198, then 4604266 after the
    // shift, which gives a sample of about -0.135. The fixed seed makes equal arguments give equal
    // recordings.
    x[i] = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.6f;
  }
  return x;
}

// Feeds a recording the way the dispatcher does: pieces of 2560 samples, then the closing
// call. Returns the pieces' text and the closing call's text.
std::pair<std::string, std::string> feed(pk::ParakeetEouModel& m, const std::vector<float>& x) {
  std::string pieces;
  // The last piece may be short: 32000 samples make twelve full pieces and one of 1280. Without
  // the min, subspan would reach past the end of the vector.
  for (std::size_t i = 0; i < x.size(); i += 2560) {
    auto t = pk::parakeet_eou_transcribe_chunk(
        m, std::span(x).subspan(i, std::min<std::size_t>(2560, x.size() - i)), false);
    if (!t) {
      ADD_FAILURE() << pk::fmt_parakeet_error(t.error());
      // Stops without the closing call, so the model keeps what it was fed so far.
      return {};
    }
    pieces += *t;
  }
  // This call brings no samples, so whatever it returns comes from audio the model had already
  // buffered.
  auto last = pk::parakeet_eou_transcribe_chunk(m, {}, true);
  if (!last) ADD_FAILURE() << pk::fmt_parakeet_error(last.error());
  return {pieces, last.value_or("")};
}

TEST(EouStreaming, PiecesWaitForOneSecondAndTheBufferKeepsFourSeconds) {
  auto m = load("eou_speech");
  const auto silence = audio(0, 2560);
  // Six pieces hold 15360 samples, short of the 16000 in a second, so the encoder must not have
  // run yet; the seventh makes 17920 and starts it. Thirty pieces are 76800 samples, more than the
  // 64000 the buffer may hold, so the size check after the loop sees a buffer that had to drop
  // some.
  for (int call = 1; call <= 30; ++call) {
    auto t = pk::parakeet_eou_transcribe_chunk(m, silence, false);
    ASSERT_TRUE(t.has_value()) << pk::fmt_parakeet_error(t.error());
    EXPECT_EQ(*t, "");
    // The stand-in encoder counts the frames it was fed in cache_last_channel_len.
    if (call <= 6) {
      EXPECT_EQ(m.caches.last_channel_len, std::vector<std::int64_t>{0}) << call;
    } else if (call == 7) {
      EXPECT_GT(m.caches.last_channel_len[0], 0) << call;
    }
  }
  EXPECT_EQ(m.audio_buffer.size(), 64000u);
  // A piece without samples while less than a second is buffered changes nothing.
  pk::parakeet_eou_reset_stream(m);
  ASSERT_TRUE(pk::parakeet_eou_transcribe_chunk(m, silence, false).has_value());
  EXPECT_EQ(*pk::parakeet_eou_transcribe_chunk(m, {}, false), "");
  EXPECT_EQ(m.caches.last_channel_len, std::vector<std::int64_t>{0});
}

TEST(EouStreaming, SpeechInTheFirstSecondIsHeard) {
  auto m = load("eou_speech");
  // Only the newest 25 frames of the seventh piece would miss this.
  const auto [pieces, closing] = feed(m, audio(8000, 40000));
  // The noise ends inside the fourth piece, before the encoder first runs at the seventh. The text
  // can therefore only come from audio that waited in the buffer.
  EXPECT_NE(pieces.find(kA), std::string::npos) << pieces;
  EXPECT_EQ(closing, "");
}

TEST(EouStreaming, ClosingCallDoesNotFeedTheLastFramesAgain) {
  auto m = load("eou_speech");
  // Here the noise lasts to the very end, so a closing call that decoded the buffered tail again
  // would return its tokens a second time.
  const auto [pieces, closing] = feed(m, audio(32000, 0));
  EXPECT_NE(pieces.find(kA), std::string::npos);
  EXPECT_EQ(closing, "");
}

TEST(EouStreaming, NothingCarriesIntoTheNextRecording) {
  auto m = load("eou_speech");
  const auto first = feed(m, audio(32000, 0));
  // Text from the first recording shows that the decoder ran, so the checks below look at state
  // that had really changed and was reset.
  EXPECT_NE(first.first.find(kA), std::string::npos);
  EXPECT_TRUE(m.audio_buffer.empty());
  EXPECT_EQ(m.caches.last_channel_len, std::vector<std::int64_t>{0});
  // 1026 is the blank id that small vocabularies get in the loading test below, where a new model
  // also starts with its blank as last token.
  EXPECT_EQ(m.last_token, 1026);
  for (float v : m.state_h) ASSERT_EQ(v, 0.0f);
  // A silent recording right after a loud one stays silent.
  const auto second = feed(m, audio(0, 48000));
  EXPECT_EQ(second.first, "");
  EXPECT_EQ(second.second, "");
}

TEST(EouStreaming, EndOfUtteranceToken) {
  auto m = load("eou_marker");
  // In pieces "<EOU>" only ends the frame: three tokens, then nothing more.
  EXPECT_EQ(feed(m, audio(32000, 0)).first, kA + kA + kA);
  // A recording shorter than a second is heard by the closing call, which ends at the
  // marker with the decoder state zeroed.
  const auto [pieces, closing] = feed(m, audio(8000, 0));
  EXPECT_EQ(pieces, "");
  // 8000 samples make four pieces that together stay under one second, so the closing call has to
  // do all the decoding. The model is the one used above, so this also relies on the first closing
  // call having reset it.
  EXPECT_EQ(closing, kA + kA + kA + " [EOU]");
}

TEST(EouStreaming, MalformedEncoderOutputIsAnError) {
  auto m = load("eou_bad_cache");
  // Seven whole pieces, the fewest that pass one second, so the encoder gets to run. The length is
  // a multiple of 2560, which is why subspan needs no min here.
  const auto x = audio(0, 17920);
  std::optional<std::string> error;
  for (std::size_t i = 0; i < x.size() && !error; i += 2560) {
    auto t = pk::parakeet_eou_transcribe_chunk(m, std::span(x).subspan(i, 2560), false);
    if (!t) error = pk::fmt_parakeet_error(t.error());
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Model error: Failed to extract cache_len")) << *error;
  EXPECT_EQ(m.caches.last_channel_len,
            std::vector<std::int64_t>{0});  // caches replaced only as a whole
}

void write_tokenizer(const fs::path& path, std::size_t entries, bool with_eou) {
  nlohmann::json vocab = nlohmann::json::object();
  for (std::size_t i = 0; i < entries; ++i) vocab["t" + std::to_string(i)] = i;
  nlohmann::json added = nlohmann::json::array();
  // Id 7 is also the id of t7 when there are more than seven entries; the marker is to be found by
  // its content.
  if (with_eou) added.push_back({{"id", 7}, {"content", "<EOU>"}, {"special", true}});
  mt::write_text(
      path,
      nlohmann::json{{"model", {{"type", "WordLevel"}, {"vocab", vocab}, {"unk_token", "t0"}}},
                     {"added_tokens", added}}
          .dump());
}

TEST(EouLoading, SpecialIdsFromTheTokenizer) {
  struct Case {
    std::size_t entries;
    bool with_eou;
    std::uint32_t eou, blank;
  };
  // The larger blanks fit the number of vocabulary and added entries less one: 1026 gives 1025,
  // and 1200 plus the marker gives 1200. With 500 or 1000 entries the blank is 1026 instead.
  // Without a marker its id falls back to 1024.
  const Case cases[] = {{500, false, 1024, 1026},
                        {1026, false, 1024, 1025},
                        {1200, true, 7, 1200},
                        {1000, false, 1024, 1026}};
  for (const auto& c : cases) {
    mt::TempDir d;
    write_tokenizer(d / "tokenizer.json", c.entries, c.with_eou);
    fs::copy_file(models("eou_speech") / "encoder.onnx", d / "encoder.onnx");
    fs::copy_file(models("eou_speech") / "decoder_joint.onnx", d / "decoder_joint.onnx");
    auto m = pk::ParakeetEouModel::from_pretrained(d.path(), {.intra_threads = 1});
    ASSERT_TRUE(m.has_value()) << pk::fmt_parakeet_error(m.error());
    EXPECT_EQ(m->eou_id, c.eou) << c.entries;
    EXPECT_EQ(m->blank_id, c.blank) << c.entries;
    EXPECT_EQ(m->last_token, static_cast<std::int32_t>(c.blank));
    EXPECT_EQ(m->caches.last_channel.size(), 17u * 70 * 512);
    EXPECT_EQ(m->caches.last_time.size(), 17u * 512 * 8);
  }
}

TEST(EouLoading, MissingFiles) {
  mt::TempDir d;
  auto m = pk::ParakeetEouModel::from_pretrained(d.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(
      pk::fmt_parakeet_error(m.error()).starts_with("Config error: Failed to load tokenizer: "));
  write_tokenizer(d / "tokenizer.json", 10, true);
  fs::copy_file(models("eou_speech") / "encoder.onnx", d / "encoder.onnx");
  m = pk::ParakeetEouModel::from_pretrained(d.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(pk::fmt_parakeet_error(m.error()),
            "Config error: Missing ONNX files in " + d.path().string() +
                ". Expected encoder.onnx and decoder_joint.onnx");
  // decoder_joint.onnx is still absent, yet the error is about the tokenizer: that file is read
  // before the ONNX files are looked for.
  mt::write_text(d / "tokenizer.json", "{\"model\": 5}");
  m = pk::ParakeetEouModel::from_pretrained(d.path());
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(
      pk::fmt_parakeet_error(m.error()).starts_with("Config error: Failed to load tokenizer: "));
}

TEST(EouFeatures, MatchNumpyReference) {
  std::vector<float> x = audio(12000, 8000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += 0.05f * static_cast<float>(std::sin(i * 0.3));
  x[100] = std::nanf("");
  x[200] = INFINITY;
  mt::TempDir dir;
  {
    // The inner scope closes the stream, so the samples are on disk before Python opens the file.
    std::ofstream f(dir / "in.f32", std::ios::binary);
    f.write(reinterpret_cast<const char*>(x.data()),
            static_cast<std::streamsize>(x.size() * sizeof(float)));
  }
  murmurline::core::process::SpawnOptions opt;
  opt.argv = {"/usr/bin/python3",
              (mt::source_dir() / "scripts/reference/parakeet_features.py").string(), "eou",
              (dir / "in.f32").string(), (dir / "out.f32").string()};
  opt.capture_stdout = opt.capture_stderr = true;
  auto out = murmurline::core::process::run(opt);
  ASSERT_TRUE(out && out->status == 0) << (out ? out->err : out.error());
  const std::string raw = mt::read_text(dir / "out.f32");
  std::vector<float> ref(raw.size() / sizeof(float));
  std::memcpy(ref.data(), raw.data(), raw.size());

  const std::deque<float> buf(x.begin(), x.end());
  auto f = pk::compute_eou_features(pk::parakeet_eou_hann_window(),
                                    pk::parakeet_eou_mel_filterbank(), buf);
  ASSERT_TRUE(f.has_value());
  // For 20000 samples this is 20112 / 160 = 125, plus 1: 126 frames.
  EXPECT_EQ(f->frames, (x.size() + 512 - 400) / 160 + 1);
  // Fatal on a mismatch, because the loop below indexes both arrays by the reference's size.
  ASSERT_EQ(f->data.size(), ref.size());
  // Log-mel values span about -17 to +10; the float32 FFT differs from numpy's double one
  // mostly in near-silent frames.
  float worst = 0;
  for (std::size_t i = 0; i < ref.size(); ++i)
    worst = std::max(worst, std::abs(f->data[i] - ref[i]));
  EXPECT_LT(worst, 1e-2f);
}

}  // namespace
