// A private Wayland desktop session for tests: a session bus, PipeWire with
// WirePlumber, a headless compositor with one virtual monitor and, when
// asked, the desktop portal with the desktop's own back end. GNOME's
// (gnome_session.h) and KDE Plasma's (kde_session.h) share everything but
// the compositor, how a picture of the monitor is taken, how a click is
// made and what the screen-share dialog looks like.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"

namespace zl::test {

enum class Desktop { Gnome, Kde };

// "GNOME" or "KDE", as a test's name or a message says it.
const char* desktop_name(Desktop desktop);
// How GoogleTest prints it, in the names of the tests parametrised by it.
inline void PrintTo(Desktop desktop, std::ostream* out) { *out << desktop_name(desktop); }

struct SessionOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  // A second monitor of this size to the right of the first (pictures show
  // the first only); none when 0. In KDE's session it has the first one's
  // proportions (KWin's virtual monitors are all of one size: the second is
  // scaled to this size).
  std::uint32_t second_width = 0;
  std::uint32_t second_height = 0;
  // xdg-desktop-portal and the desktop's back end; without it nothing on the
  // bus can start one either.
  bool portal = true;
};
using GnomeSessionOptions = SessionOptions;

struct Point {
  int x = 0;
  int y = 0;
};

// One picture of the monitor: B, G, R, A rows without padding.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
  // R, G, B of one pixel; black outside the picture.
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const;
  bool save_png(const std::filesystem::path& path) const;
};

// A dialog's frame in a picture: its light body across the middle of the
// monitor, from the top of its header to its bottom edge.
struct DialogBox {
  int left = 0, right = 0, top = 0, bottom = 0;
};
std::optional<DialogBox> find_dialog(const Picture& picture);

// Whether a colour is within `tolerance` of another in every channel.
bool near_colour(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b,
                 int tolerance = 12);

// Polls `ready` every 50 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& ready,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

class DesktopSession {
 public:
  // Starts the desktop's session; none and the reason in `why` when a part
  // is missing or does not come up within a minute.
  static std::unique_ptr<DesktopSession> start(Desktop desktop, const SessionOptions& options,
                                               std::string* why);
  virtual ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  Desktop desktop() const { return desktop_; }
  // Environment entries for a child of the session (for SpawnOptions::env):
  // its bus, runtime folder, Wayland display, the desktop's name, no X11.
  std::vector<std::string> env() const;
  // Sets the same in this process.
  void enter() const;
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::string& bus_address() const { return bus_address_; }
  std::uint32_t width() const { return options_.width; }
  std::uint32_t height() const { return options_.height; }

  // The monitor as it is now; none when no picture came within the time.
  virtual std::optional<Picture> picture(std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  // Waits for a picture that satisfies `pred`; the last one seen either way.
  template <class Pred>
  std::optional<Picture> wait_picture(Pred pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Moves the pointer there and clicks the left button.
  virtual bool click(double x, double y) = 0;
  // A hand that holds the button down: presses the left button at `at`
  // (where the pointer is when none); moves the pointer by (dx, dy) in
  // steps, as far as onto the second monitor (places given are the first
  // monitor's); lets the button go.
  virtual bool press(std::optional<Point> at) = 0;
  virtual bool move_pointer_by(double dx, double dy) = 0;
  virtual bool release() = 0;

  enum class Button { Share, Cancel };
  // Waits for the screen-share dialog and clicks the button, choosing the
  // monitor first when Share cannot be pressed yet; a picture of the dialog
  // goes to `shot` when given. `fresh`, when given, tells a picture taken
  // after the caller's last change (a compositor that sends the monitor
  // only when something changed may still show a dialog closed earlier).
  bool answer_share_dialog(Button button, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                           const std::optional<std::filesystem::path>& shot = std::nullopt,
                           const std::function<bool(const Picture&)>& fresh = {});
  bool share_dialog_shown(const Picture& picture) const { return find_dialog(picture).has_value(); }
  // Where the dialog's button is in a picture; Share only once it can be
  // pressed.
  virtual std::optional<Point> dialog_button(const Picture& picture, const DialogBox& dialog,
                                             Button button) const = 0;
  // Where the monitor's entry is in the dialog, to choose it.
  virtual std::optional<Point> dialog_monitor(const Picture& picture, const DialogBox& dialog) const = 0;
  // The D-Bus name of the portal's back end for this desktop.
  virtual const char* portal_backend_name() const = 0;

 protected:
  DesktopSession(Desktop desktop, const SessionOptions& options) : desktop_(desktop), options_(options) {}
  // The runtime folder, the bus and PipeWire with WirePlumber; then the
  // desktop's compositor (start_compositor) and, when asked, its portal.
  bool boot(std::string* why);
  virtual bool start_compositor(std::string* why) = 0;
  // The command of the portal's back end.
  virtual std::vector<std::string> portal_backend_argv() const = 0;
  // The desktop's own entries of env().
  virtual std::vector<std::string> desktop_env() const = 0;
  // Starts a child of the session with its environment (and `more`).
  bool spawn(const std::vector<std::string>& argv, std::string* why,
             const std::vector<std::string>& more = {});
  // Whether the last child started is still running.
  bool last_alive();
  // Waits for the path to appear while the last child lives.
  bool socket_up(const std::filesystem::path& path, const char* what, std::string* why);
  // Waits for the name to be owned on the session bus while the last child lives.
  bool owned(const char* name, const char* what, std::string* why);
  // Ends the children, newest first; the subclass's own parts go before.
  void stop_children();

  const std::string& wayland_display() const { return wayland_display_; }
  const SessionOptions& options() const { return options_; }

 private:
  Desktop desktop_;
  SessionOptions options_;
  std::filesystem::path runtime_dir_;
  std::string bus_address_;
  std::string wayland_display_ = "zl-wayland-0";
  std::vector<ChildProcess> children_;
};

template <class Pred>
std::optional<Picture> DesktopSession::wait_picture(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Picture> last;
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (auto p = picture(std::chrono::milliseconds(500))) {
      if (pred(*p)) return p;
      last = std::move(p);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (now >= deadline) return last;
  }
}

}  // namespace zl::test
