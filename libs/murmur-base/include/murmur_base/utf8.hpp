#pragma once
// One UTF-8 codec. Strict throughout: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace murmur::base {

bool valid_utf8(std::string_view s);

// The one lossy decoder: the text with one U+FFFD for each maximal subpart of an ill-formed
// sequence (the Unicode standard's recommended practice, and the WHATWG decoder's). A maximal
// subpart is a lead byte with the continuation bytes that could still make a well-formed
// sequence of it ("\xE2\x82" cut off, one U+FFFD), or else a single byte (a lone continuation
// byte, C0, C1, F5..FF; an overlong form, a surrogate or a code point above U+10FFFF goes wrong
// at its second byte, so each of its bytes is one U+FFFD). Valid text comes back unchanged.
std::string lossy_utf8(std::string_view s);

// Decodes the code point at `pos` and advances `pos`. An ill-formed part gives one U+FFFD and
// is passed over as lossy_utf8 passes it (one maximal subpart).
char32_t utf8_next(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `cp`.
void append_utf8(std::string& out, char32_t cp);

// Every byte read as the Latin-1 character of that number.
std::string latin1_to_utf8(std::string_view bytes);

// The characters with the Unicode White_Space property.
bool unicode_white_space(char32_t c);

// `s` without its leading and trailing White_Space characters (decoded as utf8_next does, so
// an invalid byte is never white space).
std::string_view trim_unicode(std::string_view s);

}  // namespace murmur::base
