// The sampler and the overlay on a private X server: known colour blocks
// come back as the expected grid on both roads, the overlay adds exactly its
// green frame and lets the pointer through, and without any X server the
// commands answer their failure texts.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/capture.h"
#include "common/json.h"
#include "fakes/log_capture.h"
#include "platform/x11/overlay_window.h"
#include "platform/x11/screen_grabber.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace zl {
namespace {

// Checks the screen sampler and the overlay by painting known pixels and comparing what comes
// back. Each fixture owns a private server. The sampling tests paint through a separate client,
// start a capture and poll the snapshot until the grid matches. The overlay tests compare copies
// of the whole screen taken before, during and after the frame is shown. The remaining tests check
// the frame geometry alone and the commands with no display set. Capture state, grabber factory
// and environment variables belong to the whole process, so they are set up and cleared around the
// tests.
constexpr int W = 1920, H = 1080;
constexpr Rgb BLACK{0, 0, 0};

CaptureState state() {
  // Returns a copy made inside with(), so the checks that follow work on one consistent picture.
  return *CAPTURE_STATE().with([](CaptureState& s) { return s; });
}

bool wait_until(const std::function<bool()>& done) {
  // Up to 1000 looks 10 ms apart, about ten seconds, and a last look after the final pause.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

unsigned long pixel_of(Rgb c) {
  // Packs 0xRRGGBB: {250, 30, 30} becomes 0xFA1E1E. Fits a visual with 8 bits per channel and red
  // on top.
  return (static_cast<unsigned long>(c[0]) << 16) | (static_cast<unsigned long>(c[1]) << 8) | c[2];
}

// Another client's full-screen window that the tests paint on.
class Painter {
 public:
  // Connects to the server named by DISPLAY. On failure the object stays empty, so check ok()
  // before painting.
  explicit Painter(Rgb background = BLACK) : display_(XOpenDisplay(nullptr)) {
    if (display_ == nullptr) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = pixel_of(background);
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, W, H, 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    XMapRaised(display_, window_);
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    // Waits until the server has handled the requests, so other clients find the window already
    // there.
    XSync(display_, False);
  }
  ~Painter() {
    if (display_ == nullptr) return;
    // The context and the window are freed through the connection, so it has to be closed last.
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  // A copy would free the same window and connection a second time.
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  bool ok() const { return display_ != nullptr; }
  Window window() const { return window_; }
  void fill(int x0, int x1, int y0, int y1, Rgb c) {
    // Without the check a negative size would turn into a huge unsigned one.
    if (x1 <= x0 || y1 <= y0) return;
    XSetForeground(display_, gc_, pixel_of(c));
    XFillRectangle(display_, window_, gc_, x0, y0, static_cast<unsigned>(x1 - x0),
                   static_cast<unsigned>(y1 - y0));
  }
  // Xlib buffers drawing requests; until they are sent and handled, the sampler may still see the
  // old picture.
  void sync() { XSync(display_, False); }
  // A child whose background the server itself repaints when uncovered.
  void add_child(int x, int y, int w, int h, Rgb background) {
    XSetWindowAttributes attributes{};
    attributes.background_pixel = pixel_of(background);
    const Window child =
        XCreateWindow(display_, window_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWBackPixel, &attributes);
    // No handle is kept, because destroying the parent window destroys its children too.
    XMapWindow(display_, child);
    XSync(display_, False);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
};

// Full mode: each cell of the inner rectangle its own colour, its left
// third nearly black (never counted) and a thin stripe of a minority
// colour; the margins a colour that must never show.
std::vector<Rgb> paint_full(Painter& p, int rows, int cols) {
  p.fill(0, W, 0, H, Rgb{255, 0, 255});
  // With 16 columns, 1890 / 16 gives cells 118 wide; with 9 rows, 670 / 9 gives 74 high. The
  // remainder goes to the last ones, which are 120 wide and 78 high.
  const int cw = std::max((W - 30) / cols, 1), ch = std::max((H - 410) / rows, 1);
  std::vector<Rgb> expected;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int x0 = 15 + c * cw, x1 = c == cols - 1 ? W - 15 : x0 + cw;
      const int y0 = 205 + r * ch, y1 = r == rows - 1 ? H - 205 : y0 + ch;
      // Stays within a byte up to 25 x 25, where the last cell is {232, 232, 56}, and gives each
      // cell a different colour.
      const Rgb colour{static_cast<std::uint8_t>(40 + r * 8), static_cast<std::uint8_t>(40 + c * 8),
                       static_cast<std::uint8_t>(200 - (r + c) * 3)};
      p.fill(x0, x1, y0, y1, colour);
      p.fill(x0, x0 + (x1 - x0) / 3, y0, y1, Rgb{11, 11, 11});
      // In a cell 118 wide the dark part takes 39 columns and the stripe 2, starting at offset 78.
      // That leaves 77 columns for the cell's own colour, a clear majority.
      const int stripe = x0 + 2 * (x1 - x0) / 3;
      p.fill(stripe, stripe + 2, y0, y1, Rgb{255, 255, 0});
      expected.push_back(colour);
    }
  }
  p.sync();
  return expected;
}

// Preview: one colour per screen edge and another inside, which must stay
// unseen.
std::vector<Rgb> paint_preview(Painter& p, int rows, int cols) {
  const Rgb left{250, 30, 30}, right{30, 250, 30}, top{30, 30, 250}, bottom{250, 250, 30};
  p.fill(0, W, 0, H, Rgb{80, 80, 80});
  // The side strips take the full height, and top and bottom are painted between them. The corners
  // therefore belong to the sides, which is why the expected grid tests the column first.
  p.fill(0, 15, 0, H, left);
  p.fill(W - 15, W, 0, H, right);
  p.fill(15, W - 15, 0, 205, top);
  p.fill(15, W - 15, H - 205, H, bottom);
  p.sync();
  std::vector<Rgb> expected;
  // Inner cells are expected black, not the grey painted there, so a sampler that looked inside
  // would be caught.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c)
      expected.push_back(c == 0          ? left
                         : c == cols - 1 ? right
                         : r == 0        ? top
                         : r == rows - 1 ? bottom
                                         : BLACK);
  return expected;
}

bool snapshot_is(std::uint32_t rows, std::uint32_t cols, const std::vector<Rgb>& colours) {
  // A failed snapshot counts as no match, so polling simply goes on.
  auto s = get_screen_colors_snapshot();
  return s && s->rows == rows && s->cols == cols && s->colors == colours;
}

class ScreenSampling : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CAPTURE_STATE().reset_for_test();
    // The X11 road: a Wayland session around the tests would choose the portal.
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // The parameter is captured by value because the factory is called after SetUp() has returned.
    set_screen_grabber_factory(
        [shm = GetParam()] { return std::make_unique<x11::X11ScreenGrabber>(x11::GrabberOptions{shm}); });
  }
  void TearDown() override {
    // The worker must be gone before its server is.
    (void)stop_screen_capture_preview();
    EXPECT_TRUE(wait_until([] { return !state().worker_alive; }));
    set_screen_grabber_factory({});
    CAPTURE_STATE().reset_for_test();
  }
  // As a member it is destroyed after TearDown(), so the server is still there while the worker
  // ends.
  test::Xvfb xvfb;
};

TEST_P(ScreenSampling, KnownBlocksGiveTheExpectedGridInBothModes) {
  Painter painter;
  ASSERT_TRUE(painter.ok());
  test::LogCapture log;

  struct Step {
    bool preview;
    int rows, cols;
  };
  // The settings follow one another with no stop between them, so the running worker has to take
  // up both a new mode and a new grid size.
  const Step steps[] = {{false, 9, 16}, {false, 25, 25}, {true, 9, 16}, {true, 25, 25}};
  std::vector<Rgb> last;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << (step.preview ? "preview " : "full ") << step.rows << "x"
                                    << step.cols);
    last = step.preview ? paint_preview(painter, step.rows, step.cols)
                        : paint_full(painter, step.rows, step.cols);
    const auto r = step.preview ? start_screen_capture_preview(step.rows, step.cols, 100)
                                : start_screen_capture_full(step.rows, step.cols, 100);
    ASSERT_TRUE(r);
    const auto rows = static_cast<std::uint32_t>(step.rows), cols = static_cast<std::uint32_t>(step.cols);
    // Polled because the snapshot may still hold the previous setting's grid for a while.
    EXPECT_TRUE(wait_until([&] { return snapshot_is(rows, cols, last); }))
        << Json(*get_screen_colors_snapshot()).dump();
  }
  const auto bounds = get_sampling_bounds();
  ASSERT_TRUE(bounds) << bounds.error();
  // 1920 - 2 x 15 = 1890 and 1080 - 2 x 205 = 670, the same inner rectangle that paint_full()
  // fills.
  EXPECT_EQ(*bounds, (SamplingBounds{15, 205, 1890, 670, 15, 205}));

  // One worker for all four settings.
  EXPECT_EQ(log.containing("启动屏幕捕获后台线程").size(), 1u);
  // Both roads must give equal grids, so the log is what tells which one was really taken.
  if (GetParam()) {
    EXPECT_TRUE(log.has("显示模式: 1920x1080@0Hz"));
    EXPECT_TRUE(log.has("屏幕捕获 API (D3D11) 初始化成功"));
    EXPECT_FALSE(log.has("GDI"));
  } else {
    EXPECT_TRUE(log.has("显卡或驱动不支持 Desktop Duplication API，建议更新显卡驱动"));
    EXPECT_TRUE(log.has("GDI BitBlt 屏幕捕获初始化成功，分辨率: 1920x1080"));
  }
  EXPECT_FALSE(log.has("[WARN]"));

  // After a stop the worker ends and the last grid stays readable.
  ASSERT_TRUE(stop_screen_capture_preview());
  EXPECT_TRUE(wait_until([] { return !state().worker_alive; }));
  // `last` is now the 25 x 25 preview, the final step of the list.
  EXPECT_TRUE(snapshot_is(25, 25, last));
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,false,null]");
}

INSTANTIATE_TEST_SUITE_P(Roads, ScreenSampling, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "SharedMemory" : "PlainCopy"; });

// ---- overlay ----

std::vector<std::uint32_t> root_pixels(Display* display) {
  // Reading the root window yields what is on the screen, with the windows on top of it included.
  XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, W, H, AllPlanes, ZPixmap);
  std::vector<std::uint32_t> out;
  // An empty result stands for failure; callers compare the size before indexing.
  if (image == nullptr) return out;
  out.reserve(std::size_t{W} * H);
  // The mask drops the bits above the three colour bytes, so values compare directly with GREEN.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) out.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
  XDestroyImage(image);
  return out;
}

int windows_named(Display* display, const char* name) {
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  // -1 matches neither of the expected counts, 0 and 1, so a failed query cannot pass for a
  // result.
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n)) return -1;
  int found = 0;
  for (unsigned int i = 0; i < n; ++i) {
    char* title = nullptr;
    // Looks at direct children of the root. Xlib allocates each title, and it must be given back
    // with XFree().
    if (XFetchName(display, children[i], &title) && title != nullptr) {
      if (std::string(title) == name) ++found;
      XFree(title);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// The frame drawn 3 pixels wide around (15, 205) - (1905, 875).
bool in_frame_band(int x, int y) {
  // One pixel on each side of the lines x = 15 and 1905, y = 205 and 875. A corner such as (15,
  // 205) lies in both strokes but counts once.
  const bool across = x >= 14 && x <= 1906 && ((y >= 204 && y <= 206) || (y >= 874 && y <= 876));
  const bool down = y >= 204 && y <= 876 && ((x >= 14 && x <= 16) || (x >= 1904 && x <= 1906));
  return across || down;
}

constexpr std::uint32_t GREEN = 0x00ff00;

class SamplingOverlay : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_STATE().reset_for_test();
    // The X11 road: a Wayland session around the tests would choose the portal.
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
  }
  void TearDown() override {
    (void)toggle_sampling_bounds_display(false);
    // Closed here, while the server still runs; `xvfb` goes away after TearDown().
    if (display != nullptr) XCloseDisplay(display);
    CAPTURE_STATE().reset_for_test();
  }
  test::Xvfb xvfb;
  // The test's own connection, used to look at the screen as another client would.
  Display* display = nullptr;
};

TEST_F(SamplingOverlay, ShowsOnlyAGreenFrameLetsThePointerThroughAndGoesAway) {
  // Window backgrounds, so what the frame uncovers is repainted as it was.
  Painter below(Rgb{90, 90, 90});
  ASSERT_TRUE(below.ok());
  // Covers the top left quarter, so the frame crosses two backgrounds and both must come back when
  // it goes.
  below.add_child(0, 0, W / 2, H / 2, Rgb{20, 120, 220});
  const auto before = root_pixels(display);
  ASSERT_EQ(before.size(), std::size_t{W} * H);

  ASSERT_TRUE(toggle_sampling_bounds_display(true));
  const std::uint64_t handle = SAMPLING_OVERLAY_HWND();
  EXPECT_NE(handle, 0u);
  EXPECT_TRUE(state().overlay_visible);
  const auto shown = root_pixels(display);
  ASSERT_EQ(shown.size(), before.size());
  // `stray` counts wrong pixels inside and outside the band, `changed` the pixels that differ at
  // all. Neither background is green, so each frame pixel counts as changed.
  long changed = 0, stray = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const std::size_t i = std::size_t{static_cast<unsigned>(y)} * W + x;
      if (in_frame_band(x, y)) {
        if (shown[i] != GREEN) ++stray;
      } else if (shown[i] != before[i]) {
        ++stray;
      }
      if (shown[i] != before[i]) ++changed;
    }
  }
  EXPECT_EQ(stray, 0);
  // Two strokes of 1893 x 3, two of 3 x 673, less the four 3 x 3 corners.
  EXPECT_EQ(changed, 2 * 1893 * 3 + 2 * 3 * 673 - 4 * 9);
  for (auto [x, y] :
       {std::pair{15, 205}, {1905, 205}, {1905, 875}, {15, 875}, {960, 204}, {960, 206}, {16, 540}})
    EXPECT_EQ(shown[std::size_t{static_cast<unsigned>(y)} * W + x], GREEN) << x << "," << y;
  // The first four points lie one pixel outside a stroke, so a frame drawn too thick or shifted
  // shows up here; the last is the middle of the screen.
  for (auto [x, y] : {std::pair{960, 203}, {960, 207}, {13, 540}, {17, 540}, {960, 540}})
    EXPECT_EQ(shown[std::size_t{static_cast<unsigned>(y)} * W + x],
              before[std::size_t{static_cast<unsigned>(y)} * W + x])
        << x << "," << y;

  // The pointer over the frame is over the window below.
  for (auto [x, y] : {std::pair{15, 205}, {1905, 540}}) {
    XWarpPointer(display, 0, DefaultRootWindow(display), 0, 0, 0, 0, x, y);
    XSync(display, False);
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
    // `child` is the root's child under the pointer. If the overlay took input, its own window
    // would be named here.
    EXPECT_EQ(child, below.window()) << x << "," << y;
  }

  // A second show keeps the one window; a repaint changes nothing.
  ASSERT_TRUE(toggle_sampling_bounds_display(true));
  EXPECT_EQ(SAMPLING_OVERLAY_HWND(), handle);
  EXPECT_EQ(windows_named(display, "Sampling Bounds Overlay"), 1);
  update_sampling_bounds_display();
  EXPECT_TRUE(root_pixels(display) == shown);

  // Hidden: destroyed, and the screen is as it was.
  ASSERT_TRUE(toggle_sampling_bounds_display(false));
  EXPECT_EQ(SAMPLING_OVERLAY_HWND(), 0u);
  EXPECT_FALSE(state().overlay_visible);
  EXPECT_EQ(windows_named(display, "Sampling Bounds Overlay"), 0);
  // Nobody repaints by hand: the server restores the uncovered areas from the window backgrounds.
  EXPECT_TRUE(root_pixels(display) == before);

  // Hiding or repainting without a window does nothing and succeeds.
  EXPECT_TRUE(toggle_sampling_bounds_display(false));
  update_sampling_bounds_display();
  EXPECT_TRUE(root_pixels(display) == before);
}

TEST_F(SamplingOverlay, AWindowDestroyedBehindItsBackIsForgottenWithoutEndingTheProcess) {
  ASSERT_TRUE(toggle_sampling_bounds_display(true));
  const std::uint64_t first = SAMPLING_OVERLAY_HWND();
  // The handle is a 64-bit number, while X window ids fit in the low 32 bits. Any client may
  // destroy the window, so the overlay's owner is not asked.
  XDestroyWindow(display, static_cast<Window>(first & 0xffffffffu));
  // The window must really be gone before the next call, or that call would still find it.
  XSync(display, False);
  EXPECT_EQ(windows_named(display, "Sampling Bounds Overlay"), 0);

  // Xlib's own handler would end the process on the BadWindow these raise.
  update_sampling_bounds_display();
  ASSERT_TRUE(toggle_sampling_bounds_display(true));
  // The old handle must not be taken for a live window; showing again has to create a new one.
  EXPECT_NE(SAMPLING_OVERLAY_HWND(), first);
  EXPECT_EQ(windows_named(display, "Sampling Bounds Overlay"), 1);
}

TEST(SamplingFrame, StrokesAreClippedAndNeverWrap) {
  using x11::FrameRect;
  // Strokes reach one pixel past the corner points: from 15 to 1905 becomes x = 14 and width 1890
  // + 3 = 1893.
  EXPECT_THAT(x11::sampling_frame_rects(1920, 1080, 15, 205),
              ::testing::ElementsAre(FrameRect{14, 204, 1893, 3}, FrameRect{1904, 204, 3, 673},
                                     FrameRect{14, 874, 1893, 3}, FrameRect{14, 204, 3, 673}));
  // Lower than both margins: the corners swap, as a line drawn backwards.
  EXPECT_THAT(x11::sampling_frame_rects(100, 300, 15, 205),
              ::testing::ElementsAre(FrameRect{14, 204, 73, 3}, FrameRect{84, 94, 3, 113},
                                     FrameRect{14, 94, 73, 3}, FrameRect{14, 94, 3, 113}));
  // Narrower than the margins: everything stays on the screen.
  for (const FrameRect& r : x11::sampling_frame_rects(10, 100, 15, 205)) {
    EXPECT_GE(r.x, 0);
    EXPECT_GE(r.y, 0);
    EXPECT_LE(r.x + static_cast<std::int64_t>(r.width), 10);
    EXPECT_LE(r.y + static_cast<std::int64_t>(r.height), 100);
  }
  // No screen size yet means nothing to draw.
  EXPECT_TRUE(x11::sampling_frame_rects(0, 0, 15, 205).empty());
}

// ---- no X server ----

TEST(CaptureWithoutX, CommandsAnswerTheirFailureTexts) {
  CAPTURE_STATE().reset_for_test();
  const char* display = std::getenv("DISPLAY");
  // Copied into a string because the pointer from getenv() may not survive the unsetenv() below.
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  test::LogCapture log;

  // The start itself succeeds; the missing display is found by the worker, which logs it and ends.
  ASSERT_TRUE(start_screen_capture_full(25, 25, 60));
  EXPECT_TRUE(wait_until([] { return !state().worker_alive; }));
  EXPECT_TRUE(log.has("[ERROR] 无法获取显示适配器（索引0）"));
  // The first entry stays true although the worker has ended; it is the stop command further down
  // that takes the request back.
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[true,false,null]");
  EXPECT_EQ(get_sampling_bounds().error(), "Screen dimensions not available");
  EXPECT_EQ(toggle_sampling_bounds_display(true).error(), "Failed to create overlay window");
  // The wish to show the overlay is kept even though no window could be made, as the zero handle
  // shows.
  EXPECT_TRUE(state().overlay_visible);
  EXPECT_EQ(SAMPLING_OVERLAY_HWND(), 0u);
  update_sampling_bounds_display();
  EXPECT_TRUE(toggle_sampling_bounds_display(false));
  ASSERT_TRUE(stop_screen_capture_preview());

  // Later tests in the same process may need the display. If it was unset or empty before, it
  // stays unset.
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  CAPTURE_STATE().reset_for_test();
}

}  // namespace
}  // namespace zl
