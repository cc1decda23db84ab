// The screen-colour sampler: the primary screen reduced to a grid of
// colours (rows x cols cells of R, G, B) for the lighting modes. One
// detached worker captures and samples; the commands configure it, stop it
// and read its last grid; an overlay shows the sampled rectangle.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "platform/x11/screen_grabber.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_CAPTURE = "lumoracontrolhmi_lib::capture";

inline constexpr std::uint32_t SAMPLING_MARGIN_X = 15;
inline constexpr std::uint32_t SAMPLING_MARGIN_Y = 205;
inline constexpr std::uint8_t MIN_PIXEL_LEVEL = 12;
inline constexpr std::uint32_t SAMPLING_STEP = 2;
inline constexpr std::uint32_t MAX_CAPTURE_FAILURES = 3;
// Cells beyond this are refused by the start commands: a grid of a few
// billion cells cannot be held, and its sampling would never finish.
inline constexpr std::uint64_t MAX_CAPTURE_CELLS = 1u << 20;

// In a Wayland session: the screen-cast portal's restore token, kept in the
// install folder so that a later run is not asked again.
inline constexpr const char* SCREENCAST_TOKEN_FILE = "screencast_restore_token";

using Rgb = std::array<std::uint8_t, 3>;

struct CaptureState {
  std::vector<Rgb> colors;
  std::uint64_t interval_ms = 100;
  std::uint32_t rows = 9;
  std::uint32_t cols = 16;
  bool running = false;
  bool worker_alive = false;
  bool overlay_visible = false;
  bool border_only = true;
};

// The one shared record, created on first use.
Guarded<CaptureState>& CAPTURE_STATE();

// [running, worker_alive, null]
struct CaptureStatus {
  bool running = false;
  bool worker_alive = false;
};

// [rows, cols, [[r, g, b], ...]]
struct ScreenColorsSnapshot {
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
  std::vector<Rgb> colors;
};

// left, top, width, height, then left and top again.
using SamplingBounds = std::array<std::uint32_t, 6>;

void to_json(Json& json, const CaptureStatus& status);
void to_json(Json& json, const ScreenColorsSnapshot& snapshot);

// The worker's pause for a frequency in Hz.
std::uint64_t interval_for_frequency(std::uint32_t frequency);
// The full-mode inner rectangle of a W x H screen.
SamplingBounds sampling_bounds_for(std::uint32_t width, std::uint32_t height);

// Commands of the front end.
Status start_screen_capture_full(std::uint32_t rows, std::uint32_t cols,
                                 std::optional<std::uint32_t> frequency);
Status start_screen_capture_preview(std::uint32_t rows, std::uint32_t cols,
                                    std::optional<std::uint32_t> frequency);
Status stop_screen_capture_preview();
Result<CaptureStatus> get_capture_status();
Result<ScreenColorsSnapshot> get_screen_colors_snapshot();
Result<SamplingBounds> get_sampling_bounds();
Status toggle_sampling_bounds_display(bool show);
// Repaints the overlay when one exists; never fails.
void update_sampling_bounds_display();

// The overlay window's handle, 0 when there is none.
std::uint64_t SAMPLING_OVERLAY_HWND();

// The worker.
void capture_thread_main();
void run_screen_capture();

// One image (W x H pixels of B, G, R, A, rows top to bottom, each row
// `stride` bytes after the one before, 0 meaning W x 4: no padding; `image`
// may be shorter) reduced to rows x cols colours.
std::vector<Rgb> compute_screen_grid(std::span<const std::uint8_t> image, std::uint32_t width,
                                     std::uint32_t height, std::uint32_t rows, std::uint32_t cols,
                                     bool border_only, std::uint32_t stride = 0);
// Publishes a grid into CAPTURE_STATE while sampling runs; dropped after a stop.
void publish_screen_grid(std::vector<Rgb> grid);
// The two together.
void sample_screen_grid(std::span<const std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                        std::uint32_t rows, std::uint32_t cols, bool border_only, std::uint32_t stride = 0);

// Seams, for tests; an empty value restores the production one.
using ScreenGrabberFactory = std::function<std::unique_ptr<ScreenGrabber>()>;
void set_screen_grabber_factory(ScreenGrabberFactory factory);
void set_capture_clock(Clock* clock);
// Starts the worker body detached; throws std::system_error when the
// system refuses a thread.
using CaptureThreadSpawner = std::function<void(std::function<void()>)>;
void set_capture_thread_spawner(CaptureThreadSpawner spawner);

}  // namespace zl
