// Building and running the desktop application: the main window with its
// web view, the app and asset schemes, command invocation, events, the
// plug-ins and the exit road. Toolkit-neutral; gtk.app.cpp implements it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/logger.h"
#include "platform/desktop/app.h"
#include "platform/desktop/ipc_router.h"
#include "shell/context.h"

namespace zl {

enum class RunEvent { Ready, ExitRequested, Exit };

struct DesktopConfig {
  const AppContext* context = nullptr;
  IpcRouter* router = nullptr;
  // Called once on the main loop after the windows exist.
  std::function<void(AppHandlePtr)> setup;
  // Called for run events; Exit comes once, before the process ends.
  std::function<void(const AppHandlePtr&, RunEvent)> on_run_event;
  // A second start handed over its command line and working folder.
  std::function<void(const AppHandlePtr&, std::vector<std::string> argv, std::string cwd)> on_second_instance;
  // The web content process of a window ended abnormally.
  std::function<void(const AppHandlePtr&, std::string window_label, std::string reason)>
      on_web_process_terminated;
  // The web content process of a window stopped answering the web view
  // (responsive false), or answers again (true).
  std::function<void(const AppHandlePtr&, std::string window_label, bool responsive)>
      on_web_process_responsive;
  // A window committed a new page (the first, a reload, after its process
  // ended): from now on it can be asked for a sign of life.
  std::function<void(const AppHandlePtr&, std::string window_label)> on_page_loaded;
  std::vector<std::string> argv;
  // Skips the single-instance check (tests that run several apps).
  bool single_instance = true;
  // Scripts run at the start of every page the windows load, after the IPC
  // bootstrap: a test program's driver. The application itself adds none.
  std::vector<std::string> page_scripts;
};

// Runs the application on the calling (main) thread until it exits; answers
// the exit code. A second instance forwards its arguments and answers 0
// without building anything.
int run_desktop_app(DesktopConfig config);

// The log plug-in's level numbers for the "log://log" event.
int log_event_level(LogLevel level);

// The log plug-in's output: every kept line goes to the page as the event
// "log://log" {message, level}. Answers the output's id.
int add_log_event_output(std::weak_ptr<AppHandle> app);

// The window operations of the page (show, hide, focus, always on top, ...)
// on whatever window the lookup finds for the call's label.
using WindowLookup = std::function<std::shared_ptr<WindowHandle>(std::string_view label)>;
void register_window_plugins(IpcRouter& router, WindowLookup find_window, const std::string& title);

// The file dialogs of the page: `run` shows one (kind "open" or "save", the
// page's options) and calls `done` once with the chosen path, or none when
// cancelled. Every path a save dialog answered is remembered as a place the
// exports may write to (common/save_choices.h).
enum class FileDialogKind { Open, Save };
using FileDialogDone = std::function<void(std::optional<std::string> path)>;
using FileDialogRunner = std::function<void(FileDialogKind kind, const Json& options, FileDialogDone done)>;
void register_dialog_plugins(IpcRouter& router, FileDialogRunner run);

// Registers the toolkit-free plug-in commands (app name/version, log,
// opener, path) on the router.
void register_common_plugins(IpcRouter& router, const AppContext& context);

// Hands a URL to the desktop's own handler (xdg-open, an argument vector,
// no shell) and does not wait for it. Fails only when that cannot start.
Status open_url_on_desktop(const std::string& url);

// What a window does with a navigation its page asks for. Only the
// application's own pages load in it; a link the user follows, or a new
// window the page asks for, goes to the desktop when the opener admits the
// URL (http, https, mailto, tel); anything else is refused.
enum class NavigationVerdict { Load, OpenOnDesktop, Refuse };
NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool link_clicked,
                                    const CapabilitySet& capabilities);

}  // namespace zl
