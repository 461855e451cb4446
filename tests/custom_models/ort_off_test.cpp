/*
 * Checks that, with ONNX Runtime marked unavailable, the validator answers a loadable model with
 * an Internal error and logs nothing, so a missing runtime is not mistaken for a corrupt model.
 */
#include <gtest/gtest.h>

#include "custom_models/byo_validator.hpp"
#include "fixture.hpp"
#include "onnx/runtime.hpp"

namespace cm = murmurline::custom_models;
namespace mt = murmurline::testing;

TEST(ValidatorWithoutRuntime, EvenAGoodModelIsRefusedWithoutALogLine) {
  murmurline::onnx::mark_ort_unavailable();
  mt::Logs logs;
  auto r =
      cm::validate_onnx_model((mt::test_models_dir("custom_models") / "valid/model.onnx").string());
  EXPECT_EQ(r.error(), (cm::CustomModelError{cm::ErrorCode::Internal,
                                             "ONNX Runtime is not available on this system"}));
  EXPECT_TRUE(logs.with_target(cm::kValidatorLogTarget).empty());
}
