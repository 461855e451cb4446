#pragma once
// UTF-8 and Unicode helpers for the tokenizer (ICU underneath).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "murmur_base/unicode_case.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::tokenizer::unicode {

// Decodes the code point at `pos` and advances `pos`. An invalid byte gives U+FFFD; so
// does a cut-off multi-byte sequence, as one character.
inline char32_t next(std::string_view s, std::size_t& pos) {
  return murmur::base::utf8_next(s, pos);
}
inline void append(std::string& out, char32_t cp) { murmur::base::append_utf8(out, cp); }
std::string encode(char32_t cp);
// Byte length of each code point, in order.
std::vector<std::size_t> char_lengths(std::string_view s);
// `s` with every invalid sequence replaced by U+FFFD.
std::string sanitize(std::string_view s);
bool is_valid(std::string_view s);

enum class Form { NFC, NFD, NFKC, NFKD };
std::string normalize(std::string_view s, Form form);
// The one lower-casing of the program (murmur-base): ICU's full mapping.
inline std::string to_lower(std::string_view s) { return murmur::base::unicode_lower(s); }

inline bool is_whitespace(char32_t c) { return murmur::base::unicode_white_space(c); }
bool is_punctuation(char32_t c);  // ASCII punctuation or a Unicode P* category
bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
bool is_alnum_or_underscore(char32_t c);
bool is_combining_mark(char32_t c);
bool is_control(char32_t c);
bool is_cjk(char32_t c);

// GPT-2's reversible map between bytes and printable code points.
const std::vector<char32_t>& byte_to_char();
// -1 when `c` is not in the map.
int char_to_byte(char32_t c);

}  // namespace murmurline::tokenizer::unicode
