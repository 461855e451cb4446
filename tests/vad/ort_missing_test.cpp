// Without ONNX Runtime no voice-activity session is built (own binary: the flag is for good).
#include <gtest/gtest.h>

#include "onnx/runtime.hpp"
#include "vad/vad_model.hpp"

TEST(VadWithoutRuntime, CreationFailsWithTheFixedMessage) {
  murmurline::onnx::mark_ort_unavailable();
  auto s = murmurline::vad::create_vad_session();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), murmurline::vad::kOrtMissing);
}
