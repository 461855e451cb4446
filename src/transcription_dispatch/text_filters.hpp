#pragma once
// The two steps every engine's text goes through: the silence-hallucination filter and the
// Simplified/Traditional Chinese conversion (OpenCC, Debian's libopencc-data tables).
#include <expected>
#include <string>
#include <string_view>

namespace murmurline::transcription {

inline constexpr const char* kNoSpeechDetected = "No speech detected";

// True when the trimmed text is empty or only the markers "Current.", "當前。", "None"
// written back to back.
bool is_silence_hallucination(std::string_view text);

// Whether any code point lies in U+3400..U+4DBF or U+4E00..U+9FFF.
bool contains_chinese(std::string_view text);

// "t2s" for a `chinese_script` of exactly "simplified", "s2t" otherwise.
const char* chinese_conversion_config(std::string_view chinese_script);

// Text without Chinese characters is returned unchanged. If the converter cannot be opened
// (data package missing) the text is returned unchanged and a warning is logged once.
std::string convert_chinese_script(const std::string& text, std::string_view chinese_script);

// Direct use of one configuration ("s2t" or "t2s"); errors are OpenCC's text.
std::expected<std::string, std::string> opencc_convert(const std::string& text, const char* config);

}  // namespace murmurline::transcription
