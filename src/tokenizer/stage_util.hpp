#pragma once
// Helpers shared by the stage families (normalizers.cpp, pre_tokenizers.cpp,
// post_processors.cpp, decoders.cpp). Internal to the tokenizer module.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tokenizer/pipeline.hpp"
#include "tokenizer/unicode.hpp"

namespace murmurline::tokenizer::detail {

// The member "type" of an object, "" when there is none.
std::string type_of(const json& j);
// The string / boolean member `key`, or `fallback` when it is missing or of another type.
std::string str_or(const json& j, const char* key, std::string fallback);
bool bool_or(const json& j, const char* key, bool fallback);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// `s` with every match of `pattern` replaced by `content`.
std::string replace_matches(const Pattern& pattern, std::string s, std::string_view content);

// The byte ranges of the characters of `s` that `pred` accepts.
template <class Pred>
Ranges char_matches(std::string_view s, Pred pred) {
  Ranges out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::next(s, pos);
    if (pred(c)) out.emplace_back(start, pos);
  }
  return out;
}

// Metaspace's options, read alike by its pre-tokenizer and its decoder.
enum class PrependScheme { Always, First, Never };
struct MetaspaceOptions {
  std::string replacement;  // one character
  PrependScheme scheme;
};
std::expected<MetaspaceOptions, std::string> metaspace_options(const json& j);

// A "Sequence" stage: each item of the array member `key` made by `make_item`, in order, into
// `Seq` (whose `items` it fills). `what` names the stage in the error for a missing list.
template <class Seq, class MakeItem>
auto make_sequence(const json& j, const char* key, const char* what, MakeItem make_item)
    -> decltype(make_item(j)) {
  const json& list = member(j, key);
  if (!list.is_array()) return std::unexpected(std::string("Sequence ") + what + " without " + key);
  auto seq = std::make_unique<Seq>();
  for (const auto& item : list) {
    auto made = make_item(item);
    if (!made) return std::unexpected(made.error());
    seq->items.push_back(std::move(*made));
  }
  return seq;
}

}  // namespace murmurline::tokenizer::detail
