// KDE Plasma's session for tests (desktop_session.h): a headless KWin
// (kwin_wayland --virtual, painting with llvmpipe) and the portal's KDE back
// end. Pictures of the monitor come from KWin's ScreenShot2 interface,
// clicks from KWin's fake input through zl_kwin_client; both are allowed by
// KWIN_SCREENSHOT_NO_PERMISSION_CHECKS and KWIN_WAYLAND_NO_PERMISSION_CHECKS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/desktop_session.h"
#include "support/watched.h"

namespace zl::test {

class KdeSession : public DesktopSession {
 public:
  explicit KdeSession(const SessionOptions& options);
  ~KdeSession() override;

  // A fresh picture each time: KWin paints it on request.
  std::optional<Picture> picture(std::chrono::milliseconds timeout = std::chrono::seconds(10)) override;
  bool click(double x, double y) override;
  // Moves the pointer there.
  bool move_pointer(double x, double y);
  bool press(std::optional<Point> at) override;
  bool move_pointer_by(double dx, double dy) override;
  bool release() override;
  // Presses and releases a key (a Linux input code).
  bool key(int code);
  std::optional<Point> dialog_button(const Picture& picture, const DialogBox& dialog,
                                     Button button) const override;
  std::optional<Point> dialog_monitor(const Picture& picture, const DialogBox& dialog) const override;
  const char* portal_backend_name() const override { return "org.freedesktop.impl.portal.desktop.kde"; }

  // A cast of the monitor that KWin makes for a client of its own
  // (zkde-screencast, as the portal's back end asks for one), without the
  // portal: the PipeWire node it streams on, kept while the cast lives.
  struct MonitorCast {
    Watched client;
    std::uint32_t node = 0;
  };
  std::optional<MonitorCast> cast_monitor(std::string* why);

 private:
  bool start_compositor(std::string* why) override;
  std::vector<std::string> portal_backend_argv() const override;
  std::vector<std::string> desktop_env() const override;
  bool run_client(const std::vector<std::string>& args);
  // A client that runs on while it reads commands from its standard input.
  std::optional<ChildProcess> start_client(const std::string& command, std::string* why);
  // Tells the hand (zl_kwin_client hand, started at the first call) what
  // to do, and waits until it is done.
  bool hand_does(const std::string& what);
  std::unique_ptr<Watched> hand_;
};

}  // namespace zl::test
