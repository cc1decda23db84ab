// Keeps the user interface alive when the web view's processes fail: a
// renderer exit reloads the main window from a short-lived thread, and so
// does a renderer that stays unresponsive past a limit, by the web view's
// signal or by the page's own sign of life (it is ended); a browser
// or GPU process exit, or a reload that cannot happen, relaunches the
// application, with a guard file that turns a second relaunch within 20
// seconds into a reload. Also the fixed web-view runtime set-up that runs
// first at start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "platform/desktop/app.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_WEBVIEW_RECOVERY = "lumoracontrolhmi_lib::webview_recovery";

inline constexpr std::uint64_t RELAUNCH_GUARD_SECS = 20;
inline constexpr const char* RELAUNCH_GUARD_FILE = "webview-relaunch-at";
inline constexpr std::chrono::milliseconds RELOAD_DELAY{500};

// How long the main window's web process may stay unresponsive before it is
// ended, so that the window reloads. The web view calls a process
// unresponsive after 3 s without an answer to the user's input or a load.
// A healthy page must never reach the limit: on two cores shared with four
// busy loops its thread paused for 2.7 s at most (a start, a 10000 x 7500
// picture imported, a list of twenty themes), and it was called
// unresponsive once, for 2.8 s. A page hung in the media player never
// comes back by itself.
inline constexpr std::chrono::seconds WEB_PROCESS_HANG_LIMIT{12};

// The relaunched process is told whom it replaces; it waits for that
// process to end (and free the single-instance lock) before it starts.
inline constexpr const char* AFTER_RELAUNCH_ARG = "--after-relaunch";
inline constexpr std::chrono::seconds RELAUNCH_PREDECESSOR_WAIT{15};

inline constexpr const char* WEBVIEW2_BROWSER_FOLDER_ENV = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
inline constexpr const char* WEBVIEW2_MARKER_FILE = "msedgewebview2.exe";

// The web view's failure kinds and their values.
enum class ProcessFailedKind : int {
  BrowserProcessExited = 0,
  RenderProcessExited = 1,
  RenderProcessUnresponsive = 2,
  FrameRenderProcessExited = 3,
  GpuProcessExited = 6,
};

// What the failure event carries; an empty kind could not be read.
struct ProcessFailedArgs {
  std::optional<int> kind;
};

// Our desktop layer names why a web content process ended ("crashed",
// "exceeded memory limit", "terminated by api"). Each is the renderer
// process gone, so each maps to RenderProcessExited; an unknown reason is a
// kind that cannot be read.
std::optional<int> failure_kind_for_reason(std::string_view reason);

// Once, from the set-up hook: hooks recovery to the main window.
void install_webview_recovery(const AppHandlePtr& app);

// DesktopConfig::on_web_process_terminated calls this. Only the main
// window's web view is watched, and only once recovery is installed.
void on_web_process_terminated(const AppHandlePtr& app, std::string_view window_label,
                               std::string_view reason);

// DesktopConfig::on_web_process_responsive calls this. The first time the
// main window's web process stops answering, the once-only line is logged;
// when it stays so for WEB_PROCESS_HANG_LIMIT, it is ended (once per hang)
// and the renderer-exit road reloads the window. Answering again before
// that ends the watch.
void on_web_process_responsive(const AppHandlePtr& app, std::string_view window_label, bool responsive);

// DesktopConfig::on_page_loaded calls this. While the main window has a
// page, it is asked for a sign of life every PAGE_PROBE_INTERVAL (one call
// at a time); a call left unanswered for WEB_PROCESS_HANG_LIMIT counts as
// the web view's unresponsive signal, and the process is ended at once. The
// web view looks only on the user's input or a load; this looks always.
void on_page_loaded(const AppHandlePtr& app, std::string_view window_label);

// The event handler body; null args: an event without arguments.
void on_process_failed(const AppHandlePtr& app, const ProcessFailedArgs* args);
void request_main_window_reload(const AppHandlePtr& app);
void reload_main_window_thread(AppHandlePtr app);
void relaunch_app(const AppHandlePtr& app);
// roaming_app_data_dir() joined with RELAUNCH_GUARD_FILE; the folder is
// created on each call.
Result<std::filesystem::path> relaunch_marker_path(const AppHandlePtr& app);

// Start-up of the process: removes "--after-relaunch <pid>" from the
// arguments and answers the pid, if there was one.
std::optional<pid_t> take_relaunch_predecessor(std::vector<std::string>& args);
// Waits until the process has ended, at most `limit`; true when it has.
bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit);

// The very first step of start-up: when the fixed runtime folder lies
// beside the executable, points the web view at it and grants it to the
// application-package identities. Never fails. On Linux the folder does not
// exist, so this does nothing.
void setup_webview2_fixed_runtime();
// The same for an executable folder of the caller's choice.
void setup_webview2_fixed_runtime_in(const std::filesystem::path& exe_dir);

// Seams for tests: the clock, the program a relaunch starts and the
// arguments it passes on (defaults: the real clock, /proc/self/exe and
// this process's own arguments).
struct WebviewRecoveryHooks {
  Clock* clock = nullptr;
  std::function<Result<std::filesystem::path>()> executable;
  std::function<std::vector<std::string>()> arguments;
};
void set_webview_recovery_hooks_for_test(WebviewRecoveryHooks hooks);
// Clears the pending flags, the once-only log flags and the installation.
void reset_webview_recovery_for_test();
// Whether a reload cycle is under way.
bool webview_reload_pending_for_test();
// Watches of an unresponsive web process still waiting out the limit.
int webview_hang_watches_for_test();

}  // namespace zl
