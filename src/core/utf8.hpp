#pragma once
#include <string_view>

namespace murmurline::core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s);

}  // namespace murmurline::core
