// ONNX Runtime has failed abnormally earlier in this process.
#include <gtest/gtest.h>

#include "core/events.hpp"
#include "log_capture.hpp"
#include "onnx/runtime.hpp"
#include "support/testing.hpp"
#include "transcription/execution_provider.hpp"
#include "transcription/model_detection.hpp"
#include "transcription/onnx_generic.hpp"
#include "transcription/preload.hpp"
#include "transcription/settings_access.hpp"

namespace tr = murmurline::transcription;
namespace mt = murmurline::testing;

TEST(OrtUnavailable, DetectionPreloadAndDeviceListAdapt) {
  // This acts on the whole process and is not undone here, so it comes first and everything below
  // runs in that state.
  murmurline::onnx::mark_ort_unavailable();
  mt::EnvGuard lang("LANG", "de_DE.UTF-8"), language("LANGUAGE", std::nullopt),
      all("LC_ALL", std::nullopt);

  murmurline::settings::AppSettings s;
  // These settings would normally be skipped as already detected. Only the model's need for ONNX
  // Runtime forces a new run, which must then store a model that works without it.
  s.model = "parakeet-eou-120m";
  s.auto_detected_model = true;
  tr::set_settings_access(tr::memory_settings_access(s));
  LogCapture logs;
  auto r = tr::maybe_auto_detect_model();
  ASSERT_TRUE(r && !r->is_null());
  EXPECT_EQ((*r)["model_id"], "distil-large-v3");
  EXPECT_TRUE(logs.has(
      "Model auto-detection: current model 'parakeet-eou-120m' requires ONNX Runtime which is "
      "unavailable - forcing re-detection"));
  EXPECT_TRUE(logs.has("Model auto-detection: running detection (force_ort_redetect=true)"));
  EXPECT_EQ(tr::settings_access().load()->model, "distil-large-v3");

  auto events = std::make_shared<murmurline::core::events::RecordingEmitter>();
  murmurline::core::events::set_emitter(events);
  // The caches are left empty because the task has to stop before using them. The empty event list
  // shows that it also stops before announcing "loading".
  auto p = tr::onnx_preload_task("parakeet-tdt-0.6b-v3", {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(),
            "ONNX Runtime is not available on this system. ONNX models require macOS 13.3+ or a "
            "compatible "
            "Linux/Windows system.");
  EXPECT_TRUE(events->events().empty());
  murmurline::core::events::set_emitter(nullptr);

  // No custom model is stored, so this text rather than the import message shows that availability
  // is checked before the folder.
  EXPECT_EQ(tr::create_onnx_session("custom").error().message,
            "ONNX Runtime is not available on this system");

  LogCapture quiet;
  // Having no runtime is an empty list, not an error, and nothing is logged under the provider
  // target.
  auto devices = tr::list_ort_devices();
  ASSERT_TRUE(devices);
  EXPECT_TRUE(devices->empty());
  for (auto& rec : quiet.records())
    EXPECT_EQ(rec.target.find("execution_provider"), std::string::npos) << rec.message;
}
