// A process whose ORT_DYLIB_PATH names no library (CTest sets it): the reply keeps the fixed
// sentence, adds what was tried and what the loader said, and keeps its error class.
#include <gtest/gtest.h>

#include "onnx/runtime.hpp"
#include "support/testing.hpp"
#include "transcription/settings_access.hpp"
#include "transcription_dispatch/commands.hpp"
#include "transcription_dispatch/dispatch.hpp"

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
      "nothing at that path";
  for (const char* model : {"parakeet-tdt-0.6b-v3", "qwen3-asr-0.6b"}) {
    SCOPED_TRACE(model);
    murmurline::settings::AppSettings s;
    s.model = model;
    tr::set_settings_access(tr::memory_settings_access(s));
    auto r = tr::transcribe_source(tr::Samples{std::vector<float>(1600, 0.3f), 16000}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(tr::classify_transcription_error(r.error()), "runtime_unavailable");
  }
}

}  // namespace
