#include "platform/portal/portal_screen_grabber.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/logger.h"
#include "platform/portal/screencast_portal.h"

namespace zl::portal {
namespace {

// The compositor sends the first frame as soon as the stream runs; a stream
// that shows nothing within this time is still kept (frames come on change).
constexpr int FIRST_FRAME_WAIT_MS = 5000;
constexpr int WAIT_STEP_MS = 100;

constexpr const char* ROAD_NEEDS =
    "Wayland 会话中的屏幕捕获需要 xdg-desktop-portal 及桌面对应的后端（xdg-desktop-portal-gnome、"
    "xdg-desktop-portal-kde 或 xdg-desktop-portal-wlr）和 pipewire";

struct SharedSession {
  std::mutex mutex;
  // Used only by the one capture worker alive at a time.
  std::unique_ptr<ScreenCastSession> session;
  std::optional<FrameSize> size;
};

SharedSession& shared() {
  static auto* s = new SharedSession;  // never destroyed: the worker outlives main
  return *s;
}

void forget_locked(SharedSession& s) {
  s.session.reset();
  s.size.reset();
}

GrabError unavailable(std::string_view why) {
  return GrabError{GrabErrorKind::Unavailable,
                   fmt::format("无法通过屏幕共享门户捕获屏幕: {}。{}", why, ROAD_NEEDS)};
}

GrabError ended(std::string_view why) {
  return GrabError{GrabErrorKind::Ended,
                   fmt::format("屏幕共享已结束（{}），屏幕捕获已停止；再次启动捕获时会重新请求共享", why)};
}

GrabError from_portal(const PortalError& error) {
  switch (error.kind) {
    case FailureKind::Declined:
      return GrabError{GrabErrorKind::Declined,
                       "用户拒绝了屏幕共享，屏幕捕获已停止；再次启动捕获时会重新询问"};
    case FailureKind::Interrupted:
      return GrabError{GrabErrorKind::Interrupted, "等待用户确认屏幕共享时捕获已停止"};
    case FailureKind::Closed:
      return ended(error.text);
    case FailureKind::Unavailable:
    case FailureKind::Failed:
      break;
  }
  return unavailable(error.text);
}

}  // namespace

struct PortalScreenGrabber::Impl {
  PortalGrabberOptions options;
  // This grabber asked the person once already: it never asks again.
  bool asked = false;
  std::unique_ptr<PipeWireStream> stream;
  FrameSize last_size;
  std::vector<std::uint8_t> copy;
  FrameSize copy_size;
  std::uint32_t copy_width = 0;
  std::uint32_t copy_height = 0;

  bool keep_waiting() const { return !options.keep_waiting || options.keep_waiting(); }

  // Forgets the kept session when the desktop closed it; the one kept
  // otherwise.
  ScreenCastSession* kept_session() {
    SharedSession& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.session && s.session->closed()) forget_locked(s);
    return s.session.get();
  }

  void forget_session() {
    SharedSession& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    forget_locked(s);
  }

  std::expected<ScreenCastSession*, GrabError> session() {
    if (ScreenCastSession* kept = kept_session()) return kept;
    if (asked) return std::unexpected(ended("屏幕共享会话已关闭"));
    asked = true;
    SessionRequest request;
    request.token_file = options.token_file;
    request.keep_waiting = options.keep_waiting;
    request.on_persist_failure = [this](const std::string& why) {
      if (!options.log_target.empty())
        log_warn(options.log_target, "屏幕共享门户无法保留授权（{}），已改为不保留授权重新请求", why);
    };
    auto opened = ScreenCastSession::open(request);
    if (!opened) return std::unexpected(from_portal(opened.error()));
    SharedSession& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.session = std::move(*opened);
    const SharedMonitor& monitor = s.session->monitor();
    if (monitor.width != 0 && monitor.height != 0) s.size = FrameSize{monitor.width, monitor.height};
    return s.session.get();
  }

  void note_size(FrameSize size) {
    if (size.width == 0 || size.height == 0) return;
    last_size = size;
    SharedSession& s = shared();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.session) s.size = size;
  }

  // What a take or a lend of the stream means for the worker.
  GrabStatus outcome(PipeWireStream::Take taken) {
    switch (taken) {
      case PipeWireStream::Take::New:
      case PipeWireStream::Take::Same:
        return {};
      case PipeWireStream::Take::None:
        return std::unexpected(GrabError{GrabErrorKind::Other, "屏幕共享视频流还没有画面"});
      case PipeWireStream::Take::Ended:
        break;
    }
    auto g = gone();
    return std::unexpected(g ? *g : ended("视频流已结束"));
  }

  // The stream's end, or the session's, forgets the session.
  std::optional<GrabError> gone() {
    if (stream && stream->ended()) {
      const std::string reason = stream->end_reason();
      forget_session();
      return ended(reason.empty() ? std::string("视频流已结束") : reason);
    }
    if (kept_session() == nullptr) return ended("桌面关闭了屏幕共享会话");
    return std::nullopt;
  }
};

PortalScreenGrabber::PortalScreenGrabber(PortalGrabberOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

// The stream goes with the grabber; the portal session stays for the next.
PortalScreenGrabber::~PortalScreenGrabber() = default;

// The portal is reached when the stream is made, so that its absence gets
// the road's own line.
bool PortalScreenGrabber::open_adapter() { return true; }
bool PortalScreenGrabber::open_output() { return true; }

std::optional<DisplayMode> PortalScreenGrabber::display_mode() {
  FrameSize size = impl_->last_size;
  if ((size.width == 0 || size.height == 0) && impl_->stream) size = impl_->stream->size();
  if (size.width == 0 || size.height == 0) return std::nullopt;
  // The stream does not carry the output's refresh rate.
  return DisplayMode{size.width, size.height, 0};
}

GrabStatus PortalScreenGrabber::create_duplication() {
  auto session = impl_->session();
  if (!session) return std::unexpected(session.error());
  auto fd = (*session)->open_pipewire_remote();
  if (!fd) {
    if ((*session)->closed() || fd.error().kind == FailureKind::Closed) {
      impl_->forget_session();
      return std::unexpected(ended("桌面关闭了屏幕共享会话"));
    }
    return std::unexpected(unavailable(fd.error().text));
  }
  const std::uint32_t node = (*session)->monitor().node_id;
  auto stream = PipeWireStream::connect(fd->release(), node, "zephyrline-screen-colours");
  if (!stream) return std::unexpected(unavailable(fmt::format("无法连接 PipeWire: {}", stream.error())));
  for (int waited = 0; waited < FIRST_FRAME_WAIT_MS && impl_->keep_waiting(); waited += WAIT_STEP_MS) {
    if ((*stream)->wait_frame(WAIT_STEP_MS) || (*stream)->ended()) break;
  }
  if ((*stream)->ended()) {
    const std::string reason = (*stream)->end_reason();
    impl_->forget_session();
    return std::unexpected(ended(reason.empty() ? std::string("视频流已结束") : reason));
  }
  impl_->stream = std::move(*stream);
  impl_->last_size = {};
  impl_->note_size(impl_->stream->size());
  return {};
}

GrabStatus PortalScreenGrabber::acquire_frame() {
  if (!impl_->stream) return std::unexpected(GrabError{GrabErrorKind::Other, "没有屏幕共享视频流"});
  if (auto gone = impl_->gone()) return std::unexpected(*gone);
  if (impl_->stream->frames_received() == 0 && !impl_->stream->wait_frame(WAIT_STEP_MS))
    return std::unexpected(GrabError{GrabErrorKind::WaitTimeout, "屏幕共享视频流还没有画面"});
  return {};
}

GrabStatus PortalScreenGrabber::read_frame(std::vector<std::uint8_t>& buffer) {
  if (!impl_->stream) return std::unexpected(GrabError{GrabErrorKind::Other, "没有屏幕共享视频流"});
  FrameSize size;
  const auto taken = impl_->stream->take(buffer, size);
  // Same: nothing changed on the screen, the buffer still holds the newest frame.
  if (taken == PipeWireStream::Take::New) impl_->note_size(size);
  return impl_->outcome(taken);
}

std::optional<GrabStatus> PortalScreenGrabber::lend_frame(const FrameUse& use) {
  if (!impl_->stream) return std::nullopt;
  FrameSize lent{};
  const auto taken = impl_->stream->lend(
      [&](std::span<const std::uint8_t> pixels, FrameSize size, std::uint32_t stride, bool changed) {
        lent = size;
        use(pixels, size.width, size.height, stride, changed);
      });
  if (!taken) return std::nullopt;
  impl_->note_size(lent);
  return impl_->outcome(*taken);
}

// The copy road reads the same stream; without one it has no screen (it
// never asks, and never reads the X server's root, black under Wayland).
ScreenSize PortalScreenGrabber::screen_size() {
  if (!impl_->stream || impl_->stream->ended()) return {};
  const auto mode = display_mode();
  return mode ? ScreenSize{mode->width, mode->height} : ScreenSize{};
}

std::expected<void, CopySetupStep> PortalScreenGrabber::begin_copy(std::uint32_t width,
                                                                   std::uint32_t height) {
  if (!impl_->stream) return std::unexpected(CopySetupStep::ScreenDc);
  impl_->copy_width = width;
  impl_->copy_height = height;
  return {};
}

bool PortalScreenGrabber::copy_screen() {
  if (!impl_->stream) return false;
  switch (impl_->stream->take(impl_->copy, impl_->copy_size)) {
    case PipeWireStream::Take::New:
    case PipeWireStream::Take::Same:
      return !impl_->copy.empty();
    case PipeWireStream::Take::None:
    case PipeWireStream::Take::Ended:
      break;
  }
  return false;
}

std::uint32_t PortalScreenGrabber::read_copy(std::span<std::uint8_t> out) {
  // A frame of another size than the copy was prepared for is skipped.
  if (impl_->copy_size.width != impl_->copy_width || impl_->copy_size.height != impl_->copy_height) return 0;
  const std::size_t bytes = std::min(out.size(), impl_->copy.size());
  std::memcpy(out.data(), impl_->copy.data(), bytes);
  return impl_->copy_height;
}

void PortalScreenGrabber::end_copy() {}

std::optional<FrameSize> shared_monitor_size() {
  SharedSession& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.size;
}

void forget_shared_session() {
  SharedSession& s = shared();
  std::lock_guard<std::mutex> lock(s.mutex);
  forget_locked(s);
}

}  // namespace zl::portal
