/*
 * Turns JSON text into a WhisperConfig by way of a table of field names. The reader reports each
 * known field by its index in that table, and the index picks the member to fill. Parse, type and
 * missing-field errors all come back as text.
 */
#include "transcription/whisper/config.hpp"

#include "core/json_read.hpp"

namespace murmurline::transcription::whisper {
namespace jr = core::json_read;

std::expected<WhisperConfig, std::string> parse_whisper_config(std::string_view text) {
  // The order here must match the ints array below: index 2 is d_model in both. A new field also
  // shifts the bounds and the required list.
  static const jr::RecordShape kShape{
      "struct WhisperConfig",
      {"num_mel_bins", "max_source_positions", "d_model", "encoder_attention_heads",
       "encoder_layers", "vocab_size", "max_target_positions", "decoder_attention_heads",
       "decoder_layers", "suppress_tokens"},
      jr::UnknownFields::Skip};
  auto doc = jr::parse(text);
  if (!doc) return std::unexpected(doc.error().text());
  WhisperConfig c;
  std::uint64_t* ints[] = {&c.num_mel_bins,
                           &c.max_source_positions,
                           &c.d_model,
                           &c.encoder_attention_heads,
                           &c.encoder_layers,
                           &c.vocab_size,
                           &c.max_target_positions,
                           &c.decoder_attention_heads,
                           &c.decoder_layers};
  auto seen = jr::read_record(
      kShape, *doc, [&](std::size_t field, const jr::Value& v) -> std::expected<void, jr::Error> {
        if (field < 9) return jr::read(v, *ints[field]);
        return jr::read(v, c.suppress_tokens);
      });
  if (!seen) return std::unexpected(seen.error().text());
  // Index 9, suppress_tokens, is left out, so a file without it gives an empty list.
  if (auto r = jr::require(kShape, *doc, *seen, {0, 1, 2, 3, 4, 5, 6, 7, 8}); !r)
    return std::unexpected(r.error().text());
  return c;
}

}  // namespace murmurline::transcription::whisper
