#pragma once
// The process-wide Whisper model cache: one slot holding at most one loaded model.
//
// A user takes the model out (loading it when the slot is empty), uses it alone and returns
// it. The slot remembers which directory its model came from: a take for another directory
// releases the held model and loads the one asked for. Clearing bumps a generation, and a
// model taken before the clear is released on its return instead of filling the slot again,
// so an unload during a run still frees the memory and a model switch never brings the old
// model back.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "tensor/tensor.hpp"
#include "transcription/whisper/error.hpp"
#include "transcription/whisper/model.hpp"

namespace murmurline::transcription::whisper {

// A model out of the cache, with the generation it was taken in.
struct TakenModel {
  LoadedWhisperModel model;
  std::uint64_t generation = 0;
};

std::expected<TakenModel, WhisperError> whisper_model_cache_take(const tensor::Device& device,
                                                                 const std::filesystem::path& dir);
void whisper_model_cache_return(TakenModel taken);
void whisper_model_cache_clear();
// Whether the slot holds a model (tests, diagnostics).
bool whisper_model_cache_holds();

// Device, model directory, take, return. Blocking; meant for the blocking pool.
std::expected<void, WhisperError> whisper_preload_task();
WhisperError preload_device_error(const WhisperError& stored);      // "Device error: {}"
WhisperError preload_model_path_error(const WhisperError& stored);  // "Model path error: {}"

// Tests count or fail loads here; the default is load_whisper_model.
using WhisperLoader = std::function<std::expected<LoadedWhisperModel, WhisperError>(
    const std::filesystem::path&, const tensor::Device&)>;
void set_whisper_loader(WhisperLoader loader);

}  // namespace murmurline::transcription::whisper
