/*
 * Turns settings into canonical text, snapshots and hashes, then applies cloud records and checks
 * what the local store holds afterwards. The hash is taken over the canonical text, and the merge
 * test compares the hash in a reply with that of a fresh snapshot. Both apply tests persist the
 * defaults first, so later differences come from the steps under test. The merge test is one long
 * sequence in which each block starts from the settings the previous one left, so its blocks
 * cannot be reordered freely.
 */
#include "fixture.hpp"
#include "models/catalogue.hpp"
#include "settings/commands.hpp"
#include "settings/sync.hpp"

namespace st = murmurline::settings;
namespace sy = murmurline::settings::sync;
using nlohmann::json;
using st::testing::SettingsFixture;

using CloudSettings = SettingsFixture;

namespace {

std::string canonical(const json& j) {
  std::string out;
  sy::write_canonical_json(j, out);
  return out;
}

// Lays the model's files into the hub cache of the temporary HOME.
void install(const std::string& id) {
  // The asserts return from this helper only, so a failure is recorded but the calling test goes
  // on. One byte per file is enough for the merge test to see the model as installed.
  auto* desc = murmurline::models::lookup_model_descriptor(id);
  ASSERT_NE(desc, nullptr) << id;
  auto dir = murmurline::models::catalogue_download_dir(*desc);
  ASSERT_TRUE(dir);
  for (auto rel : desc->file_set->model_files_required()) {
    std::filesystem::create_directories((*dir / rel).parent_path());
    murmurline::testing::write_text(*dir / rel, "x");
  }
}

// A refusal is reported with its error text and yields a null json. Indexing that null turns it
// into an object with null members, so the callers' comparisons fail instead of crashing.
json apply_reply(std::uint32_t schema, const json& settings) {
  auto r = sy::cloud_settings_apply(schema, settings);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? json::parse(*r) : json();
}

}  // namespace

TEST_F(CloudSettings, CanonicalText) {
  sy::SyncableSettings s;
  s.theme = "dark";
  s.ui_scale_manual = 1.0;
  s.output_to = std::vector<std::string>{"paste_at_cursor"};
  s.show_timestamps = false;
  EXPECT_EQ(
      canonical(sy::syncable_settings_to_json_map(s)),
      R"({"output_to":["paste_at_cursor"],"show_timestamps":false,"theme":"dark","ui_scale_manual":1})");
  struct Case {
    json value;
    const char* text;
  };
  const Case cases[] = {
      {1.25, "1.25"},
      {0.5, "0.5"},
      {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"},
      {-2.0, "-2"},
      {json(-3), "-3"},
      {json(7u), "7"},
      {json("q\"b\\n\n\t\x1b\x01\x1f/\x7fé"), "\"q\\\"b\\\\n\\n\\t\\u001b\\u0001\\u001f/\x7fé\""},
      {json(""), "\"\""},
      {json::array({nullptr, 1, json::array()}), "[null,1,[]]"},
      {json{{"b", nullptr}, {"a", nullptr}}, "{}"},
      {json{{"ab", 1}, {"a", 2}, {"B", 3}}, R"({"B":3,"a":2,"ab":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical(c.value), c.text) << c.value.dump();
}

TEST_F(CloudSettings, SnapshotOfTheDefaults) {
  auto text = sy::cloud_settings_snapshot();
  ASSERT_TRUE(text) << text.error();
  // ordered_json keeps the keys in the order of the text. Plain json would sort them, and the
  // checks on key order below would then prove nothing about the snapshot.
  auto snap = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> top;
  for (auto& [k, v] : snap.items()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"enabled", "schema_version", "hash", "settings"}));
  EXPECT_EQ(snap["enabled"], false);
  EXPECT_EQ(snap["schema_version"], 1);
  ASSERT_EQ(snap["settings"].size(), 33u);
  EXPECT_EQ(snap["settings"].begin().key(), "theme");
  for (const char* k : {"recording_mode", "silence_timeout", "json_metadata_template",
                        "custom_model_url", "custom_model_name"})
    EXPECT_TRUE(snap["settings"][k].is_null()) << k;
  // The snapshot keeps 1.0 where the canonical text writes 1. The raw text is searched because
  // parsed numbers compare equal either way.
  EXPECT_NE(text->find("\"ui_scale_manual\":1.0,"), std::string::npos);
  // Hash of the 28 values of the defaults (the five nulls are not in the hashed text).
  auto hashed = sy::syncable_settings_to_json_map(
      sy::syncable_settings_from_app_settings(st::default_settings()));
  const std::string c = canonical(hashed);
  EXPECT_EQ(c.rfind("{\"append_space_incomplete\":true,\"chinese_script\":\"traditional\",", 0), 0u)
      << c;
  EXPECT_EQ(std::count(c.begin(), c.end(), ':'), 28);  // one per value; no value text holds a colon
  // The literal pins the canonical text of the defaults: a changed default among the 28, a renamed
  // key or another number format gives a different hash.
  EXPECT_EQ(snap["hash"], "bf3ecaa8e2efd5afc83c868a840d37a9d888bdd9f46a19991eb7b9b6e4cc3e60") << c;

  // Keys outside the 33 do not change the hash.
  auto a = st::default_settings();
  a.hosted_api_key = "k";
  a.hotkey_aliases = {{"ctrl", "x"}};
  EXPECT_EQ(*sy::hash_syncable_settings(sy::syncable_settings_from_app_settings(a)), snap["hash"]);
  a.output_to = {};
  EXPECT_NE(canonical(sy::syncable_settings_to_json_map(sy::syncable_settings_from_app_settings(a)))
                .find("\"output_to\":[]"),
            std::string::npos);
}

TEST_F(CloudSettings, ApplyMergesAndHoldsBackMissingModels) {
  ASSERT_TRUE(st::persist_settings(st::default_settings()));
  auto local = json::parse(*sy::cloud_settings_snapshot())["settings"];

  // The same record: nothing changes, stored pending ids are cleared.
  ASSERT_TRUE(
      st::update_settings([](st::AppSettings& s) { s.pending_cloud_model = "whisper-small"; }));
  auto r = apply_reply(1, local);
  EXPECT_EQ(r["changed"], false);
  EXPECT_TRUE(r["pending_model"].is_null());
  EXPECT_FALSE(st::load_settings_cached().pending_cloud_model);
  EXPECT_EQ(r["hash"], json::parse(*sy::cloud_settings_snapshot())["hash"]);

  // A model that is not here is held back.
  r = apply_reply(0, json{{"model", "qwen3-asr-0.6b"}});
  // The older schema number 0 is accepted. Storing a pending id does not count as a change, so a
  // caller has to look at pending_model as well.
  EXPECT_EQ(r["changed"], false);
  EXPECT_EQ(r["pending_model"], "qwen3-asr-0.6b");
  EXPECT_EQ(st::load_settings_cached().model, st::kDefaultModel);
  EXPECT_EQ(st::parse_settings_yaml(file_text())->pending_cloud_model, "qwen3-asr-0.6b");

  // Not yet installed: applying it does nothing; installed: it becomes the model, once.
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transcription"), nullptr);
  install("qwen3-asr-0.6b");
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transcription"), "qwen3-asr-0.6b");
  EXPECT_EQ(st::load_settings_cached().model, "qwen3-asr-0.6b");
  EXPECT_FALSE(st::load_settings_cached().pending_cloud_model);
  // The kind may also come as an object with the name as its key and null as the value. Nothing is
  // applied because the first success cleared the pending id.
  EXPECT_EQ(*sy::cloud_settings_apply_pending(json{{"transcription", nullptr}}), nullptr);

  // "custom" and installed models are applied; values clamp as patches do.
  r = apply_reply(1, json{{"model", "custom"},
                          {"ui_scale_manual", 3},
                          {"hotkey", "Ctrl+Alt+R"},
                          {"custom_model_url", nullptr}});
  // Scale 3 is cut to 2.0 and the hotkey is lower-cased. The reply's hash equals that of the new
  // snapshot, so it covers the values as stored, not as sent.
  EXPECT_EQ(r["changed"], true);
  auto now = st::load_settings_cached();
  EXPECT_EQ(now.model, "custom");
  EXPECT_EQ(now.ui_scale_manual, 2.0);
  EXPECT_EQ(now.hotkey, "ctrl+alt+r");
  EXPECT_EQ(r["hash"], json::parse(*sy::cloud_settings_snapshot())["hash"]);

  // A transform model that is not here: neither it nor "enabled" is applied; "disabled" is.
  ASSERT_TRUE(st::update_settings([](st::AppSettings& s) {
    s.transform_enabled = true;
    s.custom_model_url = "https://example/x";
  }));
  r = apply_reply(1, json{{"transform_model", "t5-large-grammar"}, {"transform_enabled", true}});
  EXPECT_EQ(r["pending_transform_model"], "t5-large-grammar");
  EXPECT_EQ(st::load_settings_cached().transform_model, "t5-mini-grammar");
  EXPECT_EQ(st::load_settings_cached().custom_model_url,
            "https://example/x");  // optional keys are never cleared
  r = apply_reply(1, json{{"transform_model", "t5-large-grammar"}, {"transform_enabled", false}});
  EXPECT_FALSE(st::load_settings_cached().transform_enabled);
  EXPECT_EQ(*sy::cloud_settings_dismiss_pending("transform"), nullptr);
  EXPECT_FALSE(st::load_settings_cached().pending_cloud_transform_model);
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transform"), nullptr);
  // A pending Whisper id is never applied; a hosted id once this device has its own hosted
  // key (which never syncs).
  ASSERT_TRUE(
      st::update_settings([](st::AppSettings& s) { s.pending_cloud_model = "whisper-small"; }));
  // Null here means not applied, not finished: the id stays pending, as the next line checks.
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transcription"), nullptr);
  EXPECT_EQ(st::load_settings_cached().pending_cloud_model, "whisper-small");
  ASSERT_TRUE(st::update_settings(
      [](st::AppSettings& s) { s.pending_cloud_model = "hosted-openai-whisper"; }));
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transcription"), nullptr);
  // The hosted id needs no installed files; storing the key is the only change between the null
  // result and the applied one.
  ASSERT_TRUE(st::update_settings([](st::AppSettings& s) { s.hosted_api_key = "k"; }));
  EXPECT_EQ(*sy::cloud_settings_apply_pending("transcription"), "hosted-openai-whisper");
  EXPECT_FALSE(st::load_settings_cached().pending_cloud_model);
  EXPECT_EQ(settings_changed_events(), 0u);
  EXPECT_TRUE(calls_->take().empty());  // no usage events
}

TEST_F(CloudSettings, RefusedRecordsChangeNothing) {
  ASSERT_TRUE(st::persist_settings(st::default_settings()));
  // Compared as a whole after the refusals, so a record applied in part would show.
  const std::string before = file_text();
  json long_array = json::array();
  for (int i = 0; i < 34; ++i) long_array.push_back(nullptr);
  struct Case {
    std::uint32_t schema;
    json settings;
    std::string error;
  };
  // The schema version is checked even when the record is empty. For silence_timeout a fraction is
  // a wrong type but a negative integer is a wrong value, hence two different messages.
  const std::vector<Case> cases = {
      {2, json::object(),
       "Cloud settings use schema version 2, but this version of Murmurline only understands up to "
       "1. Update the "
       "app to sync these settings."},
      {1, json{{"output_to", "paste_at_cursor"}},
       "invalid type: string \"paste_at_cursor\", expected a sequence"},
      {1, json{{"silence_timeout", 1.5}}, "invalid type: floating point `1.5`, expected u32"},
      {1, json{{"silence_timeout", -1}}, "invalid value: integer `-1`, expected u32"},
      {1, json("x"), "invalid type: string \"x\", expected struct SyncableSettings"},
      {1, long_array, "invalid length 34, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto r = sy::cloud_settings_apply(c.schema, c.settings);
    ASSERT_FALSE(r) << c.settings.dump();
    EXPECT_EQ(r.error(), c.error);
  }
  // hotkey_aliases is a real setting that does not sync; its presence refuses the whole record
  // instead of being ignored.
  auto extra = sy::cloud_settings_apply(1, json{{"hotkey_aliases", json::object()}});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().rfind(
                "unknown field `hotkey_aliases`, expected one of `theme`, `ui_locale`, ", 0),
            0u);
  EXPECT_NE(extra.error().find("`transform_model`, `transform_rules`"), std::string::npos);
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(sy::cloud_settings_apply_pending("other").error(),
            "invalid args `kind` for command `cloud_settings_apply_pending`: unknown variant "
            "`other`, expected "
            "`transcription` or `transform`");
  EXPECT_FALSE(sy::cloud_settings_dismiss_pending(5));
}
