#pragma once
// Proof that ONNX Runtime can open a model the user brought: a session is created from the
// file with default options and released at once. Runtime error texts go to the log only;
// callers see fixed messages.
#include <filesystem>
#include <functional>
#include <string>

#include "custom_models/store.hpp"
#include "runtime/runtime.hpp"

namespace murmurline::custom_models {

inline constexpr const char* kValidatorLogTarget = "murmurline_lib::models::byo_validator";

// Blocking; never call it on an async worker.
Result<void> validate_onnx_model(const std::string& path);
// The same on the blocking pool.
runtime::JoinHandle<Result<void>> spawn_validate_onnx_model(std::string path);

// The tokenizer.json in an imported model's directory, read as every later load of the model
// reads it. No such file (an import without one, or one whose download stopped part-way and
// left only its .partial) passes: the model is then used without a tokenizer. One that does not
// load is CorruptOrInvalid, naming the file; the caller removes the directory.
Result<void> validate_model_tokenizer(const std::filesystem::path& model_dir);

// Tests: replaces the session creation (it may throw anything); nullptr restores it.
void set_validation_session_for_tests(std::function<void(const std::string&)> open);

}  // namespace murmurline::custom_models
