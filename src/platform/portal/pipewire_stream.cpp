/*
 * Receives screen frames from a PipeWire node and hands them to callers on other threads.
 * connect() starts a thread loop, proves the daemon answers, then opens a capture stream; from
 * there the static callbacks in Impl run on the loop's thread, agree a format and keep a single
 * buffer. take() and lend() read that buffer, and wait_frame() sleeps until its sequence number
 * moves. The loop's lock guards the state both sides share, and the callbacks run with it held.
 * The two socket functions at the end produce the descriptor that connect() takes over.
 */
#include "platform/portal/pipewire_stream.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include "common/error.h"

namespace zl::portal {
namespace {

// How long the remote may take to answer its first round trip before it
// counts as absent.
constexpr std::int64_t CONNECT_TIMEOUT_NS = 5'000'000'000;
// Buffers asked of the producer: one is always held for re-reading, the
// others keep the producer from waiting on us.
constexpr int BUFFERS_DEFAULT = 4;
// The producer may settle on any count from 3 to 16. One of them stays out of circulation while it
// is held, so 3 leaves two to fill.
constexpr int BUFFERS_MIN = 3;
constexpr int BUFFERS_MAX = 16;

// pw_init sets up state for the whole process, so call_once lets several streams connect from
// different threads while it runs a single time.
void ensure_pipewire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// Where B, G and R sit in a pixel of each accepted layout.
struct Layout {
  spa_video_format format;
  // Byte offsets within a 4-byte pixel, in memory order. xRGB lies as x, R, G, B, which gives b =
  // 3, g = 2, r = 1.
  int b, g, r;
};
// These must stay the same formats that connect() offers: one offered but absent here would end
// the stream as soon as it was negotiated.
constexpr Layout LAYOUTS[] = {
    {SPA_VIDEO_FORMAT_BGRx, 0, 1, 2}, {SPA_VIDEO_FORMAT_BGRA, 0, 1, 2}, {SPA_VIDEO_FORMAT_RGBx, 2, 1, 0},
    {SPA_VIDEO_FORMAT_RGBA, 2, 1, 0}, {SPA_VIDEO_FORMAT_xRGB, 3, 2, 1}, {SPA_VIDEO_FORMAT_ARGB, 3, 2, 1},
    {SPA_VIDEO_FORMAT_xBGR, 1, 2, 3}, {SPA_VIDEO_FORMAT_ABGR, 1, 2, 3},
};

// The pointer goes into the static table, so Impl::layout can keep it for as long as it likes.
// Null means the format is not accepted.
const Layout* layout_of(spa_video_format format) {
  for (const Layout& l : LAYOUTS)
    if (l.format == format) return &l;
  return nullptr;
}

}  // namespace

// PipeWire gets the address of this object as callback data and the addresses of its hooks, so it
// must not move while listeners are registered; the unique_ptr in PipeWireStream keeps it in
// place.
struct PipeWireStream::Impl {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook registry_listener{};
  spa_hook stream_listener{};
  std::uint32_t node_id = 0;
  // The number pw_core_sync returned; on_core_done compares it with each reply so that another
  // round trip's answer is not mistaken for this one.
  int sync_seq = -1;
  bool synced = false;

  // Everything below is guarded by the loop's lock.
  const Layout* layout = nullptr;
  // Changes together with layout in on_param_changed, and describes the held buffer because that
  // is dropped at the same moment.
  FrameSize size;
  // Dequeued from the stream and not yet queued back, or null. While it is set, the producer
  // cannot overwrite its pixels.
  pw_buffer* held = nullptr;
  // Counts accepted frames; taken_seq is its value at the last take or lend. Unequal numbers mean
  // an unread frame: with held_seq 5 and taken_seq 3, two frames came and only the fifth can still
  // be read.
  std::uint64_t held_seq = 0;
  std::uint64_t taken_seq = 0;
  // Frames that on_process kept. Buffers passed over for a newer one, or refused by has_picture,
  // are not counted.
  std::uint64_t received = 0;
  bool ended = false;
  std::string reason;

  // The first reason wins, because one failure often brings others: a core error may be followed
  // by the stream disconnecting, and the later text would hide the cause. The signal wakes
  // connect() or wait_frame(), which both test ended.
  void end(std::string why) {
    if (ended) return;
    ended = true;
    reason = std::move(why);
    pw_thread_loop_signal(loop, false);
  }

  // A buffer whose picture may be read: mapped, filled, not marked broken.
  bool has_picture(pw_buffer* b) const {
    const spa_buffer* buf = b->buffer;
    if (buf == nullptr || buf->n_datas < 1 || buf->datas[0].data == nullptr) return false;
    const spa_chunk* chunk = buf->datas[0].chunk;
    if (chunk == nullptr || chunk->size == 0 || (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) return false;
    // The header metadata is optional. A buffer without it is judged by its chunk alone.
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
        header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0)
      return false;
    return true;
  }

  // Runs on the loop's thread, under its lock, since the stream is connected without the real-time
  // process flag. That is why it may change held while take() and lend() rely on the same lock.
  static void on_process(void* data) {
    auto* self = static_cast<Impl*>(data);
    pw_buffer* newest = nullptr;
    // Drains the queue down to its last buffer. With A, B and C waiting, A goes back when B is
    // dequeued and B when C is, leaving C.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    if (!self->has_picture(newest)) {
      pw_stream_queue_buffer(self->stream, newest);
      return;
    }
    // The old buffer goes back only after the new one has passed has_picture, so a broken frame
    // leaves the previous picture readable.
    if (self->held != nullptr) pw_stream_queue_buffer(self->stream, self->held);
    self->held = newest;
    ++self->held_seq;
    ++self->received;
    pw_thread_loop_signal(self->loop, false);
  }

  // Buffers go away when the stream ends or renegotiates: a held one must
  // not be queued back afterwards.
  static void on_remove_buffer(void* data, pw_buffer* buffer) {
    auto* self = static_cast<Impl*>(data);
    // Readers then find no frame until the next good buffer arrives; the sequence numbers stay as
    // they are.
    if (self->held == buffer) self->held = nullptr;
  }

  static void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Impl*>(data);
    // Other parameters arrive here too, and a null one means the format was cleared; neither
    // changes the current layout or size.
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
        media_subtype != SPA_MEDIA_SUBTYPE_raw)
      return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    self->layout = layout_of(info.format);
    if (self->layout == nullptr) {
      self->end(fmt::format("视频格式不受支持: {}", static_cast<int>(info.format)));
      return;
    }
    // A new size makes the held picture stale.
    if (self->held != nullptr) {
      pw_stream_queue_buffer(self->stream, self->held);
      self->held = nullptr;
    }
    // Set after the held buffer is gone, so held_rows() cannot measure an old buffer with the new
    // size.
    self->size = FrameSize{info.size.width, info.size.height};

    // Both pods are built inside this array and params points into it, so it must live until
    // pw_stream_update_params returns.
    std::uint8_t storage[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
    const spa_pod* params[2];
    // Shared memory only: a DMA-BUF is declined, so the compositor copies
    // into memory we can read.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(BUFFERS_DEFAULT, BUFFERS_MIN, BUFFERS_MAX), SPA_PARAM_BUFFERS_blocks,
        SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    // Asks for the header metadata on each buffer; has_picture reads its corrupted flag.
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(static_cast<int>(sizeof(spa_meta_header)))));
    pw_stream_update_params(self->stream, params, 2);
  }

  static void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<Impl*>(data);
    if (state == PW_STREAM_STATE_ERROR)
      self->end(fmt::format("视频流出错: {}", error != nullptr ? error : "未知错误"));
    else if (state == PW_STREAM_STATE_UNCONNECTED)
      self->end("视频流已断开");
  }

  // Replies reach this callback for any sync on the core, so both the object and the sequence
  // number must match.
  static void on_core_done(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<Impl*>(data);
    if (id == PW_ID_CORE && seq == self->sync_seq) {
      self->synced = true;
      pw_thread_loop_signal(self->loop, false);
    }
  }

  static void on_core_error(void* data, std::uint32_t id, int, int res, const char* message) {
    auto* self = static_cast<Impl*>(data);
    // Errors of other objects (a refused link, say) show in the stream's state.
    if (id == PW_ID_CORE)
      self->end(
          fmt::format("PipeWire 连接出错: {} ({})", message != nullptr ? message : "", spa_strerror(res)));
  }

  // Called for every object that leaves the daemon, hence the comparison with the node being
  // watched.
  static void on_global_remove(void* data, std::uint32_t id) {
    auto* self = static_cast<Impl*>(data);
    if (id == self->node_id) self->end("共享的屏幕已不存在");
  }

  // PipeWire keeps a pointer to this table and does not copy it, so it has static storage. The
  // version tells the library how many callbacks the struct has, and those left null are skipped.
  static constexpr pw_stream_events STREAM_EVENTS = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = on_state_changed;
    e.param_changed = on_param_changed;
    e.process = on_process;
    e.remove_buffer = on_remove_buffer;
    return e;
  }();
  static constexpr pw_core_events CORE_EVENTS = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = on_core_done;
    e.error = on_core_error;
    return e;
  }();
  static constexpr pw_registry_events REGISTRY_EVENTS = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global_remove = on_global_remove;
    return e;
  }();

  // Where the held picture's rows lie; none when the buffer does not hold
  // the whole picture its format promises.
  struct Rows {
    const std::uint8_t* first = nullptr;
    std::uint64_t stride = 0;
    std::uint64_t bytes = 0;  // from the first row's start to the last row's end
  };
  std::optional<Rows> held_rows() const {
    const spa_data& d = held->buffer->datas[0];
    const spa_chunk& chunk = *d.chunk;
    const std::uint64_t width = size.width, height = size.height;
    const std::uint64_t row_bytes = width * 4;
    // A chunk without a positive stride is taken as tightly packed.
    const std::uint64_t stride = chunk.stride > 0 ? static_cast<std::uint64_t>(chunk.stride) : row_bytes;
    // The offset is taken modulo the buffer's size, as SPA defines it. The test for zero avoids
    // dividing by zero; such a buffer then fails the size check below.
    const std::uint64_t offset = d.maxsize > 0 ? chunk.offset % d.maxsize : chunk.offset;
    // The upper limit lets lend() pass the stride as 32 bits, and also keeps the 64-bit product
    // below from overflowing.
    if (width == 0 || height == 0 || stride < row_bytes || stride > UINT32_MAX) return std::nullopt;
    // The last row counts without its padding, since a producer need not supply it. For 3 x 2
    // pixels with stride 16 this is 1 * 16 + 12 = 28 bytes, not 32.
    const std::uint64_t bytes = (height - 1) * stride + row_bytes;
    if (offset + bytes > d.maxsize) return std::nullopt;
    return Rows{static_cast<const std::uint8_t*>(d.data) + offset, stride, bytes};
  }

  // True for both BGRx and BGRA: the fourth byte plays no part in the test.
  bool bgrx() const { return layout->b == 0 && layout->g == 1 && layout->r == 2; }

  // Copies the held picture as B, G, R, A rows; false when the buffer does
  // not hold the whole picture its format promises.
  bool copy_held(std::vector<std::uint8_t>& out) const {
    const auto rows = held_rows();
    if (!rows) return false;
    const std::uint64_t width = size.width, height = size.height;
    const std::uint64_t row_bytes = width * 4;
    const std::uint64_t stride = rows->stride;
    const std::uint8_t* src = rows->first;
    // A caller that passes the same vector each time avoids a new allocation while the size stays
    // the same; 1920 x 1080 needs 8,294,400 bytes.
    out.resize(static_cast<std::size_t>(row_bytes * height));
    std::uint8_t* dst = out.data();
    // Pixels already in order are copied row by row, which drops the padding and keeps the fourth
    // byte as it came.
    if (bgrx()) {
      for (std::uint64_t y = 0; y < height; ++y)
        std::memcpy(dst + y * row_bytes, src + y * stride, static_cast<std::size_t>(row_bytes));
      return true;
    }
    // Reorders by offset and writes an opaque alpha. An xRGB pixel 00 10 20 30 (hex) comes out as
    // 30 20 10 ff.
    const int bi = layout->b, gi = layout->g, ri = layout->r;
    for (std::uint64_t y = 0; y < height; ++y) {
      const std::uint8_t* s = src + y * stride;
      std::uint8_t* o = dst + y * row_bytes;
      for (std::uint64_t x = 0; x < width; ++x, s += 4, o += 4) {
        o[0] = s[bi];
        o[1] = s[gi];
        o[2] = s[ri];
        o[3] = 0xff;
      }
    }
    return true;
  }
};

PipeWireStream::PipeWireStream() : impl_(std::make_unique<Impl>()) {}

// Also cleans up after a connect() that failed halfway, so each part is tested before it is
// released.
PipeWireStream::~PipeWireStream() {
  Impl& s = *impl_;
  if (s.loop == nullptr) return;
  pw_thread_loop_lock(s.loop);
  if (s.stream != nullptr) {
    if (s.held != nullptr) pw_stream_queue_buffer(s.stream, s.held);
    s.held = nullptr;
    // Removed before the disconnect, so that the state change it causes does not reach
    // on_state_changed during teardown.
    spa_hook_remove(&s.stream_listener);
    pw_stream_disconnect(s.stream);
    pw_stream_destroy(s.stream);
  }
  if (s.registry != nullptr) {
    spa_hook_remove(&s.registry_listener);
    // The registry is a proxy living on the core, so it has to go before the core is disconnected.
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(s.registry));
  }
  if (s.core != nullptr) {
    spa_hook_remove(&s.core_listener);
    pw_core_disconnect(s.core);
  }
  pw_thread_loop_unlock(s.loop);
  // Stopping joins the loop's thread, which needs the lock to finish; holding it here would
  // deadlock. The context and the loop are destroyed only once no thread runs on them.
  pw_thread_loop_stop(s.loop);
  if (s.context != nullptr) pw_context_destroy(s.context);
  pw_thread_loop_destroy(s.loop);
}

std::expected<std::unique_ptr<PipeWireStream>, std::string> PipeWireStream::connect(int fd,
                                                                                    std::uint32_t node_id,
                                                                                    std::string name) {
  ensure_pipewire();
  std::unique_ptr<PipeWireStream> self(new PipeWireStream());
  Impl& s = *self->impl_;
  s.node_id = node_id;
  s.loop = pw_thread_loop_new(name.c_str(), nullptr);
  // Until the core takes the socket, each early return has to close fd itself.
  if (s.loop == nullptr) {
    ::close(fd);
    return std::unexpected(fmt::format("无法创建 PipeWire 线程: {}", std::strerror(errno)));
  }
  s.context = pw_context_new(pw_thread_loop_get_loop(s.loop), nullptr, 0);
  if (s.context == nullptr) {
    ::close(fd);
    return std::unexpected(fmt::format("无法创建 PipeWire 上下文: {}", std::strerror(errno)));
  }
  if (pw_thread_loop_start(s.loop) < 0) {
    ::close(fd);
    return std::unexpected("无法启动 PipeWire 线程");
  }
  pw_thread_loop_lock(s.loop);
  // Unlocks before the return destroys self, because the destructor stops the loop and must not do
  // so with the lock held.
  const auto fail_locked = [&](std::string text) {
    pw_thread_loop_unlock(s.loop);
    return std::unexpected(std::move(text));
  };
  // The core owns the socket from here on, on every road.
  s.core = pw_context_connect_fd(s.context, fd, nullptr, 0);
  if (s.core == nullptr) return fail_locked(fmt::format("无法连接 PipeWire: {}", std::strerror(errno)));
  pw_core_add_listener(s.core, &s.core_listener, &Impl::CORE_EVENTS, &s);
  s.registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
  if (s.registry != nullptr)
    pw_registry_add_listener(s.registry, &s.registry_listener, &Impl::REGISTRY_EVENTS, &s);

  // One round trip proves that a PipeWire daemon answers on the socket.
  s.sync_seq = pw_core_sync(s.core, PW_ID_CORE, 0);
  timespec deadline{};
  // An absolute deadline: signals that wake the wait early do not extend it. The wait releases the
  // lock while it sleeps, which lets the callbacks run.
  pw_thread_loop_get_time(s.loop, &deadline, CONNECT_TIMEOUT_NS);
  while (!s.synced && !s.ended)
    if (pw_thread_loop_timed_wait_full(s.loop, &deadline) == -ETIMEDOUT) break;
  // Tested before synced, so an error on the connection wins over a reply that came as well.
  if (s.ended) return fail_locked(s.reason);
  if (!s.synced) return fail_locked("PipeWire 无响应");

  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                           PW_KEY_MEDIA_ROLE, "Screen", nullptr);
  // The stream takes ownership of props, even when it cannot be created.
  s.stream = pw_stream_new(s.core, name.c_str(), props);
  if (s.stream == nullptr)
    return fail_locked(fmt::format("无法创建 PipeWire 视频流: {}", std::strerror(errno)));
  pw_stream_add_listener(s.stream, &s.stream_listener, &Impl::STREAM_EVENTS, &s);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof(storage));
  spa_rectangle size_default{1920, 1080}, size_min{1, 1}, size_max{16384, 16384};
  // A minimum rate of 0/1 admits producers with a variable rate, which send frames only on change.
  spa_fraction rate_default{30, 1}, rate_min{0, 1}, rate_max{1000, 1};
  const spa_pod* formats[1];
  // The 9 counts the default, BGRx, and then the eight choices, among which BGRx appears again.
  formats[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA, SPA_VIDEO_FORMAT_xRGB,
                             SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
  // Returns before any format is agreed; later failures arrive through on_state_changed.
  // AUTOCONNECT asks for the link to the node, and MAP_BUFFERS fills the data pointer that
  // has_picture requires.
  const int connected = pw_stream_connect(
      s.stream, PW_DIRECTION_INPUT, node_id,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), formats, 1);
  if (connected < 0) return fail_locked(fmt::format("无法连接 PipeWire 视频流: {}", spa_strerror(connected)));
  pw_thread_loop_unlock(s.loop);
  return self;
}

// The copy is made under the lock, so on_process cannot give the buffer back midway. `size` is
// written only for New and Same.
PipeWireStream::Take PipeWireStream::take(std::vector<std::uint8_t>& out, FrameSize& size) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  Take result = Take::None;
  if (s.ended) {
    result = Take::Ended;
  } else if (s.held == nullptr || s.layout == nullptr) {
    result = Take::None;
  } else if (s.held_seq == s.taken_seq) {
    size = s.size;
    result = Take::Same;
  } else if (s.copy_held(out)) {
    s.taken_seq = s.held_seq;
    size = s.size;
    result = Take::New;
  } else {
    // A buffer too short for its format: skip it, as a broken frame.
    s.taken_seq = s.held_seq;
    result = s.taken_seq > 1 ? Take::Same : Take::None;
  }
  pw_thread_loop_unlock(s.loop);
  return result;
}

// Shares taken_seq with take(), so a frame seen through one is no longer new to the other. When
// the layout needs converting, nothing is marked as taken and a following take() still gets the
// frame.
std::optional<PipeWireStream::Take> PipeWireStream::lend(const FrameUse& use) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  std::optional<Take> result;
  if (s.ended) {
    result = Take::Ended;
  } else if (s.held == nullptr || s.layout == nullptr) {
    result = Take::None;
  } else if (s.bgrx()) {
    // Must be worked out before taken_seq is brought level on the next line.
    const bool changed = s.held_seq != s.taken_seq;
    s.taken_seq = s.held_seq;
    if (const auto rows = s.held_rows()) {
      // The span is valid only during this call: once the lock is released, on_process may queue
      // the buffer back to be refilled. An unchanged frame is lent again, with changed false.
      use(std::span<const std::uint8_t>(rows->first, static_cast<std::size_t>(rows->bytes)), s.size,
          static_cast<std::uint32_t>(rows->stride), changed);
      result = changed ? Take::New : Take::Same;
    } else {
      // A buffer too short for its format: skipped, as a broken frame.
      result = Take::Same;
    }
  }
  pw_thread_loop_unlock(s.loop);
  return result;
}

bool PipeWireStream::wait_frame(int timeout_ms) {
  Impl& s = *impl_;
  pw_thread_loop_lock(s.loop);
  timespec deadline{};
  // Widened before multiplying, since 3000 ms is 3,000,000,000 ns and would overflow a 32-bit int.
  pw_thread_loop_get_time(s.loop, &deadline, static_cast<std::int64_t>(timeout_ms) * 1'000'000);
  // The loop's signal has several causes, so the condition is tested again after each wake-up.
  while (s.held_seq == s.taken_seq && !s.ended)
    if (pw_thread_loop_timed_wait_full(s.loop, &deadline) == -ETIMEDOUT) break;
  const bool fresh = s.held_seq != s.taken_seq;
  pw_thread_loop_unlock(s.loop);
  return fresh;
}

// Width and height are written on the loop's thread; the lock keeps a caller from getting one old
// and one new value.
FrameSize PipeWireStream::size() const {
  pw_thread_loop_lock(impl_->loop);
  const FrameSize size = impl_->size;
  pw_thread_loop_unlock(impl_->loop);
  return size;
}

bool PipeWireStream::ended() const {
  pw_thread_loop_lock(impl_->loop);
  const bool ended = impl_->ended;
  pw_thread_loop_unlock(impl_->loop);
  return ended;
}

std::string PipeWireStream::end_reason() const {
  pw_thread_loop_lock(impl_->loop);
  // Copied under the lock, because end() may be assigning the string at that moment.
  std::string reason = impl_->reason;
  pw_thread_loop_unlock(impl_->loop);
  return reason;
}

std::uint64_t PipeWireStream::frames_received() const {
  pw_thread_loop_lock(impl_->loop);
  const std::uint64_t received = impl_->received;
  pw_thread_loop_unlock(impl_->loop);
  return received;
}

// An empty variable counts as unset. With XDG_RUNTIME_DIR=/run/user/1000 and nothing else set, the
// path is /run/user/1000/pipewire-0; a remote name that starts with a slash is used as the whole
// path.
std::expected<int, std::string> open_session_remote() {
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || *dir == '\0') return std::unexpected("XDG_RUNTIME_DIR 未设置，找不到 PipeWire");
  const char* name = std::getenv("PIPEWIRE_REMOTE");
  if (name == nullptr || *name == '\0') name = "pipewire-0";
  return open_remote_socket(name[0] == '/' ? std::string(name) : fmt::format("{}/{}", dir, name));
}

std::expected<int, std::string> open_remote_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Room must remain for the terminating zero, which the copy below includes: with Linux's
  // 108-byte field, the longest path is 107 characters.
  if (path.size() >= sizeof(addr.sun_path))
    return std::unexpected(fmt::format("PipeWire 套接字路径过长: {}", path));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection from leaking into child processes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) < 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("无法连接 PipeWire ({}): {}", path, os_error_text(error)));
  }
  // The caller owns the descriptor until it is passed to PipeWireStream::connect().
  return fd;
}

}  // namespace zl::portal
