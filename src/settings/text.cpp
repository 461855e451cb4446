#include "settings/text.hpp"

#include "murmur_base/unicode_case.hpp"
#include "murmur_base/utf8.hpp"

namespace murmurline::settings::text {
namespace {

using murmur::base::utf8_next;

}  // namespace

// ICU's full mapping (murmur-base), which lowers a few characters GLib's g_utf8_strdown left:
// a lone capital sigma (to U+03C3, not final sigma), the Roman numerals U+2160..216F and the
// circled letters U+24B6..24CF. Settings lower-case three things, all with the "full Unicode
// lower-case mapping" their rules name and none fixing GLib's results: the hotkey (save and
// patch), the hotkey aliases' keys, and the copy of a model id that the id rules compare.
std::string to_lower(std::string_view s) { return murmur::base::unicode_lower(s); }

std::string_view trim(std::string_view s) { return murmur::base::trim_unicode(s); }

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) utf8_next(s, i);
  return s.substr(0, i);
}

}  // namespace murmurline::settings::text
