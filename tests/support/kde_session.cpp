#include "support/kde_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "platform/glib_handles.h"
#include "support/session_bus.h"

namespace zl::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* SCREENSHOT_BUS = "org.kde.KWin.ScreenShot2";
constexpr const char* KWIN = "/usr/bin/kwin_wayland";

// QImage's formats as KWin hands a picture over.
enum QImageFormat : std::uint32_t {
  RGB32 = 4,
  ARGB32 = 5,
  ARGB32_PREMULTIPLIED = 6,
  RGBX8888 = 16,
  RGBA8888 = 17,
  RGBA8888_PREMULTIPLIED = 18
};

std::uint32_t lookup_u(GVariant* dict, const char* key) {
  guint32 v = 0;
  if (!g_variant_lookup(dict, key, "u", &v)) {
    gint32 i = 0;
    if (g_variant_lookup(dict, key, "i", &i)) v = static_cast<guint32>(i);
  }
  return v;
}

// One picture of the first monitor through ScreenShot2: KWin writes the raw
// image into a pipe, and says its size, stride and format in the reply.
std::optional<Picture> capture(GDBusConnection* bus, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    if (why) *why = "pipe failed";
    return std::nullopt;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  const int index = g_unix_fd_list_append(list, fds[1], nullptr);
  ::close(fds[1]);
  std::vector<std::uint8_t> data;
  std::thread reader([&data, fd = fds[0]] {
    std::uint8_t buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) data.insert(data.end(), buf, buf + n);
    ::close(fd);
  });
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "include-cursor", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "native-resolution", g_variant_new_boolean(TRUE));
  auto reply =
      call(bus, SCREENSHOT_BUS, "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureScreen",
           g_variant_new("(sa{sv}h)", "Virtual-0", &options, index), why, 10000, list);
  // Our copy of the pipe's end goes with the list: the reader ends once KWin closes its own.
  g_object_unref(list);
  reader.join();
  if (!reply) return std::nullopt;
  GVariant* results = nullptr;
  g_variant_get(reply.get(), "(@a{sv})", &results);
  GVariantPtr owned_results(results);
  Picture p;
  p.width = lookup_u(results, "width");
  p.height = lookup_u(results, "height");
  const std::uint32_t stride = lookup_u(results, "stride");
  const std::uint32_t format = lookup_u(results, "format");
  if (p.width == 0 || p.height == 0 || stride < p.width * 4 ||
      data.size() < static_cast<std::size_t>(stride) * p.height) {
    if (why)
      *why =
          fmt::format("KWin's picture is {}x{}, stride {}, {} bytes", p.width, p.height, stride, data.size());
    return std::nullopt;
  }
  const bool rgba = format == RGBX8888 || format == RGBA8888 || format == RGBA8888_PREMULTIPLIED;
  if (!rgba && format != RGB32 && format != ARGB32 && format != ARGB32_PREMULTIPLIED) {
    if (why) *why = fmt::format("KWin's picture has format {}", format);
    return std::nullopt;
  }
  p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* row = data.data() + static_cast<std::size_t>(y) * stride;
    std::uint8_t* out = p.bgra.data() + static_cast<std::size_t>(y) * p.width * 4;
    if (!rgba) {
      std::memcpy(out, row, static_cast<std::size_t>(p.width) * 4);
      continue;
    }
    for (std::uint32_t x = 0; x < p.width; ++x) {
      out[x * 4] = row[x * 4 + 2];
      out[x * 4 + 1] = row[x * 4 + 1];
      out[x * 4 + 2] = row[x * 4];
      out[x * 4 + 3] = row[x * 4 + 3];
    }
  }
  return p;
}

}  // namespace

KdeSession::KdeSession(const SessionOptions& options) : DesktopSession(Desktop::Kde, options) {}

KdeSession::~KdeSession() {
  hand_.reset();
  stop_children();
}

std::vector<std::string> KdeSession::desktop_env() const {
  return {"XDG_CURRENT_DESKTOP=KDE",
          "XDG_SESSION_DESKTOP=KDE",
          "KDE_FULL_SESSION=true",
          "KDE_SESSION_VERSION=5",
          "QT_QPA_PLATFORM=wayland",
          "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1",
          "KWIN_WAYLAND_NO_PERMISSION_CHECKS=1"};
}

bool KdeSession::start_compositor(std::string* why) {
  // kwin_wayland carries the file capability cap_sys_resource, which a
  // container cannot grant, so the kernel refuses to run it there: a copy
  // runs instead (a copy carries no capability).
  if (!fs::exists(KWIN)) {
    if (why) *why = "kwin_wayland is not installed";
    return false;
  }
  const std::uint32_t second = options().second_width;
  if (second != 0 && std::uint64_t{width()} * options().second_height != std::uint64_t{height()} * second) {
    if (why) *why = "KWin's second monitor has the first one's proportions";
    return false;
  }
  const fs::path kwin = runtime_dir() / "bin" / "kwin_wayland";
  std::error_code ec;
  fs::create_directories(kwin.parent_path(), ec);
  if (!fs::copy_file(KWIN, kwin, fs::copy_options::overwrite_existing, ec)) {
    if (why) *why = fmt::format("copying kwin_wayland: {}", ec.message());
    return false;
  }
  if (!spawn({kwin.string(), "--virtual", "--width", std::to_string(width()), "--height",
              std::to_string(height()), "--output-count", second != 0 ? "2" : "1", "--socket",
              wayland_display(), "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"},
             why) ||
      !socket_up(runtime_dir() / wayland_display(), "kwin_wayland", why) ||
      !owned(SCREENSHOT_BUS, "kwin_wayland", why))
    return false;
  // A desktop has a keyboard: a press of Shift gives the seat its keyboard.
  if (!key(42)) {
    if (why) *why = "KWin's fake input took no key";
    return false;
  }
  // KWin's virtual monitors are all of the first one's size: the second is
  // scaled down to its own, right of the first.
  if (second != 0 && !run_client({"output", "Virtual-1", fmt::format("{}", double(width()) / second),
                                  std::to_string(width()), "0"})) {
    if (why) *why = "KWin did not scale its second monitor";
    return false;
  }
  return true;
}

// Where Debian keeps the back end depends on the architecture: its D-Bus
// service file says.
std::vector<std::string> KdeSession::portal_backend_argv() const {
  std::ifstream service("/usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service");
  std::string line;
  while (std::getline(service, line))
    if (line.starts_with("Exec=")) return {line.substr(5)};
  return {"/usr/libexec/xdg-desktop-portal-kde"};
}

bool KdeSession::run_client(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.program = ZL_KWIN_CLIENT;
  o.args = args;
  o.env = env();
  o.timeout = 20s;
  auto out = run_process(o);
  if (!out || !out->success()) {
    std::fprintf(stderr, "kde session: zl_kwin_client %s failed: %s\n", args.front().c_str(),
                 out ? out->stderr_data.c_str() : out.error().c_str());
    return false;
  }
  return true;
}

std::optional<ChildProcess> KdeSession::start_client(const std::string& command, std::string* why) {
  SpawnOptions o;
  o.program = ZL_KWIN_CLIENT;
  o.args = {command};
  o.env = env();
  o.pipe_stdin = true;
  auto child = ChildProcess::start(o);
  if (!child) {
    if (why) *why = child.error();
    return std::nullopt;
  }
  return std::move(*child);
}

bool KdeSession::click(double x, double y) {
  return run_client({"click", fmt::format("{}", x), fmt::format("{}", y)});
}

bool KdeSession::move_pointer(double x, double y) {
  return run_client({"move", fmt::format("{}", x), fmt::format("{}", y)});
}

bool KdeSession::key(int code) { return run_client({"key", std::to_string(code)}); }

bool KdeSession::hand_does(const std::string& what) {
  if (!hand_) {
    std::string why;
    auto child = start_client("hand", &why);
    if (!child) {
      std::fprintf(stderr, "kde session: no hand: %s\n", why.c_str());
      return false;
    }
    hand_ = std::make_unique<Watched>(Watched{std::move(*child), {}});
  }
  const std::size_t from = hand_->text.size();
  if (!write_fd_all(hand_->child.stdin_fd(), what + "\n") || !hand_->wait_for("done\n", 20s, from)) {
    std::fprintf(stderr, "kde session: the hand did not %s: %s\n", what.c_str(), hand_->text.c_str());
    return false;
  }
  return true;
}

bool KdeSession::press(std::optional<Point> at) {
  if (at && !move_pointer(at->x, at->y)) return false;
  // A hand rests a moment where it points before it presses.
  if (at) std::this_thread::sleep_for(100ms);
  return hand_does("press");
}

bool KdeSession::move_pointer_by(double dx, double dy) { return hand_does(fmt::format("by {} {}", dx, dy)); }

bool KdeSession::release() { return hand_does("release"); }

std::optional<KdeSession::MonitorCast> KdeSession::cast_monitor(std::string* why) {
  // The cast lasts until the client's standard input closes.
  auto child = start_client("cast", why);
  if (!child) return std::nullopt;
  MonitorCast cast{Watched{std::move(*child), {}}, 0};
  const bool announced =
      cast.client.wait_for("node ", 20s) && cast.client.wait_for("\n", 5s, cast.client.text.find("node ")) &&
      std::sscanf(cast.client.text.c_str() + cast.client.text.find("node "), "node %u", &cast.node) == 1;
  if (!announced) {
    if (why) *why = "KWin made no cast: " + cast.client.text;
    return std::nullopt;
  }
  return cast;
}

std::optional<Picture> KdeSession::picture(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string why;
  GObjectPtr<GDBusConnection> bus = open_bus(bus_address(), &why);
  while (bus) {
    if (auto p = capture(bus.get(), &why)) return p;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(100ms);
  }
  std::fprintf(stderr, "kde session: no picture: %s\n", why.c_str());
  return std::nullopt;
}

// KDE's dialog ("Screen Sharing — Portal"): a card for each monitor and
// one for a new virtual output, none chosen at first; Share and Cancel at
// the bottom right, Share greyed until a card is chosen.
std::optional<Point> KdeSession::dialog_button(const Picture& p, const DialogBox& d, Button button) const {
  if (button == Button::Cancel) return Point{d.right - 50, d.bottom - 24};
  // Share's label is dark once it can be pressed.
  int dark = 0;
  for (int y = d.bottom - 34; y <= d.bottom - 14; ++y)
    for (int x = d.right - 170; x <= d.right - 90; ++x) {
      const auto c = p.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      dark += c[0] < 110 && c[1] < 110 && c[2] < 110;
    }
  if (dark < 10) return std::nullopt;
  return Point{d.right - 128, d.bottom - 24};
}

// The monitors' cards follow the virtual output's: the last card in the row
// is a monitor's. Its border, a thin grey line (darker under the pointer),
// crosses the row on both sides.
std::optional<Point> KdeSession::dialog_monitor(const Picture& p, const DialogBox& d) const {
  const auto y = static_cast<std::uint32_t>(d.top + 200);
  const auto grey = [&](int x) {
    const auto c = p.at(static_cast<std::uint32_t>(x), y);
    return c[0] >= 170 && c[0] <= 225 && c[1] >= 170 && c[1] <= 225 && c[2] >= 170 && c[2] <= 225;
  };
  const auto lighter = [&](int x, int than) {
    const auto a = p.at(static_cast<std::uint32_t>(x), y), b = p.at(static_cast<std::uint32_t>(than), y);
    return a[0] >= b[0] + 10 && a[1] >= b[1] + 10 && a[2] >= b[2] + 10;
  };
  std::vector<int> borders;
  for (int x = d.left + 12; x < d.right - 12; ++x)
    if (grey(x) && lighter(x - 1, x) && lighter(x + 1, x)) borders.push_back(x);
  if (borders.size() < 4 || borders.size() % 2 != 0) return std::nullopt;
  return Point{(borders[borders.size() - 2] + borders.back()) / 2, static_cast<int>(y)};
}

}  // namespace zl::test
