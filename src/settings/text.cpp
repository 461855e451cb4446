#include "settings/text.hpp"

#include <glib.h>

#include <memory>

#include "murmur_base/utf8.hpp"

namespace murmurline::settings::text {
namespace {

using murmur::base::utf8_next;

}  // namespace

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

std::string_view trim(std::string_view s) { return murmur::base::trim_unicode(s); }

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
  return s.substr(0, i);
}

}  // namespace murmurline::settings::text
