#include "onnx/runtime.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/testing.hpp"

namespace onnx = murmurline::onnx;
namespace mt = murmurline::testing;

namespace {

// The label only appears in failure output. The message part may occur anywhere in the error text,
// so the system loader's own wording can differ.
struct OpenCase {
  const char* label;
  std::string path;
  const char* message_part;
};

TEST(OpenRuntime, RefusesWhatIsNotAUsableRuntime) {
  const OpenCase cases[] = {
      {"missing file", "/nonexistent/libonnxruntime.so",
       "could not load /nonexistent/libonnxruntime.so"},
      {"not a library", (mt::test_models_dir("onnx") / "junk.onnx").string(), "could not load"},
      {"too old", std::getenv("FAKE_OLD_ORT"), "(version 1.20.0) does not provide API version 24"},
  };
  for (const auto& c : cases) {
    // The first two cases fail while loading. The third loads, reports 1.20.0 and returns null for
    // the requested API version, so its message names both versions.
    auto r = onnx::open_runtime(c.path);
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().message.starts_with("ONNX Runtime is not available on this system: "))
        << c.label;
    EXPECT_NE(r.error().message.find(c.message_part), std::string::npos)
        << c.label << ": " << r.error().message;
    EXPECT_TRUE(r.error().abnormal) << c.label;
  }
}

TEST(OpenRuntime, LoadsTheInstalledRuntime) {
  auto r = onnx::open_runtime(std::getenv("ORT_DYLIB_PATH"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_NE(r->api, nullptr);
  // An exact match: installing another runtime means changing this string too.
  EXPECT_EQ(r->version, "1.31.1");
}

TEST(Runtime, ProcessWideRuntimeAndEnvironment) {
  auto rt = onnx::runtime();
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_EQ((*rt)->path, std::getenv("ORT_DYLIB_PATH"));
  auto e1 = onnx::env();
  auto e2 = onnx::env();
  ASSERT_TRUE(e1 && e2);
  // The second call has to yield the environment of the first, not a new one.
  EXPECT_EQ(*e1, *e2);
}

// This program is started with ORT_DISABLE_TELEMETRY=0 (tests/onnx/CMakeLists.txt): the
// switch is set over it before main(), and the runtime's reporting writes no device id or
// event store when the environment is created.
TEST(Runtime, TheRuntimesTelemetryIsOffBeforeTheEnvironmentExists) {
  const char* v = std::getenv("ORT_DISABLE_TELEMETRY");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "1");
  mt::TempDir cache;
  // Points the cache at an empty directory, so that anything the runtime stored there would show
  // up in the check below.
  mt::EnvGuard g("XDG_CACHE_HOME", cache.path().string());
  auto e = onnx::env();
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "Microsoft"));
}

TEST(Runtime, LibraryPathFallsBackToTheLoaderName) {
  {
    // Here the variable is absent, in the next block it is empty. Both give the bare file name,
    // which leaves the search to the dynamic loader.
    mt::EnvGuard g("ORT_DYLIB_PATH", std::nullopt);
    EXPECT_EQ(onnx::library_path(), "libonnxruntime.so");
  }
  {
    mt::EnvGuard g("ORT_DYLIB_PATH", "");
    EXPECT_EQ(onnx::library_path(), "libonnxruntime.so");
  }
  mt::EnvGuard g("ORT_DYLIB_PATH", "/opt/ort/libonnxruntime.so.1.29.0");
  EXPECT_EQ(onnx::library_path(), "/opt/ort/libonnxruntime.so.1.29.0");
}

TEST(Guarded, ClassifiesFailures) {
  ASSERT_TRUE(onnx::runtime());
  // The explicit int gives guarded a value type to wrap; a lambda that only throws would deduce
  // void.
  auto ort_fail =
      onnx::guarded([]() -> int { throw Ort::Exception("bad graph", ORT_INVALID_GRAPH); });
  ASSERT_FALSE(ort_fail);
  EXPECT_EQ(ort_fail.error().code, ORT_INVALID_GRAPH);
  EXPECT_FALSE(ort_fail.error().abnormal);

  // Error statuses, however coded, are the model's errors; the runtime still works.
  for (OrtErrorCode code : {ORT_RUNTIME_EXCEPTION, ORT_ENGINE_ERROR, ORT_FAIL}) {
    auto status = onnx::guarded([code]() -> int { throw Ort::Exception("boom", code); });
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().code, code);
    EXPECT_FALSE(status.error().abnormal) << code;
  }

  // Exceptions other than Ort::Exception are abnormal. Only bad_alloc also sets out_of_memory
  // here; the runtime_error below does not, although its text contains the word memory.
  auto foreign = onnx::guarded([]() -> int { throw std::bad_alloc(); });
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().abnormal);
  EXPECT_TRUE(foreign.error().out_of_memory);
  auto other = onnx::guarded([]() -> int { throw std::runtime_error("no memory words here"); });
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().abnormal);
  EXPECT_FALSE(other.error().out_of_memory);
  EXPECT_FALSE(ort_fail.error().out_of_memory);
}

}  // namespace
