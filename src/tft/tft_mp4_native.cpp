/*
 * Plays a theme clip on a screen by running ffmpeg and handing each finished picture to the
 * sender's slot. The commands in the first half change a shared NativeMp4State; the worker at the
 * end copies that state into one run, starts ffmpeg with it and reads pictures from the pipe at
 * the clip's pace. Commands and worker meet through the generation counter: a command stores its
 * values, adds 1 and kills the child, and the worker then finds its run out of date and begins a
 * new one. Widgets reach a JPEG screen through an overlay file that ffmpeg reads, and a raw screen
 * by being blended over each picture here.
 */
#include "tft/tft_mp4_native.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/logger.h"
#include "common/text.h"
#include "media/mp4_playback.h"
#include "system/system_tools.h"
#include "tft/tft_image.h"
#include "tft/tft_session_types.h"
#include "tft/thread_priority.h"

namespace zl {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- state operations ----

CropViewport clamp_crop(float scale, float offset_x, float offset_y) {
  // NaN and both infinities become 0 and the rest is held within -1..1, so 1.7 gives 1 and -3
  // gives -1.
  auto offset = [](float v) {
    if (!std::isfinite(v)) return 0.0f;
    return v < -1.0f ? -1.0f : v > 1.0f ? 1.0f : v;  // -0 stays -0
  };
  CropViewport c;
  // The finite test has to come first: NaN compares false with both limits and would pass through
  // unchanged. Infinity therefore gives 1, not the upper limit 3, while a plain 0 gives 0.01.
  c.scale = !std::isfinite(scale) ? 1.0f : scale < 0.01f ? 0.01f : scale > 3.0f ? 3.0f : scale;
  c.offset_x = offset(offset_x);
  c.offset_y = offset(offset_y);
  return c;
}

// A missing rate takes the default, but a given 0 counts as a value and becomes 1.
std::uint32_t native_fps_value(std::optional<std::uint32_t> fps) {
  if (!fps) return NATIVE_FPS_DEFAULT;
  return std::clamp<std::uint32_t>(*fps, 1, NATIVE_FPS_MAX);
}

// Passing nullopt just ends the running process. This is also how a command wakes a worker blocked
// in a read: once ffmpeg is dead its end of the pipe closes and the read returns 0. The call
// blocks until the old process is reaped.
void replace_ffmpeg_child(NativeMp4State& state, std::optional<ChildProcess> child) {
  // With a poisoned lock the given process is not stored; it still goes
  // down (ChildProcess kills and reaps on release) rather than run unowned.
  (void)state.ffmpeg_child.with([&](std::optional<ChildProcess>& stored) {
    // The new process is stored before the old one is ended, so the exchange and the kill form one
    // step for anyone else waiting on this lock.
    std::optional<ChildProcess> old = std::exchange(stored, std::move(child));
    if (old) {
      // Terminated and reaped under the lock: two callers never handle the
      // same process, and no ffmpeg outlives its replacement.
      old->kill();
      old->wait();
    }
  });
}

// Turning previews off also forgets the last picture and its time, so the first picture after
// turning them on again is due at once.
void set_preview_enabled(NativeMp4State& state, bool enabled) {
  state.preview_enabled.store(enabled);
  if (enabled) return;
  // Declared outside the lambda so that this reference to the JPEG is released after the lock, not
  // under it.
  std::optional<NativePreview> dropped;
  (void)state.preview.with(
      [&](std::optional<NativePreview>& p) { dropped = std::exchange(p, std::nullopt); });
  (void)state.last_preview_at.with(
      [](std::optional<std::chrono::steady_clock::time_point>& t) { t.reset(); });
}

// Returns true when the sequence number is new or no preview was held; the caller announces a
// picture only then. A failed lock gives false and leaves the preview time as it was.
bool store_preview_frame(NativeMp4State& state, std::uint64_t seq, std::uint32_t width, std::uint32_t height,
                         std::vector<std::uint8_t> jpeg) {
  // The picture is kept until the next one replaces it, so spare capacity left by the encoder is
  // given back first.
  jpeg.shrink_to_fit();
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(jpeg));
  // Takes the replaced preview out of the lambda, so its bytes are released once the lock is free.
  std::optional<NativePreview> old;
  auto changed = state.preview.with([&](std::optional<NativePreview>& p) {
    const bool answer = !p || p->seq != seq;
    old = std::exchange(p, NativePreview{std::move(bytes), seq, width, height});
    return answer;
  });
  if (!changed) return false;
  (void)state.last_preview_at.with(
      [](std::optional<std::chrono::steady_clock::time_point>& t) { t = tft_clock().now(); });
  return *changed;
}

// Holds previews to about 30 a second. At 60 fps, with a preview at 0 ms, the picture at 16.7 ms
// is refused and the one at 33.3 ms is due. With no earlier time the answer is yes; with a failed
// lock it is no.
bool preview_due(NativeMp4State& state, bool force) {
  if (force) return true;
  auto r = state.last_preview_at.with([](std::optional<std::chrono::steady_clock::time_point>& t) {
    if (!t) return true;
    return tft_clock().now() - *t >= 33ms;
  });
  return r.value_or(false);
}

// Hands the worker a ready file for its next run. Absent, blank or refused text clears a path
// handed over earlier rather than leaving it in place.
void set_pending_playback_path(NativeMp4State& state, std::optional<std::string_view> text) {
  std::optional<fs::path> path;
  if (text) {
    const std::string_view trimmed = trim_unicode_whitespace(*text);
    if (!trimmed.empty()) {
      std::error_code ec;
      // A link, folder or device is refused: ffmpeg gets only plain files.
      const fs::file_status st = fs::symlink_status(fs::path(trimmed), ec);
      if (!ec && fs::is_regular_file(st)) {
        // Made absolute here because ffmpeg is started with the temporary folder as its working
        // directory, where a relative path would point elsewhere. The normal form then folds "."
        // and ".." by text, so /a/./b/../c.mp4 becomes /a/c.mp4.
        fs::path abs = fs::absolute(fs::path(trimmed), ec);
        if (!ec) path = abs.lexically_normal();
      }
    }
  }
  (void)state.pending_playback_path.with([&](std::optional<fs::path>& p) { p = std::move(path); });
}

// Ends playback in a fixed order: active is cleared and the generation raised before the child is
// killed. The worker's read then fails on a run that is no longer current, which it treats as an
// ordinary end with no log entry and no pause.
void stop_native_mp4(NativeMp4State& state) {
  state.active.store(false);
  state.changed.ring();
  // Receives the old patches so that their pixel buffers are released outside the lock.
  std::vector<WidgetPatch> dropped;
  (void)state.widget_patches.with([&](std::vector<WidgetPatch>& p) { dropped = std::exchange(p, {}); });
  (void)state.pending_playback_path.with([](std::optional<fs::path>& p) { p.reset(); });
  state.overlay_in_use.store(false);
  state.patches_in_worker.store(false);
  if (!state.overlay_path.empty()) ::unlink(state.overlay_path.c_str());
  set_preview_enabled(state, false);
  // Clearing active alone would not do: if a start sets it again before the worker looks, the
  // changed number still ends the old run.
  state.generation.fetch_add(1);
  replace_ffmpeg_child(state, std::nullopt);
}

// ---- ffmpeg command ----

namespace {

// "1.5e-05" -> "0.000015": the digits of the shortest form, placed.
std::string without_exponent(const std::string& text) {
  // Text without an exponent is already in plain form and is returned as it is.
  const auto e = text.find_first_of("eE");
  if (e == std::string::npos) return text;
  const bool negative = text[0] == '-';
  const std::string mantissa = text.substr(negative ? 1 : 0, e - (negative ? 1 : 0));
  const int exponent = std::stoi(text.substr(e + 1));
  std::string digits = mantissa;
  // The number of digits standing before the decimal point. For "1.5e-05" the dot gives 1 and the
  // exponent moves it to -4, so four zeros go between "0." and the digits 15.
  long point = static_cast<long>(mantissa.size());
  if (auto dot = mantissa.find('.'); dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<long>(dot);
  }
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (point >= static_cast<long>(digits.size())) {
    // The point lies at or past the last digit, so zeros fill the gap: "2e+20" has the digit 2 and
    // point 21, which adds 20 zeros.
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: "1.25e1" gives digits 125 and point 2, hence 12.5.
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." +
          digits.substr(static_cast<std::size_t>(point));
  }
  while (out.size() > 1 && out[0] == '0' && out[1] != '.') out.erase(0, 1);
  return (negative ? "-" : "") + out;
}

// Builds the last link of the graph, from the pad named by label to [out]. The turn comes after
// crop and overlay, so those work in the clip's own orientation. A rotation other than 90, 180 or
// 270 leaves the picture unturned.
std::string rotation_tail(std::uint32_t rotation, std::string_view label, std::string_view pixels) {
  switch (rotation) {
    case 90:
      return fmt::format("[{}]transpose=1,format={}[out]", label, pixels);
    case 180:
      // Two clockwise quarter turns make the half turn.
      return fmt::format("[{}]transpose=1,transpose=1,format={}[out]", label, pixels);
    case 270:
      return fmt::format("[{}]transpose=2,format={}[out]", label, pixels);
    default:
      return fmt::format("[{}]format={}[out]", label, pixels);
  }
}

// The BGR order applies to raw output alone; for MJPEG the encoder is given its own pixel format
// in the arguments.
std::string_view output_pixels(const NativeFfmpegRequest& q) { return q.bgr && !q.mjpeg ? "bgr24" : "rgb24"; }

bool swaps_sides(std::uint32_t rotation) { return rotation == 90 || rotation == 270; }

}  // namespace

// fmt writes a small float such as 0.00001 as "1e-05"; the graph gets it as "0.00001".
std::string format_graph_number(float value) { return without_exponent(fmt::format("{}", value)); }

// Builds one of three graphs, each ending in [ov]: the clip passed through, the clip scaled to
// cover and cropped, or the clip placed on a black background. The shared end then adds the
// widgets, if there are any, and the turn.
std::string native_mp4_filter_graph(const NativeFfmpegRequest& q) {
  // W and H are the size before the turn. For a 320x480 screen at 90 degrees the graph works on
  // 480x320 and the final transpose makes it 320x480.
  const std::uint32_t W = swaps_sides(q.rotation) ? q.height : q.width;
  const std::uint32_t H = swaps_sides(q.rotation) ? q.width : q.height;
  const CropViewport c = clamp_crop(q.crop);
  const bool overlay = q.overlay.has_value();
  // With an overlay the tail has to start from the blended picture [comp]; without one it starts
  // from [ov] directly.
  const std::string tail = rotation_tail(q.rotation, overlay ? "comp" : "ov", output_pixels(q));
  // The canvas is premultiplied by alpha (painted over transparent black),
  // so the overlay must blend it as such: the straight default would darken
  // every half-transparent widget pixel a second time.
  const std::string end =
      overlay
          ? fmt::format("[1:v]format=rgba[wid];[ov][wid]overlay=0:0:format=auto:alpha=premultiplied[comp];{}",
                        tail)
          : tail;
  // Small remainders from the front end's arithmetic count as no crop, so a scale of 1.0005 still
  // takes one of the two cheaper graphs.
  const bool identity = std::fabs(double{c.scale} - 1.0) < 0.001 && std::fabs(double{c.offset_x}) < 0.001 &&
                        std::fabs(double{c.offset_y}) < 0.001;
  // The clip already has the wanted size, so it is passed on with no scaling. Without a known
  // source size the scaling graph below is used instead.
  if (identity && q.source_size && q.source_size->first == W && q.source_size->second == H)
    return fmt::format("{}null[ov];{}", "[0:v]", end);
  // Scales by the larger of the two ratios so that the clip covers the screen, then cuts the
  // middle out. A 640x480 clip for 160x240 has ratios 0.25 and 0.5; 0.5 gives 320x240, cropped to
  // 160x240. The commas inside max() are escaped because a bare comma would end the filter.
  if (identity)
    return fmt::format(
               "{0}scale=w=max(2\\,trunc(iw*max({1}/iw\\,{2}/ih))):h=max(2\\,trunc(ih*max({1}/iw\\,{2}/ih))):"
               "flags=lanczos,crop={1}:{2}[ov]",
               "[0:v]", W, H) +
           ";" + end;
  const std::string S = format_graph_number(c.scale);
  const std::string DX = format_graph_number(c.offset_x);
  const std::string DY = format_graph_number(c.offset_y);
  // The same covering ratio times the user's scale, with no crop: the overlay onto the background
  // cuts off what hangs over and leaves black where the picture is too small.
  const std::string fg = fmt::format(
      "{0}scale=w=max(2\\,trunc(iw*max({1}/iw\\,{2}/ih)*{3})):h=max(2\\,trunc(ih*max({1}/iw\\,{2}/ih)*{3})):"
      "flags=lanczos[fg]",
      "[0:v]", W, H, S);
  // The background runs at the output rate: at its default 25 fps the
  // overlay would emit 25 pictures a second whatever the clip's rate.
  const std::string bg = fmt::format("color=c=black:s={}x{}:r={}[bg]", W, H, q.fps);
  // Centres the picture, then moves it by the offset times half of what hangs over. With W 320 and
  // w 480, offset 0 puts x at -80, 1 at 0 and -1 at -160, so an edge is never pulled into view.
  // When nothing hangs over, max() gives 0 and the offset has no effect.
  const std::string place =
      fmt::format("[bg][fg]overlay=x=({0}-w)/2+{1}*max(0\\,(w-{0})/2):y=({2}-h)/2+{3}*max(0\\,(h-{2})/2)[ov]",
                  W, DX, H, DY);
  return fg + ";" + bg + ";" + place + ";" + end;
}

// The order of the list matters: ffmpeg applies options to the next input or output named after
// them, so each input's options must stand before its own "-i" and the output's after the last
// one.
std::vector<std::string> native_mp4_ffmpeg_args(const NativeFfmpegRequest& q) {
  // Needed again here for the overlay input: raw RGBA has no header, so the size given to ffmpeg
  // must equal the canvas that write_widget_overlay paints, or the rows would shift.
  const std::uint32_t W = swaps_sides(q.rotation) ? q.height : q.width;
  const std::uint32_t H = swaps_sides(q.rotation) ? q.width : q.height;
  const std::string fps = std::to_string(q.fps);
  // No "-re": the worker reads each picture at its time and ffmpeg, its
  // output pipe full, waits in its write instead of waking every 10 ms.
  std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-nostdin", "-probesize", "2097152",
                                "-analyzeduration", "200000"};
  // One thread where one keeps pace with ease: ffmpeg's default (a decoding
  // thread a core and the filters' own) about doubles the work of a small
  // clip in waking and handing over.
  const bool one_thread =
      std::uint64_t{W} * H * std::max<std::uint32_t>(q.fps, 30) <= NATIVE_ONE_THREAD_PIXELS_PER_SECOND;
  // Standing before the first "-i", this "-threads" limits the clip's decoder. The encoder needs
  // its own, given again with the MJPEG output below.
  if (one_thread) a.insert(a.end(), {"-threads", "1", "-filter_complex_threads", "1"});
  // The clip is looped without end, so an end of the output means that ffmpeg died or was killed,
  // not that the clip ran out.
  a.insert(a.end(), {"-stream_loop", "-1", "-i", ffmpeg_file_arg(simplify_verbatim_path(q.clip)), "-an", "-sn"});
  // Unbuffered: a canvas that fits ffmpeg's read buffer would otherwise be
  // looped from that buffer and a rewritten overlay never shown.
  if (q.overlay)
    a.insert(a.end(), {"-avioflags", "direct", "-f", "rawvideo", "-pix_fmt", "rgba", "-video_size",
                       fmt::format("{}x{}", W, H), "-framerate", fps, "-stream_loop", "-1", "-i",
                       ffmpeg_file_arg(simplify_verbatim_path(*q.overlay))});
  // The output rate is the one the worker paces by, so picture n belongs at n / fps seconds.
  // Flushing each packet lets a picture reach the pipe as soon as it is ready.
  a.insert(a.end(), {"-filter_complex", native_mp4_filter_graph(q), "-map", "[out]", "-r", fps,
                     "-flush_packets", "1"});
  if (q.mjpeg) {
    // Best quality with no limit on size, so a detailed picture can exceed what a screen takes;
    // the worker encodes such a picture again.
    a.insert(a.end(), {"-c:v", "mjpeg", "-q:v", "1", "-pix_fmt", "yuvj420p"});
    if (one_thread) a.insert(a.end(), {"-threads", "1"});
    a.insert(a.end(), {"-f", "image2pipe"});
  } else {
    // Raw pictures follow each other with nothing between them; the reader separates them purely
    // by counting width x height x 3 bytes.
    a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", std::string(output_pixels(q))});
  }
  a.push_back("-");
  return a;
}

// Reads ffmpeg's error output and throws it away. If nobody read it, a full pipe would block
// ffmpeg in its write and the pictures would stop. The loop ends when the last writer closes the
// pipe.
void drain_ffmpeg_stderr(UniqueFd fd) {
  try {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  } catch (...) {
  }
}

namespace {

// The copy gets a number of 3 or more, clear of the standard streams, and is closed on exec so
// that a later child does not inherit it. A negative input gives an empty UniqueFd.
UniqueFd dup_fd(int fd) { return UniqueFd(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

// Brings the request into range, starts ffmpeg and returns it with a descriptor for its pictures.
// A failure after the start drops the process record, which also ends the process.
Result<NativeFfmpegProcess> build_native_mp4_ffmpeg_command(const AppHandlePtr& app, NativeFfmpegRequest q) {
  auto tool = resolve_bundled_tool(app, "ffmpeg");
  if (!tool) return fail(tool.error());
  q.clip = simplify_verbatim_path(q.clip);
  q.width = std::max<std::uint32_t>(q.width, 1);
  q.height = std::max<std::uint32_t>(q.height, 1);
  q.fps = std::clamp<std::uint32_t>(q.fps, 1, NATIVE_FPS_MAX);
  q.crop = clamp_crop(q.crop);
  // The probe only serves to find a clip that needs no scaling. If it fails or lacks one side, the
  // run goes on and the graph scales.
  if (auto probe = probe_media(app, q.clip); probe && probe->width && probe->height)
    q.source_size = std::pair{*probe->width, *probe->height};

  SpawnOptions opt;
  opt.program = simplify_verbatim_path(*tool);
  opt.args = native_mp4_ffmpeg_args(q);
  std::error_code ec;
  // Without a temporary folder the working directory is left unset and the start is still tried.
  fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) opt.cwd = tmp;
  opt.capture_stdout = true;
  opt.capture_stderr = true;
  auto started = ChildProcess::start(opt);
  if (!started) return fail(fmt::format("无法启动 ffmpeg 解码: {}", started.error()));
  NativeFfmpegProcess process{std::move(*started), UniqueFd()};
  // Our own descriptors: the process record may be dropped by a command on
  // another thread while the worker still reads.
  process.stdout_fd = dup_fd(process.child.stdout_fd());
  // The draining thread is detached and owns this copy, so it can go on reading after the process
  // record is gone.
  UniqueFd err = dup_fd(process.child.stderr_fd());
  if (!process.stdout_fd || !err) return fail(fmt::format("无法启动 ffmpeg 解码: {}", last_os_error_text()));
  try {
    std::thread(drain_ffmpeg_stderr, std::move(err)).detach();
  } catch (const std::system_error&) {
    // No reader for its error output: better no run than a stalled one.
    return fail("无法启动 ffmpeg 解码: failed to spawn thread");
  }
  return process;
}

// ---- JPEG fitting ----

Result<std::vector<std::uint8_t>> fit_jpeg_under_cap(std::span<const std::uint8_t> jpeg, int& quality_hint) {
  // Decodes once, then encodes the same pixels at falling quality until the result fits, so the
  // tries do not add up their losses.
  std::vector<std::uint8_t> rgb;
  auto size = decode_jpeg_pixels(jpeg, PixelLayout::Rgb, rgb);
  if (!size) return fail(size.error());
  // Holds the size of the latest try, which is the one at the lowest quality when the error below
  // reports it.
  std::size_t smallest = 0;
  // From a hint of 90 the tries are 90, 80 and so on down to 10; the next step, 0, ends the loop.
  // The quality that fits is written back to the hint, so the next large picture starts there
  // instead of repeating the failed steps.
  for (int q = std::clamp(quality_hint, 5, 90); q >= 5; q -= 10) {
    auto out = encode_rgb_jpeg(rgb, size->width, size->height, q);
    if (!out) return fail("MJPEG 重新编码失败");
    if (out->size() <= MJPEG_MAX_FRAME_BYTES) {
      quality_hint = q;
      return out;
    }
    smallest = out->size();
  }
  return fail(fmt::format("MJPEG 超过协议上限: {} > {}", smallest, MJPEG_MAX_FRAME_BYTES));
}

// How much may pile up without a complete picture before the reader gives up on it: two raw
// pictures, but at least the fixed limit. For 480x480 the two raw pictures come to 1,382,400
// bytes.
std::size_t native_mjpeg_discard_limit(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t two_raw = std::uint64_t{width} * height * 3 * 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(MJPEG_DISCARD_LIMIT, two_raw));
}

// ---- logging ----

namespace {

// Allocated once and not freed, so no destructor at program exit can take the set away from a
// worker that still logs.
Guarded<std::set<std::string>>& LOGGED_NATIVE_STAGES() {
  static auto* g = new Guarded<std::set<std::string>>();
  return *g;
}

}  // namespace

// Logs the first message of each stage for the life of the process; later ones are dropped even if
// their text differs. A caller that wants one message per clip puts the clip name into the stage.
void log_native_mp4_error(const std::string& stage, const std::string& message) {
  (void)LOGGED_NATIVE_STAGES().with([&](std::set<std::string>& seen) {
    if (!seen.insert(stage).second) return;
    log_warn(LOG_TARGET_TFT_MP4_NATIVE, "{}", message);
  });
}

// ---- widget overlay ----

std::vector<WidgetPatch> convert_widget_patches(const std::vector<WidgetPatchDto>& patches) {
  // Keeps the given order, which matters because later patches are painted over earlier ones. A
  // patch with an empty side or too few bytes is left out without an error.
  std::vector<WidgetPatch> out;
  for (const auto& p : patches) {
    if (p.width == 0 || p.height == 0) continue;
    // Worked out in 64 bits so that large sides cannot wrap to a small number. A 10x4 patch needs
    // 160 bytes; a longer buffer is cut to that below.
    const std::uint64_t need = std::uint64_t{p.width} * p.height * 4;
    if (p.rgba.size() < need) continue;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.rgba.data());
    WidgetPatch w;
    w.rgba = std::make_shared<const std::vector<std::uint8_t>>(bytes, bytes + need);
    w.x = p.x;
    w.y = p.y;
    w.width = p.width;
    w.height = p.height;
    out.push_back(std::move(w));
  }
  return out;
}

std::vector<std::uint8_t> paint_widget_canvas(const std::vector<WidgetPatch>& patches, std::uint32_t W,
                                              std::uint32_t H) {
  // All zero means transparent black. Painting straight colours over it gives a canvas
  // premultiplied by alpha, which both ways of blending rely on.
  std::vector<std::uint8_t> canvas(static_cast<std::size_t>(std::uint64_t{W} * H * 4), 0);
  for (const auto& p : patches) {
    if (!p.rgba) continue;
    const std::vector<std::uint8_t>& src = *p.rgba;
    for (std::uint32_t r = 0; r < p.height; ++r) {
      // The signed 64-bit sum keeps negative positions right: with y = -2, rows 0 and 1 are
      // skipped and row 2 lands on canvas row 0.
      const std::int64_t Y = std::int64_t{p.y} + r;
      if (Y < 0) continue;
      // Later rows lie further down still, so the patch is finished; the column test below ends a
      // row in the same way.
      if (Y >= H) break;
      for (std::uint32_t c = 0; c < p.width; ++c) {
        const std::int64_t X = std::int64_t{p.x} + c;
        if (X < 0) continue;
        if (X >= W) break;
        const std::size_t si = (std::size_t{r} * p.width + c) * 4;
        // The buffer length is checked here too, since this function takes any patch list and not
        // just one from convert_widget_patches.
        if (si + 3 >= src.size()) break;
        std::uint8_t* d = &canvas[(static_cast<std::size_t>(Y) * W + static_cast<std::size_t>(X)) * 4];
        const unsigned A = src[si + 3];
        if (A == 0) continue;
        if (A == 255) {
          d[0] = src[si];
          d[1] = src[si + 1];
          d[2] = src[si + 2];
          d[3] = 255;
          continue;
        }
        // Source over what is there: value 200 at alpha 128 on an empty canvas stores 100, already
        // weighted by its alpha. A second layer of alpha 128 raises the alpha to 128 + 128 * 127 /
        // 255 = 191.
        for (int k = 0; k < 3; ++k)
          d[k] = static_cast<std::uint8_t>((src[si + k] * A + d[k] * (255 - A)) / 255);
        d[3] = static_cast<std::uint8_t>(A + d[3] * (255 - A) / 255);
      }
    }
  }
  return canvas;
}

// Paints the current patches and writes them over the overlay file, returning its path. The worker
// calls it before starting ffmpeg, and store_widget_patches calls it while a clip is running.
Result<std::string> write_widget_overlay(NativeMp4State& state) {
  std::uint32_t W = state.overlay_width.load();
  std::uint32_t H = state.overlay_height.load();
  // The worker stores the size when it prepares a run, so before the first one there is nothing to
  // paint for.
  if (W == 0 || H == 0) return fail("overlay 缓冲尺寸未就绪");
  // The stored size is the screen's. The canvas is laid under the turn, so its sides change places
  // for 90 and 270, as they do in the ffmpeg arguments.
  if (swaps_sides(state.paint_rotate.load())) std::swap(W, H);
  // Copied under the lock and painted outside it. The copy shares the pixel buffers, so it stays
  // cheap.
  auto patches = state.widget_patches.with([](std::vector<WidgetPatch>& p) { return p; });
  if (!patches) return fail(fmt::format("lock: {}", patches.error()));
  const std::vector<std::uint8_t> canvas = paint_widget_canvas(*patches, W, H);

  const fs::path path(state.overlay_path);
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  // Never through a link someone planted, never world-readable; not
  // truncated on open, so a reading ffmpeg never meets a short file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(fmt::format("写 overlay 失败: {}", last_os_error_text()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fmt::format("写 overlay 失败: {}", last_os_error_text()));
  // O_CREAT leaves an existing file with its own type and owner, so both are checked on the opened
  // descriptor: a device or another user's file is refused before a byte is written.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return fail(fmt::format("写 overlay 失败: {}", os_error_text(EPERM)));
  if (::lseek(fd.get(), 0, SEEK_SET) < 0)
    return fail(fmt::format("seek overlay 失败: {}", last_os_error_text()));
  // Written into the same file on purpose: a running ffmpeg holds it open and loops over it, and
  // would not notice a new file put in its place.
  if (auto w = write_fd_all(fd.get(),
                            std::string_view(reinterpret_cast<const char*>(canvas.data()), canvas.size()));
      !w)
    return fail(fmt::format("写 overlay 失败: {}", w.error()));
  // A canvas smaller than an earlier one: the old tail would be read as an
  // extra, partial picture. The whole new canvas is already in place.
  if (static_cast<std::uint64_t>(st.st_size) > canvas.size()) {
    if (::ftruncate(fd.get(), static_cast<off_t>(canvas.size())) != 0)
      return fail(fmt::format("写 overlay 失败: {}", last_os_error_text()));
  }
  return state.overlay_path;
}

// Replaces the widgets, then picks the cheapest way to show them: the worker's own blending, a
// rewrite of the overlay file, or a new ffmpeg when the overlay input has to appear or go.
void store_widget_patches(NativeMp4State& state, std::vector<WidgetPatch> patches) {
  // Read before the swap, after which patches holds the old list. That list is released when the
  // function returns, outside the lock.
  const bool wanted = !patches.empty();
  (void)state.widget_patches.with([&](std::vector<WidgetPatch>& stored) { std::swap(stored, patches); });
  // Raised after the new patches are stored. The worker reads the number first and the patches
  // second, so it may rebuild once too often but cannot keep old patches under the new number.
  state.patches_version.fetch_add(1);
  if (!wanted) ::unlink(state.overlay_path.c_str());
  // The worker lays them over its next picture: nothing to write or restart.
  if (state.patches_in_worker.load()) return;
  // Before the first run the canvas size is unknown; the run writes it.
  if (wanted) (void)write_widget_overlay(state);
  // The overlay input is part of ffmpeg's command line, so a restart is needed when widgets first
  // appear or the last one goes. From one set of widgets to another the rewritten file is enough.
  if (wanted != state.overlay_in_use.load()) {
    state.generation.fetch_add(1);
    replace_ffmpeg_child(state, std::nullopt);
  }
}

// Prepares the widgets for blending onto finished pictures: turned to the screen, in the picture's
// byte order, with a list of the stretches that hold anything. The cost of the turn is paid once
// per change, not once per picture.
PatchLayer build_patch_layer(const std::vector<WidgetPatch>& patches, std::uint32_t width, std::uint32_t height,
                             std::uint32_t rotation, bool bgr) {
  PatchLayer layer;
  if (patches.empty() || width == 0 || height == 0) return layer;
  // The canvas is painted as the clip is before it is turned to the screen.
  const bool swapped = swaps_sides(rotation);
  const std::uint32_t cw = swapped ? height : width;
  const std::uint32_t ch = swapped ? width : height;
  const std::vector<std::uint8_t> canvas = paint_widget_canvas(patches, cw, ch);
  layer.width = width;
  layer.height = height;
  layer.rgba.assign(canvas.size(), 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The canvas pixel that lands on (x, y): transpose=1 turns clockwise,
      // transpose=2 anticlockwise, 180 is both flips.
      std::uint32_t cx = x, cy = y;
      // On a screen 2 wide and 3 high the canvas is 3x2. At 90 degrees screen pixel (0, 0) takes
      // canvas pixel (0, 1), the bottom left corner, which a clockwise turn brings to the top
      // left.
      if (rotation == 90) {
        cx = y;
        cy = ch - 1 - x;
      } else if (rotation == 180) {
        cx = cw - 1 - x;
        cy = ch - 1 - y;
      } else if (rotation == 270) {
        // On the same 2x3 screen pixel (0, 0) takes canvas pixel (2, 0), the top right corner.
        cx = cw - 1 - y;
        cy = x;
      }
      const std::uint8_t* c = &canvas[(std::size_t{cy} * cw + cx) * 4];
      // Transparent pixels join no run, so blending does not touch them at all.
      if (c[3] == 0) continue;
      std::uint8_t* d = &layer.rgba[(std::size_t{y} * width + x) * 4];
      // Red and blue are exchanged here once, so blend_patch_layer can treat both byte orders
      // alike.
      d[0] = bgr ? c[2] : c[0];
      d[1] = c[1];
      d[2] = bgr ? c[0] : c[2];
      d[3] = c[3];
      // Neighbouring pixels of one row share a run whose end is exclusive: columns 3, 4 and 7 give
      // the runs 3..5 and 7..8.
      if (!layer.runs.empty() && layer.runs.back().y == y && layer.runs.back().end == x)
        layer.runs.back().end = x + 1;
      else
        layer.runs.push_back({y, x, x + 1});
    }
  }
  // Patches that lie wholly off the canvas or are fully transparent give the same empty layer as
  // no patches.
  if (layer.runs.empty()) return PatchLayer{};
  return layer;
}

// Changes the picture in place. One shorter than the layer's size is left as it is, since the runs
// would reach past its end.
void blend_patch_layer(const PatchLayer& layer, std::span<std::uint8_t> picture) {
  if (layer.empty() || picture.size() < std::size_t{layer.width} * layer.height * 3) return;
  for (const PatchLayer::Run& run : layer.runs) {
    // One pixel index serves both buffers: times 4 in the RGBA layer and times 3 in the picture.
    const std::size_t at = std::size_t{run.y} * layer.width + run.first;
    const std::uint8_t* c = &layer.rgba[at * 4];
    std::uint8_t* d = &picture[at * 3];
    for (std::uint32_t x = run.first; x < run.end; ++x, c += 4, d += 3) {
      // The layer colour is already weighted: 100 at alpha 128 over 200 gives 100 + (200 * 127 +
      // 127) / 255 = 200, as a half-transparent 200 over 200 should. Adding 127 rounds to the
      // nearest value, and the limit of 255 catches rounding above white.
      const unsigned A = c[3];
      if (A == 255) {
        d[0] = c[0];
        d[1] = c[1];
        d[2] = c[2];
        continue;
      }
      // Over a premultiplied canvas: its colour plus what it lets through.
      for (int k = 0; k < 3; ++k)
        d[k] = static_cast<std::uint8_t>(std::min(255u, c[k] + (d[k] * (255 - A) + 127) / 255));
    }
  }
}

// ---- worker ----

namespace {

// The limit is tested by division before multiplying, as the product itself would already have
// wrapped. The test for 0 keeps that division valid.
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

void pause(std::chrono::nanoseconds d) { tft_clock().sleep_for(d); }

// The settings of one ffmpeg process, read once and kept for its whole life. A change made
// meanwhile shows up as a new generation and ends the run.
struct RunValues {
  std::uint64_t generation = 0;
  SessionFormat format{};
  std::uint32_t rotation = 0;
  std::uint32_t fps = NATIVE_FPS_DEFAULT;
  std::string clip_name;
  fs::path clip_path;
  bool mjpeg = false;
  bool bgr = false;
};

// The pipe holds a whole raw picture (up to the unprivileged limit): ffmpeg
// writes it in one go and sleeps, instead of waking for every 64 kB read.
void widen_pipe(int fd, std::size_t picture_bytes) {
  // A 480x480 picture of 691,200 bytes fits whole; larger ones are held to 1 MiB. The result is
  // ignored because a smaller pipe merely costs more wake-ups.
  constexpr std::size_t most = 1u << 20;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(std::min(picture_bytes, most)));
}

// Does all its work on the one thread that calls run(). It keeps references to what it is given,
// so the caller must hold those objects until run() returns; its buffers and the remembered clip
// path carry over from one run to the next.
class NativeWorker {
 public:
  NativeWorker(const AppHandlePtr& app, const std::string& key, const SessionFormatReader& reader,
               std::atomic<bool>& stop, OutgoingFrameSlot& slot, NativeMp4State& state)
      : app_(app), key_(key), reader_(reader), stop_(stop), slot_(slot), state_(state) {}

  void run() {
    while (!stop_.load()) pass();
  }

 private:
  // Ended means that a command wanted the run over, and the next one starts at once. ReadFailure
  // leads to a wait, so a clip that fails immediately does not start ffmpeg in a tight loop.
  enum class LoopEnd { Ended, ReadFailure };

  bool current(const RunValues& run) const {
    return state_.generation.load() == run.generation && state_.active.load() && !stop_.load();
  }

  void pass() {
    // The idle wait is no schedule: it stays off the session clock, which
    // the sender's own pacing reads. A start or the stop rings.
    const std::uint64_t seen = state_.changed.rings();
    // The ring count was read before this test, so a start that rings between the test and the
    // wait is not slept through.
    if (!state_.active.load()) {
      if (!stop_.load()) real_clock().wait_for_ring(state_.changed, seen, Clock::TimePoint::max());
      return;
    }
    RunValues run;
    // Recorded first: a command stores its values before it adds 1, so a
    // change landing while the values are read still ends this run.
    run.generation = state_.generation.load();
    // There may be no reader, or no agreed format yet; the pass then ends and the next one asks
    // again after 20 ms.
    auto format = reader_ ? reader_() : std::nullopt;
    if (!format) return pause(20ms);
    run.format = *format;
    run.format.width = std::max<std::uint32_t>(run.format.width, 1);
    run.format.height = std::max<std::uint32_t>(run.format.height, 1);
    run.mjpeg = run.format.format == TftPixelFormat::Jpeg;
    run.bgr = run.format.format == TftPixelFormat::Rgb888 && run.format.rgb888_bgr;
    // A failed lock reads as an empty name and is tried again in the same way.
    run.clip_name = state_.clip_name.with([](std::string& n) { return n; }).value_or(std::string());
    if (run.clip_name.empty()) return pause(20ms);
    run.rotation = state_.paint_rotate.load();
    run.fps = std::clamp<std::uint32_t>(state_.fps.load(), 1, NATIVE_FPS_MAX);

    // Taken out of the state, so one handed path starts one run. Later runs of the same clip name
    // find it in the memo.
    std::optional<fs::path> handed =
        state_.pending_playback_path
            .with([](std::optional<fs::path>& p) { return std::exchange(p, std::nullopt); })
            .value_or(std::nullopt);
    if (handed) {
      run.clip_path = *handed;
      memo_ = std::pair{run.clip_name, *handed};
    } else if (memo_ && memo_->first == run.clip_name) {
      // A restart for a new crop, rate or widget set keeps the file already found and skips the
      // preparation.
      run.clip_path = memo_->second;
    } else {
      auto prepared = prepare_theme_clip_by_name(app_, run.clip_name, run.format.width, run.format.height);
      if (!prepared) {
        log_native_mp4_error("prepare:" + run.clip_name, fmt::format("[tft-mp4-native] 解析路径失败 {}: {}",
                                                                     run.clip_name, prepared.error()));
        memo_.reset();
        return pause(400ms);
      }
      run.clip_path = *prepared;
      memo_ = std::pair{run.clip_name, *prepared};
    }

    if (!run.mjpeg)
      rgb_.resize(static_cast<std::size_t>(std::uint64_t{run.format.width} * run.format.height * 3), 0);
    // These must be stored before the overlay is written below, because write_widget_overlay takes
    // its canvas size from them.
    state_.overlay_width.store(run.format.width);
    state_.overlay_height.store(run.format.height);
    // On the raw roads the patches are laid here, over each picture read.
    state_.patches_in_worker.store(!run.mjpeg);
    // The size, rotation or byte order may differ in this run although the patches did not change,
    // so the layer has to be built again.
    layer_version_.reset();

    std::optional<fs::path> overlay;
    const bool has_patches =
        !state_.widget_patches.with([](std::vector<WidgetPatch>& p) { return p.empty(); }).value_or(true);
    // ffmpeg opens the file as it starts, so the canvas must be on disk by then. If writing fails
    // the clip plays without its widgets.
    if (run.mjpeg && has_patches) {
      auto written = write_widget_overlay(state_);
      if (written)
        overlay = fs::path(*written);
      else
        log_native_mp4_error("overlay_write",
                             fmt::format("[tft-mp4-native] 写控件 overlay 失败: {}", written.error()));
    }
    NativeFfmpegRequest request;
    request.clip = run.clip_path;
    request.width = run.format.width;
    request.height = run.format.height;
    request.rotation = run.rotation;
    request.fps = run.fps;
    request.crop = clamp_crop(state_.crop.with([](CropViewport& c) { return c; }).value_or(CropViewport{}));
    request.mjpeg = run.mjpeg;
    request.bgr = run.bgr;
    request.overlay = overlay;
    auto process = build_native_mp4_ffmpeg_command(app_, request);
    if (!process) {
      log_native_mp4_error("spawn", fmt::format("[tft-mp4-native] ffmpeg 启动失败: {}", process.error()));
      state_.overlay_in_use.store(false);
      return pause(300ms);
    }
    // Records whether this command line has the overlay input; store_widget_patches compares it
    // with what it needs to decide on a restart.
    state_.overlay_in_use.store(overlay.has_value());
    // This descriptor is a copy of its own, so it stays valid when another thread takes the child
    // record away.
    UniqueFd out = std::move(process->stdout_fd);
    if (!run.mjpeg) widen_pipe(out.get(), rgb_.size());
    replace_ffmpeg_child(state_, std::move(process->child));
    // A command that came while ffmpeg was starting could only kill the child stored before this
    // one. Checking again after storing catches that case; without it the outdated process would
    // play on until the next check.
    if (!current(run)) {
      replace_ffmpeg_child(state_, std::nullopt);
      return;
    }
    const LoopEnd end = frame_loop(run, out.get());
    replace_ffmpeg_child(state_, std::nullopt);
    if (end == LoopEnd::ReadFailure) pause(200ms);
  }

  // ---- reading ----

  Status read_some(int fd, std::uint8_t* into, std::size_t want, std::size_t& got) {
    // One read with interruptions hidden. Success with got at 0 means the end of the stream, which
    // the callers turn into their own error.
    for (;;) {
      const ssize_t n = ::read(fd, into, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(fmt::format("stdout 读取失败: {}", last_os_error_text()));
      got = static_cast<std::size_t>(n);
      return {};
    }
  }

  // One complete JPEG picture out of the stream.
  Result<std::vector<std::uint8_t>> next_jpeg(int fd, std::size_t discard_limit) {
    for (;;) {
      if (buffer_.size() >= 2 && !start_found_) {
        std::size_t p = 0;
        bool found = false;
        // Drops whatever lies before the start marker FF D8, so the buffer begins with a picture
        // from here on.
        for (; p + 1 < buffer_.size(); ++p)
          if (buffer_[p] == 0xFF && buffer_[p + 1] == 0xD8) {
            found = true;
            break;
          }
        if (found) {
          if (p > 0) buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(p));
          start_found_ = true;
          end_scan_ = 2;
        }
      }
      if (start_found_ && buffer_.size() >= 4) {
        // The end search resumes where the last one stopped.
        std::size_t q = std::max<std::size_t>(end_scan_, 2);
        for (; q + 1 < buffer_.size(); ++q)
          if (buffer_[q] == 0xFF && buffer_[q + 1] == 0xD9) {
            std::vector<std::uint8_t> picture(buffer_.begin(),
                                              buffer_.begin() + static_cast<std::ptrdiff_t>(q + 2));
            // Bytes after the end marker belong to the next picture and stay. If a read brought
            // several pictures, the next calls answer without reading.
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(q + 2));
            start_found_ = false;
            end_scan_ = 2;
            return picture;
          }
        end_scan_ = q;
      }
      const std::size_t old = buffer_.size();
      // The buffer grows by a full chunk for the read and is cut back to what came, so its size is
      // the count of real bytes whenever it is searched.
      buffer_.resize(old + MJPEG_READ_CHUNK);
      std::size_t got = 0;
      if (auto r = read_some(fd, buffer_.data() + old, MJPEG_READ_CHUNK, got); !r) {
        buffer_.resize(old);
        return fail(r.error());
      }
      buffer_.resize(old + got);
      if (got == 0) return fail(fmt::format("stdout EOF（MJPEG 已缓冲 {} 字节）", buffer_.size()));
      // No end marker turned up within the limit, so everything is thrown away and the search
      // begins again at the next start marker.
      if (buffer_.size() > discard_limit) {
        buffer_.clear();
        start_found_ = false;
        end_scan_ = 2;
      }
    }
  }

  // Fills the whole buffer, however many reads that takes. Raw video has no markers, so stopping
  // short would shift every later picture in the run.
  Status next_rgb(int fd, std::vector<std::uint8_t>& into) {
    std::size_t filled = 0;
    while (filled < into.size()) {
      std::size_t got = 0;
      if (auto r = read_some(fd, into.data() + filled, into.size() - filled, got); !r) return r;
      if (got == 0) return fail(fmt::format("stdout EOF（已读 {}/{} 字节）", filled, into.size()));
      filled += got;
    }
    return {};
  }

  // Buffers of pictures the slot and the sender have let go of: the last
  // holder hands the buffer back (under the lock, so the worker's next
  // writes come after that holder's reads), and a picture costs no
  // allocation of its size.
  struct SpareBuffers {
    static constexpr std::size_t KEPT = 4;
    std::mutex mutex;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> free;
  };

  // Gives a buffer of the wanted size, reused where possible. Its old contents are not cleared, so
  // the caller has to overwrite all of it.
  std::shared_ptr<std::vector<std::uint8_t>> spare_buffer(std::size_t size) {
    std::unique_ptr<std::vector<std::uint8_t>> buffer;
    {
      std::lock_guard<std::mutex> lock(spares_->mutex);
      if (!spares_->free.empty()) {
        buffer = std::move(spares_->free.back());
        spares_->free.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique<std::vector<std::uint8_t>>();
    buffer->resize(size);
    // A picture may still sit in the slot after the worker is gone. The weak reference then yields
    // nothing and the buffer is simply freed.
    std::weak_ptr<SpareBuffers> home = spares_;
    return std::shared_ptr<std::vector<std::uint8_t>>(
        buffer.release(), [home = std::move(home)](std::vector<std::uint8_t>* bytes) {
          // Owned from the first line, so an early return frees it. As it is declared before the
          // lock, a buffer beyond the kept four is freed after the lock is released.
          std::unique_ptr<std::vector<std::uint8_t>> owned(bytes);
          auto spares = home.lock();
          if (!spares) return;
          std::lock_guard<std::mutex> lock(spares->mutex);
          // Reserved: handing back never allocates.
          if (spares->free.size() < SpareBuffers::KEPT) spares->free.push_back(std::move(owned));
        });
  }

  // The patches laid over a raw picture; the layer is built again when the
  // patches change.
  void lay_patches(const RunValues& run, std::vector<std::uint8_t>& picture) {
    // Read before the patches are copied: if they change in between, the older number is
    // remembered and the next picture builds the layer again.
    const std::uint64_t version = state_.patches_version.load();
    if (layer_version_ != version) {
      auto patches = state_.widget_patches.with([](std::vector<WidgetPatch>& p) { return p; });
      layer_ = build_patch_layer(patches.value_or(std::vector<WidgetPatch>{}), run.format.width,
                                 run.format.height, run.rotation, run.bgr);
      layer_version_ = version;
    }
    blend_patch_layer(layer_, picture);
  }

  // ---- delivery ----

  void offer_preview(const RunValues& run,
                     const std::function<std::optional<std::vector<std::uint8_t>>()>& jpeg) {
    if (!state_.preview_enabled.load()) return;
    // With no preview held the next one is due whatever the time, so the page gets a picture right
    // after previews are turned on.
    const bool empty =
        state_.preview.with([](std::optional<NativePreview>& p) { return !p; }).value_or(false);
    if (!preview_due(state_, empty)) return;
    // The callback runs only once a preview is due, so the other pictures cost no copy or JPEG
    // encoding.
    auto picture = jpeg();
    if (!picture) return;
    if (store_preview_frame(state_, seq_, run.format.width, run.format.height, std::move(*picture)) && app_) {
      Json notice = Json::object();
      notice["serialNumber"] = key_;
      notice["seq"] = seq_;
      (void)app_->emit(NATIVE_MP4_PREVIEW_EVENT, notice);
    }
  }

  // Has to run before count_frame: the index sent is that of the picture in hand, and the value 0
  // marks the start of the run's clock.
  void emit_sync(const RunValues& run) {
    const auto now = tft_clock().now();
    // The run's clock starts with its first picture: ffmpeg's start-up is no
    // part of the clip, and with "-re" it never catches up on it, so counted
    // in, every sync would place the screen that far ahead of the picture it
    // shows (seconds on a busy machine), and every deadline would lie behind.
    if (frame_index_ == 0) run_start_ = now;
    if (!state_.active.load()) return;
    // At a steady 30 fps the pictures are 33.3 ms apart, so after picture 0 the next notices go
    // out with pictures 5 and 10.
    if (frame_index_ != 0 && now - last_sync_ < 150ms) return;
    last_sync_ = now;
    if (!app_) return;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(now - run_start_);
    Json sync = Json::object();
    sync["serialNumber"] = key_;
    sync["generation"] = run.generation;
    sync["frameIndex"] = frame_index_;
    sync["fps"] = std::max<std::uint32_t>(state_.fps.load(), 1);
    // Time since the run's first picture. It keeps growing when the clip loops and does not return
    // to 0.
    sync["mediaSec"] = static_cast<double>(since.count()) / 1e9;
    (void)app_->emit(NATIVE_MP4_SYNC_EVENT, sync);
  }

  // Stops at the largest value instead of wrapping, since 0 would restart the run's clock in
  // emit_sync.
  void count_frame() {
    if (frame_index_ != std::numeric_limits<std::uint64_t>::max()) ++frame_index_;
  }

  void deliver_jpeg(const RunValues& run, std::vector<std::uint8_t> picture) {
    ++seq_;
    offer_preview(run, [&] { return std::optional(picture); });
    emit_sync(run);
    count_frame();
    // Taken before the move below, which empties the vector while the other fields are still being
    // filled in.
    const std::size_t length = picture.size();
    store_if_current(run, OutgoingFrame{std::make_shared<const std::vector<std::uint8_t>>(std::move(picture)),
                                        length, seq_, run.format.width, run.format.height,
                                        static_cast<std::uint8_t>(run.format.format)});
  }

  // `picture` holds the screen's RGB888 payload itself (`direct`) or, for
  // an RGB565 screen, the picture before packing.
  void deliver_raw(const RunValues& run, std::vector<std::uint8_t>& picture,
                   std::shared_ptr<std::vector<std::uint8_t>> direct) {
    ++seq_;
    // Done first, so both the preview and the screen show the widgets.
    lay_patches(run, picture);
    offer_preview(run, [&]() -> std::optional<std::vector<std::uint8_t>> {
      const std::vector<std::uint8_t>* rgb = &picture;
      if (run.bgr) {
        // The JPEG encoder expects RGB, so a BGR picture is exchanged in a copy; the original
        // bytes still go to the screen.
        preview_rgb_.assign(picture.begin(), picture.end());
        swap_rb_in_place(preview_rgb_);
        rgb = &preview_rgb_;
      }
      auto jpeg = encode_preview_jpeg(*rgb, run.format.width, run.format.height);
      if (!jpeg) {
        log_native_mp4_error("preview_jpeg",
                             fmt::format("[tft-mp4-native] 预览 JPEG 编码失败: {}", jpeg.error()));
        return std::nullopt;
      }
      return std::move(*jpeg);
    });
    emit_sync(run);
    count_frame();
    // An RGB565 screen: the picture is packed into a spare buffer, which the conversion sizes. A
    // failure drops this picture, but it has been counted already, so the pace holds.
    if (!direct) {
      direct = spare_buffer(0);
      if (auto packed = convert_rgb24_frame(picture, run.format.width, run.format.height, true, false, *direct);
          !packed) {
        log_native_mp4_error("rgb_convert", fmt::format("[tft-mp4-native] RGB 转换失败: {}", packed.error()));
        return;
      }
    }
    const std::size_t length = direct->size();
    store_if_current(run, OutgoingFrame{std::move(direct), length, seq_, run.format.width, run.format.height,
                                        static_cast<std::uint8_t>(run.format.format)});
  }

  // A picture read just before a stop or a new run is dropped. The check is
  // made under the slot's lock: a converter that saw the stop and stored a
  // posted picture has released that lock before, so the stop is seen here
  // too and no clip picture replaces the page's.
  void store_if_current(const RunValues& run, OutgoingFrame frame) {
    // Takes the replaced picture out of the slot. It is released after the slot's lock, so the
    // return of its buffer does not lengthen that lock.
    OutgoingFrame old;
    (void)slot_.frame.with([&](OutgoingFrame& f) {
      if (current(run)) old = std::exchange(f, std::move(frame));
    });
    slot_.stored.ring();
  }

  LoopEnd frame_loop(const RunValues& run, int fd) {
    run_start_ = tft_clock().now();
    last_sync_ = run_start_ - 1s;
    frame_index_ = 0;
    // Bytes left over from the previous ffmpeg must not run into the new stream.
    buffer_.clear();
    buffer_.reserve(MJPEG_BUFFER_INITIAL);
    start_found_ = false;
    end_scan_ = 2;
    const std::size_t discard_limit = native_mjpeg_discard_limit(run.format.width, run.format.height);
    for (;;) {
      if (stop_.load() || !state_.active.load()) return LoopEnd::Ended;
      if (state_.generation.load() != run.generation) return LoopEnd::Ended;
      if (run.mjpeg) {
        auto picture = next_jpeg(fd, discard_limit);
        // A read blocked here ends when a command kills ffmpeg; read_failed tells that case from a
        // real failure.
        if (!picture) return read_failed(run, "mjpeg_read", "MJPEG 帧读取失败", picture.error());
        if (auto valid = validate_mjpeg_frame(*picture); !valid) {
          // Over the screen's cap: re-encoded smaller instead of skipped, so
          // a detailed clip keeps its pace and a large screen shows frames.
          auto fitted = picture->size() > MJPEG_MAX_FRAME_BYTES
                            ? fit_jpeg_under_cap(*picture, refit_quality_)
                            : Result<std::vector<std::uint8_t>>(fail(valid.error()));
          if (!fitted) {
            log_native_mp4_error("mjpeg_finalize",
                                 fmt::format("[tft-mp4-native] MJPEG 成帧失败: {}", valid.error()));
            // A picture that cannot be used is neither counted nor waited for; the next one takes
            // its place in the schedule.
            continue;
          }
          log_native_mp4_error(
              "mjpeg_refit",
              fmt::format("[tft-mp4-native] MJPEG 帧超过上限，已降质重编码: {}", valid.error()));
          *picture = std::move(*fitted);
        }
        deliver_jpeg(run, std::move(*picture));
      } else {
        // An RGB888 screen's picture is read straight into the buffer sent.
        std::shared_ptr<std::vector<std::uint8_t>> direct;
        if (run.format.format != TftPixelFormat::Rgb565) direct = spare_buffer(rgb_.size());
        // The reference stays good after direct is moved into deliver_raw, because the parameter
        // there holds the buffer until the picture is stored.
        std::vector<std::uint8_t>& picture = direct ? *direct : rgb_;
        if (auto r = next_rgb(fd, picture); !r) return read_failed(run, "rgb_read", "解码帧读取失败", r.error());
        deliver_raw(run, picture, std::move(direct));
      }
      // Absolute deadlines from the run start: late pictures do not drift.
      const std::uint64_t offset_ns = mul_saturating(frame_index_, 1'000'000'000ull) / run.fps;
      const auto deadline =
          run_start_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(offset_ns, std::numeric_limits<std::int64_t>::max() / 2)));
      const auto now = tft_clock().now();
      // When the deadline has passed there is no wait, and pictures are read as fast as they come
      // until the schedule is met again.
      if (deadline > now) pause(deadline - now);
    }
  }

  // A command that kills ffmpeg looks like an end of stream to the reader. Checking the run first
  // keeps such an end out of the log and free of the pause after a failure.
  LoopEnd read_failed(const RunValues& run, const char* stage, const char* what, const std::string& text) {
    if (!current(run)) return LoopEnd::Ended;
    log_native_mp4_error(
        stage, fmt::format("[tft-mp4-native] {} file={} size={}x{} rotate={}: {}", what, run.clip_name,
                           run.format.width, run.format.height, run.rotation, text));
    return LoopEnd::ReadFailure;
  }

  const AppHandlePtr& app_;
  const std::string& key_;
  const SessionFormatReader& reader_;
  std::atomic<bool>& stop_;
  OutgoingFrameSlot& slot_;
  NativeMp4State& state_;

  // Runs on across restarts, so a new run does not repeat a number and store_preview_frame sees
  // its first picture as new.
  std::uint64_t seq_ = NATIVE_FRAME_SEQ_BASE;
  // The last clip name with the file it led to; a pass with another name does not use it.
  std::optional<std::pair<std::string, fs::path>> memo_;
  std::vector<std::uint8_t> rgb_;
  std::vector<std::uint8_t> preview_rgb_;
  std::shared_ptr<SpareBuffers> spares_ = [] {
    auto spares = std::make_shared<SpareBuffers>();
    spares->free.reserve(SpareBuffers::KEPT);
    return spares;
  }();
  PatchLayer layer_;
  // The patches version that layer_ was built from; empty forces a build at the next picture.
  std::optional<std::uint64_t> layer_version_;
  std::vector<std::uint8_t> buffer_;
  bool start_found_ = false;
  std::size_t end_scan_ = 2;
  // Carried from picture to picture and lowered as needed; nothing here raises it again.
  int refit_quality_ = 90;
  std::chrono::steady_clock::time_point run_start_{};
  std::chrono::steady_clock::time_point last_sync_{};
  std::uint64_t frame_index_ = 0;
};

}  // namespace

// The body of the worker thread; it returns when stop is set or an exception ends the work. The
// shared pointers are the caller's, so the caller has to keep them until then.
void run_native_mp4_worker(const AppHandlePtr& app, const std::string& key, const SessionFormatReader& reader,
                           const std::shared_ptr<std::atomic<bool>>& stop,
                           const std::shared_ptr<OutgoingFrameSlot>& slot,
                           const std::shared_ptr<NativeMp4State>& state) {
  // Named so that a bench or a profile tells its work from the others'.
  pthread_setname_np(pthread_self(), "zl-clip");
  // An exception that left the thread's function would end the whole program, so it is logged here
  // and playback on this screen stops instead.
  try {
    MmcssGuard guard = raise_worker_thread_priority();
    NativeWorker worker(app, key, reader, *stop, *slot, *state);
    worker.run();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_TFT_MP4_NATIVE, "[tft-mp4-native] 工作线程异常 serial={}: {}", key, e.what());
  } catch (...) {
    log_error(LOG_TARGET_TFT_MP4_NATIVE, "[tft-mp4-native] 工作线程异常 serial={}", key);
  }
  // The worker's end must not leave a process it started running.
  replace_ffmpeg_child(*state, std::nullopt);
}

}  // namespace zl
