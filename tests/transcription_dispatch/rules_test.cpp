// The dispatcher's pure rules: engine choice, the silence peak, the hallucination filter,
// Chinese conversion, end-of-utterance clean-up and the failure classes of the file command.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "transcription/parakeet/engine.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"
#include "transcription_dispatch/hosted.hpp"
#include "transcription_dispatch/text_filters.hpp"

namespace {
namespace tr = murmurline::transcription;
using tr::Backend;

// Matching is case-sensitive and Whisper takes whatever no other rule claims. The bare prefix
// "hosted-" is enough for the hosted service, while a known ONNX id with "-x" added is no longer
// known and falls through to Whisper.
TEST(DispatchRules, BackendByModelId) {
  const std::pair<const char*, Backend> cases[] = {
      {"hosted-", Backend::Hosted},
      {"hosted-fast", Backend::Hosted},
      {"Hosted-fast", Backend::Whisper},
      {"qwen3-asr-0.6b", Backend::Qwen3},  // although the catalogue marks it as ONNX
      {"qwen3-asr", Backend::Qwen3},
      {"custom", Backend::Onnx},
      {"Custom", Backend::Whisper},
      {"parakeet-tdt-0.6b-v3", Backend::Onnx},
      {"parakeet-eou-120m", Backend::Onnx},
      {"t5-mini-grammar", Backend::Onnx},
      {"parakeet-tdt-0.6b-v3-x", Backend::Whisper},
      {"whisper-large-v3-turbo", Backend::Whisper},
      {"", Backend::Whisper},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(tr::choose_backend(id), want) << id;
}

// The peak is the largest magnitude, so -0.0009 beats 0.0002 and the NaN between them is passed
// over. Empty input gives 0, which lies below the threshold.
TEST(DispatchRules, PeakIgnoresNaNAndTheThresholdPasses) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(tr::peak_of({}), 0.0f);
  std::vector<float> v{0.0002f, nan, -0.0009f};
  EXPECT_FLOAT_EQ(tr::peak_of(v), 0.0009f);
  // Negated to show that the magnitude is what is compared. The gate uses a strict "less than", so
  // a peak exactly at the threshold is not silence.
  std::vector<float> at{tr::kSilencePeakThreshold * -1.0f};
  EXPECT_FALSE(tr::peak_of(at) < tr::kSilencePeakThreshold);  // equal passes the gate
}

// After trimming, the text must consist entirely of the known phrases run together. "Current.
// Current." fails on its inner space, and "None." leaves a full stop that belongs to no phrase.
TEST(DispatchRules, SilenceHallucinations) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \n\t\r ", true},
      {"Current.", true},
      {"Current.Current.", true},
      {"None當前。", true},
      {"  當前。NoneCurrent.\n", true},
      {"Current. Current.", false},
      {"Current", false},
      {"None.", false},
      {"當前", false},
      {"none", false},
      {"Hello", false},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(tr::is_silence_hallucination(text), want) << text;
}

// Only the exact word "simplified" selects t2s. Text without a character in the Chinese ranges,
// such as kana, Hangul or Latin, comes back unchanged whatever script is asked for.
TEST(DispatchRules, ChineseConversionOnlyForTextInTheRanges) {
  EXPECT_STREQ(tr::chinese_conversion_config("simplified"), "t2s");
  EXPECT_STREQ(tr::chinese_conversion_config("Simplified"), "s2t");
  EXPECT_STREQ(tr::chinese_conversion_config("traditional"), "s2t");
  struct Case {
    const char* text;
    const char* script;
    const char* want;
  } cases[] = {
      {"这是中国", "traditional", "這是中國"},
      {"這是中國", "simplified", "这是中国"},
      {"这是中国", "Simplified", "這是中國"},  // any other value means Traditional
      {"ひらがなだけ", "simplified", "ひらがなだけ"},
      {"한국어 문장", "traditional", "한국어 문장"},
      {"Plain text", "simplified", "Plain text"},
      {"No speech detected", "traditional", "No speech detected"},
      {"Chinese 汉字 inside", "traditional", "Chinese 漢字 inside"},
      {"\xE3\x90\x80", "traditional", nullptr},  // U+3400, first code point of the range
  };
  for (const auto& c : cases) {
    // A null want marks a row that tests only the range check and claims nothing about the
    // converted text.
    if (!c.want) {
      EXPECT_TRUE(tr::contains_chinese(c.text));
      continue;
    }
    EXPECT_EQ(tr::convert_chinese_script(c.text, c.script), c.want) << c.text << " / " << c.script;
  }
  EXPECT_FALSE(tr::contains_chinese("\xE4\xB7\x80"));  // U+4DC0, between the two ranges
  // Japanese with kanji lies in the ranges and is converted as a whole.
  EXPECT_TRUE(tr::contains_chinese("日本語です"));
  // The kanji are treated like Chinese characters, so Japanese text does not survive the
  // conversion intact.
  EXPECT_NE(tr::convert_chinese_script("学校です", "traditional"), "学校です");
}

// The marker is removed, U+2581 becomes a space, runs of spaces shrink to one and the ends are
// trimmed. Then the first letter is capitalised and a full stop added unless the text already ends
// in punctuation. Text that is empty by then stays empty, without a full stop. Capitalising can
// lengthen the text, as one sharp s becomes "SS".
TEST(DispatchRules, EndOfUtteranceCleanUp) {
  const std::pair<const char*, const char*> cases[] = {
      {" hello\u2581world [EOU] ", "Hello world."},
      {"ok!", "Ok!"},
      {"[EOU]", ""},
      {"[EOU] [EOU]\u2581", ""},
      {"what?", "What?"},
      {"\u00DFtrasse", "SStrasse."},
      {"\u00E9t\u00E9", "\u00C9t\u00E9."},
      {"\u2581a\u2581\u2581b", "A b."},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(tr::parakeet::clean_eou_text(raw), want) << raw;
}

TEST(DispatchRules, MultipartBodyByteForByte) {
  const std::string b = tr::make_multipart_boundary();
  // Four groups of 16 lower-case hex digits and three hyphens make 4 * 16 + 3 = 67. The hyphens
  // stand at indexes 16, 33 and 50, where i % 17 is 16.
  ASSERT_EQ(b.size(), 67u);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i % 17 == 16)
      EXPECT_EQ(b[i], '-');
    else
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(b[i])) &&
                  !std::isupper(static_cast<unsigned char>(b[i])));
  }
  EXPECT_NE(tr::make_multipart_boundary(), b);
  const std::vector<std::uint8_t> wav{1, 2, 3};
  const std::string body = tr::build_multipart_body(b, wav);
  EXPECT_EQ(body,
            "--" + b +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n" +
                "Content-Type: audio/wav\r\n\r\n\x01\x02\x03\r\n--" + b + "--\r\n");
  // The boundary occurs twice, 2 * 67 = 134 bytes, and the fixed text takes 106, which gives 240.
  // With the 3 bytes of audio the body is 243 bytes long.
  EXPECT_EQ(body.size(), 240u + wav.size());
  EXPECT_EQ(tr::http_status_text(401), "401 Unauthorized");
  // A code without a known reason phrase still yields text, so an error message can always be
  // built from it.
  EXPECT_EQ(tr::http_status_text(599), "599 <unknown status code>");
}

}  // namespace
