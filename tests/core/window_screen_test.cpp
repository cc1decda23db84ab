// The real application window under a private X server, on simulated TFT
// screens: the screen page's still and GIF themes reach the screen through
// the web view's own decoders, canvases and encoder workers, its clip theme is
// played by the back end with the page's widgets laid over it while the page
// shows its own copy of the clip, and with no screen page open and the window hidden the background sender
// keeps the screens on their themes. A page that hangs for good is ended and
// comes back on the same screen's page while the screens keep their themes,
// with a key pressed or with nobody touching the window.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <dirent.h>
#include <poll.h>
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

#include "common/fs.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "core/window_input.h"
#include "core/window_sim.h"
#include "media/gif_support.h"
#include "media/theme_asset_crypto.h"
#include "platform/desktop/desktop.h"
#include "sensors/hwinfo.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "shell/webview_recovery.h"
#include "support/screen_frames.h"
#include "support/xvfb.h"
#include "system/install_paths.h"
#include "tools/harness/sim_devices.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A screen's device key as a JavaScript string literal's body.
std::string screen_key(const std::string& serial) { return "USB\\\\VID_33C3&PID_3064\\\\" + serial; }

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
  o.timeout = 60s;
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

// Waits until what the screen shows passes `accept` (a limit, never a pace:
// a loaded machine is slow to decode, stream and paint); answers the picture.
template <class Accept>
std::optional<Picture> wait_for_screen(const fs::path& png, Accept accept,
                                       std::chrono::seconds timeout = 60s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    Picture p = decode(png);
    if (!p.rgb.empty() && accept(p)) return p;
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

size_t frames_in_log(const fs::path& log, const std::string& serial) {
  std::ifstream in(log);
  size_t n = 0;
  const std::string quoted = "\"" + serial + "\"";
  for (std::string line; std::getline(in, line);)
    if (line.find(quoted) != std::string::npos && line.find("\"head\"") != std::string::npos) ++n;
  return n;
}

// A process's or thread's name and the CPU seconds it used so far, from its
// stat file (/proc/<pid>/stat or /proc/<pid>/task/<tid>/stat); nothing when gone.
struct StatTimes {
  std::string name;
  double seconds = 0;
};
std::optional<StatTimes> read_stat(const fs::path& stat) {
  std::ifstream in(stat);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return StatTimes{text.substr(open + 1, close - open - 1),
                   static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

// CPU seconds used so far by a process.
double cpu_seconds(pid_t pid) {
  auto t = read_stat("/proc/" + std::to_string(pid) + "/stat");
  return t ? t->seconds : 0;
}

// CPU seconds of the calling thread: the bench's own reading of /proc.
double this_thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The simulated devices' threads in this process ("sim-devices",
// "sim-snapshots": parsing, hashing, logging and writing what the screens
// got), by thread id. Their work is the simulator's, not the application's.
std::map<pid_t, double> simulator_threads() {
  std::map<pid_t, double> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/task", ec)) {
    auto t = read_stat(e.path() / "stat");
    if (t && t->name.rfind("sim-", 0) == 0) out[static_cast<pid_t>(std::stoi(e.path().filename()))] = t->seconds;
  }
  return out;
}

// Whether a process runs under this one (other programs on the machine may
// run web views and ffmpeg too).
bool runs_under_us(pid_t pid) {
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    pid_t parent = 0;
    for (std::string line; std::getline(status, line);)
      if (line.rfind("PPid:", 0) == 0) parent = static_cast<pid_t>(std::atoi(line.c_str() + 5));
    if (parent == ::getpid()) return true;
    pid = parent;
  }
  return false;
}

// This process's descendants whose name starts with one of `prefixes`.
std::vector<pid_t> processes_named(std::initializer_list<std::string_view> prefixes) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream comm(e.path() / "comm");
    std::string c;
    std::getline(comm, c);
    const auto pid = static_cast<pid_t>(std::stoi(name));
    if (std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return c.rfind(p, 0) == 0; }) &&
        runs_under_us(pid))
      out.push_back(pid);
  }
  return out;
}

// The web view's content processes.
std::vector<pid_t> web_processes() { return processes_named({"WebKitWebProces"}); }
// Every process of the web view: its content processes and its network process.
std::vector<pid_t> web_view_processes() { return processes_named({"WebKitWebProces", "WebKitNetworkPr"}); }

// CPU seconds of the processes (or threads) `at` names. A process seen only
// at the end started during the span and counts whole; one gone by the end
// counts until the last look at it (`refresh`).
struct CpuSample {
  std::map<pid_t, double> at;
  static CpuSample of(const std::vector<pid_t>& list) {
    CpuSample c;
    for (pid_t p : list) c.at[p] = cpu_seconds(p);
    return c;
  }
  double since(const CpuSample& start) const {
    double sum = 0;
    for (const auto& [pid, t] : at) {
      auto it = start.at.find(pid);
      sum += std::max(0.0, t - (it != start.at.end() ? it->second : 0.0));
    }
    return sum;
  }
};

// Proportional set size of a process in MiB; 0 when it is gone.
double pss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024;
  return 0;
}

// Memory of the application (its process, the simulated screens' buffers
// included), its web content processes and its network process, in MiB.
struct MemoryLook {
  double app = 0, web = 0, network = 0;
  static MemoryLook now() {
    MemoryLook m;
    m.app = pss_mib(::getpid());
    for (pid_t p : processes_named({"WebKitWebProces"})) m.web += pss_mib(p);
    for (pid_t p : processes_named({"WebKitNetworkPr"})) m.network += pss_mib(p);
    return m;
  }
  double total() const { return app + web + network; }
};

// Frames a second on each screen and CPU shares while the themes play;
// printed for the record, never asserted (bench/ runs it longer, with
// ZL_MEASURE_SECONDS). The application is this process less the
// simulator's threads and this thread's own looking, with its web view's
// processes and ffmpeg.
std::string measure(const fs::path& log, const std::vector<std::string>& serials, const char* what) {
  double seconds = 1;
  if (const char* s = std::getenv("ZL_MEASURE_SECONDS")) seconds = std::max(1.0, std::atof(s));
  // Pending simulator work of the set-up goes before the span.
  flush_sim_devices();
  CpuSample web0 = CpuSample::of(web_view_processes());
  CpuSample ffmpeg0 = CpuSample::of(processes_named({"ffmpeg"}));
  std::vector<size_t> f0;
  for (const auto& serial : serials) f0.push_back(frames_in_log(log, serial));
  const CpuSample sim0{simulator_threads()};
  const double app0 = cpu_seconds(::getpid());
  const double own0 = this_thread_cpu_seconds();
  // Looked at every second, so that a helper that ends within the span still counts.
  const MemoryLook mem0 = MemoryLook::now();
  double mem_peak = mem0.total();
  int looks = 0;
  CpuSample web1 = web0, ffmpeg1 = ffmpeg0;
  auto look = [](CpuSample& into, const std::vector<pid_t>& now) {
    for (pid_t p : now)
      if (double t = cpu_seconds(p); t > 0) into.at[p] = std::max(into.at[p], t);
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_until(std::min(end, std::chrono::steady_clock::now() + 1s));
    look(web1, web_view_processes());
    look(ffmpeg1, processes_named({"ffmpeg"}));
    if (++looks % 10 == 0) mem_peak = std::max(mem_peak, MemoryLook::now().total());
  }
  const MemoryLook mem1 = MemoryLook::now();
  mem_peak = std::max(mem_peak, mem1.total());
  const double own1 = this_thread_cpu_seconds();
  const double app1 = cpu_seconds(::getpid());
  const CpuSample sim1{simulator_threads()};
  std::string rates;
  for (size_t i = 0; i < serials.size(); ++i) {
    char r[96];
    std::snprintf(r, sizeof r, "%s%s %.1f frames/s", i ? ", " : "", serials[i].c_str(),
                  static_cast<double>(frames_in_log(log, serials[i]) - f0[i]) / seconds);
    rates += r;
  }
  const double sim = sim1.since(sim0);
  const double app = std::max(0.0, app1 - app0 - sim - (own1 - own0));
  const double web = web1.since(web0);
  const double ffmpeg = ffmpeg1.since(ffmpeg0);
  auto pct = [&](double s) { return 100 * s / seconds; };
  char line[640];
  std::snprintf(line, sizeof line,
                "%s: %s, total %.1f%% of a core (application %.1f%%, web %.1f%%, ffmpeg %.1f%%; simulator %.1f%% "
                "not counted)",
                what, rates.c_str(), pct(app + web + ffmpeg), pct(app), pct(web), pct(ffmpeg), pct(sim));
  std::printf("[ measure  ] %s\n", line);
  std::printf(
      "[ memory   ] %s: application %.0f -> %.0f MiB, web %.0f -> %.0f MiB, network %.0f -> %.0f MiB (PSS at the "
      "start and the end; all three at most %.0f MiB)\n",
      what, mem0.app, mem1.app, mem0.web, mem1.web, mem0.network, mem1.network, mem_peak);
  std::fflush(stdout);
  return line;
}

// One run of the application window under a private X server on simulated
// screens (`devices`, rows of the --devices file): a private home with the
// built resources, and `drive` steering the page from a thread of its own.
// `drive` answers why it failed, or nothing.
struct WindowRun {
  std::string name;
  fs::path home;
  fs::path frames;
  fs::path log;
  test::Xvfb* x = nullptr;
  AppHandlePtr app;
  std::shared_ptr<WindowHandle> window;
  std::vector<std::string> measured;
  // Asks the page until `pred` holds for what it reports.
  std::function<bool(const std::string&, const std::function<bool(const Json&)>&)> ask;
  fs::path screen(const std::string& serial) const { return frames / (serial + ".png"); }
  void screenshot(const std::string& what) const {
    x->screenshot((fs::temp_directory_path() / (name + "-" + what + ".png")).string());
  }
  // A figure for the record: printed now, and kept as the test's property.
  void note(const std::string& figure) {
    std::printf("[ measure  ] %s\n", figure.c_str());
    std::fflush(stdout);
    measured.push_back(figure);
  }
};

// `adjust` changes the window's configuration before it starts.
void run_window(const std::string& name, const std::string& devices,
                const std::function<std::string(WindowRun&)>& drive,
                const std::function<void(DesktopConfig&)>& adjust = {}) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  static WindowRun run;
  run.name = name;
  run.x = &x;
  run.home = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(run.home);
  fs::create_directories(run.home / "resources");
  ::setenv("HOME", run.home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (run.home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (run.home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (run.home / "cache").c_str(), 1);
  set_install_dir_override(run.home);
  for (const char* part : {"HWINFO", "cache", "ffmpeg"})
    fs::copy(fs::path(ZL_RESOURCES_DIR) / part, run.home / "resources" / part,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ::setenv("ZL_HWINFO_FIXTURE", ZL_HWINFO_FIXTURES "/desktop.json", 1);
  {
    std::ofstream out(run.home / "devices.json");
    out << devices;
  }
  run.frames = run.home / "frames";
  run.log = run.home / "devices.log";
  auto sim = install_sim_devices({run.home / "devices.json", run.frames, run.log});
  ASSERT_TRUE(sim) << sim.error();
  fs::create_directories(run.frames);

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
  DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  config.setup = [&](AppHandlePtr app) {
    if (Status started = start_hwinfo(app); !started) ADD_FAILURE() << started.error();
    std::thread([app, &driver_ok, &failure, &drive] {
      run.app = app;
      run.window = app->get_window(MAIN_WINDOW_LABEL);
      run.ask = [](const std::string& js_value, const std::function<bool(const Json&)>& pred) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          report = Json();
        }
        for (int i = 0; i < 60; ++i) {
          (void)run.window->eval("Promise.resolve(" + js_value +
                                 ").then(v=>fetch('zl://localhost/ipc/zl_report',{method:'POST',"
                                 "headers:{'Content-Type':'application/json'},body:JSON.stringify({v})}))");
          std::unique_lock<std::mutex> lock(mutex);
          if (changed.wait_for(lock, 1s, [&] { return report.is_object() && pred(report["v"]); }))
            return true;
        }
        return false;
      };
      std::string why = drive(run);
      if (!why.empty()) {
        // What the window and the screens showed, to look at.
        run.screenshot("failed");
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(run.frames, ec))
          fs::copy_file(e.path(),
                        fs::temp_directory_path() / (run.name + "-failed-" + e.path().filename().string()),
                        fs::copy_options::overwrite_existing, ec);
        failure = std::move(why);
        app->exit(3);
        return;
      }
      driver_ok = true;
      run.app.reset();
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };

  if (adjust) adjust(config);
  int code = run_desktop_app(std::move(config));
  EXPECT_TRUE(driver_ok) << failure;
  EXPECT_EQ(code, 0);
  for (size_t i = 0; i < run.measured.size(); ++i)
    ::testing::Test::RecordProperty("measure_" + std::to_string(i), run.measured[i]);
  ::unsetenv("ZL_HWINFO_FIXTURE");
  set_install_dir_override(std::nullopt);
  // A run that failed keeps its folder (logs, frames, profile) to be looked at.
  std::error_code ec;
  if (driver_ok && code == 0) fs::remove_all(run.home, ec);
}

// A theme record of one screen, stored before its page opens.
std::string seed_script(const std::string& serial, const std::string& record, const std::string& then) {
  return "(()=>{localStorage.setItem('hmi-tft-device-theme-" + screen_key(serial) + "',JSON.stringify(" +
         record + "));" + then + "return 'seeded'})()";
}

TEST(DesktopWindowScreen, ClipStillAndGifThemesReachTheScreen) {
  run_window(
      "zl-window-screen",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [](WindowRun& run) -> std::string {
        const fs::path screen = run.screen("TFT0301");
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
        if (!run.ask(seed_script("TFT0301", record, "location.hash='#/diyScreen';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        const std::string open =
            "(()=>{if(location.hash!=='#/diyScreen'){location.hash='#/diyScreen';return ''}"
            "const c=document.querySelector('[data-testid=\"device-list\"] [data-device-key]');"
            "if(c)c.click();return "
            "document.querySelector('[data-panel=\"tft-device\"]')?.dataset.connected||''})()";
        if (!run.ask(open, [](const Json& v) { return v == "1"; })) return "the screen page never opened";

        // The still picture, as ffmpeg sees the same file.
        const Picture want = decode(fs::path(ZL_RESOURCES_DIR) / "cache" / "1.png");
        double diff = 255;
        if (!wait_for_screen(screen, [&](const Picture& p) { return (diff = mean_abs_diff(p, want)) < 8; }))
          return "the still picture never showed; mean difference " + std::to_string(diff);
        run.measured.push_back(measure(run.log, {"TFT0301"}, "still picture"));
        // The window has long been painted after the measured span.
        run.screenshot("still");

        // The GIF: two different pictures in turn.
        const std::string pick_gif =
            "(()=>{document.querySelector('[data-theme-id=\"gif\"]')?.click();"
            "return "
            "document.querySelector('[data-testid=\"theme-card\"][data-active=\"1\"]')?.dataset.file||''})()";
        if (!run.ask(pick_gif, [](const Json& v) { return v == "1.gif"; }))
          return "the GIF never became active";
        auto first = wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, want) > 20; });
        if (!first) return "the GIF never replaced the still picture";
        if (!wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, *first) > 3; }))
          return "the GIF stood still on the screen";
        run.measured.push_back(measure(run.log, {"TFT0301"}, "GIF"));

        // The clip, played by the back end: lit and moving.
        const std::string pick_clip =
            "(()=>{document.querySelector('[data-theme-id=\"clip\"]')?.click();"
            "return "
            "document.querySelector('[data-testid=\"theme-card\"][data-active=\"1\"]')?.dataset.file||''})()";
        if (!run.ask(pick_clip, [](const Json& v) { return v == "640x480px01.mp4"; }))
          return "the clip never became active";
        auto lit = wait_for_screen(
            screen, [&](const Picture& p) { return p.mean() > 20 && mean_abs_diff(p, *first) > 20; });
        if (!lit) return "the clip never showed on the screen";
        if (!wait_for_screen(screen,
                             [&](const Picture& p) { return p.mean() > 20 && mean_abs_diff(p, *lit) > 3; }))
          return "the clip stood still on the screen";
        // Native playback: the page decodes its own copy of the clip onto a
        // plane of its own (no media element anywhere), not the screen's frames.
        const std::string native_mode =
            "(()=>{const p=document.querySelector('[data-panel=\"tft-device\"]');"
            "const c=p&&p.querySelector('canvas.device-preview__crop-plane');"
            "const u=p&&p.querySelector('[data-testid=\"preview-underlay\"]');"
            "return c&&u&&getComputedStyle(u).visibility==='hidden'&&c.clipTime!==undefined&&"
            "!document.querySelector('video')?'native':''})()";
        if (!run.ask(native_mode, [](const Json& v) { return v == "native"; }))
          return "the page never showed the clip in native mode";
        // The preview's copy loops: the point it shows comes back round.
        const std::string looped =
            "(()=>{const c=document.querySelector('[data-panel=\"tft-device\"] "
            "canvas.device-preview__crop-plane');"
            "const t=Number(c&&c.clipTime),d=Number(c&&c.clipDuration);"
            "const s=window.__clipSeen=window.__clipSeen||{last:-1,loops:0};"
            "if(d>0&&t<s.last-d/2)s.loops++;s.last=t;return s.loops>0?'looped':''})()";
        if (!run.ask(looped, [](const Json& v) { return v == "looped"; }))
          return "the preview's copy of the clip never came round to its start again";
        // The gauge's white reading stays put on the screen while the clip moves under it.
        auto patched = wait_for_screen(
            screen, [](const Picture& p) { return white_pixels(p, 165, 110, 80, 40).size() >= 60; });
        if (!patched) return "the gauge never showed over the clip";
        std::vector<size_t> steady = white_pixels(*patched, 165, 110, 80, 40);
        Picture seen = *patched;
        for (int i = 0; i < 3; ++i) {
          auto next = wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, seen) > 3; });
          if (!next) return "the clip stood still under the gauge";
          seen = *next;
          const std::vector<size_t> now = white_pixels(seen, 165, 110, 80, 40);
          std::vector<size_t> both;
          std::set_intersection(steady.begin(), steady.end(), now.begin(), now.end(),
                                std::back_inserter(both));
          steady = std::move(both);
        }
        if (steady.size() < 60)
          return "the gauge's reading did not stay on the screen: " + std::to_string(steady.size()) +
                 " steady white pixels";
        run.measured.push_back(measure(run.log, {"TFT0301"}, "video clip"));
        run.screenshot("clip");
        return "";
      });
}

// ffmpeg makes a picture file from a lavfi source.
bool make_picture(const fs::path& out, const std::string& source, const std::string& filter = "") {
  SpawnOptions o;
  o.program = "ffmpeg";
  o.search_path = true;
  o.args = {"-v", "error", "-f", "lavfi", "-i", source, "-frames:v", "1"};
  if (!filter.empty()) o.args.insert(o.args.end(), {"-vf", filter});
  o.args.insert(o.args.end(), {"-y", out.string()});
  o.timeout = 120s;
  auto r = run_process(o);
  return r && r->success();
}

// A page script's statement that makes the file dialog answer `answer`, a
// script expression read at each opening of the dialog.
std::string dialog_answers(const std::string& answer) {
  return "const "
         "f=window.fetch.bind(window);window.fetch=(u,i)=>String(u).endsWith('/plugin%3Adialog%7Copen')?"
         "Promise.resolve(new Response(JSON.stringify(" +
         answer + "),{headers:{'Content-Type':'application/json'}})):f(u,i);";
}

// Clicks through to the screen's page of the first simulated screen.
bool open_screen_page(WindowRun& run) {
  const std::string open =
      "(()=>{if(location.hash!=='#/diyScreen'){location.hash='#/diyScreen';return ''}"
      "const c=document.querySelector('[data-testid=\"device-list\"] [data-device-key]');"
      "if(c&&!document.querySelector('[data-panel=\"tft-device\"]'))c.click();return "
      "document.querySelector('[data-panel=\"tft-device\"]')?.dataset.connected||''})()";
  return run.ask(open, [](const Json& v) { return v == "1"; });
}

// A screen's list of twenty themes (its five built-in clips, thirteen
// pictures, a GIF and, near the end, the active one: a 4000 x 3000 picture):
// the thumbnails fill in off the page's thread (pictures decoded by image
// workers, clips' first frames by the video decoder), the active one first;
// the big picture reaches the screen decoded at a smaller size. Times are
// printed for the record (bench/theme_list.sh), not asserted.
TEST(DesktopWindowThemes, ListThumbnailsAndABigPicture) {
  const fs::path media = fs::temp_directory_path() / ("zl-window-thumbs-media-" + std::to_string(::getpid()));
  fs::create_directories(media);
  for (int i = 0; i < 13; ++i)
    ASSERT_TRUE(make_picture(media / ("pic" + std::to_string(i) + ".png"), "testsrc2=s=1600x1200:d=1",
                             "hue=h=" + std::to_string(i * 27)));
  ASSERT_TRUE(
      make_picture(media / "big.png",
                   "gradients=s=400x300:c0=0xff3010:c1=0x1040ff:c2=0x20ff60:nb_colors=3:x0=0:y0=0:x1=400:"
                   "y1=300:d=1",
                   "scale=4000:3000:flags=bicubic"));
  run_window(
      "zl-window-thumbs",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        // Imported through the page's own command road, then stored as the page stores them.
        std::string pictures = "[";
        for (int i = 0; i < 13; ++i)
          pictures += (i ? ",'" : "'") + (media / ("pic" + std::to_string(i) + ".png")).string() + "'";
        pictures += ",'" + (media / "big.png").string() + "']";
        const std::string seed =
            "(window.__seed||(window.__seed=(async()=>{const ipc=async(c,a)=>(await "
            "fetch('zl://localhost/ipc/'+c,{method:'POST',"
            "headers:{'Content-Type':'application/json'},body:JSON.stringify(a)})).json();"
            "const "
            "themes=[1,2,3,4,5].map(n=>({id:'c'+n,fileName:'640x480px0'+n+'.mp4',custom:false,widgets:[]}));"
            "const files=[];for(const p of " +
            pictures +
            ")files.push(await ipc('tft_import_theme_asset',{sourcePath:p}));"
            "files.slice(0,12).forEach((f,i)=>themes.push({id:'p'+i,fileName:f,custom:true,widgets:[]}));"
            "themes.push({id:'gif',fileName:'1.gif',custom:true,widgets:[]});"
            "themes.push({id:'big',fileName:files[13],custom:true,widgets:[]});"
            "themes.push({id:'p12',fileName:files[12],custom:true,widgets:[]});"
            "localStorage.setItem('hmi-tft-device-theme-" +
            screen_key("TFT0301") +
            "',JSON.stringify({version:1,themes,activeThemeId:'big',activeFileName:files[13],brightness:85,"
            "rotate:0}));"
            // When each card's thumbnail shows, from the page's opening; and the
            // longest pause of the page's thread meanwhile.
            "const r=window.__thumbs={at:{},pause:0,done:false};let t0=0,last=0;"
            "const tick=setInterval(()=>{const now=performance.now();"
            "const cards=[...document.querySelectorAll('[data-testid=\"theme-card\"]')];"
            "if(!t0){if(cards.length===20){t0=now;last=now}return}"
            "r.pause=Math.max(r.pause,now-last-10);last=now;"
            "cards.forEach((c,i)=>{if(c.querySelector('img')&&!(i in "
            "r.at))r.at[i]=Math.round(now-t0)});"
            "if(Object.keys(r.at).length===20){r.done=true;clearInterval(tick)}},10);"
            "location.hash='#/diyScreen';return 'seeded'})()))";
        if (!run.ask(seed, [](const Json& v) { return v == "seeded"; }))
          return "the page never seeded its themes";
        if (!open_screen_page(run)) return "the screen page never opened";
        Json record;
        auto all_in = [&](const Json& v) {
          if (!v.is_object() || !v.value("done", false)) return false;
          record = v;
          return true;
        };
        if (!run.ask("window.__thumbs", all_in) && !run.ask("window.__thumbs", all_in))
          return "the thumbnails never all showed";
        // Thumbnails that came before all twenty cards were drawn are seen
        // together, at the first tick: no other may show before the active
        // one's, some may show with it.
        const auto& at = record["at"];
        const int active = 18;
        if (!at.contains(std::to_string(active)))
          return "the active theme's thumbnail never showed: " + to_json_text(at);
        const int active_at = at[std::to_string(active)].get<int>();
        for (const auto& [card, when] : at.items())
          if (when.get<int>() < active_at)
            return "card " + card + "'s thumbnail showed before the active theme's: " + to_json_text(at);
        std::string figure = "theme list of 20: the active picture's thumbnail after " +
                             std::to_string(active_at) + " ms, the clips' after";
        for (int i = 0; i < 5; ++i) figure += " " + std::to_string(at[std::to_string(i)].get<int>());
        int all = 0;
        for (const auto& [k, v] : at.items()) all = std::max(all, v.get<int>());
        figure += " ms, all after " + std::to_string(all) + " ms; the page's longest pause " +
                  std::to_string(static_cast<int>(record["pause"].get<double>())) + " ms";
        std::printf("[ measure  ] %s\n", figure.c_str());
        std::fflush(stdout);
        run.measured.push_back(figure);
        run.screenshot("thumbs");

        // The big picture on the screen, decoded by the worker at a smaller size.
        const Picture want = decode(media / "big.png");
        double diff = 255;
        if (!wait_for_screen(run.screen("TFT0301"),
                             [&](const Picture& p) { return (diff = mean_abs_diff(p, want)) < 8; }))
          return "the big picture never showed; mean difference " + std::to_string(diff);
        // Every thumbnail is a picture of its own.
        const std::string thumbs =
            "(()=>{const s=[...document.querySelectorAll('[data-testid=\"theme-card\"] img')].map(i=>i.src);"
            "return "
            "s.length===20&&s.every(u=>/^data:image\\/jpeg/.test(u)||/1\\.gif$|asset/"
            ".test(u))?'ok':s.map(u=>u.slice(0,30)).join()})()";
        std::string seen;
        if (!run.ask(thumbs, [&](const Json& v) {
              seen = v.is_string() ? v.get<std::string>() : "";
              return v == "ok";
            }))
          return "unexpected thumbnails: " + seen;
        return "";
      });
  std::error_code ec;
  fs::remove_all(media, ec);
}

// Resident memory of the web view's processes, in MiB.
double web_rss_mib() {
  double kib = 0;
  for (pid_t pid : web_processes()) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmRSS:", 0) == 0) kib += std::atof(line.c_str() + 6);
  }
  return kib / 1024;
}

// A GIF bomb imported as a theme (120 frames of 7000 x 7000 pixels, white, in
// 4 MB): the page does not decode it itself but shows its first frame as a
// still, decoded by the web view off the page's thread, and goes on answering;
// a real GIF theme picked next still animates on the screen. The page's
// longest pause and the web process's memory are printed for the record.
TEST(DesktopWindowThemes, AGifBombShowsItsFirstFrameAndAGifStillAnimates) {
  const fs::path media = fs::temp_directory_path() / ("zl-window-bomb-media-" + std::to_string(::getpid()));
  fs::create_directories(media);
  {
    std::ofstream out(media / "bomb.gif", std::ios::binary);
    out << gif_test::gif_bomb(120, 7000);
  }
  {
    // 120 full frames of 640 x 480, 100 ms each: 60 checkerboards, then 60
    // white. More than a player keeps decoded (54 of them): the white ones
    // are decoded again on every pass.
    std::vector<gif_test::Frame> frames(120, {10, 640, false});
    for (size_t i = 60; i < frames.size(); ++i) frames[i].solid = true;
    std::ofstream out(media / "long.gif", std::ios::binary);
    out << gif_test::make_gif(frames);
  }
  run_window(
      "zl-window-bomb",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        const std::string seed =
            "(window.__seed||(window.__seed=(async()=>{const imp=async(p)=>(await "
            "fetch('zl://localhost/ipc/tft_import_theme_asset',{method:'POST',headers:{'Content-Type':"
            "'application/json'},body:JSON.stringify({sourcePath:p})})).json();"
            "const bomb=await imp('" +
            (media / "bomb.gif").string() + "'),long=await imp('" + (media / "long.gif").string() +
            "');"
            "const themes=[{id:'still',fileName:'1.png',custom:true,widgets:[]},"
            "{id:'bomb',fileName:bomb,custom:true,widgets:[]},{id:'gif',fileName:'1.gif',custom:true,widgets:"
            "[]},"
            "{id:'long',fileName:long,custom:true,widgets:[]}];"
            "localStorage.setItem('hmi-tft-device-theme-" +
            screen_key("TFT0301") +
            "',JSON.stringify({version:1,themes,activeThemeId:'still',activeFileName:'1.png',brightness:85,"
            "rotate:0}));"
            // The longest pause of the page's thread from here on.
            "const p=window.__pause={max:0};let last=performance.now();"
            "setInterval(()=>{const now=performance.now();p.max=Math.max(p.max,now-last-10);last=now},10);"
            "location.hash='#/diyScreen';return 'seeded'})()))";
        if (!run.ask(seed, [](const Json& v) { return v == "seeded"; }))
          return "the page never seeded its themes";
        if (!open_screen_page(run)) return "the screen page never opened";
        const fs::path screen = run.screen("TFT0301");
        const Picture still = decode(fs::path(ZL_RESOURCES_DIR) / "cache" / "1.png");
        if (!wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, still) < 8; }))
          return "the still picture never showed";

        const auto pick = [&](const std::string& id) {
          return run.ask("(()=>{document.querySelector('[data-theme-id=\"" + id +
                             "\"]')?.click();return document.querySelector('[data-testid=\"theme-card\"]"
                             "[data-active=\"1\"]')?.dataset.themeId||''})()",
                         [&](const Json& v) { return v == id; });
        };
        // The pause so far (the page opening), then from the pick on.
        double opening = -1;
        if (!run.ask("(()=>{const m=window.__pause.max;window.__pause.max=0;return m})()",
                     [&](const Json& v) {
                       opening = v.is_number() ? v.get<double>() : -1;
                       return v.is_number();
                     }))
          return "the page stopped answering";
        const auto picked = std::chrono::steady_clock::now();
        if (!pick("bomb")) return "the GIF bomb never became active";
        // Its first frame is white all over.
        auto white = wait_for_screen(screen, [](const Picture& p) { return p.mean() > 240; });
        if (!white) return "the GIF bomb's first frame never showed on the screen";
        const auto shown = std::chrono::steady_clock::now() - picked;
        // The page answers, and the bomb stays a still, within bounded memory.
        std::this_thread::sleep_for(2s);
        if (!wait_for_screen(screen, [](const Picture& p) { return p.mean() > 240; }))
          return "the GIF bomb's still left the screen";
        double pause = -1;
        if (!run.ask("window.__pause.max", [&](const Json& v) {
              if (!v.is_number()) return false;
              pause = v.get<double>();
              return true;
            }))
          return "the page stopped answering";
        const std::string thumb =
            "(()=>{const i=document.querySelector('[data-theme-id=\"bomb\"] img');"
            "return i&&/^data:image\\/jpeg/.test(i.src)?'thumb':''})()";
        if (!run.ask(thumb, [](const Json& v) { return v == "thumb"; }))
          return "the GIF bomb's card never showed its thumbnail";
        run.screenshot("bomb");
        char figure[256];
        std::snprintf(
            figure, sizeof figure,
            "GIF bomb: first frame on the screen %lld ms after the pick, the page's longest pause %.0f "
            "ms (%.0f ms while the page opened), web processes %.0f MiB",
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown).count()),
            pause, opening, web_rss_mib());
        run.note(figure);

        // A real GIF theme after it: two different pictures in turn.
        (void)run.ask("(()=>{window.__pause.max=0;return 0})()", [](const Json& v) { return v == 0; });
        if (!pick("gif")) return "the GIF never became active";
        auto first = wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, *white) > 20; });
        if (!first) return "the GIF never replaced the bomb's still";
        if (!wait_for_screen(screen, [&](const Picture& p) { return mean_abs_diff(p, *first) > 3; }))
          return "the GIF stood still on the screen";
        double gif_pause = -1;
        (void)run.ask("window.__pause.max", [&](const Json& v) {
          gif_pause = v.is_number() ? v.get<double>() : -1;
          return v.is_number();
        });
        std::printf("[ measure  ] a GIF theme after it: the page's longest pause %.0f ms\n", gif_pause);

        // The longer GIF: its white frames (not kept) show, then the
        // checkerboards of the next pass, then the white ones again.
        if (!pick("long")) return "the longer GIF never became active";
        const auto grey = [](const Picture& p) { return p.mean() > 80 && p.mean() < 180; };
        const auto all_white = [](const Picture& p) { return p.mean() > 240; };
        if (!wait_for_screen(screen, grey)) return "the longer GIF's checkerboards never showed";
        for (int pass = 0; pass < 2; ++pass) {
          if (!wait_for_screen(screen, all_white)) return "the longer GIF's late frames never showed";
          if (!wait_for_screen(screen, grey)) return "the longer GIF never came round again";
        }
        return "";
      });
  std::error_code ec;
  fs::remove_all(media, ec);
}

// The first built-in clip as a screen's only theme, stored before its page opens.
const std::string CLIP_ONLY_RECORD =
    R"({"version":1,"themes":[{"id":"clip","fileName":"640x480px01.mp4","custom":false,"widgets":[]}],)"
    R"("activeThemeId":"clip","activeFileName":"640x480px01.mp4","brightness":85,"rotate":0})";

// A page script's statement: at each sync event, the function `take` is
// given how far the point of the clip the preview shows is from the
// screen's (seconds, the preview ahead when positive).
std::string on_clip_drift(const std::string& take) {
  return std::string(
             "window.__ZEPHYRLINE_IPC__.listen('tft-native-mp4-sync',e=>{"
             "const c=document.querySelector('[data-panel=\"tft-device\"] "
             "canvas.device-preview__crop-plane');"
             "const t=Number(c&&c.clipTime),d=Number(c&&c.clipDuration);"
             "if(!(d>0)||!Number.isFinite(t))return;(") +
         take + ")(((((t-(e.mediaSec%d)+d/2)%d)+d)%d)-d/2)});";
}

// The clip screen's panel closed and opened again, over and over, as a user
// going between the screen list and the screen: each time the page decodes
// its own copy of the clip and shows the point the screen is at (under
// 0.22 s at five sync events in a row: the page leaves its copy's pace alone
// below that distance, NATIVE_SYNC_RATE_START_S, so a copy that started a
// little off on a busy machine may stay just over 0.2 s from the screen;
// bench/preview_sync.sh measures how close it stays). The web process's memory is printed
// for the record (the window soak measures its growth).
TEST(DesktopWindowClipPanel, OpenedAgainFollowsTheScreen) {
  run_window(
      "zl-window-reopen",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [](WindowRun& run) -> std::string {
        if (!run.ask(seed_script("TFT0301", CLIP_ONLY_RECORD, "location.hash='#/diyScreen';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        // Each sync event: how far the point the preview shows is from the screen's.
        const std::string follow =
            "(()=>{if(!window.__drifts){window.__drifts=[];" +
            on_clip_drift(
                "x=>{window.__drifts.push(Math.abs(x));if(window.__drifts.length>5)window.__drifts.shift()"
                "}") +
            "}"
            "const w=window.__drifts;return w.length===5&&w.every(x=>x<0.22)?'follows':JSON.stringify(w)})()";
        const std::string back =
            "(()=>{document.querySelector('[data-action=\"back\"]')?.click();"
            "return document.querySelector('[data-panel=\"tft-device\"]')?'':'closed'})()";
        const double rss_before = web_rss_mib();
        for (int i = 0; i < 10; ++i) {
          if (!open_screen_page(run)) return "the screen page never opened (" + std::to_string(i) + ")";
          (void)run.ask("(()=>{window.__drifts=window.__drifts&&[];return 1})()",
                        [](const Json&) { return true; });
          std::string last;
          if (!run.ask(follow, [&](const Json& v) {
                last = v.is_string() ? v.get<std::string>() : v.dump();
                return v == "follows";
              }))
            return "the preview did not follow the screen at opening " + std::to_string(i) + ": " + last;
          if (i == 0) run.screenshot("open");
          if (!run.ask(back, [](const Json& v) { return v == "closed"; })) return "the panel never closed";
        }
        if (!run.ask("(()=>document.querySelector('video')?'video':'none')()",
                     [](const Json& v) { return v == "none"; }))
          return "a media element was left in the page";
        std::printf("web process: %.1f MiB before, %.1f MiB after 10 openings\n", rss_before, web_rss_mib());
        return "";
      });
}

// A picture as 32 x 24 RGB cells, each the average of what it covers: in the
// page (`window.__grid`, from anything it can draw) and by ffmpeg
// (`file_grid`, a file's first frame). A picture and a thumbnail of it stay within a few levels;
// the built-in clips' first frames, and black, lie 18 or more apart.
constexpr const char* PAGE_GRID =
    "window.__grid=window.__grid||((src,w,h)=>{const c=document.createElement('canvas');c.width=w;c.height=h;"
    "const x=c.getContext('2d');x.drawImage(src,0,0,w,h);const d=x.getImageData(0,0,w,h).data;"
    "const o=new Array(2304).fill(0),n=new Array(768).fill(0);"
    "for(let y=0;y<h;y++)for(let X=0;X<w;X++){const g=Math.floor(y*24/h)*32+Math.floor(X*32/w),i=(y*w+X)*4;"
    "o[g*3]+=d[i];o[g*3+1]+=d[i+1];o[g*3+2]+=d[i+2];n[g]++}"
    "return o.map((v,i)=>Math.round(v/Math.max(1,n[Math.floor(i/3)])))});";

std::vector<int> file_grid(const fs::path& file, const std::string& before = "") {
  SpawnOptions o;
  o.program = "ffmpeg";
  o.search_path = true;
  o.args = {
      "-v", "error",    "-i",       file.string(), "-frames:v", "1", "-vf", before + "scale=32:24:flags=area",
      "-f", "rawvideo", "-pix_fmt", "rgb24",       "-"};
  o.timeout = 60s;
  auto r = run_process(o);
  if (!r || !r->success() || r->stdout_data.size() != 2304) return {};
  std::vector<int> grid;
  for (unsigned char c : r->stdout_data) grid.push_back(c);
  return grid;
}

double grid_diff(const Json& page, const std::vector<int>& want) {
  if (!page.is_array() || page.size() != want.size() || want.empty()) return 255;
  double s = 0;
  for (size_t i = 0; i < want.size(); ++i) s += std::abs(page[i].get<int>() - want[i]);
  return s / static_cast<double>(want.size());
}

// What the editor's preview shows at each painted frame, as it changes, up to
// the first frame of its clip with no layer over it: rows of the loading
// layer's stage ("none" without one), its bar's percent, and whether the
// picture under it is lit (not black).
constexpr const char* EDITOR_PREVIEW_SEEN =
    "if(!window.__seen){window.__seen=[];const c=document.createElement('canvas');c.width=c.height=8;"
    "const x=c.getContext('2d',{willReadFrequently:true});let last='';"
    "const look=()=>{const e=document.querySelector('[data-theme-editor]');"
    "const u=e&&e.querySelector('[data-testid=\"preview-underlay\"]');if(u){"
    "const l=e.querySelector('[data-testid=\"preview-loading\"]');"
    "const b=l&&l.querySelector('[data-testid=\"preview-loading-bar\"]');"
    "x.drawImage(u,0,0,8,8);const d=x.getImageData(0,0,8,8).data;let s=0;"
    "for(let i=0;i<d.length;i+=4)s+=d[i]+d[i+1]+d[i+2];"
    "const row=[l?l.dataset.stage:'none',b?b.dataset.percent:'',s/192>8];const k=JSON.stringify(row);"
    "if(k!==last){last=k;window.__seen.push(row)}if(!l&&row[2])return}"
    "requestAnimationFrame(look)};requestAnimationFrame(look)}";

// Why the preview's frames in `seen` (rows of EDITOR_PREVIEW_SEEN) break the
// rule, or nothing: once the conversion shows, its bar reaches its end
// (100 %) before the layer turns to the reading (the clip is read, the
// reading sign up, until the back end says it converts), and from that end
// on the preview is never black without the layer.
std::string editor_preview_fault(const Json& seen) {
  if (!seen.is_array()) return "nothing seen";
  bool ended = false;
  bool converting = false;
  for (const Json& row : seen) {
    if (!row.is_array() || row.size() != 3) return "a row not understood";
    const std::string stage = row[0].is_string() ? row[0].get<std::string>() : "unnamed";
    converting = converting || stage == "converting";
    if (converting && !ended && stage == "reading")
      return "the layer turned to the reading before the conversion's end showed";
    if (!ended && stage == "converted") {
      if (row[1] != "100") return "the conversion ended at " + row[1].dump();
      ended = true;
    }
    if (ended && stage == "none" && row[2] != true) return "black without the layer after the conversion";
  }
  if (!converting) return "the conversion's progress never showed";
  if (!ended) return "the conversion's end never showed";
  return "";
}

// A clip that must be converted (MPEG-4 Part 2 at 800 x 600) added as a new
// theme: the editor opens on it while it converts, shows the conversion to
// its end, then that the clip is read until its first frame is drawn, and
// its large preview shows the clip, before anything is saved.
TEST(DesktopWindowThemes, ConvertedClipShowsInTheEditorBeforeSaving) {
  const fs::path media = fs::temp_directory_path() / ("zl-window-editor-media-" + std::to_string(::getpid()));
  fs::create_directories(media);
  const fs::path clip = media / "bars.mp4";
  {
    SpawnOptions o;
    o.program = "ffmpeg";
    o.search_path = true;
    o.args = {"-v",   "error", "-f",   "lavfi", "-i", "testsrc2=s=800x600:d=20:r=25",
              "-c:v", "mpeg4", "-q:v", "4",     "-y", clip.string()};
    o.timeout = 120s;
    auto r = run_process(o);
    ASSERT_TRUE(r && r->success());
  }
  const std::vector<int> want = file_grid(clip);
  ASSERT_FALSE(want.empty());
  run_window(
      "zl-window-editor",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        if (!open_screen_page(run)) return "the screen page never opened";
        // The file dialog answers the clip; the conversion's events are kept.
        const std::string add =
            "(()=>{if(!window.__editor){window.__editor={events:[]};"
            "window.__ZEPHYRLINE_IPC__.listen('mp4_transcode_progress',p=>window.__editor.events.push(p&&p."
            "message));" +
            dialog_answers(to_json_text(Json(clip.string()))) + EDITOR_PREVIEW_SEEN +
            "}"
            "const b=document.querySelector('[data-action=\"theme-add\"]');"
            "if(b&&!b.disabled&&!document.querySelector('[data-theme-editor]'))b.click();"
            "return document.querySelector('[data-theme-editor]')?'open':''})()";
        if (!run.ask(add, [](const Json& v) { return v == "open"; })) return "the theme editor never opened";
        std::string events;
        const std::string converted = "(()=>window.__editor.events.join())()";
        auto done = [&](const Json& v) {
          events = v.is_string() ? v.get<std::string>() : "";
          return events.find("themesMp4TranscodeDone") != std::string::npos;
        };
        // A 20 s clip: a loaded two-core machine takes a while to convert it.
        if (!run.ask(converted, done) && !run.ask(converted, done))
          return "the clip was never converted; events: " + events;
        // The preview's picture, as the page drew it.
        const std::string preview =
            std::string("(()=>{") + PAGE_GRID +
            "const c=document.querySelector('[data-theme-editor] [data-testid=\"preview-underlay\"]');"
            "return c?window.__grid(c,c.width,c.height):null})()";
        double diff = 255;
        const bool shown = run.ask(preview, [&](const Json& v) { return (diff = grid_diff(v, want)) < 25; });
        run.screenshot("editor");
        if (!shown)
          return "the editor's preview never showed the converted clip; mean difference " +
                 std::to_string(diff);
        Json seen;
        (void)run.ask("window.__seen", [&](const Json& v) { return (seen = v).is_array(); });
        if (const std::string fault = editor_preview_fault(seen); !fault.empty())
          return fault + "; seen: " + seen.dump();
        std::printf("the editor's preview, frame by frame as it changed: %s\n", seen.dump().c_str());
        // Still the editor's own copy: nothing was saved.
        const std::string stored =
            "(()=>document.querySelector('[data-theme-editor]')&&!Object.keys(localStorage).some(k=>"
            "(localStorage.getItem(k)||'').includes('user-'))?'unsaved':'saved')()";
        if (!run.ask(stored, [](const Json& v) { return v == "unsaved"; })) return "the theme was saved";
        return "";
      });
  std::error_code ec;
  fs::remove_all(media, ec);
}

// Not run by CI (bench/preview_sync.sh runs it): a 640 x 480 clip on the
// screen and its panel open; from 5 s after the preview first followed, for
// ZL_SYNC_SECONDS (default 60), how far the point the preview shows is from
// the screen's at each sync event. Prints the largest and mean distance.
TEST(DesktopWindowTools, DISABLED_PreviewFollowsTheScreen) {
  const char* secs_env = std::getenv("ZL_SYNC_SECONDS");
  const int secs = secs_env ? std::max(5, std::atoi(secs_env)) : 60;
  run_window(
      "zl-window-sync",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        if (!run.ask(seed_script("TFT0301", CLIP_ONLY_RECORD, "location.hash='#/diyScreen';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        if (!open_screen_page(run)) return "the screen page never opened";
        const std::string follow =
            "(()=>{if(!window.__sync){window.__sync=[];" + on_clip_drift("x=>window.__sync.push(x)") +
            "}"
            "return window.__sync.length>0&&Math.abs(window.__sync.at(-1))<0.1?'follows':''})()";
        if (!run.ask(follow, [](const Json& v) { return v == "follows"; }))
          return "the preview never followed";
        std::this_thread::sleep_for(5s);
        (void)run.ask("(()=>{window.__sync.length=0;return 1})()", [](const Json&) { return true; });
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        Json stats;
        (void)run.ask(
            "(()=>{const s=window.__sync,a=s.map(Math.abs);return {n:s.length,max:Math.max(...a),"
            "mean:a.reduce((x,y)=>x+y,0)/s.length,ahead:s.reduce((x,y)=>x+y,0)/s.length,"
            "over:a.filter(x=>x>=0.1).length}})()",
            [&](const Json& v) { return (stats = v).is_object(); });
        std::printf(
            "over %d s: %s sync events, largest distance %.3f s, mean %.3f s (the preview ahead by %.3f s on "
            "average), %s at 0.1 s or more\n",
            secs, stats.value("n", Json()).dump().c_str(), stats.value("max", 0.0), stats.value("mean", 0.0),
            stats.value("ahead", 0.0), stats.value("over", Json()).dump().c_str());
        return "";
      });
}

// Not run by CI (bench/clip_imports.sh runs it): clips that need converting
// (1920 x 1080 MPEG-4 of 40, 50 and 60 s, in turn) imported through the
// theme editor's Add, ZL_IMPORTS times in a row (default 10), each waited
// for until the editor's preview shows the clip's first frame and its
// progress has ended, then cancelled. Fails on a page that stops answering
// or reloads, a progress left up, or a preview that never shows the clip;
// prints how long each import took and the longest the page's thread stopped.
TEST(DesktopWindowTools, DISABLED_ClipImportsInARow) {
  const char* count_env = std::getenv("ZL_IMPORTS");
  const int imports = count_env ? std::max(1, std::atoi(count_env)) : 10;
  const fs::path media = fs::temp_directory_path() / "zl-import-clips";
  fs::create_directories(media);
  std::vector<fs::path> clips;
  std::vector<std::vector<int>> grids;
  for (int secs : {40, 50, 60}) {
    const fs::path clip = media / ("bars-" + std::to_string(secs) + ".mp4");
    if (!fs::exists(clip)) {
      SpawnOptions o;
      o.program = "ffmpeg";
      o.search_path = true;
      o.args = {"-v",   "error", "-f",   "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=" + std::to_string(secs),
                "-c:v", "mpeg4", "-q:v", "3",     "-y", (media / "part.mp4").string()};
      o.timeout = 600s;
      auto r = run_process(o);
      ASSERT_TRUE(r && r->success());
      fs::rename(media / "part.mp4", clip);
    }
    clips.push_back(clip);
    // As a 640 x 480 screen shows it: covered, cut at the sides.
    grids.push_back(file_grid(clip, "scale=640:480:force_original_aspect_ratio=increase,crop=640:480,"));
  }
  run_window(
      "zl-window-imports",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        if (!open_screen_page(run)) return "the screen page never opened";
        // The dialog answers what window.__importing.next names (a reload loses it).
        // A 100 ms timer keeps the largest gap between its ticks since the
        // last Add, and when it ended: how long the page's thread stopped.
        const std::string hook =
            "(()=>{if(!window.__importing){window.__importing={next:'',gap:0,end:0,since:0};" +
            dialog_answers("window.__importing.next") +
            "let last=performance.now();setInterval(()=>{const n=performance.now(),w=window.__importing;"
            "if(n-last>w.gap){w.gap=n-last;w.end=n-w.since}last=n},100)}return 'hooked'})()";
        if (!run.ask(hook, [](const Json& v) { return v == "hooked"; })) return "the page never answered";
        for (int i = 0; i < imports; ++i) {
          const size_t which = static_cast<size_t>(i) % clips.size();
          const auto start = std::chrono::steady_clock::now();
          const std::string add =
              "(()=>{if(!window.__importing)return 'reloaded';window.__importing.next=" +
              to_json_text(Json(clips[which].string())) +
              ";const b=document.querySelector('[data-action=\"theme-add\"]');"
              "if(b&&!b.disabled&&!document.querySelector('[data-theme-editor]')){"
              "Object.assign(window.__importing,{gap:0,end:0,since:performance.now()});b.click()}"
              "return document.querySelector('[data-theme-editor]')?'open':''})()";
          std::string state;
          if (!run.ask(
                  add,
                  [&](const Json& v) { return (state = v.is_string() ? v.get<std::string>() : "") != ""; }) ||
              state != "open")
            return "import " + std::to_string(i) + ": the editor never opened (" + state + ")";
          // The preview shows the clip's first frame, the progress has ended, the thumbnail is in.
          const std::string shown = std::string("(()=>{if(!window.__importing)return 'reloaded';") +
                                    PAGE_GRID +
                                    "const e=document.querySelector('[data-theme-editor]');"
                                    "const c=e&&e.querySelector('[data-testid=\"preview-underlay\"]');"
                                    "return {grid:c?window.__grid(c,c.width,c.height):null,"
                                    "loading:!!(e&&e.querySelector('[data-testid=\"preview-loading\"]')),"
                                    "thumb:!!(e&&e.querySelector('.theme-editor__thumb img'))}})()";
          double diff = 255;
          Json last;
          bool ok = false;
          for (int round = 0; round < 3 && !ok; ++round)
            ok = run.ask(shown, [&](const Json& v) {
              last = v;
              if (!v.is_object()) return v == "reloaded";
              diff = grid_diff(v.value("grid", Json()), grids[which]);
              return diff < 25 && !v.value("loading", true) && v.value("thumb", false);
            });
          const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          if (!ok || !last.is_object())
            return "import " + std::to_string(i) + " (" + clips[which].filename().string() +
                   "): the editor never showed the clip; mean difference " + std::to_string(diff) +
                   ", progress up: " +
                   (last.is_object() ? last.value("loading", Json()).dump() : last.dump()) +
                   ", thumbnail: " + (last.is_object() ? last.value("thumb", Json()).dump() : "?");
          Json stall;
          (void)run.ask("(()=>{const w=window.__importing;return w?{gap:w.gap,end:w.end}:'reloaded'})()",
                        [&](const Json& v) { return (stall = v).is_object() || v == "reloaded"; });
          if (!stall.is_object()) return "import " + std::to_string(i) + ": the page reloaded";
          std::printf(
              "import %d (%s): shown after %.1f s; the page's longest stall %.0f ms, ending %.1f s "
              "after Add\n",
              i, clips[which].filename().string().c_str(), secs, stall.value("gap", 0.0),
              stall.value("end", 0.0) / 1000);
          std::fflush(stdout);
          // The editor as the user sees it, one picture for each import.
          run.screenshot("editor-" + std::to_string(i));
          const std::string cancel =
              "(()=>{document.querySelector('[data-action=\"theme-editor-cancel\"]')?.click();"
              "return document.querySelector('[data-theme-editor]')?'':'closed'})()";
          if (!run.ask(cancel, [](const Json& v) { return v == "closed"; }))
            return "import " + std::to_string(i) + ": cancel never closed the editor";
        }
        return "";
      });
}

// The built-in clips' thumbnails in a first start and in a second start of
// the application (the real program on a simulated screen) on the same
// install folder, profile and temporary folder: each is its own clip's first
// frame. They are made off the page's thread while the preview plays the
// active clip; the second start, which finds the clips' plain copies made,
// makes them at the very moment the preview starts.
TEST(DesktopWindowThemes, BuiltInThumbnailsInASecondStart) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const fs::path home = fs::temp_directory_path() / ("zl-window-second-" + std::to_string(::getpid()));
  test::make_sim_home(home);
  {
    std::ofstream(home / "devices.json")
        << R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])";
  }
  // Each clip's first frame, from its plain bytes.
  const std::vector<std::string> clips = {"640x480px01.mp4", "640x480px02.mp4", "640x480px03.mp4",
                                          "640x480px04.mp4", "640x480px05.mp4"};
  std::map<std::string, std::vector<int>> want;
  for (const auto& c : clips) {
    const fs::path scrambled = home / "resources" / "cache" / (c.substr(0, c.size() - 4) + ".qz");
    auto opened = open_regular_file(scrambled);
    ASSERT_TRUE(opened) << scrambled;
    auto plain = read_theme_asset_plain(scrambled, *opened, c);
    ASSERT_TRUE(plain) << plain.error();
    const fs::path file = home / ("plain-" + c);
    std::ofstream(file, std::ios::binary) << *plain;
    want[c] = file_grid(file);
    ASSERT_FALSE(want[c].empty()) << c;
  }
  // The page opens the screen's page, waits for the clips' thumbnails, logs
  // their pictures and ends the application.
  std::string names;
  for (const auto& c : clips) names += (names.empty() ? "'" : ",'") + c + "'";
  {
    std::ofstream(home / "thumbs.js")
        << "(()=>{if(window.top!==window)return;"
           "const ipc=(c,a)=>fetch('zl://localhost/ipc/'+encodeURIComponent(c),{method:'POST',"
           "headers:{'Content-Type':'application/json'},body:JSON.stringify(a)});"
        << PAGE_GRID << "const t0=Date.now();const tick=setInterval(()=>{"
        << "if(location.hash!=='#/diyScreen'){location.hash='#/diyScreen';return}"
           "const c=document.querySelector('[data-testid=\"device-list\"] [data-device-key]');"
           "if(c&&!document.querySelector('[data-panel=\"tft-device\"]')){c.click();return}"
           "const out={};for(const f of ["
        << names
        << "]){const i=document.querySelector(`[data-testid=\"theme-card\"][data-file=\"${f}\"] img`);"
           "if(!i||!i.complete||!i.naturalWidth||!/^data:image/.test(i.src)){if(Date.now()-t0<120000)return;"
           "out[f]=null;continue}out[f]=window.__grid(i,i.naturalWidth,i.naturalHeight)}clearInterval(tick);"
           "ipc('plugin:log|log',{level:3,message:'ZL_THUMBS '+JSON.stringify(out),location:'test'})"
           ".finally(()=>setTimeout(()=>ipc('exit_app',{}),1500))},500)})();";
  }
  const SpawnOptions o = test::sim_options(home, home / "thumbs.js", x.display());
  for (int start = 1; start <= 2; ++start) {
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child) << child.error();
    // Its log, until the thumbnails' line is in; a screenshot then.
    std::string log;
    // Answers true at the log's end (the application and its web processes gone).
    auto read_until = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd p{child->stderr_fd(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
        if (n <= 0) return true;
        log.append(buf, static_cast<size_t>(n));
      }
      return false;
    };
    auto reported = [&] {
      const auto at = log.find("ZL_THUMBS ");
      return at != std::string::npos && log.find('\n', at) != std::string::npos;
    };
    read_until(reported, 240s);
    x.screenshot(
        (fs::temp_directory_path() / ("zl-window-second-thumbs-" + std::to_string(start) + ".png")).string());
    if (!reported()) {
      child->kill();
      child->wait();
      FAIL() << "start " << start << ": no thumbnails reported\n"
             << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    }
    const auto at = log.find("ZL_THUMBS ") + 10;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    // Read to its end: a full pipe would hold the application on its way out.
    const bool ended = read_until([] { return false; }, 120s);
    if (!ended) child->kill();
    const SpawnOutput out = child->wait();
    EXPECT_TRUE(ended && !out.signaled && out.exit_code == 0)
        << "start " << start << " did not end by itself";
    auto seen = parse_json(line);
    ASSERT_TRUE(seen && seen->is_object()) << line.substr(0, 200);
    for (const auto& c : clips) {
      const double diff = grid_diff((*seen)[c], want[c]);
      EXPECT_LT(diff, 10) << "start " << start << ": the thumbnail of " << c << " is not its first frame";
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

// How far two 640 x 480 pictures differ inside the box (x, y, w, h) and outside it.
std::pair<double, double> box_diff(const Picture& a, const Picture& b, int x0, int y0, int w, int h) {
  if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return {255, 255};
  double in = 0, out = 0;
  size_t n_in = 0, n_out = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y) * 640 + static_cast<size_t>(x)) * 3 + static_cast<size_t>(c);
        const double d = std::abs(static_cast<int>(static_cast<unsigned char>(a.rgb[i])) -
                                  static_cast<int>(static_cast<unsigned char>(b.rgb[i])));
        if (x >= x0 && x < x0 + w && y >= y0 && y < y0 + h) {
          in += d;
          ++n_in;
        } else {
          out += d;
          ++n_out;
        }
      }
  return {in / static_cast<double>(n_in), out / static_cast<double>(n_out)};
}

// No screen page open and the window hidden in the tray: the background
// sender keeps one screen on a still picture with widgets (drawn and encoded
// in the web view) and the other on a clip the back end plays with the
// widget patches laid over it.
TEST(DesktopWindowBackground, ScreensKeepTheirThemesWithTheWindowHidden) {
  run_window(
      "zl-window-background",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true},)"
      R"({"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0302","rgb888Bgr":true}])",
      [](WindowRun& run) -> std::string {
        // A big clock in the middle of the still picture, and a gauge in a corner.
        const std::string still =
            R"({"version":1,"themes":[{"id":"still","fileName":"1.png","custom":true,"widgets":[)"
            R"({"id":"clock","dataSource":"time","style":"text","slotIndex":0,"x":0.5,"y":0.5,"fontSize":64,"scale":1,"color":"#ffffff"},)"
            R"({"id":"cpu","dataSource":"cpu_temp","style":"gauge-01","slotIndex":1,"x":0.15,"y":0.2,"fontSize":28,"scale":0.8,"color":"#ffffff","activeColor":"#ff2b2b","inactiveColor":"#3a1010"}]}],)"
            R"("activeThemeId":"still","activeFileName":"1.png","brightness":85,"rotate":0})";
        const std::string plain =
            R"({"version":1,"themes":[{"id":"still","fileName":"1.png","custom":true,"widgets":[]}],)"
            R"("activeThemeId":"still","activeFileName":"1.png","brightness":85,"rotate":0})";
        const std::string clip =
            R"({"version":1,"themes":[{"id":"clip","fileName":"640x480px01.mp4","custom":false,"widgets":[]}],)"
            R"("activeThemeId":"clip","activeFileName":"640x480px01.mp4","brightness":85,"rotate":0})";
        if (!run.ask(seed_script("TFT0301", still, "location.hash='#/hardwareMonitor';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        if (!run.ask(seed_script("TFT0302", plain, ""), [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        if (Status hidden = run.window->hide(); !hidden)
          return "the window would not hide: " + hidden.error();

        const Picture picture = decode(fs::path(ZL_RESOURCES_DIR) / "cache" / "1.png");
        // The clock covers the middle; elsewhere the picture shows (the gauge's corner aside).
        auto shows_still = [&](const Picture& p) {
          auto [in, out] = box_diff(p, picture, 200, 190, 240, 100);
          return in > 20 && out < 12;
        };
        if (!wait_for_screen(run.screen("TFT0301"), shows_still))
          return "the still theme with its widgets never showed on TFT0301";
        double diff = 255;
        if (!wait_for_screen(run.screen("TFT0302"),
                             [&](const Picture& p) { return (diff = mean_abs_diff(p, picture)) < 8; }))
          return "the still theme never showed on TFT0302; mean difference " + std::to_string(diff);
        std::this_thread::sleep_for(1500ms);
        run.measured.push_back(
            measure(run.log, {"TFT0301", "TFT0302"}, "window hidden, still with widgets + still"));
        if (!wait_for_screen(run.screen("TFT0301"), shows_still)) return "the still theme left TFT0301";

        // The second screen switches to the clip: lit and moving.
        if (!run.ask(seed_script("TFT0302", clip, ""), [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        auto lit = wait_for_screen(run.screen("TFT0302"), [&](const Picture& p) {
          return p.mean() > 20 && mean_abs_diff(p, picture) > 20;
        });
        if (!lit) return "the clip never showed on TFT0302";
        if (!wait_for_screen(run.screen("TFT0302"),
                             [&](const Picture& p) { return mean_abs_diff(p, *lit) > 3; }))
          return "the clip stood still on TFT0302";
        run.measured.push_back(
            measure(run.log, {"TFT0301", "TFT0302"}, "window hidden, still with widgets + clip"));
        // Still there after the measured span: the picture with its clock, and a moving clip.
        if (!wait_for_screen(run.screen("TFT0301"), shows_still)) return "the still theme left TFT0301";
        auto later = wait_for_screen(run.screen("TFT0302"), [&](const Picture& p) { return p.mean() > 20; });
        if (!later || !wait_for_screen(run.screen("TFT0302"),
                                       [&](const Picture& p) { return mean_abs_diff(p, *later) > 3; }))
          return "the clip stopped on TFT0302";
        auto visible = run.window->is_visible();
        if (!visible || *visible) return "the window showed itself";
        return "";
      });
}

// Four screens, each on a clip the back end plays, with no screen page open
// and the window hidden in the tray: a phase of bench/background_stream.sh,
// not run in CI (the test above follows a clip in the background already).
TEST(DesktopWindowTools, DISABLED_FourClipScreensWithTheWindowHidden) {
  const std::vector<std::string> serials{"TFT0301", "TFT0302", "TFT0303", "TFT0304"};
  std::string devices;
  for (const auto& serial : serials)
    devices += std::string(devices.empty() ? "[" : ",") + R"({"kind":"winusb","vendorId":13251,"productId":12388,)" +
               R"("serial":")" + serial + R"(","rgb888Bgr":true})";
  run_window("zl-window-four-clips", devices + "]", [&](WindowRun& run) -> std::string {
    // Four built-in clips at 20 fps (the fourth, 04, is too dark to tell from a blank screen).
    const char* const clips[] = {"640x480px01.mp4", "640x480px02.mp4", "640x480px03.mp4", "640x480px05.mp4"};
    for (size_t i = 0; i < serials.size(); ++i) {
      const std::string file = clips[i];
      const std::string clip =
          R"({"version":1,"themes":[{"id":"clip","fileName":")" + file + R"(","custom":false,"widgets":[]}],)" +
          R"("activeThemeId":"clip","activeFileName":")" + file + R"(","brightness":85,"rotate":0})";
      if (!run.ask(seed_script(serials[i], clip, i == 0 ? "location.hash='#/hardwareMonitor';" : ""),
                   [](const Json& v) { return v == "seeded"; }))
        return "the page never answered";
    }
    if (Status hidden = run.window->hide(); !hidden) return "the window would not hide: " + hidden.error();
    // Each screen shows a picture, then another one: its clip plays.
    auto moving = [&](const std::string& serial) {
      auto first = wait_for_screen(run.screen(serial), [](const Picture& p) { return p.mean() > 8; });
      return first && wait_for_screen(run.screen(serial),
                                      [&](const Picture& p) { return mean_abs_diff(p, *first) > 3; });
    };
    for (const auto& serial : serials)
      if (!moving(serial)) return "the clip never played on " + serial;
    run.measured.push_back(measure(run.log, serials, "window hidden, four clips"));
    for (const auto& serial : serials)
      if (!moving(serial)) return "the clip stopped on " + serial;
    auto visible = run.window->is_visible();
    if (!visible || *visible) return "the window showed itself";
    return "";
  });
}

// A key press and release of Shift on the main window's web view, as GTK
// hands a real one over (main loop only). The web view checks that its web
// process answers the user's input: without input it never calls a page
// unresponsive. Shift alone does nothing on the page.
void press_shift() {
  GtkWidget* view = test::main_web_view();
  if (!view) return;
  GdkWindow* target = gtk_widget_get_window(view);
  GdkDisplay* display = gdk_window_get_display(target);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  guint16 keycode = 0;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Shift_L, &keys, &n) &&
      n > 0)
    keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gtk_widget_grab_focus(view);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->key.window = GDK_WINDOW(g_object_ref(target));
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = GDK_KEY_Shift_L;
    event->key.hardware_keycode = keycode;
    event->key.is_modifier = 1;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
}

// The page script of the hang test: it follows the longest pause of the
// page's thread from the page's start until the screen's page is connected,
// and offers a hang for good, once in the window's session (the reloaded
// page does not hang again).
const char* const HANG_PAGE_SCRIPT = R"JS((function () {
  if (location.protocol !== 'zl:') return;
  var r = (window.__zlStart = { pause: 0, connectedAt: 0 });
  var last = performance.now();
  var tick = setInterval(function () {
    var now = performance.now();
    r.pause = Math.max(r.pause, Math.round(now - last - 10));
    last = now;
    var p = document.querySelector('[data-panel="tft-device"]');
    if (p && p.dataset.connected === '1') {
      r.connectedAt = Math.round(now);
      clearInterval(tick);
    }
  }, 10);
  window.__zlHang = function () {
    if (sessionStorage.getItem('zl-test-hung')) return 'hung before';
    sessionStorage.setItem('zl-test-hung', '1');
    window.__zlHanging = true;
    setTimeout(function () { for (;;) {} }, 500);
    return 'hanging';
  };
})();)JS";

// The window let go of the ended page's last picture.
const char* const SHOWN_AGAIN_LINE = "shows its reloaded page";

// The recovery's log lines (and the window's about its reloaded page), with
// when each was logged.
class RecoveryLog {
 public:
  RecoveryLog() {
    lines().clear();
    id_ = add_log_output([](LogLevel, std::string_view line) {
      if (line.find(LOG_TARGET_WEBVIEW_RECOVERY) == std::string_view::npos &&
          line.find(SHOWN_AGAIN_LINE) == std::string_view::npos)
        return;
      std::lock_guard<std::mutex> lock(mutex());
      lines().emplace_back(std::chrono::system_clock::now(), std::string(line));
    });
  }
  ~RecoveryLog() { remove_log_output(id_); }
  // When a line containing `text` was first logged, and how many were.
  std::pair<std::optional<std::chrono::system_clock::time_point>, int> logged(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex());
    std::optional<std::chrono::system_clock::time_point> first;
    int n = 0;
    for (const auto& [at, line] : lines())
      if (line.find(text) != std::string::npos && n++ == 0) first = at;
    return {first, n};
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<std::chrono::system_clock::time_point, std::string>>& lines() {
    static std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> l;
    return l;
  }
  int id_ = 0;
};

const std::string UNRESPONSIVE_LINE = "WebView2 渲染进程无响应，先记录，不刷新窗口";
const std::string ENDING_LINE = "ending it so that the window reloads";

// The window wired to the recovery as the application wires it.
void wire_recovery(DesktopConfig& config) {
  config.on_web_process_terminated = [](const AppHandlePtr& app, std::string label, std::string reason) {
    on_web_process_terminated(app, label, reason);
  };
  config.on_web_process_responsive = [](const AppHandlePtr& app, std::string label, bool responsive) {
    on_web_process_responsive(app, label, responsive);
  };
  config.on_page_loaded = [](const AppHandlePtr& app, std::string label) { on_page_loaded(app, label); };
  config.setup = [setup = config.setup](AppHandlePtr app) {
    install_webview_recovery(app);
    setup(app);
  };
}

// Two screens, one with its page open on a still picture and one playing a
// clip in the background; the page hangs for good while the user keeps
// pressing a key. The web view calls it unresponsive on a key press, and the
// page's sign of life goes unanswered: whichever comes first past the limit
// ends it, once, and the window reloads onto the same screen's page, while
// both screens keep receiving their themes.
TEST(DesktopWindowRecovery, AHungPageComesBackOnTheSameScreensPage) {
  RecoveryLog recovery;
  auto logged = [&](const std::string& text) { return recovery.logged(text); };
  const std::string& unresponsive = UNRESPONSIVE_LINE;
  const std::string& ending = ENDING_LINE;

  run_window(
      "zl-window-hang",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true},)"
      R"({"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0302","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        const std::string still =
            R"({"version":1,"themes":[{"id":"still","fileName":"1.png","custom":true,"widgets":[]}],)"
            R"("activeThemeId":"still","activeFileName":"1.png","brightness":85,"rotate":0})";
        const std::string clip =
            R"({"version":1,"themes":[{"id":"clip","fileName":"640x480px01.mp4","custom":false,"widgets":[]}],)"
            R"("activeThemeId":"clip","activeFileName":"640x480px01.mp4","brightness":85,"rotate":0})";
        if (!run.ask(seed_script("TFT0301", still, ""), [](const Json& v) { return v == "seeded"; }) ||
            !run.ask(seed_script("TFT0302", clip, "location.hash='#/diyScreen';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        const std::string open =
            "(()=>{if(location.hash!=='#/diyScreen'){location.hash='#/diyScreen';return ''}"
            "const c=[...document.querySelectorAll('[data-testid=\"device-list\"] [data-device-key]')]"
            ".find(e=>e.dataset.deviceKey.endsWith('TFT0301'));"
            "if(c&&!document.querySelector('[data-panel=\"tft-device\"]'))c.click();return "
            "document.querySelector('[data-panel=\"tft-device\"]')?.dataset.connected||''})()";
        if (!run.ask(open, [](const Json& v) { return v == "1"; })) return "the screen's page never opened";
        // Where the user is: the route, the open screen and its page connected.
        const std::string where =
            "(()=>(window.__zlHanging?'hung "
            "':'')+location.hash+'|'+(document.querySelector('.device-page__device')?.dataset.deviceKey||'')+"
            "'"
            "|'+"
            "(document.querySelector('[data-panel=\"tft-device\"]')?.dataset.connected||''))()";
        const std::string here = "#/diyScreen|USB\\VID_33C3&PID_3064\\TFT0301|1";
        if (!run.ask(where, [&](const Json& v) { return v == here; })) return "not on the screen's page";
        Json start;
        if (!run.ask("window.__zlStart", [&](const Json& v) {
              start = v;
              return v.is_object() && v.value("connectedAt", 0) > 0;
            }))
          return "the page script never saw the screen's page connected";

        const Picture picture = decode(fs::path(ZL_RESOURCES_DIR) / "cache" / "1.png");
        auto shows_still = [&](const Picture& p) { return mean_abs_diff(p, picture) < 8; };
        auto shows_clip = [&](const Picture& p) { return p.mean() > 20 && mean_abs_diff(p, picture) > 20; };
        if (!wait_for_screen(run.screen("TFT0301"), shows_still)) return "the still picture never showed";
        if (!wait_for_screen(run.screen("TFT0302"), shows_clip)) return "the clip never showed";

        // The page hangs for good; the user keeps pressing a key on the dead window.
        if (!run.ask("window.__zlHang()", [](const Json& v) { return v == "hanging"; }))
          return "the page script would not hang";
        const auto hung_at = std::chrono::system_clock::now();
        const size_t still0 = frames_in_log(run.log, "TFT0301"), clip0 = frames_in_log(run.log, "TFT0302");
        // Events meant for the hung page: more than go out unanswered.
        for (int i = 0; i < 1000; ++i) (void)run.app->emit("zl-test-ping", Json(i));
        std::atomic<bool> back{false};
        size_t still_ended = 0, clip_ended = 0;
        std::thread user([&] {
          bool counted = false;
          while (!back) {
            run.app->run_on_main(press_shift);
            if (!counted && logged(ending).first) {
              // What the screens got while the page was hung.
              still_ended = frames_in_log(run.log, "TFT0301");
              clip_ended = frames_in_log(run.log, "TFT0302");
              counted = true;
            }
            std::this_thread::sleep_for(1s);
          }
        });
        // Back on its route and the same screen's page, in a fresh page (the
        // hung one would answer "hung ..." in its last half second).
        const bool returned = run.ask(where, [&](const Json& v) { return v == here; }) ||
                              run.ask(where, [&](const Json& v) { return v == here; });
        back = true;
        user.join();
        if (!returned) return "the page never came back on the screen's page";
        const auto returned_at = std::chrono::system_clock::now();
        const auto [seen_unresponsive, n_unresponsive] = logged(unresponsive);
        const auto [ended_at, n_ended] = logged(ending);
        if (!seen_unresponsive || n_unresponsive != 1) return "the unresponsive page was not logged once";
        if (!ended_at || n_ended != 1) return "the hung web process was not ended once";
        if (!run.ask("window.__zlHang()", [](const Json& v) { return v == "hung before"; }))
          return "the reloaded page is not the window's session";
        // Events reach the reloaded page again.
        (void)run.window->eval("window.__ZEPHYRLINE_IPC__.listen('zl-test-ping',p=>{window.__zlPing=p})");
        bool pinged = false;
        for (int i = 0; i < 3 && !pinged; ++i) {
          (void)run.app->emit("zl-test-ping", Json(4242));
          pinged = run.ask("window.__zlPing||0", [](const Json& v) { return v == 4242; });
        }
        if (!pinged) return "events no longer reach the reloaded page";

        // The screens kept their themes throughout, and keep them.
        if (still_ended <= still0 || clip_ended <= clip0)
          return "a screen got no frames while the page hung: " + std::to_string(still_ended - still0) +
                 " still, " + std::to_string(clip_ended - clip0) + " clip";
        if (!wait_for_screen(run.screen("TFT0301"), shows_still)) return "the still picture left TFT0301";
        auto lit = wait_for_screen(run.screen("TFT0302"), shows_clip);
        if (!lit || !wait_for_screen(run.screen("TFT0302"),
                                     [&](const Picture& p) { return mean_abs_diff(p, *lit) > 3; }))
          return "the clip stopped on TFT0302";

        auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
        char figure[512];
        std::snprintf(figure, sizeof figure,
                      "start: screen's page connected after %d ms, the page's longest pause %d ms; hang: "
                      "unresponsive after %lld ms, ended after %lld ms, back on the screen's page after %lld "
                      "ms; frames while hung: %zu still, %zu clip",
                      start.value("connectedAt", 0), start.value("pause", 0),
                      static_cast<long long>(ms(*seen_unresponsive - hung_at)),
                      static_cast<long long>(ms(*ended_at - hung_at)),
                      static_cast<long long>(ms(returned_at - hung_at)), still_ended - still0,
                      clip_ended - clip0);
        run.note(figure);
        run.screenshot("back");
        return "";
      },
      [](DesktopConfig& config) {
        config.page_scripts = {HANG_PAGE_SCRIPT};
        wire_recovery(config);
      });
  reset_webview_recovery_for_test();
}

// The page script of the untouched hang: the first page of the window's
// session spins for good half a second after the test asks it to (the
// reloaded page answers that it spun before).
const char* const SPIN_PAGE_SCRIPT = R"JS((function () {
  if (location.protocol !== 'zl:') return;
  window.__zlSpin = function () {
    if (window.__zlSpinAt) return window.__zlSpinAt;
    if (sessionStorage.getItem('zl-test-spun')) return 0;
    sessionStorage.setItem('zl-test-spun', '1');
    window.__zlSpinAt = Date.now() + 500;
    setTimeout(function () { for (;;) {} }, 500);
    return window.__zlSpinAt;
  };
})();)JS";

// Nobody touches the window: no key, no click, so the web view never looks
// at its process. The application's own sign-of-life call finds the hang,
// and the page loads again on its route.
TEST(DesktopWindowRecovery, AnUntouchedHungPageComesBackByItself) {
  RecoveryLog recovery;
  run_window(
      "zl-window-spin", "[]",
      [&](WindowRun& run) -> std::string {
        const std::string go =
            "(()=>{if(location.hash!=='#/setting')location.hash='#/setting';"
            "return !!document.querySelector('[data-page=\"settingPage\"]')})()";
        if (!run.ask(go, [&](const Json& v) { return v == true; }))
          return "the settings page never showed in the first page";
        // The hang begins when the test says so, with the page on its route.
        Json spin_at;
        if (!run.ask("window.__zlSpin()", [&](const Json& v) {
              spin_at = v;
              return v.is_number() && v.get<double>() > 0;
            }))
          return "the first page would not spin";
        // A fresh page (no spin of its own) on the same route, and when it began to load.
        const std::string where =
            "(()=>(window.__zlSpinAt?'old':'new')+'|'+location.hash+'|'+"
            "!!document.querySelector('[data-page=\"settingPage\"]')+'|'+Math.round(performance.timeOrigin))("
            ")";
        Json back;
        auto is_back = [&](const Json& v) {
          back = v;
          return v.is_string() && v.get<std::string>().starts_with("new|#/setting|true|");
        };
        if (!run.ask(where, is_back) && !run.ask(where, is_back))
          return "the page never came back on its route";
        const auto returned_at = std::chrono::system_clock::now();

        const auto spun = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(static_cast<long long>(spin_at.get<double>())));
        const auto reloaded = std::chrono::system_clock::time_point(
            std::chrono::milliseconds(std::stoll(back.get<std::string>().substr(19))));
        const auto [unresponsive_at, n_unresponsive] = recovery.logged(UNRESPONSIVE_LINE);
        const auto [ended_at, n_ended] = recovery.logged(ENDING_LINE);
        if (!unresponsive_at || n_unresponsive != 1) return "the unresponsive page was not logged once";
        if (!ended_at || n_ended != 1) return "the hung web process was not ended once";
        if (recovery.logged("sign-of-life call unanswered").second != 1)
          return "the hang was not found by the page's sign of life";
        auto ms = [](auto d) {
          return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        // The bar: the page loads again within 40 s of the block.
        if (reloaded - spun > 40s)
          return "the page began loading again only " + std::to_string(ms(reloaded - spun)) +
                 " ms after it hung";
        char figure[256];
        std::snprintf(figure, sizeof figure,
                      "untouched hang: ended after %lld ms, loading again after %lld ms, back on its route "
                      "after %lld ms",
                      ms(*ended_at - spun), ms(reloaded - spun), ms(returned_at - spun));
        run.note(figure);
        // The software renderer of a virtual display paints a little later.
        std::this_thread::sleep_for(1500ms);
        run.screenshot("back");
        return "";
      },
      [](DesktopConfig& config) {
        config.page_scripts = {SPIN_PAGE_SCRIPT};
        wire_recovery(config);
      });
  reset_webview_recovery_for_test();
}

// A grabbed frame of the screen, judged: its share of near-black cells
// inside the window's box, and the mean grey inside the preview's box.
struct FrameLook {
  double black = 1;
  double box_mean = 0;
};

FrameLook judge_frame(const test::CellFrame& f, int cols, const test::CellBox& window,
                      const test::CellBox& box) {
  auto grey = [&](int col, int row) {
    return f.grey[static_cast<size_t>(row) * static_cast<size_t>(cols) + col];
  };
  size_t black = 0;
  for (int r = window.row; r < window.row + window.rows; ++r)
    for (int c = window.col; c < window.col + window.cols; ++c) black += grey(c, r) <= 6;
  double sum = 0;
  for (int r = box.row; r < box.row + box.rows; ++r)
    for (int c = box.col; c < box.col + box.cols; ++c) sum += grey(c, r);
  return {static_cast<double>(black) / static_cast<double>(window.cols * window.rows),
          sum / static_cast<double>(box.cols * box.rows)};
}

// The page script of the killed screen's page: what the page shows, as it
// changes, from the start of every page (the reloaded one's too).
const char* const STATES_PAGE_SCRIPT = R"JS((function () {
  if (location.protocol !== 'zl:') return;
  var states = (window.__zlStates = []);
  var last = '';
  setInterval(function () {
    var panel = document.querySelector('[data-panel="tft-device"]');
    var layer = panel && panel.querySelector('[data-testid="preview-loading"]');
    var now = (panel ? 'panel' : document.querySelector('.device-page__empty') ? 'empty' : 'other') +
      (layer ? ' ' + layer.dataset.stage : '');
    if (now !== last) states.push({ t: Date.now(), state: (last = now) });
  }, 10);
})();)JS";

// The web process of a screen's page playing a clip (converted long
// before) is killed: from then until the page is back, the window never
// turns black, the preview never stands empty (the empty page, a blank
// box), and the page never says it converts the clip. The window keeps
// what it showed until the page is back.
TEST(DesktopWindowRecovery, AKilledScreensPageComesBackAsItWas) {
  RecoveryLog recovery;
  run_window(
      "zl-window-killed",
      R"([{"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0301","rgb888Bgr":true}])",
      [&](WindowRun& run) -> std::string {
        const std::string clip =
            R"({"version":1,"themes":[{"id":"clip","fileName":"640x480px01.mp4","custom":false,"widgets":[]}],)"
            R"("activeThemeId":"clip","activeFileName":"640x480px01.mp4","brightness":85,"rotate":0})";
        if (!run.ask(seed_script("TFT0301", clip, "location.hash='#/diyScreen';"),
                     [](const Json& v) { return v == "seeded"; }))
          return "the page never answered";
        if (!open_screen_page(run)) return "the screen's page never opened";
        // The page playing the screen's clip, and which page it is.
        const std::string where =
            "(()=>{const p=document.querySelector('[data-panel=\"tft-device\"]');"
            "const c=p&&p.querySelector('canvas.device-preview__crop-plane');"
            "return "
            "(window.__zlOld?'old':'new')+'|'+(p?.dataset.connected||'')+'|'+(c&&c.clipTime>0?'playing':'')})"
            "()";
        if (!run.ask(where, [](const Json& v) { return v == "new|1|playing"; }))
          return "the clip never played on the screen's page";
        Json rect;
        if (!run.ask("(()=>{const r=document.querySelector('[data-panel=\"tft-device\"] "
                     ".device-preview__box').getBoundingClientRect();window.__zlOld=1;"
                     "return [r.x,r.y,r.width,r.height].map(Math.round)})()",
                     [&](const Json& v) {
                       rect = v;
                       return v.is_array() && v.size() == 4 && v[2].get<int>() > 100;
                     }))
          return "no preview box";
        // The screen's frames from before the kill on, ten a second.
        test::ScreenFrames grab(run.x->display(), {0, 0, 1920, 1080}, 10);
        if (!grab.error().empty() || !grab.wait_for_count(1, 60s))
          return "ffmpeg grabbed no frame " + grab.error();
        const auto killed_at = std::chrono::system_clock::now();
        for (pid_t pid : web_processes()) ::kill(pid, SIGKILL);
        const bool back = run.ask(where, [](const Json& v) { return v == "new|1|playing"; }) ||
                          run.ask(where, [](const Json& v) { return v == "new|1|playing"; });
        const auto back_at = std::chrono::system_clock::now();
        // Ten frames more once the window let go of the old picture.
        for (int i = 0; i < 600 && !recovery.logged(SHOWN_AGAIN_LINE).first; ++i)
          std::this_thread::sleep_for(100ms);
        const auto uncovered = recovery.logged(SHOWN_AGAIN_LINE).first;
        grab.wait_for_count(grab.count() + 10, 60s);
        const std::vector<test::CellFrame> frames = grab.stop();
        if (!back) return "the page never came back playing the clip";

        Json states;
        if (!run.ask("window.__zlStates", [&](const Json& v) {
              states = v;
              return v.is_array();
            }))
          return "the page's states could not be read";
        for (const Json& s : states)
          if (s["state"].get<std::string>().ends_with("converting"))
            return "the reloaded page said it converts the clip: " + states.dump();

        auto ms = [&](auto t) {
          return static_cast<long long>(
              std::chrono::duration_cast<std::chrono::milliseconds>(t - killed_at).count());
        };
        const double killed_ms = static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(killed_at.time_since_epoch()).count());
        // The window on the server's black root, and the preview's box in it (a cell in from its edges).
        const test::CellBox window = test::painted_box(frames.front(), grab.cols(), 3);
        const auto cell = [](const Json& v) { return v.get<int>() / test::FRAME_CELL; };
        const test::CellBox box{window.col + cell(rect[0]) + 1, window.row + cell(rect[1]) + 1,
                                cell(rect[2]) - 2, cell(rect[3]) - 2};
        if (window.cols < 100 || box.empty()) return "no window in the frame before the kill";
        const double before = judge_frame(frames.front(), grab.cols(), window, box).box_mean;
        double darkest_box = 255;
        size_t judged = 0;
        for (const test::CellFrame& f : frames) {
          if (f.at_ms < killed_ms) continue;
          ++judged;
          const FrameLook look = judge_frame(f, grab.cols(), window, box);
          const auto after =
              std::to_string(static_cast<long long>(f.at_ms - killed_ms)) + " ms after the kill";
          if (look.black > 0.9) return "the window was black " + after;
          if (look.box_mean < 50)
            return "the preview showed no picture " + after + " (mean grey " + std::to_string(look.box_mean) +
                   "; the page: " + states.dump() + ")";
          darkest_box = std::min(darkest_box, look.box_mean);
        }
        if (judged < 10) return "too few frames after the kill";
        if (!uncovered) return "the window never let go of the ended page's picture";
        char figure[256];
        std::snprintf(
            figure, sizeof figure,
            "killed: back playing after %lld ms, the old picture let go of after %lld ms; %zu frames, "
            "none black, the preview's darkest %.0f (before %.0f)",
            ms(back_at), ms(*uncovered), judged, darkest_box, before);
        run.note(figure);
        run.screenshot("back");
        return "";
      },
      [](DesktopConfig& config) {
        config.page_scripts = {STATES_PAGE_SCRIPT};
        wire_recovery(config);
      });
  reset_webview_recovery_for_test();
}

}  // namespace
}  // namespace zl
