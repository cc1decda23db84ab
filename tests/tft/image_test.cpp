// Frame conversions over the real libjpeg: the MJPEG check, decoding with
// and without a stretch, RGB565 packing, RGB24 frames and the preview encoder.
#include "tft_image.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tft/tft_test_support.h"

namespace zl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  const std::vector<Case> cases = {
      {{255, 0, 0}, {0x00, 0xF8}},     {{0, 255, 0}, {0xE0, 0x07}}, {{0, 0, 255}, {0x1F, 0x00}},
      {{255, 255, 255}, {0xFF, 0xFF}}, {{8, 4, 8}, {0x21, 0x08}},
  };
  Bytes out;
  for (const auto& c : cases) {
    rgb888_to_rgb565_le(c.rgb, out);
    EXPECT_EQ(out, c.packed);
  }
  // A trailing incomplete triple is ignored.
  rgb888_to_rgb565_le(Bytes{255, 0, 0, 0, 0, 255, 7}, out);
  EXPECT_THAT(out, ElementsAre(0x00, 0xF8, 0x1F, 0x00));
}

TEST(Rgb24Frames, SwapCopyPackAndShortFrames) {
  const Bytes frame{10, 20, 30, 40, 50, 60};
  Bytes out;
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, false, true, out));
  EXPECT_THAT(out, ElementsAre(30, 20, 10, 60, 50, 40));
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, false, false, out));
  EXPECT_EQ(out, frame);

  Bytes swapped, plain;
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, true, true, swapped));
  ASSERT_TRUE(convert_rgb24_frame(frame, 2, 1, true, false, plain));
  EXPECT_EQ(swapped, plain);
  EXPECT_EQ(plain.size(), 4u);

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
  ASSERT_EQ(out.size(), 460'800u);
  auto d = test::distance_from_gradient(out, 480, 480, 2);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);

  ASSERT_TRUE(jpeg_to_rgb565(square, 480, 480, out));
  ASSERT_EQ(out.size(), 460'800u);
  d = test::distance_from_gradient(out, 480, 480, 2);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);

  // Upscaling on one axis, downscaling on the other.
  auto rgb = jpeg_to_rgb888(wide, 320, 600);
  ASSERT_TRUE(rgb.has_value());
  ASSERT_EQ(rgb->size(), 320u * 600 * 3);
  d = test::distance_from_gradient(*rgb, 320, 600, 3);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);
}

TEST(JpegDecode, FailureTexts) {
  Bytes out;
  EXPECT_EQ(jpeg_to_rgb565({}, 4, 4, out).error(), "JPEG 为空");
  EXPECT_EQ(jpeg_to_rgb888(Bytes{0xFF}, 4, 4).error(), "非 JPEG 数据");
  EXPECT_EQ(jpeg_to_rgb888(Bytes{0x89, 0x50, 0x4E}, 4, 4).error(), "非 JPEG 数据");
  // libjpeg's own message fills the placeholder.
  EXPECT_THAT(jpeg_to_rgb565(Bytes{0xFF, 0xD8, 0x00, 0x01, 0x02}, 4, 4, out).error(),
              StartsWith("JPEG 头解析失败: "));
  EXPECT_THAT(jpeg_to_rgb888(Bytes{0xFF, 0xD8, 0xFF, 0xD9}, 4, 4).error(), StartsWith("JPEG 头解析失败: "));
}

// Finds the SOF0 marker and writes new dimensions into it.
void set_sof_size(Bytes& jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return;
    }
  FAIL() << "no SOF0";
}

TEST(JpegDecode, RefusesAbsurdDimensionsBeforeAllocating) {
  Bytes jpeg = test::gradient_jpeg(16, 16);
  set_sof_size(jpeg, 60000, 60000);
  Bytes out;
  EXPECT_THAT(jpeg_to_rgb565(jpeg, 480, 480, out).error(), StartsWith("JPEG 解码失败: "));
  EXPECT_THAT(jpeg_to_rgb888(jpeg, 480, 480).error(), StartsWith("JPEG 解码失败: "));
  EXPECT_LT(out.capacity(), 1u << 20);
}

TEST(ResizeRgb, ShortSourceAndExactCopy) {
  EXPECT_THAT(resize_rgb(Bytes(11, 0), 2, 2, 4, 4).error(), StartsWith("缩放源缓冲: "));
  const Bytes px{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(resize_rgb(px, 2, 1, 2, 1).value(), px);
  // A flat picture stays flat at any size.
  auto big = resize_rgb(Bytes(3 * 7 * 5, 77), 7, 5, 13, 2);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(*big, Bytes(3 * 13 * 2, 77));
}

TEST(PreviewJpeg, EncodesADecodableBaselinePicture) {
  auto jpeg = encode_preview_jpeg(test::gradient_rgb(64, 48), 64, 48);
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_TRUE(validate_mjpeg_frame(*jpeg));
  EXPECT_EQ(read_jpeg_size(*jpeg).value(), (PictureSize{64, 48}));
}

}  // namespace
}  // namespace zl
