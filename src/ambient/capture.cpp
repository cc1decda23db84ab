/*
 * Samples the screen into a grid of colours on one detached worker thread. The start commands
 * write their settings into CAPTURE_STATE and spawn a worker if none is alive; stop just clears
 * `running`, which the worker checks at each pass. A pass takes a frame from the grabber, computes
 * the grid without holding the state's lock and publishes it under that lock. If duplication
 * cannot be set up or keeps failing, the same grabber goes on by plain screen copies, unless the
 * error is one that ends the capture. The sampling overlay is a separate window whose handle lives
 * in its own atomic.
 */
#include "ambient/capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "platform/portal/portal_screen_grabber.h"
#include "platform/portal/screencast_portal.h"
#include "platform/x11/overlay_window.h"
#include "system/install_paths.h"

namespace zl {
namespace {

// ---- seams ----

struct CaptureSeams {
  // Guards the three members below, which are set from one thread and read from others.
  std::mutex mutex;
  ScreenGrabberFactory factory;
  // Borrowed, not owned: a clock set here must outlive any worker that picked it up. Null means
  // the real clock.
  Clock* clock = nullptr;
  CaptureThreadSpawner spawner;
};

CaptureSeams& seams() {
  static auto* s = new CaptureSeams;  // never destroyed: the worker outlives main
  return *s;
}

std::unique_ptr<ScreenGrabber> make_grabber() {
  ScreenGrabberFactory factory;
  {
    std::lock_guard<std::mutex> lock(seams().mutex);
    // Copied under the lock and called outside it, so a factory may take its time or use the
    // setters itself.
    factory = seams().factory;
  }
  if (factory) return factory();
  if (portal::is_wayland_session()) {
    // Under Wayland the X server (XWayland) holds only X11 windows: the
    // screen comes through the desktop's screen-cast portal.
    portal::PortalGrabberOptions options;
    // Without an install directory the option keeps its default value and the grabber is still
    // created.
    if (auto dir = resolve_install_dir()) options.token_file = *dir / SCREENCAST_TOKEN_FILE;
    // Tells the grabber whether the capture is still wanted. A poisoned state lock counts as no,
    // as it does in the worker's loop.
    options.keep_waiting = [] {
      auto running = CAPTURE_STATE().with([](CaptureState& s) { return s.running; });
      return running && *running;
    };
    options.log_target = std::string(LOG_TARGET_CAPTURE);
    return std::make_unique<portal::PortalScreenGrabber>(std::move(options));
  }
  return std::make_unique<x11::X11ScreenGrabber>();
}

Clock& capture_clock() {
  std::lock_guard<std::mutex> lock(seams().mutex);
  return seams().clock != nullptr ? *seams().clock : real_clock();
}

// Called with CAPTURE_STATE held, and the body locks that same record, so a replacement spawner
// has to run it later or on another thread. A std::system_error from std::thread goes through to
// the caller, which undoes the start.
void spawn_worker(std::function<void()> body) {
  CaptureThreadSpawner spawner;
  {
    std::lock_guard<std::mutex> lock(seams().mutex);
    spawner = seams().spawner;
  }
  if (spawner) {
    spawner(std::move(body));
    return;
  }
  std::thread(std::move(body)).detach();
}

// 0 means no overlay. Being atomic, it can be read for a repaint without taking the state's lock.
std::atomic<std::uint64_t>& overlay_handle() {
  static std::atomic<std::uint64_t> handle{0};
  return handle;
}

// The product of two 32-bit values fits in 64 bits, so it is exact before the cap: 70000 x 70000
// is 4900000000 and comes back as 4294967295.
std::uint64_t saturating_cells(std::uint32_t rows, std::uint32_t cols) {
  const std::uint64_t n = std::uint64_t{rows} * cols;
  return std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max());
}

// Unsigned subtraction that stops at 0: 3 - 5 gives 0 instead of wrapping to 4294967294.
std::uint32_t floored_sub(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

// The sampled screen's size: under Wayland the monitor shared through the
// portal (none before the person shared one), else the X server's primary.
ScreenSize primary_screen_size() {
  if (portal::is_wayland_session()) {
    const auto size = portal::shared_monitor_size();
    return size ? ScreenSize{size->width, size->height} : ScreenSize{};
  }
  return x11::primary_screen_size();
}

// Under Wayland the overlay is an X11 window shown through XWayland; a
// Wayland client itself cannot keep a window above the others nor place it
// on the screen. Without an X server there is no overlay: said once.
void note_wayland_overlay_refused() {
  static std::once_flag once;
  if (!portal::is_wayland_session()) return;
  const char* display = std::getenv("DISPLAY");
  // With an X display named in the environment the failure has another cause, and this explanation
  // would mislead.
  if (display != nullptr && *display != '\0') return;
  std::call_once(once, [] {
    log_warn(LOG_TARGET_CAPTURE,
             "Wayland 会话中没有 X 显示（DISPLAY 未设置，XWayland 不可用），无法显示采样范围叠加窗口："
             "Wayland 不允许应用把窗口置于最上层或放到指定位置");
  });
}

// ---- start / stop ----

Status start_screen_capture(std::uint32_t rows, std::uint32_t cols, std::optional<std::uint32_t> frequency,
                            bool border_only) {
  // Chosen at run time, which is why it goes through fmt::runtime below.
  const char* failure = border_only ? "启动屏幕捕获失败: {}" : "启动整屏捕获失败: {}";
  const std::string shown_frequency = frequency ? std::to_string(*frequency) : std::string("未指定");
  if (border_only)
    log_info(LOG_TARGET_CAPTURE, "启动屏幕捕获预览: {}x{}, 频率: {}", rows, cols, shown_frequency);
  else
    log_info(LOG_TARGET_CAPTURE, "启动整屏捕获: {}x{}, 频率: {}", rows, cols, shown_frequency);

  // Settings, flags and the spawn share one hold of the lock: two starts at once cannot both find
  // worker_alive false and create two workers.
  auto outcome = CAPTURE_STATE().with([&](CaptureState& s) -> Status {
    // A zero count becomes 1; rows and cols are divisors when the cells are laid out.
    const std::uint32_t r = std::max<std::uint32_t>(rows, 1);
    const std::uint32_t c = std::max<std::uint32_t>(cols, 1);
    const std::uint64_t n = saturating_cells(r, c);
    // Checked before anything is written, so a refused start leaves a running capture with its old
    // grid.
    if (n > MAX_CAPTURE_CELLS)
      return fail(fmt::format("采样网格过大: {}x{}，最多 {} 个单元", r, c, MAX_CAPTURE_CELLS));
    s.rows = r;
    s.cols = c;
    s.border_only = border_only;
    // Without a frequency the interval of the previous start stays in force.
    if (frequency) s.interval_ms = interval_for_frequency(*frequency);
    // The old colours stay while the cell count is equal, even if the shape differs: going from
    // 4x6 to 6x4 shows the 24 old values until the next frame.
    if (n != s.colors.size()) s.colors.assign(n, Rgb{0, 0, 0});
    s.running = true;
    // A start soon after a stop can find the old worker still in its pause. That worker then sees
    // `running` set again and carries on with the new settings.
    if (!s.worker_alive) {
      s.worker_alive = true;
      log_info(LOG_TARGET_CAPTURE, "启动屏幕捕获后台线程");
      try {
        spawn_worker(capture_thread_main);
      } catch (const std::system_error& e) {
        // No worker exists: a flag left set would keep every later start
        // from creating one.
        s.worker_alive = false;
        s.running = false;
        return fail(fmt::format("failed to spawn thread: {}", os_error_text(e.code())));
      }
    }
    return {};
  });
  // Two levels of failure: the outer one when the state could not be locked, the inner one from
  // the start itself. Both get the same prefix.
  const Status result = outcome ? *outcome : Status(fail(outcome.error()));
  if (!result) {
    const std::string text = fmt::format(fmt::runtime(failure), result.error());
    log_error(LOG_TARGET_CAPTURE, "{}", text);
    return fail(text);
  }
  return {};
}

// ---- worker helpers ----

struct PassSettings {
  std::uint32_t rows = 1;
  std::uint32_t cols = 1;
  bool running = false;
  bool border_only = true;
};

// Settings of one pass; none when the state's lock is poisoned, which ends
// the worker.
std::optional<PassSettings> read_pass_settings() {
  auto r = CAPTURE_STATE().with([](CaptureState& s) {
    return PassSettings{s.rows, s.cols, s.running, s.border_only};
  });
  if (!r) return std::nullopt;
  return *r;
}

// Read apart from the pass settings, after the frame, so a frequency changed during the pass
// already counts for the pause that follows.
std::optional<std::uint64_t> read_interval() {
  auto r = CAPTURE_STATE().with([](CaptureState& s) { return s.interval_ms; });
  if (!r) return std::nullopt;
  return *r;
}

void set_worker_alive(bool alive) {
  (void)CAPTURE_STATE().with([&](CaptureState& s) { s.worker_alive = alive; });
}

// The cap keeps a huge unsigned interval from turning negative in the signed count of std::chrono.
void pause_ms(Clock& clock, std::uint64_t ms) {
  const auto capped =
      std::min<std::uint64_t>(ms, static_cast<std::uint64_t>(std::chrono::milliseconds::max().count()));
  clock.sleep_for(std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(capped)));
}

const char* creation_hint(GrabErrorKind kind) {
  switch (kind) {
    case GrabErrorKind::Unsupported:
      return "显卡或驱动不支持 Desktop Duplication API，建议更新显卡驱动";
    case GrabErrorKind::NotCurrentlyAvailable:
      return "Desktop Duplication API 当前不可用，可能被其他应用占用（如 OBS、Xbox Game Bar、远程桌面等）";
    case GrabErrorKind::AccessDenied:
      return "访问被拒绝，检查安全软件设置或 Windows 隐私设置（设置 > 隐私 > 屏幕录制）";
    case GrabErrorKind::InvalidArg:
      return "参数错误，可能是显示配置问题，建议检查显示设置或重启显示驱动";
    default:
      return "未知错误，建议更新显卡驱动或重启电脑";
  }
}

// Errors of a road that asks the person end the worker with their own line:
// no copy road, no second question.
bool ends_the_road(const GrabError& error) {
  // Logs as well as decides, so ask it once per error. For the kinds under default nothing is
  // logged and the caller carries on with its own handling.
  switch (error.kind) {
    case GrabErrorKind::Declined:
    case GrabErrorKind::Ended:
      log_warn(LOG_TARGET_CAPTURE, "{}", error.text);
      return true;
    case GrabErrorKind::Unavailable:
      log_error(LOG_TARGET_CAPTURE, "{}", error.text);
      return true;
    case GrabErrorKind::Interrupted:
      log_info(LOG_TARGET_CAPTURE, "{}", error.text);
      return true;
    default:
      return false;
  }
}

// The copy road; the caller clears worker_alive when it returns.
void run_gdi_capture(ScreenGrabber& grabber, Clock& clock) {
  set_worker_alive(true);
  const ScreenSize size = grabber.screen_size();
  const std::uint32_t width = size.width, height = size.height;
  if (width == 0 || height == 0) {
    log_error(LOG_TARGET_CAPTURE, "无法获取屏幕尺寸，GDI 捕获失败");
    return;
  }
  log_info(LOG_TARGET_CAPTURE, "GDI BitBlt 屏幕捕获初始化成功，分辨率: {}x{}", width, height);
  if (auto setup = grabber.begin_copy(width, height); !setup) {
    switch (setup.error()) {
      case CopySetupStep::ScreenDc:
        log_error(LOG_TARGET_CAPTURE, "无法获取屏幕 DC，GDI 捕获失败");
        break;
      case CopySetupStep::CompatibleDc:
        log_error(LOG_TARGET_CAPTURE, "无法创建兼容 DC，GDI 捕获失败");
        break;
      case CopySetupStep::Bitmap:
        log_error(LOG_TARGET_CAPTURE, "无法创建位图，GDI 捕获失败");
        break;
    }
    return;
  }
  // Four bytes per pixel, widened before multiplying: 40000 x 30000 x 4 is 4800000000 and would
  // overflow 32 bits.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(width) * height * 4, 0);
  while (true) {
    auto settings = read_pass_settings();
    if (!settings || !settings->running) break;
    if (grabber.copy_screen()) {
      // A copy that delivered fewer rows than asked is dropped, and the colours of the previous
      // pass stay.
      if (grabber.read_copy(buffer) == height)
        sample_screen_grid(buffer, width, height, settings->rows, settings->cols, settings->border_only);
    } else {
      // A failed copy is not counted: the loop waits the usual interval and tries again until it
      // is stopped.
      log_warn(LOG_TARGET_CAPTURE, "BitBlt 捕获失败");
    }
    auto interval = read_interval();
    if (!interval) break;
    pause_ms(clock, *interval);
  }
  // Both exits of the loop are breaks, so that the copy set up by begin_copy is ended here.
  grabber.end_copy();
}

// The grid of the last image a layer lent, and what it was sampled with.
struct LentKey {
  // Everything the grid depends on besides the pixels. If one member differs, the kept grid no
  // longer fits and is computed anew.
  std::uint32_t width = 0, height = 0, rows = 0, cols = 0;
  bool border_only = false;
  friend bool operator==(const LentKey&, const LentKey&) = default;
};
struct LentGrid {
  LentKey key;
  std::vector<Rgb> grid;
};

// ---- sampling ----

struct CellRect {
  // Half-open pixel ranges: x1 and y1 lie just outside. A range with start >= end has no pixels
  // and its cell is skipped.
  std::uint64_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

std::optional<CellRect> full_cell(std::uint32_t w, std::uint32_t h, std::uint32_t rows, std::uint32_t cols,
                                  std::uint32_t r, std::uint32_t c) {
  // At least 1 even with more cells than pixels. Such cells can then lie beyond the area; the
  // caller skips empty ones and sample_cell stops at the image's end.
  const std::uint64_t cw = std::max<std::uint32_t>(floored_sub(w, 2 * SAMPLING_MARGIN_X) / cols, 1);
  const std::uint64_t ch = std::max<std::uint32_t>(floored_sub(h, 2 * SAMPLING_MARGIN_Y) / rows, 1);
  CellRect rect;
  rect.x0 = SAMPLING_MARGIN_X + c * cw;
  // The last column also takes what the division left over: 1000 pixels between the margins in 3
  // columns give 333, 333 and 334. Rows do the same.
  rect.x1 = c == cols - 1 ? floored_sub(w, SAMPLING_MARGIN_X) : rect.x0 + cw;
  rect.y0 = SAMPLING_MARGIN_Y + r * ch;
  rect.y1 = r == rows - 1 ? floored_sub(h, SAMPLING_MARGIN_Y) : rect.y0 + ch;
  return rect;
}

// Lays cells along the screen's edges. Side columns use a vertical strip, the top and bottom rows
// a horizontal one, and inner cells get none. The order of the tests decides where cases meet: a
// single column counts as the left one, and the middle cells of a single row use the top strip.
std::optional<CellRect> border_cell(std::uint32_t w, std::uint32_t h, std::uint32_t rows, std::uint32_t cols,
                                    std::uint32_t r, std::uint32_t c) {
  const std::uint64_t cw = std::max<std::uint32_t>(w / cols, 1);
  const std::uint64_t ch = std::max<std::uint32_t>(h / rows, 1);
  const std::uint64_t t = r * ch;
  // The last row reaches down to the screen's edge, taking the rows left over by the division.
  const std::uint64_t b = r == rows - 1 ? h : t + ch;
  // On a screen narrower than the margin the strip is the whole width.
  const std::uint64_t left_strip = std::min(w, SAMPLING_MARGIN_X);
  // The later of the margin line and the column's own left edge, so with narrow columns the strip
  // does not reach into the one before.
  const std::uint64_t right_start = std::max<std::uint64_t>(floored_sub(w, SAMPLING_MARGIN_X), c * cw);
  const bool first_col = c == 0, last_col = c == cols - 1, last_row = r == rows - 1;
  if (r == 0) {
    // Corner cells take the side strip over the full row height, not the top strip.
    if (first_col) return CellRect{0, left_strip, 0, b};
    if (last_col) return CellRect{right_start, w, 0, b};
    return CellRect{c * cw, c * cw + cw, 0, std::min(h, SAMPLING_MARGIN_Y)};
  }
  // Inner cells have no rectangle and stay black in the grid.
  if (!first_col && !last_col && !last_row) return std::nullopt;
  if (first_col) return CellRect{0, left_strip, t, b};
  if (last_col) return CellRect{right_start, w, t, b};
  return CellRect{c * cw, c * cw + cw, std::max<std::uint64_t>(floored_sub(h, SAMPLING_MARGIN_Y), t), h};
}

// Per-channel median of the visited pixels bright enough to count; the
// upper middle value when their number is even.
Rgb sample_cell(std::span<const std::uint8_t> image, std::uint64_t stride, const CellRect& rect) {
  // A pixel at byte k = y * stride + 4x is inside the image when k + 3 < length.
  const std::uint64_t length = image.size();
  // Counting by value makes the median a walk over 256 slots, with no sorting or storing of pixels
  // however large the cell is.
  std::array<std::uint32_t, 256> hist_r{}, hist_g{}, hist_b{};
  std::uint32_t n = 0;
  const std::uint8_t* data = image.data();
  for (std::uint64_t y = rect.y0; y < rect.y1; y += SAMPLING_STEP) {
    const std::uint64_t row = y * stride;
    // An image shorter than the stated height ends the loop here. The row is tested first, so
    // length - row cannot wrap.
    if (row >= length || rect.x0 >= (length - row) / 4) break;
    // Whole pixels left in the image from this row on: 10 remaining bytes hold 2. It bounds reads
    // when the image is smaller than the rectangle assumes.
    const std::uint64_t x_end = std::min(rect.x1, (length - row) / 4);
    for (std::uint64_t x = rect.x0; x < x_end; x += SAMPLING_STEP) {
      const std::uint8_t* p = data + row + x * 4;
      const std::uint8_t b = p[0], g = p[1], r = p[2];
      // Dark pixels are left out of the count as well, so a cell that is mostly black with some
      // bright content takes the colour of that content.
      if (std::max({r, g, b}) < MIN_PIXEL_LEVEL) continue;
      ++hist_r[r];
      ++hist_g[g];
      ++hist_b[b];
      ++n;
    }
  }
  if (n == 0) return Rgb{0, 0, 0};
  // With n = 4 the target is 2 and the third value in order wins; with n = 5 the target is again 2
  // and the third value is the true middle.
  const auto median = [target = n / 2](const std::array<std::uint32_t, 256>& hist) {
    std::uint32_t seen = 0;
    for (std::size_t v = 0; v < hist.size(); ++v) {
      seen += hist[v];
      if (seen > target) return static_cast<std::uint8_t>(v);
    }
    // Each histogram sums to n, which is more than n / 2, so the loop returns before this is
    // reached.
    return std::uint8_t{255};
  };
  // The channels are ranked separately, so the result may be a colour that no single pixel has.
  return Rgb{median(hist_r), median(hist_g), median(hist_b)};
}

}  // namespace

// ---- state and results ----

Guarded<CaptureState>& CAPTURE_STATE() {
  static auto* state = new Guarded<CaptureState>();  // never destroyed: the worker outlives main
  return *state;
}

void to_json(Json& json, const CaptureStatus& status) {
  // Read by position, not by key, so the order of the values and the null in the third place are
  // part of the format.
  json = Json::array({status.running, status.worker_alive, nullptr});
}

void to_json(Json& json, const ScreenColorsSnapshot& snapshot) {
  Json colors = Json::array();
  // Reserves through the underlying array, which spares repeated regrowth on large grids.
  colors.get_ref<Json::array_t&>().reserve(snapshot.colors.size());
  for (const Rgb& c : snapshot.colors) colors.push_back(Json::array({c[0], c[1], c[2]}));
  json = Json::array({snapshot.rows, snapshot.cols, std::move(colors)});
}

// The three listed frequencies map to longer pauses than the plain division: 30 gives 100 ms, not
// 33. Others divide, so 25 gives 40 ms and anything above 1000 gives 0. Zero has its own case
// because it cannot divide.
std::uint64_t interval_for_frequency(std::uint32_t frequency) {
  switch (frequency) {
    case 30:
      return 100;
    case 60:
      return 50;
    case 120:
      return 25;
    case 0:
      return 1000;
    default:
      return 1000 / frequency;
  }
}

// Width and height are what remains between the two margins on each axis, or 0 on a screen smaller
// than both together.
SamplingBounds sampling_bounds_for(std::uint32_t width, std::uint32_t height) {
  return {SAMPLING_MARGIN_X,
          SAMPLING_MARGIN_Y,
          floored_sub(width, 2 * SAMPLING_MARGIN_X),
          floored_sub(height, 2 * SAMPLING_MARGIN_Y),
          SAMPLING_MARGIN_X,
          SAMPLING_MARGIN_Y};
}

// ---- commands ----

Status start_screen_capture_full(std::uint32_t rows, std::uint32_t cols,
                                 std::optional<std::uint32_t> frequency) {
  return start_screen_capture(rows, cols, frequency, false);
}

Status start_screen_capture_preview(std::uint32_t rows, std::uint32_t cols,
                                    std::optional<std::uint32_t> frequency) {
  return start_screen_capture(rows, cols, frequency, true);
}

Status stop_screen_capture_preview() {
  log_info(LOG_TARGET_CAPTURE, "停止屏幕捕获");
  // Does not wait for the worker, which leaves at its next check. Until then worker_alive can
  // still be true, and the last colours stay readable.
  auto r = CAPTURE_STATE().with([](CaptureState& s) { s.running = false; });
  if (!r) {
    const std::string text = fmt::format("停止屏幕捕获失败: {}", r.error());
    log_error(LOG_TARGET_CAPTURE, "{}", text);
    return fail(text);
  }
  return {};
}

Result<CaptureStatus> get_capture_status() {
  // Both flags come from one hold of the lock and so belong together; `running` false with
  // worker_alive true is a worker still on its way out.
  auto r = CAPTURE_STATE().with([](CaptureState& s) { return CaptureStatus{s.running, s.worker_alive}; });
  if (!r) {
    const std::string text = fmt::format("获取捕获状态失败: {}", r.error());
    log_error(LOG_TARGET_CAPTURE, "{}", text);
    return fail(text);
  }
  return *r;
}

Result<ScreenColorsSnapshot> get_screen_colors_snapshot() {
  auto r = CAPTURE_STATE().with([](CaptureState& s) {
    // Grid size and colours are copied in one hold, so a publish cannot fall between them.
    return ScreenColorsSnapshot{s.rows, s.cols, s.colors};
  });
  if (!r) {
    const std::string text = fmt::format("获取屏幕颜色快照失败: {}", r.error());
    log_error(LOG_TARGET_CAPTURE, "{}", text);
    return fail(text);
  }
  if (r->colors.empty()) log_warn(LOG_TARGET_CAPTURE, "屏幕颜色快照为空，可能屏幕捕获未启动或失败");
  return std::move(*r);
}

Result<SamplingBounds> get_sampling_bounds() {
  auto r = CAPTURE_STATE().with([](CaptureState& s) -> Result<SamplingBounds> {
    if (!s.running) return fail("Capture not running");
    const ScreenSize size = primary_screen_size();
    if (size.width == 0 || size.height == 0) return fail("Screen dimensions not available");
    return sampling_bounds_for(size.width, size.height);
  });
  // The outer failure is the state's lock, the inner one the reason given in the lambda.
  if (!r) return fail(r.error());
  return *r;
}

Status toggle_sampling_bounds_display(bool show) {
  // The handle is changed under the state's lock, so two calls at once cannot each create a
  // window.
  auto r = CAPTURE_STATE().with([show](CaptureState& s) -> Status {
    s.overlay_visible = show;
    auto& handle = overlay_handle();
    if (show) {
      if (const auto existing = handle.load(); existing != 0) {
        // The window may be gone although its handle was kept. A stale handle is cleared and a new
        // window created below.
        if (x11::overlay_exists(existing)) {
          x11::show_overlay(existing, SAMPLING_MARGIN_X, SAMPLING_MARGIN_Y);
          return {};
        }
        handle.store(0);
      }
      auto created = x11::create_sampling_overlay(SAMPLING_MARGIN_X, SAMPLING_MARGIN_Y);
      // Asks for the Wayland explanation just when the window itself was refused, not when
      // registering its class failed.
      if (!created && created.error() == x11::OverlayFailure::CreateWindow) note_wayland_overlay_refused();
      if (!created) {
        return fail(created.error() == x11::OverlayFailure::WindowClass ? "Failed to register window class"
                                                                        : "Failed to create overlay window");
      }
      handle.store(*created);
      x11::show_overlay(*created, SAMPLING_MARGIN_X, SAMPLING_MARGIN_Y);
      return {};
    }
    if (const auto existing = handle.load(); existing != 0 && x11::overlay_exists(existing))
      x11::destroy_overlay(existing);
    handle.store(0);
    return {};
  });
  if (!r) return fail(r.error());
  return *r;
}

void update_sampling_bounds_display() {
  // Loaded once, so the tested value is the one used even if the overlay is removed meanwhile.
  if (const auto handle = overlay_handle().load(); handle != 0)
    x11::repaint_overlay(handle, SAMPLING_MARGIN_X, SAMPLING_MARGIN_Y);
}

std::uint64_t SAMPLING_OVERLAY_HWND() { return overlay_handle().load(); }

// ---- worker ----

void capture_thread_main() {
  // An exception leaving a detached thread would terminate the whole program. Unwinding has
  // already released the grabber when the flag is cleared, and the next start can create a new
  // worker.
  try {
    run_screen_capture();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_CAPTURE, "屏幕捕获线程异常结束: {}", e.what());
    set_worker_alive(false);
  } catch (...) {
    log_error(LOG_TARGET_CAPTURE, "屏幕捕获线程异常结束");
    set_worker_alive(false);
  }
}

void run_screen_capture() {
  // Fetched once: a clock set later reaches the next worker, not this one.
  Clock& clock = capture_clock();
  std::unique_ptr<ScreenGrabber> grabber = make_grabber();
  // The layer is released before the flag clears: a worker that is no longer
  // alive no longer speaks to the display.
  const auto end_worker = [&grabber] {
    grabber.reset();
    set_worker_alive(false);
  };
  // Without an adapter or an output the worker ends at once; the copy road is not tried for these
  // two.
  if (!grabber->open_adapter()) {
    log_error(LOG_TARGET_CAPTURE, "无法获取显示适配器（索引0）");
    log_error(LOG_TARGET_CAPTURE,
              "可能原因：1) 没有可用的显示适配器 2) 显卡驱动未正确安装 3) 系统不支持 DirectX");
    end_worker();
    return;
  }
  if (!grabber->open_output()) {
    log_error(LOG_TARGET_CAPTURE, "无法获取显示器输出（索引0）");
    log_error(LOG_TARGET_CAPTURE, "可能原因：1) 显示器未连接 2) 显示配置异常 3) 多显示器配置问题");
    end_worker();
    return;
  }
  if (auto mode = grabber->display_mode())
    log_info(LOG_TARGET_CAPTURE, "显示模式: {}x{}@{}Hz", mode->width, mode->height, mode->refresh_rate);
  if (auto created = grabber->create_duplication(); !created) {
    if (ends_the_road(created.error())) {
      end_worker();
      return;
    }
    log_error(LOG_TARGET_CAPTURE, "D3D11 屏幕捕获 API 初始化失败");
    log_error(LOG_TARGET_CAPTURE, "{}", creation_hint(created.error().kind));
    log_info(LOG_TARGET_CAPTURE, "切换到 GDI BitBlt 屏幕捕获模式");
    // Returns when the capture is stopped or the copy road fails, so the worker ends right after
    // it.
    run_gdi_capture(*grabber, clock);
    end_worker();
    return;
  }
  log_info(LOG_TARGET_CAPTURE, "屏幕捕获 API (D3D11) 初始化成功");
  std::optional<DisplayMode> last_mode = grabber->display_mode();
  // Failures in a row, cleared by a completed pass. The third gives up duplication, and the value
  // left after the loop decides whether the copy road follows.
  std::uint32_t fails = 0;
  std::vector<std::uint8_t> frame;
  std::optional<LentGrid> last_lent;

  while (true) {
    auto settings = read_pass_settings();
    if (!settings || !settings->running) break;

    const std::optional<DisplayMode> new_mode = grabber->display_mode();
    // Compared just when both modes are known; a mode that cannot be read for one pass does not
    // force a new duplication.
    if (last_mode && new_mode && *last_mode != *new_mode) {
      log_warn(LOG_TARGET_CAPTURE, "检测到显示模式变化: {}x{}@{}Hz -> {}x{}@{}Hz，重新初始化 D3D11",
               last_mode->width, last_mode->height, last_mode->refresh_rate, new_mode->width,
               new_mode->height, new_mode->refresh_rate);
      if (auto again = grabber->create_duplication(); again) {
        last_mode = new_mode;
        fails = 0;
        log_info(LOG_TARGET_CAPTURE, "D3D11 重新初始化成功");
        // Starts the pass over, so `running` and the grid size are read again before a frame is
        // taken.
        continue;
      } else {
        // Here fails is at most 2, so the check after the loop does not start the copy road.
        if (ends_the_road(again.error())) break;
        log_error(LOG_TARGET_CAPTURE, "显示模式变化后重新初始化 D3D11 失败: {}，切换到 GDI",
                  again.error().text);
        // Marks duplication as given up for the check after the loop.
        fails = MAX_CAPTURE_FAILURES;
        break;
      }
    }
    last_mode = new_mode;

    if (auto acquired = grabber->acquire_frame(); !acquired) {
      const GrabError& error = acquired.error();
      if (ends_the_road(error)) break;
      ++fails;
      if (fails == 1) log_warn(LOG_TARGET_CAPTURE, "获取屏幕帧失败: {}", error.text);
      // A break inside the switch leaves the switch alone; this flag carries the wish to leave the
      // loop past it.
      bool leave = false;
      switch (error.kind) {
        case GrabErrorKind::AccessLost:
          if (auto again = grabber->create_duplication()) {
            fails = 0;
            log_info(LOG_TARGET_CAPTURE, "D3D11 重新初始化成功");
            continue;
          } else if (ends_the_road(again.error())) {
            // The count may just have reached 3. Zero keeps the copy road from starting after an
            // error that ends the capture.
            fails = 0;
            leave = true;
            break;
          }
          log_error(LOG_TARGET_CAPTURE, "D3D11 重新初始化失败，切换到 GDI");
          fails = MAX_CAPTURE_FAILURES;
          leave = true;
          break;
        case GrabErrorKind::WaitTimeout:
          // Nothing new on the screen: not a failure.
          fails = fails > 0 ? fails - 1 : 0;
          continue;
        case GrabErrorKind::InvalidArg:
        case GrabErrorKind::TextureCreate: {
          const auto mode = grabber->display_mode();
          // Decides the wording of the log alone; the handling is the same either way.
          if (mode && last_mode && *mode != *last_mode)
            log_warn(LOG_TARGET_CAPTURE, "显示模式已变化，尝试重新初始化 D3D11");
          else
            log_warn(LOG_TARGET_CAPTURE, "纹理创建失败（参数错误），尝试重新初始化");
          // Just the first failure of a run tries a new duplication. Later ones fall through to
          // the count below, so a repeating error cannot recreate it endlessly.
          if (fails == 1) {
            if (auto again = grabber->create_duplication()) {
              // Takes over the present mode, so the next pass does not see a change and recreate
              // the duplication a second time.
              if (auto now = grabber->display_mode()) last_mode = now;
              fails = 0;
              log_info(LOG_TARGET_CAPTURE, "D3D11 重新初始化成功");
              continue;
            } else if (ends_the_road(again.error())) {
              fails = 0;
              leave = true;
              break;
            }
            log_error(LOG_TARGET_CAPTURE, "D3D11 重新初始化失败，切换到 GDI");
            fails = MAX_CAPTURE_FAILURES;
            leave = true;
          }
          break;
        }
        default:
          break;
      }
      if (leave) break;
      if (fails > 2) {
        log_error(LOG_TARGET_CAPTURE, "D3D11 获取屏幕帧连续失败 {} 次，切换到 GDI", fails);
        break;
      }
      // Retries without the interval's pause; the count bounds how often this can happen in a row.
      continue;
    }

    // A layer that holds the image in memory of its own lends it: no copy,
    // and an image that did not change since the last pass keeps its grid.
    std::optional<std::vector<Rgb>> lent_grid;
    // No value means the layer does not lend and read_frame has to copy the image. A value is the
    // outcome of the lending, which may itself be an error.
    const std::optional<GrabStatus> lent =
        grabber->lend_frame([&](std::span<const std::uint8_t> pixels, std::uint32_t width,
                                std::uint32_t height, std::uint32_t stride, bool changed) {
          // An unusable image leaves lent_grid empty: nothing is published and the pass still
          // counts as a success.
          if (pixels.size() <= 3 || width == 0 || height == 0) return;
          const LentKey key{width, height, settings->rows, settings->cols, settings->border_only};
          if (changed || !last_lent || last_lent->key != key)
            last_lent = LentGrid{key, compute_screen_grid(pixels, width, height, settings->rows,
                                                          settings->cols, settings->border_only, stride)};
          // A copy, because publishing takes its grid away while last_lent must keep its own for
          // an unchanged image.
          lent_grid = last_lent->grid;
        });
    if (auto read = lent ? *lent : grabber->read_frame(frame); !read) {
      if (ends_the_road(read.error())) break;
      ++fails;
      if (fails == 1) log_warn(LOG_TARGET_CAPTURE, "读取纹理数据失败: {}", read.error().text);
      if (fails > 2) {
        log_error(LOG_TARGET_CAPTURE, "D3D11 纹理读取连续失败 {} 次，切换到 GDI", fails);
        break;
      }
      continue;
    }

    // Reached after both taking and reading a frame worked, which is what makes the count one of
    // consecutive failures.
    fails = 0;
    if (lent) {
      if (lent_grid) publish_screen_grid(std::move(*lent_grid));
    } else if (frame.size() > 3) {
      // The copied frame comes without its size, so the current mode supplies it; with no mode, or
      // a zero side, the frame is dropped.
      if (auto mode = grabber->display_mode(); mode && mode->width != 0 && mode->height != 0)
        sample_screen_grid(frame, mode->width, mode->height, settings->rows, settings->cols,
                           settings->border_only);
    }
    auto interval = read_interval();
    if (!interval) break;
    pause_ms(clock, *interval);
  }

  // A stop, a poisoned lock or an error that ends the capture leaves fails at 2 or less and goes
  // straight to the end.
  if (fails > 2) {
    log_info(LOG_TARGET_CAPTURE, "D3D11 捕获失败，切换到 GDI BitBlt 屏幕捕获模式");
    run_gdi_capture(*grabber, clock);
  }
  end_worker();
}

std::vector<Rgb> compute_screen_grid(std::span<const std::uint8_t> image, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t rows, std::uint32_t cols,
                                     bool border_only, std::uint32_t stride) {
  // Sized before the checks, so the caller gets a black grid with the expected cell count even
  // when there is nothing to sample.
  std::vector<Rgb> grid(saturating_cells(rows, cols), Rgb{0, 0, 0});
  if (width == 0 || height == 0 || rows == 0 || cols == 0) return grid;
  // A stride of 0 means rows packed without padding; otherwise it is the byte distance from one
  // row to the next.
  const std::uint64_t row_bytes = stride != 0 ? stride : std::uint64_t{width} * 4;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < cols; ++c) {
      const std::uint64_t index = std::uint64_t{r} * cols + c;
      // The cell count is capped at the 32-bit maximum, so a larger grid ends early instead of
      // writing past its end.
      if (index >= grid.size()) return grid;
      const auto rect = border_only ? border_cell(width, height, rows, cols, r, c)
                                    : full_cell(width, height, rows, cols, r, c);
      if (!rect || rect->x0 >= rect->x1 || rect->y0 >= rect->y1) continue;
      grid[index] = sample_cell(image, row_bytes, *rect);
    }
  }
  return grid;
}

void publish_screen_grid(std::vector<Rgb> grid) {
  // A stop that came meanwhile drops the frame.
  (void)CAPTURE_STATE().with([&](CaptureState& s) {
    // Swapping keeps the hold short: the old colours go into the parameter and are freed after the
    // lock is released.
    if (s.running) s.colors.swap(grid);
  });
}

void sample_screen_grid(std::span<const std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                        std::uint32_t rows, std::uint32_t cols, bool border_only, std::uint32_t stride) {
  publish_screen_grid(compute_screen_grid(image, width, height, rows, cols, border_only, stride));
}

// ---- seams ----

void set_screen_grabber_factory(ScreenGrabberFactory factory) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  // Takes effect with the next worker; one already running keeps the grabber it made. An empty
  // factory brings back the platform's own.
  seams().factory = std::move(factory);
}

void set_capture_clock(Clock* clock) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  seams().clock = clock;
}

void set_capture_thread_spawner(CaptureThreadSpawner spawner) {
  std::lock_guard<std::mutex> lock(seams().mutex);
  // An empty spawner brings back the detached std::thread.
  seams().spawner = std::move(spawner);
}

}  // namespace zl
