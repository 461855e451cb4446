/*
 * Checks how a speech model is picked from graphics memory, ONNX Runtime availability and locale,
 * first as pure functions over tables and then as commands that read and write stored settings.
 * The command tests install an in-memory settings access, run a detection, and read the settings
 * back through the same access. That access is process-wide, so a test replaces it before it acts.
 * Locale variables are pinned while detection runs, because the script choice depends on them. Log
 * lines are asserted next to results, so a reworded message fails here too.
 */
#include "transcription/model_detection.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
using murmurline::settings::AppSettings;

namespace {

TEST(Recommendation, TierAndModelTable) {
  // The rows sit on both sides of the tier limits: 1999 is insufficient and 2000 low, 5999 is
  // medium and 6000 high, 7999 is high and 8000 premium. The language flag matters only in part of
  // the range: with ONNX Runtime it selects Qwen3 at 5999 and 6000 but not at 2000, and without
  // the runtime the 7000 row stays on distil-large-v3.
  struct Case {
    std::optional<std::uint32_t> mb;
    bool ort, non_english;
    const char* model;
    const char* tier;
    const char* reason;
  } cases[] = {
      {std::nullopt, true, false, "parakeet-eou-120m", "none",
       "No GPU detected - using Parakeet Lite 120M (runs on CPU)"},
      {1999, true, false, "parakeet-eou-120m", "insufficient",
       "Limited VRAM (1999 MB) - using Parakeet Lite 120M"},
      {2000, true, true, "parakeet-eou-120m", "low",
       "2000 MB VRAM - Parakeet Lite 120M for stable performance"},
      {4000, true, false, "parakeet-eou-120m", "medium",
       "4000 MB VRAM - Parakeet Lite 120M (Parakeet TDT needs 6GB+)"},
      {5999, true, true, "qwen3-asr-0.6b", "medium",
       "5999 MB VRAM + non-English system - Qwen3-ASR 0.6B (52 languages incl. Chinese)"},
      {6000, true, true, "qwen3-asr-0.6b", "high",
       "6000 MB VRAM + non-English system - Qwen3-ASR 0.6B (52 languages incl. Chinese)"},
      {7999, true, false, "parakeet-tdt-0.6b-v3", "high",
       "7999 MB VRAM - Parakeet TDT 0.6B (25 languages, highest accuracy)"},
      {8000, true, false, "parakeet-tdt-0.6b-v3", "premium",
       "8000 MB VRAM - Parakeet TDT 0.6B (25 languages, highest accuracy)"},
      {std::nullopt, false, true, "distil-large-v3", "none",
       "No GPU detected - using distil-large-v3 (smallest available model)"},
      {1000, false, false, "distil-large-v3", "insufficient",
       "Limited VRAM (1000 MB) - using distil-large-v3"},
      {3000, false, false, "distil-large-v3", "low",
       "3000 MB VRAM detected - distil-large-v3 for stable performance"},
      {5000, false, false, "distil-large-v3", "medium",
       "5000 MB VRAM detected - distil-large-v3 offers best speed/quality balance"},
      {7000, false, true, "distil-large-v3", "high",
       "7000 MB VRAM detected - distil-large-v3 recommended (turbo available in settings)"},
      {12000, false, false, "whisper-large-v3-turbo", "premium",
       "12000 MB VRAM detected - whisper-large-v3-turbo for maximum quality"},
  };
  for (auto& c : cases) {
    // Memory, runtime and language are all arguments, so the table does not depend on the hardware
    // that runs the test.
    auto r = tr::recommend_model_for_vram(c.mb, c.ort, c.non_english);
    EXPECT_EQ(r.model_id, c.model) << c.reason;
    EXPECT_STREQ(tr::vram_tier_name(r.vram_tier), c.tier) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    // A plain recommendation leaves this flag false; the detection commands tested further down
    // report it as true.
    EXPECT_FALSE(r.was_auto_detected);
  }
  // The whole string is compared, so key order counts: reason follows vram_tier, which an object
  // with sorted keys would not give. Missing memory is written as null, not left out.
  EXPECT_EQ(
      tr::recommend_model_for_vram(std::nullopt, false, false).to_json().dump(),
      R"j({"model_id":"distil-large-v3","vram_mb":null,"vram_tier":"none",)j"
      R"j("reason":"No GPU detected - using distil-large-v3 (smallest available model)","was_auto_detected":false})j");
}

TEST(Locale, EnglishAndSimplifiedChineseRules) {
  // The language must be exactly "en", alone or followed by a separator, so "eng" counts as
  // non-English. An absent locale is treated as English, while an empty string is not.
  const std::pair<std::optional<std::string>, bool> non_english[] = {
      {"en-US", false}, {"C", false},          {"POSIX", false}, {"c.utf8", false}, {"en", false},
      {"en_GB", false}, {std::nullopt, false}, {"", true},       {"de-DE", true},   {"eng", true}};
  for (auto& [l, want] : non_english)
    EXPECT_EQ(tr::is_non_english_locale(l), want) << l.value_or("none");

  // A script subtag outranks the region: zh-Hans-TW is simplified although zh-TW is not, and
  // zh-Hant-CN is traditional although zh-CN is not. The region alone is not enough either, as
  // de-CN shows, and "z" and "" check input shorter than the language code.
  const std::pair<std::optional<std::string>, bool> simplified[] = {
      {"zh-CN", true},  {"zh_SG", true},       {"zh-MY", true},       {"zh-Hans-TW", true},
      {"zh-TW", false}, {"zh-HK", false},      {"zh-Hant-CN", false}, {"z", false},
      {"", false},      {std::nullopt, false}, {"de-CN", false}};
  for (auto& [l, want] : simplified)
    EXPECT_EQ(tr::is_simplified_chinese_locale(l), want) << l.value_or("none");
}

TEST(Locale, ComesFromTheFirstSetVariable) {
  // Row one keeps the first LANGUAGE entry, drops the encoding and turns the underscore into a
  // hyphen: "zh_CN.UTF-8:en" gives "zh-CN". Row two passes over two empty variables and strips
  // "@euro". In row four the first entry of ":en_US" is empty, so LANGUAGE is passed over as a
  // whole and LANG supplies the answer.
  struct Case {
    std::optional<std::string> language, lc_all, lc_messages, lang;
    std::optional<std::string> want;
  } cases[] = {
      {"zh_CN.UTF-8:en", "de_DE.UTF-8", std::nullopt, std::nullopt, "zh-CN"},
      {"", "", "fr_FR@euro", "en_US.UTF-8", "fr-FR"},
      {std::nullopt, std::nullopt, std::nullopt, "C.UTF-8", "C"},
      {":en_US", std::nullopt, std::nullopt, "pt_BR", "pt-BR"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    // All four variables are controlled for each row, so a locale inherited from the shell cannot
    // reach the row that expects none.
    mt::EnvGuard a("LANGUAGE", c.language), b("LC_ALL", c.lc_all), d("LC_MESSAGES", c.lc_messages),
        e("LANG", c.lang);
    EXPECT_EQ(tr::user_locale(), c.want) << c.want.value_or("none");
  }
}

// Pins the locale for one scope. LANGUAGE, LC_ALL and LC_MESSAGES are read before LANG, so they
// have to be cleared or the value given here might not be the one used.
struct LocaleGuard {
  explicit LocaleGuard(const char* lang)
      : language("LANGUAGE", std::nullopt),
        all("LC_ALL", std::nullopt),
        messages("LC_MESSAGES", std::nullopt),
        lang_("LANG", lang) {}
  mt::EnvGuard language, all, messages, lang_;
};

TEST(AutoDetect, RunsOnceOnTheDefaultModel) {
  LocaleGuard locale("en_US.UTF-8");
  tr::set_settings_access(tr::memory_settings_access());
  LogCapture logs;
  auto first = tr::maybe_auto_detect_model();
  ASSERT_TRUE(first);
  // This machine has no GPU and does have ONNX Runtime.
  EXPECT_EQ((*first)["model_id"], "parakeet-eou-120m");
  EXPECT_EQ((*first)["was_auto_detected"], true);
  EXPECT_TRUE(logs.has("Model auto-detection: running detection (force_ort_redetect=false)"));
  EXPECT_TRUE(logs.has("Model auto-detection: GPU=None, VRAM=NoneMB, ORT=true"));
  EXPECT_TRUE(logs.has(
      "Model auto-detection: selected parakeet-eou-120m (tier: None, reason: No GPU detected - "
      "using Parakeet Lite 120M (runs on CPU))"));
  // Settings are loaded again to prove that the choice was stored and not just returned. The
  // script stays traditional because the locale is English.
  auto s = *tr::settings_access().load();
  EXPECT_EQ(s.model, "parakeet-eou-120m");
  EXPECT_TRUE(s.auto_detected_model);
  EXPECT_EQ(s.chinese_script, "traditional");

  // A skipped detection is a success holding JSON null, so callers must test for null as well as
  // for an error.
  auto second = tr::maybe_auto_detect_model();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
  EXPECT_TRUE(logs.has("Model auto-detection: skipping (already auto-detected)"));

  // Reset must restore the model and clear the flag together. Clearing the flag alone would leave
  // a non-default model without it, which is the state treated as a manual choice in the next
  // test.
  ASSERT_TRUE(tr::reset_model_detection());
  s = *tr::settings_access().load();
  EXPECT_EQ(s.model, "parakeet-tdt-0.6b-v3");
  EXPECT_FALSE(s.auto_detected_model);
  EXPECT_TRUE(logs.has("Model auto-detection: reset to defaults"));
}

TEST(AutoDetect, ManualChoiceIsKeptAndChineseLocaleSwitchesScript) {
  LocaleGuard locale("zh_CN.UTF-8");
  // The detection flag is left unset here: a model other than the default without that flag is
  // what counts as the user's own choice.
  AppSettings manual;
  manual.model = "whisper-large-v3-turbo";
  tr::set_settings_access(tr::memory_settings_access(manual));
  LogCapture logs;
  EXPECT_TRUE(tr::maybe_auto_detect_model()->is_null());
  EXPECT_TRUE(
      logs.has("Model auto-detection: skipping (user selected whisper-large-v3-turbo manually)"));
  EXPECT_EQ(tr::settings_access().load()->model, "whisper-large-v3-turbo");

  // Fresh settings remove the manual choice while the Chinese locale stays in force, so this time
  // detection runs and may also set the script.
  tr::set_settings_access(tr::memory_settings_access());
  auto r = tr::maybe_auto_detect_model();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ(tr::settings_access().load()->chinese_script, "simplified");
  EXPECT_TRUE(logs.has(
      "Model auto-detection: Simplified-Chinese locale - defaulting script to Simplified"));

  // Forced detection leaves the script alone and ignores the skip rules.
  AppSettings done;
  // With the flag set, the ordinary command would skip as already detected, so a result here shows
  // that forcing bypasses that rule.
  done.model = "qwen3-asr-0.6b";
  done.auto_detected_model = true;
  tr::set_settings_access(tr::memory_settings_access(done));
  auto f = tr::force_auto_detect_model();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["was_auto_detected"], true);
  // The stored model is compared with the returned one instead of a fixed name, so the check is
  // about the two agreeing.
  EXPECT_EQ(tr::settings_access().load()->model, (*f)["model_id"].get<std::string>());
  EXPECT_EQ(tr::settings_access().load()->chinese_script, "traditional");
}

TEST(AutoDetect, SettingsErrorsEndTheCommand) {
  // Load and update fail with different texts, so each error below tells which of the two calls
  // ended the command.
  tr::SettingsAccess broken;
  broken.load = []() -> std::expected<AppSettings, std::string> {
    return std::unexpected(std::string("unreadable"));
  };
  broken.update = [](auto&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("read-only"));
  };
  tr::set_settings_access(broken);
  EXPECT_EQ(tr::maybe_auto_detect_model().error(), "unreadable");
  // Forcing and resetting report the update error, not "unreadable", so a failing load does not
  // stop them first.
  EXPECT_EQ(tr::force_auto_detect_model().error(), "read-only");
  EXPECT_EQ(tr::reset_model_detection().error(), "read-only");
  // The recommendation still succeeds with both callbacks failing, so it must not come to depend
  // on readable settings.
  auto rec = tr::get_model_recommendation();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["was_auto_detected"], false);
}

}  // namespace
