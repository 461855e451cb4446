#include "transform/t5_grammar.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "commands/transform.hpp"
#include "models/catalogue.hpp"
#include "onnx/runtime.hpp"
#include "settings/settings.hpp"
#include "support/testing.hpp"
#include "tokenizer/tokenizer.hpp"

namespace fs = std::filesystem;
namespace t5 = murmurline::transform::t5_grammar;
namespace cmd = murmurline::commands::transform;
using murmurline::testing::read_text;
using murmurline::testing::TempHome;

namespace {

fs::path stand_ins() { return murmurline::testing::test_models_dir("t5") / "t5"; }

// The lookup result is dereferenced unchecked, so the catalogue must contain this id.
std::string repo() {
  return std::string(murmurline::models::lookup_model_descriptor("t5-mini-grammar")->repo_id);
}

// A temporary home whose hub cache holds the stand-in model under the catalogue's repository.
class GrammarModel : public ::testing::Test {
 protected:
  // The home member already exists when this runs, so settings read after the reset come from the
  // temporary home. Unloading matters as much, since a model left in memory would be used without
  // looking at the disk.
  void SetUp() override {
    murmurline::settings::reset_settings_cache_for_tests();
    cmd::unload_transform_model();
    snapshot = home.cache() / "huggingface/hub" / murmurline::models::hf_repo_dir_name(repo()) /
               "snapshots/main";
  }
  void TearDown() override {
    cmd::unload_transform_model();
    murmurline::settings::reset_settings_cache_for_tests();
  }
  // Whatever decoder is chosen is stored under the one name the loader expects. Installing again
  // overwrites the files but does not touch a model already in memory; that needs an unload.
  void install(const std::string& decoder = "init_decoder_model_quantized.onnx") {
    fs::create_directories(snapshot);
    for (const char* f : {"encoder_model_quantized.onnx", "tokenizer.json"})
      fs::copy_file(stand_ins() / f, snapshot / f, fs::copy_options::overwrite_existing);
    fs::copy_file(stand_ins() / decoder, snapshot / "init_decoder_model_quantized.onnx",
                  fs::copy_options::overwrite_existing);
  }
  // Changes only the stored setting. The model itself is looked up at the next transform or
  // preload.
  void select(const std::string& id) {
    auto ok = murmurline::settings::update_settings([&](auto& s) { s.transform_model = id; });
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }
  TempHome home;
  fs::path snapshot;
};

}  // namespace

TEST(T5Tokenizer, MatchesSentencePieceOracle) {
  auto tok = murmurline::tokenizer::Tokenizer::from_file(stand_ins() / "tokenizer.json");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  auto oracle = nlohmann::json::parse(read_text(stand_ins() / "oracle.json"));
  // An empty oracle would let the loop below pass without comparing anything.
  ASSERT_FALSE(oracle.empty());
  for (auto& [text, ids] : oracle.items()) {
    auto got = tok->encode(text, true);
    EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()),
              ids.get<std::vector<std::uint32_t>>())
        << text;
  }
}

// With k the characters that are not spaces and h the Han ones among them, text is skipped when 2h
// > k. For k = 4, h = 2 that is 4 > 4, false; for k = 5, h = 3 it is 6 > 5, true. Blank text has k
// = 0 and is not skipped. Characters are counted, not bytes.
TEST(T5Grammar, MajorityHan) {
  struct Case {
    const char* text;
    bool skip;
  } cases[] = {
      {"中文 ab", false},        // k = 4, h = 2: not more than half
      {"中文字 ab", true},       // k = 5, h = 3
      {"\xe3\x80\x80中", true},  // ideographic space counts for neither
      {"かな한글中", false},     // kana and Hangul count in k only
      {"   ", false},
      {"\xe3\x90\x80 x", false},  // U+3400 (extension A) is Han: 1 of 2
      {"\xe3\x90\x80\xe3\x90\x81 x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(t5::is_majority_han(c.text), c.skip) << c.text;
}

// The highest score wins, and on a tie the later index does: in 1, 5, 5, 2 the answer is 2, not 1.
// No scores at all give id 1, while a NaN anywhere is an error even if another score is larger.
TEST(T5Grammar, GreedyChoice) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> scores;
    std::int64_t id;
  } cases[] = {
      {{}, 1}, {{-3.f}, 0}, {{1.f, 5.f, 5.f, 2.f}, 2}, {{-1.f, -2.f}, 0}, {{0.f, 1.f, 9.f}, 2}};
  for (const auto& c : cases) EXPECT_EQ(*t5::greedy_next_id(c.scores), c.id);
  std::vector<float> with_nan{1.f, nan, 0.f};
  EXPECT_FALSE(t5::greedy_next_id(with_nan).has_value());
}

TEST_F(GrammarModel, CorrectsThroughTheModelAndKeepsItLoaded) {
  install();
  // Files on disk do not count as loaded; the first transform below loads them.
  EXPECT_EQ(*cmd::is_transform_model_loaded(), false);
  struct Case {
    std::string text, expected;
  } cases[] = {{"she go to the store", "she go to the store"},
               {"  we was happy  ", "we was happy"},
               {"", ""},      // only the appended </s>: the model ends at once
               {"   ", ""}};  // not a Han text, so it goes through the model
  for (const auto& c : cases) {
    // Each text runs with and without rules and must give the same result, so the rules have no
    // influence on this model's output.
    for (const auto& rules :
         {std::optional<std::string>(), std::optional<std::string>("be formal")}) {
      auto r = cmd::transform_text(c.text, rules);
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected) << "'" << c.text << "'";
    }
  }
  EXPECT_EQ(*cmd::is_transform_model_loaded(), true);
  // Mostly-Han text never reaches the model (and is not altered).
  EXPECT_EQ(*cmd::transform_text("中文字 ab", std::nullopt), "中文字 ab");

  // The loaded model stays in use without its files; another id that fails to load keeps it.
  fs::remove_all(snapshot);
  EXPECT_EQ(*cmd::transform_text("i has a cat", std::nullopt), "i has a cat");
  // This id is in the catalogue but has no files in the temporary home. The transform fails
  // instead of falling back to the loaded model, which nevertheless stays in memory.
  select("qwen3-asr-0.6b");
  auto other = cmd::transform_text("i has a cat", std::nullopt);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(
      other.error().rfind(
          "Transform error: Transform model 'qwen3-asr-0.6b' is not present on disk. Bundled=false",
          0),
      0u)
      << other.error();
  EXPECT_EQ(*cmd::is_transform_model_loaded(), true);

  EXPECT_TRUE(cmd::unload_transform_model()->is_null());
  // Unloading with nothing loaded succeeds too, and replies null just the same.
  EXPECT_TRUE(cmd::unload_transform_model()->is_null());
  EXPECT_EQ(*cmd::is_transform_model_loaded(), false);
}

TEST_F(GrammarModel, LoadErrors) {
  EXPECT_EQ(cmd::preload_transform_model().error(),
            "Preload error: Transform model 't5-mini-grammar' is not present on disk. "
            "Bundled=false, repo='" +
                repo() + "'");
  install();
  // With the other files still there the model counts as present, so the failure moves from the
  // presence check to loading the encoder.
  fs::remove(snapshot / "encoder_model_quantized.onnx");
  auto r = cmd::preload_transform_model();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Preload error: Failed to load encoder from " +
                                (snapshot / "encoder_model_quantized.onnx").string() + ": ",
                            0),
            0u)
      << r.error();
  install();
  ASSERT_TRUE(cmd::preload_transform_model().has_value());
  EXPECT_EQ(*cmd::is_transform_model_loaded(), true);

  // The grammar model is loaded by now, yet an unknown id is still an error of its own, distinct
  // from a known model that is missing on disk.
  select("whisper-large");
  EXPECT_EQ(cmd::transform_text("x", std::nullopt).error(),
            "Transform error: Transform model 'whisper-large' is not in the registry");
}

TEST_F(GrammarModel, BadDecoderOutputsEndInErrors) {
  struct Case {
    const char* decoder;
    const char* error_prefix;
  } cases[] = {{"decoder_nan.onnx", "Transform error: Failed to extract logits: score 7 is NaN"},
               {"decoder_no_positions.onnx", "Transform error: Failed to extract logits: "}};
  for (const auto& c : cases) {
    install(c.decoder);
    // A loaded model is reused, so without this the second case could run on the decoder of the
    // first.
    cmd::unload_transform_model();
    auto r = cmd::transform_text("she go to the store", std::nullopt);
    ASSERT_FALSE(r.has_value()) << c.decoder;
    // rfind with position 0 matches only at the start, which leaves the rest of the second message
    // open.
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
  }
}

TEST_F(GrammarModel, StopsAfterTheStepLimit) {
  install("decoder_never_ends.onnx");
  auto tok = murmurline::tokenizer::Tokenizer::from_file(stand_ins() / "tokenizer.json");
  std::vector<std::uint32_t> ids(t5::kMaxDecodeSteps, 5);
  std::string expected = tok->decode(ids, true);
  while (!expected.empty() && expected.front() == ' ') expected.erase(expected.begin());
  while (!expected.empty() && expected.back() == ' ') expected.pop_back();
  // Guards against an expected text so short that the comparison would say little about the limit.
  ASSERT_GT(expected.size(), 500u);
  EXPECT_EQ(*cmd::transform_text("hi", std::nullopt), expected);
}

TEST_F(GrammarModel, RuntimeMissingComesFirst) {
  install();
  // The flag never comes back: flip it in a child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the binary afresh for the child, so the parent's runtime flag is
  // untouched. The text is all Han and would normally skip the model, which shows that the runtime
  // check precedes even that shortcut. Exit code 0 also requires that no model was loaded.
  EXPECT_EXIT(
      {
        murmurline::onnx::mark_ort_unavailable();
        auto a = cmd::transform_text("中文字", std::nullopt);
        auto b = cmd::preload_transform_model();
        std::fprintf(stderr, "[%s] [%s]\n", a ? "ok" : a.error().c_str(),
                     b ? "ok" : b.error().c_str());
        std::exit(*cmd::is_transform_model_loaded() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0),
      "\\[Transform error: ONNX Runtime is not available - grammar correction disabled\\] "
      "\\[Preload error: ONNX Runtime is not available - cannot preload grammar model\\]");
}
