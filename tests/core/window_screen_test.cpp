// The real application window under a private X server, on a simulated TFT
// screen: the screen page's still and GIF themes reach the screen through the
// web view's own decoders, canvases and encoder workers, and its clip theme
// is played by the back end with the page's widgets laid over it while the
// page shows its own copy of the clip.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "sensors/hwinfo.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/xvfb.h"
#include "system/install_paths.h"
#include "tools/harness/sim_devices.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* SCREEN_KEY = "USB\\\\VID_33C3&PID_3064\\\\TFT0301";

struct Picture {
  std::string rgb;  // 640 x 480 x 3, empty when unreadable
  double mean() const {
    double s = 0;
    for (unsigned char c : rgb) s += c;
    return rgb.empty() ? 0 : s / static_cast<double>(rgb.size());
  }
};

// ffmpeg's decode of a picture file at 640 x 480.
Picture decode(const fs::path& file) {
  SpawnOptions o;
  o.program = "ffmpeg";
  o.search_path = true;
  o.args = {"-v", "error",    "-i",       file.string(), "-vf", "scale=640:480",
            "-f", "rawvideo", "-pix_fmt", "rgb24",       "-"};
  o.timeout = 20s;
  auto r = run_process(o);
  if (!r || !r->success() || r->stdout_data.size() != 640u * 480u * 3u) return {};
  return {r->stdout_data};
}

double mean_abs_diff(const Picture& a, const Picture& b) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return 255;
  double s = 0;
  for (size_t i = 0; i < a.rgb.size(); ++i)
    s += std::abs(static_cast<int>(static_cast<unsigned char>(a.rgb[i])) -
                  static_cast<int>(static_cast<unsigned char>(b.rgb[i])));
  return s / static_cast<double>(a.rgb.size());
}

// Pixels near white inside a box (x, y, w, h) of a 640 x 480 picture, by index.
std::vector<size_t> white_pixels(const Picture& p, int x0, int y0, int w, int h) {
  std::vector<size_t> out;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) {
      const size_t i = (static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 3;
      if (static_cast<unsigned char>(p.rgb[i]) > 225 && static_cast<unsigned char>(p.rgb[i + 1]) > 225 &&
          static_cast<unsigned char>(p.rgb[i + 2]) > 225)
        out.push_back(i);
    }
  return out;
}

// Waits until what the screen shows passes `accept`; answers the last picture seen.
template <class Accept>
std::optional<Picture> wait_for_screen(const fs::path& png, Accept accept,
                                       std::chrono::seconds timeout = 30s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    Picture p = decode(png);
    if (!p.rgb.empty() && accept(p)) return p;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

size_t frames_in_log(const fs::path& log) {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("\"TFT0301\"") != std::string::npos && line.find("\"head\"") != std::string::npos) ++n;
  return n;
}

// CPU seconds used so far by a process.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The web view's processes: children of this one named WebKitWebProcess.
std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    if (c.rfind("WebKitWebProces", 0) == 0) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Frames a second and CPU shares while the current theme plays; printed for
// the record, never asserted (bench/screen_stream.sh runs it longer).
std::string measure(const fs::path& log, const char* what) {
  double seconds = 3;
  if (const char* s = std::getenv("ZL_MEASURE_SECONDS")) seconds = std::max(1.0, std::atof(s));
  std::map<pid_t, double> web0;
  for (pid_t p : web_processes()) web0[p] = cpu_seconds(p);
  const size_t f0 = frames_in_log(log);
  const double app0 = cpu_seconds(::getpid());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  const size_t f1 = frames_in_log(log);
  const double app1 = cpu_seconds(::getpid());
  // Only processes seen at both ends count.
  double web = 0;
  for (pid_t p : web_processes())
    if (auto it = web0.find(p); it != web0.end()) web += std::max(0.0, cpu_seconds(p) - it->second);
  char line[256];
  std::snprintf(line, sizeof line, "%s: %.1f frames/s, application %.0f%% of a core, web process %.0f%%",
                what, static_cast<double>(f1 - f0) / seconds, 100 * (app1 - app0) / seconds,
                100 * web / seconds);
  std::printf("[ measure  ] %s\n", line);
  std::fflush(stdout);
  return line;
}

TEST(DesktopWindowScreen, ClipStillAndGifThemesReachTheScreen) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const fs::path home = fs::temp_directory_path() / ("zl-window-screen-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "resources");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  set_install_dir_override(home);
  for (const char* part : {"HWINFO", "cache", "ffmpeg"})
    fs::copy(fs::path(ZL_RESOURCES_DIR) / part, home / "resources" / part,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ::setenv("ZL_HWINFO_FIXTURE", ZL_HWINFO_FIXTURES "/desktop.json", 1);
  {
    std::ofstream devices(home / "devices.json");
    devices
        << R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])";
  }
  const fs::path frames = home / "frames";
  const fs::path log = home / "devices.log";
  const fs::path screen = frames / "TFT0301.png";
  auto sim = install_sim_devices({home / "devices.json", frames, log});
  ASSERT_TRUE(sim) << sim.error();
  fs::create_directories(frames);

  static std::mutex mutex;
  static std::condition_variable changed;
  static Json report;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  router.set_capability_check([](std::string_view key, std::string_view label, bool local) {
    return context.capabilities.allows(key, label, local);
  });
  router.set_command_handler(dispatch_command);
  router.register_extra_command("zl_report", [](Invocation&& inv) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      report = inv.args;
    }
    changed.notify_all();
    inv.resolver->resolve(nullptr);
  });

  std::atomic<bool> driver_ok{false};
  std::string failure;
  std::vector<std::string> measured;
  DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  config.setup = [&](AppHandlePtr app) {
    if (Status started = start_hwinfo(app); !started) ADD_FAILURE() << started.error();
    std::thread([app, &driver_ok, &failure, &measured, &x, screen, log] {
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      auto fail_with = [&](std::string why) {
        // What the window and the screen showed, to look at.
        const fs::path tmp = fs::temp_directory_path();
        x.screenshot((tmp / "zl-window-screen-failed.png").string());
        std::error_code ec;
        fs::copy_file(screen, tmp / "zl-window-screen-failed-screen.png",
                      fs::copy_options::overwrite_existing, ec);
        failure = std::move(why);
        app->exit(3);
      };
      // Asks the page until `pred` holds for what it reports.
      auto ask = [&](const std::string& js_value, auto pred) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          report = Json();
        }
        for (int i = 0; i < 60; ++i) {
          (void)window->eval("Promise.resolve(" + js_value +
                             ").then(v=>fetch('zl://localhost/ipc/zl_report',{method:'POST',"
                             "headers:{'Content-Type':'application/json'},body:JSON.stringify({v})}))");
          std::unique_lock<std::mutex> lock(mutex);
          if (changed.wait_for(lock, 1s, [&] { return report.is_object() && pred(report["v"]); }))
            return true;
        }
        return false;
      };
      // Three themes on the screen: the first built-in clip with a gauge, a
      // still picture and a GIF (both built-in media too), the still one active.
      const std::string record =
          R"({"version":1,"themes":[)"
          R"({"id":"clip","fileName":"640x480px01.mp4","custom":false,"widgets":[)"
          R"({"id":"g1","dataSource":"cpu_temp","style":"gauge-01","slotIndex":0,"x":0.32,"y":0.28,)"
          R"("fontSize":28,"scale":1,"color":"#ffffff","activeColor":"#c8ccd2","inactiveColor":"#3d4654"}]},)"
          R"({"id":"still","fileName":"1.png","custom":true,"widgets":[]},)"
          R"({"id":"gif","fileName":"1.gif","custom":true,"widgets":[]}],)"
          R"("activeThemeId":"still","activeFileName":"1.png","brightness":85,"rotate":0})";
      const std::string seed = std::string("(()=>{localStorage.setItem('hmi-tft-device-theme-") + SCREEN_KEY +
                               "',JSON.stringify(" + record +
                               "));location.hash='#/diyScreen';return 'seeded'})()";
      if (!ask(seed, [](const Json& v) { return v == "seeded"; }))
        return fail_with("the page never answered");
      const std::string open =
          "(()=>{if(location.hash!=='#/diyScreen'){location.hash='#/diyScreen';return ''}"
          "const c=document.querySelector('[data-testid=\"device-list\"] [data-device-key]');"
          "if(c)c.click();return "
          "document.querySelector('[data-panel=\"tft-device\"]')?.dataset.connected||''})()";
      if (!ask(open, [](const Json& v) { return v == "1"; })) {
        (void)ask("'page: '+location.hash+' '+document.body.innerText.slice(0,400)",
                  [](const Json& v) { return v.is_string() && v.get<std::string>().starts_with("page: "); });
        std::lock_guard<std::mutex> lock(mutex);
        return fail_with("the screen page never opened: " + report.dump());
      }

      // The still picture, as ffmpeg sees the same file.
      const Picture want = decode(fs::path(ZL_RESOURCES_DIR) / "cache" / "1.png");
      double diff = 255;
      if (!wait_for_screen(screen, [&](const Picture& p) { return (diff = mean_abs_diff(p, want)) < 8; }))
        return fail_with("the still picture never showed; mean difference " + std::to_string(diff));
      std::this_thread::sleep_for(1500ms);
      x.screenshot((fs::temp_directory_path() / "zl-window-screen-still.png").string());
      measured.push_back(measure(log, "still picture"));

      // The GIF: two different pictures in turn.
      const std::string pick_gif =
          "(()=>{document.querySelector('[data-theme-id=\"gif\"]')?.click();"
          "return "
          "document.querySelector('[data-testid=\"theme-card\"][data-active=\"1\"]')?.dataset.file||''})()";
      if (!ask(pick_gif, [](const Json& v) { return v == "1.gif"; }))
        return fail_with("the GIF never became active");
      auto first = wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, want) > 20; });
      if (!first) return fail_with("the GIF never replaced the still picture");
      if (!wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, *first) > 3; }))
        return fail_with("the GIF stood still on the screen");
      measured.push_back(measure(log, "GIF"));

      // The clip, played by the back end: lit and moving.
      const std::string pick_clip =
          "(()=>{document.querySelector('[data-theme-id=\"clip\"]')?.click();"
          "return "
          "document.querySelector('[data-testid=\"theme-card\"][data-active=\"1\"]')?.dataset.file||''})()";
      if (!ask(pick_clip, [](const Json& v) { return v == "640x480px01.mp4"; }))
        return fail_with("the clip never became active");
      auto lit = wait_for_screen(
          screen, [&](const Picture& p) { return p.mean() > 20 && mean_abs_diff(p, *first) > 20; });
      if (!lit) return fail_with("the clip never showed on the screen");
      if (!wait_for_screen(screen,
                           [&](const Picture& p) { return p.mean() > 20 && mean_abs_diff(p, *lit) > 3; })) {
        (void)ask(
            "'v: "
            "'+[...document.querySelectorAll('video')].map(v=>[v.currentTime,v.paused,v.readyState,v.error&&"
            "v.error.code,v.networkState,v.src.slice(0,20)].join(',')).join(' | ')",
            [](const Json& v) { return v.is_string() && v.get<std::string>().starts_with("v: "); });
        std::lock_guard<std::mutex> lock(mutex);
        return fail_with("the clip stood still on the screen " + report.dump());
      }
      // Native playback: the page shows the clip's own video element, not its frames.
      const std::string native_mode =
          "(()=>{const p=document.querySelector('[data-panel=\"tft-device\"]');"
          "const v=p&&p.querySelector('.device-preview__crop-plane video');"
          "const u=p&&p.querySelector('[data-testid=\"preview-underlay\"]');"
          "return v&&u&&getComputedStyle(u).visibility==='hidden'&&!v.paused?'native':''})()";
      if (!ask(native_mode, [](const Json& v) { return v == "native"; }))
        return fail_with("the page never showed the clip in native mode");
      // The gauge's white reading stays put on the screen while the clip moves under it.
      auto patched = wait_for_screen(
          screen, [](const Picture& p) { return white_pixels(p, 165, 110, 80, 40).size() >= 60; });
      if (!patched) return fail_with("the gauge never showed over the clip");
      std::vector<size_t> steady = white_pixels(*patched, 165, 110, 80, 40);
      Picture seen = *patched;
      for (int i = 0; i < 3; ++i) {
        auto next = wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, seen) > 3; });
        if (!next) return fail_with("the clip stood still under the gauge");
        seen = *next;
        const std::vector<size_t> now = white_pixels(seen, 165, 110, 80, 40);
        std::vector<size_t> both;
        std::set_intersection(steady.begin(), steady.end(), now.begin(), now.end(), std::back_inserter(both));
        steady = std::move(both);
      }
      if (steady.size() < 60)
        return fail_with("the gauge's reading did not stay on the screen: " + std::to_string(steady.size()) +
                         " steady white pixels");
      std::this_thread::sleep_for(500ms);
      x.screenshot((fs::temp_directory_path() / "zl-window-screen-clip.png").string());
      std::error_code copied;
      fs::copy_file(screen, fs::temp_directory_path() / "zl-window-screen-clip-screen.png",
                    fs::copy_options::overwrite_existing, copied);
      measured.push_back(measure(log, "video clip"));
      driver_ok = true;
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };

  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  for (size_t i = 0; i < measured.size(); ++i) RecordProperty("measure_" + std::to_string(i), measured[i]);
  ::unsetenv("ZL_HWINFO_FIXTURE");
  set_install_dir_override(std::nullopt);
}

}  // namespace
}  // namespace zl
