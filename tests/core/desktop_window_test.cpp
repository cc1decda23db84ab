// The real application window under a private X server: page load, command
// round trip with a frame-sized binary argument and a byte answer, events,
// screenshot, exit.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "sensors/hwinfo.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "shell/webview_recovery.h"
#include "support/screen_frames.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the page did, seen from the back end.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> commands;
  size_t echo_length = 0;
  std::uint32_t echo_checksum = 0;
  Json report;
  Json byte_answer;
  Json too_large;
  int exit_events = 0;
  // How many commands had come when the page's web process ended.
  std::optional<size_t> commands_at_end;

  template <class Pred>
  bool wait_for(Pred pred, std::chrono::seconds timeout = 60s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
  void update(const std::function<void(Observed&)>& fn) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      fn(*this);
    }
    changed.notify_all();
  }
};

fs::path temp_home(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A fresh home for a window in this process: HOME, the XDG folders under it,
// and the install folder.
fs::path window_home(const char* name) {
  fs::path home = temp_home(name);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  set_install_dir_override(home);
  return home;
}

// The application's capability set and command handler behind `router`;
// with `seen`, every command name is recorded there first.
void route_to_application(IpcRouter& router, const AppContext& context, Observed* seen) {
  router.set_capability_check([&context](std::string_view key, std::string_view label, bool local) {
    return context.capabilities.allows(key, label, local);
  });
  router.set_command_handler([seen](Invocation&& inv) {
    if (seen) seen->update([&](Observed& o) { o.commands.push_back(inv.command); });
    return dispatch_command(std::move(inv));
  });
}

// `zl_report` keeps what the page reports in `seen.report`.
void take_reports(IpcRouter& router, Observed& seen) {
  router.register_extra_command("zl_report", [&seen](Invocation&& inv) {
    seen.update([&](Observed& o) { o.report = inv.args; });
    inv.resolver->resolve(nullptr);
  });
}

// A window home whose monitor page reads the stand-in sensor library's desktop fixture.
fs::path fixture_window_home(const char* name) {
  fs::path home = window_home(name);
  fs::create_directories(home / "resources");
  fs::copy(ZL_HWINFO_DIR, home / "resources" / "HWINFO", fs::copy_options::recursive);
  ::setenv("ZL_HWINFO_FIXTURE", ZL_HWINFO_FIXTURES "/desktop.json", 1);
  return home;
}

// The application's window on `router`, alone in this process.
DesktopConfig window_config(AppContext& context, IpcRouter& router) {
  DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  return config;
}

TEST(DesktopWindow, PageRoundTripEventScreenshotAndExit) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fs::path home = window_home("zl-desktop-home");

  static Observed seen;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  route_to_application(router, context, &seen);
  router.register_extra_command("zl_echo_bytes", [](Invocation&& inv) {
    std::uint32_t sum = 0;
    for (unsigned char c : inv.bytes) sum += c;
    seen.update([&](Observed& o) {
      o.echo_length = inv.bytes.size();
      o.echo_checksum = sum;
    });
    inv.resolver->resolve(Json{{"label", "frame"}, {"length", inv.bytes.size()}, {"checksum", sum}});
  });
  take_reports(router, seen);
  // A byte answer, as a theme file's contents come back: the page tells
  // them from JSON by their Content-Type.
  router.register_extra_command("zl_bytes_back", [](Invocation&& inv) {
    inv.resolver->resolve_bytes(std::string("\x89PNG\0\xff", 6));
  });
  router.register_extra_command("zl_report_bytes", [](Invocation&& inv) {
    seen.update([&](Observed& o) { o.byte_answer = inv.args; });
    inv.resolver->resolve(nullptr);
  });
  router.register_extra_command("zl_report_too_large", [](Invocation&& inv) {
    seen.update([&](Observed& o) { o.too_large = inv.args; });
    inv.resolver->resolve(nullptr);
  });

  std::atomic<bool> driver_ok{false};
  std::string failure;
  DesktopConfig config = window_config(context, router);
  config.on_run_event = [](const AppHandlePtr&, RunEvent e) {
    if (e == RunEvent::Exit) seen.update([](Observed& o) { ++o.exit_events; });
  };
  config.setup = [&](AppHandlePtr app) {
    std::thread([app, &driver_ok, &failure, &x] {
      auto fail_with = [&](std::string why) {
        failure = std::move(why);
        app->exit(3);
      };
      // The diagnostics view calls get_install_dir when it opens. The page
      // may still be loading, so the address is set until it answers.
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      bool opened = false;
      for (int i = 0; i < 60 && !opened; ++i) {
        (void)window->eval("location.hash = '#/diagnostics'");
        opened = seen.wait_for(
            [](Observed& o) {
              return std::find(o.commands.begin(), o.commands.end(), "get_install_dir") != o.commands.end();
            },
            std::chrono::seconds(1));
      }
      if (!opened) {
        std::string calls;
        seen.update([&](Observed& o) {
          for (auto& c : o.commands) calls += c + " ";
        });
        return fail_with("page never called get_install_dir; it called: " + calls);
      }
      (void)window->eval("document.getElementById('roundtrip').click()");
      if (!seen.wait_for([](Observed& o) { return o.echo_length != 0; }))
        return fail_with("no frame arrived");
      // Quotes, a backslash, a closing script tag, a line separator and a
      // byte that is no UTF-8 (it arrives replaced) must not upset delivery.
      (void)app->emit(
          "log://log",
          Json{{"message", "hello from the back end \"q\" \\ </script> \u2028 \xff ok"}, {"level", 3}});
      // Ask the page what it shows until the answer has been rendered.
      const std::string report =
          "fetch('zl://localhost/ipc/zl_report',{method:'POST',headers:{'Content-Type':'application/json'},"
          "body:JSON.stringify({dir:document.getElementById('install-dir')?.textContent||'',"
          "result:document.getElementById('roundtrip-result')?.textContent||'',"
          "lastLog:document.getElementById('last-log')?.textContent||''})})";
      bool rendered = false;
      for (int i = 0; i < 100 && !rendered; ++i) {
        (void)window->eval(report);
        rendered = seen.wait_for(
            [](Observed& o) {
              return o.report.is_object() &&
                     o.report.value("result", "").find("614400") != std::string::npos &&
                     o.report.value("lastLog", "")
                             .find("hello from the back end \"q\" \\ </script> \u2028 \uFFFD ok") !=
                         std::string::npos;
            },
            std::chrono::seconds(1));
      }
      if (!rendered) return fail_with("page never showed the answer and the event");
      (void)window->eval(
          "fetch('zl://localhost/ipc/zl_bytes_back',{method:'POST',"
          "headers:{'Content-Type':'application/json'},body:'{}'})"
          ".then(async r=>fetch('zl://localhost/ipc/zl_report_bytes',{method:'POST',"
          "headers:{'Content-Type':'application/json'},body:JSON.stringify({status:r.status,"
          "type:r.headers.get('Content-Type'),bytes:Array.from(new Uint8Array(await r.arrayBuffer()))})}))");
      if (!seen.wait_for([](Observed& o) { return o.byte_answer.is_object(); }))
        return fail_with("the byte answer never came back to the back end");
      // A body beyond any real call's is refused unread, and nothing is called.
      (void)window->eval(
          "fetch('zl://localhost/ipc/zl_echo_bytes',{method:'POST',"
          "headers:{'Content-Type':'application/octet-stream'},body:new Uint8Array(4*1024*1024+1)})"
          ".then(async r=>fetch('zl://localhost/ipc/zl_report_too_large',{method:'POST',"
          "headers:{'Content-Type':'application/json'},body:JSON.stringify({status:r.status,text:await "
          "r.text()})}))");
      if (!seen.wait_for([](Observed& o) { return o.too_large.is_object(); }))
        return fail_with("the refusal of a large body never came back to the back end");
      std::this_thread::sleep_for(300ms);
      x.screenshot((fs::temp_directory_path() / "zl-desktop-window.png").string());
      driver_ok = true;
      // The exit road from a signal, as a desktop session would end us.
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };

  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  std::lock_guard<std::mutex> lock(seen.mutex);
  EXPECT_EQ(seen.echo_length, 614'400u);  // the refused body never reached it
  std::uint32_t expected = 0;
  for (std::uint32_t i = 0; i < 614'400; ++i) expected += (i * 7) & 255;
  EXPECT_EQ(seen.echo_checksum, expected);
  EXPECT_EQ(seen.report.value("dir", ""), home.string());
  EXPECT_EQ(seen.byte_answer, (Json{{"status", 200},
                                    {"type", "application/octet-stream"},
                                    {"bytes", Json::array({0x89, 'P', 'N', 'G', 0, 0xff})}}));
  EXPECT_EQ(seen.too_large,
            (Json{{"status", 413}, {"text", "IPC body too large: at most 4194304 bytes for a binary body"}}));
  EXPECT_EQ(seen.exit_events, 1);
  set_install_dir_override(std::nullopt);
}

TEST(DesktopWindow, BootScreenInDarkAndLightThemesAndRightToLeft) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fixture_window_home("zl-desktop-themes");

  static Observed seen;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  route_to_application(router, context, &seen);
  take_reports(router, seen);

  std::atomic<bool> driver_ok{false};
  std::string failure;
  std::vector<Json> shown;
  DesktopConfig config = window_config(context, router);
  config.setup = [&](AppHandlePtr app) {
    // As the set-up hook does: the sensor library is loaded once, at start.
    if (Status started = start_hwinfo(app); !started) ADD_FAILURE() << started.error();
    std::thread([app, &driver_ok, &failure, &shown, &x] {
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      // What the booted shell shows, once its boot has finished and its
      // fonts and images are in and painted.
      const std::string report =
          "document.body.dataset.ready==='1'&&document.fonts.ready"
          ".then(()=>Promise.all([...document.images].map(i=>i.decode().catch(()=>{}))))"
          ".then(()=>new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r))))"
          ".then(()=>fetch('zl://localhost/ipc/zl_report',{method:'POST',"
          "headers:{'Content-Type':'application/json'},body:JSON.stringify({"
          "theme:document.documentElement.dataset.theme,"
          "canvas:getComputedStyle(document.documentElement).getPropertyValue('--hy-canvas').trim(),"
          "entries:document.querySelectorAll('.sidebar__entry').length,"
          "cpu:document.querySelector('[data-panel=\\'cpu\\'] "
          "[data-testid=\\'panel-name\\']')?.textContent||'',"
          "temperature:document.querySelector('[data-testid=\\'cpu-temperature\\']')?.textContent||'',"
          "hash:location.hash})}))";
      auto wait_for_theme = [&](const std::string& theme) {
        seen.update([](Observed& o) { o.report = Json(); });
        for (int i = 0; i < 60; ++i) {
          (void)window->eval(report);
          // Shown once the first sensor poll has reached the page.
          if (seen.wait_for(
                  [&](Observed& o) {
                    return o.report.is_object() && o.report.value("theme", "") == theme &&
                           o.report.value("temperature", "") == "61";
                  },
                  std::chrono::seconds(1))) {
            std::lock_guard<std::mutex> lock(seen.mutex);
            shown.push_back(seen.report);
            return true;
          }
        }
        return false;
      };
      if (!wait_for_theme("dark")) {
        std::lock_guard<std::mutex> lock(seen.mutex);
        failure = "the dark boot screen never showed: " + seen.report.dump();
        return app->exit(3);
      }
      // The software renderer of a virtual display paints a little later.
      std::this_thread::sleep_for(1500ms);
      x.screenshot((fs::temp_directory_path() / "zl-desktop-dark.png").string());
      (void)window->eval(
          "localStorage.setItem('SettingStore',JSON.stringify({themeMode:'light'}));location.reload()");
      if (!wait_for_theme("light")) {
        failure = "the light boot screen never showed";
        return app->exit(3);
      }
      std::this_thread::sleep_for(1500ms);
      x.screenshot((fs::temp_directory_path() / "zl-desktop-light.png").string());
      // In Arabic the page runs right to left, and the mainboard's long Latin
      // name still keeps its start: its first letter lies inside its box,
      // while a name that fits sits at the box's right edge, as before.
      (void)window->eval(
          "fetch('zl://localhost/ipc/write_locale_config',{method:'POST',headers:{'Content-Type':"
          "'application/json'},body:JSON.stringify({language:'ar-Sa'})}).then(()=>location.reload())");
      const std::string rtl_report =
          "document.body.dataset.ready==='1'&&document.documentElement.dir==='rtl'&&document.fonts.ready"
          ".then(()=>new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r))))"
          ".then(()=>{const at=(p)=>{const el=document.querySelector('[data-panel=\\''+p+'\\'] "
          "[data-testid=\\'panel-name\\']');const t=el.firstChild,r=document.createRange(),b=el."
          "getBoundingClientRect();r.setStart(t,0);r.setEnd(t,1);const f=r.getBoundingClientRect();"
          "r.setEnd(t,t.length);const w=r.getBoundingClientRect();return{name:el.textContent,"
          "direction:getComputedStyle(el).direction,cut:w.width>b.width+1,startInside:f.left>=b.left-1"
          "&&f.right<=b.right+1,atRight:Math.abs(w.right-b.right)<=1}};"
          "return fetch('zl://localhost/ipc/zl_report',{method:'POST',headers:{'Content-Type':"
          "'application/json'},body:JSON.stringify({board:at('stystem'),memory:at('memory')})})})";
      seen.update([](Observed& o) { o.report = Json(); });
      bool arabic = false;
      for (int i = 0; i < 60 && !arabic; ++i) {
        (void)window->eval(rtl_report);
        arabic =
            seen.wait_for([](Observed& o) { return o.report.contains("board"); }, std::chrono::seconds(1));
      }
      if (!arabic) {
        failure = "the Arabic monitor never showed";
        return app->exit(3);
      }
      {
        std::lock_guard<std::mutex> lock(seen.mutex);
        shown.push_back(seen.report);
      }
      std::this_thread::sleep_for(1500ms);
      x.screenshot((fs::temp_directory_path() / "zl-desktop-light-ar.png").string());
      driver_ok = true;
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };

  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  ASSERT_EQ(shown.size(), 3u);
  const std::string cpu = "AMD Ryzen 7 7800X3D";
  EXPECT_EQ(shown[0], (Json{{"theme", "dark"},
                            {"canvas", "#050505"},
                            {"entries", 4},
                            {"cpu", cpu},
                            {"temperature", "61"},
                            {"hash", "#/hardwareMonitor"}}));
  EXPECT_EQ(shown[1], (Json{{"theme", "light"},
                            {"canvas", "#f8fafc"},
                            {"entries", 4},
                            {"cpu", cpu},
                            {"temperature", "61"},
                            {"hash", "#/hardwareMonitor"}}));
  EXPECT_EQ(shown[2], (Json{{"board",
                             {{"name", "ASUS ROG STRIX B650E-F GAMING WIFI"},
                              {"direction", "ltr"},
                              {"cut", true},
                              {"startInside", true},
                              {"atRight", false}}},
                            {"memory",
                             {{"name", "Kingston KF560C36-16"},
                              {"direction", "ltr"},
                              {"cut", false},
                              {"startInside", true},
                              {"atRight", true}}}}));
  ::unsetenv("ZL_HWINFO_FIXTURE");
  set_install_dir_override(std::nullopt);
}

// Every frame of a start, from before the first paint until well after the
// shell's background moved from its drawing to the bitmaps made from it: no
// frame may show the background gone where it had already shown. Looked at
// in the tiles of 100 x 100 px where only the dark theme's glow shows, each
// against its settled brightness (the readings that change lie elsewhere).
TEST(DesktopWindow, StartNeverDropsTheShellBackground) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fixture_window_home("zl-desktop-start-frames");

  test::ScreenFrames grab(x.display(), {0, 0, 1920, 1080}, 20);
  ASSERT_TRUE(grab.error().empty()) << grab.error();
  ASSERT_TRUE(grab.wait_for_count(1, 60s)) << "ffmpeg grabbed no frame";

  static Observed seen;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  route_to_application(router, context, nullptr);
  take_reports(router, seen);

  std::atomic<bool> driver_ok{false};
  std::string failure;
  DesktopConfig config = window_config(context, router);
  config.setup = [&](AppHandlePtr app) {
    if (Status started = start_hwinfo(app); !started) ADD_FAILURE() << started.error();
    std::thread([app, &driver_ok, &failure, &grab] {
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      // The bitmaps are in use once the root names them.
      const std::string swapped =
          "document.body&&document.body.dataset.ready==='1'&&getComputedStyle(document.documentElement)"
          ".getPropertyValue('--hy-shell-raster').trim()!==''&&fetch('zl://localhost/ipc/zl_report',"
          "{method:'POST',headers:{'Content-Type':'application/json'},body:JSON.stringify({swapped:true})})";
      bool done = false;
      for (int i = 0; i < 60 && !done; ++i) {
        (void)window->eval(swapped);
        done = seen.wait_for([](Observed& o) { return o.report.contains("swapped"); }, 1s);
      }
      if (!done) {
        failure = "the background's bitmaps were never put in";
        return app->exit(3);
      }
      // Thirty frames more: the bitmaps painted, and what settles after them.
      if (!grab.wait_for_count(grab.count() + 30, 60s)) {
        failure = "ffmpeg stopped grabbing";
        return app->exit(3);
      }
      driver_ok = true;
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };
  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  const std::vector<test::CellFrame> frames = grab.stop();
  ::unsetenv("ZL_HWINFO_FIXTURE");
  set_install_dir_override(std::nullopt);
  ASSERT_TRUE(driver_ok);

  const test::CellBox window = test::painted_box(frames.back(), grab.cols(), 3);
  ASSERT_GE(window.cols, 100) << "no window in the last frame";
  constexpr int TILE = 100 / test::FRAME_CELL;
  std::vector<std::vector<double>> by_frame;
  for (const auto& f : frames) by_frame.push_back(test::tile_means(f, grab.cols(), window, TILE));
  // The grab began before the window painted anything.
  ASSERT_LT(*std::max_element(by_frame.front().begin(), by_frame.front().end()), 3.0);
  // Glow tiles: brighter than the dark canvas (#050505) and even throughout.
  const std::vector<double> spreads = test::tile_spreads(frames.back(), grab.cols(), window, TILE);
  std::vector<bool> glow(spreads.size());
  size_t glow_tiles = 0;
  for (size_t t = 0; t < glow.size(); ++t)
    glow_tiles += (glow[t] = by_frame.back()[t] >= 12 && spreads[t] <= 8);
  ASSERT_GE(glow_tiles, 5u) << "too few tiles show only the glow to judge by";

  std::map<size_t, std::vector<double>> dark_frames;  // frame -> how much darker each of its glow tiles was
  for (const auto& r : test::went_back(by_frame, 2, 4))
    if (glow[r.tile] && r.off < 0) dark_frames[r.frame].push_back(r.off);
  std::printf("%zu frames grabbed, %zu glow tiles of %zu, %zu frames with a glow tile gone darker\n",
              frames.size(), glow_tiles, glow.size(), dark_frames.size());
  for (const auto& [frame, offs] : dark_frames)
    EXPECT_LT(offs.size(), 3u) << "frame " << frame << " (" << (frames[frame].at_ms - frames.front().at_ms)
                               << " ms into the grab): " << offs.size()
                               << " glow tiles darker, by as much as "
                               << -*std::min_element(offs.begin(), offs.end()) << " grey levels";
}

// Reads a child's stderr until the text appears or the time runs out.
bool wait_for_output(ChildProcess& child, std::string& seen_text, std::string_view needle,
                     std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen_text.find(needle) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{child.stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(child.stderr_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    seen_text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(DesktopProcess, SecondStartFocusesFirstAndSigtermExitsCleanly) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fs::path home = temp_home("zl-desktop-proc");
  SpawnOptions opts;
  opts.program = ZL_APP_EXE;
  opts.env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + home.string(),
              "XDG_DATA_HOME=" + (home / "d").string(), "XDG_CACHE_HOME=" + (home / "c").string(),
              "DISPLAY=" + x.display()};
  opts.capture_stdout = false;
  auto first = ChildProcess::start(opts);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::string log;
  ASSERT_TRUE(wait_for_output(*first, log, "应用已启动（ZEPHYRLINE）")) << log;

  SpawnOptions second_opts = opts;
  second_opts.args = {"--from-test", "C:\\Tools"};
  second_opts.timeout = 60s;
  auto second = run_process(second_opts);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(second->success()) << second->stderr_data;
  EXPECT_EQ(second->stderr_data.find("应用已启动"), std::string::npos);  // it never built an app
  ASSERT_TRUE(wait_for_output(*first, log, "检测到第二次启动")) << log;
  EXPECT_NE(log.find(R"(args=[")"), std::string::npos);
  EXPECT_NE(log.find(R"("--from-test", "C:\\Tools"])"), std::string::npos) << log;

  ::kill(first->pid(), SIGTERM);
  SpawnOutput out = first->wait();
  EXPECT_FALSE(out.signaled);
  EXPECT_EQ(out.exit_code, 0);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// Web content processes started by this process.
std::vector<pid_t> web_process_children() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == ::getpid() && comm.starts_with("WebKitWebProces")) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(DesktopWindow, KilledWebProcessReloadsThePage) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  fs::path home = window_home("zl-desktop-recovery");

  static Observed seen;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  route_to_application(router, context, &seen);

  std::atomic<bool> reloaded{false};
  std::string failure;
  DesktopConfig config = window_config(context, router);
  config.on_web_process_terminated = [](const AppHandlePtr& app, std::string label, std::string reason) {
    // The ended page's calls are in by now: any later one is the reloaded page's.
    seen.update([](Observed& o) { o.commands_at_end = o.commands.size(); });
    on_web_process_terminated(app, label, reason);
  };
  config.setup = [&](AppHandlePtr app) {
    install_webview_recovery(app);
    std::thread([app, &reloaded, &failure] {
      // The page is up once it made its first command call.
      if (!seen.wait_for([](Observed& o) { return !o.commands.empty(); })) {
        failure = "page never called the back end";
        return app->exit(3);
      }
      auto children = web_process_children();
      if (children.empty()) {
        failure = "no web content process found";
        return app->exit(3);
      }
      for (pid_t pid : children) ::kill(pid, SIGKILL);
      // A reload brings the page back, and it calls the back end again.
      reloaded = seen.wait_for(
          [](Observed& o) { return o.commands_at_end && o.commands.size() > *o.commands_at_end; }, 60s);
      if (!reloaded) failure = "the page did not come back";
      app->exit(0);
    }).detach();
  };
  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(reloaded) << failure;
  EXPECT_EQ(code, 0);
  set_install_dir_override(std::nullopt);
}

}  // namespace
}  // namespace zl
