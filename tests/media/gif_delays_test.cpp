#include <gtest/gtest.h>

#include <gif_lib.h>

#include <optional>
#include <vector>

#include "media/mp4_playback.h"
#include "media/theme_asset_crypto.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;
using Delays = std::vector<std::uint32_t>;

struct Frame {
  std::optional<int> delay_cs;  // no graphic control block when absent
  int size = 4;
};

int append_to_string(GifFileType* gif, const GifByteType* bytes, int n) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return n;
}

// A real GIF written by giflib: one 2-colour palette, each frame a small
// checkerboard.
std::string make_gif(const std::vector<Frame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_to_string, &error);
  EGifSetGifVersion(gif, true);
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  int screen = 4;
  for (const auto& f : frames) screen = std::max(screen, f.size);
  EGifPutScreenDesc(gif, screen, screen, 1, 0, map);
  for (const auto& f : frames) {
    if (f.delay_cs) {
      GraphicsControlBlock gcb{};
      gcb.DelayTime = *f.delay_cs;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, 0, 0, f.size, f.size, false, nullptr);
    std::vector<GifPixelType> row(static_cast<size_t>(f.size));
    for (int y = 0; y < f.size; ++y) {
      for (int x = 0; x < f.size; ++x) row[static_cast<size_t>(x)] = static_cast<GifPixelType>((x + y) % 2);
      EGifPutLine(gif, row.data(), f.size);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

class GifDelays : public ThemeTest {
 protected:
  std::string put(const std::string& name, const std::string& bytes) {
    write_file(root_ / name, bytes);
    return (root_ / name).string();
  }
};

TEST_F(GifDelays, FramesAreFittedToTheExpectedCount) {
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
    EXPECT_EQ(*r, c.delays) << (c.count ? *c.count : 999);
  }
  // No control block means no delay, shown as 100 ms; the longest delay fits.
  EXPECT_EQ(get_gif_frame_delays(put("mixed.gif", make_gif({{std::nullopt}, {65535}})), std::nullopt)
                .value_or(Delays{}),
            (Delays{100, 655350}));
}

TEST_F(GifDelays, GifWithoutFrames) {
  std::string path = put("empty.gif", make_gif({}));
  EXPECT_EQ(get_gif_frame_delays(path, 3).value_or(Delays{1}), (Delays{100, 100, 100}));
  EXPECT_EQ(get_gif_frame_delays(path, std::nullopt).value_or(Delays{1}), Delays{});
  EXPECT_EQ(get_gif_frame_delays(path, 0).value_or(Delays{1}), Delays{});
}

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

  auto truncated = get_gif_frame_delays(put("cut.gif", good.substr(0, good.size() - 12)), std::nullopt);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().starts_with("读取GIF帧失败: ")) << truncated.error();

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
  // A 1x1 screen whose only image claims 10000 x 10000 pixels.
  std::string gif = "GIF89a";
  gif += std::string("\x01\x00\x01\x00\x00\x00\x00", 7);
  gif += std::string("\x2C\x00\x00\x00\x00\x10\x27\x10\x27\x00", 10);
  gif += std::string("\x02\x02\x4C\x01\x00\x3B", 6);
  auto r = get_gif_frame_delays(put("huge.gif", gif), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "读取GIF帧失败: memory limit exceeded");
}

TEST_F(GifDelays, AbsurdFrameCountIsCapped) {
  auto r = get_gif_frame_delays(put("one.gif", make_gif({{4}})), 0xFFFFFFFFu);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), GIF_DELAYS_MAX_ENTRIES);
  EXPECT_EQ(r->back(), 40u);
}

}  // namespace
}  // namespace zl
