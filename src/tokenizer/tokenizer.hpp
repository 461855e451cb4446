#pragma once
// Reader for `tokenizer.json` files (the format of the Hugging Face tokenizers library).
//
// Supported pieces, enough for the files our engines ship with (Qwen3, llama-style
// SentencePiece BPE, T5 Unigram, Whisper/GPT-2 byte-level BPE, BERT WordPiece):
//   models:         BPE (byte-level or byte-fallback, both merge encodings), Unigram,
//                   WordPiece, WordLevel
//   normalizers:    NFC, NFD, NFKC, NFKD, Lowercase, Strip, StripAccents, Replace, Prepend,
//                   BertNormalizer, Precompiled, Sequence
//   pre-tokenizers: ByteLevel, Split, Metaspace, Whitespace, WhitespaceSplit,
//                   BertPreTokenizer, Punctuation, Digits, Sequence
//   post-processors:TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel, Sequence
//   decoders:       ByteLevel, Metaspace, Replace, ByteFallback, Fuse, Strip, WordPiece,
//                   BPEDecoder, CTC, Sequence
// plus added tokens (special or not, lstrip/rstrip/single_word/normalized).
//
// A Tokenizer is immutable after loading and cheap to copy (shared state); it may be used
// from several threads at once.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace murmurline::tokenizer {

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json file. Errors name what is wrong ("Unsupported
  // model type: X", "read …: …", JSON parse errors).
  static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  // Token ids of `text`. With `add_special_tokens` the file's post-processor adds its
  // template tokens (for example a leading <s>). Added tokens in the text are always
  // recognised. Invalid UTF-8 is read as U+FFFD.
  std::vector<std::uint32_t> encode(std::string_view text, bool add_special_tokens = false) const;

  // Text of `ids` through the file's decoder. Special added tokens are left out when
  // `skip_special_tokens` is set; ids the tokenizer does not know are ignored.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  // Added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  // Number of distinct tokens; with added tokens it counts those the model lacks too.
  std::size_t vocab_size(bool with_added_tokens = true) const;

  // Whether `id` is an added token marked special.
  bool is_special(std::uint32_t id) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace murmurline::tokenizer
