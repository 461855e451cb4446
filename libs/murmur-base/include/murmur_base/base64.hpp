#pragma once
// RFC 4648 base64 (standard alphabet, '=' padding), one codec for the whole program.
//
// Two decoders, because the formats we read differ:
// - base64_decode, strict: length a multiple of 4, exact padding, zero trailing bits, nothing
//   but the alphabet. Anything we wrote ourselves (the session store) is read back this way.
// - base64_decode_lenient: for text that people and other tools write (minisign files,
//   the pages' request bodies, tokenizer.json): line breaks are skipped, padding may be left
//   out, trailing bits are not checked. Data after padding is still refused.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace murmur::base {

std::string base64_encode(std::string_view bytes);

// The error says what and where: "Invalid input length", "Invalid padding at offset N",
// "Invalid symbol B, offset N.", "Invalid last symbol B, offset N.".
std::expected<std::string, std::string> base64_decode(std::string_view text);

std::optional<std::string> base64_decode_lenient(std::string_view text);

}  // namespace murmur::base
