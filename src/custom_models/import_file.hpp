#pragma once
// Import of an ONNX model file (and its external-data companion) from the local disk.
#include <optional>
#include <string>

#include "custom_models/store.hpp"

namespace murmurline::custom_models {

// The model file's size, or why it is refused (link, not a regular file, too large, not .onnx).
Result<std::uint64_t> check_model_source_file(const std::string& path);

// The whole import, blocking: checks, a new store directory, copies, validation, meta.json.
// A failure after the directory was claimed removes it again.
Result<CustomModelInfo> import_model_files_blocking(
    const std::string& source_path, const std::optional<std::string>& companion_data_path,
    const std::string& display_name);

// Name under which a companion is stored: its own name when that is a plain file name the
// store does not use itself (the model refers to its external data by that name), else
// "model.onnx.data".
std::string companion_store_name(const std::string& companion_path);

}  // namespace murmurline::custom_models
