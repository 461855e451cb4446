// Model directories: loading and its errors, where the model is found, and the model cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fixture.hpp"
#include "transcription/settings_access.hpp"
#include "transcription/whisper/cache.hpp"
#include "transcription/whisper/location.hpp"
#include "transcription/whisper/model.hpp"

namespace {
namespace w = murmurline::transcription::whisper;
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
using whisper_test::copy_model;
using whisper_test::hub_dir_for;
using whisper_test::models;

fs::path random_dir() { return models() / "random"; }

// Works on the parsed JSON, so the result is well-formed whatever `edit` does, and the loader's
// complaint can only be about a field. A parsed object holds one value per key, so a repeated
// field has to be written with config_with instead.
std::string edited_config(const std::function<void(nlohmann::json&)>& edit) {
  auto j = nlohmann::json::parse(mt::read_text(random_dir() / "st-f32/config.json"));
  edit(j);
  return j.dump(2);
}

// Edits the raw text and replaces only the first match: with "{" that is the brace opening the
// whole document. If `from` is absent the expectation prints it, then replace throws
// std::out_of_range for npos.
std::string config_with(const std::string& from, const std::string& to) {
  std::string c = mt::read_text(random_dir() / "st-f32/config.json");
  auto at = c.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return c.replace(at, from.size(), to);
}

// Messages are compared as prefixes and causes as substrings, so a case pins only the part of the
// wording it lists. An empty cause_part leaves the cause unchecked.
TEST(LoadModel, FilesAreCheckedInOrderWithTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;  // {dir} stands for the directory
    std::string cause_part;
  };
  // Gives a case a complete, loadable model, so that the failure comes from what the case changes
  // afterwards. It has to run first, since the copy overwrites existing files.
  auto base = [](const fs::path& d) { copy_model("random/st-f32", d); };
  const Case cases[] = {
      {"no directory", [](const fs::path&) {}, "Failed to read config file: {dir}/config.json",
       "No such file"},
      {"config without d_model",
       [&](const fs::path& d) {
         // The comma operator runs its operands left to right: copy first, then overwrite
         // config.json.
         base(d),
             mt::write_text(d / "config.json", edited_config([](auto& j) { j.erase("d_model"); }));
       },
       "Failed to parse config file: {dir}/config.json", "missing field `d_model`"},
      {"config followed by a second value",
       [&](const fs::path& d) {
         // The first value is a complete, valid config, so this fails only if the parser insists
         // on reaching the end of the file.
         base(d), mt::write_text(d / "config.json", mt::read_text(d / "config.json") + " {}");
       },
       "Failed to parse config file: {dir}/config.json", "trailing characters"},
      {"config field repeated",
       [&](const fs::path& d) {
         // The new d_model goes in front of the one already there. Both are valid numbers, so the
         // repetition itself is what must be refused, not settled by taking the first or the last.
         base(d), mt::write_text(d / "config.json", config_with("{", "{\"d_model\": 64,"));
       },
       "Failed to parse config file: {dir}/config.json", "duplicate field `d_model`"},
      {"config field of the wrong type",
       [&](const fs::path& d) {
         // A number inside a string is not converted, even though "64" would parse as one.
         base(d),
             mt::write_text(d / "config.json", edited_config([](auto& j) { j["d_model"] = "64"; }));
       },
       "Failed to parse config file: {dir}/config.json", "invalid type"},
      {"config not UTF-8",
       [&](const fs::path& d) { base(d), mt::write_text(d / "config.json", "{\"a\": \"\xff\"}"); },
       "Failed to read config file: {dir}/config.json", "UTF-8"},
      {"tokenizer missing, broken weights untouched",
       [&](const fs::path& d) {
         // Two things are broken at once, and the message names the tokenizer: it is read before
         // the weights, so the junk GGUF is never reported.
         base(d), fs::remove(d / "tokenizer.json"), mt::write_text(d / "model.gguf", "junk");
       },
       "Failed to load tokenizer from {dir}/tokenizer.json: ", ""},
      {"no weights", [&](const fs::path& d) { base(d), fs::remove(d / "model.safetensors"); },
       "No model file found in {dir}. Expected .gguf or model.safetensors file", ""},
      {"upper-case extension",
       [&](const fs::path& d) { base(d), fs::rename(d / "model.safetensors", d / "MODEL.GGUF"); },
       "No model file found in {dir}. Expected .gguf or model.safetensors file", ""},
      {"file named .gguf",
       [&](const fs::path& d) { base(d), fs::rename(d / "model.safetensors", d / ".gguf"); },
       "No model file found in {dir}. Expected .gguf or model.safetensors file", ""},
      {"safetensors of 4 bytes",
       [&](const fs::path& d) { base(d), mt::write_text(d / "model.safetensors", "abcd"); },
       "safetensors file too small: 4 bytes, the header length needs 8", ""},
      {"gguf with a wrong magic",
       [&](const fs::path& d) { base(d), mt::write_text(d / "x.gguf", "GGMLxxxxxxxx"); },
       "invalid GGUF magic number 0x4c4d4747 (expected 0x46554747, \"GGUF\")", ""},
      {"weights of another shape",
       [&](const fs::path& d) {
         // The weights come from a 128-band model while config.json still describes 80 bands. The
         // expected shape is therefore built from the config, [64, 80, 3], and the one found comes
         // from the file, [64, 128, 3].
         base(d), fs::copy_file(models() / "random128/st-f32/model.safetensors",
                                d / "model.safetensors", fs::copy_options::overwrite_existing);
       },
       "shape mismatch for model.encoder.conv1.weight, expected [64, 80, 3], got [64, 128, 3]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mt::TempDir tmp;
    // A path below the temporary directory, not the directory itself: nothing creates "m" until a
    // case copies into it, which the "no directory" case relies on.
    const fs::path dir = tmp.path() / "m";
    c.make(dir);
    auto r = w::load_whisper_model(dir, murmurline::tensor::cpu_device());
    ASSERT_FALSE(r);
    std::string want = c.message;
    // Replaces one placeholder, which is enough as no message has two; 5 is the length of "{dir}".
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, dir.string());
    EXPECT_TRUE(r.error().message.starts_with(want)) << r.error().message;
    if (!c.cause_part.empty()) {
      ASSERT_TRUE(r.error().cause);
      EXPECT_NE(r.error().cause->find(c.cause_part), std::string::npos) << *r.error().cause;
    }
  }
}

// Both weight formats are present and the Quantized kind shows which was read. The GGUF file is
// called whisper.gguf here, so the choice goes by extension and not by a fixed name.
TEST(LoadModel, GgufWinsAndOptionalFieldsDefault) {
  mt::TempDir tmp;
  copy_model("random/st-f32", tmp.path());
  fs::copy_file(random_dir() / "gguf-q8_0/model.gguf", tmp.path() / "whisper.gguf");
  mt::write_text(tmp.path() / "config.json",
                 edited_config([](auto& j) { j.erase("suppress_tokens"); }));
  auto m = w::load_whisper_model(tmp.path(), murmurline::tensor::cpu_device());
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->network.kind(), w::WhisperNetwork::Kind::Quantized);
  EXPECT_TRUE(m->config.suppress_tokens.empty());
  EXPECT_EQ(m->config.vocab_size, 64u);
  EXPECT_EQ(m->dir, tmp.path());
}

// ---- where the model is found ---------------------------------------------------------------

TEST(ModelLocation, HubCacheVariablesInOrder) {
  // Declared before the table, because the last row builds its expected path from this home.
  mt::TempHome home;
  struct Case {
    std::optional<std::string> hub, transformers, hf_home;
    std::string want;
  } const cases[] = {
      {"/a", "/b", "/c", "/a"},
      {std::nullopt, "/b", "/c", "/b"},
      {std::nullopt, std::nullopt, "/c", "/c/hub"},
      {"", "/b", std::nullopt, ""},
      {"/bad\xff", "/b", std::nullopt, "/b"},
      {std::nullopt, std::nullopt, std::nullopt, (home.home() / ".cache/huggingface/hub").string()},
  };
  // The first variable that is set wins, and HF_HOME alone gets "/hub" appended. Set but empty
  // still counts as set and yields an empty path, whereas a value that is not UTF-8 is passed
  // over: "/bad\xff" with "/b" behind it gives "/b".
  for (const auto& c : cases) {
    mt::EnvGuard a("HUGGINGFACE_HUB_CACHE", c.hub), b("TRANSFORMERS_CACHE", c.transformers),
        d("HF_HOME", c.hf_home);
    auto dir = w::whisper_hub_cache_dir();
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->string(), c.want);
  }
}

// Gives each test an empty home, no hub variables and the real loader behind a counter. Cache,
// loader and settings are reached through free functions and outlive a test, so both SetUp and
// TearDown reset the cache.
class WithHome : public ::testing::Test {
 protected:
  void SetUp() override {
    w::whisper_model_cache_clear();
    // Counts before loading, so failed attempts are included in `loads`.
    w::set_whisper_loader([this](const fs::path& dir, const murmurline::tensor::Device& dev) {
      ++loads;
      return w::load_whisper_model(dir, dev);
    });
    select("medium");
  }
  void TearDown() override {
    // The installed loader captured `this`; it must be gone before the fixture is destroyed.
    w::set_whisper_loader({});
    w::whisper_model_cache_clear();
    tr::set_settings_access({});
  }
  // Replaces the settings as a whole but touches neither the model cache nor a remembered path, so
  // tests can see whether those follow a new selection by themselves.
  void select(const std::string& id) {
    murmurline::settings::AppSettings s;
    s.model = id;
    tr::set_settings_access(tr::memory_settings_access(s));
  }
  mt::TempHome home;
  // Keeps hub variables of the machine running the tests from leading the lookup to a real model
  // cache.
  mt::EnvGuard hub{"HUGGINGFACE_HUB_CACHE", std::nullopt}, tc{"TRANSFORMERS_CACHE", std::nullopt},
      hf{"HF_HOME", std::nullopt};
  int loads = 0;
};

// The order matters: the first lookup fails, and the same lookup must succeed once the files are
// there, so a failure may not be remembered.
TEST_F(WithHome, DownloadedModelIsFoundAfterAFailureAndFollowsTheSelection) {
  auto missing = w::whisper_model_path();
  ASSERT_FALSE(missing);
  std::string lower = missing.error().message;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const char* word : {"model", "found", "download"})
    EXPECT_NE(lower.find(word), std::string::npos) << word;
  EXPECT_EQ(w::whisper_model_path_error(missing.error()).message,
            "Failed to get model path: " + missing.error().message);

  copy_model("random/gguf-q8_0", hub_dir_for(home.home()));
  auto found = w::whisper_model_path();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, hub_dir_for(home.home()));

  // The medium model is still on disk and was found a moment ago; returning it here would mean the
  // path ignored the selection.
  select("large");
  EXPECT_FALSE(w::whisper_model_path());
  copy_model("random/gguf-q8_0", hub_dir_for(home.home(), "large"));
  // The full name leads to the directory that was filled under the short id "large".
  select("whisper-large-v3-turbo");
  EXPECT_EQ(w::whisper_model_path().value_or(""), hub_dir_for(home.home(), "large"));
  select("parakeet-tdt-0.6b-v3");  // an ONNX model is never a Whisper directory
  EXPECT_FALSE(w::whisper_model_path());

  // A hub variable naming an empty cache does not hide the model the download wrote.
  select("medium");
  mt::TempDir other;
  mt::EnvGuard var("HUGGINGFACE_HUB_CACHE", other.path().string());
  // Drops any remembered path, so the next lookup has to search with the variable in effect.
  w::forget_whisper_model_path();
  EXPECT_TRUE(w::whisper_model_path());
}

TEST_F(WithHome, PreloadFillsTheCacheOnce) {
  auto failed = w::whisper_preload_task();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(
      failed.error().message.starts_with("Model path error: No compatible Whisper model found"));
  EXPECT_FALSE(w::whisper_model_cache_holds());

  copy_model("random/st-f32", hub_dir_for(home.home()));
  ASSERT_TRUE(w::whisper_preload_task());
  ASSERT_TRUE(w::whisper_preload_task());
  // One load for three calls: the failed preload stops at the path and never reaches the loader,
  // the second loads, the third finds the cache filled.
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(w::whisper_model_cache_holds());
}

// Follows the cache by its load count. Taking a model empties the slot and returning one fills it,
// so the count rises exactly when the slot could not serve the request.
TEST_F(WithHome, CacheHandsOutOneModelAndDropsStaleOnes) {
  const auto dev = murmurline::tensor::cpu_device();
  const fs::path a = random_dir() / "st-f32", b = random_dir() / "gguf-q8_0";

  auto bad = w::whisper_model_cache_take(dev, home.home() / "nothing");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(w::whisper_model_cache_holds());

  auto first = w::whisper_model_cache_take(dev, a);
  auto second = w::whisper_model_cache_take(dev, a);  // the slot is empty: a copy of its own
  ASSERT_TRUE(first && second);
  // The failed load of "nothing" is the first, then one each for `first` and `second`.
  EXPECT_EQ(loads, 3);
  w::whisper_model_cache_return(std::move(*first));
  // Two models come back to a single slot. Which one stays is left open; the next take only has to
  // be served without a fourth load.
  w::whisper_model_cache_return(std::move(*second));
  EXPECT_TRUE(w::whisper_model_cache_holds());
  auto again = w::whisper_model_cache_take(dev, a);
  ASSERT_TRUE(again);
  w::whisper_model_cache_return(std::move(*again));
  EXPECT_EQ(loads, 3);

  // Another directory is loaded, not served from the slot.
  auto other = w::whisper_model_cache_take(dev, b);
  ASSERT_TRUE(other);
  EXPECT_EQ(loads, 4);
  EXPECT_EQ(other->model.network.kind(), w::WhisperNetwork::Kind::Quantized);

  // Cleared while in use: the model is released on its return.
  w::whisper_model_cache_clear();
  w::whisper_model_cache_return(std::move(*other));
  EXPECT_FALSE(w::whisper_model_cache_holds());
}

}  // namespace
