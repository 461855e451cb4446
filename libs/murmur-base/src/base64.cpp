/*
 * Turns bytes into padded base64 with OpenSSL and reads base64 back with hand-written decoders
 * that share one symbol table. The strict decoder works on groups of four symbols and reports the
 * offset of the first fault. The lenient one feeds symbols one at a time through a bit accumulator
 * and answers only yes or no.
 */
#include "murmur_base/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstdint>

namespace murmur::base {
namespace {

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Each started group of three bytes takes four symbols, and EVP_EncodeBlock also writes a
  // closing NUL, hence the extra byte: 4 bytes need 8 symbols plus 1. The resize below drops the
  // NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    // Padding counts only at the end of the last group. A '=' anywhere else goes through sextet,
    // gets -1 and is reported as invalid padding.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4 - pad; ++k) {
      char c = text[i + k];
      int v = sextet(c);
      if (v < 0) {
        if (c == '=') return std::unexpected(fmt::format("Invalid padding at offset {}", i + k));
        return std::unexpected(
            fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(std::uint8_t(c)), i + k));
      }
      // The first symbol lands in bits 23 to 18. "QQ==" gives 16 and 16, so n is 0x410000 and
      // yields one byte, 'A'; "QR==" gives 0x411000, whose low 16 bits are not zero, and is
      // refused.
      n |= static_cast<std::uint32_t>(v) << (18 - 6 * k);
    }
    // Trailing bits of the last symbol must be zero (canonical encoding only).
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<int>(std::uint8_t(text[i + 3 - pad])),
                                         i + 3 - pad));
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

// Skips line breaks, takes text with or without its padding, and drops leftover bits without
// checking that they are zero.
std::optional<std::string> base64_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int bits = 0;
  std::size_t pad = 0, used = 0;
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') continue;
    if (ch == '=') {
      ++pad;
      ++used;
      continue;
    }
    if (pad) return std::nullopt;  // data after padding
    int v = sextet(ch);
    if (v < 0) return std::nullopt;
    ++used;
    // At most 12 bits are still unread here; older ones shift out of the top of the unsigned
    // value, which is well defined.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone symbol in the last group holds 6 bits, too few for a byte. Padding, when present, must
  // complete the group: "QQ" and "QQ==" pass, "QQ=" does not.
  if (pad > 2 || used % 4 == 1 || (pad && used % 4 != 0)) return std::nullopt;
  return out;
}

}  // namespace murmur::base
