/*
 * Checks the TDT recogniser from model folder to finished words, using small test networks with
 * scripted outputs. One group runs a second of audio through a loaded model and checks tokens,
 * times and the errors for bad outputs. A second group builds folders with model_dir to see which
 * vocabularies and file names are accepted. The last feeds hand-made tokens to the word grouping,
 * with no model at all. Since the networks are scripted, the audio matters mainly for its length,
 * which sets the number of encoder frames.
 */
#include "transcription/parakeet/tdt.hpp"

#include <gtest/gtest.h>

#include "support/testing.hpp"

namespace {

namespace pk = murmurline::transcription::parakeet;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

fs::path models(const std::string& name) { return mt::test_models_dir("parakeet") / name; }

pk::ParakeetTdtModel load(const std::string& name) {
  auto m = pk::ParakeetTdtModel::from_pretrained(models(name), {.intra_threads = 1});
  if (!m) ADD_FAILURE() << pk::fmt_parakeet_error(m.error());
  return std::move(*m);
}

// 16000 samples give 101 feature frames and 13 encoder frames in the stand-in.
std::vector<float> second_of_audio() {
  // At 160 samples a hop this is 100 + 1 feature frames, and 101 / 8 rounded up gives the 13
  // encoder frames. One encoder frame thus spans 8 * 160 = 1280 samples, the 0.08 s step in the
  // times expected below.
  std::vector<float> x(16000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * static_cast<float>(std::sin(i * 0.05));
  return x;
}

TEST(TdtRecogniser, ScriptedWordsTimestampsAndText) {
  const auto model = load("tdt_words");
  EXPECT_EQ(model.vocab_size, 10u);
  auto r = pk::parakeet_tdt_transcribe(model, second_of_audio(), 16000);
  ASSERT_TRUE(r.has_value()) << pk::fmt_parakeet_error(r.error());
  EXPECT_EQ(r->text, "Hello, world COVID 19 it's");
  // A word ends where the next token starts, so times are multiples of 0.08: "19" runs from frame
  // 6 to frame 10. The comma has no length because "world" starts on the same frame 1. In "it's"
  // both tokens start at 0.80, which is why the word ends at 0.81.
  struct W {
    const char* text;
    float start, end;
  };
  // "world" ends where the dropped <|nospeech|> token starts; "it" starts at encoder
  // frame 10 (0.8 s); the last token ends 0.01 s after its start.
  const W want[] = {{"Hello", 0.0f, 0.08f},  {",", 0.08f, 0.08f},  {"world", 0.08f, 0.24f},
                    {"COVID", 0.40f, 0.48f}, {"19", 0.48f, 0.80f}, {"it's", 0.80f, 0.81f}};
  // Fatal on a mismatch, since the loop indexes the words by the expected count.
  ASSERT_EQ(r->words.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r->words[i].text, want[i].text);
    EXPECT_NEAR(r->words[i].start, want[i].start, 1e-6) << want[i].text;
    EXPECT_NEAR(r->words[i].end, want[i].end, 1e-6) << want[i].text;
  }
}

TEST(TdtRecogniser, TenTokensPerFrameAtMost) {
  auto r = pk::parakeet_tdt_transcribe(load("tdt_cap"), second_of_audio(), 16000);
  ASSERT_TRUE(r.has_value()) << pk::fmt_parakeet_error(r.error());
  // Ten words from frame 0 and one from frame 1. Without the cap, a network that keeps emitting
  // tokens with no advance in time would hold the search on one frame.
  ASSERT_EQ(r->words.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r->words[i].start, 0.0f) << i;
  // The eleventh token is not decoded on frame 0: the search moved on to frame 1.
  EXPECT_EQ(r->words[10].text, "w10");
  EXPECT_NEAR(r->words[10].start, 0.08f, 1e-6);
}

TEST(TdtRecogniser, TiesNanAndDurations) {
  auto r = pk::parakeet_tdt_transcribe(load("tdt_ties"), second_of_audio(), 16000);
  ASSERT_TRUE(r.has_value()) << pk::fmt_parakeet_error(r.error());
  // A token tie goes to the higher id (y), a duration tie to 3: the next token comes from
  // frame 3; there NaN passes the maximum on to the next value (z); all-equal logits are
  // the blank.
  ASSERT_EQ(r->words.size(), 2u);
  EXPECT_EQ(r->text, "y z");
  // Three frames of 0.08 s: the duration chosen with y decides where z is looked for.
  EXPECT_NEAR(r->words[1].start, 0.24f, 1e-6);
}

TEST(TdtRecogniser, AllBlankGivesEmptyTranscript) {
  auto r = pk::parakeet_tdt_transcribe(load("tdt_blank"), second_of_audio(), 16000);
  ASSERT_TRUE(r.has_value()) << pk::fmt_parakeet_error(r.error());
  // A recording without any token is a success with empty text, not an error.
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->words.empty());
}

TEST(TdtRecogniser, RefusesWrongRateAndMalformedOutputs) {
  struct Case {
    const char* dir;
    unsigned rate;
    const char* error;
  };
  // The first row pairs a good model with a wrong rate; the others use the right rate with a
  // broken network. Those networks still load, and the fault shows only when they are run. The
  // last row compares just the prefix because the rest is the runtime's own wording.
  const Case cases[] = {
      {"tdt_words", 44100,
       "Audio processing error: Audio sample rate 44100 doesn't match expected 16000. Please "
       "resample your audio first."},
      {"tdt_bad_encoder", 16000, "Model error: Expected 3D encoder output, got shape: [1, 13]"},
      {"tdt_bad_state", 16000, "Model error: Failed to update state_h"},
      {"tdt_bad_logits", 16000, "Model error: Failed to extract logits"},
      {"tdt_renamed_output", 16000, "ONNX Runtime error: "},
  };
  for (const auto& c : cases) {
    auto r = pk::parakeet_tdt_transcribe(load(c.dir), second_of_audio(), c.rate);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_TRUE(pk::fmt_parakeet_error(r.error()).starts_with(c.error))
        << c.dir << ": " << pk::fmt_parakeet_error(r.error());
  }
}

// A model directory in a temp folder with the stand-in networks and the given files.
void model_dir(const fs::path& dir, const std::string& vocab,
               const char* encoder = "encoder-model.onnx",
               const char* decoder = "decoder_joint-model.onnx") {
  // An empty vocab or a null name leaves that file out, which is how the tests make incomplete
  // folders. The names only set what the copies are called; the networks are the same ones each
  // time.
  fs::create_directories(dir);
  if (!vocab.empty()) mt::write_text(dir / "vocab.txt", vocab);
  if (encoder) fs::copy_file(models("tdt_ties") / "encoder-model.onnx", dir / encoder);
  if (decoder) fs::copy_file(models("tdt_ties") / "decoder_joint-model.onnx", dir / decoder);
}

TEST(TdtLoading, VocabularyLines) {
  struct Case {
    const char* vocab;
    std::size_t size;  // 0: loading fails
    const char* error;
  };
  // The size is the highest id plus one: ids 0 and 7 give 8. In the second row the carriage return
  // is dropped and "+1" reads as 1, so the size is 2. A line without two fields is skipped, but a
  // bad id in a two-field line fails the load, even an empty one as in "a ". 4000000000 would fit
  // in 32 unsigned bits and is still refused, with a message of its own.
  const Case cases[] = {
      {"\u2581a 0\nb 7\n", 8, nullptr},  // gaps stay empty
      {"a 0\r\nlonely\na b c\n\nb +1\n", 2,
       nullptr},                        // one field, three fields, blank line skipped
      {"a 0\na 0\nb 0\n", 1, nullptr},  // a later line wins
      {"a -1\n", 0, "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a \n", 0,
       "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
      {"a 99999999999999999999\n", 0,
       "Config error: Invalid token ID in vocab: number too large to fit in target type"},
      {"a 4000000000\n", 0,
       "Config error: Invalid token ID in vocab: 4000000000 is above the largest supported id"},
      {"a\xFF 0\n", 0,
       "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    mt::TempDir tmp;
    model_dir(tmp / "m", c.vocab);
    auto m = pk::ParakeetTdtModel::from_pretrained(tmp / "m", {.intra_threads = 1});
    if (c.size == 0) {
      ASSERT_FALSE(m.has_value()) << c.vocab;
      EXPECT_TRUE(pk::fmt_parakeet_error(m.error()).starts_with(c.error))
          << pk::fmt_parakeet_error(m.error());
    } else {
      ASSERT_TRUE(m.has_value()) << c.vocab << ": " << pk::fmt_parakeet_error(m.error());
      EXPECT_EQ(m->vocab_size, c.size) << c.vocab;
    }
  }
  mt::TempDir tmp;
  model_dir(tmp / "m", "\u2581a 0\nb 7\n");
  auto m = pk::ParakeetTdtModel::from_pretrained(tmp / "m", {.intra_threads = 1});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->vocab[0], "\u2581a");
  // Id 3 lies in the gap between the two lines and reads as an empty string.
  EXPECT_EQ(m->vocab[3], "");
  EXPECT_EQ(m->vocab[7], "b");
}

TEST(TdtLoading, MissingAndMalformedFiles) {
  mt::TempDir tmp;
  const fs::path d = tmp.path();
  struct Case {
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  // Each row lacks or spoils one thing, so the message can be tied to it. "xencoder.onnx" shows
  // that a name must begin with "encoder", not merely contain it.
  const std::vector<Case> cases = {
      {[](const fs::path&) {}, "Config error: TDT model path must be a directory: "},
      {[](const fs::path& p) { model_dir(p, ""); }, "Config error: vocab.txt not found in "},
      {[](const fs::path& p) { model_dir(p, "a 0\n", nullptr); },
       "Config error: No encoder model found in "},
      {[](const fs::path& p) { model_dir(p, "a 0\n", "xencoder.onnx"); },
       "Config error: No encoder model found in "},
      {[](const fs::path& p) { model_dir(p, "a 0\n", "encoder-model.onnx", nullptr); },
       "Config error: No decoder_joint model found in "},
      {[](const fs::path& p) {
         model_dir(p, "a 0\n", nullptr);
         // The name is right and the content is not, so the file is chosen and the runtime is what
         // refuses it.
         mt::write_text(p / "encoder-model.onnx", "not a model");
       },
       "ONNX Runtime error: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh folder name per case; the first case creates nothing, so its path does not exist.
    const fs::path p = d / std::to_string(i++);
    c.make(p);
    auto m = pk::ParakeetTdtModel::from_pretrained(p, {.intra_threads = 1});
    ASSERT_FALSE(m.has_value()) << c.error;
    EXPECT_TRUE(pk::fmt_parakeet_error(m.error()).starts_with(c.error))
        << pk::fmt_parakeet_error(m.error());
  }
}

TEST(TdtLoading, FileChoice) {
  mt::TempDir tmp;
  const fs::path d = tmp.path();
  model_dir(d, "a 0\n", "encoder-model.onnx", "decoder_joint-model.int8.onnx");
  fs::copy_file(d / "encoder-model.onnx", d / "encoder.onnx");
  fs::copy_file(d / "decoder_joint-model.int8.onnx", d / "decoder_joint.onnx");
  // Both folders' candidates are valid names, so this is about rank: the "-model" names win over
  // the short ones, even when the decoder is the int8 file.
  EXPECT_EQ(pk::find_parakeet_encoder_file(d)->filename(), "encoder-model.onnx");
  EXPECT_EQ(pk::find_parakeet_decoder_file(d)->filename(), "decoder_joint-model.int8.onnx");

  mt::TempDir other;
  // With no preferred name present, another name that starts with "encoder" is taken, and the
  // model loads with it.
  model_dir(other.path(), "a 0\n", "encoder_v2-fp32.onnx");
  EXPECT_EQ(pk::find_parakeet_encoder_file(other.path())->filename(), "encoder_v2-fp32.onnx");
  EXPECT_TRUE(
      pk::ParakeetTdtModel::from_pretrained(other.path(), {.intra_threads = 1}).has_value());
}

TEST(TdtWords, GroupingAndJoining) {
  const std::string M = "\xE2\x96\x81";
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> words;
    std::string text;
  };
  // A leading mark or space starts a new word, and other pieces join the word before: "x" and "5"
  // give "x5", but " 19" stands alone. Exceptions are a comma, which is a word of its own joined
  // without a space, and a marked "-", which attaches to "well". A word that repeats its neighbour
  // is dropped whatever its case, so "the The" gives "the", but not across a comma. A piece with
  // only a space adds no word.
  const Case cases[] = {
      {{M + "Hello", ",", M + "world"}, {"Hello", ",", "world"}, "Hello, world"},
      {{M + "the", M + "The"}, {"the"}, "the"},
      {{M + "the", ",", M + "the"}, {"the", ",", "the"}, "the, the"},
      {{M + "it", "'s"}, {"it's"}, "it's"},
      {{M + "well", M + "-"}, {"well-"}, "well-"},
      {{M + "COVID", " 19"}, {"COVID", "19"}, "COVID 19"},
      {{M + "x", "5"}, {"x5"}, "x5"},
      {{M + "hello", "<unk>"}, {"hello<unk>"}, "hello<unk>"},
      {{M + "a", " ", M + "b"}, {"a", "b"}, "a b"},
  };
  for (const auto& c : cases) {
    std::vector<pk::TimedToken> tokens;
    float t = 0;
    for (const auto& p : c.pieces) {
      std::string text;
      // Turns the three-byte mark into a space, because the grouping works on token text with
      // plain spaces. For the mark plus "it" the token is " it".
      for (std::size_t i = 0; i < p.size();) {
        if (p.compare(i, 3, M) == 0) {
          text += ' ';
          i += 3;
        } else {
          text += p[i++];
        }
      }
      // Tokens follow each other without gaps: the first covers 0 to 0.08, the second 0.08 to
      // 0.16.
      tokens.push_back({text, t, t + 0.08f});
      t += 0.08f;
    }
    const auto words = pk::group_tokens_into_words(tokens);
    std::vector<std::string> got;
    for (const auto& w : words) got.push_back(w.text);
    EXPECT_EQ(got, c.words) << c.text;
    // Checked apart from the list, because joining decides the spaces: "Hello" and "," become
    // "Hello,".
    EXPECT_EQ(pk::join_words(words), c.text);
  }
}

}  // namespace
