#include "platform/pulse/loopback.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace zl {
namespace {

// Set-up talks to a local server; a server that does not answer in this
// time is as good as absent.
constexpr auto SETUP_TIMEOUT = std::chrono::seconds(5);
constexpr int SETUP_STEP_MS = 50;
// Delivery granularity of the monitor, about one engine period.
constexpr pa_usec_t FRAGMENT_USEC = 10'000;

struct MainloopFree {
  void operator()(pa_mainloop* m) const { pa_mainloop_free(m); }
};
struct ContextRelease {
  void operator()(pa_context* c) const {
    pa_context_disconnect(c);
    pa_context_unref(c);
  }
};
struct StreamRelease {
  void operator()(pa_stream* s) const {
    pa_stream_set_read_callback(s, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
    pa_stream_unref(s);
  }
};
// An operation given up on must not call back into a gone frame.
struct OperationRelease {
  void operator()(pa_operation* o) const {
    if (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_operation_cancel(o);
    pa_operation_unref(o);
  }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationRelease>;

struct SinkQuery {
  bool done = false;
  bool found = false;
  pa_sample_spec spec{};
  pa_channel_map map{};
  std::string monitor;
};

class PulseLoopbackStream final : public LoopbackStream {
 public:
  Status open(const std::optional<std::string>& server);

  LoopbackFormat format() const override { return format_; }
  Result<std::uint32_t> next_packet_size() override;
  Status read_packet(std::uint32_t frames, std::vector<std::uint8_t>& out) override;
  bool wait(std::chrono::milliseconds timeout) override;
  void wake() override;
  Status stop() override;

 private:
  int iterate(int timeout_ms);
  std::string error_text(const char* what) const;
  // Runs the loop until done() or the context fails or time runs out.
  Status run_until(const std::function<bool()>& done, const char* what);
  // Empty while the connection and the stream are good; otherwise the
  // reason, fixed at the first sighting so later calls cannot blur it.
  const std::string& lost();

  // Declared in release order reversed: stream, then context, then loop.
  std::unique_ptr<pa_mainloop, MainloopFree> loop_;
  std::unique_ptr<pa_context, ContextRelease> context_;
  std::unique_ptr<pa_stream, StreamRelease> stream_;
  LoopbackFormat format_;
  bool signalled_ = false;
  // Set by wake() from another thread; the loop's own wake-ups are not it.
  std::atomic<bool> woken_{false};
  std::string lost_;
};

int PulseLoopbackStream::iterate(int timeout_ms) {
  pa_mainloop* m = loop_.get();
  if (pa_mainloop_prepare(m, timeout_ms * 1000) < 0) return -1;
  if (pa_mainloop_poll(m) < 0) return -1;
  return pa_mainloop_dispatch(m);
}

std::string PulseLoopbackStream::error_text(const char* what) const {
  return fmt::format("{}: {}", what, pa_strerror(pa_context_errno(context_.get())));
}

Status PulseLoopbackStream::run_until(const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + SETUP_TIMEOUT;
  while (!done()) {
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get()))) return fail(error_text(what));
    if (std::chrono::steady_clock::now() >= deadline) return fail(fmt::format("{}: timed out", what));
    if (iterate(SETUP_STEP_MS) < 0) return fail(fmt::format("{}: main loop failed", what));
  }
  return {};
}

Status PulseLoopbackStream::open(const std::optional<std::string>& server) {
  loop_.reset(pa_mainloop_new());
  if (!loop_) return fail("cannot create the sound server main loop");
  context_.reset(pa_context_new(pa_mainloop_get_api(loop_.get()), "ZEPHYRLINE"));
  if (!context_) return fail("cannot create the sound server context");
  pa_context* c = context_.get();

  const char* connect_what = "cannot connect to the sound server";
  if (pa_context_connect(c, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(error_text(connect_what));
  if (auto r = run_until([c] { return pa_context_get_state(c) == PA_CONTEXT_READY; }, connect_what); !r)
    return r;

  // The default sink stands for the default render device of the console role.
  std::string default_sink;
  bool server_done = false;
  struct ServerQuery {
    std::string* sink;
    bool* done;
  } server_query{&default_sink, &server_done};
  const char* device_what = "cannot query the default output device";
  {
    OperationPtr op(pa_context_get_server_info(
        c,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<ServerQuery*>(user);
          if (info != nullptr && info->default_sink_name != nullptr) *q->sink = info->default_sink_name;
          *q->done = true;
        },
        &server_query));
    if (!op) return fail(error_text(device_what));
    if (auto r = run_until([&] { return server_done; }, device_what); !r) return r;
  }
  if (default_sink.empty()) return fail("no default output device");

  SinkQuery sink;
  {
    OperationPtr op(pa_context_get_sink_info_by_name(
        c, default_sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* q = static_cast<SinkQuery*>(user);
          if (eol != 0) {
            q->done = true;
            return;
          }
          if (info == nullptr || info->monitor_source_name == nullptr) return;
          q->found = true;
          q->spec = info->sample_spec;
          q->map = info->channel_map;
          q->monitor = info->monitor_source_name;
        },
        &sink));
    if (!op) return fail(error_text(device_what));
    if (auto r = run_until([&] { return sink.done; }, device_what); !r) return r;
  }
  if (!sink.found) return fail(fmt::format("no default output device: sink {} not found", default_sink));

  // Float at the device's own rate and channels: the server converts.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, sink.spec.rate, sink.spec.channels};
  if (!pa_sample_spec_valid(&spec))
    return fail(fmt::format("unsupported output format: {} Hz, {} channels", spec.rate, spec.channels));
  const pa_channel_map* map =
      pa_channel_map_valid(&sink.map) && sink.map.channels == spec.channels ? &sink.map : nullptr;
  const char* stream_what = "cannot start the loopback stream";
  stream_.reset(pa_stream_new(c, "loopback", &spec, map));
  if (!stream_) return fail(error_text(stream_what));
  pa_stream* s = stream_.get();
  pa_stream_set_read_callback(
      s, [](pa_stream*, size_t, void* user) { static_cast<PulseLoopbackStream*>(user)->signalled_ = true; },
      this);
  pa_buffer_attr attr;
  attr.maxlength = std::numeric_limits<std::uint32_t>::max();
  attr.tlength = attr.prebuf = attr.minreq = std::numeric_limits<std::uint32_t>::max();
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec));
  // Never moved to another source: when the device goes, the stream ends,
  // rather than quietly recording a microphone.
  if (pa_stream_connect_record(
          s, sink.monitor.c_str(), &attr,
          static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) < 0)
    return fail(error_text(stream_what));
  if (auto r = run_until(
          [s] {
            const auto st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
          },
          stream_what);
      !r)
    return r;
  if (pa_stream_get_state(s) != PA_STREAM_READY) return fail(error_text(stream_what));

  format_.channels = spec.channels;
  format_.sample_rate = spec.rate;
  format_.bytes_per_frame = static_cast<std::uint32_t>(pa_frame_size(&spec));
  return {};
}

const std::string& PulseLoopbackStream::lost() {
  if (!lost_.empty()) return lost_;
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_.get())))
    lost_ = error_text("sound server connection lost");
  else if (pa_stream_get_state(stream_.get()) != PA_STREAM_READY)
    lost_ = error_text("loopback stream ended");
  return lost_;
}

Result<std::uint32_t> PulseLoopbackStream::next_packet_size() {
  if (!lost().empty()) return fail(lost_);
  const size_t bytes = pa_stream_readable_size(stream_.get());
  if (bytes == static_cast<size_t>(-1)) return fail(error_text("cannot read the loopback stream"));
  const size_t frames = bytes / format_.bytes_per_frame;
  return static_cast<std::uint32_t>(std::min<size_t>(frames, std::numeric_limits<std::uint32_t>::max()));
}

Status PulseLoopbackStream::read_packet(std::uint32_t frames, std::vector<std::uint8_t>& out) {
  if (!lost().empty()) return fail(lost_);
  pa_stream* s = stream_.get();
  size_t want = static_cast<size_t>(frames) * format_.bytes_per_frame;
  while (want > 0) {
    const void* data = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &data, &n) < 0) return fail(error_text("cannot read the loopback stream"));
    if (n == 0) break;
    // A hole carries no samples; only real data enters the queue.
    if (data != nullptr) {
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      out.insert(out.end(), bytes, bytes + n);
    }
    if (pa_stream_drop(s) < 0) return fail(error_text("cannot read the loopback stream"));
    want -= std::min(n, want);
  }
  return {};
}

bool PulseLoopbackStream::wait(std::chrono::milliseconds timeout) {
  // The loop also wakes for the server's acknowledgements and its own
  // deferred work: keep polling until audio comes, a wake() or a lost
  // connection ends the wait, or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::min(timeout, std::chrono::milliseconds(1000));
  while (!signalled_ && !woken_.exchange(false) && lost().empty()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || iterate(static_cast<int>(left)) < 0) break;
  }
  return std::exchange(signalled_, false);
}

// The main loop's own wake-up pipe: safe from another thread, and not lost
// when it comes before the poll.
void PulseLoopbackStream::wake() {
  woken_.store(true);
  pa_mainloop_wakeup(loop_.get());
}

Status PulseLoopbackStream::stop() {
  if (!lost().empty()) return fail(lost_);
  if (pa_stream_disconnect(stream_.get()) < 0) return fail(error_text("cannot stop the loopback stream"));
  return {};
}

class PulseLoopbackSource final : public LoopbackSource {
 public:
  explicit PulseLoopbackSource(std::optional<std::string> server) : server_(std::move(server)) {}
  Result<std::unique_ptr<LoopbackStream>> open_default_output() override {
    auto stream = std::make_unique<PulseLoopbackStream>();
    if (auto r = stream->open(server_); !r) return fail(r.error());
    return std::unique_ptr<LoopbackStream>(std::move(stream));
  }

 private:
  std::optional<std::string> server_;
};

}  // namespace

std::shared_ptr<LoopbackSource> make_pulse_loopback_source(std::optional<std::string> server) {
  return std::make_shared<PulseLoopbackSource>(std::move(server));
}

}  // namespace zl
