/*
 * Trims the URL, removes or refuses inner line breaks and tabs, then splits at the first colon
 * once the scheme is checked.
 */
#include "murmur_base/url.hpp"

#include <cctype>

#include "murmur_base/text.hpp"

namespace murmur::base {

std::optional<UrlStart> url_start(std::string_view url, TabNewline rule) {
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  std::string text;
  text.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\n' && c != '\r')
      text += c;
    else if (rule == TabNewline::Refuse)
      return std::nullopt;
  }
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  }
  return UrlStart{ascii_lower(std::string_view(text).substr(0, colon)), text.substr(colon + 1)};
}

}  // namespace murmur::base
