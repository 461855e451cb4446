#pragma once
// The one Unicode lower-casing, for every caller whose rule is the full mapping (the settings'
// hotkey, alias keys and model ids; the tokenizer's normalisers). ICU underneath
// (unicode_case.cpp); the ASCII-only form is ascii_lower in text.hpp.
#include <string>
#include <string_view>

namespace murmur::base {

// The full Unicode lower-case mapping (ICU's, root locale): one character may become several,
// a capital sigma becomes final sigma at the end of a word, and letter-like symbols with a
// lower-case form (Roman numerals U+2160..216F, circled letters U+24B6..24CF) are lowered too.
// ASCII text takes a fast path with the same result. Invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace murmur::base
