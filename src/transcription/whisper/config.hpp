#pragma once
// The fields of a Whisper model's config.json that the engine reads.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::transcription::whisper {

struct WhisperConfig {
  std::uint64_t num_mel_bins = 0;
  std::uint64_t max_source_positions = 0;
  std::uint64_t d_model = 0;
  std::uint64_t encoder_attention_heads = 0;
  std::uint64_t encoder_layers = 0;
  std::uint64_t vocab_size = 0;
  std::uint64_t max_target_positions = 0;
  std::uint64_t decoder_attention_heads = 0;
  std::uint64_t decoder_layers = 0;
  std::vector<std::uint32_t> suppress_tokens;  // optional in the file
};

// One JSON object, white space around it allowed; other keys are ignored; a missing required
// field, a repeated field or a value of the wrong type is an error (its text, with position).
std::expected<WhisperConfig, std::string> parse_whisper_config(std::string_view text);

}  // namespace murmurline::transcription::whisper
