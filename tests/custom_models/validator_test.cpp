/*
 * Checks the ONNX validator against model files on disk and against a replaced session opener. A
 * good model passes without a log line, a file the runtime refuses gives one warning, and an
 * exception while loading gives one error record and a message of its own. The replaced opener
 * stays in force until it is set back to nullptr.
 */
#include <gtest/gtest.h>

#include "custom_models/byo_validator.hpp"
#include "fixture.hpp"

namespace cm = murmurline::custom_models;
namespace mt = murmurline::testing;
namespace fs = std::filesystem;
using cm::ErrorCode;
using Level = murmurline::core::log::Level;

namespace {

fs::path model(const std::string& rel) { return mt::test_models_dir("custom_models") / rel; }

// Both errors carry the same code, so the message alone tells a refused file from a crash while
// loading.
const cm::CustomModelError kRejected{
    ErrorCode::CorruptOrInvalid,
    "ONNX Runtime could not load this file - it does not appear to be a valid ONNX model"};
const cm::CustomModelError kCrashed{ErrorCode::CorruptOrInvalid,
                                    "ONNX Runtime crashed loading this file"};

TEST(Validator, LoadsGoodModelsAndRejectsTheRestWithOneWarning) {
  struct Case {
    fs::path path;
    bool ok;
  } cases[] = {
      {model("valid/model.onnx"), true},
      {model("external/encoder.onnx"), true},
      {model("missing/model.onnx"), false},
      {model("not_onnx/model.onnx"), false},
  };
  for (const auto& c : cases) {
    // Created anew for each case, so the expected count of one record does not add up over the
    // loop.
    mt::Logs logs;
    auto r = cm::validate_onnx_model(c.path.string());
    auto records = logs.with_target(cm::kValidatorLogTarget);
    if (c.ok) {
      EXPECT_TRUE(r) << c.path << ": " << r.error().message;
      EXPECT_TRUE(records.empty());
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), kRejected);
      ASSERT_EQ(records.size(), 1u) << c.path;
      EXPECT_EQ(records[0].level, Level::Warn);
      EXPECT_TRUE(records[0].message.starts_with("[byo] ONNX validation rejected file: "))
          << records[0].message;
    }
  }
}

TEST(Validator, ExternalDataMayNotPointOutsideTheModelFolder) {
  // Both weight files exist where the models point; the runtime must still refuse to read them.
  mt::TempDir dir;
  fs::create_directories(dir / "store/m");
  fs::copy_file(model("escape/inner/model.onnx"), dir / "store/m/model.onnx");
  fs::copy_file(model("escape/outside.bin"), dir / "store/outside.bin");
  EXPECT_EQ(cm::validate_onnx_model((dir / "store/m/model.onnx").string()).error(), kRejected);
  // If the weights were missing, the model would be refused for that reason and the test would
  // prove nothing about absolute paths.
  ASSERT_TRUE(fs::exists(model("absolute/abs-weights.bin")));
  EXPECT_EQ(cm::validate_onnx_model(model("absolute/model.onnx").string()).error(), kRejected);
}

TEST(Validator, AnAbnormalFailureIsCaughtAndLogged) {
  struct Case {
    std::function<void(const std::string&)> open;
    std::string logged;
  } cases[] = {
      {[](const std::string&) { throw std::runtime_error("bad_alloc in arena"); },
       "bad_alloc in arena"},
      {[](const std::string&) { throw std::string("owned text"); }, "owned text"},
      {[](const std::string&) { throw "borrowed text"; }, "borrowed text"},
      {[](const std::string&) { throw 42; }, "unknown panic"},
  };
  for (const auto& c : cases) {
    cm::set_validation_session_for_tests(c.open);
    mt::Logs logs;
    // The join yields two layers: the outer result says that the thread ended normally even though
    // the opener threw, the inner one holds the verdict. Texts are taken from exceptions, strings
    // and literals; a thrown 42 has none and is logged as "unknown panic".
    auto r = cm::spawn_validate_onnx_model(model("valid/model.onnx").string()).join();
    cm::set_validation_session_for_tests(nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(), kCrashed);
    auto records = logs.with_target(cm::kValidatorLogTarget);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].message, "[byo] ONNX Runtime panicked validating file: " + c.logged);
  }
  // With the opener put back, the same path loads again, so the crashes came from the opener and
  // left nothing behind.
  EXPECT_TRUE(cm::validate_onnx_model(model("valid/model.onnx").string()));
}

}  // namespace
