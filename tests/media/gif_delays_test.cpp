/*
 * Tests get_gif_frame_delays(), which returns one delay in milliseconds per frame. GIF files store
 * delays in hundredths of a second, so stored values are multiplied by ten, and zero becomes 100.
 * An optional frame count cuts or pads the list. The inputs are built in memory, written to disk
 * and passed by path or theme name; they include damaged files and files whose claimed pixels far
 * exceed their size.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "gif_support.h"
#include "media/mp4_playback.h"
#include "media/theme_asset_crypto.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;
using namespace gif_test;
using Delays = std::vector<std::uint32_t>;

class GifDelays : public ThemeTest {
 protected:
  // Returns the full path under root_, so the file is found without a theme folder.
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(root_ / name, bytes);
    return (root_ / name).string();
  }
};

TEST_F(GifDelays, FramesAreFittedToTheExpectedCount) {
  // Stored delays 0, 5 and 10 become 100, 50 and 100 ms. A count of 0 acts like no count at all, 2
  // cuts the list and 5 pads it.
  std::string path = put("three.gif", make_gif({{0}, {5}, {10}}));
  const struct {
    std::optional<std::uint32_t> count;
    Delays delays;
  } cases[] = {
      {std::nullopt, {100, 50, 100}}, {0, {100, 50, 100}}, {2, {100, 50}},
      {5, {100, 50, 100, 100, 100}},  {1, {100}},
  };
  for (const auto& c : cases) {
    auto r = get_gif_frame_delays(path, c.count);
    ASSERT_TRUE(r) << r.error();
    // 999 in a failure message stands for the case without a count.
    EXPECT_EQ(*r, c.delays) << (c.count ? *c.count : 999);
  }
  // No control block means no delay, shown as 100 ms; the longest delay fits.
  EXPECT_EQ(get_gif_frame_delays(put("mixed.gif", make_gif({{std::nullopt}, {65535}})), std::nullopt)
                .value_or(Delays{}),
            (Delays{100, 655350}));
}

TEST_F(GifDelays, GifWithoutFrames) {
  std::string path = put("empty.gif", make_gif({}));
  // The fallback {1} matches no expected list, so an error cannot pass for an empty result.
  EXPECT_EQ(get_gif_frame_delays(path, 3).value_or(Delays{1}), (Delays{100, 100, 100}));
  EXPECT_EQ(get_gif_frame_delays(path, std::nullopt).value_or(Delays{1}), Delays{});
  EXPECT_EQ(get_gif_frame_delays(path, 0).value_or(Delays{1}), Delays{});
}

// A picture without animation counts as one frame of 100 ms, and a requested count repeats it.
TEST_F(GifDelays, StillPicturesAreOneFrame) {
  const auto& media = sample_media();
  for (const char* kind : {"png", "jpg"}) {
    std::string path = put(std::string("still.") + kind, media.at(kind));
    EXPECT_EQ(get_gif_frame_delays(path, std::nullopt).value_or(Delays{}), Delays{100}) << kind;
    EXPECT_EQ(get_gif_frame_delays(path, 5).value_or(Delays{}), (Delays{100, 100, 100, 100, 100})) << kind;
  }
  // ffmpeg's GIF at 10 fps.
  EXPECT_EQ(get_gif_frame_delays(put("ff.gif", media.at("gif")), std::nullopt).value_or(Delays{}),
            (Delays{100, 100, 100}));
}

TEST_F(GifDelays, AThemePacksScrambledGif) {
  // An imported pack keeps its GIF scrambled under a "user-….qz" name.
  fs::create_directories(user_dir());
  write_file(user_dir() / "user-17.qz", encode_scrambled_asset(make_gif({{7}, {8}, {9}})));
  EXPECT_EQ(get_gif_frame_delays("user-17.qz", std::nullopt).value_or(Delays{}), (Delays{70, 80, 90}));
}

TEST_F(GifDelays, DamagedAndForeignFiles) {
  const std::string good = make_gif({{7}, {8, 64}});
  ASSERT_EQ(good.back(), ';');

  // Missing only its trailer: the frames are all there.
  EXPECT_EQ(get_gif_frame_delays(put("no-trailer.gif", good.substr(0, good.size() - 1)), std::nullopt)
                .value_or(Delays{}),
            (Delays{70, 80}));

  // The cut lands inside the last frame, so reading a frame fails rather than opening the file.
  auto truncated = get_gif_frame_delays(put("cut.gif", good.substr(0, good.size() - 12)), std::nullopt);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("读取GIF帧失败: ")) << truncated.error();

  // Nine bytes hold the 6-byte signature and only 3 of the 7 bytes of the screen descriptor, so
  // decoding fails before any frame.
  auto header_cut = get_gif_frame_delays(put("head.gif", good.substr(0, 9)), std::nullopt);
  ASSERT_FALSE(header_cut);
  EXPECT_TRUE(header_cut.error().starts_with("GIF解码失败: ")) << header_cut.error();

  for (const char* bytes : {"GIF89", "BM\x36\x00\x00\x00\x00\x00", "VRDK\x01GIF89a"}) {
    auto r = get_gif_frame_delays(put("foreign.bin", bytes), std::nullopt);
    ASSERT_FALSE(r) << bytes;
    EXPECT_EQ(r.error(), "不支持的图像格式（仅 GIF / PNG / JPEG）");
  }

  auto missing = get_gif_frame_delays("missing.gif", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "找不到主题图像: missing.gif");
}

TEST_F(GifDelays, FrameBeyondTheMemoryLimit) {
  // A 1x1 screen whose only image claims width x height pixels, its data a
  // few bytes: the limit goes by what the frame claims.
  auto claiming = [](std::uint16_t width, std::uint16_t height) {
    std::string gif = "GIF89a";
    // Width 1 and height 1, low byte first, and no global colour table.
    gif += std::string("\x01\x00\x01\x00\x00\x00\x00", 7);
    gif += std::string("\x2C\x00\x00\x00\x00", 5);
    // GIF numbers are little-endian: 7000 is 0x1B58 and is written as 58 1B.
    for (std::uint16_t v : {width, height}) {
      gif += static_cast<char>(v & 0xff);
      gif += static_cast<char>(v >> 8);
    }
    gif += '\0';
    // Code size, one data block of two bytes, the empty block that ends the data, and the trailer.
    // The explicit length keeps the NUL inside.
    return gif + std::string("\x02\x02\x4C\x01\x00\x3B", 6);
  };
  const struct {
    std::uint16_t width, height;
    // 7000 x 7142 is 49,994,000 pixels and fits, while 7000 x 7143 is 50,001,000 and does not, so
    // the limit lies between them.
    bool fits;
  } cases[] = {{10000, 10000, false}, {7000, 7143, false}, {7000, 7142, true}};
  for (const auto& c : cases) {
    auto r = get_gif_frame_delays(put("huge.gif", claiming(c.width, c.height)), std::nullopt);
    if (c.fits) {
      EXPECT_EQ(r.value_or(Delays{}), Delays{100}) << c.height;
    } else {
      ASSERT_FALSE(r) << c.height;
      EXPECT_EQ(r.error(), "读取GIF帧失败: memory limit exceeded");
    }
  }
}

TEST_F(GifDelays, ABombIsReadWithoutItsPixels) {
  // 120 x 7000 x 7000 pixels would be 5.9 G pixels to decode; only the
  // compressed blocks are passed.
  const std::string bomb = gif_bomb(120, 7000);
  // Guards the premise of the test: the file must stay small next to the pixels it claims.
  ASSERT_LT(bomb.size(), 8'000'000u);
  auto r = get_gif_frame_delays(put("bomb.gif", bomb), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 120u);
  // Delays repeat every seven frames: frame 0 has 10 ms, frame 6 has 70 and frame 7 has 10 again.
  for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], (i % 7 + 1) * 10) << i;

  // A bomb cut short inside a frame's data is still a damaged file.
  auto cut = get_gif_frame_delays(put("bomb-cut.gif", bomb.substr(0, bomb.size() / 2)), std::nullopt);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("读取GIF帧失败: ")) << cut.error();
}

TEST_F(GifDelays, AbsurdFrameCountIsCapped) {
  // The largest 32-bit count would need about 16 GiB for the list, so the result stops at the cap.
  auto r = get_gif_frame_delays(put("one.gif", make_gif({{4}})), 0xFFFFFFFFu);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), GIF_DELAYS_MAX_ENTRIES);
  // The padding uses the frame's own 40 ms, not the default of 100.
  EXPECT_EQ(r->back(), 40u);
}

}  // namespace
}  // namespace zl
