#pragma once
// One UTF-8 codec. Strict throughout: no overlong forms, no surrogates, nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace murmur::base {

bool valid_utf8(std::string_view s);

// The text with every byte that does not start a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

// Decodes the code point at `pos` and advances `pos`. An invalid byte gives U+FFFD; so does a
// cut-off multi-byte sequence, as one character.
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
