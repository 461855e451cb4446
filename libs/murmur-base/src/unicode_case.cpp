// Lower-casing by ICU: the full mapping (one character may become several, final sigma by its
// context) is a large table that changes with each Unicode version, so it is not carried here
// by hand like the White_Space table.
#include "murmur_base/unicode_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace murmur::base {

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string result;
  u.toUTF8String(result);
  return result;
}

}  // namespace murmur::base
