#include "support/gnome_session.h"

#include <gio/gio.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "platform/glib_handles.h"
#include "platform/portal/pipewire_stream.h"

namespace zl::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto START_TIMEOUT = 60s;
constexpr const char* MUTTER_BUS = "org.gnome.Mutter.ScreenCast";

template <class Ready>
bool wait_until(Ready ready, std::chrono::steady_clock::duration timeout = START_TIMEOUT) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

GObjectPtr<GDBusConnection> open_bus(const std::string& address, std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    if (why) *why = fmt::format("session bus: {}", error ? error->message : "?");
    if (error) g_error_free(error);
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return GObjectPtr<GDBusConnection>(bus);
}

GVariantPtr call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                 const char* method, GVariant* args, std::string* why, int timeout_ms = 10000) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr) {
    if (why) *why = fmt::format("{}.{}: {}", iface, method, error ? error->message : "?");
    if (error) g_error_free(error);
    return nullptr;
  }
  return GVariantPtr(reply);
}

bool name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name), nullptr, 2000);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

std::string bus_config(const fs::path& socket, bool activation) {
  return fmt::format(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  {}
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
                     socket.string(), activation ? "<standard_session_servicedirs/>" : "");
}

}  // namespace

// ---- pictures ----

std::array<std::uint8_t, 3> Picture::at(std::uint32_t x, std::uint32_t y) const {
  if (x >= width || y >= height) return {0, 0, 0};
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  if (i + 3 > bgra.size()) return {0, 0, 0};
  return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

bool Picture::save_png(const fs::path& path) const {
  if (width == 0 || height == 0) return false;
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  if (png && info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto c = at(x, y);
        row[x * 3] = c[0];
        row[x * 3 + 1] = c[1];
        row[x * 3 + 2] = c[2];
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  std::fclose(file);
  return ok;
}

bool near_colour(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
  return true;
}

// ---- mutter's screen cast and remote desktop ----

struct GnomeSession::Remote {
  GObjectPtr<GDBusConnection> bus;
  GMainContext* context = nullptr;
  std::string rd_session;
  std::string sc_session;
  std::string stream_path;
  guint signal_id = 0;
  std::uint32_t node_id = 0;
  bool node_known = false;
  std::unique_ptr<portal::PipeWireStream> stream;
  Picture last;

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
    auto* self = static_cast<Remote*>(data);
    guint32 node = 0;
    g_variant_get(parameters, "(u)", &node);
    self->node_id = node;
    self->node_known = true;
  }
};

bool GnomeSession::ensure_remote(std::string* why) {
  if (remote_) return true;
  auto remote = std::make_unique<Remote>();
  remote->context = g_main_context_new();
  g_main_context_push_thread_default(remote->context);
  struct Pop {
    GMainContext* c;
    ~Pop() { g_main_context_pop_thread_default(c); }
  } pop{remote->context};
  remote->bus = open_bus(bus_address_, why);
  if (!remote->bus) return false;
  GDBusConnection* bus = remote->bus.get();

  auto rd = call(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, why);
  if (!rd) return false;
  const char* rd_path = nullptr;
  g_variant_get(rd.get(), "(&o)", &rd_path);
  remote->rd_session = rd_path;
  auto id = call(bus, "org.gnome.Mutter.RemoteDesktop", rd_path, "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), why);
  if (!id) return false;
  GVariantPtr id_value;
  {
    GVariant* inner = nullptr;
    g_variant_get(id.get(), "(v)", &inner);
    id_value.reset(inner);
  }
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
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
  remote->signal_id = g_dbus_connection_signal_subscribe(
      bus, MUTTER_BUS, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream_path, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &Remote::on_stream_added, remote.get(), nullptr);
  if (!call(bus, "org.gnome.Mutter.RemoteDesktop", rd_path, "org.gnome.Mutter.RemoteDesktop.Session", "Start",
            nullptr, why))
    return false;
  const bool added = wait_until(
      [&] {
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
  auto fd = portal::open_remote_socket((runtime_dir_ / "pipewire-0").string());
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
  return r.last;
}

bool GnomeSession::remote_ready() {
  std::string why;
  if (ensure_remote(&why)) return true;
  std::fprintf(stderr, "gnome session: no pointer: %s\n", why.c_str());
  return false;
}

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
  if (!remote_ready() ||
      !pointer("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", remote_->stream_path.c_str(), x, y)))
    return false;
  std::this_thread::sleep_for(100ms);
  if (!pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, TRUE))) return false;
  std::this_thread::sleep_for(50ms);
  return pointer("NotifyPointerButton", g_variant_new("(ib)", BTN_LEFT, FALSE));
}

bool GnomeSession::move_pointer_by(double dx, double dy) {
  // In steps, as a hand moves.
  constexpr int STEPS = 20;
  for (int i = 0; i < STEPS; ++i) {
    if (!pointer("NotifyPointerMotionRelative", g_variant_new("(dd)", dx / STEPS, dy / STEPS))) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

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

// The dialog's frame in a picture: its light body across the middle of the
// monitor, its top where the dark desktop begins above it.
struct DialogBox {
  int left = 0, right = 0, top = 0;
};

bool light(const std::array<std::uint8_t, 3>& c, int at_least) {
  return c[0] >= at_least && c[1] >= at_least && c[2] >= at_least;
}

std::optional<DialogBox> find_dialog(const Picture& p) {
  // The light stretch across the middle of the monitor, out from its centre
  // (a light text of a window beside the dialog is no part of it).
  const std::uint32_t y = p.height / 2;
  int left = -1, right = -1;
  if (light(p.at(p.width / 2, y), 200)) {
    left = right = static_cast<int>(p.width / 2);
    while (left > 0 && light(p.at(static_cast<std::uint32_t>(left - 1), y), 200)) --left;
    while (right + 1 < static_cast<int>(p.width) &&
           light(p.at(static_cast<std::uint32_t>(right + 1), y), 200))
      ++right;
  }
  // The dialog is some 500 pixels wide, centred.
  if (left < 0 || right - left < 300 || right - left > static_cast<int>(p.width) * 9 / 10)
    return std::nullopt;
  // Up its left margin, where no text lies, through the body and the
  // header to whatever lies around it.
  const std::uint32_t x = static_cast<std::uint32_t>(left + 8);
  int top = static_cast<int>(y);
  while (top > 0 && light(p.at(x, static_cast<std::uint32_t>(top - 1)), 200)) --top;
  if (top <= 0 || static_cast<int>(y) - top < 60) return std::nullopt;
  return DialogBox{left, right, top};
}

// The header's suggested action, blue once it can be pressed.
bool share_enabled(const Picture& p, const DialogBox& d) {
  const auto c = p.at(static_cast<std::uint32_t>(d.right - 74), static_cast<std::uint32_t>(d.top + 10));
  return c[2] > 180 && c[0] < 110 && c[2] > c[0] + 90;
}

// The first row of the dialog's list of monitors: its white body.
std::optional<Point> monitor_row(const Picture& p, const DialogBox& d) {
  long sx = 0, sy = 0, n = 0;
  for (std::uint32_t y = static_cast<std::uint32_t>(d.top + 60); y < p.height; y += 2)
    for (std::uint32_t x = static_cast<std::uint32_t>(d.left); x < static_cast<std::uint32_t>(d.right);
         x += 2)
      if (p.at(x, y) == std::array<std::uint8_t, 3>{255, 255, 255}) {
        sx += x;
        sy += y;
        ++n;
      }
  if (n < 100) return std::nullopt;
  return Point{static_cast<int>(sx / n), static_cast<int>(sy / n)};
}

}  // namespace

std::optional<Point> GnomeSession::share_dialog_button(const Picture& picture, Button button) {
  const auto d = find_dialog(picture);
  if (!d) return std::nullopt;
  if (button == Button::Cancel) return Point{d->left + 47, d->top + 23};
  if (!share_enabled(picture, *d)) return std::nullopt;
  return Point{d->right - 45, d->top + 23};
}

bool GnomeSession::share_dialog_shown(const Picture& picture) { return find_dialog(picture).has_value(); }

bool GnomeSession::answer_share_dialog(Button button, std::chrono::milliseconds timeout,
                                       const std::optional<fs::path>& shot,
                                       const std::function<bool(const Picture&)>& fresh) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  const auto current = [&](const Picture& p) { return !fresh || fresh(p); };
  std::optional<Picture> seen;
  std::optional<DialogBox> dialog;
  // A dialog that closes (an earlier one fading out) is no dialog to answer:
  // it must still be there once its opening animation is over.
  while (!dialog) {
    seen = wait_picture([&](const Picture& p) { return current(p) && find_dialog(p).has_value(); }, left());
    if (!seen || !current(*seen) || !find_dialog(*seen)) {
      std::fprintf(stderr, "gnome session: no screen-share dialog came\n");
      return false;
    }
    std::this_thread::sleep_for(500ms);
    seen = picture();
    if (!seen) return false;
    dialog = find_dialog(*seen);
  }
  if (shot) seen->save_png(*shot);
  if (button == Button::Cancel) return click(dialog->left + 47, dialog->top + 23);
  // Share can be pressed once a monitor is chosen, as a person would.
  if (!share_enabled(*seen, *dialog)) {
    const auto row = monitor_row(*seen, *dialog);
    if (!row || !click(row->x, row->y)) {
      std::fprintf(stderr, "gnome session: no monitor to choose in the screen-share dialog\n");
      return false;
    }
    seen = wait_picture(
        [&](const Picture& p) {
          auto d = find_dialog(p);
          return d && share_enabled(p, *d);
        },
        left());
    if (!seen || !(dialog = find_dialog(*seen)) || !share_enabled(*seen, *dialog)) {
      std::fprintf(stderr, "gnome session: Share never turned blue\n");
      return false;
    }
  }
  return click(dialog->right - 45, dialog->top + 23);
}

// ---- the session ----

std::unique_ptr<GnomeSession> GnomeSession::start(const GnomeSessionOptions& options, std::string* why) {
  std::unique_ptr<GnomeSession> session(new GnomeSession());
  session->options_ = options;
  if (!session->boot(why)) return nullptr;
  return session;
}

std::vector<std::string> GnomeSession::env() const {
  const fs::path home = runtime_dir_ / "home";
  return {
      "DISPLAY",
      "XAUTHORITY",
      "WAYLAND_SOCKET",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
      "WAYLAND_DISPLAY=" + wayland_display_,
      "XDG_CURRENT_DESKTOP=GNOME",
      "XDG_SESSION_TYPE=wayland",
      "XDG_SESSION_DESKTOP=gnome",
      "GDK_BACKEND=wayland",
      "GSETTINGS_BACKEND=memory",
      "PIPEWIRE_RUNTIME_DIR",
      "PIPEWIRE_REMOTE",
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
  };
}

void GnomeSession::enter() const {
  for (const std::string& entry : env()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos)
      ::unsetenv(entry.c_str());
    else
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

bool GnomeSession::boot(std::string* why) {
  char pattern[] = "/tmp/zl-gnome-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    if (why) *why = "mkdtemp failed";
    return false;
  }
  runtime_dir_ = pattern;
  std::error_code ec;
  fs::create_directories(runtime_dir_ / "home", ec);
  const fs::path bus_socket = runtime_dir_ / "bus";
  bus_address_ = "unix:path=" + bus_socket.string();
  wayland_display_ = "zl-wayland-0";
  {
    std::ofstream config(runtime_dir_ / "bus.conf");
    config << bus_config(bus_socket, options_.portal);
  }
  const std::vector<std::string> env = this->env();
  const auto spawn = [&](std::vector<std::string> argv) -> bool {
    SpawnOptions o;
    o.program = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    o.search_path = true;
    o.env = env;
    o.capture_stdout = false;
    o.capture_stderr = false;
    auto child = ChildProcess::start(o);
    if (!child) {
      if (why) *why = fmt::format("{}: {}", argv.front(), child.error());
      return false;
    }
    children_.push_back(std::move(*child));
    return true;
  };
  const auto alive = [&] {
    SpawnOutput out;
    return !children_.back().try_wait(out);
  };
  const auto socket_up = [&](const fs::path& p, const char* what) {
    if (wait_until([&] { return fs::exists(p) || !alive(); }) && alive()) return true;
    if (why) *why = fmt::format("{} did not come up", what);
    return false;
  };

  if (!spawn({"dbus-daemon", "--nofork", "--nopidfile",
              "--config-file=" + (runtime_dir_ / "bus.conf").string()}) ||
      !socket_up(bus_socket, "dbus-daemon"))
    return false;
  if (!spawn({"pipewire"}) || !socket_up(runtime_dir_ / "pipewire-0", "pipewire")) return false;
  if (!spawn({"wireplumber"})) return false;
  std::vector<std::string> compositor = {
      "mutter",
      "--headless",
      "--wayland",
      "--no-x11",
      "--wayland-display=" + wayland_display_,
      fmt::format("--virtual-monitor={}x{}", options_.width, options_.height)};
  if (options_.second_width)
    compositor.push_back(
        fmt::format("--virtual-monitor={}x{}", options_.second_width, options_.second_height));
  if (!spawn(compositor) || !socket_up(runtime_dir_ / wayland_display_, "mutter")) return false;
  GObjectPtr<GDBusConnection> bus = open_bus(bus_address_, why);
  if (!bus) return false;
  const auto owned = [&](const char* name, const char* what) {
    if (wait_until([&] { return name_has_owner(bus.get(), name) || !alive(); }) && alive()) return true;
    if (why) *why = fmt::format("{} did not take {} on the bus", what, name);
    return false;
  };
  if (!owned(MUTTER_BUS, "mutter") || !owned("org.gnome.Mutter.RemoteDesktop", "mutter")) return false;
  if (options_.portal) {
    if (!spawn({"/usr/libexec/xdg-desktop-portal-gnome", "-r"}) ||
        !owned("org.freedesktop.impl.portal.desktop.gnome", "xdg-desktop-portal-gnome"))
      return false;
    if (!spawn({"/usr/libexec/xdg-desktop-portal", "-r"}) ||
        !owned("org.freedesktop.portal.Desktop", "xdg-desktop-portal"))
      return false;
  }
  return true;
}

GnomeSession::~GnomeSession() {
  remote_.reset();
  // The portals first, the compositor and the bus last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(-it->pid(), SIGTERM);
    SpawnOutput out;
    if (!wait_until([&] { return it->try_wait(out); }, 3s)) it->kill();
    it->wait();
  }
  children_.clear();
  std::error_code ec;
  if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ec);
}

}  // namespace zl::test
