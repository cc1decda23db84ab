// TFT streaming: one send session per screen, keyed by its device key. A
// session's sender thread writes the latest device-ready frame (header plus
// payload, one bulk transfer on endpoint 2) and, while nothing newer comes,
// writes the same bytes again at the frame's keep-alive pace (100 ms unless
// its poster asked for a quicker one); its converter thread turns posted
// pictures into the screen's pixel format. Both sleep until a post, a frame,
// the stop or the keep-alive is due, on the session clock.
//
// Lock order: SEND_SESSIONS, then a session's config or the session counter,
// or at most one mutex of its native-playback state. The outgoing slot,
// LAST_SEND_ERRORS and EVENT_APP_HANDLE are taken alone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "platform/desktop/app.h"
#include "tft/tft_mp4_native.h"
#include "tft/tft_session_types.h"
#include "tft/tft_types.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_TFT_SENDER = "lumoracontrolhmi_lib::tft_sender";

inline constexpr std::uint32_t TFT_FRAME_MAGIC = 0xA1C0FFEE;
inline constexpr std::size_t TFT_FRAME_HEADER_BYTES = 32;
inline constexpr std::uint64_t MJPEG_WRITE_LIMIT = 0x40020;

// Size limits of tft_start_viewport_send; a larger request becomes 480 x 480.
inline constexpr std::uint64_t RAW_FRAME_MAX_BYTES = 1'843'200;
inline constexpr std::uint32_t JPEG_SIDE_MAX = 2048;
inline constexpr std::uint32_t DEFAULT_SCREEN_SIDE = 480;

inline constexpr const char* TFT_SYSTEM_RESUMED_EVENT = "tft-system-resumed";
inline constexpr const char* WINUSB_IO_ERROR_EVENT = "winusb-io-error";

enum class ViewportInputKind { None, Jpeg, RawPixels };

// A session's settings and its posted-input slot.
struct ViewportInput {
  ViewportInputKind input_kind = ViewportInputKind::None;
  SharedBytes input_bytes;
  std::uint64_t input_generation = 0;
  std::uint32_t width = DEFAULT_SCREEN_SIDE;
  std::uint32_t height = DEFAULT_SCREEN_SIDE;
  bool rgb888_bgr = false;
  TftPixelFormat format = TftPixelFormat::Rgb565;
  // The pace the poster asked for: the converted frame carries it.
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_DEFAULT;
};

struct ViewportSendConfig {
  Guarded<ViewportInput> fields;
  // Rung by every post and by the session's stop.
  Doorbell posted;
};

// A snapshot of every field (the buffer shared, not copied); fails when the
// config's lock is poisoned.
Result<ViewportInput> read_viewport_input(ViewportSendConfig& config);

struct TftSendSession {
  std::shared_ptr<ViewportSendConfig> config;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<NativeMp4State> native;
  std::shared_ptr<OutgoingFrameSlot> slot;
  std::unique_ptr<Guarded<std::optional<std::thread>>> sender;
};

Guarded<std::map<std::string, TftSendSession>>& SEND_SESSIONS();
// Sessions created since it was last zero; 0 -> 1 raises the process
// priority, the return to 0 re-applies the configured one.
Guarded<std::uint64_t>& SESSION_COUNTER();
Guarded<AppHandlePtr>& EVENT_APP_HANDLE();
// Device key -> last error class reported for it.
Guarded<std::map<std::string, std::string>>& LAST_SEND_ERRORS();

// ---- commands ----

Status tft_start_viewport_send(const AppHandlePtr& app, std::string_view serial_number,
                               std::optional<std::uint64_t> interval_ms, std::optional<std::uint32_t> width,
                               std::optional<std::uint32_t> height, std::optional<std::uint32_t> image_format,
                               std::optional<bool> rgb888_bgr);
Status tft_stop_viewport_send(const AppHandlePtr& app, std::string_view serial_number);
// `keep_alive_ms`: how soon the frame is written again while nothing newer
// comes (none: 100 ms; kept within 10..100 ms).
Status tft_set_viewport_jpeg(std::string_view serial_number, std::span<const std::uint8_t> jpeg,
                             std::optional<std::uint64_t> keep_alive_ms = std::nullopt);
Status tft_set_viewport_rgb565(std::string_view serial_number, std::span<const std::uint8_t> pixels);

inline constexpr const char* SESSION_NOT_STARTED = "TFT 下发会话未启动";

Status tft_start_native_mp4_send(const AppHandlePtr& app, std::string_view serial_number,
                                 std::string_view file_name, std::optional<std::uint32_t> paint_rotate,
                                 std::optional<std::uint32_t> fps, std::optional<std::uint32_t> width,
                                 std::optional<std::uint32_t> height,
                                 std::optional<std::uint32_t> image_format, std::optional<bool> rgb888_bgr,
                                 std::optional<std::uint64_t> interval_ms,
                                 std::optional<ThemeCropViewportDto> crop,
                                 std::optional<std::string_view> playback_path);
Status tft_switch_native_mp4(std::string_view serial_number, std::string_view file_name,
                             std::optional<std::uint32_t> paint_rotate,
                             std::optional<ThemeCropViewportDto> crop,
                             std::optional<std::string_view> playback_path);
Status tft_set_native_mp4_crop(std::string_view serial_number, const ThemeCropViewportDto& crop);
// Always succeeds.
Status tft_stop_native_mp4_send(std::string_view serial_number);
struct NativeMp4PreviewFrame {
  std::uint64_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  SharedBytes jpeg;
};
// None when no preview is stored.
Result<std::optional<NativeMp4PreviewFrame>> tft_get_native_mp4_preview_frame(std::string_view serial_number);
Status tft_set_native_mp4_preview_enabled(std::string_view serial_number, bool enabled);
Status tft_set_native_mp4_widget_patches(std::string_view serial_number,
                                         const std::vector<WidgetPatchDto>& patches);

// ---- operations ----

// The keep-alive pace a poster asked for, within what screens take.
std::chrono::milliseconds keep_alive_pace(std::optional<std::uint64_t> keep_alive_ms);

// The settings tft_start_viewport_send derives from its arguments.
struct ViewportRequest {
  std::uint32_t width = DEFAULT_SCREEN_SIDE;
  std::uint32_t height = DEFAULT_SCREEN_SIDE;
  TftPixelFormat format = TftPixelFormat::Rgb565;
  bool rgb888_bgr = false;
};
ViewportRequest normalize_viewport_request(std::optional<std::uint32_t> width,
                                           std::optional<std::uint32_t> height,
                                           std::optional<std::uint32_t> image_format,
                                           std::optional<bool> rgb888_bgr);

Status start_send_session(const AppHandlePtr& app, const std::string& key, std::uint32_t width,
                          std::uint32_t height, TftPixelFormat format, bool rgb888_bgr);
void stop_send_session(TftSendSession session);
// Null app: the configured priority is not re-applied afterwards.
void stop_all_send_sessions(const AppHandlePtr& app);
// The system's stop (sleep, log-off blanking, exit): with the stored handle.
void stop_all_send_sessions_from_system();
// The same as stop_all_send_sessions_from_system, for the power module.
void stop_all_send_sessions();
void set_event_app_handle(AppHandlePtr app);
// Emits "tft-system-resumed", then signals a topology change.
void on_system_resumed();
// Thread body: 1.2 s, then on_system_resumed.
void run_delayed_resume_signal();

// The topology signal belongs to the device module; it installs it here
// (null: none).
void set_topology_change_signal(void (*signal)());

// "vrdk_tft_wid_<hex>.raw" for a start at `now` by process `pid`.
std::string overlay_file_name(std::chrono::system_clock::time_point now, std::uint32_t pid);

// Starts the session's native-MP4 worker, detached; it reads the session's
// settings through the config and ends by the stop flag.
void start_native_mp4_worker(const AppHandlePtr& app, const std::string& key,
                             const std::shared_ptr<ViewportSendConfig>& config,
                             const std::shared_ptr<std::atomic<bool>>& stop,
                             const std::shared_ptr<OutgoingFrameSlot>& slot,
                             const std::shared_ptr<NativeMp4State>& native);

// ---- sender and converter ----

// "usb_recoverable" for a lost device, else the text; one WARN per change.
void report_send_error(std::string_view key, std::string_view text);

// The 32-byte header in front of every payload.
std::array<std::uint8_t, TFT_FRAME_HEADER_BYTES> tft_frame_header(std::uint8_t format, std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t payload_length,
                                                                  std::uint32_t sequence);
// Single-transfer limit of a frame (saturating).
std::uint64_t frame_write_limit(std::uint8_t format, std::uint32_t width, std::uint32_t height);

void run_frame_sender(AppHandlePtr app, std::string key, std::shared_ptr<ViewportSendConfig> config,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<NativeMp4State> native,
                      std::shared_ptr<OutgoingFrameSlot> slot, std::thread converter);
void run_viewport_converter(std::string key, std::shared_ptr<ViewportSendConfig> config,
                            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<OutgoingFrameSlot> slot,
                            std::shared_ptr<NativeMp4State> native);

// ---- seams ----

// Sleeps and "now" of the sender, converter and native worker (null: the
// real clock).
void set_tft_clock(Clock* clock);
Clock& tft_clock();
// Starts the session threads; tests make it fail.
using TftThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_tft_thread_starter(TftThreadStarter starter);
// For tests: every session stopped, counter 0, no handle, no error record.
void reset_tft_sender_for_test();

}  // namespace zl
