#pragma once
// Where an ONNX speech model's files are, and the checks that run before its sessions are
// built. No state.
#include <expected>
#include <filesystem>
#include <string>

#include "transcription/error.hpp"
#include "transcription/execution_provider.hpp"

namespace murmurline::transcription {

// "custom": the imported model's folder (settings `custom_model_path`, holding model.onnx).
// A catalogue id: its revision folder in ~/.cache/huggingface/hub/models--a--b/snapshots
// ("main" when present, else the first folder in name order), joined with the entry's
// `subdir` when it has one (which need not exist). A model that is not there (no custom model,
// an unknown id, no download) fails with kind ModelNotFound.
std::expected<std::filesystem::path, TranscriptionError> resolve_onnx_model_dir(
    const std::string& model_id);

// The Parakeet loaders' preference: Cpu when unset, unparsable or when settings fail.
ExecutionProviderPreference read_ep_preference();

// Refuses DirectML when ORT_DYLIB_PATH points into a CUDA-only runtime folder
// (".../ort/cuda/..."), which would hang session creation.
std::expected<void, std::string> check_ort_runtime_mismatch(ExecutionProviderPreference pref);

}  // namespace murmurline::transcription
