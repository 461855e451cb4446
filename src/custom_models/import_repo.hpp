#pragma once
// Import of an ONNX model from a hub repository: downloads (with resume and the model-download
// events), validation, meta.json. Holds the process-wide model-download lock throughout.
#include <cstdint>
#include <optional>
#include <string>

#include "custom_models/store.hpp"

namespace murmurline::custom_models {

// Marker in an unfinished import's directory naming what is being downloaded into it, so a
// later import resumes there only for the very same files.
inline constexpr const char* kImportSourceFile = ".import-source";

Result<CustomModelInfo> import_custom_model_from_url(const std::string& url,
                                                     const std::string& file_path);

// Tests: a smaller size limit than 8 GiB (nullopt restores it).
void set_repo_import_limit_for_tests(std::optional<std::uint64_t> bytes);

}  // namespace murmurline::custom_models
