#pragma once
// Generic ONNX speech models: above all a model the user imported (id "custom"), opened
// from a file convention and kept in the process-wide OnnxSessionSlot.
//
//   if (auto r = create_onnx_session("custom"); !r) return r.error();
//   auto text = with_onnx_session([&](const OnnxSessionEntry& e) {
//     return run_onnx_generic_model(e, samples);
//   });
//
// The slot's lock is held for a whole load and for a whole inference, so generic models
// load and run one at a time.
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "onnx/session.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcription/engine.hpp"
#include "transcription/error.hpp"
#include "transcription/preload.hpp"

namespace murmurline::transcription {

// What every ONNX family answers while ONNX Runtime is not loaded: the fixed sentence, and when
// the library could not be loaded, what was tried and what the loader said.
TranscriptionError ort_unavailable_error();

// The engine of the generic ONNX models (Parakeet v2, Whisper ONNX, "custom"): the model in
// the OnnxSessionSlot, its input and output chosen by `kind` (the run_onnx_* below).
std::unique_ptr<Engine> make_onnx_generic_engine(const std::string& model_id, OnnxBackendKind kind);

struct OnnxSessionEntry {
  std::string model_id;
  std::filesystem::path model_file;
  std::filesystem::path model_dir;
  onnx::Session session;
  std::optional<tokenizer::Tokenizer> tokenizer;
  // For "custom": what the imported model looked like when loaded (see create_onnx_session).
  std::filesystem::file_time_type custom_mtime{};
  std::uintmax_t custom_size = 0;
};

// Opens the model's ONNX file unless the slot already holds that model id. For "custom"
// the slot is also reloaded when `custom_model_path` or its model file changed since the
// load, so a newly imported model is never answered by the previous one.
// A model that is not there fails with kind ModelNotFound, a runtime that is not loaded with
// RuntimeUnavailable.
std::expected<void, TranscriptionError> create_onnx_session(const std::string& model_id);

// Runs fn with the slot's entry under the slot's lock; "No session" when empty.
std::expected<std::string, std::string> with_onnx_session(
    const std::function<std::expected<std::string, std::string>(const OnnxSessionEntry&)>& fn);

// Empties the slot (unload).
void clear_onnx_session_slot();
// The model id in the slot, if any.
std::optional<std::string> onnx_session_model_id();

// The model file in a model directory: "model.onnx", "encoder.onnx",
// "model_quantized.onnx", "model_fp16.onnx", else the first "*.onnx" entry by name; none is
// a model not found.
std::expected<std::filesystem::path, TranscriptionError> choose_onnx_model_file(
    const std::filesystem::path& dir);

// Samples as [1, N] under the first input whose name contains "audio", "input" or "mel"
// (else "input"); the first output becomes text.
std::expected<std::string, std::string> run_onnx_generic_model(const OnnxSessionEntry& e,
                                                               std::span<const float> samples);
// "audio_signal" [1, N] and "length" [1]; output "logprobs", else "output".
std::expected<std::string, std::string> run_onnx_encoder_audio_signal(
    const OnnxSessionEntry& e, std::span<const float> samples);
// "mel" [1, 80, N/160] of per-frame log energies; output "sequences", else "output_ids".
std::expected<std::string, std::string> run_onnx_mel_model(const OnnxSessionEntry& e,
                                                           std::span<const float> samples);

// int64 ids (any shape), or float32 scores [..., V] taken by argmax over the last axis
// (ties: the last index); decoded with the tokenizer, else "Tokens: [..]".
std::expected<std::string, std::string> extract_output_ids(
    const onnx::Tensor& output, const std::optional<tokenizer::Tokenizer>& tok);

}  // namespace murmurline::transcription
