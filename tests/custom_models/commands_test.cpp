/*
 * Drives the custom-model commands (select, list, info, remove, unfinished downloads) against a
 * private store and settings file, and checks both the reply and what is left on disk. Tests lay
 * out model directories with add_model, call a command and read the settings back with
 * saved_settings. The settings are the state the commands share: selecting writes the record
 * there, info reads it and removal clears it. Failures carry text, mostly a JSON object with code
 * and message, which error_of parses.
 */
#include "custom_models/commands.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "model_download/hub.hpp"

namespace cm = murmurline::custom_models;
namespace cmd = murmurline::custom_models::commands;
namespace mt = murmurline::testing;
namespace st = murmurline::settings;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A reply that succeeded is recorded as a test failure and gives null JSON, so error() is read
// only when there is one. The text must be JSON: a plain-text error would make parse throw.
json error_of(const cmd::Reply& r) {
  EXPECT_FALSE(r);
  return r ? json() : json::parse(r.error());
}

class CustomModelCommands : public mt::StoreTest {
 protected:
  // Writes the record straight into the settings, past the checks of select_custom_model, and also
  // sets the model id, which that command leaves alone. All four custom fields get a value so that
  // a removal can be seen to clear each of them.
  void select_model(const fs::path& dir, const std::string& model = "custom") {
    ASSERT_TRUE(st::update_settings([&](auto& s) {
      s.model = model;
      s.custom_model_path = dir.string();
      s.custom_model_name = "n";
      s.custom_model_format = "onnx";
      s.custom_model_url = "u";
    }));
  }
};

TEST_F(CustomModelCommands, SelectRecordsTheModelAndKeepsTheSelectedId) {
  auto file_model = add_model("f", info("From file"));
  auto repo_model = add_model("r", info("From repo", "2026-01-01T00:00:00+00:00", "acct/repo"));
  ASSERT_TRUE(st::update_settings([](auto& s) { s.model = st::kDefaultModel; }));

  auto r = cmd::select_custom_model(repo_model.string());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            cm::info_compact_text(info("From repo", "2026-01-01T00:00:00+00:00", "acct/repo")));
  auto s = saved_settings();
  // Recording a custom model does not switch to it: the model id stays what it was until something
  // sets it to "custom".
  EXPECT_EQ(s.model, st::kDefaultModel);
  EXPECT_EQ(s.custom_model_path, repo_model.string());
  EXPECT_EQ(s.custom_model_name, "From repo");
  EXPECT_EQ(s.custom_model_url, murmurline::model_download::hub_base() + "/acct/repo");

  ASSERT_TRUE(cmd::select_custom_model(file_model.string()));
  s = saved_settings();
  // The first selection recorded a hub address built from the source "acct/repo". A model whose
  // source is "file" has none, so the old address must be cleared, not left beside the new name.
  EXPECT_EQ(s.custom_model_url, std::nullopt);
  EXPECT_EQ(s.custom_model_name, "From file");

  // A detour is recorded in its canonical form, never as sent.
  ASSERT_TRUE(cmd::select_custom_model((file_model / ".." / "r" / "").string()));
  EXPECT_EQ(saved_settings().custom_model_path, fs::canonical(repo_model).string());
}

TEST_F(CustomModelCommands, SelectRefusalsLeaveTheSettingsAlone) {
  auto a = add_model("a", info("A"));
  // The link leads to a valid model inside the store, so its target would be accepted; the refusal
  // is for the link itself.
  fs::create_symlink(a, root() / "link");
  fs::create_directories(root() / "no-meta");
  auto lacking = root() / "lacking";
  fs::create_directories(lacking);
  // Well-formed JSON without importedAt, so the refusal comes from the check of required fields
  // and not from the JSON syntax.
  mt::write_text(lacking / "meta.json",
                 R"({"name":"x","format":"onnx","sizeBytes":1,"source":"file",)"
                 R"("originalFilename":"","isLoadable":true})");
  mt::TempDir outside;
  // A marker that a refused selection must leave in place; it is compared after all the cases have
  // run.
  ASSERT_TRUE(st::update_settings([](auto& s) { s.custom_model_name = "before"; }));
  struct Case {
    std::string path, code, message_start;
  } cases[] = {
      {outside.path().string(), "PathTraversalRejected",
       "Model directory is outside the custom models root"},
      {root().string(), "PathTraversalRejected",
       "Model directory is outside the custom models root"},
      {(root() / "link").string(), "PathTraversalRejected",
       "Model directory must not be a symlink"},
      {(root() / "no-meta").string(), "CorruptOrInvalid", "No such file or directory (os error 2)"},
      {lacking.string(), "CorruptOrInvalid", "missing field `importedAt` at line 1 column"},
  };
  for (const auto& c : cases) {
    auto e = error_of(cmd::select_custom_model(c.path));
    EXPECT_EQ(e["code"], c.code) << c.path;
    // Just the start is compared, because a message can go on with details such as the column
    // number.
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(c.message_start)) << e.dump();
  }
  EXPECT_EQ(saved_settings().custom_model_name, "before");
}

TEST_F(CustomModelCommands, ListIsNewestFirstAndStableForEqualStamps) {
  EXPECT_EQ(cmd::list_custom_models().value(), nlohmann::ordered_json::array());
  add_model("old", info("old", "2026-01-01T00:00:00+00:00"));
  add_model("new", info("new", "2026-03-01T00:00:00+00:00"));
  add_model("mid", info("mid", "2026-02-01T00:00:00+00:00"));
  add_model("tie1", info("tie1", "2026-02-01T00:00:00+00:00"));
  add_model("tie2", info("tie2", "2026-02-01T00:00:00+00:00"));
  // Directory order is unspecified, so the expected order of mid, tie1 and tie2 is taken from the
  // store's own reading instead of being assumed. The list must then be new, those three in that
  // same order, old.
  std::vector<std::string> ties;  // listing order of the equal stamps
  for (const auto& e : cm::read_custom_model_entries())
    if (e.info.imported_at == "2026-02-01T00:00:00+00:00") ties.push_back(e.info.name);

  auto list = cmd::list_custom_models().value();
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["info"]["name"]);
  std::vector<std::string> want = {"new"};
  want.insert(want.end(), ties.begin(), ties.end());
  want.push_back("old");
  EXPECT_EQ(names, want);
  // Compared as text, which fixes the order of the keys as well as their values. add_model writes
  // no tokenizer, hence hasTokenizer is false.
  EXPECT_EQ(list[0].dump(),
            R"({"info":)" + cm::info_compact_text(info("new", "2026-03-01T00:00:00+00:00")) +
                R"(,"path":")" + (root() / "new").string() + R"(","hasTokenizer":false})");
}

TEST_F(CustomModelCommands, InfoOfTheRecordedModel) {
  // With nothing recorded the answer is null, not an error.
  EXPECT_EQ(cmd::get_custom_model_info().value(), nullptr);
  auto a = add_model("a", info("A"));
  select_model(a);
  EXPECT_EQ(cmd::get_custom_model_info().value().dump(), cm::info_compact_text(info("A")));

  // Records are captured only while this object lives, so it has to exist before the call that
  // should warn.
  mt::Logs logs;
  mt::write_text(a / "meta.json", "{ not json");
  EXPECT_EQ(cmd::get_custom_model_info().value(), nullptr);
  auto warnings = logs.with_target(cm::kLogTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].message.starts_with("[byo] Unreadable meta.json: "))
      << warnings[0].message;

  // A missing meta.json gives null like an unreadable one; it is also removed so that a directory
  // can take its name below.
  fs::remove(a / "meta.json");
  EXPECT_EQ(cmd::get_custom_model_info().value(), nullptr);
  // A meta.json that exists but cannot be read fails with plain text.
  fs::create_directory(a / "meta.json");
  auto r = cmd::get_custom_model_info();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

TEST_F(CustomModelCommands, RemovingTheSelectedModelFallsBackToTheDefaultModel) {
  auto a = add_model("a", info("A"));
  auto b = add_model("b", info("B"));
  select_model(a);
  // The whole text of the file is kept, so removing a model that is not selected may not change
  // any setting at all.
  auto before = mt::read_text(*st::settings_path());

  ASSERT_EQ(cmd::remove_custom_model(b.string()).value(), nullptr);
  EXPECT_FALSE(fs::exists(b));
  EXPECT_EQ(mt::read_text(*st::settings_path()), before);

  // Another spelling of the recorded directory still clears the record.
  ASSERT_EQ(cmd::remove_custom_model(a.string() + "/").value(), nullptr);
  EXPECT_FALSE(fs::exists(a));
  // select_model had set the id to "custom", which would have no model behind it once the record
  // is cleared, so the id goes back to the default together with the four fields.
  auto s = saved_settings();
  EXPECT_EQ(s.model, st::kDefaultModel);
  EXPECT_FALSE(s.custom_model_path || s.custom_model_name || s.custom_model_url ||
               s.custom_model_format);

  // Removing a directory inside the root that does not exist succeeds, so a removal can be
  // repeated. An existing directory outside the root is refused and stays.
  EXPECT_EQ(cmd::remove_custom_model((root() / "never").string()).value(), nullptr);
  mt::TempDir outside;
  EXPECT_EQ(error_of(cmd::remove_custom_model(outside.path().string()))["code"],
            "PathTraversalRejected");
  EXPECT_TRUE(fs::exists(outside.path()));
}

TEST_F(CustomModelCommands, UnfinishedDownloadDirectories) {
  // The space becomes a hyphen in the directory name, and asking for the path does not create the
  // directory.
  EXPECT_EQ(cmd::get_custom_model_dir_path("My Model").value(), (root() / "My-Model").string());
  EXPECT_FALSE(fs::exists(root() / "My-Model"));

  EXPECT_EQ(cmd::check_custom_model_partial_download("My Model").value(), nullptr);
  // A directory named *.partial and an empty partial file add no bytes, and a total of nothing is
  // reported as null, not as 0.
  fs::create_directories(root() / "My-Model/sub/x.partial");
  mt::write_text(root() / "My-Model/model.onnx", "done");
  mt::write_text(root() / "My-Model/empty.partial", "");
  EXPECT_EQ(cmd::check_custom_model_partial_download("My Model").value(), nullptr);
  mt::write_text(root() / "My-Model/model.onnx.partial", "12345");
  mt::write_text(root() / "My-Model/sub/x.partial/tokenizer.json.partial", "123");
  mt::write_text(root() / "My-Model/.partial", "1234567");
  mt::write_text(root() / "My-Model/a.partial.bak", "1234567");
  // 5 bytes of model.onnx.partial and 3 of the tokenizer in the nested directory make 8. The two
  // files of 7 bytes are left out: ".partial" has no name before the suffix, and "a.partial.bak"
  // does not end with it.
  EXPECT_EQ(cmd::check_custom_model_partial_download("My Model").value(), 8);

  // The name goes through the slug: it can never climb out of the root.
  mt::TempDir outside;
  mt::write_text(outside / "x.partial", "123");
  // Taken as a path this would go up four levels and down again; as a slug it is one name, so the
  // parent of the result is the root itself.
  const std::string climb = "../../../.." + outside.path().string();
  EXPECT_EQ(
      fs::path(cmd::get_custom_model_dir_path(climb).value().get<std::string>()).parent_path(),
      root());
  EXPECT_EQ(cmd::check_custom_model_partial_download(climb).value(), nullptr);
  EXPECT_EQ(cmd::delete_custom_model_partial_download(climb).value(), nullptr);
  EXPECT_TRUE(fs::exists(outside / "x.partial"));

  // My-Model has no meta.json and goes as a whole, its complete model.onnx included. Deleting it
  // once more succeeds too. Done, which has a meta.json, loses just its partial file.
  ASSERT_EQ(cmd::delete_custom_model_partial_download("My Model").value(), nullptr);
  EXPECT_FALSE(fs::exists(root() / "My-Model"));
  EXPECT_EQ(cmd::delete_custom_model_partial_download("My Model").value(), nullptr);

  // A finished import keeps its model; only unfinished side downloads go.
  auto done = add_model("Done", info("Done"));
  mt::write_text(done / "model.onnx", "m");
  mt::write_text(done / "tokenizer.json.partial", "half");
  ASSERT_EQ(cmd::delete_custom_model_partial_download("Done").value(), nullptr);
  EXPECT_TRUE(fs::exists(done / "model.onnx"));
  EXPECT_TRUE(fs::exists(done / "meta.json"));
  EXPECT_FALSE(fs::exists(done / "tokenizer.json.partial"));
}

}  // namespace
