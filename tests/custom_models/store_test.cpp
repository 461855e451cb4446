/*
 * Pins down how custom models are kept on disk: where the root lies, how a display name becomes a
 * directory name, the exact text of meta.json and of error replies, and which paths may be
 * resolved or deleted. The path checks rest on one rule: a model is a real directory directly
 * inside the root. Tests that need directories build them under the fixture's home, while those on
 * slugs, errors, metadata text and time stamps work on values alone. Writing metadata also updates
 * the settings, so both are checked together.
 */
#include "custom_models/store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fixture.hpp"

namespace cm = murmurline::custom_models;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
using cm::ErrorCode;

namespace {

class Store : public mt::StoreTest {};

TEST_F(Store, RootFollowsTheCacheDirectoryRules) {
  EXPECT_EQ(cm::custom_models_root().value(), home_.cache() / "murmurline/custom-models");
  {
    // A relative XDG_CACHE_HOME is ignored, as the XDG base directory rules demand, and .cache in
    // the home directory is used. An absolute one is taken as it stands. Each guard ends with its
    // block.
    mt::EnvGuard rel("XDG_CACHE_HOME", "relative/cache");
    EXPECT_EQ(cm::custom_models_root().value(), home_.home() / ".cache/murmurline/custom-models");
  }
  {
    mt::EnvGuard abs("XDG_CACHE_HOME", "/elsewhere/cache");
    EXPECT_EQ(cm::custom_models_root().value(),
              fs::path("/elsewhere/cache/murmurline/custom-models"));
  }
}

// A run of bytes other than ASCII letters, digits, underscores and hyphens becomes one hyphen, so
// the four bytes of "öß" give "gr-e-1". Hyphens at the ends are dropped and the length is capped
// at 64. Trimming must follow the cut: 63 b's and " c" become 65 characters, are cut to 64 ending
// in a hyphen, and end up as 63. When nothing is left, "custom-model" stands in.
TEST(Slug, DirectoryNamesFromDisplayNames) {
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"", "custom-model"},
      {"!!! ... ???", "custom-model"},
      {"日本語モデル", "custom-model"},
      {"My Model (v2) [fp16]", "My-Model-v2-fp16"},
      {"  --leading", "leading"},
      {"snake_case.onnx", "snake_case-onnx"},
      {"größe 1", "gr-e-1"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'b') + " c", std::string(63, 'b')},
      {"../../etc/passwd", "etc-passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(cm::custom_model_dir_slug(c.name), c.slug) << c.name;
}

TEST(ErrorWire, CompactObjectWithEscapedMessage) {
  EXPECT_EQ(cm::custom_model_error_to_json(
                {ErrorCode::PathTraversalRejected, "Model directory does not exist"}),
            R"({"code":"PathTraversalRejected","message":"Model directory does not exist"})");
  // The input ends in a real newline; in the raw literal it is a backslash and an n. Escaping it
  // keeps the error on one line.
  EXPECT_EQ(cm::custom_model_error_to_json(
                {ErrorCode::DuplicateSource, "Already imported as 'a \"b\" \\ c'\n"}),
            R"({"code":"DuplicateSource","message":"Already imported as 'a \"b\" \\ c'\n"})");
  EXPECT_EQ(cm::custom_model_error_to_json({ErrorCode::Internal, "é"}),
            "{\"code\":\"Internal\",\"message\":\"é\"}");
}

TEST(Info, CompactAndFileFormsAndStrictReading) {
  // The size does not fit in 32 bits, so a narrower type anywhere on the way to the text would
  // show up here.
  cm::CustomModelInfo info{"Näme",      "onnx",       8589934592ull,
                           "acct/repo", "model.onnx", "2026-01-02T03:04:05.123+00:00",
                           true,        std::nullopt};
  // The key order is part of the expected text, and an absent source path is written as null, not
  // left out.
  EXPECT_EQ(
      cm::info_compact_text(info),
      R"({"name":"Näme","format":"onnx","sizeBytes":8589934592,"source":"acct/repo",)"
      R"("originalFilename":"model.onnx","importedAt":"2026-01-02T03:04:05.123+00:00","isLoadable":true,)"
      R"("sourcePath":null})");
  const std::string file = cm::info_file_text(info);
  EXPECT_EQ(file,
            "{\n  \"name\": \"Näme\",\n  \"format\": \"onnx\",\n  \"sizeBytes\": 8589934592,\n"
            "  \"source\": \"acct/repo\",\n  \"originalFilename\": \"model.onnx\",\n"
            "  \"importedAt\": \"2026-01-02T03:04:05.123+00:00\",\n  \"isLoadable\": true,\n"
            "  \"sourcePath\": null\n}");
  EXPECT_EQ(cm::parse_custom_model_info(file).value(), info);

  // Holds every required field except importedAt, and no braces, so that each case can add the
  // field, repeat another or leave it missing.
  const std::string base =
      R"("name":"n","format":"onnx","sizeBytes":1,"source":"file","originalFilename":"","isLoadable":false)";
  struct Case {
    std::string text;
    // Matched as a part of the message that stops before the column number, so the exact column is
    // left open. An array is read as the fields in order, which is why "[1]" complains that the
    // name is not a string. Unknown keys are skipped, but a repeated one is an error.
    std::string error;  // empty: parses
  } cases[] = {
      {"{" + base + R"(,"importedAt":"t"})", ""},
      {"{" + base + R"(,"importedAt":"t","sourcePath":null,"extra":[1]})", ""},
      {"{" + base + "}", "missing field `importedAt` at line 1 column "},
      {"{" + base + R"(,"importedAt":"t","name":"again"})",
       "duplicate field `name` at line 1 column "},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column "},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column "},
      {"\"text\"",
       "invalid type: string \"text\", expected struct CustomModelInfo at line 1 column "},
      {"{ nope", "at line 1 column "},
  };
  for (const auto& c : cases) {
    auto r = cm::parse_custom_model_info(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_FALSE(r->source_path);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  auto with_path =
      cm::parse_custom_model_info("{" + base + R"(,"importedAt":"t","sourcePath":"/m/x.onnx"})");
  EXPECT_EQ(with_path.value().source_path, "/m/x.onnx");
}

// Fractions come in groups of three digits: none, 3, 6 or 9. So 120 ms prints as .120 and not .12,
// and 5 ns needs all nine. The last case relies on a system clock that counts in nanoseconds; a
// coarser one would round it away in the cast.
TEST(Info, Rfc3339StampsCarryOnlyTheFractionDigitsTheyNeed) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 12 / 15} + hours{6} + minutes{7} + seconds{8};
  struct Case {
    nanoseconds extra;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-12-15T06:07:08+00:00"},
      {milliseconds{120}, "2026-12-15T06:07:08.120+00:00"},
      {microseconds{120001}, "2026-12-15T06:07:08.120001+00:00"},
      {nanoseconds{5}, "2026-12-15T06:07:08.000000005+00:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cm::rfc3339_utc(time_point_cast<system_clock::duration>(base + c.extra)), c.text);
}

TEST_F(Store, OnlyDirectoriesDirectlyInsideTheRootPassTheProof) {
  auto a = add_model("a", info("a"));
  auto b = add_model("b", info("b"));
  fs::create_directories(a / "deeper");
  // The link leads to a valid model inside the root, so it can be refused only by looking at the
  // given path itself before links are resolved.
  fs::create_symlink(a, root() / "link");
  mt::TempDir outside;
  // A path that passes comes back in canonical form, so "a/../b" yields b. The parent must be the
  // root exactly: the root itself and a directory two levels down are both refused as outside.
  struct Case {
    std::string path;
    std::optional<fs::path> ok;
    std::string message;
  } cases[] = {
      {a.string(), fs::canonical(a), ""},
      {(a / ".." / "b").string(), fs::canonical(b), ""},
      {root().string(), {}, "Model directory is outside the custom models root"},
      {(a / "deeper").string(), {}, "Model directory is outside the custom models root"},
      {outside.path().string(), {}, "Model directory is outside the custom models root"},
      {(root() / "link").string(), {}, "Model directory must not be a symlink"},
      {(root() / "missing").string(), {}, "Model directory does not exist"},
      {"", {}, "Model directory does not exist"},
      {"/", {}, "Model directory is outside the custom models root"},
  };
  for (const auto& c : cases) {
    auto r = cm::resolve_custom_model_dir(c.path);
    if (c.ok) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), (cm::CustomModelError{ErrorCode::PathTraversalRejected, c.message}))
          << c.path;
    }
  }
}

TEST_F(Store, GuardedDeleteNeverFollowsALinkOrLeavesTheRoot) {
  auto a = add_model("a", info("a"));
  mt::TempDir outside;
  mt::write_text(outside / "precious.txt", "keep");
  fs::create_symlink(outside.path(),
                     a / "to-outside");  // a link inside a model is removed, not followed
  fs::create_symlink(a, root() / "link");
  fs::create_symlink(root() / "gone", root() / "dangling");

  EXPECT_EQ(cm::remove_custom_model_dir((root() / "link").string()).error().message,
            "Model directory must not be a symlink");
  EXPECT_TRUE(fs::exists(a / "meta.json"));
  EXPECT_EQ(cm::remove_custom_model_dir(outside.path().string()).error().message,
            "Model directory is outside the custom models root");
  // A link whose target is gone counts as absent, just like a path that was never there: the call
  // succeeds and removes nothing, so deleting twice is no error.
  EXPECT_TRUE(cm::remove_custom_model_dir((root() / "dangling").string()));
  // is_symlink looks at the link itself; exists would follow it and be false whether or not the
  // link had been removed.
  EXPECT_TRUE(fs::is_symlink(root() / "dangling"));
  EXPECT_TRUE(cm::remove_custom_model_dir((root() / "never-was").string()));

  ASSERT_TRUE(cm::remove_custom_model_dir(a.string()));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
}

TEST_F(Store, EnumerationListsReadableModelsAndWarnsOnceForABadMeta) {
  add_model("good", info("Good"));
  fs::create_directories(root() / "unfinished");
  mt::write_text(root() / "unfinished/model.onnx.partial", "xx");
  mt::write_text(root() / "loose-file", "x");
  auto bad = root() / "bad";
  fs::create_directories(bad);
  mt::write_text(bad / "meta.json", R"({"name":"x","format":"onnx","sizeBytes":1,"source":"file",)"
                                    R"("originalFilename":"","isLoadable":true})");
  mt::TempDir elsewhere;
  mt::write_text(elsewhere / "meta.json", cm::info_file_text(info("Linked")));
  // A linked directory is listed when its meta.json can be read, although resolving or deleting
  // through the link is refused.
  fs::create_symlink(elsewhere.path(), root() / "linked");

  mt::Logs logs;
  auto entries = cm::read_custom_model_entries();
  std::set<std::string> names;
  for (const auto& e : entries) {
    names.insert(e.info.name);
    // The entry keeps the path inside the root, also for the linked model, whose real directory
    // lies elsewhere.
    EXPECT_EQ(fs::path(e.path).parent_path(), root());
  }
  EXPECT_EQ(names, (std::set<std::string>{"Good", "Linked"}));
  auto warnings = logs.with_target(cm::kLogTarget);
  // Only the meta.json that lacks importedAt is worth a warning. The unfinished directory without
  // one and the loose file are passed over silently.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, murmurline::core::log::Level::Warn);
  EXPECT_TRUE(warnings[0].message.starts_with("[byo] Skipping unreadable meta.json in " +
                                              bad.string() +
                                              ": missing field `importedAt` at line 1 column "))
      << warnings[0].message;
  fs::remove_all(root());
  EXPECT_TRUE(cm::read_custom_model_entries().empty());
}

TEST_F(Store, MetaWriterRecordsTheModelButNotTheSelection) {
  // Selects another model first, so that a writer touching the selection would be noticed.
  ASSERT_TRUE(murmurline::settings::update_settings([](auto& s) { s.model = "qwen3-asr-0.6b"; }));
  auto dir = root() / "m";
  fs::create_directories(dir);
  ASSERT_TRUE(cm::write_custom_model_meta(dir, info("M"), std::nullopt));
  const std::string text = mt::read_text(dir / "meta.json");
  EXPECT_TRUE(text.ends_with("  \"sourcePath\": null\n}")) << text;
  auto s = saved_settings();
  EXPECT_EQ(s.model, "qwen3-asr-0.6b");
  EXPECT_EQ(s.custom_model_path, dir.string());
  EXPECT_EQ(s.custom_model_name, "M");
  EXPECT_EQ(s.custom_model_format, "onnx");
  EXPECT_EQ(s.custom_model_url, std::nullopt);
  ASSERT_TRUE(cm::write_custom_model_meta(dir, info("M2"), "https://hub.example/a/m"));
  EXPECT_EQ(saved_settings().custom_model_url, "https://hub.example/a/m");
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);

  auto failed = cm::write_custom_model_meta(root() / "missing", info("X"), std::nullopt);
  EXPECT_EQ(failed.error(),
            (cm::CustomModelError{ErrorCode::Internal, "No such file or directory (os error 2)"}));
  // The failed write named "X", yet the settings still say "M2": they are changed only after
  // meta.json has been written, so they cannot point to a model without metadata.
  EXPECT_EQ(saved_settings().custom_model_name, "M2");
}

}  // namespace
