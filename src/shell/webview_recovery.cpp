#include "shell/webview_recovery.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/text.h"
#include "shell/context.h"
#include "shell/page_probe.h"
#include "system/system_tools.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = LOG_TARGET_WEBVIEW_RECOVERY;

std::atomic<bool> RELOAD_PENDING{false};
std::atomic<bool> RELAUNCH_PENDING{false};
std::atomic<bool> INSTALLED{false};

// The five once-only log lines.
std::atomic<bool> LOGGED_KIND_UNREADABLE{false};
std::atomic<bool> LOGGED_UNRESPONSIVE{false};
std::atomic<bool> LOGGED_RELOADING{false};
std::atomic<bool> LOGGED_RELOAD_FAILED{false};
std::atomic<bool> LOGGED_RELAUNCHING{false};

bool first_time(std::atomic<bool>& flag) { return !flag.exchange(true); }

// The main window's web process as the web view last reported it. Each
// stretch of unresponsiveness is a hang of its own number; its watch ends
// the process only while that same hang lasts.
struct HangState {
  bool hung = false;
  std::uint64_t hang = 0;
  std::chrono::steady_clock::time_point since{};
  // An end of the process is on its way, whichever road found the hang.
  bool ending = false;
  // The page's sign of life, and whether a thread asks for it.
  PageProbe probe{PAGE_PROBE_INTERVAL, WEB_PROCESS_HANG_LIMIT};
  bool probing = false;
  std::weak_ptr<AppHandle> app;  // whose window the page is in
};
std::mutex& hang_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: watches may outlive main
  return *mutex;
}
HangState& hang_state() {
  static auto* state = new HangState;
  return *state;
}
std::atomic<int> HANG_WATCHES{0};

std::mutex& hooks_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: reload threads may outlive main
  return *mutex;
}

WebviewRecoveryHooks& hooks_slot() {
  static auto* hooks = new WebviewRecoveryHooks;
  return *hooks;
}

WebviewRecoveryHooks current_hooks() {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  return hooks_slot();
}

Clock& recovery_clock() {
  Clock* clock = current_hooks().clock;
  return clock != nullptr ? *clock : real_clock();
}

std::int64_t unix_seconds(Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
}

// Whole decimal seconds with at most one leading "+"; nothing else.
std::optional<std::uint64_t> parse_guard_seconds(std::string_view text) {
  std::string_view digits = trim_unicode_whitespace(text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// The time of the last relaunch, when the guard file holds a usable one.
std::optional<std::uint64_t> read_guard(const AppHandlePtr& app) {
  auto path = relaunch_marker_path(app);
  if (!path) return std::nullopt;
  auto text = read_file_utf8(*path);
  if (!text) return std::nullopt;
  return parse_guard_seconds(*text);
}

Result<fs::path> running_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  return exe;
}

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto bytes = read_file_bytes("/proc/self/cmdline");
  if (!bytes) return args;
  size_t start = 0;
  bool program = true;
  while (start < bytes->size()) {
    size_t end = bytes->find('\0', start);
    if (end == std::string::npos) end = bytes->size();
    if (!program) args.emplace_back(bytes->substr(start, end - start));
    program = false;
    start = end + 1;
  }
  return args;
}

// Reloads on the calling thread, without the delay: for when no reload
// thread can be started. It never relaunches, so it cannot loop back here.
void reload_in_place(const AppHandlePtr& app) {
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  Status reloaded = window ? window->reload() : fail("main window not found");
  if (!reloaded && first_time(LOGGED_RELOAD_FAILED)) {
    log_error(TARGET, "重新加载主窗口失败: {}", reloaded.error());
  }
}

// Ends the main window's web process, once per hang whichever road found
// it; the renderer-exit road then reloads the window.
void end_hung_web_process(const AppHandlePtr& app, const std::string& why) {
  {
    std::lock_guard<std::mutex> lock(hang_mutex());
    if (hang_state().ending) return;
    hang_state().ending = true;
  }
  log_warn(TARGET, "{}: ending it so that the window reloads", why);
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  Status ended = window ? window->terminate_web_process() : fail("main window not found");
  // When it cannot be ended, the reload road takes over (and relaunches
  // when there is no window to reload).
  if (!ended) {
    {
      std::lock_guard<std::mutex> lock(hang_mutex());
      hang_state().ending = false;
    }
    log_error(TARGET, "cannot end the unresponsive web process: {}", ended.error());
    request_main_window_reload(app);
  }
}

// Waits out the limit for one hang; ends the web process if that hang lasts.
void watch_hang_thread(AppHandlePtr app, std::uint64_t hang) {
  struct Counted {
    ~Counted() { --HANG_WATCHES; }
  } counted;
  try {
    Clock& clock = recovery_clock();
    clock.sleep_for(WEB_PROCESS_HANG_LIMIT);
    std::chrono::steady_clock::duration hung_for{};
    {
      std::lock_guard<std::mutex> lock(hang_mutex());
      const HangState& s = hang_state();
      if (!s.hung || s.hang != hang) return;  // it answered again, or the process already ended
      hung_for = clock.now() - s.since;
    }
    end_hung_web_process(app,
                         fmt::format("web process unresponsive for {} s",
                                     std::chrono::duration_cast<std::chrono::seconds>(hung_for).count()));
  } catch (const std::exception& e) {
    log_error(TARGET, "hang watch failed: {}", e.what());
  } catch (...) {
    log_error(TARGET, "hang watch failed");
  }
}

// Asks the loaded page for a sign of life every few seconds and ends its
// process when one goes unanswered past the limit. Runs while a page is
// loaded; on_page_loaded starts it again after the process ended.
void page_probe_thread() {
  try {
    Clock& clock = recovery_clock();
    for (;;) {
      clock.sleep_for(PAGE_PROBE_INTERVAL);
      PageProbe::Decision due;
      AppHandlePtr app;
      {
        std::lock_guard<std::mutex> lock(hang_mutex());
        HangState& s = hang_state();
        app = s.app.lock();
        if (!s.probe.active() || !app) {
          s.probing = false;
          return;
        }
        due = s.probe.next(clock.now());
      }
      if (due.step == PageProbe::Step::Probe) {
        auto window = app->get_window(MAIN_WINDOW_LABEL);
        if (window)
          (void)window->probe_page([probe = due.probe] {
            std::lock_guard<std::mutex> lock(hang_mutex());
            hang_state().probe.answered(probe);
          });
      } else if (due.step == PageProbe::Step::Hung) {
        // As the web view's own signal would have it.
        const ProcessFailedArgs args{static_cast<int>(ProcessFailedKind::RenderProcessUnresponsive)};
        on_process_failed(app, &args);
        end_hung_web_process(app, fmt::format("page left a sign-of-life call unanswered for {} s",
                                              WEB_PROCESS_HANG_LIMIT.count()));
      }
    }
  } catch (const std::exception& e) {
    log_error(TARGET, "page probe failed: {}", e.what());
  } catch (...) {
    log_error(TARGET, "page probe failed");
  }
  std::lock_guard<std::mutex> lock(hang_mutex());
  hang_state().probing = false;
}

}  // namespace

std::optional<int> failure_kind_for_reason(std::string_view reason) {
  if (reason == "crashed" || reason == "exceeded memory limit" || reason == "terminated by api") {
    return static_cast<int>(ProcessFailedKind::RenderProcessExited);
  }
  return std::nullopt;
}

void install_webview_recovery(const AppHandlePtr& app) {
  if (!app || !app->get_window(MAIN_WINDOW_LABEL)) {
    log_warn(TARGET, "WebView 恢复未挂上：未找到主窗口");
    return;
  }
  // Our desktop layer reports every web process end through its config
  // callback; subscribing is arming that callback.
  INSTALLED.store(true);
  log_info(TARGET, "已订阅 WebView2 进程异常，渲染进程退出后将重新加载窗口");
}

void on_web_process_terminated(const AppHandlePtr& app, std::string_view window_label,
                               std::string_view reason) {
  if (!INSTALLED.load() || window_label != MAIN_WINDOW_LABEL) return;
  {
    // A hang ends with its process; the next process starts answering.
    std::lock_guard<std::mutex> lock(hang_mutex());
    HangState& s = hang_state();
    s.hung = false;
    s.ending = false;
    s.probe.gone();
  }
  const ProcessFailedArgs args{failure_kind_for_reason(reason)};
  on_process_failed(app, &args);
}

void on_web_process_responsive(const AppHandlePtr& app, std::string_view window_label, bool responsive) {
  if (!INSTALLED.load() || window_label != MAIN_WINDOW_LABEL) return;
  Clock& clock = recovery_clock();
  std::uint64_t hang = 0;
  {
    std::lock_guard<std::mutex> lock(hang_mutex());
    HangState& s = hang_state();
    if (responsive) {
      if (!s.hung) return;
      s.hung = false;
      log_info(TARGET, "web process answers again after {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - s.since).count());
      return;
    }
    if (s.hung) return;  // the same hang, told again
    s.hung = true;
    s.since = clock.now();
    hang = ++s.hang;
  }
  const ProcessFailedArgs args{static_cast<int>(ProcessFailedKind::RenderProcessUnresponsive)};
  on_process_failed(app, &args);
  ++HANG_WATCHES;
  try {
    std::thread(watch_hang_thread, app, hang).detach();
  } catch (...) {
    --HANG_WATCHES;
    log_error(TARGET, "cannot watch the unresponsive web process");
  }
}

void on_page_loaded(const AppHandlePtr& app, std::string_view window_label) {
  if (!INSTALLED.load() || window_label != MAIN_WINDOW_LABEL) return;
  {
    std::lock_guard<std::mutex> lock(hang_mutex());
    HangState& s = hang_state();
    s.ending = false;
    s.probe.loaded(recovery_clock().now());
    s.app = app;
    if (s.probing) return;
    s.probing = true;
  }
  try {
    std::thread(page_probe_thread).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(hang_mutex());
    hang_state().probing = false;
    log_error(TARGET, "cannot ask the page for a sign of life");
  }
}

void on_process_failed(const AppHandlePtr& app, const ProcessFailedArgs* args) {
  if (args == nullptr) return;
  if (!args->kind) {
    if (first_time(LOGGED_KIND_UNREADABLE)) log_warn(TARGET, "WebView2 进程异常，但读不到失败类型");
    return;
  }
  switch (*args->kind) {
    case static_cast<int>(ProcessFailedKind::BrowserProcessExited):
    case static_cast<int>(ProcessFailedKind::GpuProcessExited):
      relaunch_app(app);
      break;
    case static_cast<int>(ProcessFailedKind::RenderProcessExited):
    case static_cast<int>(ProcessFailedKind::FrameRenderProcessExited):
      request_main_window_reload(app);
      break;
    case static_cast<int>(ProcessFailedKind::RenderProcessUnresponsive):
      if (first_time(LOGGED_UNRESPONSIVE)) log_warn(TARGET, "WebView2 渲染进程无响应，先记录，不刷新窗口");
      break;
    default:
      break;
  }
}

void request_main_window_reload(const AppHandlePtr& app) {
  if (RELOAD_PENDING.exchange(true)) return;  // a reload is on its way
  if (first_time(LOGGED_RELOADING)) log_error(TARGET, "WebView2 渲染进程退出，将重新加载主窗口");
  try {
    std::thread(reload_main_window_thread, app).detach();
  } catch (...) {
    RELOAD_PENDING.store(false);
    reload_in_place(app);
  }
}

void reload_main_window_thread(AppHandlePtr app) {
  try {
    recovery_clock().sleep_for(RELOAD_DELAY);
    auto window = app->get_window(MAIN_WINDOW_LABEL);
    if (!window) {
      RELOAD_PENDING.store(false);
      relaunch_app(app);
      return;
    }
    auto reloaded = window->reload();
    if (reloaded) {
      RELOAD_PENDING.store(false);
      return;
    }
    if (first_time(LOGGED_RELOAD_FAILED)) log_error(TARGET, "重新加载主窗口失败: {}", reloaded.error());
    RELOAD_PENDING.store(false);
    relaunch_app(app);
  } catch (const std::exception& e) {
    RELOAD_PENDING.store(false);
    log_error(TARGET, "reload thread failed: {}", e.what());
  } catch (...) {
    RELOAD_PENDING.store(false);
    log_error(TARGET, "reload thread failed");
  }
}

void relaunch_app(const AppHandlePtr& app) {
  if (RELAUNCH_PENDING.exchange(true)) return;
  Clock& clock = recovery_clock();

  if (auto recorded = read_guard(app)) {
    const std::int64_t now = unix_seconds(clock);
    bool long_enough = false;
    if (now >= 0) {
      const auto current = static_cast<std::uint64_t>(now);
      const std::uint64_t elapsed = current > *recorded ? current - *recorded : 0;
      long_enough = elapsed >= RELAUNCH_GUARD_SECS;
    }
    if (!long_enough) {
      RELAUNCH_PENDING.store(false);
      request_main_window_reload(app);
      return;
    }
  }

  const std::int64_t now = unix_seconds(clock);
  auto path = relaunch_marker_path(app);
  Status recorded = path ? atomic_write_file(*path, std::to_string(now < 0 ? 0 : now)) : fail(path.error());
  if (!recorded) log_warn(TARGET, "记录重启时间失败: {}", recorded.error());

  const WebviewRecoveryHooks hooks = current_hooks();
  auto exe = hooks.executable ? hooks.executable() : running_executable();
  if (!exe) {
    log_error(TARGET, "安排应用重启失败: {}", exe.error());
    RELAUNCH_PENDING.store(false);
    return;
  }
  // The new process gets our arguments unchanged as a vector, no command
  // line to quote, and the pid whose exit it waits for.
  std::vector<std::string> args = hooks.arguments ? hooks.arguments() : own_arguments();
  (void)take_relaunch_predecessor(args);
  args.emplace_back(AFTER_RELAUNCH_ARG);
  args.emplace_back(std::to_string(::getpid()));
  if (auto started = start_detached(*exe, args, user_temp_dir()); !started) {
    log_error(TARGET, "安排应用重启失败: {}", started.error());
    RELAUNCH_PENDING.store(false);
    return;
  }
  if (first_time(LOGGED_RELAUNCHING)) log_error(TARGET, "WebView2 浏览器或 GPU 进程退出，即将重启应用");
  app->exit(0);  // RELAUNCH_PENDING stays set while the application leaves
}

Result<fs::path> relaunch_marker_path(const AppHandlePtr&) {
  auto dir = roaming_app_data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(os_error_text(ec));
  return *dir / RELAUNCH_GUARD_FILE;
}

std::optional<pid_t> take_relaunch_predecessor(std::vector<std::string>& args) {
  std::optional<pid_t> pid;
  for (size_t i = 0; i < args.size();) {
    if (args[i] != AFTER_RELAUNCH_ARG) {
      ++i;
      continue;
    }
    if (i + 1 < args.size()) {
      const std::string& text = args[i + 1];
      pid_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (ec == std::errc() && end == text.data() + text.size() && value > 0) pid = value;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
    } else {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return pid;
}

bool wait_for_process_exit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    UniqueFd owner(fd);
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
  }
  if (errno == ESRCH) return true;
  // Kernels without pidfd: look every 50 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (::kill(pid, 0) == 0 || errno == EPERM) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void setup_webview2_fixed_runtime() {
  auto exe = running_executable();
  if (!exe || !exe->has_parent_path()) return;
  setup_webview2_fixed_runtime_in(exe->parent_path());
}

void setup_webview2_fixed_runtime_in(const fs::path& exe_dir) {
  const fs::path runtime = exe_dir / WEBVIEW2_FIXED_RUNTIME_DIR;
  struct stat st {};
  if (::stat(runtime.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (::stat((runtime / WEBVIEW2_MARKER_FILE).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  ::setenv(WEBVIEW2_BROWSER_FOLDER_ENV, runtime.c_str(), 1);
  const std::string folder = utf8_lossy(runtime.native());
  for (const char* sid : {"*S-1-15-2-2", "*S-1-15-2-1"}) {
    (void)run_waited(icacls_path(), {folder, "/grant", fmt::format("{}:(OI)(CI)(RX)", sid)}, ICACLS_TIMEOUT);
  }
}

void set_webview_recovery_hooks_for_test(WebviewRecoveryHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mutex());
  hooks_slot() = std::move(hooks);
}

bool webview_reload_pending_for_test() { return RELOAD_PENDING.load(); }

int webview_hang_watches_for_test() { return HANG_WATCHES.load(); }

void reset_webview_recovery_for_test() {
  for (auto* flag : {&RELOAD_PENDING, &RELAUNCH_PENDING, &INSTALLED, &LOGGED_KIND_UNREADABLE,
                     &LOGGED_UNRESPONSIVE, &LOGGED_RELOADING, &LOGGED_RELOAD_FAILED, &LOGGED_RELAUNCHING}) {
    flag->store(false);
  }
  std::lock_guard<std::mutex> lock(hang_mutex());
  HangState& s = hang_state();
  s.hung = false;  // hang numbers go on: a late watch never matches a new hang
  s.ending = false;
  s.probe.gone();  // a probe thread ends at its next look
  s.app.reset();
}

}  // namespace zl
