/*
 * Makes the tray images from PNG bytes. decode_png yields tightly packed RGBA, four bytes a pixel,
 * and draw_status_dot blends a coloured disc into a copy of such an image. prepare_status_icons
 * joins the two: it decodes once and draws both dots from the same untouched base.
 */
#include "app/status_icons.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace murmurline::app {
namespace {
const std::uint8_t kBaseIcon[] = {
#include "app/base_icon_png.inc"
};

std::uint8_t round_byte(float v) {
  float r = std::round(v);  // halves away from zero
  return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}
}  // namespace

std::span<const std::uint8_t> base_icon_png() { return kBaseIcon; }

murmur::shell::Image draw_status_dot(const murmur::shell::Image& base, Rgb colour) {
  murmur::shell::Image out = base;
  const auto w = static_cast<std::int32_t>(base.width);
  const auto h = static_cast<std::int32_t>(base.height);
  // For a 32 x 32 icon 8.96 is cut to r = 8 and the centre is (23, 23), so the loops scan 15 to 31
  // on both axes.
  const auto r = static_cast<std::int32_t>(static_cast<float>(std::min(w, h)) * 0.28f);
  const std::int32_t cx = w - r - 1, cy = h - r - 1;
  const float cs[3] = {static_cast<float>(colour.r), static_cast<float>(colour.g),
                       static_cast<float>(colour.b)};
  for (std::int32_t y = std::max(cy - r, 0); y < h; ++y) {
    for (std::int32_t x = std::max(cx - r, 0); x < w; ++x) {
      const std::int32_t dx = x - cx, dy = y - cy;
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      // Coverage is full up to r - 1 from the centre and falls to 0 at r, a soft edge one pixel
      // wide. With r = 8, an offset of (6, 4) has d = 7.21 and c = 0.79, which becomes s = 201.
      const float c = std::min(1.0f, std::max(0.0f, static_cast<float>(r) - d));
      if (c == 0.0f) continue;
      const float s = static_cast<float>(static_cast<int>(c * 255.0f));
      const float sa = s / 255.0f;
      std::uint8_t* px =
          &out.rgba[(static_cast<std::size_t>(y) * base.width + static_cast<std::size_t>(x)) * 4];
      const float da = static_cast<float>(px[3]) / 255.0f;
      const float oa = (1.0f - sa) * da + sa;
      // Coverage too small for one byte step gives sa = 0; over a transparent pixel oa is then 0
      // as well, and the division below would fail.
      if (oa <= 0.0f) {
        std::fill(px, px + 4, std::uint8_t{0});
        continue;
      }
      // Colours are stored unmultiplied, so each is weighted by its alpha and divided by the
      // result's. Over a transparent pixel this leaves exactly the dot's colour.
      for (int k = 0; k < 3; ++k) {
        px[k] = round_byte((static_cast<float>(px[k]) * da * (1.0f - sa) + cs[k] * sa) / oa);
      }
      px[3] = round_byte(oa * 255.0f);
    }
  }
  return out;
}

std::expected<murmur::shell::Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  GError* error = nullptr;
  std::unique_ptr<GdkPixbufLoader, void (*)(void*)> loader(
      gdk_pixbuf_loader_new_with_type("png", &error), g_object_unref);
  // Copies the message before freeing the GError that owns it.
  auto fail = [&]() -> std::unexpected<std::string> {
    std::string text = error ? error->message : "unknown image error";
    if (error) g_error_free(error);
    return std::unexpected(text);
  };
  if (!loader) return fail();
  if (!gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &error)) {
    // The loader must be closed before its last reference goes; passing null keeps the write's
    // error for fail().
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return fail();
  }
  if (!gdk_pixbuf_loader_close(loader.get(), &error)) return fail();
  // The loader owns this pixbuf, so it is not unreferenced here and must not be used after the
  // loader is gone.
  GdkPixbuf* pix = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pix) return std::unexpected(std::string("no image in the data"));
  const int w = gdk_pixbuf_get_width(pix), h = gdk_pixbuf_get_height(pix);
  const int stride = gdk_pixbuf_get_rowstride(pix), channels = gdk_pixbuf_get_n_channels(pix);
  const bool alpha = gdk_pixbuf_get_has_alpha(pix);
  if (gdk_pixbuf_get_bits_per_sample(pix) != 8 || channels < 3)
    return std::unexpected(std::string("unsupported pixel format"));
  const guchar* data = gdk_pixbuf_read_pixels(pix);
  murmur::shell::Image img{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                           std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Rows may be padded, so the source steps by stride and its own channel count, while the
      // target has no gaps.
      const guchar* s =
          data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * channels;
      std::uint8_t* d = &img.rgba[(static_cast<std::size_t>(y) * w + x) * 4];
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      // An image without alpha becomes fully opaque.
      d[3] = alpha ? s[3] : 255;
    }
  }
  return img;
}

std::expected<std::array<murmur::shell::Image, 3>, std::string> prepare_status_icons(
    std::span<const std::uint8_t> png) {
  auto base = decode_png(png);
  if (!base) return std::unexpected("decode tray base icon: " + base.error());
  return std::array<murmur::shell::Image, 3>{*base, draw_status_dot(*base, kRecordingDot),
                                             draw_status_dot(*base, kTranscribingDot)};
}

}  // namespace murmurline::app
