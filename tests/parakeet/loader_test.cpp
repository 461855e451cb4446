/*
 * Loads both speech models from a hub cache laid out in a temporary home, and checks the folder,
 * message, error kind and log lines that result. A test puts the files it wants into the revision
 * folder, then calls a loader directly to see it fail, or asks the resident cache for a model it
 * can run. Settings and the log observer are set globally, so they must be in place before the
 * load that depends on them. The last test needs no files and checks only how errors are sorted
 * into kinds.
 */
#include "transcription/parakeet/loader.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace {

namespace pk = murmurline::transcription::parakeet;
namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

// The revision folder the hub cache would hold for a catalogue id.
fs::path revision_of(const mt::TempHome& home, const std::string& id) {
  // The result is used without a check, so the id has to be one the catalogue knows.
  auto* d = murmurline::models::lookup_model_descriptor(id);
  return home.home() / ".cache/huggingface/hub" / murmurline::models::hf_repo_dir_name(d->repo_id) /
         "snapshots/main";
}

void copy_dir(const fs::path& from, const fs::path& to) {
  // With the target folder in place, fs::copy puts the contents of the source into it, not the
  // source folder itself. It throws if a file is already there, since no overwrite option is
  // given.
  fs::create_directories(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

struct LogLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  LogLines() {
    // The observer captures this, so the object must stay where it is while registered, and the
    // destructor takes the observer out again. The message arrives as a view and is stored as a
    // string, so it outlives the call.
    murmurline::core::log::set_observer([this](auto, std::string_view, std::string_view m) {
      std::lock_guard lock(mutex);
      lines.emplace_back(m);
    });
  }
  ~LogLines() { murmurline::core::log::set_observer(nullptr); }
  bool has_prefix(const std::string& p) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.starts_with(p)) return true;
    return false;
  }
};

TEST(ParakeetLoader, TdtFromTheHubCacheThroughTheResidentCache) {
  mt::TempHome home;
  tr::set_settings_access(tr::memory_settings_access());
  LogLines logs;
  const std::string id = "parakeet-tdt-0.6b-v3";
  auto missing = pk::load_parakeet_tdt_model(id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message.starts_with("Model directory not found: "))
      << missing.error().message;
  EXPECT_EQ(missing.error().kind, tr::TranscriptionErrorKind::ModelNotFound);

  const fs::path dir = revision_of(home, id);
  copy_dir(mt::test_models_dir("parakeet") / "tdt_words", dir);
  // With the networks in place and only the vocabulary gone, the folder is found but the load
  // still reports ModelNotFound, the same kind as for a missing folder.
  fs::remove(dir / "vocab.txt");
  const auto no_vocab = pk::load_parakeet_tdt_model(id);
  EXPECT_EQ(no_vocab.error().message,
            "Failed to load ParakeetTDT: Config error: vocab.txt not found in " + dir.string());
  EXPECT_EQ(no_vocab.error().kind, tr::TranscriptionErrorKind::ModelNotFound);

  fs::copy_file(mt::test_models_dir("parakeet") / "tdt_words/vocab.txt", dir / "vocab.txt");
  // The failed loads above must not stick: once the file is back, the same id loads.
  auto handle = pk::tdt_model_cache().get_resident_model(id);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  EXPECT_EQ(pk::tdt_model_cache().get_resident_model(id).value(), *handle);  // reused
  std::vector<float> samples(16000, 0.01f);
  // The handle is shared with the cache, so the model is used under its mutex. The lock is
  // declared after the handle and is therefore released before the handle goes away.
  std::lock_guard lock((*handle)->mutex);
  auto r = pk::parakeet_tdt_transcribe((*handle)->model, samples, 16000);
  ASSERT_TRUE(r.has_value());
  // The text is scripted in the test model, so a constant signal gives the same words as the sine
  // in the recogniser's own tests.
  EXPECT_EQ(r->text, "Hello, world COVID 19 it's");
  EXPECT_TRUE(logs.has_prefix("[ONNX timing] resolved path in "));
  EXPECT_TRUE(logs.has_prefix("[ONNX timing] Parakeet TDT v3 ready (total "));
  // Drops the resident model, which was loaded from this test's temporary home.
  pk::tdt_model_cache().clear();
}

TEST(ParakeetLoader, EouFromItsSubfolderAndWholeRecordings) {
  mt::TempHome home;
  tr::set_settings_access(tr::memory_settings_access());
  const std::string id = "parakeet-eou-120m";
  const fs::path dir = revision_of(home, id) / "realtime_eou_120m-v1-onnx";
  fs::create_directories(dir);
  // An empty subfolder gets as far as the tokenizer, so the folder itself was found.
  EXPECT_TRUE(pk::load_eou_model(id).error().message.starts_with(
      "Failed to load ParakeetEOU: Config error: Failed to load tokenizer: "));
  fs::remove_all(dir);
  copy_dir(mt::test_models_dir("parakeet") / "eou_marker", dir);
  auto handle = pk::eou_model_cache().get_resident_model(id);
  ASSERT_TRUE(handle.has_value()) << handle.error().message;
  std::lock_guard lock((*handle)->mutex);
  // Half a second, less than the streaming threshold, so the text depends on the recording being
  // closed properly.
  std::vector<float> loud(8000);
  std::uint32_t seed = 5;
  for (float& v : loud)
    v = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
  const std::string a = "\u2581a";
  // Two recordings in a row give the same text: nothing of the first is left behind.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pk::parakeet_eou_transcribe_recording((*handle)->model, loud).value(),
              a + a + a + " [EOU]");
  pk::eou_model_cache().clear();
}

TEST(ParakeetLoader, DirectMlWithCudaOnlyRuntimeIsRefusedBeforeAnyFile) {
  mt::TempHome home;
  murmurline::settings::AppSettings s;
  s.execution_provider = "directml";
  tr::set_settings_access(tr::memory_settings_access(s));
  mt::EnvGuard ort("ORT_DYLIB_PATH", "/opt/app/ORT/CUDA/libonnxruntime.so");
  const std::string id = "parakeet-tdt-0.6b-v3";
  copy_dir(mt::test_models_dir("parakeet") / "tdt_words", revision_of(home, id));
  // The model folder is complete, so the provider mismatch is the only thing left to stop this
  // load.
  const auto e = pk::load_parakeet_tdt_model(id);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().message.starts_with("Runtime mismatch: user requested DirectML"))
      << e.error().message;
  // No folder was made for this model, so the same mismatch is not reached.
  const auto eou = pk::load_eou_model("parakeet-eou-120m");
  ASSERT_FALSE(eou.has_value());
  EXPECT_TRUE(eou.error().message.starts_with("Model directory not found"))
      << eou.error().message;  // the directory comes first
}

// The kind of an engine failure comes from the error's own flags, whatever its words say.
TEST(ParakeetLoader, FailureKindsFollowTheErrorNotItsWords) {
  using K = tr::TranscriptionErrorKind;
  // The messages are chosen to mislead: the first speaks of memory but is a missing file, and the
  // third speaks of both but is neither. Sorting by text would get them wrong.
  const struct {
    pk::ParakeetError error;
    K kind;
  } cases[] = {
      {pk::ParakeetError::missing("encoder.onnx: out of memory"), K::ModelNotFound},
      {pk::ParakeetError::ort("std::bad_alloc", true, true), K::OutOfMemory},
      {pk::ParakeetError::ort("model file not found, allocation failed", true), K::Backend},
      {pk::ParakeetError::config("vocab.txt not found in /models"), K::Backend},
  };
  for (const auto& c : cases) {
    const auto e = pk::parakeet_failure("Failed: ", c.error);
    EXPECT_EQ(e.kind, c.kind) << e.message;
    EXPECT_EQ(e.message, "Failed: " + pk::fmt_parakeet_error(c.error));
  }
}

}  // namespace
