/*
 * Checks the drawing of a coloured status dot onto an icon, pixel by pixel, and the preparation of
 * the three tray icons from PNG bytes. filled() builds plain input images and at() reads single
 * pixels back, so expected colours can be written as RGBA values.
 */
#include "app/status_icons.hpp"

#include <gtest/gtest.h>

#include <array>

namespace {
using murmur::shell::Image;
using murmurline::app::draw_status_dot;
using murmurline::app::kRecordingDot;
using murmurline::app::kTranscribingDot;

Image filled(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  // Widened before multiplying, so the byte count is not computed in 32 bits.
  Image img{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (std::size_t i = 0; i < img.rgba.size(); i += 4)
    std::copy(px.begin(), px.end(), img.rgba.begin() + i);
  return img;
}
// Pixels are stored row by row, four bytes each: (23, 23) in a 32-pixel-wide image starts at byte
// (23 * 32 + 23) * 4 = 3036. There is no bounds check, so x and y must lie inside the image.
std::array<std::uint8_t, 4> at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.rgba[(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(DrawStatusDot, BlendsTheDotOverEachKindOfPixel) {
  struct Case {
    std::array<std::uint8_t, 4> base;
    murmurline::app::Rgb dot;
    std::uint32_t x, y;
    std::array<std::uint8_t, 4> want;
  };
  // The radius is 8 and the centre (23, 23). Pixel (30, 25) is sqrt(49 + 4) = 7.28 away, which
  // leaves 0.72 cover, or alpha 183. Over white, red becomes 234 * 0.72 + 255 * 0.28 = 240. Over
  // half-transparent blue, alpha is 183 + 128 * 72 / 255 = 219 and red is 239 * 183 / 219 = 200.
  const Case cases[] = {
      {{0, 0, 0, 0}, kRecordingDot, 30, 25, {239, 68, 68, 183}},  // edge over transparency
      {{0, 0, 0, 0}, kRecordingDot, 23, 23, {239, 68, 68, 255}},  // centre
      {{255, 255, 255, 255}, kTranscribingDot, 30, 25, {240, 200, 78, 255}},
      {{0, 0, 255, 128}, kRecordingDot, 30, 25, {200, 57, 99, 219}},  // half-transparent blue
      {{0, 0, 255, 128}, kRecordingDot, 31, 23, {0, 0, 255, 128}},    // distance 8: untouched
      {{0, 0, 255, 128}, kRecordingDot, 23, 31, {0, 0, 255, 128}},
      {{0, 0, 255, 128}, kRecordingDot, 15, 23, {0, 0, 255, 128}},
  };
  for (const auto& c : cases) {
    const Image base = filled(32, 32, c.base);
    const Image out = draw_status_dot(base, c.dot);
    EXPECT_EQ(at(out, c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(base.rgba, filled(32, 32, c.base).rgba) << "the base must not change";
  }
}

TEST(DrawStatusDot, PaintsOnlyTheBottomRightDisc) {
  const Image out = draw_status_dot(filled(32, 32, {0, 0, 0, 0}), kRecordingDot);
  int opaque = 0;
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 32; ++x) {
      auto px = at(out, x, y);
      // The disc's box starts at 23 - 8 = 15, so everything left of or above that stays
      // transparent.
      if (x < 15 || y < 15) {
        EXPECT_EQ(px[3], 0) << x << "," << y;
      }
      if (px[3] == 255) ++opaque;
    }
  }
  EXPECT_EQ(opaque, 149);  // distance 7 or less from (23, 23)
}

TEST(DrawStatusDot, SmallAndOblongImages) {
  const Image tiny = filled(3, 3, {1, 2, 3, 4});
  EXPECT_EQ(draw_status_dot(tiny, kRecordingDot).rgba, tiny.rgba);  // r = 0

  // Here the radius is 5 / 4 = 1 and the centre 5 - 1 - 1 = 3. Neighbours at distance 1 get no
  // cover, so a single pixel is painted.
  const Image five = filled(5, 5, {0, 0, 0, 0});
  const Image five_out = draw_status_dot(five, kRecordingDot);
  for (std::uint32_t y = 0; y < 5; ++y)
    for (std::uint32_t x = 0; x < 5; ++x)
      EXPECT_EQ(at(five_out, x, y)[3], (x == 3 && y == 3) ? 255 : 0) << x << "," << y;

  // 40 x 20: radius follows the short side (5), centre (34, 14).
  const Image wide = draw_status_dot(filled(40, 20, {0, 0, 0, 0}), kRecordingDot);
  EXPECT_EQ(at(wide, 34, 14), (std::array<std::uint8_t, 4>{239, 68, 68, 255}));
  // Six pixels from the centre, beyond the radius of 5.
  EXPECT_EQ(at(wide, 28, 14)[3], 0);
}

TEST(StatusIcons, EmbeddedIconDecodesAndBrokenBytesFailWithTheirReason) {
  auto icons = murmurline::app::prepare_status_icons(murmurline::app::base_icon_png());
  ASSERT_TRUE(icons) << icons.error();
  // Index 0 is the plain icon, 1 has the recording dot and 2 the transcribing dot.
  EXPECT_EQ((*icons)[0].width, 32u);
  EXPECT_EQ((*icons)[0].height, 32u);
  EXPECT_EQ(at((*icons)[1], 23, 23), (std::array<std::uint8_t, 4>{239, 68, 68, 255}));
  EXPECT_EQ(at((*icons)[2], 23, 23), (std::array<std::uint8_t, 4>{234, 179, 8, 255}));
  EXPECT_NE((*icons)[0].rgba, (*icons)[1].rgba);

  auto png = murmurline::app::base_icon_png();
  // A PNG's signature and header chunk take 33 bytes, so 40 bytes start like a real file but hold
  // no picture data.
  std::vector<std::uint8_t> cut(png.begin(), png.begin() + 40);
  auto broken = murmurline::app::prepare_status_icons(cut);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("decode tray base icon: ")) << broken.error();
  // Some reason must follow the fixed prefix; its wording is left to the decoder.
  EXPECT_GT(broken.error().size(), std::string("decode tray base icon: ").size());
}

}  // namespace
