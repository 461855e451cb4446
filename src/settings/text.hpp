#pragma once
// Unicode helpers the settings rules need (lower-casing, white-space trimming, cutting).
#include <string>
#include <string_view>

namespace murmurline::settings::text {

// Full Unicode lower-case mapping (valid UTF-8 in, valid UTF-8 out).
std::string to_lower(std::string_view s);
// Strips leading and trailing characters with the Unicode White_Space property.
std::string_view trim(std::string_view s);
// The first n Unicode scalar values of s.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace murmurline::settings::text
