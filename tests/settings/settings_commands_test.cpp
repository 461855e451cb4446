/*
 * Exercises the settings commands from the JSON a caller sends to the stored record, the settings
 * file, the queued calls and the window events. Four suite names stand for the one fixture, whose
 * `calls_` and `events_` collect side effects and whose home directory holds the file. A typical
 * case resets the cache, persists a known base record, drains `calls_`, runs a command and then
 * compares the record, the file text and what was recorded. The draining matters, because set-up
 * steps can record calls of their own. Full saves and patches read the same keys by different
 * rules, so their case tables are kept apart.
 */
#include <cmath>

#include "fixture.hpp"
#include "settings/available_models.hpp"
#include "settings/commands.hpp"
#include "settings/fields.hpp"
#include "settings/json_form.hpp"
#include "settings/sync.hpp"

namespace st = murmurline::settings;
using nlohmann::json;
using st::testing::SettingsFixture;

using SettingsJson = SettingsFixture;
using SaveSettings = SettingsFixture;
using SettingsPatch = SettingsFixture;
using SingleKeyCommands = SettingsFixture;

namespace {
// The refusal tables hold just the part of the message that follows these prefixes; the tests join
// the two before comparing, so a change to the wording in front is made here once.
const char* kSaveErr = "invalid args `settings` for command `save_settings`: ";
const char* kPatchErr = "invalid args `patch` for command `update_settings_patch`: ";
}  // namespace

// Looks at the raw text as well as the parsed value, because member order, spacing and the form
// `1.0` are lost once the text has become a plain `json` object.
TEST_F(SettingsJson, DefaultRecordText) {
  auto text = st::get_settings();
  ASSERT_TRUE(text) << text.error();
  // `rfind` with position 0 can match only at the very start, so a result of 0 means the text
  // begins with this prefix; a later occurrence would give `npos`.
  EXPECT_EQ(text->rfind(
                "{\"model\":\"parakeet-tdt-0.6b-v3\",\"language\":\"auto\",\"theme\":\"dark\",", 0),
            0u)
      << *text;
  // The fragments include their commas and neighbours on purpose: the first one proves that
  // `output_to` follows `auto_copy` directly, the last one that `mcp_server_enabled` closes the
  // object.
  for (const char* part :
       {"\"hotkey_aliases\":{},\"auto_copy\":true,\"output_to\":[\"paste_at_cursor\"],",
        "\"custom_model_name\":null,", "\"max_recording_time\":30,", "\"silence_timeout\":null,",
        "\"ui_scale_manual\":1.0,", "\"voice_threshold\":50,", "\"mcp_server_enabled\":false}"})
    EXPECT_NE(text->find(part), std::string::npos) << part;
  // Searching for a blank after a colon or comma works as a test of compactness as long as no
  // default string value contains these sequences itself.
  EXPECT_EQ(text->find("\": "), std::string::npos);  // compact
  EXPECT_EQ(text->find(", \""), std::string::npos);
  // 50 members, in the record's declaration order.
  auto parsed = nlohmann::ordered_json::parse(*text);
  // `ordered_json` keeps members as they were written, while plain `json` would sort them by name
  // and make the index checks below meaningless. Adding a field to the record changes this count,
  // and one placed before index 43 also shifts the positions checked below.
  ASSERT_EQ(parsed.size(), 50u);
  std::vector<std::string> keys;
  for (auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "model");
  EXPECT_EQ(keys[5], "hotkey_aliases");
  EXPECT_EQ(keys[43], "ui_scale_manual");
  EXPECT_EQ(keys.back(), "mcp_server_enabled");
}

// Every key of the record's list, each with a value of its own (none the default), goes
// through each form and comes back: settings.yaml, the pages' JSON, a patch made of that JSON,
// and the sync record, whose keys carry the record's values under the same names.
TEST(SettingsForms, EveryKeyComesBackFromEachForm) {
  // Starts from the defaults and changes each field by its type. The visitor hands out references,
  // so the assignments in the lambda land in `s` itself.
  st::AppSettings s;
  // The branches are chosen at compile time, and the `static_assert` depends on `T`, so it fires
  // only when a field has a type with no branch here. The numbers stay inside the accepted ranges,
  // 75 below the threshold's top of 100 and 1.25 between the scale's 0.5 and 2.0, so no reader
  // clamps them and breaks the comparison.
  st::detail::visit_fields(s, [](std::string_view name, auto& v) {
    using T = std::decay_t<decltype(v)>;
    // The field name in the value makes a mix-up of two string fields visible. The alias value is
    // cut to 12 characters, giving `v-hotkey_ali`, since the JSON readers shorten longer ones and
    // the record would not come back equal.
    const std::string own = "v-" + std::string(name);
    if constexpr (std::is_same_v<T, bool>)
      v = !v;
    else if constexpr (std::is_same_v<T, std::string> ||
                       std::is_same_v<T, std::optional<std::string>>)
      v = own;
    else if constexpr (std::is_same_v<T, std::optional<std::uint32_t>>)
      v = 7;
    else if constexpr (std::is_same_v<T, std::uint8_t>)
      v = 75;
    else if constexpr (std::is_same_v<T, double>)
      v = 1.25;
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
      v = {"clipboard", own};
    else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>)
      v = {{"ctrl", own.substr(0, 12)}};
    else
      static_assert(!sizeof(T), "give the new type a value here");
  });
  s.model = "whisper-small";  // ids the readers keep as they are
  s.ui_scale_mode = "manual";

  auto yaml = st::parse_settings_yaml(st::settings_yaml_text(s));
  ASSERT_TRUE(yaml) << yaml.error();
  EXPECT_EQ(*yaml, s);

  const json record = json::parse(st::serialize_app_settings(s));
  auto from_json = st::deserialize_app_settings(record);
  ASSERT_TRUE(from_json) << from_json.error();
  EXPECT_EQ(*from_json, s);

  auto patch = st::read_settings_patch(record);
  ASSERT_TRUE(patch) << patch.error();
  // The patch is applied to a fresh default record, not to `s`. Any key that the patch reader
  // drops therefore stays at its default and shows up as a difference.
  st::AppSettings patched;
  st::apply_patch_to_settings_cache(std::move(*patch), patched);
  EXPECT_EQ(patched, s);

  // Converting to the sync form may leave fields out, so the way back is compared with `synced`
  // and not with `s`, and the loop walks the keys of the sync map, not those of the record.
  const auto synced = st::sync::syncable_settings_from_app_settings(s);
  const json sync_map = st::sync::syncable_settings_to_json_map(synced);
  for (const auto& [key, value] : sync_map.items()) EXPECT_EQ(value, record[key]) << key;
  auto sync_back = st::sync::read_syncable_settings(sync_map);
  ASSERT_TRUE(sync_back) << sync_back.error();
  EXPECT_EQ(*sync_back, synced);
}

TEST_F(SettingsJson, NumberAndStringForms) {
  struct Case {
    double scale;
    const char* text;
  };
  // Whole numbers keep a `.0`, small values change to exponent form between 1e-5 and 1e-6, and
  // non-finite ones become `null`. Values such as 123.0 pass through unchanged, which shows that
  // the serializer does not clamp. The comma added to the searched text makes the match cover the
  // whole number, and needs the scale not to be the last member.
  const Case cases[] = {{1.0, "1.0"},      {0.5, "0.5"},     {1.25, "1.25"},
                        {2.0, "2.0"},      {1e16, "1e16"},   {1e-6, "1e-6"},
                        {1e-5, "0.00001"}, {123.0, "123.0"}, {std::nan(""), "null"},
                        {INFINITY, "null"}};
  for (const auto& c : cases) {
    auto s = st::default_settings();
    s.ui_scale_manual = c.scale;
    EXPECT_NE(
        st::serialize_app_settings(s).find(std::string("\"ui_scale_manual\":") + c.text + ","),
        std::string::npos)
        << c.text;
  }
  auto s = st::default_settings();
  s.transform_rules = "a\nb\"c\x1b\x01/\x7f\\é\t";
  s.hotkey_aliases = {{"ctrl", "Strg"}};
  s.output_to = {};
  const std::string text = st::serialize_app_settings(s);
  // The 0x7f byte stands in an ordinary literal between two raw ones, because raw literals do not
  // interpret escapes.
  EXPECT_NE(text.find(R"("transform_rules":"a\nb\"c\u001b\u0001/)"
                      "\x7f"
                      R"(\\é\t")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("hotkey_aliases":{"ctrl":"Strg"})"), std::string::npos);
  EXPECT_NE(text.find(R"("output_to":[])"), std::string::npos);
}

// A full save reads a whole record: keys that are missing take defaults, unknown keys are ignored,
// and out-of-range numbers that still fit their type are clamped before storing.
TEST_F(SaveSettings, ReadingAndNormalisation) {
  using Check = std::function<void(const st::AppSettings&)>;
  struct Case {
    json settings;
    Check check;
  };
  // The fallback for `output_to`. The bare word `none` and an empty array both end up as this
  // list, while any other bare string is wrapped in a list of its own and `none` inside an array
  // is kept as sent.
  std::vector<std::string> paste{"paste_at_cursor"};
  // Numbers are checked against their type first and clamped afterwards: a threshold of 255 fits a
  // u8 and is stored as 100, whereas 256 is refused in the next test. Scales of 0.1 and 3 become
  // 0.5 and 2.0.
  const std::vector<Case> cases = {
      {json::object(),
       [](auto& s) {
         auto d = st::default_settings();
         // `transform_model` is the exception to the rule for missing keys: it reads as unset,
         // although the default record does have a value for it.
         d.transform_model.reset();
         EXPECT_EQ(s, d);
       }},
      {json::array(), [](auto& s) { EXPECT_FALSE(s.transform_model); }},
      {json::array({"whisper-small", "de", "light"}),
       [](auto& s) {
         // An array is read by position in the record's declaration order, so three entries fill
         // model, language and theme, and the remaining fields take their defaults.
         EXPECT_EQ(s.model, "whisper-small");
         EXPECT_EQ(s.language, "de");
         EXPECT_EQ(s.theme, "light");
         EXPECT_EQ(s.hotkey, "ctrl+shift+space");
       }},
      {json{{"model", "small"}, {"hotkey", "Ctrl+Shift+Space"}},
       [](auto& s) {
         EXPECT_EQ(s.model, st::kDefaultModel);
         EXPECT_EQ(s.hotkey, "ctrl+shift+space");
         EXPECT_EQ(s.theme, "dark");
       }},
      {json{{"model", "PARAKEET-TDT-0.6B-V3"}, {"Theme", "light"}, {"junk", {1, 2}}},
       [](auto& s) {
         // A model id that is kept also keeps its letter case. Key names are matched exactly, so
         // `Theme` counts as unknown and the theme stays at its default.
         EXPECT_EQ(s.model, "PARAKEET-TDT-0.6B-V3");
         EXPECT_EQ(s.theme, "dark");
       }},
      {json{{"model", "Whisper-Large-V3-Turbo"}},
       [](auto& s) { EXPECT_EQ(s.model, st::kDefaultModel); }},
      {json{{"output_to", ""}}, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {json{{"output_to", "none"}}, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {json{{"output_to", json::array()}}, [&](auto& s) { EXPECT_EQ(s.output_to, paste); }},
      {json{{"output_to", "copy_to_clipboard"}},
       [](auto& s) { EXPECT_EQ(s.output_to, std::vector<std::string>{"copy_to_clipboard"}); }},
      {json{{"output_to", {"none"}}},
       [](auto& s) { EXPECT_EQ(s.output_to, std::vector<std::string>{"none"}); }},
      {json{{"voice_threshold", 255}}, [](auto& s) { EXPECT_EQ(s.voice_threshold, 100); }},
      {json{{"ui_scale_manual", 0.1}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 0.5); }},
      {json{{"ui_scale_manual", 3}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 2.0); }},
      {json{{"ui_scale_manual", 1}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 1.0); }},
      {json{{"ui_scale_mode", "Manual"}}, [](auto& s) { EXPECT_EQ(s.ui_scale_mode, "auto"); }},
      {json{{"ui_scale_mode", "manual"}}, [](auto& s) { EXPECT_EQ(s.ui_scale_mode, "manual"); }},
      {json{{"transform_model", "t5-base-grammar"}},
       [](auto& s) { EXPECT_EQ(s.transform_model, "t5-mini-grammar"); }},
      {json{{"transform_model", "T5-Base-Grammar"}},
       [](auto& s) { EXPECT_EQ(s.transform_model, "T5-Base-Grammar"); }},
      {json{{"transform_model", ""}}, [](auto& s) { EXPECT_EQ(s.transform_model, ""); }},
      {json{{"max_recording_time", nullptr}, {"hosted_api_key", "k"}},
       [](auto& s) {
         // An explicit null clears the limit, which differs from leaving the key out: the `{}`
         // case above keeps the default of 30.
         EXPECT_FALSE(s.max_recording_time);
         EXPECT_EQ(s.hosted_api_key, "k");
       }},
      {json{{"hotkey_aliases", {{" Ctrl ", "  Steuerung links  "}, {"alt", "   "}}}},
       [](auto& s) {
         // The key is trimmed and lower-cased to `ctrl`. The value is trimmed to `Steuerung links`
         // and then cut to its first 12 characters, `Steuerung li`. An alias whose value is blank
         // after trimming is dropped.
         EXPECT_EQ(s.hotkey_aliases,
                   (std::map<std::string, std::string>{{"ctrl", "Steuerung li"}}));
       }},
  };
  for (const auto& c : cases) {
    // Resetting clears the cache but not the file, so the previous case's record is still on disk.
    // The theme `light` from the positional case is back to `dark` in the following one because a
    // save replaces the whole record instead of merging.
    st::reset_settings_cache_for_tests();
    auto r = st::save_settings(c.settings);
    ASSERT_TRUE(r) << c.settings.dump() << ": " << r.error();
    EXPECT_EQ(*r, nullptr);
    auto stored = st::load_settings();
    ASSERT_TRUE(stored);
    c.check(*stored);
    st::reset_settings_cache_for_tests();  // and the file says the same
    EXPECT_EQ(*st::load_settings(), *stored) << c.settings.dump();
  }
  // Full saves emit no `settings-changed` event, in contrast to patches, which emit one each time
  // they succeed.
  EXPECT_EQ(settings_changed_events(), 0u);
}

TEST_F(SaveSettings, RefusedRecordsChangeNothing) {
  struct Case {
    json settings;
    const char* error;
  };
  json long_array = json::array();
  // One entry more than the record's 50 fields. The entries are nulls, which a string field like
  // `model` would refuse, yet the error expected is about the length, so the length is judged
  // before the contents.
  for (int i = 0; i < 51; ++i) long_array.push_back(nullptr);
  // An integer outside the range is an invalid value, while a number with a fraction is an invalid
  // type. 4294967296 is 2^32, the first integer that no longer fits a u32.
  const Case cases[] = {
      {json{{"voice_threshold", 256}}, "invalid value: integer `256`, expected u8"},
      {json{{"voice_threshold", -1}}, "invalid value: integer `-1`, expected u8"},
      {json{{"voice_threshold", 50.5}}, "invalid type: floating point `50.5`, expected u8"},
      {json{{"max_recording_time", 4294967296ull}},
       "invalid value: integer `4294967296`, expected u32"},
      {json{{"model", nullptr}}, "invalid type: null, expected a string"},
      {json{{"auto_copy", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {json{{"output_to", nullptr}}, "invalid type: null, expected a string or array of strings"},
      {json{{"output_to", {1}}}, "invalid type: integer `1`, expected a string"},
      {json{{"hotkey_aliases", nullptr}}, "invalid type: null, expected a map"},
      {json{{"hotkey_aliases", {{"ctrl", 5}}}}, "invalid type: integer `5`, expected a string"},
      {json{{"ui_scale_manual", nullptr}}, "invalid type: null, expected f64"},
      // The first bad member in byte-wise name order is the one reported.
      {json{{"voice_threshold", "x"}, {"auto_copy", 1}},
       "invalid type: integer `1`, expected a boolean"},
      {json("text"), "invalid type: string \"text\", expected struct AppSettings"},
      {json(nullptr), "invalid type: null, expected struct AppSettings"},
      {long_array, "invalid length 51, expected fewer elements in array"},
  };
  // A stored theme other than the default lets the file comparison below also catch a refused
  // record that was replaced by defaults.
  ASSERT_TRUE(st::save_settings(json{{"theme", "light"}}));
  const std::string before = file_text();
  calls_->take();
  for (const auto& c : cases) {
    auto r = st::save_settings(c.settings);
    ASSERT_FALSE(r) << c.settings.dump();
    EXPECT_EQ(r.error(), std::string(kSaveErr) + c.error);
  }
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(calls_->take().empty());
  // A record whose scale is not finite is sent as null; what comes back is refused as f64.
  auto s = st::default_settings();
  s.ui_scale_manual = std::nan("");
  EXPECT_EQ(st::save_settings(json::parse(st::serialize_app_settings(s))).error(),
            std::string(kSaveErr) + "invalid type: null, expected f64");
}

TEST_F(SaveSettings, UsageEventsCompareWithTheStoredRecord) {
  struct Case {
    json settings;
    std::vector<std::string> calls;
  };
  // A complete record in the form the pages receive it. Starting from it, a case differs from the
  // stored defaults in just the named keys; a sparse object would also unset `transform_model`.
  auto full = json::parse(*st::get_settings());
  // Copies `full` on each call, so changes made for one case do not leak into the next.
  auto with = [&](std::initializer_list<std::pair<const char*, json>> changes) {
    auto j = full;
    for (auto& [k, v] : changes) j[k] = v;
    return j;
  };
  // The calls are compared in order, with `flush` last in each row. A theme change adds nothing to
  // it, whereas a language or recording mode change adds `settings_saved`. The last row changes
  // the model and switches telemetry off, and gets no `settings_saved`.
  const std::vector<Case> cases = {
      {full, {"flush"}},
      {with({{"theme", "light"}}), {"flush"}},
      {with({{"language", "de"}}), {"settings_saved", "flush"}},
      {with({{"model", "qwen3-asr-0.6b"}, {"language", "de"}}),
       {"model_changed:qwen3-asr-0.6b", "settings_saved", "flush"}},
      {with({{"recording_mode", "open_mic"}}), {"settings_saved", "flush"}},
      {with({{"telemetry_enabled", false}, {"model", "custom"}}),
       {"model_changed:custom", "enqueue:telemetry_disabled", "flush"}},
  };
  for (const auto& c : cases) {
    st::reset_settings_cache_for_tests();
    // The events come from comparing the new record with the stored one, so the defaults must be
    // back in place before each case; otherwise the previous case's values would be the basis.
    ASSERT_TRUE(st::persist_settings(st::default_settings()));
    calls_->take();
    ASSERT_TRUE(st::save_settings(c.settings));
    EXPECT_EQ(calls_->take(), c.calls) << c.settings.dump();
  }
  // With the environment opt-out, "telemetry_disabled" is not queued behind the gate's back.
  calls_->opted_out = true;
  ASSERT_TRUE(st::persist_settings(st::default_settings()));
  calls_->take();
  ASSERT_TRUE(st::save_settings(with({{"telemetry_enabled", false}})));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"flush"});
  // Without a telemetry client nothing is queued or flushed.
  calls_->opted_out = false;
  calls_->client_set = false;
  ASSERT_TRUE(st::persist_settings(st::default_settings()));
  calls_->take();
  ASSERT_TRUE(st::save_settings(with({{"telemetry_enabled", false}})));
  EXPECT_TRUE(calls_->take().empty());
  // A stored file that cannot be read: no settings events, but the save goes through.
  calls_->client_set = true;
  // Dropping the cached record makes the save meet the broken file. With nothing readable to
  // compare against, the change to `custom` gives no `model_changed`, unlike in the table above.
  st::reset_settings_cache_for_tests();
  write_file("model: [\n");
  ASSERT_TRUE(st::save_settings(with({{"model", "custom"}})));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"flush"});
  EXPECT_EQ(st::load_settings()->model, "custom");
}

TEST_F(SettingsPatch, ValuesNullsAndClamps) {
  using Check = std::function<void(const st::AppSettings&)>;
  struct Case {
    json patch;
    Check check;
  };
  // Null in a patch depends on the field: it clears an optional one such as `custom_model_path`,
  // but leaves a required one such as `model` at its stored value. Clamping works as in a full
  // save, yet model ids are not normalised and an empty `output_to` stays empty.
  const std::vector<Case> cases = {
      {json{{"custom_model_path", nullptr}}, [](auto& s) { EXPECT_FALSE(s.custom_model_path); }},
      {json{{"model", nullptr}}, [](auto& s) { EXPECT_EQ(s.model, "whisper-tiny"); }},
      {json{{"max_recording_time", nullptr}}, [](auto& s) { EXPECT_FALSE(s.max_recording_time); }},
      {json{{"silence_timeout", 7}}, [](auto& s) { EXPECT_EQ(s.silence_timeout, 7u); }},
      {json{{"voice_threshold", 150}}, [](auto& s) { EXPECT_EQ(s.voice_threshold, 100); }},
      {json{{"ui_scale_manual", 3}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 2.0); }},
      {json{{"ui_scale_manual", 0.2}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 0.5); }},
      {json{{"ui_scale_manual", 1}}, [](auto& s) { EXPECT_EQ(s.ui_scale_manual, 1.0); }},
      {json{{"ui_scale_mode", "Manual"}}, [](auto& s) { EXPECT_EQ(s.ui_scale_mode, "auto"); }},
      {json{{"hotkey", "Ctrl+Shift+Space"}},
       [](auto& s) { EXPECT_EQ(s.hotkey, "ctrl+shift+space"); }},
      {json{{"hotkey", "ÄLT+X"}}, [](auto& s) { EXPECT_EQ(s.hotkey, "ält+x"); }},
      {json{{"model", "medium"}},
       [](auto& s) { EXPECT_EQ(s.model, "medium"); }},  // ids stored as sent
      {json{{"output_to", json::array()}}, [](auto& s) { EXPECT_TRUE(s.output_to.empty()); }},
      {json{{"hotkey_aliases", {{"  CTRL ", "  Linke Strg-Taste 1  "}, {"alt", "   "}}}},
       [](auto& s) {
         // The map is replaced and not merged, so the stored `shift` alias is gone. `Linke
         // Strg-Taste 1`, once trimmed, is cut after 12 characters to `Linke Strg-T`.
         EXPECT_EQ(s.hotkey_aliases,
                   (std::map<std::string, std::string>{{"ctrl", "Linke Strg-T"}}));
       }},
      {json::array({"whisper-base"}),
       [](auto& s) {
         // A short array patches the leading fields alone; the positions it does not reach keep
         // what was stored, where a full save would fill in defaults.
         EXPECT_EQ(s.model, "whisper-base");
         EXPECT_EQ(s.custom_model_path, "/models/x");
       }},
      {json::array(), [](auto& s) { EXPECT_EQ(s.model, "whisper-tiny"); }},
  };
  for (const auto& c : cases) {
    st::reset_settings_cache_for_tests();
    auto base = st::default_settings();
    // These three values differ from the defaults, so a field the patch left alone can be told
    // apart from one that was reset.
    base.model = "whisper-tiny";
    base.custom_model_path = "/models/x";
    base.hotkey_aliases = {{"shift", "Umsch"}};
    ASSERT_TRUE(st::persist_settings(base));
    auto reply = st::update_settings_patch(c.patch);
    ASSERT_TRUE(reply) << c.patch.dump() << ": " << reply.error();
    auto stored = st::load_settings_cached();
    c.check(stored);
    // The reply is the full record after the patch with its clamped values, not an echo of the
    // input: sending a threshold of 150 returns 100.
    EXPECT_EQ(*reply, st::serialize_app_settings(stored));
    EXPECT_EQ(file_text(), st::settings_yaml_text(stored)) << c.patch.dump();  // the file agrees
  }
}

TEST_F(SettingsPatch, RefusedPatchesChangeNothing) {
  json long_array = json::array();
  for (int i = 0; i < 51; ++i) long_array.push_back(nullptr);
  // A full save ignores unknown keys, but a patch refuses them and lists the names it knows. The
  // list has its own order, with `hotkey_aliases` at the end although the record has it at index
  // 5, so a new patch key must be added here at the matching place.
  const std::string all_keys =
      "one of `model`, `language`, `theme`, `output_format`, `hotkey`, `auto_copy`, `output_to`, "
      "`show_timestamps`, "
      "`compute_type`, `custom_model_name`, `custom_model_url`, `custom_model_path`, "
      "`custom_model_format`, "
      "`max_recording_time`, `show_hotkey_changer`, `show_realtime_preview`, "
      "`show_output_confirmations`, "
      "`show_copy_last_button`, `show_input_changer`, `show_model_switcher`, "
      "`show_transcription_speed`, "
      "`show_last_on_hover`, `remove_filler_words`, `use_numeric_digits`, "
      "`append_space_incomplete`, "
      "`json_metadata_template`, `telemetry_enabled`, `auto_detected_model`, `execution_provider`, "
      "`hosted_api_key`, `transform_enabled`, `transform_model`, `transform_rules`, "
      "`save_directory`, `ui_locale`, "
      "`recording_mode`, `silence_timeout`, `minimize_to_tray_on_close`, "
      "`tray_close_notice_shown`, "
      "`input_device`, `chinese_script`, `ui_scale_mode`, `ui_scale_manual`, "
      "`ui_scale_with_window`, "
      "`voice_threshold`, `cloud_sync_enabled`, `pending_cloud_model`, "
      "`pending_cloud_transform_model`, "
      "`mcp_server_enabled`, `hotkey_aliases`";
  struct Case {
    json patch;
    std::string error;
  };
  // The first row pairs a valid theme with an unknown key to show that a patch is taken whole or
  // not at all. A bare string for `output_to`, which a full save accepts, is refused here.
  const std::vector<Case> cases = {
      {json{{"theme", "light"}, {"colour", "red"}}, "unknown field `colour`, expected " + all_keys},
      {json{{"output_to", "copy_to_clipboard"}},
       "invalid type: string \"copy_to_clipboard\", expected a sequence"},
      {json{{"max_recording_time", -1}}, "invalid value: integer `-1`, expected u32"},
      {json{{"max_recording_time", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {json{{"voice_threshold", 256}}, "invalid value: integer `256`, expected u8"},
      {json{{"ui_scale_manual", "big"}}, "invalid type: string \"big\", expected f64"},
      {json{{"hotkey_aliases", {{"a", 1}}}}, "invalid type: integer `1`, expected a string"},
      {long_array, "invalid length 51, expected fewer elements in array"},
      {json(nullptr), "invalid type: null, expected struct SettingsPatch"},
      {json(true), "invalid type: boolean `true`, expected struct SettingsPatch"},
  };
  ASSERT_TRUE(st::load_settings());
  const std::string before = file_text();
  for (const auto& c : cases) {
    auto r = st::update_settings_patch(c.patch);
    ASSERT_FALSE(r) << c.patch.dump();
    EXPECT_EQ(r.error(), kPatchErr + c.error);
  }
  EXPECT_EQ(file_text(), before);
  // The cache is checked as well as the file, because a change made in memory before the refusal
  // would not show on disk.
  EXPECT_EQ(st::load_settings_cached(), st::default_settings());
  EXPECT_EQ(settings_changed_events(), 0u);
  EXPECT_TRUE(calls_->take().empty());
}

TEST_F(SettingsPatch, SideEffectsInOrder) {
  struct Case {
    json patch;
    std::vector<std::string> calls;
  };
  // The order is part of the expectation: server start, or model event, telemetry event and
  // general settings event, with the flush at the end. The server is started on a change from off
  // to on, not whenever the key is present.
  const std::vector<Case> cases = {
      {json::object(), {"flush"}},
      {json{{"mcp_server_enabled", true}}, {"ipc_start", "flush"}},
      {json{{"mcp_server_enabled", false}}, {"flush"}},  // unchanged: the server is not touched
      {json{{"model", "qwen3-asr-0.6b"}, {"language", "de"}, {"telemetry_enabled", false}},
       {"model_changed:qwen3-asr-0.6b", "enqueue:telemetry_disabled", "settings_saved", "flush"}},
      {json{{"recording_mode", nullptr}},
       {"flush"}},  // clearing what is already unset changes nothing
      {json{{"output_to", {"paste_at_cursor", "copy_to_clipboard"}}}, {"settings_saved", "flush"}},
  };
  for (const auto& c : cases) {
    st::reset_settings_cache_for_tests();
    ASSERT_TRUE(st::persist_settings(st::default_settings()));
    // The record lives on in the cache. With the file gone, its presence after the patch proves a
    // write, even for the empty patch.
    std::filesystem::remove(file());
    calls_->take();
    events_->clear();
    ASSERT_TRUE(st::update_settings_patch(c.patch)) << c.patch.dump();
    EXPECT_EQ(calls_->take(), c.calls) << c.patch.dump();
    EXPECT_TRUE(std::filesystem::exists(file())) << "every patch rewrites the file";
    // This must stop the test on failure, since the next two lines index the first event. The null
    // payload means that a listener has to fetch the record itself.
    ASSERT_EQ(settings_changed_events(), 1u);
    EXPECT_EQ(events_->named("settings-changed")[0].payload, nullptr);
    EXPECT_EQ(events_->named("settings-changed")[0].window, "");
  }
  // The log is read once after the loop and searched for the line left by the model and language
  // row.
  auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "murmurline_lib::settings [settings] patch applied: model=qwen3-asr-0.6b "
                      "language=de ui_locale=en"),
            lines.end());

  // Telemetry already off: no "telemetry_disabled". Turning the server off stops it.
  st::reset_settings_cache_for_tests();
  auto off = st::default_settings();
  off.telemetry_enabled = false;
  off.mcp_server_enabled = true;
  ASSERT_TRUE(st::persist_settings(off));
  calls_->take();
  ASSERT_TRUE(
      st::update_settings_patch(json{{"telemetry_enabled", false}, {"mcp_server_enabled", false}}));
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"ipc_stop", "flush"}));

  // A server that cannot start is logged; the patch still succeeds with the setting on.
  calls_->start_result = std::unexpected("ipc: failed to bind 127.0.0.1:1424: Address in use");
  auto r = st::update_settings_patch(json{{"mcp_server_enabled", true}});
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("\"mcp_server_enabled\":true"), std::string::npos);
  lines = log_lines();
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          "murmurline_lib::settings ipc: failed to start after settings patch: ipc: failed to bind "
          "127.0.0.1:1424: Address in use"),
      lines.end());
}

TEST_F(SettingsPatch, AFailedWriteKeepsTheChangeButReportsIt) {
  ASSERT_TRUE(st::load_settings());
  // A regular file takes the place of the configuration directory, so creating anything beneath it
  // fails with `Not a directory`. The record was loaded before the switch and is thus already in
  // the cache.
  murmurline::testing::write_text(home_.home() / "file", "x");
  murmurline::testing::EnvGuard config("XDG_CONFIG_HOME", (home_.home() / "file").string());
  calls_->take();
  auto r = st::update_settings_patch(json{{"theme", "light"}, {"mcp_server_enabled", true}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Not a directory"), std::string::npos) << r.error();
  // The patch turns the server on, yet no start is recorded: server calls, telemetry and the event
  // come after a successful write.
  EXPECT_TRUE(calls_->take().empty());
  EXPECT_EQ(settings_changed_events(), 0u);
  // Memory and disk differ from here on, as the new theme is served from the cache although the
  // write failed.
  EXPECT_NE(st::get_settings()->find("\"theme\":\"light\""), std::string::npos);
}

TEST_F(SingleKeyCommands, McpServerSwitch) {
  ASSERT_TRUE(st::persist_settings(st::default_settings()));
  calls_->take();
  EXPECT_EQ(*st::set_mcp_server_enabled(true), nullptr);
  // Unlike a patch, this command does not compare with the stored value, so repeating it starts
  // the server again and emits a second event.
  EXPECT_EQ(*st::set_mcp_server_enabled(true), nullptr);  // every call starts it
  EXPECT_EQ(calls_->take(), (std::vector<std::string>{"ipc_start", "ipc_start"}));
  EXPECT_EQ(settings_changed_events(), 2u);
  EXPECT_TRUE(st::load_settings()->mcp_server_enabled);
  ASSERT_TRUE(st::set_mcp_server_enabled(false));
  EXPECT_EQ(calls_->take(), std::vector<std::string>{"ipc_stop"});
  EXPECT_NE(file_text().find("\nmcp_server_enabled: false\n"), std::string::npos);

  // The setting is written before the start is attempted. A failing start is returned to the
  // caller, where a patch would merely log it, and it suppresses the event, but the file already
  // says `true`.
  calls_->start_result = std::unexpected("ipc: not initialized");
  events_->clear();
  EXPECT_EQ(st::set_mcp_server_enabled(true).error(), "ipc: not initialized");
  EXPECT_EQ(settings_changed_events(), 0u);
  EXPECT_NE(file_text().find("\nmcp_server_enabled: true\n"), std::string::npos);

  murmurline::testing::write_text(home_.home() / "file", "x");
  murmurline::testing::EnvGuard config("XDG_CONFIG_HOME", (home_.home() / "file").string());
  auto failed = st::set_mcp_server_enabled(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to save mcp_server_enabled: ", 0), 0u) << failed.error();
  // As with patches, the cache takes the new value even though saving failed.
  EXPECT_FALSE(st::load_settings()->mcp_server_enabled);
}

TEST_F(SingleKeyCommands, LanguageSetting) {
  EXPECT_EQ(*st::get_language_setting(), nullptr);
  // The locale is returned exactly as sent, without lower-casing or checking. Reading it twice,
  // with a cache reset between, covers both the cached record and the file.
  for (const char* locale : {"EN", "en-GB", "de", ""}) {
    ASSERT_EQ(*st::save_language_setting(locale), nullptr);
    EXPECT_EQ(*st::get_language_setting(), json(locale));
    st::reset_settings_cache_for_tests();
    EXPECT_EQ(*st::get_language_setting(), json(locale)) << "stored in the file";
  }
  EXPECT_EQ(settings_changed_events(), 0u);
  write_file("ui_locale: [\n");
  st::reset_settings_cache_for_tests();
  // An unreadable file is reported as an error, so callers can tell it from the null that means no
  // locale has been stored.
  EXPECT_FALSE(st::get_language_setting());
}

TEST_F(SingleKeyCommands, AvailableModels) {
  const std::string a = st::get_available_models().dump();
  EXPECT_EQ(a, st::get_available_models().dump());
  auto list = st::get_available_models();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["value"], "medium");
  EXPECT_EQ(list[0]["size_mb"], 444);
  EXPECT_EQ(list[0]["min_vram"], 1.5);
  EXPECT_EQ(list[1]["value"], "large");
  EXPECT_EQ(list[1]["label"], "Large-v3-Turbo GGUF Quantized (476MB)");
  // `json` objects sort their keys, so `description` opens an entry and `value` closes it. The
  // text checks below rely on that order.
  EXPECT_EQ(a.substr(0, 15), "[{\"description\"");
  EXPECT_NE(a.find("\"min_vram\":2.0,\"quality\":\"Excellent "
                   "(quantized)\",\"recommended_gpu\":\"RTX 3060+\","
                   "\"size_mb\":476,\"speed\":\"~10-15x realtime\",\"value\":\"large\"}]"),
            std::string::npos)
      << a;
  auto medium = st::available_model_entry(st::WhisperModelSize::Medium);
  EXPECT_EQ(medium.model_filename, "model-q4k.gguf");
  EXPECT_EQ(medium.download_url, "https://huggingface.co/" + medium.model_name);
  // Compares just the part from the slash onwards, so the owner in front of it is left open.
  EXPECT_EQ(medium.model_name.substr(medium.model_name.find('/')), "/whisper-medium-GGUF");
}

TEST_F(SingleKeyCommands, TheHostedKeyIsNeverLogged) {
  const std::string key = "sk-very-secret-4711";
  ASSERT_TRUE(st::save_settings(json{{"hosted_api_key", key}, {"language", "de"}}));
  // The scale of 9 is out of range, which takes the patch through clamping while it carries the
  // key.
  ASSERT_TRUE(
      st::update_settings_patch(json{{"hosted_api_key", key + "x"}, {"ui_scale_manual", 9}}));
  ASSERT_TRUE(st::set_mcp_server_enabled(true));
  // The key stands shortly before the broken line, so an error message that quoted the surrounding
  // text would put it in the log.
  write_file("hosted_api_key: " + key + "\nui_scale_manual: .nan\nbroken: [\n");
  st::reset_settings_cache_for_tests();
  (void)st::load_settings();
  write_file("hosted_api_key: " + key + "\nui_scale_manual: .inf\n");
  ASSERT_TRUE(st::load_settings());
  ASSERT_TRUE(st::update_settings_patch(json{{"theme", "x"}}));
  auto lines = log_lines();
  EXPECT_FALSE(lines.empty());
  // The fragment searched for occurs in both variants of the key, so one search covers the save,
  // the patch and the two files. The check above that the log has lines keeps this loop from
  // passing on nothing.
  for (const auto& l : lines) EXPECT_EQ(l.find("very-secret"), std::string::npos) << l;
  // It is kept in the file, which only the owner can read.
  EXPECT_NE(file_text().find("hosted_api_key: " + key + "\n"), std::string::npos);
}
