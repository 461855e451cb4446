// A process in which ONNX Runtime has become unavailable (the flag never comes back).
#include <gtest/gtest.h>

#include "core/events.hpp"
#include "onnx/runtime.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/dispatch.hpp"

namespace {
namespace tr = murmurline::transcription;
namespace events = murmurline::core::events;

// The runtime is marked unavailable before the first dispatch, and the temporary home holds no
// models. The refusals therefore show that the runtime check is reported ahead of a missing model.
TEST(DispatchWithoutOrt, OnnxAndQwenBranchesAndPreloadsRefuse) {
  murmurline::testing::TempHome home;
  tr::install_transcription();
  murmurline::onnx::mark_ort_unavailable();
  // Records what is emitted during all the refusals, so that the check after the loop can show
  // there was nothing.
  auto emitter = std::make_shared<events::RecordingEmitter>();
  events::set_emitter(emitter);
  const tr::Samples loud{std::vector<float>(1600, 0.3f), 16000};
  // The transcription sentence is the same for all three models, but the preload message differs
  // between the ONNX and the Qwen3 branch.
  struct Case {
    const char* model;
    const char* transcribe_error;
    const char* preload_error;
  } cases[] = {
      {"parakeet-tdt-0.6b-v3",
       "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a "
       "compatible "
       "Linux/Windows system.",
       "ONNX Runtime is not available on this system - skipping ONNX model preload"},
      {"custom",
       "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a "
       "compatible "
       "Linux/Windows system.",
       "ONNX Runtime is not available on this system - skipping ONNX model preload"},
      {"qwen3-asr-0.6b",
       "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a "
       "compatible "
       "Linux/Windows system.",
       "ONNX Runtime is not available on this system - skipping Qwen3-ASR preload"},
  };
  for (const auto& c : cases) {
    murmurline::settings::AppSettings s;
    s.model = c.model;
    tr::set_settings_access(tr::memory_settings_access(s));
    EXPECT_EQ(tr::transcribe_source(loud, false).error().message, c.transcribe_error) << c.model;
    // Unreadable input is reported only after the runtime check.
    EXPECT_EQ(
        tr::transcribe_source(tr::WavFile{home.home() / "missing.wav"}, false).error().message,
        c.transcribe_error);
    // Despite its name, this preloads for whichever model the settings select, so it answers with
    // the message of that model's engine.
    EXPECT_EQ(tr::preload_whisper_model().error(), c.preload_error) << c.model;
  }
  EXPECT_TRUE(emitter->events().empty());
  // An unavailable runtime is a successful reply holding false here, not an error.
  EXPECT_EQ(tr::check_ort_available().value(), nlohmann::json(false));
  events::set_emitter(nullptr);
}

}  // namespace
