/*
 * Takes pictures posted for a device, converts them to its screen's format and writes them over
 * USB behind a small header, repeating the last one as a keep-alive. Each device key has one
 * session, in which a converter thread fills a one-frame slot and a sender thread writes what it
 * finds there; a native MP4 worker gets the same slot. Commands look the session up under
 * SEND_SESSIONS, change its state and ring a bell. A waiting thread reads the bell's count before
 * it looks at the state. To stop, the flag is set first, then the bells ring, then the sender is
 * joined.
 */
#include "tft/tft_sender.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/logger.h"
#include "common/text.h"
#include "devices/winusb.h"
#include "system/process_priority.h"
#include "tft/tft_image.h"
#include "tft/thread_priority.h"

namespace zl {
namespace {

using namespace std::chrono_literals;

constexpr const char* THREAD_SPAWN_FAILED = "failed to spawn thread";
// Stored in LAST_SEND_ERRORS in place of the text for every error that is_device_gone_error
// accepts, so differently worded losses of the device count as one failure and are logged once.
constexpr const char* USB_RECOVERABLE_CLASS = "usb_recoverable";
// Where a frame header holds its sequence number.
constexpr std::size_t TFT_SEQUENCE_OFFSET = 20;

// Null means the real clock. The pointer is not owned here: a clock set through the seam must
// outlive the threads that still wait on it.
std::atomic<Clock*> g_clock{nullptr};
std::atomic<void (*)()> g_topology_signal{nullptr};

void pause(std::chrono::nanoseconds d) { tft_clock().sleep_for(d); }

std::mutex& starter_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

TftThreadStarter& starter_slot() {
  static auto* s = new TftThreadStarter();
  return *s;
}

// Both session threads go through here, so a test can replace how they start. std::thread throws
// std::system_error when the system refuses a thread; callers have to catch it.
std::thread start_thread(std::function<void()> body) {
  TftThreadStarter starter;
  {
    // The lock covers just the copy. The starter itself runs unlocked, so it may take its time or
    // set another starter.
    std::lock_guard<std::mutex> lock(starter_mutex());
    starter = starter_slot();
  }
  if (starter) return starter(std::move(body));
  return std::thread(std::move(body));
}

std::string lock_text(const std::string& error) { return fmt::format("lock: {}", error); }

// Every command derives its key this way. A lookup with a key made differently would miss the
// session in the map.
std::string session_key(std::string_view serial_number) {
  return normalize_device_key(trim_unicode_whitespace(serial_number));
}

// Answers nullopt both when the lock fails and when no handle is stored, so a caller that gets a
// value can use it without testing for null.
std::optional<AppHandlePtr> stored_app_handle() {
  auto r = EVENT_APP_HANDLE().with([](AppHandlePtr& app) { return app; });
  if (!r || !*r) return std::nullopt;
  return *r;
}

// Adds one; saturates instead of wrapping.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left below the maximum, because the sum itself would already have
  // wrapped.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The division tells beforehand whether the product fits: for a = b = 2^32 the maximum divided by
// a is 2^32 - 1, less than b, so the answer is the maximum instead of a wrapped 0. The test for a
// = 0 avoids dividing by zero.
std::uint64_t mul_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

std::uint64_t bytes_per_pixel(TftPixelFormat format) { return format == TftPixelFormat::Rgb888 ? 3 : 2; }

// Takes the count and clears it in one locked step, so the configured priority is applied again
// only by the caller that finds it above zero. A further stop with no session left changes
// nothing.
void reset_counter_after_last_stop(bool reapply) {
  auto was_raised = SESSION_COUNTER().with([](std::uint64_t& n) { return std::exchange(n, 0) > 0; });
  if (reapply && was_raised && *was_raised) apply_configured_priority();
}

// Low byte first whatever the machine's byte order: 0x01020304 becomes 04 03 02 01.
void put_le32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// After the stop flag is set: every thread of the session waiting on one of
// its bells looks at the flag.
void wake_session_threads(ViewportSendConfig* config, OutgoingFrameSlot* slot, NativeMp4State* native) {
  if (config) config->posted.ring();
  if (slot) slot->stored.ring();
  if (native) native->changed.ring();
}

// Waits on the session clock for a ring after `seen` or `deadline`, unless
// the session stops meanwhile.
void wait_unless_stopped(const std::atomic<bool>& stop, Doorbell& bell, std::uint64_t seen,
                         Clock::TimePoint deadline = Clock::TimePoint::max()) {
  // No wake-up is lost as long as the caller read `seen` before it looked at its state and the
  // stopper sets the flag before it rings. Either the flag is already visible here, or the ring is
  // later than `seen` and ends the wait.
  if (!stop.load()) tft_clock().wait_for_ring(bell, seen, deadline);
}

}  // namespace

Clock& tft_clock() {
  Clock* c = g_clock.load();
  return c ? *c : real_clock();
}

// ---- process-wide records ----

Guarded<std::map<std::string, TftSendSession>>& SEND_SESSIONS() {
  // Allocated once and never destroyed, as are the records below. Destroying the map at exit could
  // destroy a thread handle that is still joinable, which ends the process through std::terminate.
  static auto* g = new Guarded<std::map<std::string, TftSendSession>>();
  return *g;
}

// Decides when the process priority changes: it is raised on the step from 0 to 1 and handed back
// when the count is cleared. Stopping one of several sessions does not lower it, so it is no exact
// count of running sessions.
Guarded<std::uint64_t>& SESSION_COUNTER() {
  static auto* g = new Guarded<std::uint64_t>();
  return *g;
}

Guarded<AppHandlePtr>& EVENT_APP_HANDLE() {
  static auto* g = new Guarded<AppHandlePtr>();
  return *g;
}

// Holds the last logged failure class per device key. An entry suppresses repeats of the same
// class until a successful write erases it.
Guarded<std::map<std::string, std::string>>& LAST_SEND_ERRORS() {
  static auto* g = new Guarded<std::map<std::string, std::string>>();
  return *g;
}

// Copies the whole record under its lock, so settings, bytes and generation belong together. The
// picture itself is shared, not copied.
Result<ViewportInput> read_viewport_input(ViewportSendConfig& config) {
  return config.fields.with([](ViewportInput& in) { return in; });
}

void store_outgoing_frame(OutgoingFrameSlot& slot, OutgoingFrame frame) {
  // The previous buffer is released outside the lock.
  OutgoingFrame old;
  (void)slot.frame.with([&](OutgoingFrame& f) { old = std::exchange(f, std::move(frame)); });
  // Rung after the frame is in place: a sender woken by it finds the new frame. The slot holds one
  // frame, so a picture not yet sent is replaced by the newer one.
  slot.stored.ring();
}

// The default is also the upper bound: a caller can ask for faster repeats, not slower ones. An
// absent value gives the default, and 0 gives the minimum.
std::chrono::milliseconds keep_alive_pace(std::optional<std::uint64_t> keep_alive_ms) {
  if (!keep_alive_ms) return KEEP_ALIVE_DEFAULT;
  const auto ms = std::clamp<std::uint64_t>(*keep_alive_ms, KEEP_ALIVE_MIN.count(), KEEP_ALIVE_DEFAULT.count());
  return std::chrono::milliseconds(ms);
}

// ---- commands ----

ViewportRequest normalize_viewport_request(std::optional<std::uint32_t> width,
                                           std::optional<std::uint32_t> height,
                                           std::optional<std::uint32_t> image_format,
                                           std::optional<bool> rgb888_bgr) {
  ViewportRequest r;
  // 3 selects JPEG and 2 RGB888; any other number, like an absent one, ends up as RGB565.
  const std::uint32_t kind = image_format.value_or(1);
  r.format = kind == 3 ? TftPixelFormat::Jpeg : kind == 2 ? TftPixelFormat::Rgb888 : TftPixelFormat::Rgb565;
  // A side of 0 becomes 1, so the pixel counts computed later are never zero.
  r.width = std::max<std::uint32_t>(width.value_or(DEFAULT_SCREEN_SIDE), 1);
  r.height = std::max<std::uint32_t>(height.value_or(DEFAULT_SCREEN_SIDE), 1);
  bool too_large = false;
  if (r.format == TftPixelFormat::Jpeg)
    too_large = r.width > JPEG_SIDE_MAX || r.height > JPEG_SIDE_MAX;
  else
    too_large = std::uint64_t{r.width} * r.height * bytes_per_pixel(r.format) > RAW_FRAME_MAX_BYTES;
  // Both sides fall back together, even if only one was too long. Cutting a single side would give
  // a shape that nobody asked for.
  if (too_large) r.width = r.height = DEFAULT_SCREEN_SIDE;
  r.rgb888_bgr = rgb888_bgr.value_or(false);
  return r;
}

Status tft_start_viewport_send(const AppHandlePtr& app, std::string_view serial_number,
                               std::optional<std::uint64_t> /*interval_ms: the sender sets the pace*/,
                               std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
                               std::optional<std::uint32_t> image_format, std::optional<bool> rgb888_bgr) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  const ViewportRequest r = normalize_viewport_request(width, height, image_format, rgb888_bgr);
  return start_send_session(app, key, r.width, r.height, r.format, r.rgb888_bgr);
}

// Removes the session from the map under the lock but stops it after the lock is released, because
// joining its threads can take as long as a USB write. An empty key is no error here, unlike for
// the start: it stops all sessions.
Status tft_stop_viewport_send(const AppHandlePtr& app, std::string_view serial_number) {
  std::optional<TftSendSession> removed;
  bool stop_all = false;
  auto r = SEND_SESSIONS().with([&](std::map<std::string, TftSendSession>& sessions) {
    const std::string key = session_key(serial_number);
    if (key.empty()) {
      // Only noted here, since stop_all_send_sessions takes SEND_SESSIONS itself and has to be
      // called once this lock is free.
      stop_all = true;
      return;
    }
    // Extracting the node lets the session be moved out whole; from here on no command can find
    // it.
    auto node = sessions.extract(key);
    if (node) removed = std::move(node.mapped());
  });
  if (!r) return fail(lock_text(r.error()));
  if (stop_all) {
    stop_all_send_sessions(app);
    return {};
  }
  if (removed) stop_send_session(std::move(*removed));
  auto empty = SEND_SESSIONS().with([](std::map<std::string, TftSendSession>& s) { return s.empty(); });
  // Also taken when the map could not be read, so the raised priority is not kept because of a
  // failed look.
  if (!empty || *empty) reset_counter_after_last_stop(true);
  return {};
}

namespace {

// Shared end of the two posting commands. An empty key, an empty picture and an unknown session
// all answer success without storing anything, so posts that arrive after a stop are simply
// dropped.
Status post_viewport_input(std::string_view serial_number, std::span<const std::uint8_t> bytes,
                           ViewportInputKind kind, std::chrono::milliseconds keep_alive) {
  const std::string key = session_key(serial_number);
  if (key.empty() || bytes.empty()) return {};
  // Copied before any lock is taken: a frame is hundreds of kilobytes.
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
  // Receives the replaced buffer and is destroyed after both locks are released, so freeing a
  // large picture holds up nobody.
  SharedBytes previous;
  auto r = SEND_SESSIONS().with([&](std::map<std::string, TftSendSession>& sessions) {
    auto it = sessions.find(key);
    if (it == sessions.end()) return;
    (void)it->second.config->fields.with([&](ViewportInput& in) {
      // The converter recognises new input by this number, not by the bytes. It has to change in
      // the same locked step as the bytes, or a picture could be taken for one already handled.
      ++in.input_generation;
      previous = std::exchange(in.input_bytes, std::move(copy));
      in.input_kind = kind;
      in.keep_alive = keep_alive;
    });
    // Rung after the fields are stored, so the converter finds the new generation when it wakes.
    it->second.config->posted.ring();
  });
  if (!r) return fail(lock_text(r.error()));
  return {};
}

}  // namespace

Status tft_set_viewport_jpeg(std::string_view serial_number, std::span<const std::uint8_t> jpeg,
                             std::optional<std::uint64_t> keep_alive_ms) {
  return post_viewport_input(serial_number, jpeg, ViewportInputKind::Jpeg, keep_alive_pace(keep_alive_ms));
}

Status tft_set_viewport_rgb565(std::string_view serial_number, std::span<const std::uint8_t> pixels) {
  return post_viewport_input(serial_number, pixels, ViewportInputKind::RawPixels, KEEP_ALIVE_DEFAULT);
}

// ---- native MP4 commands ----

namespace {

// Key lookup of the native commands: runs fn on the session's state with
// SEND_SESSIONS held (every state change of a command happens under it).
template <class Fn>
Status with_native_state(const std::string& key, Fn&& fn) {
  // `fn` runs with the map locked, so it must not call anything that takes SEND_SESSIONS again.
  // Two results are nested: the outer one tells whether the lock was taken, the inner one what the
  // lookup or `fn` answered.
  auto r = SEND_SESSIONS().with([&](std::map<std::string, TftSendSession>& sessions) -> Status {
    auto it = sessions.find(key);
    if (it == sessions.end() || !it->second.native) return fail(SESSION_NOT_STARTED);
    return fn(*it->second.native);
  });
  if (!r) return fail(lock_text(r.error()));
  return *r;
}

void store_crop(NativeMp4State& state, const ThemeCropViewportDto& dto) {
  const CropViewport c = clamp_crop(dto.scale, dto.offsetX, dto.offsetY);
  (void)state.crop.with([&](CropViewport& stored) { stored = c; });
}

// Start and switch: the clip, the hand-over, then a new generation.
void restart_with_clip(NativeMp4State& state, std::optional<std::string_view> playback_path) {
  // The order matters. Path and `active` are stored before the generation moves, so whoever sees
  // the new number also sees the new clip. The old process goes last: ended earlier, its run would
  // stop while the generation still named the old clip.
  set_pending_playback_path(state, playback_path);
  state.active.store(true);
  state.generation.fetch_add(1);
  state.changed.ring();
  replace_ffmpeg_child(state, std::nullopt);
}

void store_clip_name(NativeMp4State& state, std::string_view file_name) {
  const std::string name(trim_unicode_whitespace(file_name));
  (void)state.clip_name.with([&](std::string& stored) { stored = name; });
}

}  // namespace

Status tft_start_native_mp4_send(const AppHandlePtr& app, std::string_view serial_number,
                                 std::string_view file_name, std::optional<std::uint32_t> paint_rotate,
                                 std::optional<std::uint32_t> fps, std::optional<std::uint32_t> width,
                                 std::optional<std::uint32_t> height,
                                 std::optional<std::uint32_t> image_format, std::optional<bool> rgb888_bgr,
                                 std::optional<std::uint64_t> /*interval_ms*/,
                                 std::optional<ThemeCropViewportDto> crop,
                                 std::optional<std::string_view> playback_path) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  const ViewportRequest r = normalize_viewport_request(width, height, image_format, rgb888_bgr);
  // Creates the session or, if it is running, updates its settings. The lock is released before
  // the native state is looked up, so a stop in between makes the command answer
  // SESSION_NOT_STARTED.
  if (auto s = start_send_session(app, key, r.width, r.height, r.format, r.rgb888_bgr); !s) return s;
  return with_native_state(key, [&](NativeMp4State& state) -> Status {
    store_clip_name(state, file_name);
    // A start sets every value and gives absent ones a default, so nothing of an earlier clip
    // remains. The switch below leaves rotation and crop as they were when they are absent.
    state.paint_rotate.store(paint_rotate.value_or(0));
    state.fps.store(native_fps_value(fps));
    store_crop(state, crop.value_or(ThemeCropViewportDto{0, 0, 0}));
    restart_with_clip(state, playback_path);
    return {};
  });
}

Status tft_switch_native_mp4(std::string_view serial_number, std::string_view file_name,
                             std::optional<std::uint32_t> paint_rotate,
                             std::optional<ThemeCropViewportDto> crop,
                             std::optional<std::string_view> playback_path) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  return with_native_state(key, [&](NativeMp4State& state) -> Status {
    store_clip_name(state, file_name);
    if (paint_rotate) state.paint_rotate.store(*paint_rotate);
    if (crop) store_crop(state, *crop);
    restart_with_clip(state, playback_path);
    return {};
  });
}

Status tft_set_native_mp4_crop(std::string_view serial_number, const ThemeCropViewportDto& crop) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  return with_native_state(key, [&](NativeMp4State& state) -> Status {
    store_crop(state, crop);
    // The new crop is already stored when the number moves, and the running process, which was
    // started with the old crop, is ended after that. `active` does not change here, so its bell
    // is not rung.
    state.generation.fetch_add(1);
    replace_ffmpeg_child(state, std::nullopt);
    return {};
  });
}

// Ends native playback only: the session stays in the map with its threads and can take posted
// pictures again. With no session or an empty key there is nothing to end, and the answer is still
// success.
Status tft_stop_native_mp4_send(std::string_view serial_number) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return {};
  (void)with_native_state(key, [](NativeMp4State& state) -> Status {
    stop_native_mp4(state);
    return {};
  });
  return {};
}

Result<std::optional<NativeMp4PreviewFrame>> tft_get_native_mp4_preview_frame(
    std::string_view serial_number) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  std::optional<NativeMp4PreviewFrame> answer;
  auto r = with_native_state(key, [&](NativeMp4State& state) -> Status {
    (void)state.preview.with([&](std::optional<NativePreview>& p) {
      // No stored preview is not an error: the answer stays empty. Only a missing session or a
      // failed lock makes the command fail.
      if (p && p->jpeg) answer = NativeMp4PreviewFrame{p->seq, p->width, p->height, p->jpeg};
    });
    return {};
  });
  if (!r) return fail(r.error());
  return answer;
}

Status tft_set_native_mp4_preview_enabled(std::string_view serial_number, bool enabled) {
  const std::string key = session_key(serial_number);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  return with_native_state(key, [&](NativeMp4State& state) -> Status {
    set_preview_enabled(state, enabled);
    return {};
  });
}

Status tft_set_native_mp4_widget_patches(std::string_view serial_number,
                                         const std::vector<WidgetPatchDto>& patches) {
  const std::string key = session_key(serial_number);
  // An empty key is ignored, while a key without a session is answered as an error by the lookup.
  if (key.empty()) return {};
  return with_native_state(key, [&](NativeMp4State& state) -> Status {
    store_widget_patches(state, convert_widget_patches(patches));
    return {};
  });
}

// ---- sessions ----

std::string overlay_file_name(std::chrono::system_clock::time_point now, std::uint32_t pid) {
  const auto since = now.time_since_epoch();
  std::uint64_t ns = 0;
  // A clock set before 1970 counts as 0 instead of turning a negative time into a huge unsigned
  // number.
  if (since.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    ns =
        static_cast<std::uint64_t>(secs.count()) * 1'000'000'000ull + static_cast<std::uint64_t>(sub.count());
  }
  // The process id is mixed in above the low 32 bits, so two processes asking at the same
  // nanosecond get different names. With time 0 and process id 1 the name is
  // vrdk_tft_wid_100000000.raw.
  return fmt::format("vrdk_tft_wid_{:x}.raw", ns ^ (std::uint64_t{pid} << 32));
}

// Runs entirely under SEND_SESSIONS, so two starts of the same key cannot both create a session. A
// failure to start a thread is carried out in `spawn_error`, because the callback itself returns
// nothing.
Status start_send_session(const AppHandlePtr& app, const std::string& key, std::uint32_t width,
                          std::uint32_t height, TftPixelFormat format, bool rgb888_bgr) {
  std::string spawn_error;
  auto r = SEND_SESSIONS().with([&](std::map<std::string, TftSendSession>& sessions) {
    // A start for a running session replaces its settings and keeps its threads, input and
    // playback. No bell is rung: a post that was already converted is not converted again, and the
    // new size and format apply from the next post.
    if (auto it = sessions.find(key); it != sessions.end()) {
      (void)it->second.config->fields.with([&](ViewportInput& in) {
        in.width = width;
        in.height = height;
        in.format = format;
        in.rgb888_bgr = rgb888_bgr;
      });
      apply_configured_priority();
      return;
    }

    bool raised = false;
    (void)SESSION_COUNTER().with([&](std::uint64_t& n) {
      // Only the first session raises the priority. `raised` remembers that this call did it, so a
      // failed start knows what it has to take back.
      if (n == 0) {
        raise_priority_for_tft();
        raised = true;
      }
      ++n;
    });

    TftSendSession session;
    session.config = std::make_shared<ViewportSendConfig>();
    (void)session.config->fields.with([&](ViewportInput& in) {
      in.width = width;
      in.height = height;
      in.format = format;
      in.rgb888_bgr = rgb888_bgr;
    });
    // Flag, settings, slot and native state are shared pointers because the threads hold them too,
    // and one of these, the native worker, is not waited for when the session stops.
    session.stop = std::make_shared<std::atomic<bool>>(false);
    session.native = std::make_shared<NativeMp4State>();
    // The overlay file lives in our private temporary folder: in the shared
    // one its predictable name could be taken over by someone else first.
    std::filesystem::path tmp;
    if (auto priv = private_temp_dir()) {
      tmp = *priv;
    } else {
      std::error_code ec;
      tmp = std::filesystem::temp_directory_path(ec);
      if (ec) tmp = "/tmp";
    }
    session.native->overlay_path =
        (tmp / overlay_file_name(std::chrono::system_clock::now(), static_cast<std::uint32_t>(::getpid())))
            .string();
    session.sender = std::make_unique<Guarded<std::optional<std::thread>>>();

    // The converter starts first and the sender takes its handle, so a
    // refused thread leaves nothing running and nothing counted.
    auto slot = std::make_shared<OutgoingFrameSlot>();
    session.slot = slot;
    std::thread converter, sender;
    try {
      converter =
          start_thread([key, config = session.config, stop = session.stop, slot, native = session.native] {
            run_viewport_converter(key, config, stop, slot, native);
          });
    } catch (const std::system_error&) {
      spawn_error = THREAD_SPAWN_FAILED;
    }
    if (spawn_error.empty()) {
      // The handle is wrapped in a shared pointer because a std::function has to be copyable and a
      // std::thread is not. It also leaves this function a way to reach the converter when the
      // sender cannot be started.
      auto conv = std::make_shared<std::thread>(std::move(converter));
      try {
        sender = start_thread(
            [app, key, config = session.config, stop = session.stop, native = session.native, slot, conv] {
              run_frame_sender(app, key, config, stop, native, slot, std::move(*conv));
            });
      } catch (const std::system_error&) {
        spawn_error = THREAD_SPAWN_FAILED;
        // The converter is already running and has to end before the session is dropped. The join
        // happens with SEND_SESSIONS held, so the converter must never need that lock.
        session.stop->store(true);
        wake_session_threads(session.config.get(), slot.get(), session.native.get());
        if (conv->joinable()) conv->join();
      }
    }
    if (!spawn_error.empty()) {
      // Takes back the count added above. The configured priority returns only if this call raised
      // it and no other session is counted.
      auto undo = SESSION_COUNTER().with([](std::uint64_t& n) {
        if (n > 0) --n;
        return n;
      });
      if (raised && undo && *undo == 0) apply_configured_priority();
      return;
    }
    (void)session.sender->with([&](std::optional<std::thread>& t) { t.emplace(std::move(sender)); });
    // The session becomes visible last, when both threads have started, so commands never find one
    // that is half built.
    sessions.emplace(key, std::move(session));
  });
  if (!r) return fail(lock_text(r.error()));
  if (!spawn_error.empty()) return fail(spawn_error);
  return {};
}

// Takes the session by value: the caller has already removed it from the map, and nobody else can
// stop it a second time. Returns once the sender has ended, which includes the converter, since
// the sender joins it. The native worker is detached and is not waited for.
void stop_send_session(TftSendSession session) {
  if (session.native) stop_native_mp4(*session.native);
  // Set before the bells ring; a thread woken earlier would find the flag clear and go back to
  // waiting.
  if (session.stop) session.stop->store(true);
  wake_session_threads(session.config.get(), session.slot.get(), session.native.get());
  if (!session.sender) return;
  // The handle is moved out under its lock and joined outside it, so the lock is not held for the
  // length of a USB write.
  std::optional<std::thread> thread;
  (void)session.sender->with([&](std::optional<std::thread>& t) { thread = std::exchange(t, std::nullopt); });
  if (thread && thread->joinable()) thread->join();
}

// Swaps the whole map out under the lock and stops the sessions one after another without it. Each
// is joined before the next gets its flag, so the waiting times add up.
void stop_all_send_sessions(const AppHandlePtr& app) {
  std::map<std::string, TftSendSession> taken;
  auto r = SEND_SESSIONS().with(
      [&](std::map<std::string, TftSendSession>& sessions) { taken = std::exchange(sessions, {}); });
  if (!r) {
    log_error(LOG_TARGET_TFT_SENDER, "TFT 停止全部会话 lock 失败: {}", r.error());
    return;
  }
  if (taken.empty()) return;
  log_info(LOG_TARGET_TFT_SENDER, "已停止 {} 个 TFT 下发会话", taken.size());
  for (auto& [key, session] : taken) stop_send_session(std::move(session));
  (void)SESSION_COUNTER().with([](std::uint64_t& n) { n = 0; });
  // Without an app handle, as in the reset for tests, the process priority is left alone.
  if (app) apply_configured_priority();
}

void stop_all_send_sessions_from_system() { stop_all_send_sessions(stored_app_handle().value_or(nullptr)); }

void stop_all_send_sessions() { stop_all_send_sessions_from_system(); }

void set_event_app_handle(AppHandlePtr app) {
  (void)EVENT_APP_HANDLE().with([&](AppHandlePtr& stored) { stored = std::move(app); });
}

void set_topology_change_signal(void (*signal)()) { g_topology_signal.store(signal); }

// Does nothing before an app handle is stored, not even the topology signal. If the event cannot
// be emitted, that is only logged and the signal is still given.
void on_system_resumed() {
  auto app = stored_app_handle();
  if (!app) return;
  if (auto r = (*app)->emit(TFT_SYSTEM_RESUMED_EVENT, nullptr); !r)
    log_warn(LOG_TARGET_TFT_SENDER, "发送 tft-system-resumed 事件失败: {}", r.error());
  if (auto signal = g_topology_signal.load()) signal();
}

// Blocks its caller for 1.2 seconds on the real clock, not on tft_clock(), so it belongs on a
// thread of its own. Exceptions end here because one leaving a thread's function would terminate
// the process.
void run_delayed_resume_signal() {
  try {
    std::this_thread::sleep_for(1200ms);
    on_system_resumed();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_TFT_SENDER, "恢复信号线程异常: {}", e.what());
  }
}

void start_native_mp4_worker(const AppHandlePtr& app, const std::string& key,
                             const std::shared_ptr<ViewportSendConfig>& config,
                             const std::shared_ptr<std::atomic<bool>>& stop,
                             const std::shared_ptr<OutgoingFrameSlot>& slot,
                             const std::shared_ptr<NativeMp4State>& native) {
  // Reads the settings anew at each call, so the worker sees a size or format changed by a later
  // start. A failed lock gives no format.
  SessionFormatReader reader = [config]() -> std::optional<SessionFormat> {
    auto in = config->fields.with([](ViewportInput& v) {
      return SessionFormat{v.width, v.height, v.format, v.rgb888_bgr};
    });
    if (!in) return std::nullopt;
    return *in;
  };
  try {
    // Detached, so nobody joins it: everything it uses is captured by value or through shared
    // pointers and stays alive until it ends. It learns of a stop from the flag and the bells.
    std::thread([app, key, reader = std::move(reader), stop, slot, native] {
      run_native_mp4_worker(app, key, reader, stop, slot, native);
    }).detach();
  } catch (const std::system_error&) {
    // The session still serves posted frames; native playback cannot run.
    log_error(LOG_TARGET_TFT_SENDER, "TFT 原生 MP4 线程启动失败 serial={}: {}", key, THREAD_SPAWN_FAILED);
  }
}

// ---- sender ----

void report_send_error(std::string_view key, std::string_view text) {
  // Logs when the class differs from the last one stored for the key. A device that stays
  // unplugged gives one line rather than one for each retry, while two alternating texts are
  // logged at every change. Converter and sender share the entry.
  const std::string klass = is_device_gone_error(text) ? USB_RECOVERABLE_CLASS : std::string(text);
  (void)LAST_SEND_ERRORS().with([&](std::map<std::string, std::string>& errors) {
    auto [it, inserted] = errors.try_emplace(std::string(key), klass);
    if (!inserted) {
      if (it->second == klass) return;
      it->second = klass;
    }
    log_warn(LOG_TARGET_TFT_SENDER, "TFT 后台下发失败 serial={}: {}", key, text);
  });
}

std::array<std::uint8_t, TFT_FRAME_HEADER_BYTES> tft_frame_header(std::uint8_t format, std::uint32_t width,
                                                                  std::uint32_t height,
                                                                  std::uint32_t payload_length,
                                                                  std::uint32_t sequence) {
  // Starts zeroed, so bytes outside the six fields below go out as 0.
  std::array<std::uint8_t, TFT_FRAME_HEADER_BYTES> h{};
  put_le32(&h[0], TFT_FRAME_MAGIC);
  // The wire value is the enum's value plus one, so 0 never stands for a format.
  put_le32(&h[4], std::uint32_t{format} + 1);
  put_le32(&h[8], width);
  put_le32(&h[12], height);
  put_le32(&h[16], payload_length);
  put_le32(&h[TFT_SEQUENCE_OFFSET], sequence);
  return h;
}

// Upper bound handed to the USB write. A raw frame's size is known exactly: 480 x 480 in RGB565 is
// 460800 bytes plus the header. A JPEG's size does not follow from its sides, so it gets a fixed
// limit.
std::uint64_t frame_write_limit(std::uint8_t format, std::uint32_t width, std::uint32_t height) {
  if (format == static_cast<std::uint8_t>(TftPixelFormat::Jpeg)) return MJPEG_WRITE_LIMIT;
  const std::uint64_t bpp = format == static_cast<std::uint8_t>(TftPixelFormat::Rgb888) ? 3 : 2;
  // Saturating steps keep very large sides from wrapping round to a small limit that would refuse
  // the frame.
  return add_saturating(mul_saturating(mul_saturating(width, height), bpp), TFT_FRAME_HEADER_BYTES);
}

namespace {

void emit_io_error(const std::string& key) {
  auto app = stored_app_handle();
  if (!app) return;
  if (auto r = (*app)->emit(WINUSB_IO_ERROR_EVENT, Json(key)); !r)
    log_warn(LOG_TARGET_TFT_SENDER, "发送 {} 事件失败: {}", WINUSB_IO_ERROR_EVENT, r.error());
}

// State of one sender thread. It belongs to that thread alone and needs no lock; only the slot and
// the stop flag are shared. The references must outlive the loop.
struct SenderLoop {
  const std::string& key;
  const std::atomic<bool>& stop;
  OutgoingFrameSlot& slot;
  // The last frame that was written completely, kept with its own size, format and pace.
  // Keep-alives repeat this one, so they need nothing from the converter.
  std::optional<OutgoingFrame> last_written;
  std::uint64_t last_generation = 0;
  // When the last new frame's write ended, or when the last keep-alive was
  // due; the next keep-alive follows at the frame's pace.
  std::chrono::steady_clock::time_point last_write_at = tft_clock().now();
  std::uint32_t sequence = 0;
  bool device_error_reported = false;
  // The header and payload of the frame last laid out, and which frame that
  // is (its bytes are shared and never change; held, so their address is
  // never another frame's).
  struct LaidOut {
    SharedBytes bytes;
    std::size_t length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t format = EMPTY_SLOT_FORMAT;
    bool operator==(const LaidOut&) const = default;
  };
  std::vector<std::uint8_t> buffer;
  LaidOut laid_out;

  // Sorts a failure by what helps: a transient one is retried at once, a lost device after a long
  // pause, anything else after 8 ms. The failed frame is not marked as written, so the next pass
  // tries it again or takes a newer one.
  void handle_error(const std::string& text) {
    if (is_transient_write_error(text)) return;
    report_send_error(key, text);
    if (is_device_gone_error(text)) {
      // The event goes out once per outage. A successful write clears the flag, so the next loss
      // is reported again.
      if (!device_error_reported) emit_io_error(key);
      device_error_reported = true;
      pause(is_bad_command_error(text) ? 500ms : 300ms);
      return;
    }
    pause(8ms);
  }

  // One round of the sender: wait, or write a new frame or a due keep-alive. Each return leads
  // back to the loop, which checks the stop flag before the next round.
  void pass() {
    // Read first: a frame stored after this look rings past it.
    const std::uint64_t seen = slot.stored.rings();
    auto taken = slot.frame.with([](OutgoingFrame& f) { return f; });
    if (!taken || taken->format == EMPTY_SLOT_FORMAT || taken->length == 0 || !taken->bytes)
      return wait_unless_stopped(stop, slot.stored, seen);
    const OutgoingFrame* frame = &*taken;
    std::optional<std::chrono::steady_clock::time_point> due;
    // Any number other than the last one counts as new, even a lower one, so frames from a source
    // with its own numbering are accepted as well.
    if (taken->generation == last_generation) {
      if (!last_written) return wait_unless_stopped(stop, slot.stored, seen);
      // Due once more than a period passed: a picture that falls due at the
      // same moment (a clip at the keep-alive's rate) goes first.
      due = last_write_at + last_written->keep_alive;
      // The wait ends early when a new frame rings. The extra nanosecond is needed because a frame
      // is due only after this moment: waking exactly on it would find nothing to do.
      if (tft_clock().now() <= *due) return wait_unless_stopped(stop, slot.stored, seen, *due + 1ns);
      frame = &*last_written;
    }
    const auto now = tft_clock().now();
    // A keep-alive that woke late counts from when it was due, so the pace
    // holds on a busy machine; one more than a period late starts afresh.
    const auto began = due && now - *due < last_written->keep_alive ? *due : now;
    const bool repeat = due.has_value();
    // Counts attempts, not successes, so a failed write leaves a gap in the numbers. It wraps
    // after 2^32.
    ++sequence;
    LaidOut wanted{frame->bytes, frame->length, frame->width, frame->height, frame->format};
    if (wanted == laid_out) {
      // The same frame again: its bytes are in place, checked when they
      // were laid out; only the sequence number moves on.
      put_le32(&buffer[TFT_SEQUENCE_OFFSET], sequence);
    } else {
      const std::span<const std::uint8_t> payload(frame->bytes->data(), frame->length);
      if (frame->format == static_cast<std::uint8_t>(TftPixelFormat::Jpeg)) {
        // Checked before the buffer is touched, so a refused picture leaves the earlier layout and
        // its record in agreement.
        if (auto v = validate_mjpeg_frame(payload); !v) return handle_error(v.error());
      }
      const auto header = tft_frame_header(frame->format, frame->width, frame->height,
                                           static_cast<std::uint32_t>(frame->length), sequence);
      buffer.resize(TFT_FRAME_HEADER_BYTES + frame->length);
      std::memcpy(buffer.data(), header.data(), header.size());
      std::memcpy(buffer.data() + TFT_FRAME_HEADER_BYTES, payload.data(), payload.size());
      // Recorded before the write: if that fails, the next attempt finds the bytes in place and
      // changes just the sequence number.
      laid_out = std::move(wanted);
    }
    auto written = write_with_recovery(key, DEFAULT_OUT_ENDPOINT, buffer,
                                       frame_write_limit(frame->format, frame->width, frame->height), &stop);
    if (!written) return handle_error(written.error());
    // A short write counts as a failure although the call succeeded, since the screen has not
    // received the whole frame.
    if (written->bytes != buffer.size())
      return handle_error(fmt::format("WinUSB 写入字节不匹配: {} / {}", written->bytes, buffer.size()));
    // Moves only after a complete write. Set earlier, a failed new frame would be taken for one
    // already sent and would wait for its keep-alive.
    if (frame->generation != last_generation) {
      last_written = *frame;
      last_generation = frame->generation;
    }
    // A new frame's repeats count from the end of its write.
    last_write_at = repeat ? began : tft_clock().now();
    (void)LAST_SEND_ERRORS().with([&](std::map<std::string, std::string>& errors) { errors.erase(key); });
    device_error_reported = false;
  }
};

}  // namespace

// Body of the sender thread, which also owns the converter's handle. Whichever way the loop ends,
// by the flag or by an exception, the flag is set and the converter joined, so joining this thread
// is enough to know that both are done.
void run_frame_sender(AppHandlePtr app, std::string key, std::shared_ptr<ViewportSendConfig> config,
                      std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<NativeMp4State> native,
                      std::shared_ptr<OutgoingFrameSlot> slot, std::thread converter) {
  try {
    start_native_mp4_worker(app, key, config, stop, slot, native);
    // Held in an optional so it can be released as soon as the loop ends, before the possibly long
    // wait for the converter.
    std::optional<MmcssGuard> guard(raise_worker_thread_priority());
    {
      SenderLoop loop{key, *stop, *slot};
      while (!stop->load()) loop.pass();
    }
    guard.reset();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_TFT_SENDER, "TFT 下发线程异常 serial={}: {}", key, e.what());
  } catch (...) {
    log_error(LOG_TARGET_TFT_SENDER, "TFT 下发线程异常 serial={}", key);
  }
  // The converter ends by the same flag; a failed sender must still not
  // leave it running unseen.
  stop->store(true);
  // The slot's bell is left out: it was this thread's own loop that waited on it.
  wake_session_threads(config.get(), nullptr, native.get());
  if (converter.joinable()) converter.join();
  (void)config;
}

// ---- converter ----

namespace {

// Turns one post into the bytes for the wire and remembers the last converted JPEG, so posting an
// unchanged picture costs a comparison instead of a decode. Used by the converter thread alone.
struct Converter {
  const std::string& key;
  std::uint64_t handled_generation = 0;
  SharedBytes last_jpeg_input;
  // Never null, only empty, so the test in convert can look inside without checking the pointer.
  SharedBytes last_output = std::make_shared<const std::vector<std::uint8_t>>();
  ViewportInput last_settings{ViewportInputKind::None, nullptr, 0, 0, 0, false, TftPixelFormat::Rgb565};
  std::vector<std::uint8_t> output;

  static bool same_settings(const ViewportInput& a, const ViewportInput& b) {
    return a.width == b.width && a.height == b.height && a.format == b.format && a.rgb888_bgr == b.rgb888_bgr;
  }

  // Called after a failed JPEG. The conversion may have left part of a picture in `output`, and
  // without the remembered input the next post is converted afresh.
  void forget_jpeg() {
    last_jpeg_input.reset();
    last_output = std::make_shared<const std::vector<std::uint8_t>>();
    output.clear();
  }

  // The output's bytes and length, or the failure text.
  Result<std::pair<SharedBytes, std::size_t>> convert(const ViewportInput& s, const ViewportInput& post) {
    const std::uint64_t pixels = std::uint64_t{s.width} * s.height;
    const std::vector<std::uint8_t>& in = *post.input_bytes;
    // Raw pixels are passed on as the same shared buffer, without a copy. The size is counted with
    // the session's own format: 240 x 240 needs 115200 bytes in RGB565 and 172800 in RGB888.
    if (post.input_kind == ViewportInputKind::RawPixels) {
      if (s.format == TftPixelFormat::Jpeg) return fail("MJPEG 会话不接受 RGB565 直传");
      const std::uint64_t need = pixels * bytes_per_pixel(s.format);
      if (in.size() < need) return fail(fmt::format("RGB565 直传缓冲不足: {} < {}", in.size(), need));
      // A longer post carries one frame's worth: only that goes on the wire.
      return std::pair{post.input_bytes, static_cast<std::size_t>(need)};
    }
    // Compares the bytes themselves, not the pointers, because each post arrives in a new buffer.
    // The settings must match too, or a picture of the old size would be sent under the new one.
    if (last_jpeg_input && !last_output->empty() && same_settings(s, last_settings) && *last_jpeg_input == in)
      return std::pair{last_output, last_output->size()};
    switch (s.format) {
      case TftPixelFormat::Jpeg: {
        // A JPEG session sends the posted file unchanged after this check: it is neither decoded
        // nor scaled to the session's size.
        if (auto v = validate_mjpeg_frame(in); !v) return fail(v.error());
        output.assign(in.begin(), in.end());
        break;
      }
      case TftPixelFormat::Rgb888: {
        auto rgb = jpeg_to_rgb888(in, s.width, s.height);
        if (!rgb) return fail(rgb.error());
        if (rgb->size() < pixels * 3)
          return fail(fmt::format("payload 不足: {} < {}", rgb->size(), pixels * 3));
        // Runs after decoding, on the finished pixels, for screens that expect blue first.
        if (s.rgb888_bgr) swap_rb_in_place(*rgb);
        output = std::move(*rgb);
        break;
      }
      case TftPixelFormat::Rgb565: {
        if (auto d = jpeg_to_rgb565(in, s.width, s.height, output); !d) return fail(d.error());
        if (output.size() != pixels * 2)
          return fail(fmt::format("RGB565 长度异常: {} != {} ({}x{}x2)", output.size(), pixels * 2, s.width,
                                  s.height));
        break;
      }
    }
    last_jpeg_input = post.input_bytes;
    // The buffer is moved out rather than reused: the slot or the sender may still hold the
    // previous output, whose bytes must not change.
    last_output = std::make_shared<const std::vector<std::uint8_t>>(std::exchange(output, {}));
    last_settings = s;
    return std::pair{last_output, last_output->size()};
  }
};

}  // namespace

// Body of the converter thread. It sleeps on one of two bells, depending on whether native
// playback is active, and a stop rings both. Exceptions are logged here and end only this thread.
void run_viewport_converter(std::string key, std::shared_ptr<ViewportSendConfig> config,
                            std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<OutgoingFrameSlot> slot,
                            std::shared_ptr<NativeMp4State> native) {
  try {
    MmcssGuard guard = raise_worker_thread_priority();
    Converter c{key};
    while (!stop->load()) {
      // Read first: a post or a change of playback after this look rings past it.
      const std::uint64_t seen_post = config->posted.rings();
      const std::uint64_t seen_native = native->changed.rings();
      auto snap = read_viewport_input(*config);
      if (!snap) break;
      // Posts wait while native playback owns the slot; its end rings.
      if (native->active.load()) {
        // A picture posted meanwhile stays in the config as unhandled, so the newest one is
        // converted as soon as playback ends.
        wait_unless_stopped(*stop, native->changed, seen_native);
        continue;
      }
      if (snap->input_kind == ViewportInputKind::None || snap->input_generation == c.handled_generation) {
        wait_unless_stopped(*stop, config->posted, seen_post);
        continue;
      }
      // Coalesce: settle on the newest post before converting.
      ViewportInput post = *snap;
      // Repeats until two looks agree. If the snapshot held post 5 and the next look finds 7, then
      // 7 is converted and 6 is never sent. Size and format stay those of the first snapshot,
      // which the stored frame carries too.
      for (;;) {
        auto again = read_viewport_input(*config);
        if (!again || again->input_generation == post.input_generation) break;
        post.input_kind = again->input_kind;
        post.input_bytes = again->input_bytes;
        post.input_generation = again->input_generation;
        post.keep_alive = again->keep_alive;
      }
      auto out = c.convert(*snap, post);
      if (!out) {
        // A refused raw post did not touch the JPEG state, so that is kept.
        if (post.input_kind == ViewportInputKind::Jpeg) c.forget_jpeg();
        report_send_error(key, out.error());
        // The generation is not marked as handled, so the same post is tried again after this
        // pause until it succeeds, for instance after the session's size has changed, or a newer
        // post replaces it. The pause keeps the retries from using up a processor.
        pause(50ms);
        continue;
      }
      store_outgoing_frame(*slot, OutgoingFrame{out->first, out->second, post.input_generation, snap->width,
                                                snap->height, static_cast<std::uint8_t>(snap->format),
                                                post.keep_alive});
      // Marks the post that was converted, not the newest one: a post that arrived during the
      // conversion has a higher number and is picked up in the next round.
      c.handled_generation = post.input_generation;
    }
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_TFT_SENDER, "TFT 转换线程异常 serial={}: {}", key, e.what());
  } catch (...) {
    log_error(LOG_TARGET_TFT_SENDER, "TFT 转换线程异常 serial={}", key);
  }
}

// ---- seams ----

void set_tft_clock(Clock* clock) { g_clock.store(clock); }

// Applies to session threads started afterwards; an empty starter brings std::thread back.
void set_tft_thread_starter(TftThreadStarter starter) {
  std::lock_guard<std::mutex> lock(starter_mutex());
  starter_slot() = std::move(starter);
}

// Sessions are stopped first, while the test's clock is still set, because their threads may be
// waiting on it. Only when they have been joined are the records cleared and the seams put back.
void reset_tft_sender_for_test() {
  stop_all_send_sessions(nullptr);
  SEND_SESSIONS().reset_for_test();
  SESSION_COUNTER().reset_for_test();
  EVENT_APP_HANDLE().reset_for_test();
  LAST_SEND_ERRORS().reset_for_test();
  set_tft_clock(nullptr);
  set_tft_thread_starter(nullptr);
  set_topology_change_signal(nullptr);
}

}  // namespace zl
