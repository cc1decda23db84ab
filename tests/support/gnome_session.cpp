/*
 * Runs mutter headless and uses its own D-Bus interfaces as the test's eyes and hands.
 * ensure_remote() sets up, on first use, a remote desktop session and a screen cast tied to it,
 * and keeps both in remote_. picture() then takes frames from the cast's PipeWire stream, while
 * click(), press(), move_pointer_by() and release() send input through pointer(). The dialog
 * methods hold the pixel offsets of GNOME's share dialog, for the base class to click on. remote_
 * has to go before the compositor and the bus do, as its clean-up still calls them.
 */
#include "support/gnome_session.h"

#include <gio/gio.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/glib_handles.h"
#include "platform/portal/pipewire_stream.h"
#include "support/session_bus.h"

namespace zl::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Serves as the destination of calls, as the sender that the stream signal is filtered by, and as
// the name start_compositor() waits for.
constexpr const char* MUTTER_BUS = "org.gnome.Mutter.ScreenCast";

}  // namespace

// ---- mutter's screen cast and remote desktop ----

struct GnomeSession::Remote {
  GObjectPtr<GDBusConnection> bus;
  // Private to this object, so the stream signal is delivered only when this code iterates the
  // context, whether or not the test runs a main loop.
  GMainContext* context = nullptr;
  std::string rd_session;
  std::string sc_session;
  std::string stream_path;
  // Zero means not subscribed, which is the state when set-up failed before that step.
  guint signal_id = 0;
  std::uint32_t node_id = 0;
  // Kept apart from node_id so that no id has to serve as "not yet known".
  bool node_known = false;
  std::unique_ptr<portal::PipeWireStream> stream;
  // The newest frame received, kept because a still monitor may send no new one.
  Picture last;

  // Also runs for a half-built object, hence the checks. The stream is dropped before the session
  // that feeds it is stopped, and both the Stop call and the unsubscribing need the bus still
  // open. The context is drained last, so that whatever the closing connection queued there is
  // handled before the reference is given up.
  ~Remote() {
    stream.reset();
    if (bus && !rd_session.empty())
      (void)call(bus.get(), "org.gnome.Mutter.RemoteDesktop", rd_session.c_str(),
                 "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr, nullptr, 2000);
    if (bus && signal_id != 0) g_dbus_connection_signal_unsubscribe(bus.get(), signal_id);
    bus.reset();
    if (context != nullptr) {
      while (g_main_context_iteration(context, FALSE)) {
      }
      g_main_context_unref(context);
    }
  }

  static void on_stream_added(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer data) {
    // The raw pointer stays valid when the unique_ptr is moved into remote_, since the object
    // itself does not move; the destructor unsubscribes before it goes away.
    auto* self = static_cast<Remote*>(data);
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    self->node_id = node;
    self->node_known = true;
  }
};

// remote_ is set only at the very end, so a failure at any step discards the partial object and
// the next call starts afresh. Later calls return at once.
bool GnomeSession::ensure_remote(std::string* why) {
  if (remote_) return true;
  auto remote = std::make_unique<Remote>();
  remote->context = g_main_context_new();
  // GDBus delivers a signal to the context that was the thread's default when the subscription was
  // made, so the push must come before it. The guard is declared after `remote` and therefore
  // destroyed first: on an early return the context is popped before ~Remote() releases it.
  g_main_context_push_thread_default(remote->context);
  struct Pop {
    GMainContext* c;
    ~Pop() { g_main_context_pop_thread_default(c); }
  } pop{remote->context};
  remote->bus = open_bus(bus_address(), why);
  if (!remote->bus) return false;
  GDBusConnection* bus = remote->bus.get();

  auto rd = call(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, why);
  if (!rd) return false;
  // "&o" borrows the string from the reply, so rd_path is valid only while `rd` lives; the member
  // keeps a copy for later. The same holds for the two paths below.
  const char* rd_path = nullptr;
  g_variant_get(rd.get(), "(&o)", &rd_path);
  remote->rd_session = rd_path;
  auto id = call(bus, "org.gnome.Mutter.RemoteDesktop", rd_path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), why);
  if (!id) return false;
  GVariantPtr id_value;
  {
    // The property arrives wrapped in a variant; the unpacked value is a new reference, which
    // id_value takes over.
    GVariant* inner = nullptr;
    g_variant_get(id.get(), "(v)", &inner);
    id_value.reset(inner);
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // Ties the screen cast to the remote desktop session. The single Start below then starts both,
  // and absolute pointer positions can be given relative to the recorded stream.
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(id_value.get(), nullptr)));
  auto sc = call(bus, MUTTER_BUS, "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast",
                 "CreateSession", g_variant_new("(a{sv})", &props), why);
  if (!sc) return false;
  const char* sc_path = nullptr;
  g_variant_get(sc.get(), "(&o)", &sc_path);
  remote->sc_session = sc_path;
  GVariantBuilder record;
  g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&record, "{sv}", "cursor-mode", g_variant_new_uint32(0));  // hidden
  auto stream = call(bus, MUTTER_BUS, sc_path, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                     g_variant_new("(sa{sv})", "", &record), why);
  if (!stream) return false;
  const char* stream_path = nullptr;
  g_variant_get(stream.get(), "(&o)", &stream_path);
  remote->stream_path = stream_path;
  // Subscribed before Start, because the signal is sent once and would be missed if it came before
  // the subscription.
  remote->signal_id = g_dbus_connection_signal_subscribe(
      bus, MUTTER_BUS, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Remote::on_stream_added, remote.get(), nullptr);
  if (!call(bus, "org.gnome.Mutter.RemoteDesktop", rd_path, "org.gnome.Mutter.RemoteDesktop.Session", "Start",
            nullptr, why))
    return false;
  const bool added = wait_until(
      [&] {
        // Nothing else iterates this context, so without this inner loop the callback would not
        // run and node_known would stay false for the full 20 seconds.
        while (g_main_context_iteration(remote->context, FALSE)) {
        }
        return remote->node_known;
      },
      20s);
  if (!added) {
    if (why) *why = "mutter's screen cast stream never came";
    return false;
  }
  // A desktop has a keyboard: without one the seat has no keyboard focus,
  // and the compositor honours no activation token (it asks that the
  // launcher holds the keyboard focus). A press of Shift makes the remote
  // desktop's virtual keyboard.
  for (gboolean pressed : {gboolean{TRUE}, gboolean{FALSE}})
    if (!call(bus, "org.gnome.Mutter.RemoteDesktop", rd_path, "org.gnome.Mutter.RemoteDesktop.Session",
              "NotifyKeyboardKeysym", g_variant_new("(ub)", 0xffe1u, pressed), why))
      return false;
  // The node id has a meaning only on the PipeWire instance of this session, so the socket in its
  // runtime folder is used.
  auto fd = portal::open_remote_socket((runtime_dir() / "pipewire-0").string());
  if (!fd) {
    if (why) *why = fd.error();
    return false;
  }
  auto connected = portal::PipeWireStream::connect(*fd, remote->node_id, "zl-test-monitor");
  if (!connected) {
    if (why) *why = connected.error();
    return false;
  }
  remote->stream = std::move(*connected);
  remote_ = std::move(remote);
  return true;
}

// Tries for a frame at once, and waits up to `timeout` only when there is none, then tries once
// more. Only a new frame replaces the kept one; None after the wait and Ended both give no
// picture, even if an older one is held.
std::optional<Picture> GnomeSession::picture(std::chrono::milliseconds timeout) {
  std::string why;
  if (!ensure_remote(&why)) {
    std::fprintf(stderr, "gnome session: no pictures: %s\n", why.c_str());
    return std::nullopt;
  }
  Remote& r = *remote_;
  std::vector<std::uint8_t> out;
  portal::FrameSize size;
  auto take = r.stream->take(out, size);
  if (take == portal::PipeWireStream::Take::None) {
    r.stream->wait_frame(static_cast<int>(timeout.count()));
    take = r.stream->take(out, size);
  }
  if (take == portal::PipeWireStream::Take::New) {
    r.last.width = size.width;
    r.last.height = size.height;
    r.last.bgra = std::move(out);
  }
  if (take == portal::PipeWireStream::Take::None || take == portal::PipeWireStream::Take::Ended ||
      r.last.width == 0)
    return std::nullopt;
  // A copy, so the caller may keep or move it while the kept frame stays for the next call.
  return r.last;
}

bool GnomeSession::remote_ready() {
  std::string why;
  if (ensure_remote(&why)) return true;
  std::fprintf(stderr, "gnome session: no pointer: %s\n", why.c_str());
  return false;
}

// Takes over a floating `args` in every case: call() consumes it when it is reached, and on the
// early return it is sunk and released here, as it would otherwise leak.
bool GnomeSession::pointer(const char* method, GVariant* args) {
  std::string why;
  if (!remote_ready()) {
    g_variant_unref(g_variant_ref_sink(args));
    return false;
  }
  if (call(remote_->bus.get(), "org.gnome.Mutter.RemoteDesktop", remote_->rd_session.c_str(),
           "org.gnome.Mutter.RemoteDesktop.Session", method, args, &why))
    return true;
  std::fprintf(stderr, "gnome session: %s: %s\n", method, why.c_str());
  return false;
}

namespace {
constexpr gint32 BTN_LEFT = 0x110;
}  // namespace

bool GnomeSession::click(double x, double y) {
  // This check cannot be left to pointer(): its arguments are built first and read
  // remote_->stream_path, which would dereference null when set-up had failed.
  if (!remote_ready() ||
      !pointer("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", remote_->stream_path.c_str(), x, y)))
    return false;
  // The pauses let the compositor handle the motion before the press, and the press before the
  // release.
  std::this_thread::sleep_for(100ms);
  if (!pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, TRUE))) return false;
  std::this_thread::sleep_for(50ms);
  return pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, FALSE));
}

bool GnomeSession::move_pointer_by(double dx, double dy) {
  // In steps, as a hand moves.
  constexpr int STEPS = 20;
  // 20 steps of 20 ms take about 400 ms; a dx of 200 becomes 10 per step. When a step fails, the
  // pointer stays where the earlier steps brought it.
  for (int i = 0; i < STEPS; ++i) {
    if (!pointer("NotifyPointerMotionRelative", g_variant_new("(dd)", dx / STEPS, dy / STEPS))) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The button stays down until release() is called, so moves in between are a drag.
bool GnomeSession::press(std::optional<Point> at) {
  if (!remote_ready()) return false;
  if (at) {
    if (!pointer("NotifyPointerMotionAbsolute",
                 g_variant_new("(sdd)", remote_->stream_path.c_str(), double(at->x), double(at->y))))
      return false;
    std::this_thread::sleep_for(100ms);
  }
  return pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, TRUE));
}

bool GnomeSession::release() {
  return pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, FALSE));
}

namespace {

// The header's suggested action, blue once it can be pressed.
bool share_enabled(const Picture& p, const DialogBox& d) {
  // Looks at a spot of the button away from the point that gets clicked. With right = 889 and top
  // = 100 it is (815, 110). A blue of (53, 132, 228) passes, as 228 is above 180 and more than 90
  // above 53; a grey of (230, 230, 230) fails on its red.
  const auto c = p.at(static_cast<std::uint32_t>(d.right - 74), static_cast<std::uint32_t>(d.top + 10));
  return c[2] > 180 && c[0] < 110 && c[2] > c[0] + 90;
}

}  // namespace

// GNOME's dialog: Cancel at the left of its header, Share at the right once
// it can be pressed.
std::optional<Point> GnomeSession::dialog_button(const Picture& picture, const DialogBox& d,
                                                 Button button) const {
  // Fixed offsets from the frame's corners: with left = 390, right = 889 and top = 100, Cancel is
  // at (437, 123) and Share at (844, 123).
  if (button == Button::Cancel) return Point{d.left + 47, d.top + 23};
  if (!share_enabled(picture, d)) return std::nullopt;
  return Point{d.right - 45, d.top + 23};
}

// The first row of the dialog's list of monitors: its white body.
std::optional<Point> GnomeSession::dialog_monitor(const Picture& p, const DialogBox& d) const {
  // Averages the positions of the pure white pixels, looking at every second one each way and
  // starting 60 pixels down to leave out the header. White from 400 to 498 across and 200 to 238
  // down gives 50 * 20 = 1000 samples and the point (449, 219).
  long sx = 0, sy = 0, n = 0;
  for (std::uint32_t y = static_cast<std::uint32_t>(d.top + 60); y < p.height; y += 2)
    for (std::uint32_t x = static_cast<std::uint32_t>(d.left); x < static_cast<std::uint32_t>(d.right);
         x += 2)
      if (p.at(x, y) == std::array<std::uint8_t, 3>{255, 255, 255}) {
        sx += x;
        sy += y;
        ++n;
      }
  // Fewer than 100 samples, about 400 pixels, is too little for a row, so the list counts as not
  // shown yet; this also keeps the division from meeting zero.
  if (n < 100) return std::nullopt;
  return Point{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

// ---- the session ----

GnomeSession::GnomeSession(const SessionOptions& options) : DesktopSession(Desktop::Gnome, options) {}

// Done here and not left to the base destructor, because stopping the remote session needs mutter
// and the bus still running.
GnomeSession::~GnomeSession() {
  remote_.reset();
  stop_children();
}

// Added to the environment of every child by env(); xdg-desktop-portal reads XDG_CURRENT_DESKTOP
// to choose its back end.
std::vector<std::string> GnomeSession::desktop_env() const {
  return {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_DESKTOP=gnome"};
}

bool GnomeSession::start_compositor(std::string* why) {
  std::vector<std::string> compositor = {"mutter",
                                         "--headless",
                                         "--wayland",
                                         "--no-x11",
                                         "--wayland-display=" + wayland_display(),
                                         fmt::format("--virtual-monitor={}x{}", width(), height())};
  // A second monitor exists only when its width is set; 1920 and 1080 add
  // "--virtual-monitor=1920x1080".
  if (options().second_width)
    compositor.push_back(
        fmt::format("--virtual-monitor={}x{}", options().second_width, options().second_height));
  if (!spawn(compositor, why) || !socket_up(runtime_dir() / wayland_display(), "mutter", why)) return false;
  // The Wayland socket alone is not enough, since ensure_remote() calls both of these bus names.
  // Both waits watch mutter, as it is still the last child started.
  return owned(MUTTER_BUS, "mutter", why) && owned("org.gnome.Mutter.RemoteDesktop", "mutter", why);
}

}  // namespace zl::test
