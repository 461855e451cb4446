/*
 * Exercises the decoding half of the Qwen3-ASR engine, from prompt building to the joined text of
 * a long recording. The pure steps (token count, prompt layout, language hint, header parsing,
 * argmax) are checked against tables. The fixture tests then load small scripted models from disk
 * and run silent samples through encode and decode, so the text depends on which model directory
 * is loaded and not on the audio. Chunk-level calls take the language hint as an argument, while
 * the task-level ones take it from the process-wide settings, which the fixture sets to "auto"
 * before each test.
 */
#include "transcription/qwen3_asr/decode.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../transcription/log_capture.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace q3 = murmurline::transcription::qwen3_asr;
namespace mt = murmurline::testing;
namespace tr = murmurline::transcription;
namespace onnx = murmurline::onnx;

namespace {

// The ids equal those in the config text of the loader tests. The first end id and the pad id are
// both 30, and 32 is both an end id and the turn-closing id.
q3::SpecialTokens tokens() {
  q3::SpecialTokens st;
  st.eos_token_ids = {30, 32};
  st.pad_token_id = 30;
  st.im_start_token_id = 31;
  st.im_end_token_id = 32;
  st.audio_start_token_id = 33;
  st.audio_end_token_id = 34;
  st.audio_pad_token_id = 35;
  st.asr_text_token_id = 36;
  return st;
}

// Replaces the process-wide settings access with an in-memory one. The change outlasts the calling
// test, so a test that depends on the language must set it or use the fixture that does.
void use_language(const std::string& language) {
  murmurline::settings::AppSettings s;
  s.language = language;
  tr::set_settings_access(tr::memory_settings_access(s));
}

// Loads afresh on each call, so the handle starts with an empty hint cache and shares nothing with
// other cases. EXPECT_TRUE does not leave the function, hence the separate null return; the result
// must not be dereferenced after a failed load.
q3::Qwen3ModelHandle model(const std::string& name) {
  auto m = q3::load_qwen3_asr_from_dir(mt::test_models_dir("qwen3_asr") / name);
  EXPECT_TRUE(m) << m.error().message;
  if (!m) return nullptr;
  return std::make_shared<tr::ResidentModel<q3::Qwen3AsrModel>>(std::move(*m));
}

// 16000 zero samples are 1.0 s at 16 kHz, the duration that the retry warning prints.
std::vector<float> second() { return std::vector<float>(16000, 0.0f); }

std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace

TEST(Qwen3Prompt, AudioTokenCountFollowsTheEncoderStride) {
  // The expected counts fit 13 tokens for each full 100 frames plus the remainder divided by 8,
  // rounded up. For 150 frames that is 13 + ceil(50 / 8) = 13 + 7 = 20; dividing the whole length
  // by 8 would give 19, so this case catches a formula that ignores the 100-frame windows.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 0}, {1, 1}, {2, 1}, {3, 1}, {9, 2}, {100, 13}, {150, 20}, {199, 26}, {3000, 390}};
  for (auto [t, n] : cases) EXPECT_EQ(q3::qwen3_expected_audio_tokens(t), n) << t;
}

TEST(Qwen3Prompt, Layout) {
  using V = std::vector<std::int64_t>;
  // The audio pad id 35 appears as often as the second argument says, here twice, between the
  // audio start 33 and the audio end 34. The encoder's frames have to match these places in
  // number.
  EXPECT_EQ(q3::build_qwen3_prompt(tokens(), 2, std::nullopt),
            (V{31, 9125, 198, 32, 198, 31, 882, 198, 33, 35, 35, 34, 32, 198, 31, 77091, 198}));
  // A hint lengthens the assistant turn with 11528, the hint's own ids and the marker 36. The
  // model then continues straight with the transcript, which is why hinted output carries no
  // language header.
  EXPECT_EQ(q3::build_qwen3_prompt(tokens(), 1, V{5, 6}),
            (V{31, 9125, 198, 32, 198,   31,  882,   198, 33, 35,
               34, 32,   198, 31, 77091, 198, 11528, 5,   6,  36}));
}

TEST(Qwen3Output, LanguageHintFromSettings) {
  // Blank text and "auto" in either case mean no hint. The other values are trimmed, but the code
  // table is case-sensitive: " EN " becomes "EN" and stays so, while "en" becomes "English". A
  // region tag can also pass unchanged ("zh-HK") where a script tag is mapped ("zh-Hant"), and
  // unknown values are passed on as they are.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt}, {"auto", std::nullopt}, {" AUTO ", std::nullopt},
      {" EN ", "EN"},     {"en", "English"},      {"de", "German"},
      {"zh-HK", "zh-HK"}, {"zh-Hant", "Chinese"}, {"yue", "Cantonese"},
      {"fil", "Tagalog"}, {"xx", "xx"},           {"Swahili", "Swahili"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(q3::qwen3_language_hint(in), want) << in;
}

TEST(Qwen3Output, LanguageHeaderRemoved) {
  // The header may end in a newline, in the marker, or in nothing at all when a known language
  // name is directly followed by text. A bare "language" without a following space is no header
  // and stays. A header with nothing after it gives an empty string, not the language name.
  const std::pair<const char*, const char*> cases[] = {
      {"language EnglishHello world.", "Hello world."},
      {"language English\nHello", "Hello"},
      {"language <asr_text>Hi", "Hi"},
      {"language Xhosa", "Xhosa"},
      {"Hello", "Hello"},
      {"language", "language"},
      {"language Chinese<asr_text>你好<asr_text>", "你好"},
      {"language Korean\n", ""},
  };
  // Must exist before the parsing loop, since the count below covers all the inputs together:
  // exactly one of them may give the warning.
  LogCapture logs;
  for (auto [in, want] : cases) EXPECT_EQ(q3::parse_qwen3_asr_output(in), want) << in;
  EXPECT_EQ(
      logs.count(
          "Qwen3-ASR: unrecognised language prefix with no newline separator; raw output kept"),
      1u);
}

TEST(Qwen3Output, PostProcessingWithTheRealTokenizer) {
  // The model's raw output goes through the real vocabulary's byte-level decoder, special
  // tokens skipped, before the header is parsed.
  auto tok =
      murmurline::tokenizer::Tokenizer::from_file(mt::fixtures_dir() / "qwen3/tokenizer.json");
  // ASSERT and not EXPECT, because the tokenizer is dereferenced right below.
  ASSERT_TRUE(tok) << tok.error();
  const std::pair<const char*, const char*> cases[] = {
      {"language English\nHello, world!<|im_end|>", "Hello, world!"},
      {"language Chinese\n你好，世界。<|im_end|>", "你好，世界。"},
      {"<|im_start|>language German\nGrüße aus Köln<|endoftext|>", "Grüße aus Köln"},
  };
  for (auto [text, want] : cases) {
    // The markers in the text are turned into ids here and dropped again by decode, whose second
    // argument skips special tokens. The parser therefore sees plain text that still has its
    // header.
    auto ids = tok->encode(text, false);
    EXPECT_EQ(q3::parse_qwen3_asr_output(tok->decode(ids, true)), want) << text;
  }
}

TEST(Qwen3Output, ArgmaxOfTheLastStep) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> data;
    std::vector<std::int64_t> shape;
    std::int64_t want;
  };
  // The shape is [1, steps, vocab]. In the first case the 9 belongs to step 0, and the last step
  // {0, 1, 2} gives index 2. NaN never wins over a number, even over -1 after two infinities, and
  // a row of NaN or an empty vocabulary falls back to 0.
  const Case cases[] = {
      {{9, 0, 0, 0, 1, 2}, {1, 2, 3}, 2},  // earlier step ignored
      {{1, 5, 5}, {1, 1, 3}, 1},           // first of equal maxima
      {{nan, nan, nan}, {1, 1, 3}, 0},    {{-inf, -inf, nan, -1}, {1, 1, 4}, 3}, {{}, {1, 1, 0}, 0},
  };
  for (const auto& c : cases) {
    auto t = onnx::Tensor::f32(c.data, c.shape);
    ASSERT_TRUE(t) << t.error().message;
    auto got = q3::qwen3_argmax_last_logits(*t);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  const std::pair<std::vector<std::int64_t>, const char*> bad[] = {
      {{1, 0, 3}, "[1, 0, 3]"}, {{2, 1, 3}, "[2, 1, 3]"}, {{1, 3}, "[1, 3]"}};
  for (const auto& [shape, text] : bad) {
    // The element count follows the shape, so [1, 0, 3] gets an empty vector. Building the tensor
    // succeeds for each shape, which leaves the refusal to the argmax function.
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    auto t = onnx::Tensor::f32(std::vector<float>(n, 0.0f), shape);
    ASSERT_TRUE(t) << t.error().message;
    auto got = q3::qwen3_argmax_last_logits(*t);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              std::string("argmax: expected logits shape [1, T>=1, vocab], got ") + text);
  }
}

// Settings outlive a test, and one test below switches to "en". Resetting to "auto" in SetUp keeps
// the tests independent of their order.
class Qwen3Decode : public ::testing::Test {
 protected:
  void SetUp() override { use_language("auto"); }
};

TEST_F(Qwen3Decode, ChunkOutcomes) {
  struct Case {
    const char* dir;
    std::size_t samples, max_tokens;
    std::optional<std::string> hint;
    std::string text;  // or the error's beginning
    bool ok = true;
  };
  // The hinted "speech" case loses the "language English" header because the prompt already holds
  // it. "loop" never ends by itself, so its text repeats exactly max_tokens times. In "badframes"
  // 16000 samples give 100 mel frames and hence 13 expected tokens; a count that differs by one is
  // an error, not something to pad or cut.
  const Case cases[] = {
      {"speech", 16000, 512, std::nullopt, "language EnglishHello world."},
      {"speech_f16", 16000, 512, std::nullopt, "language EnglishHello world."},
      {"speech", 201, 512, std::nullopt, "language EnglishHello world."},
      {"speech", 16000, 512, "English", "Hello world."},
      // Fewer than 201 samples: no session runs, so even a broken encoder gives "".
      {"badframes", 200, 512, std::nullopt, ""},
      {"badframes", 16000, 512, std::nullopt,
       "Qwen3-ASR encoder produced 12 frames, expected 13 (mel_frames=100)", false},
      {"first_eos", 16000, 512, std::nullopt, ""},
      {"first_eos", 16000, 512, "English", ""},
      {"no_marker", 16000, 512, std::nullopt, ""},
      {"loop", 16000, 512, std::nullopt, repeat("Hello", 512)},
      {"loop", 16000, 4, std::nullopt, repeat("Hello", 4)},
      {"out_of_range", 16000, 512, std::nullopt, "decoder produced out-of-range token ID 45",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " " + std::to_string(c.samples) + " " + c.hint.value_or("-"));
    auto h = model(c.dir);
    ASSERT_NE(h, nullptr);
    auto got = q3::qwen3_asr_encode_decode(h->model, std::vector<float>(c.samples, 0.0f),
                                           c.max_tokens, c.hint);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.text);
    }
  }
}

TEST_F(Qwen3Decode, WarnsAtTheLimitAndWithoutTheMarker) {
  LogCapture logs;
  auto loop = model("loop");
  // The low limit of 7 keeps the run short and shows up in the message, which proves that the
  // argument and not a built-in limit is reported. Reaching the limit is a warning only: the call
  // still succeeds.
  ASSERT_TRUE(q3::qwen3_asr_encode_decode(loop->model, second(), 7, std::nullopt));
  EXPECT_TRUE(logs.has("Qwen3-ASR: max_tokens (7) reached without EOS"));
  auto eos = model("first_eos");
  ASSERT_TRUE(q3::qwen3_asr_encode_decode(eos->model, second(), 512, std::nullopt));
  EXPECT_TRUE(
      logs.has("Qwen3-ASR: no <asr_text> token in 1 output tokens; returning empty transcription"));
}

TEST_F(Qwen3Decode, HintTokensAreCached) {
  LogCapture logs;
  auto h = model("speech");
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(q3::qwen3_asr_encode_decode(h->model, second(), 512, "English"));
  // A second hint on the same model must add an entry and leave the one for "English" in place.
  ASSERT_TRUE(q3::qwen3_asr_encode_decode(h->model, second(), 512, "Xhosa"));
  EXPECT_EQ(h->model.language_prompt_cache.at("English"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(h->model.language_prompt_cache.at("Xhosa"),
            (std::vector<std::int64_t>{9}));  // unknown word
  // Two decodes used this hint, yet its tokenisation is logged once, so the second run took the
  // ids from the cache.
  EXPECT_EQ(logs.count("Qwen3-ASR: language hint English -> [1]"), 1u);
}

TEST_F(Qwen3Decode, TaskRetriesEmptyAutoChunksWithTheFallback) {
  LogCapture logs;
  // Without a hint this model's output lacks the marker and counts as empty. The retry puts
  // "English" and the marker into the prompt, and the same audio then yields text.
  auto got = q3::qwen3_asr_decode_task(second(), model("no_marker"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "Hello world.");
  EXPECT_TRUE(
      logs.has("Qwen3-ASR: auto-language decode returned empty for a 1.0s chunk; retrying with "
               "fallback language English"));

  // With a hint in force an empty chunk is final.
  use_language("en");
  // A second capture for the second half, so that the retry warning provoked above is kept apart
  // from the check that none appears here.
  LogCapture quiet;
  auto eos = q3::qwen3_asr_decode_task(second(), model("first_eos"));
  ASSERT_TRUE(eos) << eos.error();
  EXPECT_EQ(*eos, "");
  for (const auto& r : quiet.records())
    EXPECT_EQ(r.message.find("retrying"), std::string::npos) << r.message;
}

TEST_F(Qwen3Decode, TaskJoinsChunksAndStopsAtTheFirstError) {
  // 480001 samples: a full chunk and one of a single sample (empty, retried, still empty).
  auto got = q3::qwen3_asr_decode_task(std::vector<float>(480001, 0.0f), model("speech"));
  ASSERT_TRUE(got) << got.error();
  // The empty second chunk adds neither text nor a trailing space.
  EXPECT_EQ(*got, "Hello world.");

  // No samples at all is a success with empty text, not an error.
  auto none = q3::qwen3_asr_decode_task({}, model("speech"));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  auto bad = q3::qwen3_asr_decode_task(second(), model("out_of_range"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "decoder produced out-of-range token ID 45");
}
