/*
 * Checks imported models by loading them: the ONNX file through a throwaway session, the tokenizer
 * through its own loader. validate_onnx_model first makes sure the runtime is there, then runs
 * either open_session or the hook set for tests, and turns what that throws into one of two fixed
 * messages while the detail is logged. The spawn function runs the same check through
 * spawn_blocking. The hook is shared state, read and written under g_hook_mutex.
 */
#include "custom_models/byo_validator.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "core/log.hpp"
#include "onnx/runtime.hpp"
#include "tokenizer/tokenizer.hpp"

namespace murmurline::custom_models {
namespace {
std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_hook;

constexpr const char* kRejected =
    "ONNX Runtime could not load this file - it does not appear to be a valid ONNX model";
constexpr const char* kCrashed = "ONNX Runtime crashed loading this file";

// Thrown for a refusal made before the runtime is asked (the binding's own checks).
struct Refusal {
  std::string message;
};

void open_session(const std::string& path) {
  auto env = onnx::env();
  if (!env) throw Refusal{env.error().message};
  std::error_code ec;
  // With ec passed, a failed lookup does not throw; it yields false and is refused as a missing
  // file.
  if (!std::filesystem::exists(path, ec)) throw Refusal{"model file does not exist: " + path};
  Ort::SessionOptions options;  // defaults: no provider, no thread or optimisation settings
  // Constructing the session is the whole test: it throws Ort::Exception if the model does not
  // load, and it is destroyed on return.
  Ort::Session session(**env, path.c_str(), options);
}
}  // namespace

void set_validation_session_for_tests(std::function<void(const std::string&)> open) {
  std::lock_guard lock(g_hook_mutex);
  g_hook = std::move(open);
}

Result<void> validate_onnx_model(const std::string& path) {
  if (!onnx::ort_available()) return fail(ErrorCode::Internal, onnx::kNotAvailable);
  if (auto rt = onnx::runtime(); !rt) {
    // The library itself is missing: nothing about the file can be said.
    core::log::warn(kValidatorLogTarget, "[byo] ONNX validation rejected file: {}",
                    rt.error().message);
    return fail(ErrorCode::Internal, onnx::kNotAvailable);
  }
  // A copy is taken under the lock and called outside it, so a long or throwing hook does not hold
  // the mutex.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = g_hook;
  }
  // Handler order matters: Ort::Exception derives from std::exception, so it must be caught first
  // or an ordinary bad model would be reported as a crash. The later handlers cover thrown text
  // and values of other types, which have no what().
  try {
    if (hook)
      hook(path);
    else
      open_session(path);
    return {};
  } catch (const Refusal& r) {
    core::log::warn(kValidatorLogTarget, "[byo] ONNX validation rejected file: {}", r.message);
    return fail(ErrorCode::CorruptOrInvalid, kRejected);
  } catch (const Ort::Exception& e) {
    core::log::warn(kValidatorLogTarget, "[byo] ONNX validation rejected file: {}", e.what());
    return fail(ErrorCode::CorruptOrInvalid, kRejected);
  } catch (const std::exception& e) {
    core::log::error(kValidatorLogTarget, "[byo] ONNX Runtime panicked validating file: {}",
                     e.what());
    return fail(ErrorCode::CorruptOrInvalid, kCrashed);
  } catch (const char* text) {
    core::log::error(kValidatorLogTarget, "[byo] ONNX Runtime panicked validating file: {}", text);
    return fail(ErrorCode::CorruptOrInvalid, kCrashed);
  } catch (const std::string& text) {
    core::log::error(kValidatorLogTarget, "[byo] ONNX Runtime panicked validating file: {}", text);
    return fail(ErrorCode::CorruptOrInvalid, kCrashed);
  } catch (...) {
    core::log::error(kValidatorLogTarget, "[byo] ONNX Runtime panicked validating file: {}",
                     "unknown panic");
    return fail(ErrorCode::CorruptOrInvalid, kCrashed);
  }
}

Result<void> validate_model_tokenizer(const std::filesystem::path& model_dir) {
  const std::filesystem::path file = model_dir / "tokenizer.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  if (auto t = tokenizer::Tokenizer::from_file(file); !t)
    return fail(ErrorCode::CorruptOrInvalid,
                fmt::format("tokenizer.json beside the model cannot be loaded: {}", t.error()));
  return {};
}

runtime::JoinHandle<Result<void>> spawn_validate_onnx_model(std::string path) {
  // The closure owns the path, so the task does not depend on the caller's string staying alive.
  return runtime::spawn_blocking([path = std::move(path)] { return validate_onnx_model(path); });
}

}  // namespace murmurline::custom_models
