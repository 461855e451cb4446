#pragma once
// The stages of a tokenizer: normaliser, pre-tokeniser, model, post-processor, decoder.
// Internal to the tokenizer module.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokenizer/regex.hpp"

namespace murmurline::tokenizer::detail {

using json = nlohmann::json;

// The member `key` of the object `j`, or `fallback` when it has none: a reference into the
// document, where `j.value(key, ...)` would copy the member (the vocabulary and merges of a
// large file are most of its 11 MB).
inline const json& member(const json& j, const char* key, const json& fallback) {
  const auto it = j.find(key);
  return it != j.end() ? *it : fallback;
}
inline const json& member(const json& j, const char* key) {
  static const json null;
  return member(j, key, null);
}
inline const json& member_or_empty_list(const json& j, const char* key) {
  static const json empty = json::array();
  return member(j, key, empty);
}

// Lookups by string_view without building a std::string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};
using TokenIds = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// One piece of text on its way to the model. `at_start` marks the piece that begins the
// whole input (some pre-tokenisers treat it differently).
struct Pre {
  std::string text;
  bool at_start = false;
};

struct Normalizer {
  virtual ~Normalizer() = default;
  virtual std::string apply(std::string s) const = 0;
};

struct PreTokenizer {
  virtual ~PreTokenizer() = default;
  virtual void apply(std::vector<Pre>& pieces) const = 0;
};

struct Model {
  virtual ~Model() = default;
  virtual void tokenize(std::string_view word, std::vector<std::uint32_t>& out) const = 0;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string_view> id_to_token(std::uint32_t id) const;
  std::size_t size() const { return by_token.size(); }

  void add(std::string token, std::uint32_t id);
  std::vector<std::string> by_id;  // "" for ids no entry names
  // Ids far past the others (a file may number its entries as it likes): kept aside, so that
  // one large id cannot make by_id claim memory for every id below it.
  std::unordered_map<std::uint32_t, std::string> sparse_by_id;
  TokenIds by_token;
};

struct PostProcessor {
  virtual ~PostProcessor() = default;
  virtual void apply(std::vector<std::uint32_t>& ids) const = 0;
};

struct Decoder {
  virtual ~Decoder() = default;
  virtual void apply(std::vector<std::string>& tokens) const = 0;
};

template <class T>
using Made = std::expected<std::unique_ptr<T>, std::string>;

// The model's vocabulary and merges, read straight from the text instead of into the document
// (there they would be 300 000 small nodes of a std::map and a list, most of a load's time).
// Only a regular file's: a vocabulary object of unique non-empty tokens with unsigned ids, and
// merges that are all "a b" strings or ["a", "b"] pairs. Anything else, and any file where
// `irregular` is set while building, is read again through the document, which gives every
// case, error messages included, as it always did.
struct BulkModel {
  bool has_vocab = false, has_merges = false;
  std::vector<std::pair<std::string, std::uint32_t>> vocab;  // in file order
  std::vector<std::pair<std::string, std::string>> merges;
  bool irregular = false;
};
// Parses `text` into `root` with the model's vocabulary and merges (when regular) moved into
// `bulk` and left as an empty object / list in `root`. False: read the file the ordinary way.
bool parse_with_bulk_model(std::string_view text, json& root, BulkModel& bulk);

Made<Normalizer> make_normalizer(const json& j);
Made<PreTokenizer> make_pre_tokenizer(const json& j);
Made<Model> make_model(const json& j, BulkModel* bulk = nullptr);
Made<PostProcessor> make_post_processor(
    const json& j, const Model& model, const std::unordered_map<std::string, std::uint32_t>& added);
Made<Decoder> make_decoder(const json& j);

// Splitting helpers shared by the stages.
enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
std::optional<Behavior> parse_behavior(const json& j);
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
void split_piece(const Pre& piece, const Ranges& matches, Behavior behavior, bool invert,
                 std::vector<Pre>& out);

// A "pattern" object: {"String": "..."} or {"Regex": "..."}.
struct Pattern {
  std::string literal;
  std::optional<Regex> regex;
  Ranges find(std::string_view text) const;
};
std::expected<Pattern, std::string> make_pattern(const json& j);

}  // namespace murmurline::tokenizer::detail
