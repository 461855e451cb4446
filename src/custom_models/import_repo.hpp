#pragma once
// Import of an ONNX model from a hub repository: downloads (with resume and the model-download
// events), validation, meta.json. Holds the process-wide model-download lock throughout.
#include <string>

#include "custom_models/store.hpp"

namespace murmurline::custom_models {

// Marker in an unfinished import's directory naming what is being downloaded into it, so a
// later import resumes there only for the very same files.
inline constexpr const char* kImportSourceFile = ".import-source";

Result<CustomModelInfo> import_custom_model_from_url(const std::string& url, const std::string& file_path);

}  // namespace murmurline::custom_models
