#pragma once
// Qwen3-ASR decoding: 30 s chunks, log-mel, encoder, prompt prefill, greedy single-step
// decoding with the key/value cache carried between calls, language header removed.
//
// Entry points:
//   qwen3_asr_transcribe(model_id, samples16k)            -> text (load + blocking-pool decode)
//   qwen3_asr_decode_task(samples, handle)                -> text (blocking; holds the model)
//   qwen3_asr_encode_decode(model, chunk, max_tokens, hint)-> raw chunk text (warm-up uses 4)
//   qwen3_preload_hooks()                                 -> hooks for qwen3_preload_task
// The dispatcher's engine slot takes the four plain functions at the end of this header.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/preload.hpp"
#include "transcription/qwen3_asr/model.hpp"
#include "transcription/transcribe.hpp"

namespace murmurline::transcription::qwen3_asr {

inline constexpr std::size_t kChunkSamples = 480000;
inline constexpr std::size_t kMaxTokens = 512;

// Audio placeholder count the encoder yields for `mel_frames`.
std::size_t qwen3_expected_audio_tokens(std::size_t mel_frames);
// The chat prompt with `audio_tokens` placeholders; the hint part only when given.
std::vector<std::int64_t> build_qwen3_prompt(
    const SpecialTokens& st, std::size_t audio_tokens,
    const std::optional<std::vector<std::int64_t>>& hint_ids);
// Settings `language` → hint ("auto"/empty → none).
std::optional<std::string> qwen3_language_hint(std::string_view language);
std::string parse_qwen3_asr_output(std::string_view raw);
std::expected<std::int64_t, std::string> qwen3_argmax_last_logits(const onnx::Tensor& logits);

std::expected<std::string, std::string> qwen3_asr_encode_decode(
    Qwen3AsrModel& model, std::span<const float> samples, std::size_t max_tokens,
    const std::optional<std::string>& hint);
std::expected<std::string, std::string> qwen3_asr_decode_task(std::vector<float> samples,
                                                              const Qwen3ModelHandle& model);
// Loads by id, then runs the decode task on the blocking pool and waits for it.
std::expected<std::string, std::string> qwen3_asr_transcribe(const std::string& model_id,
                                                             std::vector<float> samples);
Qwen3PreloadHooks qwen3_preload_hooks();

// The engine's steps (engine.hpp): load (caller's thread), decode (the caller puts it on the
// blocking pool; loads first when nothing is resident), preload (load + warm-up), unload.
std::expected<void, TranscriptionError> qwen3_engine_load(const std::string& model_id);
TranscribeResult qwen3_engine_decode(const std::string& model_id, std::vector<float> samples);
std::expected<void, std::string> qwen3_engine_preload(const std::string& model_id);
void qwen3_engine_unload();

}  // namespace murmurline::transcription::qwen3_asr
