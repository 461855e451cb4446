#include "settings/text.hpp"

#include <glib.h>

#include <memory>

#include "murmur_base/utf8.hpp"

namespace murmurline::settings::text {
namespace {

using murmur::base::utf8_next;

bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  std::unique_ptr<gchar, decltype(&g_free)> low(
      g_utf8_strdown(s.data(), static_cast<gssize>(s.size())), &g_free);
  return low ? std::string(low.get()) : std::string(s);
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!white_space(utf8_next(s, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  std::size_t last_non_ws_end = begin;
  while (end < s.size()) {
    if (!white_space(utf8_next(s, end))) last_non_ws_end = end;
  }
  return s.substr(begin, last_non_ws_end - begin);
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
  return s.substr(0, i);
}

}  // namespace murmurline::settings::text
