#pragma once
// Qwen3-ASR model files, configuration and the resident model.
//
//   auto h = load_qwen3_asr_model("qwen3-asr-0.6b");        // resident or loaded now
//   auto text = qwen3_asr_decode_task(samples, *h);          // decode.hpp, blocking
//
// The directory holds config.json, tokenizer.json, encoder.int4.onnx,
// decoder_init.int4.onnx, decoder_step.int4.onnx (both decoders share
// decoder_weights.int4.data, which ONNX Runtime opens itself) and embed_tokens.bin.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/catalogue.hpp"
#include "murmur_base/half.hpp"
#include "onnx/session.hpp"
#include "tokenizer/tokenizer.hpp"
#include "transcription/model_cache.hpp"

namespace murmurline::transcription::qwen3_asr {

inline constexpr const char* kLogTarget = "murmurline_lib::transcription::qwen3_asr";
inline constexpr const char* kModelLogTarget = "murmurline_lib::transcription::qwen3_asr::model";
inline constexpr std::int64_t kDefaultAsrTextTokenId = 151704;

struct EncoderConfig {
  std::uint64_t num_mel_bins = 0;
  std::uint64_t output_dim = 0;
};
struct DecoderConfig {
  std::uint64_t num_layers = 0, hidden_size = 0, num_attention_heads = 0, num_key_value_heads = 0,
                head_dim = 0, vocab_size = 0;
};
struct MelParams {
  std::uint32_t sample_rate = 0;
  std::uint64_t n_fft = 0, hop_length = 0, n_mels = 0;
  double fmin = 0, fmax = 0;
};
struct SpecialTokens {
  std::vector<std::int64_t> eos_token_ids;
  std::int64_t pad_token_id = 0, im_start_token_id = 0, im_end_token_id = 0,
               audio_start_token_id = 0, audio_end_token_id = 0, audio_pad_token_id = 0,
               asr_text_token_id = kDefaultAsrTextTokenId;
};
enum class EmbedDtype { Float32, Float16 };
std::string_view embed_dtype_debug_name(EmbedDtype d);  // "Float32" / "Float16"

struct Qwen3AsrConfig {
  EncoderConfig encoder;
  DecoderConfig decoder;
  MelParams mel;
  SpecialTokens special_tokens;
  EmbedDtype embed_tokens_dtype = EmbedDtype::Float32;
};

// Strict reader: object or positional array per record, unknown keys skipped, duplicate or
// missing keys and trailing text refused. The error is the reader's message with position.
std::expected<Qwen3AsrConfig, std::string> parse_qwen3_asr_config(std::string_view text);

// Row-major vocab_size × hidden_size table of floats.
struct EmbedTable {
  std::size_t rows = 0, cols = 0;
  std::vector<float> data;
  std::span<const float> row(std::size_t r) const { return {data.data() + r * cols, cols}; }
};
// A missing file is a model not found.
std::expected<EmbedTable, TranscriptionError> read_embed_tokens(const std::filesystem::path& path,
                                                                std::uint64_t vocab_size,
                                                                std::uint64_t hidden_size,
                                                                EmbedDtype dtype);
// The embedding table's float16 values widen through the shared exact conversion.
using murmur::base::half_to_float;

struct Qwen3AsrModel {
  tokenizer::Tokenizer tokenizer;
  Qwen3AsrConfig config;
  onnx::Session encoder;
  onnx::Session decoder_init;
  onnx::Session decoder_step;
  EmbedTable embed_tokens;
  std::unordered_map<std::string, std::vector<std::int64_t>> language_prompt_cache;
};

using Qwen3ModelHandle = ModelHandle<Qwen3AsrModel>;
using Qwen3ModelCache = SingleModelCache<Qwen3AsrModel>;
Qwen3ModelCache& qwen3_model_cache();

// Loads every file of `dir` (no cache involved); the messages are the loader's, and a missing
// file is a model not found.
std::expected<Qwen3AsrModel, TranscriptionError> load_qwen3_asr_from_dir(
    const std::filesystem::path& dir);
// Resident model or a fresh load through the catalogue entry's directory; an id outside the
// catalogue or a model not on disk is a model not found.
std::expected<Qwen3ModelHandle, TranscriptionError> load_qwen3_asr_model(
    const std::string& model_id);
std::expected<onnx::Session, TranscriptionError> load_qwen3_asr_session(
    const std::filesystem::path& path);

}  // namespace murmurline::transcription::qwen3_asr
