// The decoding pass: token choice, scores, special tokens, and the random draws it rests on.
#include "transcription/whisper/decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace t = murmurline::tensor;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
using whisper_test::copy_model;
using whisper_test::models;

// Ids in the small test vocabulary; they must match the tokenizer.json of the copied models.
constexpr std::uint32_t kHello = 32, kWorld = 33, kDot = 27, kEot = 48;
const std::vector<std::uint32_t> kPrompt = {49, 50, 53, 57};
const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Load errors and set-up errors come back through the same WhisperError, so a test can check
// either in one place. The loaded model is moved into the decoder.
std::expected<w::WhisperDecoder, w::WhisperError> decoder_for(const fs::path& dir) {
  auto m = w::load_whisper_model(dir, t::cpu_device());
  if (!m) return std::unexpected(m.error());
  return w::whisper_decoder_new(w::TakenModel{std::move(*m), 0}, 50, t::cpu_device());
}

// The value count must match the shape: 1 x 80 x 3000 needs 240000 values.
t::Tensor quiet_window(std::size_t frames = 3000) {
  return {{1, 80, frames}, std::vector<float>(80 * frames, -0.5f)};
}

// Rewrites the file in place, so use it on a copy in a temporary directory, and before
// decoder_for() reads that directory.
void edit_json(const fs::path& p, const std::function<void(nlohmann::json&)>& edit) {
  auto j = nlohmann::json::parse(mt::read_text(p));
  edit(j);
  mt::write_text(p, j.dump());
}

// Renames special tokens in a copied tokenizer.json ("" removes the token).
void rename_tokens(const fs::path& dir, const std::map<std::string, std::string>& renames) {
  edit_json(dir / "tokenizer.json", [&](nlohmann::json& j) {
    for (auto& [from, to] : renames) {
      auto& vocab = j["model"]["vocab"];
      // The id is copied before the entry is erased. The old name has to exist, since looking up
      // an absent key would insert a null id.
      const auto id = vocab[from];
      vocab.erase(from);
      // The name stands in both added_tokens and the vocabulary, and both must change together. A
      // removed token keeps its id under a placeholder such as <|gone<|translate|>|>, so the other
      // ids do not move.
      for (auto& a : j["added_tokens"])
        if (a["content"] == from) a["content"] = to.empty() ? "<|gone" + from + "|>" : to;
      vocab[to.empty() ? "<|gone" + from + "|>" : to] = id;
    }
  });
}

TEST(Decoding, ScriptedModelTranscribesAndScores) {
  for (const char* variant : {"scripted/st-f32", "scripted/gguf-q8_0"}) {
    SCOPED_TRACE(variant);
    auto dec = decoder_for(models() / variant);
    ASSERT_TRUE(dec) << dec.error().message;
    // The scripted model is nearly certain of each token, so a random draw at 0.6 picks the same
    // ones as the greedy choice at 0.0.
    for (double temp : {0.0, 0.6}) {
      auto r = w::whisper_decode(*dec, quiet_window(), temp);
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->tokens,
                (std::vector<std::uint32_t>{49, 50, 53, 57, kHello, kWorld, kDot, kEot}));
      EXPECT_EQ(r->text, " hello world.");
      EXPECT_LE(r->avg_logprob, 0.0);
      // An average above -0.01 means a typical token probability above about 0.99.
      EXPECT_GT(r->avg_logprob, -0.01);
      EXPECT_LT(r->no_speech_prob, 0.01);
      // NaN is unequal even to itself, so it needs isnan rather than EXPECT_EQ.
      EXPECT_TRUE(std::isnan(r->compression_ratio));
      EXPECT_EQ(r->temperature, temp);
    }
    auto text = w::whisper_decode_text_tokens(*dec, {49, 50, 53, 57, kHello, 60, kWorld, kEot});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, " hello world");  // timestamps and the special tokens are dropped
  }
}

TEST(Decoding, SuppressedTokensAreNeverChosen) {
  mt::TempDir tmp;
  copy_model("scripted/st-f32", tmp.path());
  edit_json(tmp.path() / "config.json", [](auto& j) { j["suppress_tokens"] = {kHello, kWorld}; });
  auto dec = decoder_for(tmp.path());
  ASSERT_TRUE(dec);
  for (double temp : {0.0, 1.0}) {
    auto r = w::whisper_decode(*dec, quiet_window(), temp);
    ASSERT_TRUE(r);
    // The first four tokens are the prompt, not choices of the model, so the check starts after
    // them.
    for (std::size_t i = 4; i < r->tokens.size(); ++i) {
      EXPECT_NE(r->tokens[i], kHello);
      EXPECT_NE(r->tokens[i], kWorld);
      // Timestamp ids, such as 60 in the test above, lie over 57 and must not be chosen either.
      EXPECT_LE(r->tokens[i], 57u);
    }
  }
}

TEST(Decoding, WithoutEndOfTextThePassStopsAtHalfTheTargetPositions) {
  mt::TempDir tmp;
  copy_model("random/st-f32", tmp.path());
  edit_json(tmp.path() / "config.json", [](auto& j) { j["suppress_tokens"] = {kEot}; });
  auto dec = decoder_for(tmp.path());
  ASSERT_TRUE(dec);
  auto r = w::whisper_decode(*dec, quiet_window(1500), 0.0);
  ASSERT_TRUE(r) << r.error().message;
  // The 4 prompt tokens plus 224 chosen ones; 224 is half of 448 target positions.
  EXPECT_EQ(r->tokens.size(), 228u);
  EXPECT_LT(r->avg_logprob, 0.0);
  EXPECT_GE(r->no_speech_prob, 0.0);
}

TEST(Decoding, SafetensorsAndGgufOfTheSameWeightsChooseTheSameTokens) {
  mt::TempDir a, b;
  copy_model("random/st-f32", a.path());
  copy_model("random/gguf-f32", b.path());
  // Both copies get the same limit, so a difference in config.json cannot make one pass stop
  // sooner than the other.
  for (auto* p : {&a, &b})
    edit_json(p->path() / "config.json", [](auto& j) { j["max_target_positions"] = 448; });
  auto da = decoder_for(a.path()), db = decoder_for(b.path());
  ASSERT_TRUE(da && db);
  auto window = quiet_window();
  // Temperature 0.0 takes the best token without a random draw, so only the weights and their
  // loading decide the result.
  auto ra = w::whisper_decode(*da, window, 0.0), rb = w::whisper_decode(*db, window, 0.0);
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->tokens, rb->tokens);
  // At least two tokens must follow the four of the prompt, so the equality above covers more than
  // the prompt and an immediate end.
  EXPECT_GT(ra->tokens.size(), 5u);
}

TEST(Decoding, SpecialTokensTheDecoderNeeds) {
  // Either name of the no-speech token is accepted and yields id 56, as a rename keeps the id. The
  // last case removes two tokens and expects the error to name <|startoftranscript|>, which fixes
  // which one is reported first.
  struct Case {
    std::map<std::string, std::string> renames;
    std::string error;  // empty: set-up succeeds
    std::uint32_t no_speech = 0;
  } const cases[] = {
      {{}, "", 56},
      {{{"<|nocaptions|>", "<|nospeech|>"}}, "", 56},
      {{{"<|nocaptions|>", ""}}, "unable to find any non-speech token"},
      {{{"<|translate|>", ""}}, "no token-id for <|translate|>"},
      {{{"<|endoftext|>", ""}}, "no token-id for <|endoftext|>"},
      {{{"<|notimestamps|>", ""}}, "no token-id for <|notimestamps|>"},
      {{{"<|startoftranscript|>", ""}, {"<|transcribe|>", ""}},
       "no token-id for <|startoftranscript|>"},
  };
  for (const auto& c : cases) {
    mt::TempDir tmp;
    copy_model("scripted/st-f32", tmp.path());
    rename_tokens(tmp.path(), c.renames);
    auto dec = decoder_for(tmp.path());
    if (c.error.empty()) {
      ASSERT_TRUE(dec) << dec.error().message;
      EXPECT_EQ(dec->no_speech, c.no_speech);
    } else {
      ASSERT_FALSE(dec);
      EXPECT_EQ(dec.error().message, c.error);
    }
  }
}

TEST(Sampling, WeightedDrawsAndTheirErrors) {
  w::ChaCha12 rng(w::kWhisperSeed);
  struct Case {
    std::vector<float> weights;
    const char* error;
  } const cases[] = {
      {{}, "No weights provided in distribution"},
      {{0.5f, kNaN}, "A weight is invalid in distribution"},
      {{0.5f, -0.1f}, "A weight is invalid in distribution"},
      {{0.0f, 0.0f}, "All weights are zero in distribution"},
  };
  for (const auto& c : cases) {
    auto r = w::weighted_sample(c.weights, rng);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  // Zero weights are valid beside a positive one but are never drawn, so index 2 is the only
  // possible result.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(*w::weighted_sample({0.0f, 0.0f, 2.0f, 0.0f}, rng), 2u);
  int ones = 0;
  // Index 1 holds 3 of the total weight 4, hence 0.75. The standard deviation over 4000 draws is
  // about 0.007, so 0.03 leaves ample room, and the fixed seed makes the count repeatable.
  for (int i = 0; i < 4000; ++i) ones += *w::weighted_sample({1.0f, 3.0f}, rng) == 1;
  EXPECT_NEAR(ones / 4000.0, 0.75, 0.03);

  // Every run starts from the same seed.
  w::ChaCha12 a(w::kWhisperSeed), b(w::kWhisperSeed);
  // A ChaCha block holds 16 words, so 40 draws also compare the move to the second and third
  // block.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(a.next_u32(), b.next_u32());
  std::array<std::uint8_t, 32> other = w::kWhisperSeed;
  // One flipped bit in the seed must already change the first draw.
  other[0] ^= 1;
  w::ChaCha12 c(w::kWhisperSeed), d(other);
  EXPECT_NE(c.next_u32(), d.next_u32());
}

// The block function with 20 rounds gives the published keystream of the all-zero key and nonce.
TEST(Sampling, ChaChaBlockFunctionKnownKeystream) {
  w::ChaCha12 z(std::array<std::uint8_t, 32>{}, 20);
  for (std::uint32_t want : {0xade0b876u, 0x903df1a0u, 0xe56a5d40u, 0x28bd8653u})
    EXPECT_EQ(z.next_u32(), want);
}

TEST(Sampling, ArgmaxInTheTotalOrderOfFloats) {
  // On a tie the last index wins, as in the first two cases. The order puts -NaN below -infinity,
  // -0.0 below 0.0 and NaN above everything, so {0.0, -0.0} gives 0 although the two compare
  // equal. Empty input also gives 0, which the caller cannot tell from a real first place.
  struct Case {
    std::vector<float> v;
    std::size_t want;
  } const cases[] = {
      {{1, 3, 2, 3}, 3}, {{-kInf, -kInf, -kInf}, 2}, {{5, -kInf, 4}, 0},
      {{1, kNaN, 7}, 1}, {{0.0f, -0.0f}, 0},         {{-kNaN, -kInf}, 1},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(w::argmax_total_order(c.v), c.want);
  // A vocabulary's worth, the largest twice and far apart: the later one.
  std::vector<float> logits(51866);
  // The filler runs from -500 to 496, so the two values of 1000 are the only maxima.
  for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % 997) - 500;
  logits[17] = logits[40000] = 1000;
  EXPECT_EQ(w::argmax_total_order(logits), 40000u);
}

TEST(DebugForm, FloatsAndRecord) {
  // The pairs mark where the notation switches: 0.0001 is still written out but 1e-5 is not, and
  // 9999999999999998.0 is but 1e16 is not. Whole numbers written out keep their ".0".
  const std::pair<double, const char*> floats[] = {
      {0.0, "0.0"},           {-0.25, "-0.25"},
      {1.0, "1.0"},           {1e-5, "1e-5"},
      {0.0001, "0.0001"},     {1e16, "1e16"},
      {1.5e16, "1.5e16"},     {123.456, "123.456"},
      {-1.25e-7, "-1.25e-7"}, {9999999999999998.0, "9999999999999998.0"},
      {std::nan(""), "NaN"},
  };
  for (auto [v, s] : floats) EXPECT_EQ(w::debug_f64(v), s);
  // The fields are filled by position, in the order in which the expected text names them. The
  // quotes and the newline check that the text is escaped.
  w::DecodingResult r{{49, 48}, "say \"hi\"\n", -0.5, 0.75, 0.2, std::nan("")};
  EXPECT_EQ(w::debug_form(r),
            "DecodingResult { tokens: [49, 48], text: \"say \\\"hi\\\"\\n\", avg_logprob: -0.5, "
            "no_speech_prob: 0.75, "
            "temperature: 0.2, compression_ratio: NaN }");
}

}  // namespace
