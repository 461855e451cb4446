// A process whose ORT_DYLIB_PATH names no library (CTest sets it): the reply keeps the fixed
// sentence and adds what was tried and what the loader said, in the loader's own words ("No
// such file or directory"), and the failure stays a runtime that is unavailable.
#include <gtest/gtest.h>

#include "audio/wav.hpp"
#include "onnx/runtime.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/dispatch.hpp"
#include "transcription_dispatch/engines.hpp"

namespace {
namespace tr = murmurline::transcription;

TEST(DispatchWithAMissingRuntime, TheReplyNamesTheLibraryTriedAndTheLoadersMessage) {
  murmurline::testing::TempHome home;
  tr::install_transcription();
  ASSERT_FALSE(murmurline::onnx::runtime());
  murmurline::onnx::mark_ort_unavailable();
  const std::string expected =
      "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a "
      "compatible "
      "Linux/Windows system. The runtime library could not be loaded: could not load "
      "/nonexistent/ort/libonnxruntime.so: /nonexistent/ort/libonnxruntime.so: cannot open shared "
      "object file: "
      "No such file or directory";
  for (const char* model : {"parakeet-tdt-0.6b-v3", "qwen3-asr-0.6b"}) {
    SCOPED_TRACE(model);
    murmurline::settings::AppSettings s;
    s.model = model;
    tr::set_settings_access(tr::memory_settings_access(s));
    auto r = tr::transcribe_source(tr::Samples{std::vector<float>(1600, 0.3f), 16000}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, expected);
    EXPECT_EQ(r.error().kind, tr::TranscriptionErrorKind::RuntimeUnavailable);

    // The file command sends the category of that kind.
    const auto wav = home.home() / "clip.wav";
    auto bytes = murmurline::audio::wav::encode_wav_f32(std::vector<float>(1600, 0.3f)).value();
    murmurline::testing::write_text(wav, std::string(bytes.begin(), bytes.end()));
    std::vector<nlohmann::json> failed;
    tr::set_telemetry_hooks({.mark_activity = {},
                             .track_event =
                                 [&](const std::string& name, const nlohmann::json& props) {
                                   if (name == "transcription_failed") failed.push_back(props);
                                 },
                             .gpu_props = {}});
    EXPECT_EQ(tr::transcribe_audio(wav.string()).error(), "Transcription failed: " + expected);
    tr::set_telemetry_hooks({});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["error_category"], "runtime_unavailable");
  }
}

}  // namespace
