/*
 * Runs small ONNX models through session creation and the generic, audio-signal and mel runners,
 * then compares the decoded text. A test points the settings at a model folder, creates a session
 * in the process-wide slot, and runs inside a callback that receives the slot's entry. Settings
 * and slot both outlive a test, so tests clear the slot before they rely on a fresh load. Models
 * without a tokenizer yield a list of token ids, which lets the expected strings show the decoding
 * directly.
 */
#include "transcription/onnx_generic.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

namespace {

fs::path models(const std::string& rel) { return mt::test_models_dir("generic") / rel; }

// Builds new settings on each call, so leaving out the provider also removes one stored by an
// earlier call.
void use_custom(const fs::path& dir, std::optional<std::string> provider = std::nullopt) {
  murmurline::settings::AppSettings s;
  s.custom_model_path = dir.string();
  s.execution_provider = provider;
  tr::set_settings_access(tr::memory_settings_access(s));
}

using Runner = std::expected<std::string, std::string> (*)(const tr::OnnxSessionEntry&,
                                                           std::span<const float>);

// Creates the session and runs it in one step, turning load errors into the same string type as
// run errors so that a test can compare either.
std::expected<std::string, std::string> transcribe(const std::string& id,
                                                   std::vector<float> samples,
                                                   Runner runner = tr::run_onnx_generic_model) {
  // Creation is requested on every call, even for an id already in the slot; the reload test
  // depends on this to notice a changed model.
  if (auto r = tr::create_onnx_session(id); !r) return std::unexpected(r.error().message);
  return tr::with_onnx_session([&](const tr::OnnxSessionEntry& e) { return runner(e, samples); });
}

TEST(ChooseOnnxModelFile, PreferredNamesThenFirstByName) {
  // Known names are tried in a fixed preference, where encoder.onnx beats model_fp16.onnx and so
  // does model_quantized.onnx. Otherwise the first .onnx entry by name wins, so a.onnx comes
  // before b.onnx. The extension is case-sensitive, and a file called just ".onnx" has no
  // extension in std::filesystem, so that row finds nothing.
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::optional<std::string> chosen;
  } cases[] = {
      {{"model_fp16.onnx", "encoder.onnx"}, {}, "encoder.onnx"},
      {{"model_quantized.onnx", "model_fp16.onnx"}, {}, "model_quantized.onnx"},
      {{"b.onnx", "a.onnx", "c.txt"}, {}, "a.onnx"},
      {{"weights.ONNX", ".onnx"}, {}, std::nullopt},
      {{"y.onnx"}, {"x.onnx"}, "x.onnx"},  // the entry's type is not looked at
      {{}, {"model.onnx"}, "model.onnx"},
  };
  for (auto& c : cases) {
    mt::TempDir dir;
    for (auto& f : c.files) mt::write_text(dir / f, "x");
    for (auto& d : c.dirs) fs::create_directory(dir / d);
    auto r = tr::choose_onnx_model_file(dir.path());
    if (c.chosen) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->filename(), *c.chosen);
    } else {
      EXPECT_EQ(r.error().message, "No ONNX file found in " + dir.path().string());
    }
  }
  // A folder that does not exist must come back as an error value, not as a thrown filesystem
  // exception.
  EXPECT_FALSE(tr::choose_onnx_model_file("/nonexistent/dir"));
}

TEST(GenericOnnx, CustomModelWithTokenizer) {
  // Another test may have left a session under the same id; without this the creation messages
  // checked below might not be logged.
  tr::clear_onnx_session_slot();
  use_custom(models("custom"));
  LogCapture logs;
  auto text = transcribe("custom", {0.1f, 0.2f, 0.3f, 0.4f});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world again");  // id 3 is a special token: skipped
  EXPECT_TRUE(logs.has("🔍 Model inputs: [\"audio\"]"));
  EXPECT_TRUE(
      logs.has("[onnx_backend] Session creation: ep_preference=None (None = ort auto-device)"));
  EXPECT_TRUE(logs.has("ONNX session created: Using CPU"));
  // The absence of this warning shows that the tokenizer file was found, not merely that the text
  // happened to match.
  EXPECT_FALSE(logs.has("⚠️ No tokenizer.json found, using default decoding"));
  EXPECT_EQ(tr::onnx_session_model_id(), "custom");
}

TEST(GenericOnnx, OutputsBecomeTokensWithoutATokenizer) {
  // The scores row reads as five groups of three, each giving the index of its largest value. A
  // tie goes to the last index: (0,2,2) gives 2, (1,0,0) gives 0, (4,4,4) gives 2, (0,1,0) gives 1
  // and (3,3,1) gives 1. Empty audio is a valid run with no tokens, while a one-dimensional output
  // is an error that names the shape.
  struct Case {
    const char* dir;
    std::vector<float> samples;
    std::optional<std::string> provider;
    std::string want;
  } cases[] = {
      {"custom_bare", {0.1f, 0.2f}, "cpu", "Tokens: [1, 2]"},
      {"custom_bare", {}, "cpu", "Tokens: []"},
      {"custom_scores",
       {0, 2, 2, 1, 0, 0, 4, 4, 4, 0, 1, 0, 3, 3, 1},
       "cuda",
       "Tokens: [2, 0, 2, 1, 1]"},
      {"custom_flat", {1, 2, 3}, std::nullopt, "Unexpected output shape: [3]"},
  };
  for (auto& c : cases) {
    // Every row uses the id "custom", so the slot is emptied to make each one load its own model
    // and log its own messages.
    tr::clear_onnx_session_slot();
    mt::TempDir dir;
    // An imported model directory always has model.onnx; the scores model is a second name.
    for (auto& e : fs::directory_iterator(models(c.dir)))
      fs::copy_file(
          e.path(),
          dir / (e.path().extension() == ".onnx" ? "model.onnx" : e.path().filename().string()));
    use_custom(dir.path(), c.provider);
    LogCapture logs;
    auto r = transcribe("custom", c.samples);
    // Success text and error text are compared through one string, which lets the unexpected-shape
    // row share the table.
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.dir;
    EXPECT_TRUE(logs.has("⚠️ No tokenizer.json found, using default decoding"));
    // Comparing an empty optional with a string is simply false, so rows without a provider skip
    // this block.
    if (c.provider == "cuda") {
      EXPECT_TRUE(logs.has(
          "[onnx_backend] Session creation: ep_preference=Some(Cuda) (None = ort auto-device)"));
      EXPECT_TRUE(logs.has("Building explicit execution providers for: Cuda"));
    }
  }
}

// Samples go to a single input, chosen in the model's own input order. With input_lengths listed
// first they are bound to it, and the run fails because audio receives nothing.
TEST(GenericOnnx, InputNameChoiceAndRunErrors) {
  tr::clear_onnx_session_slot();
  use_custom(models("custom_order"));  // inputs (input_lengths, audio): the first match wins
  auto r = transcribe("custom", {0.5f});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("audio"), std::string::npos) << r.error();  // the missing input

  // The slot is not cleared here; the new folder alone has to cause a reload.
  use_custom(models("custom_speech"));  // nothing matches: fed as "input", which it lacks
  r = transcribe("custom", {0.5f});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("input"), std::string::npos) << r.error();
}

TEST(GenericOnnx, ReloadsWhenTheImportedModelChanges) {
  tr::clear_onnx_session_slot();
  mt::TempDir dir;
  fs::copy_file(models("custom_bare/model.onnx"), dir / "model.onnx");
  use_custom(dir.path());
  // This model turns each sample into ten times its value, so 0.3 and 0.6 become 3 and 6.
  EXPECT_EQ(*transcribe("custom", {0.3f, 0.6f}), "Tokens: [3, 6]");
  // Re-imported in place: same id, same folder, another model.
  fs::copy_file(models("custom_scores/whatever.onnx"), dir / "model.onnx",
                fs::copy_options::overwrite_existing);
  // Id and path are unchanged and the slot was not cleared, so reuse has to depend on more than
  // those two. The scores model gives 1, the index of the largest of (0,1,0); the old model would
  // have returned three tokens.
  EXPECT_EQ(*transcribe("custom", {0, 1, 0}), "Tokens: [1]");
  // Another folder.
  use_custom(models("custom"));
  EXPECT_EQ(*transcribe("custom", {0.1f}), "hello");
}

TEST(GenericOnnx, BadTokenizerKeepsThePreviousSession) {
  tr::clear_onnx_session_slot();
  use_custom(models("custom"));
  ASSERT_TRUE(tr::create_onnx_session("custom"));
  // The second folder fails at its tokenizer. The slot may be replaced only once everything has
  // loaded, or this failure would cost the user a working session.
  use_custom(models("custom_badtok"));
  auto r = tr::create_onnx_session("custom");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to load tokenizer: ")) << r.error().message;
  // Reads the folder from the entry without running the model, which is enough to tell which
  // session is in the slot.
  auto still = tr::with_onnx_session(
      [](const tr::OnnxSessionEntry& e) -> std::expected<std::string, std::string> {
        return e.model_dir.filename().string();
      });
  EXPECT_EQ(*still, "custom");
}

TEST(GenericOnnx, CatalogueIdRunnersAndLoadFailures) {
  mt::TempHome home;
  tr::set_settings_access(tr::memory_settings_access());
  tr::clear_onnx_session_slot();
  const std::string id = "t5-mini-grammar";
  // The id has to be in the catalogue, because the result is dereferenced straight away to build
  // the cache path.
  auto* desc = murmurline::models::lookup_model_descriptor(id);
  fs::path snaps = home.home() / ".cache/huggingface/hub" /
                   murmurline::models::hf_repo_dir_name(desc->repo_id) / "snapshots";
  fs::create_directories(snaps);
  // A link stands for the snapshot, so the later remove takes away only the link and leaves the
  // model folder intact.
  fs::create_directory_symlink(models("audio_signal"), snaps / "main");

  // The samples form pairs and each pair gives the index of its larger value, the last one on a
  // tie: (0,1) gives 1, (3,2) gives 0 and (5,5) gives 1.
  auto r = transcribe(id, {0, 1, 3, 2, 5, 5}, tr::run_onnx_encoder_audio_signal);
  EXPECT_EQ(r ? *r : r.error(), "Tokens: [1, 0, 1]");
  // Same id again: answered from the slot without looking at the disk.
  fs::remove(snaps / "main");
  EXPECT_TRUE(tr::create_onnx_session(id));
  // The mel runner on this model finds none of its outputs.
  auto mel = tr::with_onnx_session(
      [](const tr::OnnxSessionEntry& e) { return tr::run_onnx_mel_model(e, {}); });
  EXPECT_FALSE(mel);

  tr::clear_onnx_session_slot();
  // With an empty slot the callback must not run at all: the expected text is the slot's own
  // error, not "ran".
  EXPECT_EQ(tr::with_onnx_session([](const tr::OnnxSessionEntry&)
                                      -> std::expected<std::string, std::string> {
              return "ran";
            }).error(),
            "No session");
  // File selection goes by name and accepts this folder, so the failure comes from the load step,
  // not from the search for a file.
  fs::create_directories(snaps / "rev/x.onnx");  // a folder with the model's name
  auto bad = tr::create_onnx_session(id);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Failed to load ONNX model: "))
      << bad.error().message;
  // A failed load must leave the slot empty, or the id would be answered from it next time.
  EXPECT_EQ(tr::onnx_session_model_id(), std::nullopt);
}

TEST(GenericOnnx, MelRunnerFramesTheSamples) {
  tr::clear_onnx_session_slot();
  use_custom(models("mel"));
  // Frames of constant amplitude a give ln(a^2 + 1e-10): 1.0 -> 0, e^2 -> 4 (rounded means).
  std::vector<float> samples(160, 1.0f);
  // Growing the vector fills only the new part: samples 0 to 159 stay 1.0, 160 to 319 become e^2,
  // and 320 to 399 become 9.0. With 160 samples to a frame that makes two whole frames and 80
  // samples left over.
  samples.resize(320, std::exp(2.0f));
  samples.resize(400, 9.0f);  // a partial frame is ignored
  EXPECT_EQ(*transcribe("custom", samples, tr::run_onnx_mel_model), "Tokens: [0, 4]");
  // One sample short of a frame gives no frames, and that is an empty result, not an error.
  EXPECT_EQ(*transcribe("custom", std::vector<float>(159, 1.0f), tr::run_onnx_mel_model),
            "Tokens: []");
}

}  // namespace
