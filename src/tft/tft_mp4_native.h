// Native MP4 playback of a TFT send session: an ffmpeg child decodes a theme
// clip in an endless loop, fitted (pass-through, cover or zoom on black) and
// rotated to the screen, and the session's worker cuts its output into
// pictures for the sender. On the raw roads (RGB565, RGB888) the worker lays
// the widget patches over each picture itself, where they are; on the JPEG
// road ffmpeg lays the widget overlay file over the clip before encoding.
// ffmpeg is paced by the pipe: it blocks until the worker, on its own clock,
// reads the next picture.
//
// Commands change the state and, when the running ffmpeg can no longer
// serve them, add 1 to `generation` and kill the process; the worker starts
// a new run with the new values. Lock order: SEND_SESSIONS, then at most one
// of the state's own mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"
#include "common/guarded.h"
#include "common/spawn.h"
#include "platform/desktop/app.h"
#include "tft/tft_session_types.h"
#include "tft/tft_types.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_TFT_MP4_NATIVE = "lumoracontrolhmi_lib::tft_mp4_native";
inline constexpr const char* NATIVE_MP4_PREVIEW_EVENT = "tft-native-mp4-preview";
inline constexpr const char* NATIVE_MP4_SYNC_EVENT = "tft-native-mp4-sync";

inline constexpr std::uint64_t NATIVE_FRAME_SEQ_BASE = 1'000'000'000'000;
inline constexpr std::size_t MJPEG_READ_CHUNK = 16'384;
inline constexpr std::size_t MJPEG_BUFFER_INITIAL = 98'304;
// Bytes without a complete picture after which the buffer is emptied; a
// large session's frame may be longer, so the worker raises it per run
// (native_mjpeg_discard_limit).
inline constexpr std::size_t MJPEG_DISCARD_LIMIT = 1'048'576;
inline constexpr std::uint32_t NATIVE_FPS_DEFAULT = 30;
inline constexpr std::uint32_t NATIVE_FPS_MAX = 60;
// Up to this many output pixels a second (720p at 30 a second) ffmpeg
// decodes and filters on one thread.
inline constexpr std::uint64_t NATIVE_ONE_THREAD_PIXELS_PER_SECOND = 1280ull * 720 * 30;

struct CropViewport {
  float scale = 0;
  float offset_x = 0;
  float offset_y = 0;
  bool operator==(const CropViewport&) const = default;
};

// Scale not finite: 1, else 0.01..3; offsets not finite: 0, else -1..1.
CropViewport clamp_crop(float scale, float offset_x, float offset_y);
inline CropViewport clamp_crop(const CropViewport& c) { return clamp_crop(c.scale, c.offset_x, c.offset_y); }

// Widget pixels painted over the clip: rgba holds exactly width x height x 4.
struct WidgetPatch {
  SharedBytes rgba;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

struct NativePreview {
  SharedBytes jpeg;
  std::uint64_t seq = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One session's native playback record, shared by the commands, the
// session's worker and its converter. The plain atomics are read and
// written without locks.
struct NativeMp4State {
  // The session's widget overlay file (private temporary folder).
  std::string overlay_path;
  std::atomic<std::uint64_t> generation{0};
  Guarded<std::string> clip_name;
  Guarded<CropViewport> crop;
  Guarded<std::optional<std::filesystem::path>> pending_playback_path;
  Guarded<std::optional<ChildProcess>> ffmpeg_child;
  Guarded<std::vector<WidgetPatch>> widget_patches;
  Guarded<std::optional<NativePreview>> preview;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> last_preview_at;
  std::atomic<std::uint32_t> paint_rotate{0};
  std::atomic<std::uint32_t> fps{NATIVE_FPS_DEFAULT};
  std::atomic<std::uint32_t> overlay_width{0};
  std::atomic<std::uint32_t> overlay_height{0};
  // Set while native playback owns the outgoing slot; the converter waits.
  std::atomic<bool> active{false};
  // Rung when `active` turns either way and when the session stops: the idle
  // worker and the waiting converter wait on it.
  Doorbell changed;
  std::atomic<bool> overlay_in_use{false};
  // Set while the running run lays the patches itself (the raw roads).
  std::atomic<bool> patches_in_worker{false};
  std::atomic<bool> preview_enabled{false};
  // Counts changes of widget_patches.
  std::atomic<std::uint64_t> patches_version{0};
};

// ---- state operations ----

void stop_native_mp4(NativeMp4State& state);
// Stores the given process and terminates (and reaps) the one it replaces.
void replace_ffmpeg_child(NativeMp4State& state, std::optional<ChildProcess> child);
void set_preview_enabled(NativeMp4State& state, bool enabled);
// True when the stored preview changed (none stored or another seq).
bool store_preview_frame(NativeMp4State& state, std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t> jpeg);
bool preview_due(NativeMp4State& state, bool force);
// Keeps the trimmed path only when it names a regular file (not a symbolic
// link, folder or device), made absolute.
void set_pending_playback_path(NativeMp4State& state, std::optional<std::string_view> text);
// Fps as the commands store it: absent 30, else 1..60.
std::uint32_t native_fps_value(std::optional<std::uint32_t> fps);

// ---- ffmpeg command ----

// Shortest text reading back as the same float, never with an exponent.
std::string format_graph_number(float value);

// Everything of the command line except the executable.
struct NativeFfmpegRequest {
  std::filesystem::path clip;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  std::uint32_t rotation = 0;
  std::uint32_t fps = NATIVE_FPS_DEFAULT;
  CropViewport crop;
  bool mjpeg = false;
  // Raw output with blue first (bgr24) instead of red first.
  bool bgr = false;
  std::optional<std::filesystem::path> overlay;
  // The clip's video size when the probe reported both sides.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> source_size;
};

std::string native_mp4_filter_graph(const NativeFfmpegRequest& request);
std::vector<std::string> native_mp4_ffmpeg_args(const NativeFfmpegRequest& request);

// A started ffmpeg: the process and our own descriptor of its output.
struct NativeFfmpegProcess {
  ChildProcess child;
  UniqueFd stdout_fd;
};

// The request's clip probed, ffmpeg started with its command line.
Result<NativeFfmpegProcess> build_native_mp4_ffmpeg_command(const AppHandlePtr& app, NativeFfmpegRequest q);
// Reads and discards until end of output; closes the descriptor.
void drain_ffmpeg_stderr(UniqueFd fd);

// ---- worker ----

struct SessionFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TftPixelFormat format;
  bool rgb888_bgr = false;
};
using SessionFormatReader = std::function<std::optional<SessionFormat>()>;

void run_native_mp4_worker(const AppHandlePtr& app, const std::string& key, const SessionFormatReader& reader,
                           const std::shared_ptr<std::atomic<bool>>& stop,
                           const std::shared_ptr<OutgoingFrameSlot>& slot,
                           const std::shared_ptr<NativeMp4State>& state);
// Logs the message at WARN the first time its stage is seen in the process.
void log_native_mp4_error(const std::string& stage, const std::string& message);
// Buffered JPEG bytes without a complete picture after which the buffer is
// emptied: at least MJPEG_DISCARD_LIMIT and room for two raw pictures.
std::size_t native_mjpeg_discard_limit(std::uint32_t width, std::uint32_t height);
// A JPEG over the screen's cap re-encoded at falling quality until it fits
// (quality_hint: where to start, updated with the quality that fitted).
Result<std::vector<std::uint8_t>> fit_jpeg_under_cap(std::span<const std::uint8_t> jpeg, int& quality_hint);

// ---- widget overlay ----

// Paints the stored patches on the canvas (W x H RGBA, premultiplied by
// alpha) and writes it to overlay_path; answers the path.
Result<std::string> write_widget_overlay(NativeMp4State& state);
// The canvas alone.
std::vector<std::uint8_t> paint_widget_canvas(const std::vector<WidgetPatch>& patches, std::uint32_t width,
                                              std::uint32_t height);
// Conversion of the command's patches: invalid entries dropped, rgba cut.
std::vector<WidgetPatch> convert_widget_patches(const std::vector<WidgetPatchDto>& patches);
// Stores new patches. The overlay file is kept for an ffmpeg that reads it;
// a run starts again only when ffmpeg must gain or lose its overlay input.
void store_widget_patches(NativeMp4State& state, std::vector<WidgetPatch> patches);

// The patches as the worker lays them over a raw picture: the canvas turned
// to the screen (premultiplied, in the picture's channel order) and its runs
// of pixels not fully transparent, row by row.
struct PatchLayer {
  struct Run {
    std::uint32_t y = 0;
    std::uint32_t first = 0;
    std::uint32_t end = 0;  // one past the last pixel
  };
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  std::vector<Run> runs;
  bool empty() const { return runs.empty(); }
};
// `width` x `height` is the picture as the screen gets it (after rotation).
PatchLayer build_patch_layer(const std::vector<WidgetPatch>& patches, std::uint32_t width, std::uint32_t height,
                             std::uint32_t rotation, bool bgr);
// Lays the layer over a packed 3-byte picture of the layer's size.
void blend_patch_layer(const PatchLayer& layer, std::span<std::uint8_t> picture);

}  // namespace zl
