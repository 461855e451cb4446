#pragma once
#include <string>
#include <string_view>

namespace murmurline::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

// The text with every byte that does not start a valid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace murmurline::core
