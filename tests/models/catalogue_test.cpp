/*
 * Checks how model ids resolve to catalogue rows, where a model's cache folder lies and when its
 * files count as present. The lookup tests only read the fixed table, while the snapshot and
 * presence tests build a small cache tree of dummy files and query it after each change, so the
 * order of their steps matters. Presence is judged on paths: a descriptor's file list names what
 * has to exist below its download directory. The last test writes next to the running executable
 * and cleans up after itself.
 */
#include "models/catalogue.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/testing.hpp"

namespace fs = std::filesystem;
namespace models = murmurline::models;
using murmurline::testing::EnvGuard;
using murmurline::testing::TempDir;
using murmurline::testing::TempHome;
using murmurline::testing::write_text;

TEST(Catalogue, LookupIsExactAndNeedsOrtOnlyForCatalogueIds) {
  struct Case {
    std::string id;
    bool in_catalogue;
  } cases[] = {
      {"parakeet-tdt-0.6b-v3", true},
      {"parakeet-eou-120m", true},
      {"qwen3-asr-0.6b", true},
      {"t5-mini-grammar", true},
      {"PARAKEET-TDT-0.6B-V3", false},
      {" t5-mini-grammar", false},
      {"", false},
      {"whisper-large-v3-turbo", false},
      {"custom", false},
      {"hosted-fast", false},
      {"qwen3-asr-0.6c", false},  // same length as a catalogue id
  };
  for (auto& c : cases) {
    // Null is the plain lookup's answer for an unknown id; find_model_descriptor turns the same
    // miss into an error text that quotes the id unchanged, even when it is empty.
    EXPECT_EQ(models::lookup_model_descriptor(c.id) != nullptr, c.in_catalogue) << c.id;
    EXPECT_EQ(models::catalogue_model_needs_ort(c.id), c.in_catalogue) << c.id;
    auto found = models::find_model_descriptor(c.id);
    if (c.in_catalogue) {
      ASSERT_TRUE(found) << c.id;
      EXPECT_EQ((*found)->id, c.id);
    } else {
      EXPECT_EQ(found.error(), "Transform model '" + c.id + "' is not in the registry");
    }
  }
}

TEST(Catalogue, RowsKeepTheirOrderAndFileSets) {
  auto cat = models::catalogue();
  ASSERT_EQ(cat.size(), 4u);
  EXPECT_EQ(cat[0].id, "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(cat[3].id, "t5-mini-grammar");
  for (auto& d : cat) {
    // Order inside a row matters too: the primary file has to be the first entry of files.
    EXPECT_EQ(d.file_set->model_files_primary(), d.files.front()) << d.id;
    EXPECT_EQ(d.repo_id.find('/') != std::string_view::npos, true) << d.id;
    EXPECT_FALSE(d.bundled);
  }
  auto* qwen = models::lookup_model_descriptor("qwen3-asr-0.6b");
  EXPECT_EQ(qwen->files.size(), 8u);
  // One of the eight files is optional, so the required list is one shorter than files.
  EXPECT_EQ(qwen->file_set->model_files_required().size(), 7u);
  EXPECT_EQ(models::lookup_model_descriptor("parakeet-eou-120m")->subdir,
            "realtime_eou_120m-v1-onnx");
}

TEST(Catalogue, HubCacheDirUsesHomeOrPasswordDatabase) {
  {
    EnvGuard home("HOME", "/home/u");
    EnvGuard xdg("XDG_CACHE_HOME", "/elsewhere");  // not honoured here
    EXPECT_EQ(models::hf_hub_cache_dir()->string(), "/home/u/.cache/huggingface/hub");
  }
  // The guards of the inner block are gone by now. An empty HOME counts as missing, so the path
  // starts from the user's password entry.
  EnvGuard home("HOME", "");
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(models::hf_hub_cache_dir()->string(),
            std::string(pw->pw_dir) + "/.cache/huggingface/hub");
  EXPECT_EQ(models::hf_repo_dir_name("acct/name"), "models--acct--name");
}

TEST(Catalogue, SnapshotChoice) {
  TempDir cache;
  fs::path snaps = cache / "models--a--b" / "snapshots";
  EXPECT_FALSE(models::find_hf_snapshot_dir(cache.path(), "a/b"));  // no snapshots dir

  fs::create_directories(snaps);
  write_text(snaps / "plain-file", "x");
  EXPECT_FALSE(models::find_hf_snapshot_dir(cache.path(), "a/b"));  // only plain files

  // Without "main" the first directory by name wins, whatever the listing order.
  for (auto name : {"zeta", "beta", "gamma"}) fs::create_directories(snaps / name);
  // A link to a directory is a candidate as well. It sorts before beta, gamma and zeta, and the
  // result is the link's own path, not its target zeta.
  fs::create_directory_symlink(snaps / "zeta", snaps / "alpha-link");
  EXPECT_EQ(models::find_hf_snapshot_dir(cache.path(), "a/b"), snaps / "alpha-link");

  // "main" wins, even as a plain file (then nothing is complete under it).
  write_text(snaps / "main", "not a dir");
  EXPECT_EQ(models::find_hf_snapshot_dir(cache.path(), "a/b"), snaps / "main");
}

TEST(Catalogue, PresenceRules) {
  TempHome home;
  auto& tdt = *models::lookup_model_descriptor("parakeet-tdt-0.6b-v3");
  auto& qwen = *models::lookup_model_descriptor("qwen3-asr-0.6b");
  auto& eou = *models::lookup_model_descriptor("parakeet-eou-120m");
  EXPECT_FALSE(models::catalogue_model_available(tdt));  // no cache at all

  // Writes the first count entries of the row's file list, in row order, and returns the download
  // directory. One byte per file is enough for the presence checks.
  auto fill = [](const models::ModelDescriptor& d, std::size_t count) {
    fs::path dir = *models::catalogue_download_dir(d);
    for (std::size_t i = 0; i < count; ++i) write_text(dir / d.files[i], "w");
    return dir;
  };
  fs::path tdt_dir = fill(tdt, tdt.files.size());
  EXPECT_TRUE(models::catalogue_model_available(tdt));
  EXPECT_TRUE(models::catalogue_model_complete("parakeet-tdt-0.6b-v3"));
  EXPECT_EQ(*models::catalogue_model_dir(tdt), tdt_dir);
  // A leftover .partial file, even an empty one, makes the model unavailable although all its
  // listed files are there.
  write_text(tdt_dir / "vocab.txt.partial", "");
  EXPECT_FALSE(models::catalogue_model_available(tdt));

  // Seven of eight entries suffice only while the optional file stays last in the row.
  fill(qwen, 7);  // preprocessor_config.json is optional
  EXPECT_TRUE(models::catalogue_model_available(qwen));

  // The end-of-utterance files count only inside their folder.
  fs::path eou_dir = *models::catalogue_download_dir(eou);
  // These bare names lie directly in the download directory and do not count; fill then writes the
  // paths from the row's file list, and three of those complete the model.
  for (auto name : {"encoder.onnx", "decoder_joint.onnx", "tokenizer.json"})
    write_text(eou_dir / name, "w");
  EXPECT_FALSE(models::catalogue_model_available(eou));
  fill(eou, 3);
  EXPECT_TRUE(models::catalogue_model_available(eou));
  EXPECT_FALSE(models::catalogue_model_complete("custom"));
}

TEST(Catalogue, BundledResourcesLookup) {
  EXPECT_FALSE(models::bundled_resources_dir(std::nullopt));
  EXPECT_FALSE(models::bundled_resources_dir("no/such/resource-xyz"));
  // Development builds fall back to the source tree's resources folder.
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path();
  write_text(exe_dir / "resources" / "probe-resource.txt", "x");
  auto found = models::bundled_resources_dir("probe-resource.txt");
  // The probe is removed before the assertions, because a failing ASSERT_TRUE leaves the test at
  // once and would leave the file behind. The path in found can still be compared afterwards.
  fs::remove(exe_dir / "resources" / "probe-resource.txt");
  std::error_code ec;
  fs::remove(exe_dir / "resources", ec);  // only when empty
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, exe_dir / "resources" / "probe-resource.txt");
}
