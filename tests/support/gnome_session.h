// GNOME's session for tests (desktop_session.h): a headless mutter with one
// virtual monitor (or two) and the portal's GNOME back end. Pictures of the monitor
// come through mutter's own screen cast and a PipeWire reader; clicks
// through mutter's remote desktop, so a dialog is answered as a person would.
#pragma once

#include "support/desktop_session.h"

typedef struct _GVariant GVariant;

namespace zl::test {

class GnomeSession : public DesktopSession {
 public:
  explicit GnomeSession(const SessionOptions& options);
  ~GnomeSession() override;

  // The newest frame mutter sent: mutter sends the monitor only when
  // something changed.
  std::optional<Picture> picture(std::chrono::milliseconds timeout = std::chrono::seconds(10)) override;
  bool click(double x, double y) override;
  bool press(std::optional<Point> at) override;
  bool move_pointer_by(double dx, double dy) override;
  bool release() override;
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
  // The remote desktop is up, or why not is printed.
  bool remote_ready();
  // One of the remote desktop's pointer calls; takes `args`.
  bool pointer(const char* method, GVariant* args);
  bool ensure_remote(std::string* why);

  struct Remote;
  std::unique_ptr<Remote> remote_;
};

}  // namespace zl::test
