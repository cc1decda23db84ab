// A private GNOME Wayland session for tests: a session bus, PipeWire with
// WirePlumber, a headless mutter with one virtual monitor and, when asked,
// the desktop portal with its GNOME back end. Pictures of the monitor come
// through mutter's own screen cast and a PipeWire reader; clicks through
// mutter's remote desktop, so a dialog is answered as a person would.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"

typedef struct _GVariant GVariant;

namespace zl::test {

struct GnomeSessionOptions {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  // A second monitor of this size to the right of the first (pictures show
  // the first only); none when 0.
  std::uint32_t second_width = 0;
  std::uint32_t second_height = 0;
  // xdg-desktop-portal and its GNOME back end; without it nothing on the
  // bus can start one either.
  bool portal = true;
};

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

// Whether a colour is within `tolerance` of another in every channel.
bool near_colour(const std::array<std::uint8_t, 3>& a, const std::array<std::uint8_t, 3>& b,
                 int tolerance = 12);

class GnomeSession {
 public:
  // Starts the session; none and the reason in `why` when a part is missing
  // or does not come up within a minute.
  static std::unique_ptr<GnomeSession> start(const GnomeSessionOptions& options, std::string* why);
  ~GnomeSession();
  GnomeSession(const GnomeSession&) = delete;
  GnomeSession& operator=(const GnomeSession&) = delete;

  // Environment entries for a child of the session (for SpawnOptions::env):
  // its bus, runtime folder, Wayland display, GNOME as the desktop, no X11.
  std::vector<std::string> env() const;
  // Sets the same in this process.
  void enter() const;
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::string& bus_address() const { return bus_address_; }
  std::uint32_t width() const { return options_.width; }
  std::uint32_t height() const { return options_.height; }

  // The monitor as it is now (the newest frame mutter sent); none when no
  // frame came within the time.
  std::optional<Picture> picture(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for a picture that satisfies `pred`; the last one seen either way.
  template <class Pred>
  std::optional<Picture> wait_picture(Pred pred,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Moves the pointer there and clicks the left button.
  bool click(double x, double y);
  // Presses the left button at `at` (where the pointer is when none);
  // moves the pointer by (dx, dy) in steps, as far as onto the second
  // monitor (places given are the first monitor's); lets the button go.
  bool press(std::optional<Point> at);
  bool move_pointer_by(double dx, double dy);
  bool release();

  enum class Button { Share, Cancel };
  // Where the screen-share dialog's button is in a picture: Cancel at the
  // left of its header, Share at the right once it can be pressed (blue).
  static std::optional<Point> share_dialog_button(const Picture& picture, Button button);
  // Waits for the dialog and clicks the button, choosing the monitor first
  // when Share cannot be pressed yet; a picture of the dialog goes to `shot`
  // when given.
  // `fresh`, when given, tells a picture taken after the caller's last
  // change: mutter sends the monitor only when something changed, so a
  // dialog closed earlier may still show in the newest picture.
  bool answer_share_dialog(Button button, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                           const std::optional<std::filesystem::path>& shot = std::nullopt,
                           const std::function<bool(const Picture&)>& fresh = {});
  static bool share_dialog_shown(const Picture& picture);

 private:
  GnomeSession() = default;
  bool boot(std::string* why);
  // The remote desktop is up, or why not is printed.
  bool remote_ready();
  // One of the remote desktop's pointer calls; takes `args`.
  bool pointer(const char* method, GVariant* args);
  bool ensure_remote(std::string* why);

  struct Remote;
  GnomeSessionOptions options_;
  std::filesystem::path runtime_dir_;
  std::string bus_address_;
  std::string wayland_display_;
  std::vector<ChildProcess> children_;
  std::unique_ptr<Remote> remote_;
};

template <class Pred>
std::optional<Picture> GnomeSession::wait_picture(Pred pred, std::chrono::milliseconds timeout) {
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
