/*
 * Boots a private desktop session for a test in a temporary folder, answers its screen-share
 * dialog by looking at pictures of the monitor, and takes it all down again. start() picks the
 * subclass and runs boot(), which spawns the bus, PipeWire, WirePlumber, the compositor and, when
 * asked, the portal, in that order. socket_up() and owned() watch the child that spawn() added
 * last, so they have to follow its spawn directly. answer_share_dialog() works from pixels:
 * find_dialog() gives the frame, and the subclass turns that frame into points to click.
 */
#include "support/desktop_session.h"

#include <gio/gunixfdlist.h>
#include <png.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "support/gnome_session.h"
#include "support/kde_session.h"
#include "support/session_bus.h"

namespace zl::test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The limit of a single wait in socket_up() or owned(), not of the whole boot, which goes through
// several such waits one after another.
constexpr auto START_TIMEOUT = 60s;

// Without the service folders the daemon has nothing it could start on demand, so a call to a name
// nobody owns fails instead of bringing up a portal. The policy lets any client of this bus own
// any name and talk to any other.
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

// The condition is tested before the clock, so it runs at least once even with a zero timeout. The
// time spent inside `ready` is not cut short, so a slow condition can overrun the limit.
bool wait_until(const std::function<bool()>& ready, std::chrono::steady_clock::duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

const char* desktop_name(Desktop desktop) { return desktop == Desktop::Kde ? "KDE" : "GNOME"; }

// ---- the session bus ----

GObjectPtr<GDBusConnection> open_bus(const std::string& address, std::string* why) {
  // A connection of its own to the given address, not GLib's shared session bus, which would
  // follow this process's environment. The message bus flag makes GDBus register with the daemon
  // and get a unique name.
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
  // The private bus ends before the test process does; its closing must not make GLib end this
  // process too.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return GObjectPtr<GDBusConnection>(bus);
}

// A floating `args` is consumed by the call, so callers build it in place and do not free it; null
// stands for a method without arguments. No reply type is demanded, so callers must unpack the
// reply with the right format themselves. `why` is written only on failure and may be null.
GVariantPtr call(GDBusConnection* bus, const char* dest, const char* path, const char* iface,
                 const char* method, GVariant* args, std::string* why, int timeout_ms, GUnixFDList* fds) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(bus, dest, path, iface, method, args,
                                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                                                  fds, nullptr, nullptr, &error);
  if (reply == nullptr) {
    if (why) *why = fmt::format("{}.{}: {}", iface, method, error ? error->message : "?");
    if (error) g_error_free(error);
    return nullptr;
  }
  return GVariantPtr(reply);
}

// A call that fails or takes over two seconds counts as "not owned" and its reason is dropped;
// owned() polls this, so a passing failure just leads to another try.
bool name_has_owner(GDBusConnection* bus, const char* name) {
  auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "NameHasOwner", g_variant_new("(s)", name), nullptr, 2000);
  gboolean owned = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &owned);
  return owned;
}

// ---- pictures ----

std::array<std::uint8_t, 3> Picture::at(std::uint32_t x, std::uint32_t y) const {
  // Coordinates are unsigned, so a negative one cast by a caller becomes huge and ends here as
  // black.
  if (x >= width || y >= height) return {0, 0, 0};
  // Widened before multiplying so that a large picture cannot overflow 32 bits. In a picture 4
  // pixels wide, (2, 1) gives (1 * 4 + 2) * 4 = 24, and red, green and blue are read from bytes
  // 26, 25 and 24.
  const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
  if (i + 3 > bgra.size()) return {0, 0, 0};
  return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

bool Picture::save_png(const fs::path& path) const {
  if (width == 0 || height == 0) return false;
  // The error is ignored on purpose: if the folder could not be made, opening the file fails next
  // and reports it.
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
    // One row of packed RGB, reused for the whole picture; alpha is dropped because the header
    // above declares three channels.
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
  // Reached on success and failure alike, so either structure may be missing here.
  png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
  std::fclose(file);
  return ok;
}

// The tolerance is inclusive and applies to each channel by itself: with 12, a channel of 100
// matches 112 but not 113.
bool near_colour(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b, int tolerance) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int{a[i]} - int{b[i]}) > tolerance) return false;
  return true;
}

// ---- the screen-share dialog ----

namespace {

bool light(const std::array<std::uint8_t, 3>& c, int at_least) {
  return c[0] >= at_least && c[1] >= at_least && c[2] >= at_least;
}

}  // namespace

// Works on brightness alone. For 1280x720 it looks at rows 360, 460 and 260 from x = 640 outwards;
// a stretch from 390 to 889 measures 499, which lies between the limits of 300 and 1152 (nine
// tenths of the width), so it is taken as the dialog. Anything narrower is too small, and anything
// wider is more likely a light window or background.
std::optional<DialogBox> find_dialog(const Picture& p) {
  // The widest light stretch across the middle of the monitor or a little
  // above or below it (a picture in the dialog may cross one row), out from
  // the monitor's centre line (a light text of a window beside the dialog is
  // no part of it), through the light grey frames inside it (KDE's list of
  // monitors).
  std::uint32_t y = 0;
  // Both start at -1, so the width to beat is 0 and a negative `left` afterwards means that no row
  // had a usable stretch.
  int left = -1, right = -1;
  for (const std::uint32_t row : {p.height / 2, p.height / 2 + 100, p.height / 2 - 100}) {
    // In a picture less than 200 pixels high, height / 2 - 100 wraps round to a huge unsigned
    // value, which this bounds test also drops. The centre pixel must reach 200, while the walk
    // outwards accepts 170 so that it can cross the grey frames.
    if (row >= p.height || !light(p.at(p.width / 2, row), 200)) continue;
    int l = static_cast<int>(p.width / 2), r = l;
    while (l > 0 && light(p.at(static_cast<std::uint32_t>(l - 1), row), 170)) --l;
    while (r + 1 < static_cast<int>(p.width) && light(p.at(static_cast<std::uint32_t>(r + 1), row), 170)) ++r;
    if (r - l > right - left) {
      left = l;
      right = r;
      y = row;
    }
  }
  // The dialog is some 500 pixels wide, centred.
  if (left < 0 || right - left < 300 || right - left > static_cast<int>(p.width) * 9 / 10)
    return std::nullopt;
  // Up and down its left margin, where no text lies, through the body and
  // the header to whatever lies around it (KDE's margin is narrower than
  // GNOME's: a frame stands 8 px in).
  std::uint32_t x = static_cast<std::uint32_t>(left + 8);
  // With left = 390 the column is 398; if that falls on a darker frame, 394 is used instead.
  if (!light(p.at(x, y), 200)) x = static_cast<std::uint32_t>(left + 4);
  int top = static_cast<int>(y), bottom = static_cast<int>(y);
  while (top > 0 && light(p.at(x, static_cast<std::uint32_t>(top - 1)), 200)) --top;
  // Unlike the top, the bottom may touch the picture's edge without the dialog being rejected.
  while (bottom + 1 < static_cast<int>(p.height) &&
         light(p.at(x, static_cast<std::uint32_t>(bottom + 1)), 200))
    ++bottom;
  // A light column that runs up to the picture's first row has no visible upper edge, so it is not
  // a dialog. The 60 pixels above the measured row rule out a thin light strip.
  if (top <= 0 || static_cast<int>(y) - top < 60) return std::nullopt;
  return DialogBox{left, right, top, bottom};
}

// False means that no click was made or that one failed; true means only that the click was sent,
// not that the dialog has closed. All the waits share one deadline.
bool DesktopSession::answer_share_dialog(Button button, std::chrono::milliseconds timeout,
                                         const std::optional<fs::path>& shot,
                                         const std::function<bool(const Picture&)>& fresh) {
  const char* name = desktop_name(desktop_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto left = [&] {
    // Never below 1 ms, so a wait begun after the deadline still gets a valid timeout, and
    // wait_picture() still looks at one picture before giving up.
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
    // wait_picture() also returns its last picture when the time runs out, so a picture in hand
    // does not prove the condition; it is tested again.
    if (!seen || !current(*seen) || !find_dialog(*seen)) {
      std::fprintf(stderr, "%s session: no screen-share dialog came\n", name);
      return false;
    }
    std::this_thread::sleep_for(500ms);
    seen = picture();
    if (!seen) return false;
    // Taken from the new picture, so the frame matches what is on screen now. If the dialog has
    // gone, this is empty and the loop waits for the next one.
    dialog = find_dialog(*seen);
  }
  if (shot) seen->save_png(*shot);
  if (button == Button::Cancel) {
    const auto cancel = dialog_button(*seen, *dialog, Button::Cancel);
    return cancel && click(cancel->x, cancel->y);
  }
  // Share can be pressed once a monitor is chosen, as a person would.
  auto share = dialog_button(*seen, *dialog, Button::Share);
  // An empty result means that Share cannot be pressed yet, not that the dialog is missing. When a
  // monitor is already chosen, this whole block is skipped.
  if (!share) {
    // The dialog may still be filling in its monitors (KDE's cards come
    // after its frame): a person waits for one to show.
    auto monitor = dialog_monitor(*seen, *dialog);
    if (!monitor) {
      seen = wait_picture(
          [&](const Picture& p) {
            auto d = find_dialog(p);
            return d && dialog_monitor(p, *d);
          },
          left());
      // The frame is measured again along with the monitor, since it may have changed while the
      // dialog filled in.
      if (seen && (dialog = find_dialog(*seen))) monitor = dialog_monitor(*seen, *dialog);
    }
    if (!monitor || !click(monitor->x, monitor->y)) {
      std::fprintf(stderr, "%s session: no monitor to choose in the screen-share dialog\n", name);
      return false;
    }
    const auto pressable = [&](const Picture& p) {
      auto d = find_dialog(p);
      return d && dialog_button(p, *d, Button::Share).has_value();
    };
    // Capped at 15 seconds so that, with the default minute, time remains for the second click and
    // its wait.
    seen = wait_picture(pressable, std::min(left(), std::chrono::milliseconds(15000)));
    // A click that a busy compositor lost left the choice unmade: the
    // person clicks the monitor once more.
    if (!seen || !pressable(*seen)) {
      if (!click(monitor->x, monitor->y)) return false;
      seen = wait_picture(pressable, left());
    }
    // Frame and button are both read from the final picture, so the click below does not use a
    // position from before the choice. The picture saved on failure shows what the dialog looked
    // like.
    if (!seen || !(dialog = find_dialog(*seen)) || !(share = dialog_button(*seen, *dialog, Button::Share))) {
      if (seen) seen->save_png(fs::temp_directory_path() / "zl-share-never-enabled.png");
      std::fprintf(stderr, "%s session: Share never became pressable\n", name);
      return false;
    }
  }
  return click(share->x, share->y);
}

// ---- the session ----

std::unique_ptr<DesktopSession> DesktopSession::start(Desktop desktop, const SessionOptions& options,
                                                      std::string* why) {
  // boot() calls virtual methods of the subclass, so it can run only once the object is fully
  // built, not from the base constructor. If it fails, the session is destroyed here, which ends
  // the children already started and removes their folder.
  std::unique_ptr<DesktopSession> session;
  if (desktop == Desktop::Kde)
    session.reset(new KdeSession(options));
  else
    session.reset(new GnomeSession(options));
  if (!session->boot(why)) return nullptr;
  return session;
}

// An entry without "=" asks for the variable to be removed, as enter() does it. The display,
// Wayland socket and PipeWire variables are dropped so that a child does not reach the desktop the
// tests are run from; PipeWire then falls back to XDG_RUNTIME_DIR. The memory backend keeps
// settings from being read from or written to the user's own.
std::vector<std::string> DesktopSession::env() const {
  const fs::path home = runtime_dir_ / "home";
  std::vector<std::string> entries = {
      "DISPLAY",
      "XAUTHORITY",
      "WAYLAND_SOCKET",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "XDG_RUNTIME_DIR=" + runtime_dir_.string(),
      "WAYLAND_DISPLAY=" + wayland_display_,
      "XDG_SESSION_TYPE=wayland",
      "GDK_BACKEND=wayland",
      "GSETTINGS_BACKEND=memory",
      "PIPEWIRE_RUNTIME_DIR",
      "PIPEWIRE_REMOTE",
      "XDG_CONFIG_HOME=" + (home / ".config").string(),
      "XDG_DATA_HOME=" + (home / ".local/share").string(),
      "XDG_CACHE_HOME=" + (home / ".cache").string(),
      "XDG_STATE_HOME=" + (home / ".local/state").string(),
  };
  for (std::string& entry : desktop_env()) entries.push_back(std::move(entry));
  return entries;
}

// Changes the environment of the whole process and does not restore it. setenv() is not
// thread-safe against readers, so this belongs before other threads start.
void DesktopSession::enter() const {
  for (const std::string& entry : env()) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos)
      ::unsetenv(entry.c_str());
    else
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

// `argv` must hold at least the program. The child goes to the end of children_, which makes it
// the one last_alive() asks about and the first to be stopped.
bool DesktopSession::spawn(const std::vector<std::string>& argv, std::string* why,
                           const std::vector<std::string>& more) {
  SpawnOptions o;
  o.program = argv.front();
  o.args.assign(argv.begin() + 1, argv.end());
  o.search_path = true;
  o.env = env();
  o.env.insert(o.env.end(), more.begin(), more.end());
  o.capture_stdout = false;
  o.capture_stderr = false;
  auto child = ChildProcess::start(o);
  if (!child) {
    if (why) *why = fmt::format("{}: {}", argv.front(), child.error());
    return false;
  }
  children_.push_back(std::move(*child));
  return true;
}

bool DesktopSession::last_alive() {
  SpawnOutput out;
  return !children_.empty() && !children_.back().try_wait(out);
}

bool DesktopSession::socket_up(const fs::path& p, const char* what, std::string* why) {
  // The wait ends on either the path or the child's death, so the child is checked once more: a
  // socket left by a process that has died does not count. A crash at startup is thus noticed at
  // once rather than after a minute.
  if (wait_until([&] { return fs::exists(p) || !last_alive(); }, START_TIMEOUT) && last_alive()) return true;
  if (why) *why = fmt::format("{} did not come up", what);
  return false;
}

bool DesktopSession::owned(const char* name, const char* what, std::string* why) {
  // Opened for this wait only, and closed on return.
  GObjectPtr<GDBusConnection> bus = open_bus(bus_address_, why);
  if (!bus) return false;
  if (wait_until([&] { return name_has_owner(bus.get(), name) || !last_alive(); }, START_TIMEOUT) &&
      last_alive())
    return true;
  if (why) *why = fmt::format("{} did not take {} on the bus", what, name);
  return false;
}

// Each step needs the ones before it: clients need the bus, WirePlumber needs PipeWire's socket,
// and the portal needs the compositor and its back end. On failure it returns at once and leaves
// the clean-up to the destructor.
bool DesktopSession::boot(std::string* why) {
  char pattern[] = "/tmp/zl-desktop-XXXXXX";
  // mkdtemp() replaces the X's in the buffer itself, so `pattern` holds the real path afterwards.
  if (::mkdtemp(pattern) == nullptr) {
    if (why) *why = "mkdtemp failed";
    return false;
  }
  runtime_dir_ = pattern;
  std::error_code ec;
  fs::create_directories(runtime_dir_ / "home", ec);
  const fs::path bus_socket = runtime_dir_ / "bus";
  bus_address_ = "unix:path=" + bus_socket.string();
  {
    // The inner scope closes the file, which writes it out before dbus-daemon reads it.
    std::ofstream config(runtime_dir_ / "bus.conf");
    config << bus_config(bus_socket, options_.portal);
  }
  if (!spawn(
          {"dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + (runtime_dir_ / "bus.conf").string()},
          why) ||
      !socket_up(bus_socket, "dbus-daemon", why))
    return false;
  if (!spawn({"pipewire"}, why) || !socket_up(runtime_dir_ / "pipewire-0", "pipewire", why)) return false;
  // There is no socket to wait for here, so only a failure to start is noticed.
  if (!spawn({"wireplumber"}, why)) return false;
  if (!start_compositor(why)) return false;
  if (!options_.portal) return true;
  return spawn(portal_backend_argv(), why) && owned(portal_backend_name(), "the portal's back end", why) &&
         spawn({"/usr/libexec/xdg-desktop-portal", "-r"}, why) &&
         owned("org.freedesktop.portal.Desktop", "xdg-desktop-portal", why);
}

// Safe to call twice, since the list is emptied at the end; a subclass destructor calls it first
// and the base destructor again.
void DesktopSession::stop_children() {
  // The portals first, the compositor and the bus last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(-it->pid(), SIGTERM);
    // The negative pid above addresses the child's process group, so helpers it started are told
    // too. Each child has three seconds to leave by itself before it is killed, and is waited for
    // before the next one is told.
    SpawnOutput out;
    if (!wait_until([&] { return it->try_wait(out); }, 3s)) it->kill();
    it->wait();
  }
  children_.clear();
}

DesktopSession::~DesktopSession() {
  stop_children();
  std::error_code ec;
  // The folder is empty when mkdtemp() failed, and then there is nothing to remove. It goes after
  // the children, which have their sockets and files in it.
  if (!runtime_dir_.empty()) fs::remove_all(runtime_dir_, ec);
}

}  // namespace zl::test
