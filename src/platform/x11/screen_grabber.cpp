/*
 * Captures the primary output's pixels over Xlib and converts them to 4-byte B, G, R, A rows. Xlib
 * reports errors through process-wide handlers, so the handlers here file them under the failing
 * display in a locked registry, and the code asks the connection afterwards what went wrong. The
 * shared-memory road runs open_adapter, create_duplication, then acquire_frame and read_frame per
 * image; a screen change makes acquire_frame fail until create_duplication succeeds again. The
 * copy road runs begin_copy, then copy_screen and read_copy per image, then end_copy. Separately,
 * one locked connection serves short queries from the rest of the process.
 */
#include "platform/x11/screen_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

// Xlib last: its macros (Status, Bool, None) would clash with ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>

namespace zl::x11 {
namespace {

// ---- error handlers ----

struct ErrorSlot {
  // The first X error code since the last clear_error; 0 means none.
  int code = 0;
  bool lost = false;
};

// Allocated once and never freed, like the map below, so a handler that fires during process exit
// still finds both alive. An Xlib call must not be made while holding this mutex: Xlib can run the
// handlers inside that call, and they would lock it again on the same thread.
std::mutex& registry_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::unordered_map<Display*, ErrorSlot>& registry() {
  static auto* map = new std::unordered_map<Display*, ErrorSlot>;
  return *map;
}

XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

// Keeps the first error only, because later ones are often consequences of it. The lock is
// released before the previous handler is called, so that handler runs without holding it.
int on_x_error(Display* display, XErrorEvent* event) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      if (it->second.code == 0) it->second.code = event->error_code;
      return 0;
    }
  }
  // Not ours (the toolkit's connection, say): its owner decides.
  return g_previous_error_handler != nullptr ? g_previous_error_handler(display, event) : 0;
}

// Marks the connection as lost and returns. Xlib then calls the exit handler set in
// Connection::open, and since that one returns too, the failed Xlib call comes back to its caller,
// who has to check lost() before using any result.
int on_io_error(Display* display) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second.lost = true;
      return 0;
    }
  }
  return g_previous_io_handler != nullptr ? g_previous_io_handler(display) : 0;
}

// A lost server ends only the work on that connection, not the process.
void on_io_error_exit(Display*, void*) {}

// Runs once per process. A second installation would save our own handlers as the previous ones,
// and an error on a foreign display would then recurse without end.
void install_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_error_handler = XSetErrorHandler(on_x_error);
    g_previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

// ---- pixel layout ----

bool is_bgrx32(const XImage* image) {
  // True when the bytes in memory already run blue, green, red, padding: with the low byte first,
  // mask 0xff is byte 0 and 0xff0000 is byte 2.
  return image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
         image->green_mask == 0xff00 && image->blue_mask == 0xff;
}

// Gatekeeper for image_to_bgra: pixels must be whole bytes, and a zero mask would give channel_of
// an oversized shift and a division by zero.
bool layout_supported(const XImage* image) {
  const int bpp = image->bits_per_pixel;
  return (bpp == 16 || bpp == 24 || bpp == 32) && image->red_mask != 0 && image->green_mask != 0 &&
         image->blue_mask != 0;
}

bool visual_supported(Display* display) {
  const Visual* visual = DefaultVisual(display, DefaultScreen(display));
  return visual->c_class == TrueColor && visual->red_mask != 0 && visual->green_mask != 0 &&
         visual->blue_mask != 0;
}

// Scales one colour channel to 8 bits; the mask must not be zero. Wider channels drop their low
// bits, so 10-bit 1023 becomes 1023 >> 2 = 255. Narrower ones are stretched with rounding: pixel
// 0x8000 under mask 0xf800 gives shift 11, 5 bits, value 16 and max 31, hence (16 * 255 + 15) / 31
// = 132.
std::uint8_t channel_of(unsigned long pixel, unsigned long mask) {
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<std::uint8_t>(value >> (bits - 8));
  const unsigned long max = (1UL << bits) - 1;
  return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// Writes width x height pixels of an image as B, G, R, A rows, each row
// `stride` bytes after the previous one.
void image_to_bgra(const XImage* image, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                   std::size_t stride) {
  const auto row_bytes = static_cast<std::size_t>(width) * 4;
  // The common layout needs no conversion, so each row is copied whole, its fourth byte included.
  if (is_bgrx32(image)) {
    for (std::uint32_t y = 0; y < height; ++y)
      std::memcpy(out + y * stride, image->data + static_cast<std::size_t>(y) * image->bytes_per_line,
                  row_bytes);
    return;
  }
  const int bytes = image->bits_per_pixel / 8;
  const bool msb = image->byte_order == MSBFirst;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Source rows are stepped by bytes_per_line, not width * bytes, since X may pad the end of a
    // row.
    const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) +
                      static_cast<std::size_t>(y) * image->bytes_per_line;
    std::uint8_t* dst = out + y * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * bytes;
      unsigned long pixel = 0;
      // Builds the pixel from its most significant byte down, whatever the host's own byte order.
      // For a low-byte-first 16-bit pixel stored as 00 f8, p[1] is taken first and the result is
      // 0xf800.
      for (int i = 0; i < bytes; ++i) {
        const unsigned long b = p[msb ? i : bytes - 1 - i];
        pixel = (pixel << 8) | b;
      }
      dst[x * 4 + 0] = channel_of(pixel, image->blue_mask);
      dst[x * 4 + 1] = channel_of(pixel, image->green_mask);
      dst[x * 4 + 2] = channel_of(pixel, image->red_mask);
      dst[x * 4 + 3] = 0xff;
    }
  }
}

// Refresh rate in whole hertz: pixel clock divided by the pixels of one full scan, blanking
// included. A clock of 148500000 with totals 2200 x 1125 gives 60. Interlaced modes count fields,
// so 74250000 over 2200 x 562.5 is also 60. Zero totals answer 0, meaning unknown.
std::uint32_t refresh_of(const XRRModeInfo& mode) {
  double lines = mode.vTotal;
  if ((mode.modeFlags & RR_DoubleScan) != 0) lines *= 2;
  if ((mode.modeFlags & RR_Interlace) != 0) lines /= 2;
  if (mode.hTotal == 0 || lines <= 0) return 0;
  return static_cast<std::uint32_t>(std::lround(static_cast<double>(mode.dotClock) / (mode.hTotal * lines)));
}

// Answers none for a CRTC that cannot be queried or is switched off (mode 0). The refresh rate
// stays 0 if the mode is not in the resource list.
std::optional<OutputRect> crtc_rect(Display* display, XRRScreenResources* resources, RRCrtc crtc) {
  XRRCrtcInfo* info = XRRGetCrtcInfo(display, resources, crtc);
  if (info == nullptr) return std::nullopt;
  std::optional<OutputRect> rect;
  if (info->mode != 0 && info->width > 0 && info->height > 0) {
    rect = OutputRect{info->x, info->y, info->width, info->height, 0};
    for (int i = 0; i < resources->nmode; ++i)
      if (resources->modes[i].id == info->mode) rect->refresh_rate = refresh_of(resources->modes[i]);
  }
  XRRFreeCrtcInfo(info);
  return rect;
}

// Finds the primary output through RandR, or none when RandR cannot tell, in which case
// primary_output falls back to the root window. Every exit after the resources are fetched passes
// through the single release at the end.
std::optional<OutputRect> randr_primary(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  // Both the primary output request and the "current resources" request arrived with RandR 1.3.
  // The latter reads the server's present state without probing the monitors again, which matters
  // because this runs often.
  if (!XRRQueryVersion(display, &major, &minor) || (major == 1 && minor < 3)) return std::nullopt;
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
  if (resources == nullptr) return std::nullopt;
  std::optional<OutputRect> found;
  if (const RROutput primary = XRRGetOutputPrimary(display, root); primary != 0) {
    if (XRROutputInfo* output = XRRGetOutputInfo(display, resources, primary)) {
      if (output->crtc != 0) found = crtc_rect(display, resources, output->crtc);
      XRRFreeOutputInfo(output);
    }
  }
  if (!found) {
    // No primary named: the output at the origin, as the system's primary
    // screen sits at (0, 0).
    std::optional<OutputRect> first;
    // A CRTC at the origin ends the search at once; the first lit one elsewhere is only
    // remembered, and used if none lies at (0, 0).
    for (int i = 0; i < resources->ncrtc && !found; ++i) {
      auto rect = crtc_rect(display, resources, resources->crtcs[i]);
      if (!rect) continue;
      if (rect->x == 0 && rect->y == 0)
        found = rect;
      else if (!first)
        first = rect;
    }
    if (!found) found = first;
  }
  XRRFreeScreenResources(resources);
  return found;
}

// Asks the server itself. Xlib's own DisplayWidth and DisplayHeight are refreshed only when
// screen-change events are processed, so they may be stale.
std::optional<std::pair<std::uint32_t, std::uint32_t>> root_size(Display* display) {
  Window root_return = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root_return, &x, &y, &width, &height, &border,
                    &depth))
    return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>{width, height};
}

// ---- the shared connection ----

struct SharedConnection {
  // Guards the fields below and stays locked while a caller's function uses the connection.
  std::mutex mutex;
  std::unique_ptr<Connection> connection;
  std::string display_name;
  // Goes up by one for each successful opening and is never reset, so a number is not reused for a
  // later connection.
  std::uint32_t generation = 0;
};

SharedConnection& shared_connection() {
  static auto* shared = new SharedConnection;  // never destroyed: detached threads outlive main
  return *shared;
}

constexpr const char* LOST_TEXT = "X server connection lost";

}  // namespace

// ---- Connection ----

std::unique_ptr<Connection> Connection::open() {
  // The handlers must be in place before the display is registered; until the registry entry
  // exists, errors on the new display go to the previous handler.
  install_handlers();
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;
  {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry()[display] = ErrorSlot{};
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(_XDisplay* display) : display_(display) {}

Connection::~Connection() {
  // After a lost server Xlib keeps the connection's lock taken; the
  // structure is left alone rather than touched again.
  if (!lost()) XCloseDisplay(display_);
  // Erased after closing, so an error raised while XCloseDisplay flushes its last requests is
  // still recognised as ours.
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(display_);
}

// A display without a registry entry also counts as lost, so callers do not go on to use it.
bool Connection::lost() const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(display_);
  return it == registry().end() || it->second.lost;
}

void Connection::clear_error() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(display_);
  if (it != registry().end()) it->second.code = 0;
}

int Connection::error() const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(display_);
  return it == registry().end() ? 0 : it->second.code;
}

// Only sets the flag. The destructor then skips XCloseDisplay, which would talk to the server and
// could block.
void Connection::abandon() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto it = registry().find(display_);
  if (it != registry().end()) it->second.lost = true;
}

// Most X requests have no reply, and their errors arrive later. To test one, call clear_error,
// send the request, then call this; the result is the first error in between.
int Connection::sync() {
  if (!lost()) XSync(display_, False);
  return error();
}

std::string Connection::error_text(int code) const {
  if (lost()) return LOST_TEXT;
  char text[256] = {};
  XGetErrorText(display_, code, text, sizeof text);
  return text;
}

// ---- output and shared connection ----

std::optional<OutputRect> primary_output(Connection& connection) {
  // Clears the recorded error on the way, so a caller interested in an earlier code must read it
  // before calling this.
  if (connection.lost()) return std::nullopt;
  Display* display = connection.display();
  connection.clear_error();
  std::optional<OutputRect> rect = randr_primary(display);
  if (!rect) {
    // Without a usable RandR answer the whole root window stands in, with refresh rate 0.
    if (auto size = root_size(display)) rect = OutputRect{0, 0, size->first, size->second, 0};
  }
  // Checked again at the end because the server may go away during the queries, and their results
  // then mean nothing.
  if (connection.lost() || !rect || rect->width == 0 || rect->height == 0) return std::nullopt;
  return rect;
}

// DISPLAY is read on every call: opening under ":0" gives generation 1, and a later change to ":1"
// gives generation 2. The mutex is not recursive, so fn must not call this function or
// primary_screen_size. The pointer belongs to the shared state and should not be kept after fn
// returns.
void with_shared_connection(const std::function<void(Connection*, std::uint32_t)>& fn) {
  auto& shared = shared_connection();
  std::lock_guard<std::mutex> lock(shared.mutex);
  const char* env = std::getenv("DISPLAY");
  const std::string wanted = env != nullptr ? env : "";
  if (shared.connection && shared.display_name != wanted) {
    // Another server now, or none: the old one may be gone, so it is not
    // spoken to again.
    shared.connection->abandon();
    shared.connection.reset();
  }
  // A server that went away (and perhaps came back under the same name)
  // shows itself here rather than in the middle of fn.
  if (shared.connection) {
    // The round trip makes a dead connection show up now; it is then dropped and opened again in
    // this same call.
    shared.connection->sync();
    if (shared.connection->lost()) shared.connection.reset();
  }
  if (!shared.connection && !wanted.empty()) {
    shared.connection = Connection::open();
    if (shared.connection) {
      // The name is stored only on success. After a failure the connection stays null, so the next
      // call tries again.
      shared.display_name = wanted;
      ++shared.generation;
    }
  }
  fn(shared.connection.get(), shared.generation);
}

ScreenSize primary_screen_size() {
  ScreenSize size;
  with_shared_connection([&](Connection* connection, std::uint32_t) {
    if (connection == nullptr) return;
    if (auto rect = primary_output(*connection)) size = {rect->width, rect->height};
  });
  return size;
}

// ---- X11ScreenGrabber ----

namespace {

// One shared-memory image of the primary output: the duplication.
struct ShmFrame {
  // Borrowed from the grabber; it has to outlive this frame, because the destructor still uses it
  // to detach.
  Connection* connection = nullptr;
  XImage* image = nullptr;
  // XShmCreateImage keeps a pointer to this field inside the image, so the frame must not move in
  // memory. That is why it cannot be copied and is held by unique_ptr.
  XShmSegmentInfo segment{};
  // True only once the server has confirmed its side of the attachment; our own mapping is tracked
  // by shmaddr.
  bool attached = false;
  OutputRect rect;

  // shmat reports failure as -1, so the same value marks "not mapped" and the destructor needs one
  // test for both cases.
  ShmFrame() { segment.shmaddr = reinterpret_cast<char*>(-1); }
  ShmFrame(const ShmFrame&) = delete;
  ShmFrame& operator=(const ShmFrame&) = delete;
  ~ShmFrame() {
    // The server lets go first, and XSync waits until it has; only then are the image structure
    // and our mapping released.
    if (attached && !connection->lost()) {
      XShmDetach(connection->display(), &segment);
      XSync(connection->display(), False);
    }
    if (image != nullptr) XDestroyImage(image);  // frees the structure only
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
  }
};

}  // namespace

struct X11ScreenGrabber::Impl {
  GrabberOptions options;
  std::unique_ptr<Connection> connection;
  // -1 while RandR is absent, which keeps drain_events from mistaking other events for screen
  // changes.
  int randr_event_base = -1;
  // Stays set until create_duplication succeeds, so repeated acquire_frame calls keep answering
  // AccessLost.
  bool configuration_changed = false;
  std::unique_ptr<ShmFrame> frame;
  // Set only while the frame holds a completely received image; read_frame refuses otherwise.
  bool acquired = false;

  bool copying = false;
  OutputRect copy_rect;
  // The last copy: the part of copy_rect still on the screen.
  XImage* copy_image = nullptr;
  // Where the image's top left corner lies inside copy_rect, in pixels; not zero when copy_rect
  // starts left of or above the screen.
  std::uint32_t copy_offset_x = 0;
  std::uint32_t copy_offset_y = 0;

  // The frame goes first, while the connection it detaches through still exists.
  ~Impl() {
    frame.reset();
    destroy_copy_image();
  }

  void destroy_copy_image() {
    if (copy_image != nullptr) XDestroyImage(copy_image);  // frees its malloc'd data too
    copy_image = nullptr;
  }

  bool usable() const { return connection && !connection->lost(); }
  Display* display() const { return connection->display(); }
  Window root() const { return DefaultRootWindow(connection->display()); }

  // Takes queued screen-change notices; Xlib's idea of the screen size
  // follows them.
  void drain_events() {
    // XPending does not wait for events, so this returns as soon as the queue is empty. Events of
    // other kinds are taken and discarded.
    while (XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (randr_event_base >= 0 && event.type == randr_event_base + RRScreenChangeNotify) {
        XRRUpdateConfiguration(&event);
        configuration_changed = true;
      }
    }
  }
};

X11ScreenGrabber::X11ScreenGrabber(GrabberOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

X11ScreenGrabber::~X11ScreenGrabber() = default;

bool X11ScreenGrabber::open_adapter() {
  impl_->connection = Connection::open();
  if (!impl_->connection) return false;
  int event_base = 0, error_base = 0;
  // RandR is optional here: without it the adapter still opens, but no screen-change notices
  // arrive.
  if (XRRQueryExtension(impl_->display(), &event_base, &error_base)) {
    impl_->randr_event_base = event_base;
    XRRSelectInput(impl_->display(), impl_->root(), RRScreenChangeNotifyMask);
  }
  return true;
}

bool X11ScreenGrabber::open_output() {
  return impl_->usable() && primary_output(*impl_->connection).has_value();
}

std::optional<DisplayMode> X11ScreenGrabber::display_mode() {
  if (!impl_->usable()) return std::nullopt;
  auto rect = primary_output(*impl_->connection);
  if (!rect) return std::nullopt;
  return DisplayMode{rect->width, rect->height, rect->refresh_rate};
}

// Everything is built in a separate frame and moved into place only at the end. An early return
// therefore leaves the previous duplication working, and the half-built one releases whatever it
// had obtained.
GrabStatus X11ScreenGrabber::create_duplication() {
  auto& impl = *impl_;
  using K = GrabErrorKind;
  if (!impl.options.use_shared_memory)
    return std::unexpected(GrabError{K::Unsupported, "shared-memory capture is switched off"});
  if (!impl.usable()) return std::unexpected(GrabError{K::Other, LOST_TEXT});
  Display* display = impl.display();
  if (!XShmQueryExtension(display))
    return std::unexpected(GrabError{K::Unsupported, "the X server has no MIT-SHM extension"});
  if (!visual_supported(display))
    return std::unexpected(GrabError{K::Unsupported, "the screen's visual is not true colour"});
  auto rect = primary_output(*impl.connection);
  if (!rect) return std::unexpected(GrabError{K::InvalidArg, "the primary output has no size"});

  auto next = std::make_unique<ShmFrame>();
  next->connection = impl.connection.get();
  next->rect = *rect;
  const int screen = DefaultScreen(display);
  // Created without pixel memory: Xlib first works out bytes_per_line, which decides how large the
  // segment must be.
  next->image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                ZPixmap, nullptr, &next->segment, rect->width, rect->height);
  if (next->image == nullptr) return std::unexpected(GrabError{K::Other, "XShmCreateImage failed"});
  if (!layout_supported(next->image))
    return std::unexpected(GrabError{K::Unsupported, "the screen's pixel layout is not supported"});
  // Uses the padded row length, as the server writes whole padded rows.
  const std::size_t bytes = static_cast<std::size_t>(next->image->bytes_per_line) * next->image->height;
  const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0)
    return std::unexpected(
        GrabError{K::NotCurrentlyAvailable, fmt::format("shmget: {}", last_os_error_text())});
  next->segment.shmid = id;
  next->segment.shmaddr = static_cast<char*>(shmat(id, nullptr, 0));
  if (next->segment.shmaddr == reinterpret_cast<char*>(-1)) {
    const std::string text = fmt::format("shmat: {}", last_os_error_text());
    // System V segments outlive the process, so the id has to be removed by hand on this path.
    shmctl(id, IPC_RMID, nullptr);
    return std::unexpected(GrabError{K::Other, text});
  }
  next->image->data = next->segment.shmaddr;
  next->segment.readOnly = False;
  impl.connection->clear_error();
  XShmAttach(display, &next->segment);
  // XShmAttach has no reply, so only this round trip reveals a refusal. It must also come before
  // the removal below, since the server needs the id to attach.
  const int code = impl.connection->sync();
  // Marked for removal now: it goes when both sides have detached.
  shmctl(id, IPC_RMID, nullptr);
  if (impl.connection->lost()) return std::unexpected(GrabError{K::Other, LOST_TEXT});
  if (code != 0) {
    // A server on another machine cannot see our memory.
    const K kind = code == BadAccess ? K::AccessDenied : K::Other;
    return std::unexpected(GrabError{kind, "XShmAttach: " + impl.connection->error_text(code)});
  }
  // Set after the checks, so a refused attachment is not followed by a detach request.
  next->attached = true;
  // Uses up the notices queued so far, so acquire_frame reports only changes noticed after this
  // point.
  impl.drain_events();
  impl.configuration_changed = false;
  impl.frame = std::move(next);
  impl.acquired = false;
  return {};
}

GrabStatus X11ScreenGrabber::acquire_frame() {
  auto& impl = *impl_;
  using K = GrabErrorKind;
  if (!impl.usable()) return std::unexpected(GrabError{K::Other, LOST_TEXT});
  if (!impl.frame) return std::unexpected(GrabError{K::Other, "no duplication"});
  // Cleared first, so after any failure below read_frame cannot hand out an older or partly
  // written image.
  impl.acquired = false;
  impl.drain_events();
  if (impl.configuration_changed)
    return std::unexpected(GrabError{K::AccessLost, "the screen configuration changed"});
  const OutputRect& rect = impl.frame->rect;
  impl.connection->clear_error();
  // The server writes straight into the shared segment and the call returns once it has finished.
  // The rectangle must lie within the root window, or the server answers BadMatch.
  const bool ok = XShmGetImage(impl.display(), impl.root(), impl.frame->image, rect.x, rect.y, AllPlanes);
  if (impl.connection->lost()) return std::unexpected(GrabError{K::Other, LOST_TEXT});
  if (!ok) {
    const int code = impl.connection->error();
    // The output no longer covers the image's rectangle.
    const K kind = code == BadMatch ? K::InvalidArg : K::Other;
    return std::unexpected(GrabError{kind, "XShmGetImage: " + impl.connection->error_text(code)});
  }
  impl.acquired = true;
  return {};
}

// Works purely from shared memory and does not contact the server, so reading twice gives the same
// image until the next acquire_frame. A 1920 x 1080 output fills 8294400 bytes.
GrabStatus X11ScreenGrabber::read_frame(std::vector<std::uint8_t>& buffer) {
  auto& impl = *impl_;
  if (!impl.acquired || !impl.frame)
    return std::unexpected(GrabError{GrabErrorKind::Other, "no frame acquired"});
  const OutputRect& rect = impl.frame->rect;
  buffer.resize(static_cast<std::size_t>(rect.width) * rect.height * 4);
  image_to_bgra(impl.frame->image, rect.width, rect.height, buffer.data(), std::size_t{rect.width} * 4);
  return {};
}

ScreenSize X11ScreenGrabber::screen_size() {
  if (!impl_->usable()) return {};
  auto rect = primary_output(*impl_->connection);
  if (!rect) return {};
  return {rect->width, rect->height};
}

std::expected<void, CopySetupStep> X11ScreenGrabber::begin_copy(std::uint32_t width, std::uint32_t height) {
  auto& impl = *impl_;
  // Any earlier copy is dropped first, since its size and offsets belong to the previous
  // preparation.
  impl.destroy_copy_image();
  if (!impl.usable()) {
    impl.frame.reset();  // it refers to the old connection
    impl.connection = Connection::open();
  }
  if (!impl.connection) return std::unexpected(CopySetupStep::ScreenDc);
  Display* display = impl.display();
  if (!visual_supported(display)) return std::unexpected(CopySetupStep::CompatibleDc);
  // X rectangles end at 32767 pixels.
  constexpr std::uint32_t MAX_SIDE = 32767;
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE)
    return std::unexpected(CopySetupStep::Bitmap);
  auto rect = primary_output(*impl.connection);
  // Position comes from the primary output, or (0, 0) if unknown; the size is the caller's and may
  // exceed the output.
  impl.copy_rect = OutputRect{rect ? rect->x : 0, rect ? rect->y : 0, width, height, 0};
  impl.copying = true;
  return {};
}

// Fetches the part of copy_rect that is on the screen and notes its offset for read_copy. True
// with no image means that nothing overlaps the screen, and read_copy then delivers an all-zero
// picture.
bool X11ScreenGrabber::copy_screen() {
  auto& impl = *impl_;
  impl.destroy_copy_image();
  if (!impl.usable() || !impl.copying) return false;
  Display* display = impl.display();
  impl.connection->clear_error();
  // The current size is needed for clipping, because XGetImage fails if any part of the rectangle
  // lies outside the root window.
  auto root = root_size(display);
  if (!root) return false;
  // The copy keeps its size when the screen changes; what lies beyond the
  // screen now reads as black, as a screen copy of a smaller desktop would.
  const OutputRect& rect = impl.copy_rect;
  // Computed in 64 bits so that adding a width to a signed position cannot wrap. With x = 1920,
  // width 1920 and a root 2560 wide, x1 is 2560 and 640 columns are fetched. With x = -100, x0 is
  // 0 and the offset becomes 100.
  const std::int64_t x0 = std::max<std::int64_t>(rect.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(rect.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{rect.x} + rect.width, root->first);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{rect.y} + rect.height, root->second);
  impl.copy_offset_x = static_cast<std::uint32_t>(std::max<std::int64_t>(x0 - rect.x, 0));
  impl.copy_offset_y = static_cast<std::uint32_t>(std::max<std::int64_t>(y0 - rect.y, 0));
  if (x0 >= x1 || y0 >= y1) return true;
  // XGetSubImage would place the pixels one by one; converting straight out
  // of a fresh image is an order of magnitude faster.
  impl.copy_image =
      XGetImage(display, impl.root(), static_cast<int>(x0), static_cast<int>(y0),
                static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
  if (impl.connection->lost()) {
    impl.destroy_copy_image();
    return false;
  }
  if (impl.copy_image != nullptr && !layout_supported(impl.copy_image)) impl.destroy_copy_image();
  return impl.copy_image != nullptr;
}

// Answers 0 when no copy is prepared or `out` is too small. Otherwise it answers the full prepared
// height, counting lines that were only zeroed.
std::uint32_t X11ScreenGrabber::read_copy(std::span<std::uint8_t> out) {
  auto& impl = *impl_;
  if (!impl.copying) return 0;
  const OutputRect& rect = impl.copy_rect;
  const std::size_t stride = std::size_t{rect.width} * 4;
  if (out.size() < stride * rect.height) return 0;
  XImage* image = impl.copy_image;
  const bool whole = image != nullptr && impl.copy_offset_x == 0 && impl.copy_offset_y == 0 &&
                     static_cast<std::uint32_t>(image->width) == rect.width &&
                     static_cast<std::uint32_t>(image->height) == rect.height;
  // Zeroing is skipped when the image covers every pixel. Otherwise the uncovered ones stay 0 in
  // all four bytes.
  if (!whole) std::memset(out.data(), 0, stride * rect.height);
  // The image is placed by its offset while rows keep the full stride: at offset (100, 50) in a
  // copy 1920 wide, writing starts at byte 50 * 7680 + 400 = 384400.
  if (image != nullptr)
    image_to_bgra(image, static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
                  out.data() + impl.copy_offset_y * stride + std::size_t{impl.copy_offset_x} * 4, stride);
  return rect.height;
}

// The connection stays open, so a later begin_copy can use it again.
void X11ScreenGrabber::end_copy() {
  impl_->destroy_copy_image();
  impl_->copying = false;
}

}  // namespace zl::x11
