#pragma once
// Where the Whisper engine runs and which model directory it loads.
//
// The device is worked out once per process (always the CPU in this build). The model
// directory is worked out from the settings' selected model: it is kept while that selection
// stays the same and the cache is not cleared, and a failure is not kept, so a model
// downloaded after a failed attempt is found by the next transcription.
#include <expected>
#include <filesystem>
#include <string>

#include "tensor/tensor.hpp"
#include "transcription/whisper/error.hpp"

namespace murmurline::transcription::whisper {

// WHISPER_DEVICE: logs once that the CPU is used.
std::expected<tensor::Device, WhisperError> whisper_device();
// WHISPER_MODEL_PATH for the settings' current model.
std::expected<std::filesystem::path, WhisperError> whisper_model_path();
// Drops the kept directory, so the next read works it out again (cache clear, unload).
void forget_whisper_model_path();

WhisperError whisper_device_error(const WhisperError& stored);  // "Failed to get device: {}"
WhisperError whisper_model_path_error(
    const WhisperError& stored);  // "Failed to get model path: {}"

// HUGGINGFACE_HUB_CACHE, TRANSFORMERS_CACHE (each as it is), HF_HOME/hub, else
// ~/.cache/huggingface/hub; values that are not valid UTF-8 are passed over.
std::expected<std::filesystem::path, WhisperError> whisper_hub_cache_dir();

// The fixed message when no usable model directory exists.
std::string whisper_model_not_found_message();

// Whether `dir` holds what the loader needs: config.json, tokenizer.json and a "*.gguf" file
// or model.safetensors.
bool is_whisper_model_dir(const std::filesystem::path& dir);

// The resolution itself, without keeping anything (the readers above use it).
std::expected<std::filesystem::path, WhisperError> resolve_whisper_model_path(
    const std::string& model_id);

}  // namespace murmurline::transcription::whisper
