/*
 * Classifies code points and normalises UTF-8 text for the tokenizer, with ICU supplying the
 * Unicode properties and normal forms. The text functions take whole UTF-8 strings, while the
 * predicates take one decoded code point, so a caller steps through the text first and then asks
 * about each character. The only shared state is the byte map, a table built on first use and
 * read-only afterwards, from which both directions of the byte/character conversion are served.
 */
#include "tokenizer/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <mutex>
#include <unordered_map>

namespace murmurline::tokenizer::unicode {

std::string encode(char32_t cp) {
  std::string s;
  append(s, cp);
  return s;
}

// The lengths add up to s.size(), because each one is the distance that next moved the position.
// "aé" gives 1 and 2.
std::vector<std::size_t> char_lengths(std::string_view s) {
  std::vector<std::size_t> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    next(s, pos);
    out.push_back(pos - start);
  }
  return out;
}

bool is_valid(std::string_view s) { return murmur::base::valid_utf8(s); }

std::string sanitize(std::string_view s) { return murmur::base::lossy_utf8(s); }

std::string normalize(std::string_view s, Form form) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);  // every form leaves ASCII alone
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::NFC:
      n = icu::Normalizer2::getNFCInstance(status);
      break;
    case Form::NFD:
      n = icu::Normalizer2::getNFDInstance(status);
      break;
    case Form::NFKC:
      n = icu::Normalizer2::getNFKCInstance(status);
      break;
    case Form::NFKD:
      n = icu::Normalizer2::getNFKDInstance(status);
      break;
  }
  // A failure in ICU is not reported: here and after the normalisation below, the caller gets its
  // input back unchanged.
  if (U_FAILURE(status) || n == nullptr) return std::string(s);
  // ICU normalises UTF-16, so the text is converted there and back. Ill-formed UTF-8 becomes
  // U+FFFD on the way in.
  const auto in =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  const icu::UnicodeString out = n->normalize(in, status);
  if (U_FAILURE(status)) return std::string(s);
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool is_punctuation(char32_t c) {
  // ASCII is listed by hand because u_ispunct covers only the P* categories. Symbols such as '$',
  // '+' and '^' would otherwise not count.
  if (c < 0x80)
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  return u_ispunct(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  // Numeric type is wider than decimal digits: '½' and Roman numeral characters count too.
  const auto t = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return t != U_NT_NONE;
}

bool is_alnum_or_underscore(char32_t c) { return c == '_' || is_alphabetic(c) || is_numeric(c); }

bool is_combining_mark(char32_t c) {
  const auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_NON_SPACING_MARK || cat == U_COMBINING_SPACING_MARK || cat == U_ENCLOSING_MARK;
}

bool is_control(char32_t c) {
  // These three are control characters to Unicode, so they must be let out before the category
  // test.
  if (c == '\t' || c == '\n' || c == '\r') return false;
  const auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_CONTROL_CHAR || cat == U_FORMAT_CHAR || cat == U_PRIVATE_USE_CHAR ||
         cat == U_SURROGATE || cat == U_UNASSIGNED;
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

namespace {
// Bytes in the three printable ranges stand for themselves; the other 68 take code points from 256
// up, in byte order. Space (0x20) has 32 such bytes before it, so it becomes 256 + 32 = U+0120. No
// two bytes share a character, which lets to_byte undo the map.
struct ByteMap {
  std::vector<char32_t> to_char;
  std::unordered_map<char32_t, int> to_byte;
  ByteMap() : to_char(256) {
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    char32_t n = 0;
    for (int b = 0; b < 256; ++b) {
      to_char[b] = direct[b] ? static_cast<char32_t>(b) : 256 + n++;
      to_byte[to_char[b]] = b;
    }
  }
};
const ByteMap& byte_map() {
  // A function-local static is initialised once even when several threads arrive together.
  static const ByteMap map;
  return map;
}
}  // namespace

const std::vector<char32_t>& byte_to_char() { return byte_map().to_char; }

int char_to_byte(char32_t c) {
  const auto& m = byte_map().to_byte;
  const auto it = m.find(c);
  return it == m.end() ? -1 : it->second;
}

}  // namespace murmurline::tokenizer::unicode
