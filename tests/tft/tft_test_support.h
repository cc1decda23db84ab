// Pictures for the TFT tests: a smooth gradient whose stretched form is
// known exactly, encoded through the production encoder (real libjpeg).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "tft/tft_image.h"

namespace zl::test {

// R follows x, G follows y, B is constant: a stretch of the whole picture
// keeps R(x') = x' / (W' - 1) of full scale, a crop would not.
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = 96;
    }
  return out;
}

inline std::vector<std::uint8_t> gradient_jpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = encode_preview_jpeg(gradient_rgb(w, h), w, h);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

struct Rgb {
  int r, g, b;
};

inline Rgb unpack565(const std::uint8_t* p) {
  const unsigned v = p[0] | (p[1] << 8);
  return {static_cast<int>((v >> 11) << 3), static_cast<int>(((v >> 5) & 63) << 2),
          static_cast<int>((v & 31) << 3)};
}

// Mean and largest per-channel distance of a W x H picture (bpp 2: RGB565
// LE, 3: RGB888, bgr: B G R order) from the gradient stretched to W x H.
struct Distance {
  double mean = 0;
  int max = 0;
};

inline Distance distance_from_gradient(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                       std::uint32_t h, int bpp, bool bgr = false) {
  Distance d;
  double sum = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &pixels[(std::size_t{y} * w + x) * static_cast<std::size_t>(bpp)];
      Rgb got = bpp == 2 ? unpack565(p) : Rgb{p[0], p[1], p[2]};
      if (bgr) std::swap(got.r, got.b);
      // 565 truncation loses up to 7 (green 3) levels.
      const int slack = bpp == 2 ? 4 : 0;
      const Rgb want{static_cast<int>(x * 255 / (w - 1)), static_cast<int>(y * 255 / (h - 1)), 96};
      for (int diff : {std::abs(got.r + slack - want.r), std::abs(got.g + slack - want.g),
                       std::abs(got.b + slack - want.b)}) {
        sum += diff;
        d.max = std::max(d.max, diff);
      }
    }
  d.mean = sum / (3.0 * w * h);
  return d;
}

}  // namespace zl::test
