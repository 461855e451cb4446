/*
 * Checks the YAML form of the settings on strings in memory, with no cache, commands or files
 * involved. `settings_yaml_text` writes a record and `parse_settings_yaml` reads it back, and most
 * tests run the two against each other or compare one with exact text. The reader checks types and
 * normalises some ids, but it neither clamps numbers nor migrates old values. The last tests cover
 * deep nesting, where skipped values and values that are read follow different limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "default_file.inc"
#include "settings/settings.hpp"
#include "settings/yaml_text.hpp"

namespace st = murmurline::settings;

TEST(SettingsFile, DefaultsGiveTheExactDefaultFile) {
  std::string text = st::settings_yaml_text(st::default_settings());
  // The comparison is byte for byte, so a change to a default, to the field order or to the
  // quoting rules shows here and needs the expected file updated too.
  EXPECT_EQ(text, kDefaultFile);
  EXPECT_EQ(text.size(), 1378u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 51);
  // And it reads back as the defaults.
  auto back = st::parse_settings_yaml(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, st::default_settings());
}

TEST(SettingsFile, EmptyDocumentsReadAsDefaultsWithoutTransformModel) {
  for (const char* text : {"", "# only a comment\n\n", "---\n", "   \n"}) {
    auto s = st::parse_settings_yaml(text);
    ASSERT_TRUE(s) << text << ": " << s.error();
    auto expected = st::default_settings();
    // Leaving out `transform_model` means unset, not default. Comparing the whole record shows
    // that it is the one field behaving this way.
    expected.transform_model.reset();
    EXPECT_EQ(*s, expected) << text;
  }
}

TEST(SettingsFile, ReadingRules) {
  using Check = std::function<void(const st::AppSettings&)>;
  struct Case {
    const char* yaml;
    const char* error;  // substring of the error, or nullptr for success
    Check check;
  };
  // As in the JSON form, `none` and an empty list fall back to this value, while another bare word
  // becomes a list with one item.
  const std::vector<std::string> paste = {"paste_at_cursor"};
  // Errors are matched by substring, and their columns count from 1: in `voice_threshold: 300` the
  // key, colon and blank take 17 characters, so the value is at column 18. Booleans must be
  // unquoted true or false words, so `yes` and `'true'` are refused while `TRUE` passes. A
  // threshold of 200 is kept, since it fits a u8 and clamping is not done here.
  const Case cases[] = {
      {"model: Whisper-Small\n", nullptr, [](auto& s) { EXPECT_EQ(s.model, "Whisper-Small"); }},
      {"theme: null\n", nullptr, [](auto& s) { EXPECT_EQ(s.theme, "null"); }},
      {"theme: ~\nlanguage: 12\nhotkey: true\n", nullptr,
       [](auto& s) {
         // For a required string field the plain scalar is taken as its text, so words that YAML
         // would read as null, a number or a boolean stay what was typed.
         EXPECT_EQ(s.theme, "~");
         EXPECT_EQ(s.language, "12");
         EXPECT_EQ(s.hotkey, "true");
       }},
      {"custom_model_name: 'null'\ncustom_model_url: ~\ncustom_model_path:\n", nullptr,
       [](auto& s) {
         // Optional fields do tell these apart: a quoted `null` is text, while a plain `~` or a
         // missing value leaves the field unset.
         EXPECT_EQ(s.custom_model_name, "null");
         EXPECT_FALSE(s.custom_model_url);
         EXPECT_FALSE(s.custom_model_path);
       }},
      {"transform_model: t5-base-grammar\n", nullptr,
       [](auto& s) { EXPECT_EQ(s.transform_model, "t5-mini-grammar"); }},
      {"transform_model: T5-Base-Grammar\n", nullptr,
       [](auto& s) { EXPECT_EQ(s.transform_model, "T5-Base-Grammar"); }},
      {"transform_model: null\n", nullptr, [](auto& s) { EXPECT_FALSE(s.transform_model); }},
      {"output_to: copy_to_clipboard\n", nullptr,
       [](auto& s) { EXPECT_EQ(s.output_to, std::vector<std::string>{"copy_to_clipboard"}); }},
      {"output_to: none\n", nullptr, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {"output_to: ''\n", nullptr, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {"output_to: []\n", nullptr, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {"output_to: [a, ~, 3]\n", nullptr,
       [](auto& s) {
         EXPECT_EQ(s.output_to, (std::vector<std::string>{"a", "~", "3"}));
       }},
      {"output_to: ~\n",
       "output_to: invalid type: unit value, expected a string or array of strings at line 1 "
       "column 12",
       nullptr},
      {"output_to: 5\n", "expected a string or array of strings", nullptr},
      {"output_to: [[a]]\n", "output_to[0]: invalid type: sequence, expected a string", nullptr},
      {"auto_copy: yes\n",
       "auto_copy: invalid type: string \"yes\", expected a boolean at line 1 column 12", nullptr},
      {"auto_copy: 'true'\n", "expected a boolean", nullptr},
      {"auto_copy: TRUE\n", nullptr, [](auto& s) { EXPECT_TRUE(s.auto_copy); }},
      {"voice_threshold: 200\n", nullptr, [](auto& s) { EXPECT_EQ(s.voice_threshold, 200); }},
      {"voice_threshold: 300\n",
       "voice_threshold: invalid value: integer `300`, expected u8 at line 1 column 18", nullptr},
      {"voice_threshold: 0x10\n", nullptr, [](auto& s) { EXPECT_EQ(s.voice_threshold, 16); }},
      {"voice_threshold: '5'\n", "invalid type: string \"5\", expected u8", nullptr},
      {"max_recording_time: null\nsilence_timeout: 7\n", nullptr,
       [](auto& s) {
         EXPECT_FALSE(s.max_recording_time);
         EXPECT_EQ(s.silence_timeout, 7u);
       }},
      {"max_recording_time: -1\n", "invalid value: integer `-1`, expected u32", nullptr},
      {"max_recording_time: 4294967296\n", "invalid value", nullptr},
      {"ui_scale_manual: 2\n", nullptr, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 2.0); }},
      {"ui_scale_manual: 1.5e0\n", nullptr, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 1.5); }},
      // Non-finite values are read as the default rather than poisoning every later save.
      {"ui_scale_manual: .nan\n", nullptr, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 1.0); }},
      {"ui_scale_manual: -.inf\n", nullptr, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 1.0); }},
      {"ui_scale_manual: big\n", "expected f64", nullptr},
      {"hotkey_aliases:\n  ctrl: Strg\n  ctrl: Control\n  shift: Umsch\n", nullptr,
       [](auto& s) {
         // A repeated alias takes the last value. Repeating a known top-level key is an error
         // instead, and repeating an unknown one is ignored.
         EXPECT_EQ(s.hotkey_aliases,
                   (std::map<std::string, std::string>{{"ctrl", "Control"}, {"shift", "Umsch"}}));
       }},
      {"hotkey_aliases:\n", nullptr, [](auto& s) { EXPECT_TRUE(s.hotkey_aliases.empty()); }},
      {"hotkey_aliases: [a]\n", "hotkey_aliases: invalid type: sequence, expected a map", nullptr},
      {"model: [a]\n", "model: invalid type: sequence, expected a string at line 1 column 8",
       nullptr},
      {"model: a\nmodel: b\n", "duplicate field `model`", nullptr},
      {"Model: x\nextra: [1, {a: b}]\nextra: 2\n", nullptr,
       [](auto& s) { EXPECT_EQ(s.model, st::kDefaultModel); }},
      {"a: 1\n---\nb: 2\n",
       "deserializing from YAML containing more than one document is not supported", nullptr},
      {"- model\n", "invalid type: sequence, expected struct AppSettings", nullptr},
      {"theme: &t light\nui_locale: *t\n", nullptr,
       [](auto& s) { EXPECT_EQ(s.ui_locale, "light"); }},
      {"theme: *nope\n", "unknown anchor", nullptr},
      {"theme: [\n", "at line", nullptr},
      {"language: en\nchinese_script: as_is\n", nullptr,
       [](auto& s) {  // migrations belong to the cache, not to the reader
         EXPECT_EQ(s.language, "en");
         EXPECT_EQ(s.chinese_script, "as_is");
       }},
  };
  for (const auto& c : cases) {
    auto s = st::parse_settings_yaml(c.yaml);
    if (c.error) {
      ASSERT_FALSE(s) << c.yaml;
      EXPECT_NE(s.error().find(c.error), std::string::npos) << c.yaml << " -> " << s.error();
    } else {
      ASSERT_TRUE(s) << c.yaml << " -> " << s.error();
      // `check` is an empty function in the error rows, so it may be called in this branch alone.
      c.check(*s);
    }
  }
}

TEST(SettingsFile, ModelIdRules) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Retired ids are recognised in any of the letter cases tried and replaced by the default, but
  // an id that is kept is returned unchanged, so `CUSTOM` is not lower-cased. A short `qwen3` is
  // replaced while `qwen3-asr-0.6b` stays.
  const Case cases[] = {
      {"MEDIUM", st::kDefaultModel},
      {"whisper-large-v3-turbo", st::kDefaultModel},
      {"Whisper-Large-V3-Turbo", st::kDefaultModel},
      {"distil-large-v3", st::kDefaultModel},
      {"large", st::kDefaultModel},
      {"qwen3", st::kDefaultModel},
      {"", st::kDefaultModel},
      {"small", st::kDefaultModel},
      {"qwen3-asr-0.6b", "qwen3-asr-0.6b"},
      {"parakeet-eou-120m", "parakeet-eou-120m"},
      {"custom", "custom"},
      {"CUSTOM", "CUSTOM"},
      {"hosted-anything", "hosted-anything"},
      {"distil-small.en", "distil-small.en"},
      {"PARAKEET-TDT-0.6B-V3", "PARAKEET-TDT-0.6B-V3"},
  };
  for (const auto& c : cases) EXPECT_EQ(st::normalize_model_id(c.in), c.out) << c.in;
  for (const char* legacy :
       {"t5-tiny-grammar", "t5-base-grammar", "coedit-large-grammar", "t5-efficient-tiny-grammar"})
    EXPECT_EQ(st::normalize_transform_model_id(legacy), "t5-mini-grammar");
  EXPECT_EQ(st::normalize_transform_model_id(""), "");
  // Old transform ids are matched with exact case, unlike model ids, so this spelling is not
  // mapped.
  EXPECT_EQ(st::normalize_transform_model_id("T5-Tiny-Grammar"), "T5-Tiny-Grammar");
}

// Text with line breaks is written as a literal block. The mark after `|` records the ending: `-`
// for no final newline, nothing for one, `+` for more. A 2 is added when the text starts with a
// blank or an empty line, as the indentation could not be worked out from it. So `"
// indented\nnext"` gets three blanks on its first line, two of indentation and one of its own.
TEST(SettingsFile, StringFormsRoundTrip) {
  struct Case {
    std::string value;
    std::string written;  // the text after "theme: "
  };
  // Text stays plain where it would read back as the same string. Single quotes guard what looks
  // like a null, boolean, number or YAML syntax, and a quote inside them is doubled, so `'q`
  // becomes `'''q'`. Control characters need double quotes, and so do multi-line texts in which a
  // line ends in a blank.
  const Case cases[] = {
      {"dark", "dark\n"},
      {"", "''\n"},
      {"null", "'null'\n"},
      {"~", "'~'\n"},
      {"True", "'True'\n"},
      {"yes", "'yes'\n"},
      {"OFF", "'OFF'\n"},
      {"12", "'12'\n"},
      {"012", "'012'\n"},
      {"-0", "'-0'\n"},
      {"0x1F", "'0x1F'\n"},
      {"0o17", "'0o17'\n"},
      {"0b101", "'0b101'\n"},
      {"1e3", "'1e3'\n"},
      {"1.5", "'1.5'\n"},
      {".NaN", "'.NaN'\n"},
      {"-.inf", "'-.inf'\n"},
      {" lead", "' lead'\n"},
      {"trail ", "'trail '\n"},
      {"a: b", "'a: b'\n"},
      {"a #b", "'a #b'\n"},
      {"a#b", "a#b\n"},
      {"- x", "'- x'\n"},
      {"-x", "-x\n"},
      {"it's", "it's\n"},
      {"'q", "'''q'\n"},
      {"#c", "'#c'\n"},
      {"---", "'---'\n"},
      {"key:", "'key:'\n"},
      {"ctrl+shift+space", "ctrl+shift+space\n"},
      {"grüße 日本", "grüße 日本\n"},
      {"esc\x1b", "\"esc\\e\"\n"},
      {"tab\there", "\"tab\\there\"\n"},
      {"line1\nline2", "|-\n  line1\n  line2\n"},
      {"line1\n", "|\n  line1\n"},
      {"line1\n\n", "|+\n  line1\n\n"},
      {"\n", "|2+\n\n"},
      {" indented\nnext", "|2-\n   indented\n  next\n"},
      {"a\n\nb", "|-\n  a\n\n  b\n"},
      {"blank \nbefore", "\"blank \\nbefore\"\n"},
      {"trailing\nblank ", "\"trailing\\nblank \"\n"},
      {"quote\"and\\", "quote\"and\\\n"},
  };
  for (const auto& c : cases) {
    auto s = st::default_settings();
    s.theme = c.value;
    // The same text is also tried as a map key, a map value and a list item, since quoting must
    // hold in each place. The `x` after it shows that a multi-line item ends where it should.
    s.hotkey_aliases = {{c.value, c.value}};
    s.output_to = {c.value, "x"};
    std::string text = st::settings_yaml_text(s);
    // The newline in front ties the match to the start of a line, which works because `theme` is
    // not the first key.
    EXPECT_NE(text.find("\ntheme: " + c.written), std::string::npos) << "[" << c.value << "]\n"
                                                                     << text;
    auto back = st::parse_settings_yaml(text);
    ASSERT_TRUE(back) << "[" << c.value << "] " << back.error() << "\n" << text;
    EXPECT_EQ(back->theme, c.value);
    EXPECT_EQ(back->hotkey_aliases, s.hotkey_aliases) << "[" << c.value << "]";
    EXPECT_EQ(back->output_to, s.output_to) << "[" << c.value << "]";
  }
}

TEST(SettingsFile, CollectionsAndNumbersAreWrittenInBlockForm) {
  auto s = st::default_settings();
  s.output_to = {};
  s.hotkey_aliases = {{"ctrl", "Strg"}, {"shift", "Umschalt"}};
  s.ui_scale_manual = 1.25;
  s.max_recording_time.reset();
  s.silence_timeout = 8;
  // The writer stores 255 as it is, beyond the limit of 100 that saves apply; fitting the type is
  // enough in this layer.
  s.voice_threshold = 255;
  std::string text = st::settings_yaml_text(s);
  EXPECT_NE(text.find("\nhotkey_aliases:\n  ctrl: Strg\n  shift: Umschalt\nauto_copy: true\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\noutput_to: []\n"), std::string::npos);
  EXPECT_NE(text.find("\nui_scale_manual: 1.25\n"), std::string::npos);
  EXPECT_NE(text.find("\nmax_recording_time: null\n"), std::string::npos);
  EXPECT_NE(text.find("\nsilence_timeout: 8\n"), std::string::npos);
  EXPECT_NE(text.find("\nvoice_threshold: 255\n"), std::string::npos);
  auto back = st::parse_settings_yaml(text);
  ASSERT_TRUE(back) << back.error();
  // An empty list does not survive a reading; everything else does.
  EXPECT_EQ(back->output_to, std::vector<std::string>{"paste_at_cursor"});
  // Puts back the one expected difference, so that the comparison below covers the remaining
  // fields.
  back->output_to = {};
  EXPECT_EQ(*back, s);
  // Not-finite values are still written in YAML's own words.
  s.ui_scale_manual = std::nan("");
  // Just the text is checked here: the reader turns `.nan` into the default scale, so this value
  // does not make the round trip.
  EXPECT_NE(st::settings_yaml_text(s).find("\nui_scale_manual: .nan\n"), std::string::npos);
}

namespace {
// Returns the opening characters followed by as many closing ones, so `nested(3)` is `[[[]]]`.
std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}
}  // namespace

// Files made by fault runs: flow collections nested far deeper than any setting needs. A
// known key fails at once; an unrecognised one is passed over at any depth, and what
// follows it keeps its lines and columns.
TEST(SettingsFile, DeeplyNestedValues) {
  // Deep enough that a reader calling itself once per bracket would need 200000 stack frames.
  constexpr std::size_t kDeep = 200000;
  struct Case {
    std::string yaml;
    const char* error;  // substring of the error, or nullptr for success
    const char* theme;  // expected theme on success
  };
  const Case cases[] = {
      {"theme: " + nested(kDeep) + "\n",
       "theme: invalid type: sequence, expected a string at line 1 column 8", nullptr},
      {"extra: " + nested(kDeep) + "\ntheme: light\n", nullptr, "light"},
      {"extra: " + nested(kDeep, '{', '}') + "\ntheme: light\n", nullptr, "light"},
      {"extra: [a, '[[', \"]]\", # ]\n  " + nested(kDeep) + ", {k: " + nested(kDeep) +
           "}]\ntheme: light\n",
       nullptr, "light"},
      {"{extra: " + nested(kDeep) + ", theme: light}\n", nullptr, "light"},
      {"extra:\n- " + nested(kDeep) + "\n- " + nested(kDeep) + "\nvoice_threshold: 300\n",
       "voice_threshold: invalid value: integer `300`, expected u8 at line 4 column 18", nullptr},
      {"extra: " + nested(kDeep) + "\n---\ntheme: light\n", "more than one document", nullptr},
      {"extra: " + nested(kDeep / 2) + "]]\n", "at line", nullptr},
      // Brackets that are text stay text.
      {"theme: |\n  " + nested(300) + "\n", nullptr, nullptr},
      {"theme: 'a " + nested(300) + "'\n", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto s = st::parse_settings_yaml(c.yaml);
    // The inputs run to 400000 characters and more, so messages show just the start of the text
    // and of the error.
    std::string head = c.yaml.substr(0, 40);
    if (c.error) {
      ASSERT_FALSE(s) << head;
      EXPECT_NE(s.error().find(c.error), std::string::npos)
          << head << " -> " << s.error().substr(0, 200);
    } else {
      ASSERT_TRUE(s) << head << " -> " << s.error().substr(0, 200);
      // Success rows without a theme only have to parse here; their exact text is compared after
      // the loop.
      if (c.theme) {
        EXPECT_EQ(s->theme, c.theme) << head;
      }
    }
  }
  // 300 levels would exceed the reader's nesting limit if they were structure, but as text they
  // come back unchanged. The literal block keeps its final newline, the quoted form has none.
  auto block = st::parse_settings_yaml("theme: |\n  " + nested(300) + "\n");
  EXPECT_EQ(block->theme, nested(300) + "\n");
  auto quoted = st::parse_settings_yaml("theme: 'a " + nested(300) + "'\n");
  EXPECT_EQ(quoted->theme, "a " + nested(300));
}

TEST(SettingsFile, NestingLimitAppliesToWhatIsRead) {
  // The two depths lie on either side of the limit: 128 levels are read without error, and the
  // 129th bracket, at column 129, is refused.
  for (std::size_t depth : {128u, 129u}) {
    murmurline::settings::yaml::Reader r(nested(depth));
    std::string error;
    // `depth` openings and as many closings need at least `2 * depth` steps, so 128 levels get 257
    // calls. The loop ends early at the first error.
    for (std::size_t k = 0; k < 2 * depth + 1 && error.empty(); ++k)
      if (auto e = r.next(); !e) error = e.error();
    EXPECT_EQ(error, depth <= murmurline::settings::yaml::Reader::kNestingLimit
                         ? ""
                         : "recursion limit exceeded at line 1 column 129")
        << depth;
  }
  murmurline::settings::yaml::Reader skipping(nested(1000) + "\n");
  // Skipping is not bound by the nesting limit, so 1000 levels pass here where reading them step
  // by step would be refused.
  EXPECT_TRUE(skipping.skip());
  EXPECT_TRUE(skipping.finish());
}
