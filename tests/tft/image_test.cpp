// Frame conversions over the real libjpeg: the MJPEG check, decoding with
// and without a stretch, RGB565 packing, RGB24 frames and the preview encoder.
#include "tft/tft_image.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tft/tft_test_support.h"

namespace zl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds bytes with only the start and end markers of a JPEG around a filler, enough for the frame
// check but not decodable. The length must be at least 4 for the two markers not to overlap.
Bytes jpeg_shaped(std::size_t length, bool with_eoi = true) {
  Bytes b(length, 0x11);
  b[0] = 0xFF;
  b[1] = 0xD8;
  if (with_eoi) {
    b[length - 2] = 0xFF;
    b[length - 1] = 0xD9;
  }
  return b;
}

TEST(MjpegValidation, RulesInOrder) {
  struct Case {
    Bytes frame;
    std::string error;  // empty: accepted
  };
  // The checks run in the order empty, start marker, end marker, size, and the first failure
  // decides the text. A lone 0xFF is too short to hold a start marker. The limit is inclusive:
  // 262144 bytes pass and 262145 don't.
  const std::vector<Case> cases = {
      {{}, "MJPEG 为空"},
      {{0xFF}, "非 JPEG 数据"},
      {{0xFF, 0xD9, 0xFF, 0xD9}, "非 JPEG 数据"},
      {{0xFF, 0xD8, 0xFF}, "JPEG 缺少 EOI"},
      {{0xFF, 0xD8, 0xFF, 0xD9}, ""},
      {jpeg_shaped(262'144), ""},
      {jpeg_shaped(262'145), "MJPEG 超过协议上限: 262145 > 262144"},
      // The marker check comes before the size check.
      {jpeg_shaped(300'000, false), "JPEG 缺少 EOI"},
  };
  for (const auto& c : cases) {
    auto r = validate_mjpeg_frame(c.frame);
    // In the failing branch a wrongly accepted frame is compared as an empty text, so error()
    // isn't read from a result that has none.
    if (c.error.empty())
      EXPECT_TRUE(r.has_value()) << c.frame.size();
    else
      EXPECT_EQ(r ? "" : r.error(), c.error) << c.frame.size();
  }
}

TEST(Rgb565Packing, TruncatesIntoLittleEndianR5G6B5) {
  struct Case {
    Bytes rgb;
    Bytes packed;
  };
  // Low bits are dropped, not rounded. For {8, 4, 8} the channels become 8>>3 = 1, 4>>2 = 1 and
  // 8>>3 = 1, which pack to 0x0821 and are stored as 0x21, 0x08.
  const std::vector<Case> cases = {
      {{255, 0, 0}, {0x00, 0xF8}},     {{0, 255, 0}, {0xE0, 0x07}}, {{0, 0, 255}, {0x1F, 0x00}},
      {{255, 255, 255}, {0xFF, 0xFF}}, {{8, 4, 8}, {0x21, 0x08}},
  };
  // One buffer serves all calls, so the converter has to replace earlier content instead of
  // appending to it.
  Bytes out;
  for (const auto& c : cases) {
    rgb888_to_rgb565_le(c.rgb, out);
    EXPECT_EQ(out, c.packed);
  }
  // A trailing incomplete triple is ignored.
  rgb888_to_rgb565_le(Bytes{255, 0, 0, 0, 0, 255, 7}, out);
  // Seven input bytes hold two whole pixels, hence four bytes of output.
  EXPECT_THAT(out, ElementsAre(0x00, 0xF8, 0x1F, 0x00));
}

TEST(Rgb24Frames, SwapCopyPackAndShortFrames) {
  const Bytes frame{10, 20, 30, 40, 50, 60};
  Bytes out;
  // The two flags are, in order, packing to RGB565 and exchanging the first and third byte of each
  // pixel.
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, false, true, out));
  EXPECT_THAT(out, ElementsAre(30, 20, 10, 60, 50, 40));
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, false, false, out));
  EXPECT_EQ(out, frame);

  Bytes swapped, plain;
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, true, true, swapped));
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, true, false, plain));
  // When packing, the exchange flag has no effect: both settings give the same bytes.
  EXPECT_EQ(swapped, plain);
  EXPECT_EQ(plain.size(), 4u);

  // Two pixels need 2 x 1 x 3 = 6 bytes. Too few are refused, while surplus bytes, as in the next
  // call, are ignored.
  EXPECT_EQ(convert_rgb24_frame(Bytes(5, 0), 2, 1, false, false, out).error(), "RGB24 缓冲不足: 5 < 6");
  ASSERT_TRUE(convert_rgb24_frame(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}, 2, 1, false, false, out));
  EXPECT_THAT(out, ElementsAre(1, 2, 3, 4, 5, 6));

  EXPECT_EQ(encode_preview_jpeg(Bytes(5, 0), 2, 1).error(), "RGB24 预览编码缓冲不足: 5 < 6");
}

TEST(JpegDecode, StretchesToTheScreenAndDecodesSameSizeDirectly) {
  const Bytes wide = test::gradient_jpeg(640, 480);
  const Bytes square = test::gradient_jpeg(480, 480);
  Bytes out;
  ASSERT_TRUE(jpeg_to_rgb565(wide, 480, 480, out));
  // 480 x 480 pixels at two bytes each.
  ASSERT_EQ(out.size(), 460'800u);
  auto d = test::distance_from_gradient(out, 480, 480, 2);
  // The comparison needs a tolerance because JPEG is lossy and RGB565 drops up to 7 levels in red
  // and blue.
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);

  // Source and target sizes are equal here, so no stretch is needed; the output must meet the same
  // limits.
  ASSERT_TRUE(jpeg_to_rgb565(square, 480, 480, out));
  ASSERT_EQ(out.size(), 460'800u);
  d = test::distance_from_gradient(out, 480, 480, 2);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);

  // Upscaling on one axis, downscaling on the other.
  auto rgb = jpeg_to_rgb888(wide, 320, 600);
  ASSERT_TRUE(rgb.has_value());
  // The width is halved from 640 to 320 while the height grows from 480 to 600, so one call has to
  // both shrink and enlarge.
  ASSERT_EQ(rgb->size(), 320u * 600 * 3);
  d = test::distance_from_gradient(*rgb, 320, 600, 3);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);
}

TEST(JpegDecode, FailureTexts) {
  Bytes out;
  EXPECT_EQ(jpeg_to_rgb565({}, 4, 4, out).error(), "JPEG 为空");
  EXPECT_EQ(jpeg_to_rgb888(Bytes{0xFF}, 4, 4).error(), "非 JPEG 数据");
  // These are the first bytes of a PNG signature; input without a JPEG start marker is turned away
  // with a fixed text.
  EXPECT_EQ(jpeg_to_rgb888(Bytes{0x89, 0x50, 0x4E}, 4, 4).error(), "非 JPEG 数据");
  // libjpeg's own message fills the placeholder.
  EXPECT_THAT(jpeg_to_rgb565(Bytes{0xFF, 0xD8, 0x00, 0x01, 0x02}, 4, 4, out).error(),
              StartsWith("JPEG 头解析失败: "));
  // The same four bytes pass the frame check above: markers alone are enough there, but decoding
  // needs a real header.
  EXPECT_THAT(jpeg_to_rgb888(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 4, 4).error(), StartsWith("JPEG 头解析失败: "));
}

// Finds the SOF0 marker and writes new dimensions into it.
void set_sof_size(Bytes& jpeg, std::uint16_t w, std::uint16_t h) {
  // Starts behind the two-byte start marker. The bound keeps i + 8, the last byte written, inside
  // the buffer.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // After the marker come two length bytes and one precision byte, so the sizes begin at
      // offset 5. Height precedes width, each with its high byte first.
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return;
    }
  // FAIL returns from this helper only, and it needs a void function. The calling test goes on but
  // is marked as failed.
  FAIL() << "no SOF0";
}

TEST(JpegDecode, RefusesAbsurdDimensionsBeforeAllocating) {
  Bytes jpeg = test::gradient_jpeg(16, 16);
  // 60000 still fits the 16-bit fields, but 60000 x 60000 x 3 would be 10.8 GB of pixels.
  set_sof_size(jpeg, 60000, 60000);
  Bytes out;
  EXPECT_THAT(jpeg_to_rgb565(jpeg, 480, 480, out).error(), StartsWith("JPEG 解码失败: "));
  EXPECT_THAT(jpeg_to_rgb888(jpeg, 480, 480).error(), StartsWith("JPEG 解码失败: "));
  // The screen-sized output would take 460800 bytes, so a limit of 1 MiB allows for that buffer
  // but not for one sized by the forged header.
  EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(ResizeRgb, ShortSourceAndExactCopy) {
  // A 2 x 2 picture needs 12 bytes, one more than given.
  EXPECT_THAT(resize_rgb(Bytes(11, 0), 2, 2, 4, 4).error(), StartsWith("缩放源缓冲: "));
  const Bytes px{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resize_rgb(px, 2, 1, 2, 1).value(), px);
  // A flat picture stays flat at any size.
  auto big = resize_rgb(Bytes(3 * 7 * 5, 77), 7, 5, 13, 2);
  ASSERT_TRUE(big.has_value());
  // Holds only if the filter weights add up to one everywhere, the borders included; otherwise
  // edge pixels would drift from 77.
  EXPECT_EQ(*big, Bytes(3 * 13 * 2, 77));
}

// The resizer against a plain floating-point triangle filter, on a noisy
// picture so that every tap matters: shrinking, growing, one axis or both,
// and sources shorter than the filter.
TEST(ResizeRgb, MatchesATriangleFilterWithinOneLevel) {
  const auto reference = [](const Bytes& src, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                            std::uint32_t dh) {
    // Returns the source pixels that feed output pixel i, with their weights. From 64 to 48 the
    // scale is 1.333, so pixel 0 is centred at 0.667. Sources 0 and 1 weigh 0.875 and 0.375,
    // source 2 is out of reach, and after division by 1.25 they are 0.7 and 0.3.
    const auto axis = [](std::uint32_t in, std::uint32_t out, std::uint32_t i) {
      // The filter widens with the scale when shrinking, so that every source pixel contributes.
      // When enlarging it stays one pixel wide on each side.
      const double scale = static_cast<double>(in) / out, fs = std::max(scale, 1.0);
      const double center = (i + 0.5) * scale;
      std::vector<std::pair<std::uint32_t, double>> taps;
      double total = 0;
      for (std::int64_t k = 0; k < static_cast<std::int64_t>(in); ++k) {
        const double w = std::max(0.0, 1.0 - std::fabs((k + 0.5 - center) / fs));
        if (w > 0) taps.emplace_back(static_cast<std::uint32_t>(k), w), total += w;
      }
      // At the borders part of the triangle falls outside the picture; dividing by the sum keeps
      // the brightness there.
      for (auto& t : taps) t.second /= total;
      return taps;
    };
    // Rounded after each pass, as the resizer stores between passes.
    const auto pass = [&](const Bytes& in, std::uint32_t w, std::uint32_t h, std::uint32_t nw,
                          std::uint32_t nh) {
      Bytes out(std::size_t{nw} * nh * 3);
      for (std::uint32_t y = 0; y < nh; ++y)
        for (std::uint32_t x = 0; x < nw; ++x)
          for (int c = 0; c < 3; ++c) {
            double v = 0;
            // A pass changes one axis only: if the widths differ it filters along the row and
            // takes y as the source row, so the heights must then be equal.
            if (nw != w)
              for (auto [k, wt] : axis(w, nw, x)) v += wt * in[(std::size_t{y} * w + k) * 3 + c];
            else
              for (auto [k, wt] : axis(h, nh, y)) v += wt * in[(std::size_t{k} * w + x) * 3 + c];
            out[(std::size_t{y} * nw + x) * 3 + c] =
                static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
          }
      return out;
    };
    // Width first, then height, skipping an axis that keeps its size. As each pass rounds to whole
    // levels, swapping the order could change the result.
    Bytes mid = sw == dw ? src : pass(src, sw, sh, dw, sh);
    return sh == dh ? mid : pass(mid, dw, sh, dw, dh);
  };
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  for (const Case c : std::vector<Case>{{64, 48, 48, 48},
                                        {64, 48, 20, 11},
                                        {9, 7, 31, 17},
                                        {33, 17, 33, 40},
                                        {2, 3, 7, 1},
                                        {40, 3, 5, 9}}) {
    Bytes src(std::size_t{c.sw} * c.sh * 3);
    std::uint32_t seed = 12345;
    // A fixed seed makes the picture the same on each run. The unsigned product wraps modulo 2^32
    // by definition, and the shift takes higher bits, as the low bits of such a generator repeat
    // quickly.
    for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
    auto got = resize_rgb(src, c.sw, c.sh, c.dw, c.dh);
    ASSERT_TRUE(got.has_value());
    const Bytes want = reference(src, c.sw, c.sh, c.dw, c.dh);
    // The loop below indexes both buffers by the expected size, so a mismatch has to end the test
    // here.
    ASSERT_EQ(got->size(), want.size());
    int worst = 0;
    for (std::size_t i = 0; i < want.size(); ++i)
      worst = std::max(worst, std::abs(int{(*got)[i]} - int{want[i]}));
    EXPECT_LE(worst, 1) << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh;
  }
}

// Every resize kernel this machine runs (plain, SSE2, AVX2) gives the same
// bytes, on the whole and in the corners the wide kernel hands on: tails
// shorter than its step, windows wider than it reads, uneven axes, growing
// and shrinking by every tap count. The default kernel is held to the
// triangle filter above, so all of them are.
TEST(ResizeRgb, EveryKernelGivesTheSameBytes) {
  const auto kernels = resize_kernels();
  // The plain kernel has to come first because its output, got[0], is the yardstick for the
  // others.
  ASSERT_EQ(kernels.front(), ResizeKernel::Scalar);
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // Declared outside the loop, so the sequence runs on and each case gets different noise.
  std::uint32_t seed = 777;
  for (const Case c : std::vector<Case>{{640, 48, 480, 48},
                                        {64, 48, 20, 11},
                                        {9, 7, 31, 17},
                                        {33, 17, 33, 40},
                                        {2, 3, 7, 1},
                                        {40, 3, 5, 9},
                                        {100, 30, 37, 61},
                                        {200, 20, 83, 20},
                                        {350, 9, 100, 25},
                                        {17, 64, 17, 23}}) {
    Bytes src(std::size_t{c.sw} * c.sh * 3);
    for (auto& b : src) b = static_cast<std::uint8_t>((seed = seed * 1103515245 + 12345) >> 23);
    std::vector<Bytes> got;
    for (ResizeKernel k : kernels) {
      // The choice stays in force for later calls, in other tests too, until it is cleared at the
      // end.
      set_resize_kernel(k);
      got.push_back(resize_rgb(src, c.sw, c.sh, c.dw, c.dh).value());
    }
    // Starts at 1, so on a machine that offers just the plain kernel nothing is compared.
    for (std::size_t i = 1; i < got.size(); ++i)
      EXPECT_EQ(got[i], got[0]) << "kernel " << static_cast<int>(kernels[i]) << ", " << c.sw << "x" << c.sh
                                << " -> " << c.dw << "x" << c.dh;
  }
  // The second row keeps its size and so needs no resize; the others shrink or enlarge, with odd
  // sizes among them.
  for (auto [w, h, dw, dh] : std::vector<std::array<std::uint32_t, 4>>{
           {640, 480, 480, 480}, {480, 480, 480, 480}, {37, 29, 100, 61}, {64, 64, 21, 13}}) {
    const Bytes jpeg = test::gradient_jpeg(w, h);
    std::vector<Bytes> rgb565, rgb;
    for (ResizeKernel k : kernels) {
      set_resize_kernel(k);
      // emplace_back() adds an empty buffer and hands it over as the output, which keeps one
      // result for each kernel at the kernel's own index.
      ASSERT_TRUE(jpeg_to_rgb565(jpeg, dw, dh, rgb565.emplace_back()));
      rgb.push_back(jpeg_to_rgb888(jpeg, dw, dh).value());
    }
    for (std::size_t i = 1; i < kernels.size(); ++i) {
      EXPECT_EQ(rgb565[i], rgb565[0]) << "kernel " << static_cast<int>(kernels[i]) << ", " << w << "x" << h;
      EXPECT_EQ(rgb[i], rgb[0]) << "kernel " << static_cast<int>(kernels[i]) << ", " << w << "x" << h;
    }
  }
  // nullopt returns to the default choice, which must be the last kernel in the list.
  set_resize_kernel(std::nullopt);
  EXPECT_EQ(resize_kernel(), kernels.back());
}

// The converter's RGB565 paths give the pixels the plain road gives: the
// decoder's own RGB565 output at the same size, and decode + resize + pack
// when stretching.
TEST(JpegDecode, Rgb565PathsAgreeWithThePlainRoad) {
  // 37 x 29 isn't a multiple of the 8-pixel JPEG block, so the partial blocks at the right and
  // bottom edges are covered too.
  for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{480, 480}, {37, 29}}) {
    const Bytes jpeg = test::gradient_jpeg(w, h);
    Bytes direct, fast;
    ASSERT_TRUE(decode_jpeg_pixels(jpeg, PixelLayout::Rgb565, direct));
    ASSERT_TRUE(jpeg_to_rgb565(jpeg, w, h, fast));
    // Exact equality is required, with no tolerance, since both results come from the same JPEG
    // data.
    EXPECT_EQ(fast, direct) << w << "x" << h;

    Bytes rgb, packed, stretched;
    ASSERT_TRUE(decode_jpeg_pixels(jpeg, PixelLayout::Rgb, rgb));
    // Resizing comes before packing; the fast path has to match that order, as dropping bits first
    // would change the averages. The target of 100 x 61 shrinks the first picture and enlarges the
    // second.
    rgb888_to_rgb565_le(resize_rgb(rgb, w, h, 100, 61).value(), packed);
    ASSERT_TRUE(jpeg_to_rgb565(jpeg, 100, 61, stretched));
    EXPECT_EQ(stretched, packed) << w << "x" << h;
  }
}

TEST(PreviewJpeg, EncodesADecodableBaselinePicture) {
  auto jpeg = encode_preview_jpeg(test::gradient_rgb(64, 48), 64, 48);
  ASSERT_TRUE(jpeg.has_value());
  // The encoder's output must pass the same marker and size check as incoming frames.
  EXPECT_TRUE(validate_mjpeg_frame(*jpeg));
  // The unequal sides would reveal swapped width and height.
  EXPECT_EQ(read_jpeg_size(*jpeg).value(), (PictureSize{64, 48}));
}

}  // namespace
}  // namespace zl
