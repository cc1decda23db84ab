// GNOME's session for tests (desktop_session.h): a headless mutter with one
// virtual monitor and the portal's GNOME back end. Pictures of the monitor
// come through mutter's own screen cast and a PipeWire reader; clicks
// through mutter's remote desktop, so a dialog is answered as a person would.
#pragma once

#include "support/desktop_session.h"

namespace zl::test {

class GnomeSession : public DesktopSession {
 public:
  explicit GnomeSession(const SessionOptions& options);
  ~GnomeSession() override;

  // The newest frame mutter sent: mutter sends the monitor only when
  // something changed.
  std::optional<Picture> picture(std::chrono::milliseconds timeout = std::chrono::seconds(10)) override;
  bool click(double x, double y) override;
  const char* portal_backend_name() const override { return "org.freedesktop.impl.portal.desktop.gnome"; }
  std::optional<Point> dialog_button(const Picture& picture, const DialogBox& dialog,
                                     Button button) const override;
  std::optional<Point> dialog_monitor(const Picture& picture, const DialogBox& dialog) const override;

 private:
  bool start_compositor(std::string* why) override;
  std::vector<std::string> portal_backend_argv() const override {
    return {"/usr/libexec/xdg-desktop-portal-gnome", "-r"};
  }
  std::vector<std::string> desktop_env() const override;
  bool ensure_remote(std::string* why);

  struct Remote;
  std::unique_ptr<Remote> remote_;
};

}  // namespace zl::test
