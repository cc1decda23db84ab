// Native MP4 playback: the ffmpeg command line and graphs, the widget
// canvas and its file, the commands, and whole sessions where real ffmpeg
// decodes clips made here and the simulated screen shows the result.
#include "tft/tft_mp4_native.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "devices/winusb.h"
#include "fakes/fake_app.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"
#include "platform/desktop/invoke.h"
#include "platform/usb/sim_usb_backend.h"
#include "system/install_paths.h"
#include "tft/tft_image.h"
#include "tft/tft_sender.h"
#include "tft/tft_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* KEY = "USB\\VID_33C3&PID_3064\\NATIVE01";

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(3ms);
  }
  return pred();
}

// ---- command line and graphs ----

TEST(NativeMp4Command, NumbersInTheGraphHaveNoExponent) {
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1"},   {0.5f, "0.5"},   {0.01f, "0.01"}, {-0.0f, "-0"},      {3.0f, "3"},
      {-1.0f, "-1"}, {0.25f, "0.25"}, {1.5f, "1.5"},   {1e-5f, "0.00001"}, {-1.25e-7f, "-0.000000125"},
      {0.1f, "0.1"}, {2.75f, "2.75"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_graph_number(value), text) << value;
}

TEST(NativeMp4Command, ClampCrop) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(clamp_crop(5, -3, 0.5f), (CropViewport{3, -1, 0.5f}));
  EXPECT_EQ(clamp_crop(0, 0, 0), (CropViewport{0.01f, 0, 0}));
  EXPECT_EQ(clamp_crop(nan, inf, -inf), (CropViewport{1, 0, 0}));
  EXPECT_EQ(clamp_crop(inf, nan, 2), (CropViewport{1, 0, 1}));
  EXPECT_TRUE(std::signbit(clamp_crop(1, -0.0f, 0).offset_x));
}

struct GraphCase {
  const char* name;
  std::uint32_t width, height, rotation, fps;
  CropViewport crop;
  bool overlay;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source;
  std::string graph;
};

TEST(NativeMp4Command, FilterGraphs) {
  const std::string cover480 =
      "[0:v]scale=w=max(2\\,trunc(iw*max(480/iw\\,480/ih))):h=max(2\\,trunc(ih*max(480/iw\\,480/ih))):"
      "flags=lanczos,crop=480:480[ov];";
  const std::string ov_end =
      "[1:v]format=rgba[wid];[ov][wid]overlay=0:0:format=auto:alpha=premultiplied[comp];";
  const std::vector<GraphCase> cases = {
      {"pass-through",
       480,
       480,
       0,
       30,
       {1, 0, 0},
       false,
       std::pair{480u, 480u},
       "[0:v]null[ov];[ov]format=rgb24[out]"},
      {"near identity",
       480,
       480,
       0,
       30,
       {1.0005f, 0.0009f, -0.0009f},
       false,
       std::pair{480u, 480u},
       "[0:v]null[ov];[ov]format=rgb24[out]"},
      {"pass-through with overlay",
       480,
       480,
       0,
       30,
       {1, 0, 0},
       true,
       std::pair{480u, 480u},
       "[0:v]null[ov];" + ov_end + "[comp]format=rgb24[out]"},
      {"cover when the probe failed",
       480,
       480,
       0,
       30,
       {1, 0, 0},
       false,
       std::nullopt,
       cover480 + "[ov]format=rgb24[out]"},
      {"cover of another size",
       480,
       480,
       180,
       30,
       {1, 0, 0},
       false,
       std::pair{640u, 480u},
       cover480 + "[ov]transpose=1,transpose=1,format=rgb24[out]"},
      {"rotation 90 swaps the sides",
       320,
       480,
       90,
       30,
       {1, 0, 0},
       false,
       std::pair{480u, 320u},
       "[0:v]null[ov];[ov]transpose=1,format=rgb24[out]"},
      {"rotation 270",
       320,
       480,
       270,
       30,
       {1, 0, 0},
       true,
       std::pair{480u, 320u},
       "[0:v]null[ov];" + ov_end + "[comp]transpose=2,format=rgb24[out]"},
      {"rotation 45 is none",
       320,
       480,
       45,
       30,
       {1, 0, 0},
       false,
       std::pair{320u, 480u},
       "[0:v]null[ov];[ov]format=rgb24[out]"},
      {"rotation 360 is none",
       320,
       480,
       360,
       30,
       {1, 0, 0},
       false,
       std::pair{480u, 320u},
       "[0:v]scale=w=max(2\\,trunc(iw*max(320/iw\\,480/ih))):h=max(2\\,trunc(ih*max(320/iw\\,480/ih))):"
       "flags=lanczos,crop=320:480[ov];[ov]format=rgb24[out]"},
      {"zoom with offsets",
       480,
       480,
       0,
       25,
       {1.5f, -1, 0.25f},
       false,
       std::pair{480u, 480u},
       "[0:v]scale=w=max(2\\,trunc(iw*max(480/iw\\,480/ih)*1.5)):h=max(2\\,trunc(ih*max(480/iw\\,480/"
       "ih)*1.5)):"
       "flags=lanczos[fg];color=c=black:s=480x480:r=25[bg];"
       "[bg][fg]overlay=x=(480-w)/2+-1*max(0\\,(w-480)/2):y=(480-h)/2+0.25*max(0\\,(h-480)/2)[ov];"
       "[ov]format=rgb24[out]"},
      {"scale 1.001 is a zoom, rotated, with overlay",
       320,
       480,
       90,
       60,
       {1.001f, 0, -0.0f},
       true,
       std::pair{480u, 320u},
       "[0:v]scale=w=max(2\\,trunc(iw*max(480/iw\\,320/ih)*1.001)):h=max(2\\,trunc(ih*max(480/iw\\,320/"
       "ih)*1.001)):"
       "flags=lanczos[fg];color=c=black:s=480x320:r=60[bg];"
       "[bg][fg]overlay=x=(480-w)/2+0*max(0\\,(w-480)/2):y=(320-h)/2+-0*max(0\\,(h-320)/2)[ov];" +
           ov_end + "[comp]transpose=1,format=rgb24[out]"},
      {"unclamped crop is clamped",
       480,
       480,
       0,
       30,
       {9, 7, -7},
       false,
       std::pair{480u, 480u},
       "[0:v]scale=w=max(2\\,trunc(iw*max(480/iw\\,480/ih)*3)):h=max(2\\,trunc(ih*max(480/iw\\,480/ih)*3)):"
       "flags=lanczos[fg];color=c=black:s=480x480:r=30[bg];"
       "[bg][fg]overlay=x=(480-w)/2+1*max(0\\,(w-480)/2):y=(480-h)/2+-1*max(0\\,(h-480)/2)[ov];"
       "[ov]format=rgb24[out]"},
  };
  for (const auto& c : cases) {
    NativeFfmpegRequest q;
    q.clip = "/clips/a.mp4";
    q.width = c.width;
    q.height = c.height;
    q.rotation = c.rotation;
    q.fps = c.fps;
    q.crop = c.crop;
    if (c.overlay) q.overlay = "/tmp/x/vrdk_tft_wid_1.raw";
    q.source_size = c.source;
    EXPECT_EQ(native_mp4_filter_graph(q), c.graph) << c.name;
  }
}

// The argument list joined by single spaces (no argument here holds one).
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(NativeMp4Command, ArgumentLists) {
  NativeFfmpegRequest q;
  q.clip = "/clips/-x.mp4";
  q.width = 320;
  q.height = 480;
  q.rotation = 90;
  q.fps = 25;
  q.crop = {1, 0, 0};
  q.source_size = std::pair{480u, 320u};
  q.mjpeg = false;
  // A small clip: one thread, no "-re" (the pipe paces ffmpeg).
  EXPECT_EQ(
      joined(native_mp4_ffmpeg_args(q)),
      "-hide_banner -loglevel error -nostdin -probesize 2097152 -analyzeduration 200000 "
      "-threads 1 -filter_complex_threads 1 -stream_loop -1 -i file:/clips/-x.mp4 -an -sn "
      "-filter_complex [0:v]null[ov];[ov]transpose=1,format=rgb24[out] -map [out] -r 25 -flush_packets 1 "
      "-f rawvideo -pix_fmt rgb24 -");
  // Blue first: asked of ffmpeg's own conversion.
  q.bgr = true;
  EXPECT_THAT(joined(native_mp4_ffmpeg_args(q)),
              HasSubstr("transpose=1,format=bgr24[out] -map [out] -r 25 -flush_packets 1 "
                        "-f rawvideo -pix_fmt bgr24 -"));

  q.mjpeg = true;
  q.overlay = "/tmp/p/vrdk_tft_wid_ab.raw";
  EXPECT_EQ(joined(native_mp4_ffmpeg_args(q)),
            "-hide_banner -loglevel error -nostdin -probesize 2097152 -analyzeduration 200000 "
            "-threads 1 -filter_complex_threads 1 -stream_loop -1 -i file:/clips/-x.mp4 -an -sn "
            "-avioflags direct -f rawvideo -pix_fmt rgba -video_size 480x320 -framerate 25 -stream_loop -1 "
            "-i file:/tmp/p/vrdk_tft_wid_ab.raw "
            "-filter_complex [0:v]null[ov];[1:v]format=rgba[wid];"
            "[ov][wid]overlay=0:0:format=auto:alpha=premultiplied[comp];[comp]transpose=1,format=rgb24[out] "
            "-map [out] -r 25 -flush_packets 1 -c:v mjpeg -q:v 1 -pix_fmt yuvj420p -threads 1 -f image2pipe -");

  // A large screen at a high rate keeps ffmpeg's own threads.
  q.width = 1920;
  q.height = 1080;
  q.fps = 60;
  const std::string large = joined(native_mp4_ffmpeg_args(q));
  EXPECT_THAT(large, Not(HasSubstr("-threads")));
  EXPECT_THAT(large, Not(HasSubstr("-re ")));
}

TEST(NativeMp4Command, DiscardLimitHoldsALargeSessionsFrame) {
  EXPECT_EQ(native_mjpeg_discard_limit(320, 240), MJPEG_DISCARD_LIMIT);
  EXPECT_GE(native_mjpeg_discard_limit(2048, 2048), 2048u * 2048u * 3u);
}

// ---- widget canvas ----

WidgetPatch patch(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                  std::array<std::uint8_t, 4> rgba) {
  Bytes px;
  for (std::uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), rgba.begin(), rgba.end());
  return WidgetPatch{std::make_shared<const Bytes>(std::move(px)), x, y, w, h};
}

std::array<int, 4> pixel(const Bytes& canvas, std::uint32_t W, std::uint32_t x, std::uint32_t y) {
  const std::size_t i = (std::size_t{y} * W + x) * 4;
  return {canvas[i], canvas[i + 1], canvas[i + 2], canvas[i + 3]};
}

TEST(NativeMp4Overlay, PaintingClipsAndBlends) {
  // Half off the left edge: only columns 10..19 land, on 0..9.
  auto c = paint_widget_canvas({patch(-10, 0, 20, 2, {9, 8, 7, 255})}, 30, 4);
  EXPECT_EQ(pixel(c, 30, 9, 1), (std::array<int, 4>{9, 8, 7, 255}));
  EXPECT_EQ(pixel(c, 30, 10, 1), (std::array<int, 4>{0, 0, 0, 0}));
  // Past the right and bottom edges: cut there; above the top: rows skipped.
  c = paint_widget_canvas({patch(25, 2, 10, 10, {1, 1, 1, 255}), patch(0, -1, 1, 2, {5, 5, 5, 255})}, 30, 4);
  EXPECT_EQ(pixel(c, 30, 29, 3), (std::array<int, 4>{1, 1, 1, 255}));
  EXPECT_EQ(pixel(c, 30, 24, 3)[3], 0);
  EXPECT_EQ(pixel(c, 30, 0, 0), (std::array<int, 4>{5, 5, 5, 255}));
  EXPECT_EQ(pixel(c, 30, 0, 1)[3], 0);

  // Alpha 0 leaves, 255 replaces, in between blends with what lies below.
  c = paint_widget_canvas({patch(0, 0, 2, 1, {255, 255, 255, 255}), patch(0, 0, 1, 1, {0, 0, 0, 128}),
                           patch(1, 0, 1, 1, {10, 20, 30, 0}), patch(2, 0, 1, 1, {255, 255, 255, 128})},
                          3, 1);
  EXPECT_EQ(pixel(c, 3, 0, 0), (std::array<int, 4>{127, 127, 127, 255}));
  EXPECT_EQ(pixel(c, 3, 1, 0), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(c, 3, 2, 0), (std::array<int, 4>{128, 128, 128, 128}));
}

TEST(NativeMp4Overlay, ConversionDropsInvalidPatches) {
  std::vector<WidgetPatchDto> dtos = {
      {0, 0, 0, 1, std::string(16, 'a')},                        // zero width
      {1, 2, 2, 1, std::string(7, 'b')},                         // too few bytes
      {3, 4, 1, 1, std::string("\x01\x02\x03\x04\x05\x06", 6)},  // extra bytes ignored
  };
  auto out = convert_widget_patches(dtos);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 3);
  EXPECT_EQ(out[0].y, 4);
  EXPECT_THAT(*out[0].rgba, ElementsAre(1, 2, 3, 4));
}

class OverlayFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zl_ovl_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    state_.overlay_path = (dir_ / "sub" / "vrdk_tft_wid_1f.raw").string();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void set_patches(std::vector<WidgetPatch> p) {
    ASSERT_TRUE(state_.widget_patches.with([&](std::vector<WidgetPatch>& s) { s = std::move(p); }));
  }
  fs::path dir_;
  NativeMp4State state_;
};

TEST_F(OverlayFileTest, FileHoldsOneCanvasOfTheUnrotatedSize) {
  EXPECT_EQ(write_widget_overlay(state_).error(), "overlay 缓冲尺寸未就绪");
  EXPECT_FALSE(fs::exists(state_.overlay_path));

  state_.overlay_width = 480;
  state_.overlay_height = 320;
  state_.paint_rotate = 90;
  set_patches({patch(0, 479, 1, 1, {1, 2, 3, 255})});
  ASSERT_EQ(write_widget_overlay(state_).value(), state_.overlay_path);
  EXPECT_EQ(fs::file_size(state_.overlay_path), 614'400u);
  // 320 x 480 before rotation: the last row exists.
  auto bytes = read_file_bytes(state_.overlay_path).value();
  EXPECT_EQ(bytes.substr((479u * 320u) * 4u, 4), std::string("\x01\x02\x03\xff", 4));
  // Private to us.
  struct stat st {};
  ASSERT_EQ(::stat(state_.overlay_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A smaller canvas leaves no stale tail behind.
  state_.overlay_width = 8;
  state_.overlay_height = 4;
  state_.paint_rotate = 0;
  ASSERT_TRUE(write_widget_overlay(state_));
  EXPECT_EQ(fs::file_size(state_.overlay_path), 8u * 4u * 4u);

  ASSERT_TRUE(state_.widget_patches.with([](std::vector<WidgetPatch>&) {}));
  state_.widget_patches.poison_for_test();
  EXPECT_EQ(write_widget_overlay(state_).error(), "lock: poisoned lock: another task failed inside");
}

TEST_F(OverlayFileTest, RefusesALinkPlantedAtItsName) {
  fs::create_directories(dir_ / "sub");
  const fs::path target = dir_ / "victim";
  { std::ofstream(target) << "keep"; }
  fs::create_symlink(target, state_.overlay_path);
  state_.overlay_width = 4;
  state_.overlay_height = 4;
  set_patches({patch(0, 0, 1, 1, {1, 1, 1, 255})});
  EXPECT_THAT(write_widget_overlay(state_).error(), HasSubstr("写 overlay 失败: "));
  EXPECT_EQ(read_file_bytes(target).value(), "keep");
}

// ---- sessions ----

// A session over the simulated bus with resources/ffmpeg linked to the real
// tools, clips made by ffmpeg in the test folder.
class NativeMp4Test : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zl_native_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "resources" / "ffmpeg");
    fs::create_symlink("/usr/bin/ffmpeg", root_ / "resources" / "ffmpeg" / "ffmpeg.exe");
    fs::create_symlink("/usr/bin/ffprobe", root_ / "resources" / "ffmpeg" / "ffprobe.exe");
    fs::create_directories(root_ / "clips");
    app_ = std::make_shared<test::FakeApp>(root_);
    set_install_dir_override(root_);
    reset_tft_sender_for_test();
    reset_winusb_for_test();
    set_usb_backend(bus_);
    set_winusb_clock(&winusb_clock_, std::chrono::hours(1));
    set_event_app_handle(app_);
    SimUsbDeviceSpec spec;
    spec.serial_number = "NATIVE01";
    device_ = bus_->add_device(spec);
  }
  void TearDown() override {
    if (stepped_) stepped_->release();  // lets the session threads run to their stop
    reset_tft_sender_for_test();
    reset_winusb_for_test();
    set_usb_backend(nullptr);
    set_install_dir_override(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path make_clip(const std::string& name, const std::string& lavfi, const std::string& seconds = "1") {
    const fs::path out = root_ / "clips" / name;
    SpawnOptions opt;
    opt.program = "/usr/bin/ffmpeg";
    opt.args = {"-nostdin",  "-hide_banner", "-loglevel", "error", "-y",   "-f",        "lavfi",
                "-i",        lavfi,          "-t",        seconds, "-c:v", "libx264",   "-preset",
                "ultrafast", "-pix_fmt",     "yuv444p",   "-qp",   "0",    out.string()};
    auto run = run_process(opt);
    EXPECT_TRUE(run && run->success()) << (run ? run->stderr_data : run.error());
    return out;
  }
  // Four flat quadrants: red, green / blue, white.
  fs::path quadrant_clip() {
    return make_clip("quad.mp4",
                     "color=c=red:s=64x48:r=10,"
                     "drawbox=x=32:y=0:w=32:h=24:c=lime:t=fill,"
                     "drawbox=x=0:y=24:w=32:h=24:c=blue:t=fill,"
                     "drawbox=x=32:y=24:w=32:h=24:c=white:t=fill");
  }

  Status start(const fs::path& clip, std::uint32_t w, std::uint32_t h, std::uint32_t format,
               std::optional<std::uint32_t> rotate, std::optional<std::uint32_t> fps,
               std::optional<ThemeCropViewportDto> crop) {
    return tft_start_native_mp4_send(app_, KEY, clip.filename().string(), rotate, fps, w, h, format,
                                     std::nullopt, std::nullopt, crop, clip.string());
  }
  std::shared_ptr<NativeMp4State> state() {
    return SEND_SESSIONS()
        .with([&](std::map<std::string, TftSendSession>& s) {
          return s.count(KEY) ? s.at(KEY).native : nullptr;
        })
        .value_or(nullptr);
  }
  std::vector<Json> syncs() {
    std::vector<Json> out;
    for (auto& [name, payload] : app_->events())
      if (name == "tft-native-mp4-sync") out.push_back(payload);
    return out;
  }
  // The RGB888 pixel at (x, y) of the last frame.
  static test::Rgb at(const SimFrame& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &f.payload[(std::size_t{y} * f.width + x) * 3];
    return {p[0], p[1], p[2]};
  }
  static bool near(test::Rgb got, test::Rgb want, int slack = 24) {
    return std::abs(got.r - want.r) <= slack && std::abs(got.g - want.g) <= slack &&
           std::abs(got.b - want.b) <= slack;
  }
  // Waits for an RGB888 frame of the size whose four quadrant centres show
  // the colours (top left, top right, bottom left, bottom right).
  bool shows_quadrants(std::uint32_t w, std::uint32_t h, std::array<test::Rgb, 4> want) {
    return wait_for([&] {
      auto f = device_->last_frame();
      if (!f || f->type != 2 || f->width != w || f->height != h) return false;
      return near(at(*f, w / 4, h / 4), want[0]) && near(at(*f, 3 * w / 4, h / 4), want[1]) &&
             near(at(*f, w / 4, 3 * h / 4), want[2]) && near(at(*f, 3 * w / 4, 3 * h / 4), want[3]);
    });
  }
  // Puts the sessions on a clock the test moves. Never destroyed: the
  // native worker is detached and may still be inside a pause at the end.
  test::SteppedClock& stepped_clock() {
    static auto* clocks = new std::vector<std::unique_ptr<test::SteppedClock>>();
    stepped_ = clocks->emplace_back(std::make_unique<test::SteppedClock>()).get();
    set_tft_clock(stepped_);
    return *stepped_;
  }
  // Drives a started playback on the stepped clock, picture by picture:
  // once the worker, the sender and the converter all wait on the clock and
  // the worker waits for picture k's time, picture k - 1 (which woke the
  // sender as it was stored) is on the screen, then the clock moves to
  // picture k.
  // Answers the `count` pictures the screen got, in order.
  std::vector<SimFrame> follow_pictures(std::uint32_t fps, std::uint64_t count) {
    test::SteppedClock& clock = *stepped_;
    const auto start = clock.now();
    const auto at = [&](std::uint64_t k) {
      return start + std::chrono::nanoseconds(k * 1'000'000'000ull / fps);
    };
    std::vector<SimFrame> pictures;
    for (std::uint64_t k = 1; k <= count; ++k) {
      if (!clock.wait_for_pauses(3, at(k))) {
        ADD_FAILURE() << "the worker never waited for the time of picture " << k
                      << "; pauses end in: " << clock.waiting();
        break;
      }
      clock.advance(8ms);
      if (!wait_for([&] { return device_->frames_received() >= k; })) {
        ADD_FAILURE() << "picture " << k - 1 << " never reached the screen";
        break;
      }
      pictures.push_back(*device_->last_frame());
      clock.advance_to(at(k));
    }
    return pictures;
  }
  // The grey level at the centre of a grey picture (RGB565 or RGB888).
  static int grey(const SimFrame& f) {
    const std::size_t centre = std::size_t{f.height / 2} * f.width + f.width / 2;
    return f.type == 1 ? test::unpack565(&f.payload[centre * 2]).r : f.payload[centre * 3];
  }
  // Each picture of a clip that brightens by `step` a picture is brighter
  // than the one before, by less than two steps, except where the grey
  // clips to black or white or the clip starts again: none repeated, none
  // skipped. Answers how many pairs were judged.
  static int expect_brightening(const std::vector<SimFrame>& pictures, int step) {
    int judged = 0;
    for (std::size_t i = 1; i < pictures.size(); ++i) {
      const int a = grey(pictures[i - 1]), b = grey(pictures[i]);
      if (a == 0 || b == 0 || a >= 248 || b >= 248 || b < a - 2 * step) continue;
      ++judged;
      EXPECT_GT(b, a) << "picture " << i << " repeats the one before";
      EXPECT_LT(b - a, 2 * step) << "a picture is missing before picture " << i;
    }
    return judged;
  }
  std::optional<int> ffmpeg_pid() {
    auto s = state();
    if (!s) return std::nullopt;
    return s->ffmpeg_child
        .with([](std::optional<ChildProcess>& c) { return c ? std::optional(c->pid()) : std::nullopt; })
        .value_or(std::nullopt);
  }

  fs::path root_;
  std::shared_ptr<SimUsbBackend> bus_ = std::make_shared<SimUsbBackend>();
  std::shared_ptr<SimUsbDevice> device_;
  std::shared_ptr<test::FakeApp> app_;
  test::RecordingClock winusb_clock_;
  test::SteppedClock* stepped_ = nullptr;
  test::LogCapture logs_;
};

const test::Rgb RED{255, 0, 0}, GREEN{0, 255, 0}, BLUE{0, 0, 255}, WHITE{255, 255, 255}, BLACK{0, 0, 0};

TEST_F(NativeMp4Test, CommandsStoreWhatTheyAreGiven) {
  // A name that cannot be prepared: the worker only retries it.
  ASSERT_TRUE(tft_start_native_mp4_send(app_, " " + std::string(KEY) + " ", "  nothing-here.mp4 ",
                                        std::nullopt, 0, 8, 8, 1, std::nullopt, std::nullopt, std::nullopt,
                                        std::nullopt));
  auto s = state();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->active.load());
  EXPECT_EQ(s->fps.load(), 1u);
  EXPECT_EQ(s->paint_rotate.load(), 0u);
  EXPECT_EQ(s->clip_name.with([](std::string& n) { return n; }).value(), "nothing-here.mp4");
  EXPECT_EQ(s->crop.with([](CropViewport& c) { return c; }).value(), (CropViewport{0.01f, 0, 0}));
  const auto g1 = s->generation.load();

  ASSERT_TRUE(tft_start_native_mp4_send(app_, KEY, "nothing-here.mp4", 90, 120, 8, 8, 1, std::nullopt,
                                        std::nullopt, ThemeCropViewportDto{5, -3, 0.5f}, std::nullopt));
  EXPECT_EQ(s->fps.load(), 60u);
  EXPECT_EQ(s->paint_rotate.load(), 90u);
  EXPECT_EQ(s->crop.with([](CropViewport& c) { return c; }).value(), (CropViewport{3, -1, 0.5f}));
  EXPECT_GT(s->generation.load(), g1);

  // Switch keeps what it is not given; fps is never its business.
  ASSERT_TRUE(tft_switch_native_mp4(KEY, "other.mp4", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(s->paint_rotate.load(), 90u);
  EXPECT_EQ(s->fps.load(), 60u);
  EXPECT_EQ(s->crop.with([](CropViewport& c) { return c; }).value(), (CropViewport{3, -1, 0.5f}));
  ASSERT_TRUE(tft_start_native_mp4_send(app_, KEY, "x.mp4", std::nullopt, std::nullopt, 8, 8, 1, std::nullopt,
                                        std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(s->fps.load(), 30u);

  // Crop on a stopped playback only prepares the next start.
  ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
  EXPECT_FALSE(s->active.load());
  const auto g2 = s->generation.load();
  ASSERT_TRUE(
      tft_set_native_mp4_crop(KEY, ThemeCropViewportDto{std::numeric_limits<float>::infinity(), 0.25f, 0}));
  EXPECT_EQ(s->crop.with([](CropViewport& c) { return c; }).value(), (CropViewport{1, 0.25f, 0}));
  EXPECT_EQ(s->generation.load(), g2 + 1);
  EXPECT_FALSE(s->active.load());

  // Previews: none before any, none after turning them off.
  EXPECT_FALSE(tft_get_native_mp4_preview_frame(KEY).value().has_value());
  ASSERT_TRUE(tft_set_native_mp4_preview_enabled(KEY, true));
  EXPECT_TRUE(store_preview_frame(*s, 7, 2, 2, Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_FALSE(store_preview_frame(*s, 7, 2, 2, Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
  EXPECT_FALSE(preview_due(*s, false));
  EXPECT_TRUE(preview_due(*s, true));
  auto p = tft_get_native_mp4_preview_frame(KEY).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, 7u);
  EXPECT_EQ(tft_get_native_mp4_preview_frame(KEY).value()->seq, 7u);
  ASSERT_TRUE(tft_set_native_mp4_preview_enabled(KEY, false));
  EXPECT_FALSE(tft_get_native_mp4_preview_frame(KEY).value().has_value());
}

TEST_F(NativeMp4Test, KeysSessionsAndPoisonedTable) {
  const std::string empty_key = "设备 key 为空", no_session = "TFT 下发会话未启动";
  const ThemeCropViewportDto crop{1, 0, 0};
  EXPECT_EQ(tft_start_native_mp4_send(app_, " ", "a.mp4", {}, {}, {}, {}, {}, {}, {}, {}, {}).error(),
            empty_key);
  EXPECT_EQ(tft_switch_native_mp4("", "a.mp4", {}, {}, {}).error(), empty_key);
  EXPECT_EQ(tft_set_native_mp4_crop("\t", crop).error(), empty_key);
  EXPECT_EQ(tft_get_native_mp4_preview_frame("").error(), empty_key);
  EXPECT_EQ(tft_set_native_mp4_preview_enabled("", true).error(), empty_key);
  EXPECT_TRUE(tft_stop_native_mp4_send(" "));
  EXPECT_TRUE(tft_set_native_mp4_widget_patches(" ", {}));

  EXPECT_EQ(tft_switch_native_mp4(KEY, "a.mp4", {}, {}, {}).error(), no_session);
  EXPECT_EQ(tft_set_native_mp4_crop(KEY, crop).error(), no_session);
  EXPECT_EQ(tft_get_native_mp4_preview_frame(KEY).error(), no_session);
  EXPECT_EQ(tft_set_native_mp4_preview_enabled(KEY, true).error(), no_session);
  EXPECT_EQ(tft_set_native_mp4_widget_patches(KEY, {}).error(), no_session);
  EXPECT_TRUE(tft_stop_native_mp4_send(KEY));

  SEND_SESSIONS().poison_for_test();
  const std::string poisoned = "lock: poisoned lock: another task failed inside";
  EXPECT_EQ(tft_start_native_mp4_send(app_, KEY, "a.mp4", {}, {}, {}, {}, {}, {}, {}, {}, {}).error(),
            poisoned);
  EXPECT_EQ(tft_set_native_mp4_crop(KEY, crop).error(), poisoned);
  EXPECT_EQ(tft_set_native_mp4_widget_patches(KEY, {}).error(), poisoned);
  EXPECT_TRUE(tft_stop_native_mp4_send(KEY));
  SEND_SESSIONS().reset_for_test();
}

TEST_F(NativeMp4Test, PlaybackPathMustBeAPlainFile) {
  NativeMp4State s;
  const fs::path clip = root_ / "clips" / "c.mp4";
  { std::ofstream(clip) << "x"; }
  fs::create_symlink(clip, root_ / "clips" / "link.mp4");
  auto pending = [&] {
    return s.pending_playback_path.with([](std::optional<fs::path>& p) { return p; }).value();
  };
  set_pending_playback_path(s, "  " + clip.string() + "\n");
  EXPECT_EQ(pending(), clip);
  for (std::string bad : {std::string(""), std::string("   "), (root_ / "clips").string(),
                          (root_ / "clips" / "missing.mp4").string(), (root_ / "clips" / "link.mp4").string(),
                          std::string("http://example.invalid/a.mp4"), std::string("/dev/zero")}) {
    set_pending_playback_path(s, clip.string());
    set_pending_playback_path(s, bad);
    EXPECT_EQ(pending(), std::nullopt) << bad;
  }
  // Relative to our working folder, handed on as an absolute path (ffmpeg
  // runs elsewhere).
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  set_pending_playback_path(s, "clips/c.mp4");
  fs::current_path(cwd);
  EXPECT_EQ(pending(), clip);
}

TEST_F(NativeMp4Test, ClipThatCannotBePreparedIsLoggedOnceAndRetried) {
  // Never destroyed: the worker is detached and may still be inside a
  // pause when the test ends.
  static auto* recording = new test::RecordingClock();
  test::RecordingClock& clock = *recording;
  clock.clear();
  set_tft_clock(&clock);
  // Stages are logged once per process: a name of its own for every run.
  static int run = 0;
  const std::string name = "never-there-" + std::to_string(::getpid()) + "-" + std::to_string(++run) + ".mp4";
  ASSERT_TRUE(tft_start_native_mp4_send(app_, KEY, name, {}, {}, 8, 8, 1, {}, {}, {}, {}));
  ASSERT_TRUE(wait_for([&] {
    auto ms = clock.sleeps_ms();
    return std::count(ms.begin(), ms.end(), 400) >= 3;
  }));
  ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
  EXPECT_EQ(logs_.containing("[tft-mp4-native] 解析路径失败 " + name + ": ").size(), 1u);
  set_tft_clock(nullptr);
}

TEST_F(NativeMp4Test, FramesReachTheScreenAtTheAskedRateAndStopKillsFfmpeg) {
  const fs::path clip = make_clip("count.mp4", "nullsrc=s=64x48:r=30,geq=lum='mod(N*8,256)':cb=128:cr=128");
  test::SteppedClock& clock = stepped_clock();
  ASSERT_TRUE(start(clip, 64, 48, 1, {}, 15, ThemeCropViewportDto{1, 0, 0}));
  // ffmpeg takes its time to start (a busy machine): the clip's time starts
  // with its first picture, not before.
  ASSERT_TRUE(wait_for([&] { return ffmpeg_pid().has_value(); }));
  clock.advance(1500ms);
  // Every pause of the worker ends at the next picture's time on the
  // session clock: picture k is handed over at k / 15 s, not before. (At
  // 10 a second a picture would be due just when the sender's keep-alive
  // resends the last one: whichever of the two the clock's step wakes first
  // would win.)
  const auto pictures = follow_pictures(15, 12);
  ASSERT_EQ(pictures.size(), 12u);
  for (const auto& f : pictures) {
    EXPECT_EQ(f.type, 1u);
    EXPECT_EQ(f.width, 64u);
    EXPECT_EQ(f.payload.size(), 64u * 48u * 2u);
  }
  // One write per picture, in order: no resend in between at this rate.
  // (The picture due at the last step may be on its way already.)
  auto frames = device_->frames();
  ASSERT_GE(frames.size(), pictures.size());
  ASSERT_LE(frames.size(), pictures.size() + 1);
  frames.resize(pictures.size());
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, i + 1);
  // The clip brightens by 16 a picture at this rate (8 at 30 a second).
  EXPECT_GE(expect_brightening(pictures, 16), 6);

  auto v = syncs();
  ASSERT_GE(v.size(), 4u);
  EXPECT_EQ(v[0]["serialNumber"], KEY);
  EXPECT_EQ(v[0]["frameIndex"], 0);
  EXPECT_EQ(v[0]["fps"], 15);
  for (std::size_t i = 0; i < v.size(); ++i) {
    const auto index = v[i]["frameIndex"].get<std::uint64_t>();
    if (i > 0) {
      EXPECT_GT(index, v[i - 1]["frameIndex"].get<std::uint64_t>());
    }
    // The position the preview follows is the picture's own time.
    EXPECT_NEAR(v[i]["mediaSec"].get<double>(), static_cast<double>(index) / 15.0, 1e-6) << index;
    EXPECT_EQ(v[i]["generation"], v[0]["generation"]);
  }
  clock.release();

  const auto pid = ffmpeg_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
  EXPECT_FALSE(ffmpeg_pid());
  EXPECT_EQ(::kill(*pid, 0), -1);  // gone and reaped
  // Posted frames are served again.
  ASSERT_TRUE(tft_start_viewport_send(app_, KEY, {}, 64, 48, 1, {}));
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(64 * 48 * 2, 0x5A)));
  EXPECT_TRUE(wait_for([&] {
    auto l = device_->last_frame();
    return l && l->payload == Bytes(64 * 48 * 2, 0x5A);
  }));

  // The session's own stop takes the running ffmpeg down too.
  ASSERT_TRUE(start(clip, 64, 48, 1, {}, 10, {}));
  ASSERT_TRUE(wait_for([&] { return ffmpeg_pid().has_value(); }));
  const auto pid2 = *ffmpeg_pid();
  ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  EXPECT_EQ(::kill(pid2, 0), -1);
}

// Every picture a screen gets is ffmpeg's own RGB decoding of the clip at
// the asked rate, in order, in the screen's pixel format: what the decoding
// road does between ffmpeg and the screen changes no pixel.
TEST_F(NativeMp4Test, ScreensGetTheClipsDecodedPicturesBitForBit) {
  const fs::path clip = root_ / "clips" / "moving.mp4";
  {
    SpawnOptions opt;
    opt.program = "/usr/bin/ffmpeg";
    opt.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=s=64x48:r=10", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "30",
                "-pix_fmt", "yuv420p", clip.string()};
    auto made = run_process(opt);
    ASSERT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());
  }
  SpawnOptions decode;
  decode.program = "/usr/bin/ffmpeg";
  decode.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-i", clip.string(), "-vf", "format=rgb24",
                 "-f",       "rawvideo",     "-pix_fmt",  "rgb24", "-"};
  auto decoded = run_process(decode);
  ASSERT_TRUE(decoded && decoded->success());
  constexpr std::size_t RGB = 64 * 48 * 3;
  const std::string& raw = decoded->stdout_data;
  ASSERT_EQ(raw.size(), 10 * RGB);
  struct Case {
    std::uint32_t format;
    bool bgr;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{2, true}}) {
    std::vector<std::uint64_t> want;
    for (std::size_t k = 0; k < 10; ++k) {
      Bytes px(raw.begin() + static_cast<std::ptrdiff_t>(k * RGB),
               raw.begin() + static_cast<std::ptrdiff_t>((k + 1) * RGB));
      Bytes out;
      if (c.format == 1) {
        rgb888_to_rgb565_le(px, out);
      } else {
        out = px;
        if (c.bgr) swap_rb_in_place(out);
      }
      want.push_back(sim_fnv1a(out));
    }
    device_->clear_history();
    ASSERT_TRUE(tft_start_native_mp4_send(app_, KEY, clip.filename().string(), 0, 10, 64, 48, c.format, c.bgr,
                                          std::nullopt, ThemeCropViewportDto{1, 0, 0}, clip.string()));
    ASSERT_TRUE(wait_for([&] { return device_->frames().size() >= 25; }));
    ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
    const auto frames = device_->frames();
    // Each picture is one of the clip's, in the clip's order, again and
    // again: a picture resent by the sender is the same picture, and on a
    // busy machine the sender may take a later one from its slot.
    std::size_t k = 0, changes = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto at = std::find(want.begin(), want.end(), frames[i].payload_hash);
      ASSERT_NE(at, want.end()) << "format " << c.format << " bgr " << c.bgr << ": picture " << i
                                << " is none of the clip's";
      const auto now = static_cast<std::size_t>(at - want.begin());
      if (i > 0 && now != k) {
        EXPECT_LE((now + want.size() - k) % want.size(), 4u) << "picture " << i << " goes back";
        ++changes;
      }
      k = now;
    }
    EXPECT_GE(changes, 15u);
  }
}

// A page that leaves a clip for a picture posts the picture while the clip
// still plays, then stops the clip: the picture shows and stays, however the
// stop falls within the worker's reading and handing over of a clip picture.
TEST_F(NativeMp4Test, AStoppedClipLeavesThePostedPictureOnTheScreen) {
  const fs::path clip =
      make_clip("busy.mp4", "nullsrc=s=1280x720:r=60,geq=lum='mod(N*8,256)':cb=128:cr=128", "2");
  const Bytes picture(1280 * 720 * 2, 0x5A);
  auto shows_picture = [&] {
    auto f = device_->last_frame();
    return f && f->payload == picture;
  };
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(start(clip, 1280, 720, 1, {}, 60, ThemeCropViewportDto{1, 0, 0}));
    const auto before = device_->frames_received();
    ASSERT_TRUE(wait_for([&] { return device_->frames_received() > before + 3 && !shows_picture(); }));
    ASSERT_TRUE(tft_set_viewport_rgb565(KEY, picture));
    ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
    ASSERT_TRUE(wait_for(shows_picture)) << "cycle " << i;
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(shows_picture()) << "a clip picture came after the stop, cycle " << i;
  }
}

TEST_F(NativeMp4Test, ZoomShowsEveryPictureOfAFastClip) {
  // 50 distinct pictures a second, zoomed: the screen must get each of them
  // in turn, not every one twice as a 25 fps background would make it.
  const fs::path clip = make_clip("fast.mp4", "nullsrc=s=64x48:r=50,geq=lum='mod(N*5,256)':cb=128:cr=128");
  stepped_clock();
  ASSERT_TRUE(start(clip, 64, 48, 2, {}, 50, ThemeCropViewportDto{1.5f, 0, 0}));
  const auto pictures = follow_pictures(50, 60);  // past the clip's first pass
  ASSERT_EQ(pictures.size(), 60u);
  EXPECT_GE(expect_brightening(pictures, 5), 40);
  ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
}

TEST_F(NativeMp4Test, RotationsTurnThePictureAndStartNewGenerations) {
  const fs::path clip = quadrant_clip();
  struct Case {
    std::uint32_t rotate, w, h;
    std::array<test::Rgb, 4> want;
  };
  const std::vector<Case> cases = {
      {0, 64, 48, {RED, GREEN, BLUE, WHITE}},
      {90, 48, 64, {BLUE, RED, WHITE, GREEN}},
      {180, 64, 48, {WHITE, BLUE, GREEN, RED}},
      {270, 48, 64, {GREEN, WHITE, RED, BLUE}},
  };
  std::set<std::uint64_t> generations;
  for (const auto& c : cases) {
    const auto before = syncs().size();
    ASSERT_TRUE(start(clip, c.w, c.h, 2, c.rotate, 10, ThemeCropViewportDto{1, 0, 0}));
    EXPECT_TRUE(shows_quadrants(c.w, c.h, c.want)) << "rotate " << c.rotate;
    ASSERT_TRUE(wait_for([&] { return syncs().size() > before; }));
    const Json sync = syncs()[before];
    EXPECT_EQ(sync["frameIndex"], 0);
    EXPECT_EQ(sync["generation"], state()->generation.load());
    generations.insert(sync["generation"].get<std::uint64_t>());
  }
  EXPECT_EQ(generations.size(), cases.size());
}

TEST_F(NativeMp4Test, CropZoomAndOffsetsMoveThePicture) {
  const fs::path clip = quadrant_clip();
  ASSERT_TRUE(start(clip, 64, 48, 2, 0, 10, ThemeCropViewportDto{1, 0, 0}));
  ASSERT_TRUE(shows_quadrants(64, 48, {RED, GREEN, BLUE, WHITE}));
  struct Case {
    ThemeCropViewportDto crop;
    std::array<test::Rgb, 4> want;
  };
  const std::vector<Case> cases = {
      {{2, 1, 1}, {RED, RED, RED, RED}},  // left and top edges meet the screen's
      {{2, -1, -1}, {WHITE, WHITE, WHITE, WHITE}},
      {{2, 1, -1}, {BLUE, BLUE, BLUE, BLUE}},
      {{2, 0, 0}, {RED, GREEN, BLUE, WHITE}},
  };
  for (const auto& c : cases) {
    const auto g = state()->generation.load();
    ASSERT_TRUE(tft_set_native_mp4_crop(KEY, c.crop));
    EXPECT_EQ(state()->generation.load(), g + 1);
    EXPECT_TRUE(shows_quadrants(64, 48, c.want))
        << c.crop.scale << " " << c.crop.offsetX << " " << c.crop.offsetY;
  }
  // Shrunk to a quarter: black all round, the picture in the middle.
  ASSERT_TRUE(tft_set_native_mp4_crop(KEY, ThemeCropViewportDto{0.25f, 0, 0}));
  EXPECT_TRUE(shows_quadrants(64, 48, {BLACK, BLACK, BLACK, BLACK}));
  EXPECT_TRUE(wait_for([&] {
    auto f = device_->last_frame();
    return f && near(at(*f, 27, 20), RED) && near(at(*f, 36, 27), WHITE);
  }));
}

// The colour at (x, y) of a frame, RGB888 (blue first: `bgr`) or JPEG decoded.
std::optional<test::Rgb> shown_at(const std::optional<SimFrame>& f, std::uint32_t x, std::uint32_t y, bool bgr) {
  if (!f) return std::nullopt;
  Bytes rgb = f->payload;
  std::uint32_t w = f->width;
  if (f->type == 3) {
    auto size = decode_jpeg_pixels(f->payload, PixelLayout::Rgb, rgb);
    if (!size) return std::nullopt;
    w = size->width;
  } else if (f->type != 2) {
    return std::nullopt;
  }
  const std::size_t i = (std::size_t{y} * w + x) * 3;
  if (i + 2 >= rgb.size()) return std::nullopt;
  if (bgr && f->type == 2) return test::Rgb{rgb[i + 2], rgb[i + 1], rgb[i]};
  return test::Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
}

TEST_F(NativeMp4Test, WidgetPatchesAppearWhereAndAsPainted) {
  // The canvas (12 kB) fits in ffmpeg's read buffer: on the JPEG road the
  // rewritten file must still be read again.
  const fs::path clip = make_clip("blue.mp4", "color=c=blue:s=64x48:r=10");
  auto dto = [](std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                std::array<std::uint8_t, 4> c) {
    std::string px;
    for (std::uint32_t i = 0; i < w * h; ++i) px.append(reinterpret_cast<const char*>(c.data()), 4);
    return WidgetPatchDto{x, y, w, h, px};
  };
  const test::Rgb MAGENTA{255, 0, 255}, HALF_WHITE_ON_BLUE{128, 128, 255}, YELLOW{255, 255, 0};
  bool bgr = false;
  auto shows = [&](std::vector<std::tuple<std::uint32_t, std::uint32_t, test::Rgb>> points) {
    return wait_for([&] {
      auto f = device_->last_frame();
      for (const auto& [x, y, want] : points) {
        auto got = shown_at(f, x, y, bgr);
        if (!got || !near(*got, want, 16)) return false;
      }
      return true;
    });
  };
  // RGB888 blue first: the worker lays the patches itself; JPEG: ffmpeg lays
  // the overlay file before encoding.
  struct Road {
    std::uint32_t format;
    bool bgr;
    bool ffmpeg_overlay;
  };
  for (const Road road : {Road{2, true, false}, Road{3, false, true}}) {
    SCOPED_TRACE(road.format);
    bgr = road.bgr;
    ASSERT_TRUE(tft_start_native_mp4_send(app_, KEY, clip.filename().string(), 0, 10, 64, 48, road.format,
                                          road.bgr, std::nullopt, ThemeCropViewportDto{1, 0, 0},
                                          clip.string()));
    ASSERT_TRUE(shows({{16, 16, BLUE}, {48, 32, BLUE}}));
    const auto g = state()->generation.load();
    const auto pid = ffmpeg_pid();

    // An opaque magenta square and a half-transparent white one.
    ASSERT_TRUE(tft_set_native_mp4_widget_patches(
        KEY, {dto(8, 8, 16, 16, {255, 0, 255, 255}), dto(40, 24, 16, 16, {255, 255, 255, 128})}));
    // Only an ffmpeg that must read the overlay file starts again.
    EXPECT_EQ(state()->generation.load(), g + (road.ffmpeg_overlay ? 1 : 0));
    EXPECT_TRUE(shows({{16, 16, MAGENTA}, {48, 32, HALF_WHITE_ON_BLUE}, {48, 8, BLUE}}));
    EXPECT_EQ(state()->overlay_in_use.load(), road.ffmpeg_overlay);
    EXPECT_EQ(fs::exists(state()->overlay_path), road.ffmpeg_overlay);
    if (!road.ffmpeg_overlay) {
      EXPECT_EQ(ffmpeg_pid(), pid);
    }

    // Moved: the running ffmpeg is kept.
    const auto g2 = state()->generation.load();
    const auto pid2 = ffmpeg_pid();
    ASSERT_TRUE(tft_set_native_mp4_widget_patches(KEY, {dto(40, 8, 8, 8, {255, 255, 0, 255})}));
    EXPECT_EQ(state()->generation.load(), g2);
    EXPECT_TRUE(shows({{44, 12, YELLOW}, {16, 16, BLUE}}));
    EXPECT_EQ(ffmpeg_pid(), pid2);

    // No patch left (a zero-width one is dropped): file gone, an ffmpeg that
    // read it started again without.
    ASSERT_TRUE(tft_set_native_mp4_widget_patches(KEY, {dto(0, 0, 0, 4, {1, 1, 1, 1})}));
    EXPECT_EQ(state()->generation.load(), g2 + (road.ffmpeg_overlay ? 1 : 0));
    EXPECT_FALSE(fs::exists(state()->overlay_path));
    EXPECT_TRUE(shows({{44, 12, BLUE}, {48, 32, BLUE}}));
    EXPECT_TRUE(wait_for([&] { return !state()->overlay_in_use.load(); }));
    ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  }
}

// The patches laid by the worker: turned with the picture, in its channel
// order, blended over the clip as a premultiplied canvas; no pixel outside
// them is touched.
TEST(NativeMp4Overlay, PatchLayerTurnsAndBlends) {
  // A 4 x 2 canvas: an opaque red pixel at (0, 0), a half-transparent
  // (premultiplied 128) white pixel at (3, 1).
  auto patch = [](std::int32_t x, std::int32_t y, std::array<std::uint8_t, 4> c) {
    WidgetPatch p;
    p.rgba = std::make_shared<const std::vector<std::uint8_t>>(c.begin(), c.end());
    p.x = x;
    p.y = y;
    return p;
  };
  const std::vector<WidgetPatch> patches = {patch(0, 0, {255, 0, 0, 255}), patch(3, 1, {255, 255, 255, 128})};
  struct Case {
    std::uint32_t rotation, w, h;
    std::pair<std::uint32_t, std::uint32_t> red, white;
  };
  // Clockwise for 90 (transpose=1), anticlockwise for 270.
  const std::vector<Case> cases = {
      {0, 4, 2, {0, 0}, {3, 1}},
      {90, 2, 4, {1, 0}, {0, 3}},
      {180, 4, 2, {3, 1}, {0, 0}},
      {270, 2, 4, {0, 3}, {1, 0}},
  };
  for (const auto& c : cases) {
    for (const bool bgr : {false, true}) {
      const PatchLayer layer = build_patch_layer(patches, c.w, c.h, c.rotation, bgr);
      Bytes picture(std::size_t{c.w} * c.h * 3, 0);
      for (std::size_t i = 0; i < picture.size(); i += 3) picture[i + 2] = 100;  // blue 100 (red if bgr)
      const Bytes before = picture;
      blend_patch_layer(layer, picture);
      auto px = [&](std::pair<std::uint32_t, std::uint32_t> at) {
        const std::size_t i = (std::size_t{at.second} * c.w + at.first) * 3;
        return std::array<int, 3>{picture[i], picture[i + 1], picture[i + 2]};
      };
      const std::array<int, 3> red = bgr ? std::array<int, 3>{0, 0, 255} : std::array<int, 3>{255, 0, 0};
      EXPECT_EQ(px(c.red), red) << c.rotation << " " << bgr;
      // 128 + 100 x 127 / 255 = 178 where the clip had 100, 128 elsewhere.
      const std::array<int, 3> white = {128, 128, 178};
      EXPECT_EQ(px(c.white), white) << c.rotation << " " << bgr;
      std::size_t changed = 0;
      for (std::size_t i = 0; i < picture.size(); i += 3)
        changed += picture[i] != before[i] || picture[i + 1] != before[i + 1] || picture[i + 2] != before[i + 2];
      EXPECT_EQ(changed, 2u);
    }
  }
  // Nothing to lay: no layer, and a picture of another size is left alone.
  EXPECT_TRUE(build_patch_layer({patch(0, 0, {9, 9, 9, 0})}, 4, 2, 0, false).empty());
  EXPECT_TRUE(build_patch_layer({}, 4, 2, 0, false).empty());
  Bytes small(3, 7);
  blend_patch_layer(build_patch_layer(patches, 4, 2, 0, false), small);
  EXPECT_EQ(small, Bytes(3, 7));
}

TEST_F(NativeMp4Test, DetailedJpegFramesStayUnderTheCapAndPreviewsFollow) {
  // Colour noise: ffmpeg's best-quality pictures of it are larger than a
  // screen takes (about 330 kB at 640 x 480).
  const fs::path clip = make_clip(
      "noise.mp4", "nullsrc=s=640x480:r=5,geq=lum=random(1)*255:cb=random(2)*255:cr=random(3)*255", "0.6");
  ASSERT_TRUE(tft_start_viewport_send(app_, KEY, {}, 640, 480, 3, {}));
  ASSERT_TRUE(tft_set_native_mp4_preview_enabled(KEY, true));
  ASSERT_TRUE(start(clip, 640, 480, 3, {}, 5, ThemeCropViewportDto{1, 0, 0}));
  ASSERT_TRUE(wait_for([&] { return device_->frames().size() >= 3; }));
  EXPECT_EQ(device_->malformed_transfers(), 0);
  for (const auto& f : device_->frames()) {
    EXPECT_EQ(f.type, 3u);
    EXPECT_EQ(f.width, 640u);
  }
  auto last = device_->last_frame();
  ASSERT_TRUE(last);
  EXPECT_LE(last->payload.size(), MJPEG_MAX_FRAME_BYTES);
  EXPECT_EQ(read_jpeg_size(last->payload).value(), (PictureSize{640, 480}));

  // The first preview is the session's first picture.
  std::vector<Json> notices;
  ASSERT_TRUE(wait_for([&] {
    notices.clear();
    for (auto& [name, payload] : app_->events())
      if (name == "tft-native-mp4-preview") notices.push_back(payload);
    return !notices.empty();
  }));
  EXPECT_EQ(notices[0]["serialNumber"], KEY);
  EXPECT_EQ(notices[0]["seq"], NATIVE_FRAME_SEQ_BASE + 1);
  auto preview = tft_get_native_mp4_preview_frame(KEY).value();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->width, 640u);
  EXPECT_GE(preview->seq, NATIVE_FRAME_SEQ_BASE + 1);
  EXPECT_TRUE(validate_mjpeg_frame(*preview->jpeg));
}

TEST_F(NativeMp4Test, LargeJpegSessionShowsFrames) {
  // At 1600 x 1600 one best-quality picture of this noise is about 1.2 MB:
  // more than the 1 MiB a picture could once take.
  const fs::path clip =
      make_clip("big.mp4", "nullsrc=s=1600x1600:r=2,geq=lum=128+random(1)*60:cb=128:cr=128", "1");
  ASSERT_TRUE(start(clip, 1600, 1600, 3, {}, 2, ThemeCropViewportDto{1, 0, 0}));
  ASSERT_TRUE(wait_for([&] { return !device_->frames().empty(); }));
  EXPECT_EQ(device_->malformed_transfers(), 0);
  auto f = device_->last_frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1600u);
  EXPECT_LE(f->payload.size(), MJPEG_MAX_FRAME_BYTES);
}

// Through the command table, as the page calls them.
TEST_F(NativeMp4Test, CommandsThroughTheDispatcher) {
  auto call = [&](const std::string& command, const Json& args) {
    auto inv = make_invocation(command, to_json_text(args), "application/json", "", "");
    EXPECT_TRUE(inv.has_value());
    auto answers = std::make_shared<std::vector<InvokeAnswer>>();
    auto mutex = std::make_shared<std::mutex>();
    inv->app = app_;
    inv->resolver = std::make_shared<InvokeResolver>([answers, mutex](InvokeAnswer a) {
      std::lock_guard<std::mutex> lock(*mutex);
      answers->push_back(std::move(a));
    });
    EXPECT_TRUE(dispatch_command(std::move(*inv)));
    EXPECT_TRUE(wait_for([&] {
      std::lock_guard<std::mutex> lock(*mutex);
      return !answers->empty();
    }));
    std::lock_guard<std::mutex> lock(*mutex);
    return answers->empty() ? InvokeAnswer{} : answers->front();
  };
  const fs::path clip = quadrant_clip();
  auto ok = call("tft_start_native_mp4_send", {{"serialNumber", KEY},
                                               {"fileName", "quad.mp4"},
                                               {"width", 64},
                                               {"height", 48},
                                               {"imageFormat", 3},
                                               {"fps", 10},
                                               {"crop", Json::array({2, 1, 1})},
                                               {"playbackPath", " " + clip.string() + " "}});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, "null");
  EXPECT_EQ(state()->crop.with([](CropViewport& c) { return c; }).value(), (CropViewport{2, 1, 1}));
  ASSERT_TRUE(call("tft_set_native_mp4_preview_enabled", {{"serialNumber", KEY}, {"enabled", true}}).ok);

  Json preview;
  ASSERT_TRUE(wait_for([&] {
    auto a = call("tft_get_native_mp4_preview_frame", {{"serialNumber", KEY}});
    preview = parse_json(a.body).value_or(Json());
    return a.ok && preview.is_object();
  }));
  std::vector<std::string> keys;
  for (auto it = preview.begin(); it != preview.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("seq", "width", "height", "jpeg"));
  EXPECT_EQ(preview["width"], 64);
  const Bytes jpeg = preview["jpeg"].get<Bytes>();
  EXPECT_TRUE(validate_mjpeg_frame(jpeg));
  // Zoomed twice onto the top left quadrant: red all over.
  Bytes rgb;
  ASSERT_TRUE(decode_jpeg_pixels(jpeg, PixelLayout::Rgb, rgb));
  EXPECT_TRUE(near({rgb[0], rgb[1], rgb[2]}, RED, 40));

  auto patches =
      call("tft_set_native_mp4_widget_patches",
           {{"serialNumber", KEY},
            {"patches",
             Json::array({{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, 255}}}})}});
  ASSERT_TRUE(patches.ok) << patches.body;
  EXPECT_EQ(call("tft_set_native_mp4_crop", {{"serialNumber", KEY}}).ok, false);
  ASSERT_TRUE(call("tft_stop_native_mp4_send", {{"serialNumber", KEY}}).ok);
  EXPECT_EQ(call("tft_get_native_mp4_preview_frame", {{"serialNumber", KEY}}).body, "null");
  EXPECT_EQ(call("tft_switch_native_mp4", {{"serialNumber", "NOPE"}, {"fileName", "a.mp4"}}).body,
            "TFT 下发会话未启动");
}

// The worker's framing against a stand-in ffmpeg that writes crafted bytes.
TEST_F(NativeMp4Test, JpegFramingSkipsGarbageAndEmptiesAnOverfullBuffer) {
  const Bytes a = test::gradient_jpeg(16, 16);
  Bytes b_rgb(16 * 16 * 3, 0);
  for (std::size_t i = 0; i < b_rgb.size(); i += 3) b_rgb[i + 2] = 255;
  const Bytes b = encode_preview_jpeg(b_rgb, 16, 16).value();
  Bytes stream = {0x00, 0xFF, 0xD9, 0x11};  // garbage, an end marker before any start
  stream.insert(stream.end(), a.begin(), a.end());
  stream.insert(stream.end(), 1'100'000, 0x00);
  for (int i = 0; i < 3; ++i) stream.insert(stream.end(), b.begin(), b.end());
  const fs::path bin = root_ / "stream.bin";
  {
    std::ofstream out(bin, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
  }
  const fs::path tool = root_ / "resources" / "ffmpeg" / "ffmpeg.exe";
  fs::remove(tool);
  { std::ofstream(tool) << "#!/bin/sh\ncat '" << bin.string() << "'\nexec sleep 30\n"; }
  ::chmod(tool.c_str(), 0755);

  const fs::path clip = root_ / "clips" / "any.mp4";
  { std::ofstream(clip) << "x"; }
  ASSERT_TRUE(start(clip, 16, 16, 3, {}, 30, {}));
  ASSERT_TRUE(wait_for([&] {
    auto f = device_->last_frame();
    return f && f->payload == b;
  }));
  bool saw_a = false;
  for (const auto& f : device_->frames()) saw_a = saw_a || f.payload_hash == sim_fnv1a(a);
  EXPECT_TRUE(saw_a);
  const auto pid = ffmpeg_pid();
  ASSERT_TRUE(pid);
  ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  EXPECT_EQ(::kill(*pid, 0), -1);
}

}  // namespace
}  // namespace zl
