/*
 * Decides whether bytes are well-formed UTF-8 by decoding them, and builds a repaired copy when
 * they are not. lossy_utf8 uses valid_utf8 both on the whole input and to find the intact
 * characters in it.
 */
#include "core/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace murmurline::core {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // E2 82 at the end leaves 2 bytes with n = 2, so it is refused before s[i + k] could be read
    // out of range.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point for each length, indexed by n: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    for (std::size_t n = 1; n <= 4 && i + n <= s.size(); ++n) {
      if (valid_utf8(s.substr(i, n))) {
        len = n;
        break;
      }
    }
    if (len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // U+FFFD replaces one byte and the scan resumes at the next: E2 82 41 becomes two of them
      // and then A.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace murmurline::core
