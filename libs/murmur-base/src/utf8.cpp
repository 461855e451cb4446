/*
 * Decodes, checks and writes UTF-8. Validation, lossy copying and stepping by code point all rest
 * on sequence_at, so they agree on where a sequence ends and what is ill-formed. Trimming steps
 * through the same decoder, and the Latin-1 conversion goes through the encoder.
 */
#include "murmur_base/utf8.hpp"

#include <cstdint>

namespace murmur::base {

namespace {

// The well-formed sequence at s[i], or else the maximal subpart of the ill-formed one there:
// its length in bytes, and its code point (U+FFFD when ill-formed). The byte after the lead
// has a range of its own for E0, ED, F0 and F4 (the Unicode standard's table of well-formed
// byte sequences), which is where overlong forms, surrogates and code points above U+10FFFF
// go wrong.
struct Sequence {
  // At least 1, even for an ill-formed part, so loops that advance by it always end.
  std::size_t length;
  bool well_formed;
  char32_t cp;
};

// Reads s[i] unchecked: i must be below s.size(), and the same holds for `pos` in utf8_next.
Sequence sequence_at(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t need = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, false, 0xFFFD};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // k counts the lead and the continuation bytes accepted so far. "\xE2\x82" at the end of the
    // text stops at k = 2 and is one part; in "\xE0\x80" the second byte is below 0xA0, so k = 1
    // and the 0x80 is judged afresh as a lead.
    if (i + k >= s.size()) return {k, false, 0xFFFD};
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return {k, false, 0xFFFD};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    // The narrowed range applies to the second byte only; later ones may be anything from 80 to
    // BF.
    lo = 0x80, hi = 0xBF;
  }
  return {need + 1, true, cp};
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const Sequence seq = sequence_at(s, i);
    if (!seq.well_formed) return false;
    i += seq.length;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const Sequence seq = sequence_at(s, i);
    // Good sequences are copied as their original bytes, with no need to encode them again.
    if (seq.well_formed)
      out.append(s.substr(i, seq.length));
    else
      out += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return out;
}

char32_t utf8_next(std::string_view s, std::size_t& pos) {
  const Sequence seq = sequence_at(s, pos);
  pos += seq.length;
  return seq.cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The cast keeps bytes from 0x80 up positive: 0xE9 becomes C3 A9. As a negative char it would
  // turn into a huge code point.
  for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

bool unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // A copy, so that `begin` stays on the first character to keep when the loop breaks.
    std::size_t next = begin;
    if (!unicode_white_space(utf8_next(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Scans forward to the end, noting where the latest character that is not white space stopped.
  // For "a b " it moves to 1, then 3, so the inner space stays; text of white space alone leaves
  // it at `begin`, giving an empty view.
  std::size_t last_non_ws_end = begin;
  while (end < s.size()) {
    if (!unicode_white_space(utf8_next(s, end))) last_non_ws_end = end;
  }
  return s.substr(begin, last_non_ws_end - begin);
}

}  // namespace murmur::base
