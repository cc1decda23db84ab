// The built-in theme media that the build generates beside the executable.
#include <gtest/gtest.h>

#include "common/spawn.h"
#include "common/text.h"
#include "media/mp4_playback.h"
#include "media/tft_theme.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;

#ifdef ZL_BUILTIN_THEME_MEDIA_DIR

class BuiltinMedia : public ThemeTest {
 protected:
  void SetUp() override {
    ThemeTest::SetUp();
    media_ = ZL_BUILTIN_THEME_MEDIA_DIR;
    // The install directory is two levels above the media folder: for root/a/b it becomes root.
    set_install_dir_override(media_.parent_path().parent_path());
    BUILTIN_THEME_DIR().set(media_);
  }
  fs::path media_;
};

// Returns the first video stream as one line such as "h264,640,480,yuv420p". Failure comes back as
// ordinary text, so the caller's comparison fails and prints it.
std::string probe_size(const std::string& path) {
  SpawnOptions opt;
  opt.program = "ffprobe";
  opt.search_path = true;
  // The "file:" prefix keeps a colon in the path from being read as a protocol, and p=0 drops the
  // section name from the CSV line.
  opt.args = {"-v",  "error",         "-select_streams",
              "v:0", "-show_entries", "stream=codec_name,width,height,pix_fmt",
              "-of", "csv=p=0",       "file:" + path};
  auto run = run_process(opt);
  if (!run || !run->success()) return "ffprobe failed";
  // ffprobe ends its line with a newline, which would break the exact comparison.
  return std::string(trim_unicode_whitespace(run->stdout_data));
}

TEST_F(BuiltinMedia, DefaultClipsAreScrambledAndPlayableAtTheirScreenSize) {
  const struct {
    const char* name;
    const char* expect;
  } clips[] = {
      {"640x480px01.mp4", "h264,640,480,yuv420p"}, {"640x480px02.mp4", "h264,640,480,yuv420p"},
      {"640x480px03.mp4", "h264,640,480,yuv420p"}, {"640x480px04.mp4", "h264,640,480,yuv420p"},
      {"640x480px05.mp4", "h264,640,480,yuv420p"}, {"480x800px01.mp4", "h264,480,800,yuv420p"},
      {"480x800px02.mp4", "h264,480,800,yuv420p"},
  };
  for (const auto& c : clips) {
    SCOPED_TRACE(c.name);
    // With false the stored .qz file itself is returned; the call below with nullopt must give a
    // path that ffprobe can play.
    auto found = tft_resolve_theme_asset_path(c.name, false);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(fs::path(*found).extension(), ".qz");
    // The marker "VRDK" followed by version byte 1.
    EXPECT_EQ(read_file(*found).substr(0, 5), std::string("VRDK\x01", 5));
    auto plain = tft_resolve_theme_asset_path(c.name, std::nullopt);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(probe_size(*plain), c.expect);
  }
}

TEST_F(BuiltinMedia, PicturesAreReadAsTheyAre) {
  // An empty fallback turns a failed look-up into a plain mismatch.
  EXPECT_EQ(tft_theme_media_ext("1.png").value_or(""), "png");
  auto png = tft_read_theme_asset_bytes("1.png");
  ASSERT_TRUE(png) << png.error();
  // The hex escape ends at P, which is not a hex digit, so this is byte 0x89 and then "PNG".
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  EXPECT_EQ(get_gif_frame_delays("1.gif", std::nullopt).value_or(std::vector<std::uint32_t>{}),
            (std::vector<std::uint32_t>{200, 200, 200, 200}));
}

#else
TEST(BuiltinMedia, NotGenerated) { GTEST_SKIP() << "ffmpeg was not found at configure time"; }
#endif

}  // namespace
}  // namespace zl
