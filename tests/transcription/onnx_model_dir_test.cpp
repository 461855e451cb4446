/*
 * Checks how a model id becomes a folder on disk, how a stored provider name becomes a preference,
 * and when that preference is refused for the configured runtime library. The hub tests build a
 * cache under a temporary home step by step, where each added entry changes the error or the
 * snapshot chosen. Settings come from a process-wide access, so tests install their own before
 * resolving. Error texts are compared in full, since they carry the path or id concerned.
 */
#include "transcription/onnx_model_dir.hpp"

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "models/catalogue.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"

namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;

namespace {

// Only computes the path and creates nothing, so tests can also check what happens when the folder
// is missing. The id must be in the catalogue, as the descriptor is used unchecked.
fs::path snapshots_of(const mt::TempHome& home, const std::string& id) {
  auto* d = murmurline::models::lookup_model_descriptor(id);
  return home.home() / ".cache/huggingface/hub" / murmurline::models::hf_repo_dir_name(d->repo_id) /
         "snapshots";
}

TEST(ResolveOnnxModelDir, CustomModel) {
  mt::TempHome home;
  mt::TempDir custom;
  murmurline::settings::AppSettings s;
  tr::set_settings_access(tr::memory_settings_access(s));
  const std::string none =
      "No custom model imported. Re-import your model in Settings > Custom Model.";
  EXPECT_EQ(tr::resolve_onnx_model_dir("custom").error().message, none);

  s.custom_model_path = custom.path().string();
  tr::set_settings_access(tr::memory_settings_access(s));
  // A stored path to an empty folder gives the same message as no path at all, since in both cases
  // the user has to import again.
  EXPECT_EQ(tr::resolve_onnx_model_dir("custom").error().message, none);
  fs::create_directory(custom / "model.onnx");  // any kind of entry counts
  EXPECT_EQ(*tr::resolve_onnx_model_dir("custom"), custom.path());
  // Ids are matched exactly: neither letter case nor a trailing space is forgiven, and the message
  // repeats the id as given.
  EXPECT_EQ(tr::resolve_onnx_model_dir("Custom").error().message, "Unknown ONNX model ID: Custom");
  EXPECT_EQ(tr::resolve_onnx_model_dir("custom ").error().message,
            "Unknown ONNX model ID: custom ");

  tr::SettingsAccess broken;
  broken.load = []() -> std::expected<murmurline::settings::AppSettings, std::string> {
    return std::unexpected(std::string("bad yaml"));
  };
  // Update succeeds, so the error can come only from the failing load.
  broken.update = [](auto&) -> std::expected<void, std::string> { return {}; };
  tr::set_settings_access(broken);
  EXPECT_EQ(tr::resolve_onnx_model_dir("custom").error().message,
            "Could not load settings: bad yaml");
}

TEST(ResolveOnnxModelDir, HubSnapshots) {
  mt::TempHome home;
  tr::set_settings_access(tr::memory_settings_access());
  const std::string tdt = "parakeet-tdt-0.6b-v3";
  auto snaps = snapshots_of(home, tdt);
  // Nothing has been created under the temporary home yet, so the message names the expected
  // snapshots folder.
  EXPECT_EQ(tr::resolve_onnx_model_dir(tdt).error().message,
            "Model directory not found: " + snaps.string() + ". Please download the model first.");
  EXPECT_EQ(tr::resolve_onnx_model_dir("whisper-small").error().message,
            "Unknown ONNX model ID: whisper-small");

  fs::create_directories(snaps);
  // A plain file is not a snapshot, so the folder still counts as empty.
  mt::write_text(snaps / "stray-file", "x");
  EXPECT_EQ(tr::resolve_onnx_model_dir(tdt).error().message,
            "No snapshots found in " + snaps.string());

  mt::TempDir elsewhere;
  // A link to a directory does count as a snapshot, and the result is the path of the link, not of
  // its target.
  fs::create_directory_symlink(elsewhere.path(), snaps / "linked");
  EXPECT_EQ(*tr::resolve_onnx_model_dir(tdt), snaps / "linked");
  // "abc123" sorts before "linked", so adding it changes the answer although the older entry is
  // still there.
  fs::create_directories(snaps / "abc123");
  EXPECT_EQ(*tr::resolve_onnx_model_dir(tdt), snaps / "abc123");  // name order
  fs::create_directories(snaps / "main");
  EXPECT_EQ(*tr::resolve_onnx_model_dir(tdt), snaps / "main");  // "main" wins

  // For this model the result is a subfolder of the snapshot. That subfolder is not created here,
  // so it is appended without checking that it exists.
  auto eou = snapshots_of(home, "parakeet-eou-120m");
  fs::create_directories(eou / "rev1");
  EXPECT_EQ(*tr::resolve_onnx_model_dir("parakeet-eou-120m"),
            eou / "rev1" / "realtime_eou_120m-v1-onnx");

  auto qwen = snapshots_of(home, "qwen3-asr-0.6b");
  fs::create_directories(qwen.parent_path());
  // A file now sits where the snapshots folder should be. The path exists, so this gives the
  // system's error instead of the advice to download the model.
  mt::write_text(qwen, "not a directory");
  EXPECT_EQ(tr::resolve_onnx_model_dir("qwen3-asr-0.6b").error().message, "Not a directory");
}

TEST(ResolveOnnxModelDir, NoHome) {
  // A missing HOME must not hide the real problem, which is the unknown id.
  mt::EnvGuard home("HOME", std::nullopt);
  // Falls back to the password database; only an id check can fail here then.
  auto r = tr::resolve_onnx_model_dir("nope");
  EXPECT_EQ(r.error().message, "Unknown ONNX model ID: nope");
}

TEST(EpPreference, ReadsCpuUnlessAKnownProviderIsStored) {
  murmurline::settings::AppSettings s;
  tr::set_settings_access(tr::memory_settings_access(s));
  EXPECT_EQ(tr::read_ep_preference(), tr::ExecutionProviderPreference::Cpu);
  // Matching a known name selects its provider, while the unknown "vulkan" below falls back to the
  // CPU just as an unset value does.
  s.execution_provider = "DirectML";
  tr::set_settings_access(tr::memory_settings_access(s));
  EXPECT_EQ(tr::read_ep_preference(), tr::ExecutionProviderPreference::DirectMl);
  s.execution_provider = "vulkan";
  tr::set_settings_access(tr::memory_settings_access(s));
  EXPECT_EQ(tr::read_ep_preference(), tr::ExecutionProviderPreference::Cpu);
}

TEST(OrtRuntimeMismatch, RefusesDirectMlOnTheCudaOnlyRuntime) {
  using P = tr::ExecutionProviderPreference;
  // Refusal needs both a DirectML preference and a library inside an ort/cuda folder, in any
  // letter case and with either kind of slash. In row four the path ends at "cuda" with no file
  // below it, so it does not match. An unset variable is accepted.
  struct Case {
    std::optional<std::string> path;
    P pref;
    bool refused;
  } cases[] = {
      {"/opt/app/ORT/CUDA/libonnxruntime.so", P::DirectMl, true},
      {"C:\\app\\ort\\cuda\\onnxruntime.dll", P::DirectMl, true},
      {"/opt/app/ORT/CUDA/libonnxruntime.so", P::Cuda, false},
      {"/opt/app/ort/cuda", P::DirectMl, false},
      {std::nullopt, P::DirectMl, false},
  };
  for (auto& c : cases) {
    // The guard is made before the check because the variable is read during the call; it covers
    // one row.
    mt::EnvGuard g("ORT_DYLIB_PATH", c.path);
    LogCapture logs;
    auto r = tr::check_ort_runtime_mismatch(c.pref);
    EXPECT_EQ(!r.has_value(), c.refused) << c.path.value_or("None");
    auto recs = logs.records();
    ASSERT_FALSE(recs.empty());
    std::string shown;
    // The log shows the path in quoted form with each backslash doubled, so C:\app appears as
    // C:\\app. The returned error uses the raw path instead.
    for (char ch : c.path.value_or(""))
      shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(
        recs[0].message,
        "[ONNX] ORT_DYLIB_PATH=" + (c.path ? "Some(\"" + shown + "\")" : std::string("None")) +
            ", preferred EP=" + std::string(tr::fmt_execution_provider(c.pref)))
        << recs[0].message;
    if (c.refused) {
      EXPECT_EQ(r.error(),
                "Runtime mismatch: user requested DirectML but ORT_DYLIB_PATH points at the "
                "CUDA-only plugin DLL (" +
                    *c.path +
                    "). Refusing to load the model to avoid a session-creation hang. Restart the "
                    "app or switch GPU "
                    "back to CUDA in Settings.");
      // The refusal is also the last record logged, so the log and the caller get the same text.
      EXPECT_EQ(recs.back().message, r.error());
    }
  }
}

}  // namespace
