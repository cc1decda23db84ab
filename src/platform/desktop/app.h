// The desktop framework's public face: an application handle through which
// modules emit events to the page, find windows by label and ask the
// process to leave. The GTK implementation lives in gtk.*.cpp; the browser
// harness has a headless one. Callers never see the toolkit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace zl {

inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The desktop whose window menu offers always-on-top where the desktop keeps
// it to itself: GNOME's opens with Alt+Space, KDE Plasma's with Alt+F3;
// another desktop's is named without a key.
enum class DesktopKind { gnome, kde, other };

// The desktop that XDG_CURRENT_DESKTOP names: a colon-separated list, most
// specific first ("ubuntu:GNOME"); its first entry that is GNOME or KDE
// decides, and a list with neither is another desktop.
DesktopKind desktop_kind(std::string_view xdg_current_desktop);
// "gnome", "kde" or "other", as the settings page reads it.
std::string_view desktop_kind_name(DesktopKind kind);

// One window of the application.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_focus() = 0;
  virtual Status set_focusable(bool focusable) = 0;
  virtual Status set_always_on_top(bool on_top) = 0;
  // Where the desktop keeps always-on-top to itself (a Wayland session), the
  // desktop whose window menu offers it; set_always_on_top then changes
  // nothing. Nothing where the window decides.
  virtual std::optional<DesktopKind> desktop_decides_on_top() const { return std::nullopt; }
  virtual Status start_dragging() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Result<bool> is_focused() = 0;
  // Reloads the page of the window's web view.
  virtual Status reload() = 0;
  // Runs a script in the window's page; the result is not awaited.
  virtual Status eval(std::string script) = 0;
  // Ends the web content process behind the window's page; the web view then
  // reports the process terminated, as after a crash.
  virtual Status terminate_web_process() = 0;
  // Asks the page's main thread for a trivial answer; `answered` runs on the
  // main loop once it came, never when it does not (a busy or hung page
  // answers late or never; a page replaced meanwhile answers nothing).
  virtual Status probe_page(std::function<void()> answered) = 0;
};

// Handle of the running application; cheap to copy (shared), usable from
// any thread. Calls that touch the toolkit are marshalled to the main loop.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends an event with a JSON payload to every page that listens.
  virtual Status emit(std::string_view event, const Json& payload) = 0;
  virtual std::shared_ptr<WindowHandle> get_window(std::string_view label) = 0;
  // Ends the event loop; the run callback sees the exit before the process ends.
  virtual void exit(int code) = 0;
  // Runs fn on the main loop thread (at once when already there).
  virtual void run_on_main(std::function<void()> fn) = 0;
  // The folder beside the executable that holds what ships with it.
  virtual std::optional<std::filesystem::path> resource_dir() = 0;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace zl
