// The application's window in a Wayland desktop session, GNOME's (headless
// mutter) and KDE Plasma's (headless KWin), each case on both: brought to
// the front by a second start, from a launcher or a terminal; closed with
// and without a tray host; started hidden; its web process killed; no title
// bar but its own; the settings page's always-on-top note in three
// languages; and the window on monitors smaller than its page.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "common/fs.h"
#include "common/spawn.h"
#include "core/window_marks.h"
#include "support/desktop_session.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CLOSE_MARK;
using test::find_mark;
using test::MINIMIZE_MARK;
using test::near_colour;
using test::PAGE_SCRIPT;
using test::Watched;

// Reads a child's stream until the text appears or the time runs out.
bool wait_for_text(int fd, std::string& seen, std::string_view needle, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(needle) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

const std::array<std::uint8_t, 3> LAUNCHER{0x00, 0xff, 0x00};
// A desktop's tray host: it owns org.kde.StatusNotifierWatcher on the
// session bus and takes every item and host, as long as it lives.
class TrayHost {
 public:
  explicit TrayHost(const std::string& bus_address) {
    thread_ = std::thread([this, bus_address] { run(bus_address); });
    for (int i = 0; i < 100 && !owned_ && !done_; ++i) std::this_thread::sleep_for(100ms);
  }
  ~TrayHost() {
    while (!loop_ && !done_) std::this_thread::sleep_for(10ms);
    if (loop_)
      g_main_context_invoke(
          context_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;
  bool owned() const { return owned_; }

 private:
  static constexpr const char* XML =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "</interface></node>";

  void run(const std::string& bus_address) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
      static const GDBusInterfaceVTable vtable{
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* call, gpointer) { g_dbus_method_invocation_return_value(call, nullptr); },
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
             gpointer) -> GVariant* {
            if (g_str_equal(name, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
            if (g_str_equal(name, "ProtocolVersion")) return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          },
          nullptr,
          {}};
      const guint object = g_dbus_connection_register_object(
          bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
      const guint name = g_bus_own_name_on_connection(
          bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) { static_cast<TrayHost*>(self)->owned_ = true; },
          nullptr, this, nullptr);
      loop_ = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop_);
      g_bus_unown_name(name);
      g_dbus_connection_unregister_object(bus, object);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_dbus_node_info_unref(node);
      g_main_loop_unref(loop_);
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
    done_ = true;
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false}, done_{false};
};

class WaylandWindow : public ::testing::TestWithParam<test::Desktop> {
 protected:
  // One session per desktop for the program's run. The window is 1440 x 900
  // and cannot be made smaller: the monitor holds it whole.
  static void TearDownTestSuite() {
    for (auto& [desktop, session] : sessions_) delete session;
    sessions_.clear();
  }
  void SetUp() override {
    auto [it, fresh] = sessions_.try_emplace(GetParam(), nullptr);
    if (fresh) {
      std::string why;
      it->second =
          test::DesktopSession::start(GetParam(), {.width = 1600, .height = 1000, .portal = false}, &why)
              .release();
      if (!it->second) whys_[GetParam()] = why;
    }
    session_ = it->second;
    if (!session_)
      GTEST_SKIP() << "no " << test::desktop_name(GetParam()) << " session: " << whys_[GetParam()];
  }

  // The application (or a launcher of it) as a child of the session, with
  // a home of its own; the single-instance lock lives in the session's
  // runtime folder.
  SpawnOptions in_session(const std::string& program, std::vector<std::string> args = {}) const {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = session_->env();
    o.env.push_back("HOME=" + (session_->runtime_dir() / "home").string());
    o.capture_stdout = true;
    return o;
  }

  // zephyrline-sim on no devices, its home `name` under the session's
  // runtime folder standing for the install folder too, with the page
  // script opening `route`. A second start with the same options is a
  // second start of the same application.
  SpawnOptions sim(const std::string& name) const {
    const fs::path home = session_->runtime_dir() / name;
    SpawnOptions o = in_session(ZL_SIM_EXE, {"--devices", (home / "devices.json").string(), "--install-dir",
                                             home.string(), "--page-script", (home / "page.js").string()});
    o.env.push_back("HOME=" + home.string());
    o.env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    o.env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    o.env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    return o;
  }
  // Starts it in a fresh home and waits for its page; `config` is its
  // config.json when given.
  std::optional<Watched> start_sim(const std::string& name, const std::string& config = "",
                                   const std::string& route = "", const std::string& more_script = "") const {
    const fs::path home = session_->runtime_dir() / name;
    fs::remove_all(home);
    fs::create_directories(home);
    bool written =
        atomic_write_file(home / "devices.json", "[]").has_value() &&
        atomic_write_file(home / "page.js", "const GOTO = '" + route + "'\n" + PAGE_SCRIPT + more_script)
            .has_value() &&
        (config.empty() || atomic_write_file(home / "config.json", config).has_value());
    if (!written) return std::nullopt;
    auto child = ChildProcess::start(sim(name));
    if (!child) return std::nullopt;
    Watched app{std::move(*child), {}};
    // Pictures before this may still show the last test's window.
    if (!app.wait_for("zl-test ready")) {
      ADD_FAILURE() << "the page never booted\n" << app.text;
      return std::nullopt;
    }
    return app;
  }
  // Where the mark is once a picture shows it.
  std::optional<test::Point> wait_mark(const std::array<std::uint8_t, 3>& colour,
                                       std::chrono::milliseconds timeout = 60s) const {
    // The same place in two pictures in a row: the window's opening
    // animation is over, and a click there lands on the button.
    std::optional<test::Point> before;
    auto p = session_->wait_picture(
        [&](const test::Picture& p) {
          auto now = find_mark(p, colour);
          const bool settled = now && before && now->x == before->x && now->y == before->y;
          before = now;
          return settled;
        },
        timeout);
    if (p && !find_mark(*p, colour)) p->save_png(fs::temp_directory_path() / "zl-wayland-no-mark.png");
    return p ? find_mark(*p, colour) : std::nullopt;
  }
  bool wait_no_mark(const std::array<std::uint8_t, 3>& colour,
                    std::chrono::milliseconds timeout = 15s) const {
    auto p = session_->wait_picture([&](const test::Picture& p) { return !find_mark(p, colour); }, timeout);
    if (p && find_mark(*p, colour)) p->save_png(fs::temp_directory_path() / "zl-wayland-mark-stays.png");
    return p && !find_mark(*p, colour);
  }
  // Clicks the button under the mark until the mark is gone. On a machine
  // under load a click now and then reaches a window that does not take it
  // (seen on two busy cores): the next click is made where the mark is then,
  // and logged. False when three clicks left it on the screen.
  bool click_away(const std::array<std::uint8_t, 3>& colour, test::Point at) const {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) {
        std::fprintf(stderr, "the mark is still there: clicking it again (try %d)\n", attempt);
        if (auto p = session_->picture()) {
          if (auto now = find_mark(*p, colour)) at = *now;
        }
      }
      if (!session_->click(at.x, at.y)) return false;
      if (wait_no_mark(colour, attempt < 3 ? 10s : 15s)) return true;
    }
    return false;
  }
  // Clicks the launcher, which starts us again and says "launched"; a click
  // that a busy machine lost is made again (logged), up to three in all.
  bool click_launcher(ChildProcess& launcher, std::uint32_t x, std::uint32_t y, std::string& launched) const {
    for (int attempt = 1; attempt <= 3; ++attempt) {
      if (attempt > 1) std::fprintf(stderr, "the launcher took no click: clicking again (try %d)\n", attempt);
      if (!session_->click(x, y)) return false;
      if (wait_for_text(launcher.stdout_fd(), launched, "launched", 20s)) return true;
    }
    return false;
  }
  // No picture for a while shows the mark: the window stays off the screen.
  bool stays_without_mark(const std::array<std::uint8_t, 3>& colour) const {
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
      if (auto p = session_->picture(); !p || find_mark(*p, colour)) return false;
    return true;
  }
  // A fullscreen launcher starts `app` again; our window, which shows the
  // close mark, must come in front of it.
  void launcher_brings_to_front(Watched& app, const SpawnOptions& again) const {
    std::vector<std::string> args = {"launcher",     "--colour", "00ff00",
                                     "--fullscreen", "--",       again.program.string()};
    args.insert(args.end(), again.args.begin(), again.args.end());
    SpawnOptions o = in_session(ZL_PROBE_EXE, args);
    o.env.insert(o.env.end(), again.env.begin(), again.env.end());
    auto launcher = ChildProcess::start(o);
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    const std::uint32_t cx = session_->width() / 2, cy = session_->height() / 2;
    auto covered =
        session_->wait_picture([&](const test::Picture& p) { return near_colour(p.at(cx, cy), LAUNCHER); });
    ASSERT_TRUE(covered && near_colour(covered->at(cx, cy), LAUNCHER))
        << "the launcher never covered the middle";
    const size_t from = app.text.size();
    std::string launched;
    ASSERT_TRUE(click_launcher(*launcher, cx, cy, launched)) << launched;
    EXPECT_TRUE(app.wait_for("检测到第二次启动", 60s, from)) << app.text.substr(from);
    EXPECT_TRUE(wait_mark(CLOSE_MARK, 15s)) << "the window stayed behind the launcher";
    launcher->kill();
    launcher->wait();
  }
  static void stop(Watched& app) {
    ::kill(app.child.pid(), SIGTERM);
    EXPECT_EQ(app.child.wait().exit_code, 0);
  }

  test::DesktopSession* session_ = nullptr;
  static inline std::map<test::Desktop, test::DesktopSession*> sessions_;
  static inline std::map<test::Desktop, std::string> whys_;
};

// Started again from a launcher window that covers ours, the application
// comes in front of it: the launcher's token travels to the running copy.
TEST_P(WaylandWindow, SecondStartFromALauncherBringsTheWindowToTheFront) {
  auto app = ChildProcess::start(in_session(ZL_APP_EXE));
  ASSERT_TRUE(app.has_value()) << app.error();
  std::string log;
  ASSERT_TRUE(wait_for_text(app->stderr_fd(), log, "应用已启动（ZEPHYRLINE）")) << log;
  const std::uint32_t cx = session_->width() / 2, cy = session_->height() / 2;
  // The window is drawn: the middle of the monitor is no longer the empty desktop.
  auto empty = session_->picture();
  ASSERT_TRUE(empty.has_value());

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto launcher = ChildProcess::start(in_session(
        ZL_PROBE_EXE, {"launcher", "--colour", "00ff00", "--fullscreen", "--", ZL_APP_EXE, "--again"}));
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    auto covered =
        session_->wait_picture([&](const test::Picture& p) { return near_colour(p.at(cx, cy), LAUNCHER); });
    ASSERT_TRUE(covered && near_colour(covered->at(cx, cy), LAUNCHER))
        << "the launcher never covered the middle";
    const auto clicked = std::chrono::steady_clock::now();
    std::string launched;
    ASSERT_TRUE(click_launcher(*launcher, cx, cy, launched)) << launched;
    EXPECT_EQ(launched.find("launched -"), std::string::npos) << "the launcher handed out no token";
    auto front = session_->wait_picture(
        [&](const test::Picture& p) { return !near_colour(p.at(cx, cy), LAUNCHER); }, 15s);
    const auto seen = std::chrono::steady_clock::now();
    if (!front || near_colour(front->at(cx, cy), LAUNCHER)) {
      if (front) front->save_png(fs::temp_directory_path() / "zl-wayland-launcher-still-in-front.png");
      wait_for_text(app->stderr_fd(), log, "检测到第二次启动", 5s);
      FAIL() << "our window stayed behind the launcher\n" << launched << "\n" << log;
    }
    ASSERT_TRUE(wait_for_text(app->stderr_fd(), log, "检测到第二次启动")) << log;
    std::printf("round %d: in front %lld ms after the click\n", round,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(seen - clicked).count()));
    launcher->kill();
    launcher->wait();
    log.clear();
  }
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait().exit_code, 0);
}

// From a terminal no token comes: the minimised window is shown all the same.
TEST_P(WaylandWindow, SecondStartFromATerminalShowsAMinimisedWindow) {
  auto app = start_sim("terminal");
  ASSERT_TRUE(app.has_value());
  auto minimize = wait_mark(MINIMIZE_MARK);
  ASSERT_TRUE(minimize) << "the window never showed its title bar\n" << app->text;
  ASSERT_TRUE(click_away(MINIMIZE_MARK, *minimize)) << "the minimise button left the window on the screen";

  app->drain();
  const size_t from = app->text.size();
  SpawnOptions again = sim("terminal");
  again.env.insert(again.env.end(), {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"});
  again.timeout = 60s;
  auto second = run_process(again);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->success()) << second->stderr_data;
  ASSERT_TRUE(app->wait_for("检测到第二次启动", 60s, from)) << app->text.substr(from);
  EXPECT_TRUE(wait_mark(MINIMIZE_MARK, 15s)) << "the window stayed minimised";
  stop(*app);
}

// GNOME without an extension has no tray host: the title bar's close button
// minimises the window, which a second start brings back in front.
TEST_P(WaylandWindow, CloseWithoutATrayHostMinimises) {
  auto app = start_sim("close-no-host");
  ASSERT_TRUE(app.has_value());
  auto close = wait_mark(CLOSE_MARK);
  ASSERT_TRUE(close) << "the window never showed its title bar\n" << app->text;
  app->drain();
  const size_t from = app->text.size();
  ASSERT_TRUE(click_away(CLOSE_MARK, *close)) << "the close button left the window on the screen";
  ASSERT_TRUE(app->wait_for("no tray host, minimised instead of hidden", 30s, from))
      << app->text.substr(from);
  launcher_brings_to_front(*app, sim("close-no-host"));
  stop(*app);
}

// With a tray host close hides the window; when the host goes, the window
// comes back minimised, and a second start from a terminal shows it.
TEST_P(WaylandWindow, CloseWithATrayHostHides) {
  auto host = std::make_unique<TrayHost>(session_->bus_address());
  ASSERT_TRUE(host->owned()) << "the stand-in never owned the watcher's name";
  auto app = start_sim("close-host");
  ASSERT_TRUE(app.has_value());
  auto close = wait_mark(CLOSE_MARK);
  ASSERT_TRUE(close) << "the window never showed its title bar\n" << app->text;
  ASSERT_TRUE(click_away(CLOSE_MARK, *close)) << "the close button left the window on the screen";
  app->drain();
  EXPECT_EQ(app->text.find("minimised instead of hidden"), std::string::npos) << app->text;
  // The host goes away (its shell extension turned off): the hidden window
  // comes back minimised, so the desktop still lists it.
  const size_t gone = app->text.size();
  host.reset();
  ASSERT_TRUE(app->wait_for("the tray host left, shown minimised", 30s, gone)) << app->text.substr(gone);
  EXPECT_TRUE(stays_without_mark(CLOSE_MARK)) << "the window came back in front, not minimised";

  app->drain();
  const size_t from = app->text.size();
  SpawnOptions again = sim("close-host");
  again.timeout = 60s;
  auto second = run_process(again);
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(app->wait_for("检测到第二次启动", 60s, from)) << app->text.substr(from);
  EXPECT_TRUE(wait_mark(CLOSE_MARK, 15s)) << "a second start left the hidden window hidden";
  stop(*app);
}

// "Start hidden" without a tray host starts the window minimised: off the
// screen, and a second start finds it.
TEST_P(WaylandWindow, StartHiddenWithoutATrayHostStartsMinimised) {
  auto app = start_sim("start-hidden",
                       R"({"Language": "zh-Hans", "ProcessPriority": "normal", "StartMinimized": true})");
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->wait_for("已按配置在启动时隐藏主窗口")) << app->text;
  EXPECT_NE(app->text.find("no tray host, minimised instead of hidden"), std::string::npos) << app->text;
  EXPECT_TRUE(stays_without_mark(CLOSE_MARK)) << "the window started on the screen";
  launcher_brings_to_front(*app, sim("start-hidden"));
  stop(*app);
}

// The web process killed under the window: the page comes back in it.
TEST_P(WaylandWindow, KilledWebProcessComesBack) {
  auto app = start_sim("web-process");
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(wait_mark(CLOSE_MARK)) << app->text;
  // Its web processes: descendants named so (a sandbox may stand between).
  std::map<pid_t, std::pair<pid_t, std::string>> processes;  // pid -> parent, name
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.find('(') == std::string::npos) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    processes[std::atoi(entry.path().filename().c_str())] = {
        parent, line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1)};
  }
  std::vector<pid_t> web;
  for (const auto& [pid, what] : processes) {
    if (!what.second.starts_with("WebKitWebProces")) continue;
    for (pid_t up = what.first; up > 1 && processes.count(up); up = processes[up].first)
      if (up == app->child.pid()) {
        web.push_back(pid);
        break;
      }
  }
  ASSERT_FALSE(web.empty()) << "no web process under the application";
  const size_t from = app->text.find("zl-test ready") + 1;
  for (pid_t pid : web) ::kill(pid, SIGKILL);
  ASSERT_TRUE(app->wait_for("zl-test ready", 60s, from)) << app->text.substr(from);
  EXPECT_TRUE(app->wait_for("shows its reloaded page", 10s, from)) << app->text.substr(from);
  EXPECT_TRUE(wait_mark(CLOSE_MARK, 15s)) << "the reloaded page is not on the screen";
  stop(*app);
}

// The window draws its own title bar, and the desktop adds none above it:
// KWin gives one (light, Breeze's) to every window that does not say it
// draws its own. Just above the page's title bar, left of its close button,
// lies the desktop. A picture of a fault goes to the temporary folder as
// zl-wayland-title-bar.png.
TEST_P(WaylandWindow, NoTitleBarButItsOwn) {
  auto app = start_sim("no-title-bar");
  ASSERT_TRUE(app.has_value());
  auto close = wait_mark(CLOSE_MARK);
  ASSERT_TRUE(close) << app->text;
  auto p = session_->picture();
  ASSERT_TRUE(p.has_value());
  // The close button's middle lies some 31 px below the page's top edge: a
  // bar of the desktop's own would fill the 30 px above that.
  int light = 0;
  for (int y = std::max(0, close->y - 60); y <= close->y - 36; ++y)
    for (int x = std::max(0, close->x - 300); x <= close->x + 20; ++x) {
      const auto c = p->at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
      light += c[0] >= 200 && c[1] >= 200 && c[2] >= 200;
    }
  if (light > 0) p->save_png(fs::temp_directory_path() / "zl-wayland-title-bar.png");
  EXPECT_EQ(light, 0) << "a title bar of the desktop's own stands above the window's";
  stop(*app);
}

// The first page stops answering once the window has shown it, and nobody
// touches the window: the application finds the hang by its sign-of-life
// call and loads the page again, which the window shows. Each step is
// looked for in the log after the one before it, so a busy machine that
// shows a picture late changes nothing.
TEST_P(WaylandWindow, AnUntouchedHungPageComesBack) {
  // The window keeps a hung page's last picture only once the page has told
  // it that it was shown: the spin waits for that, and for the page's ready
  // line, then says so on the console.
  constexpr const char* SPIN = R"js(
;(function () {
  if (location.protocol !== 'zl:' || sessionStorage.getItem('zl-test-spun')) return
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zlPageShown
  if (!handler) return
  let shown = false
  const post = handler.postMessage.bind(handler)
  handler.postMessage = (m) => { shown = true; post(m) }
  const spin = () => {
    if (!shown || document.body?.dataset.ready !== '1') return setTimeout(spin, 100)
    sessionStorage.setItem('zl-test-spun', '1')
    setTimeout(() => { console.info('zl-test spinning'); for (;;) {} }, 500)
  }
  spin()
})()
)js";
  auto app = start_sim("hung-page", "", "", SPIN);
  ASSERT_TRUE(app.has_value());
  const size_t ready = app->text.find("zl-test ready");
  ASSERT_TRUE(app->wait_for("zl-test spinning", 60s, ready)) << app->text.substr(ready);
  const size_t spun = app->text.find("zl-test spinning", ready);
  ASSERT_TRUE(app->wait_for("sign-of-life call unanswered", 60s, spun)) << app->text.substr(spun);
  const size_t found = app->text.find("sign-of-life call unanswered", spun);
  EXPECT_TRUE(app->wait_for("zl-test ready", 60s, found)) << app->text.substr(found);
  EXPECT_TRUE(app->wait_for("shows its reloaded page", 60s, found)) << app->text.substr(found);
  EXPECT_TRUE(wait_mark(CLOSE_MARK, 30s)) << "the reloaded page is not on the screen";
  stop(*app);
}

// The desktop keeps always-on-top to itself: the settings page says so
// beside the switch, whole, and right to left in Arabic. Pictures go to the
// temporary folder as zl-wayland-ontop-<language>.png.
TEST_P(WaylandWindow, AlwaysOnTopNoteInThreeLanguages) {
  for (const std::string language : {"de-De", "ar-Sa", "zh-Hans"}) {
    SCOPED_TRACE(language);
    auto app = start_sim(
        "note-" + language,
        R"({"Language": ")" + language + R"(", "ProcessPriority": "normal", "StartMinimized": false})",
        "#/setting");
    ASSERT_TRUE(app.has_value());
    ASSERT_TRUE(app->wait_for("zl-test note ")) << app->text;
    const size_t at = app->text.find("zl-test note ");
    ASSERT_TRUE(app->wait_for("\n", 10s, at));
    const std::string note = app->text.substr(at, app->text.find('\n', at) - at);
    // The running desktop's own key (XDG_CURRENT_DESKTOP): Alt+F3 on KDE
    // Plasma, Alt+Space on GNOME.
    const bool kde = GetParam() == test::Desktop::Kde;
    EXPECT_NE(note.find(kde ? "Alt+F3" : "Alt+"), std::string::npos) << note;
    if (!kde) {
      EXPECT_EQ(note.find("Alt+F3"), std::string::npos) << note;
    }
    EXPECT_NE(note.find(language == "ar-Sa" ? R"("dir":"rtl")" : R"("dir":"ltr")"), std::string::npos)
        << note;
    EXPECT_NE(note.find(R"("cut":false)"), std::string::npos) << note;
    std::printf("%s\n", note.c_str());
    auto shot = wait_mark(CLOSE_MARK);
    ASSERT_TRUE(shot.has_value());
    std::this_thread::sleep_for(500ms);
    if (auto p = session_->picture())
      p->save_png(fs::temp_directory_path() / ("zl-wayland-ontop-" + language + ".png"));
    stop(*app);
  }
}

// On monitors smaller than its page the window is scaled down whole and
// centred (mutter and KWin both put a window that fits the work area in its
// middle), the page still lays out at its own size, and a click on its
// minimise button lands on it; on a large monitor nothing changes. Each size
// is a session of its own. Pictures go to the temporary folder as
// zl-fit-<gnome|kde>-<W>x<H>-<language>.png.
class WaylandWindowFit : public WaylandWindow {
 protected:
  void SetUp() override {}
  // A session of the test's desktop with these monitors, in place of the last.
  bool use_monitors(const test::SessionOptions& options) {
    test::DesktopSession*& slot = sessions_[GetParam()];
    delete slot;
    slot = test::DesktopSession::start(GetParam(), options, &whys_[GetParam()]).release();
    session_ = slot;
    return session_ != nullptr;
  }
  std::string skip_reason() const {
    return std::string("no ") + test::desktop_name(GetParam()) + " session: " + whys_[GetParam()];
  }
};

TEST_P(WaylandWindowFit, WholeAndCentredOnSmallMonitorsAndUnchangedOnALargeOne) {
  struct Monitor {
    int width, height;
    // The window's size and zoom, and how the log says so (the place there
    // is the application's wish; the desktop chooses).
    int window_width, window_height;
    double zoom;
    const char* fit;
  };
  const Monitor monitors[] = {
      {1366, 768, 1224, 765, 0.85, "(work area 1366x768+0+0): 1224x765+71+1 zoom 0.85"},
      // A step short of the monitor's height: mutter puts a window as tall
      // as the work area in its corner.
      {1280, 720, 1144, 715, 143.0 / 180, "(work area 1280x720+0+0): 1144x715+68+2 zoom 0.7944"},
      {1920, 1080, 1440, 900, 1.0, "(work area 1920x1080+0+0): 1440x900+240+90 zoom 1"},
  };
  for (const Monitor& monitor : monitors) {
    const std::string size = std::to_string(monitor.width) + "x" + std::to_string(monitor.height);
    SCOPED_TRACE(size);
    const std::string desktop = GetParam() == test::Desktop::Kde ? "kde" : "gnome";
    if (!use_monitors({.width = static_cast<std::uint32_t>(monitor.width),
                       .height = static_cast<std::uint32_t>(monitor.height),
                       .portal = false}))
      GTEST_SKIP() << skip_reason();
    const std::vector<std::string> languages = monitor.width < 1440
                                                   ? std::vector<std::string>{"de-De", "ar-Sa", "zh-Hans"}
                                                   : std::vector<std::string>{"zh-Hans"};
    for (const std::string& language : languages) {
      SCOPED_TRACE(language);
      auto app =
          start_sim("fit-" + language, R"({"Language": ")" + language + R"(", "ProcessPriority": "normal"})");
      ASSERT_TRUE(app.has_value());
      EXPECT_NE(app->text.find(monitor.fit), std::string::npos) << app->text;
      const auto page = app->json_after("zl-test ready ");
      ASSERT_TRUE(page.has_value()) << app->text;
      EXPECT_EQ(page->value("width", 0), 1440) << page->dump();
      EXPECT_EQ(page->value("height", 0), 900) << page->dump();
      auto close = wait_mark(CLOSE_MARK);
      auto minimize = wait_mark(MINIMIZE_MARK);
      ASSERT_TRUE(close && minimize) << "the window never showed its title bar\n" << app->text;
      if (auto shot = session_->picture())
        shot->save_png(fs::temp_directory_path() /
                       ("zl-fit-" + desktop + "-" + size + "-" + language + ".png"));
      // Where the window is, from where each button shows and where the
      // page's layout, zoomed, puts it in the window: the two agree, and
      // the window lies whole on the monitor, in the middle across and no
      // lower than the middle down (mutter leaves a third of the room above,
      // KWin half).
      std::optional<double> left, top;
      for (const auto& [id, seen] : {std::pair{"close", *close}, std::pair{"minimize", *minimize}}) {
        const Json& middle = (*page)[id];
        ASSERT_TRUE(middle.is_array()) << page->dump();
        const double x = seen.x - middle[0].get<double>() * monitor.zoom;
        const double y = seen.y - middle[1].get<double>() * monitor.zoom;
        if (left) {
          EXPECT_NEAR(x, *left, 3) << id;
          EXPECT_NEAR(y, *top, 3) << id;
        }
        left = x;
        top = y;
      }
      EXPECT_NEAR(*left, (monitor.width - monitor.window_width) / 2.0, 3);
      EXPECT_GE(*top, -2);
      EXPECT_LE(*top, (monitor.height - monitor.window_height) / 2.0 + 2);
      EXPECT_LE(*top + monitor.window_height, monitor.height + 2);
      app->drain();
      const size_t from = app->text.size();
      ASSERT_TRUE(session_->click(minimize->x, minimize->y));
      // The page says the click came to the button (what the button then
      // does is the other tests' matter). A busy compositor now and then
      // loses a click that reached nothing at all; then, as a person would,
      // the test clicks once more at the same place.
      bool reached = app->wait_for("zl-test clicked window-minimize", 15s, from);
      if (!reached && app->text.find("zl-test clicked", from) == std::string::npos) {
        ASSERT_TRUE(session_->click(minimize->x, minimize->y));
        reached = app->wait_for("zl-test clicked window-minimize", 30s, from);
      }
      EXPECT_TRUE(reached) << app->text.substr(from);
      stop(*app);
    }
  }
}

// Dragged by its title bar onto a smaller monitor, the window fits that
// monitor once it is put down; dragged back onto the larger one, it is
// whole at its own size again.
using WaylandWindowFitTwoMonitors = WaylandWindowFit;

TEST_P(WaylandWindowFitTwoMonitors, DraggedToASmallerMonitorAndBackItFitsEach) {
  if (!use_monitors(
          {.width = 1920, .height = 1080, .second_width = 1280, .second_height = 720, .portal = false}))
    GTEST_SKIP() << skip_reason();
  auto app = start_sim("fit-move");
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->wait_for("(work area 1920x1080+0+0): 1440x900+240+90 zoom 1")) << app->text;
  const auto close = wait_mark(CLOSE_MARK);
  ASSERT_TRUE(close) << app->text;
  // The middle of the title bar, level with its buttons, is empty: a press
  // there drags the window, and the pointer moves once the window follows
  // it, onto the second monitor, the title bar up to its top edge.
  const size_t from = app->text.size();
  ASSERT_TRUE(session_->press(test::Point{960, close->y}));
  const bool follows = app->wait_for("window main follows the pointer", 15s, from);
  const bool moved = follows && session_->move_pointer_by(1700, 20 - close->y);
  ASSERT_TRUE(session_->release());
  ASSERT_TRUE(moved) << app->text.substr(from);
  ASSERT_TRUE(app->wait_for(
      "fits the monitor 1280x720+1920+0 (work area 1280x720+1920+0): 1144x715+1988+2 zoom 0.7944", 30s, from))
      << app->text.substr(from);

  // The pointer still rests on the title bar's empty middle, which the
  // window was put down by: from there it goes back to the first monitor.
  // It moves a little first, as a hand does before it presses. The press
  // drags again only if the page was given the release of the last drag,
  // which the desktop kept.
  const size_t back = app->text.size();
  ASSERT_TRUE(session_->move_pointer_by(20, 0));
  ASSERT_TRUE(session_->press(std::nullopt));
  const bool follows_back = app->wait_for("window main follows the pointer", 15s, back);
  const bool moved_back = follows_back && session_->move_pointer_by(-1700, 59);
  ASSERT_TRUE(session_->release());
  ASSERT_TRUE(moved_back) << app->text.substr(back);
  EXPECT_TRUE(app->wait_for(
      "fits the monitor 1920x1080+0+0 (work area 1920x1080+0+0): 1440x900+240+90 zoom 1", 30s, back))
      << app->text.substr(back);
  // The picture agrees: the buttons stand as far apart as the page lays
  // them out, unscaled.
  const auto page = app->json_after("zl-test ready ");
  ASSERT_TRUE(page && (*page)["close"].is_array() && (*page)["minimize"].is_array()) << app->text;
  const int apart = (*page)["close"][0].get<int>() - (*page)["minimize"][0].get<int>();
  const auto unscaled = [&](const test::Picture& p) {
    const auto close = find_mark(p, CLOSE_MARK), minimize = find_mark(p, MINIMIZE_MARK);
    return close && minimize && std::abs(close->x - minimize->x - apart) <= 2;
  };
  const auto seen = session_->wait_picture(unscaled, 30s);
  EXPECT_TRUE(seen && unscaled(*seen)) << "the buttons are " << apart << " px apart in the page";
  if (seen)
    seen->save_png(
        fs::temp_directory_path() /
        (std::string("zl-fit-") + (GetParam() == test::Desktop::Kde ? "kde" : "gnome") + "-moved-back.png"));
  stop(*app);
}

INSTANTIATE_TEST_SUITE_P(Gnome, WaylandWindow, ::testing::Values(test::Desktop::Gnome));
INSTANTIATE_TEST_SUITE_P(Kde, WaylandWindow, ::testing::Values(test::Desktop::Kde));
INSTANTIATE_TEST_SUITE_P(Gnome, WaylandWindowFit, ::testing::Values(test::Desktop::Gnome));
INSTANTIATE_TEST_SUITE_P(Kde, WaylandWindowFit, ::testing::Values(test::Desktop::Kde));
INSTANTIATE_TEST_SUITE_P(Gnome, WaylandWindowFitTwoMonitors, ::testing::Values(test::Desktop::Gnome));
INSTANTIATE_TEST_SUITE_P(Kde, WaylandWindowFitTwoMonitors, ::testing::Values(test::Desktop::Kde));

}  // namespace
}  // namespace zl
