// The whole process runs with an ORT_DYLIB_PATH that names no library.
#include <gtest/gtest.h>

#include "onnx/runtime.hpp"
#include "onnx/session.hpp"
#include "support/testing.hpp"

namespace onnx = murmurline::onnx;
namespace mt = murmurline::testing;

TEST(Unavailable, EveryEntryFailsCleanly) {
  mt::EnvGuard g("ORT_DYLIB_PATH", (mt::test_models_dir("onnx") / "junk.onnx").string());
  auto rt = onnx::runtime();
  ASSERT_FALSE(rt);
  const std::string prefix = "ONNX Runtime is not available on this system: could not load ";
  EXPECT_TRUE(rt.error().message.starts_with(prefix)) << rt.error().message;

  auto env = onnx::env();
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().message, rt.error().message);

  auto s = onnx::Session::from_file(mt::test_models_dir("onnx") / "affine.onnx");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().abnormal);
  EXPECT_TRUE(s.error().message.starts_with(prefix));

  float x[] = {1.f};
  EXPECT_FALSE(onnx::Tensor::f32(x, {1}));
  EXPECT_FALSE(onnx::make_session_options({}));

  // The loader reports; only the model loaders decide to clear the flag.
  EXPECT_TRUE(onnx::ort_available());
  onnx::mark_ort_unavailable();
  EXPECT_FALSE(onnx::ort_available());
}
