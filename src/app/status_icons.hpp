#pragma once
// The tray's three status icons: the base glyph, and the glyph with a red (recording) or
// amber (transcribing) dot in the bottom-right corner.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "murmur_shell/shell.hpp"

namespace murmurline::app {

struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kRecordingDot{239, 68, 68};
inline constexpr Rgb kTranscribingDot{234, 179, 8};

// Source-over of an opaque dot (edge coverage quantised to a byte) onto a straight-alpha
// image; radius trunc(min(w, h) * 0.28), centre (w - r - 1, h - r - 1).
murmur::shell::Image draw_status_dot(const murmur::shell::Image& base, Rgb colour);

// Decodes PNG bytes to 8-bit RGBA. Error: the decoder's text.
std::expected<murmur::shell::Image, std::string> decode_png(std::span<const std::uint8_t> bytes);

// The embedded base icon's PNG bytes.
std::span<const std::uint8_t> base_icon_png();

// Idle, Recording, Transcribing. Error: "decode tray base icon: {}".
std::expected<std::array<murmur::shell::Image, 3>, std::string> prepare_status_icons(
    std::span<const std::uint8_t> png);

}  // namespace murmurline::app
