// Start to first paint and to the hardware monitor's first readings: the
// real application (set-up hook, sensor thread, device managers) under a
// private X server, each run a fresh process with a fresh home and install
// folder, as a user starting it would meet it.
//
// A page script reports what the page does: its first contentful paint (the
// web engine's paint timing), and the frame after the first sensor answer
// reached a mounted hardware monitor page. Times are taken from the moment
// the process was spawned. Also reported: the CPU time the application and
// its web-view processes spent up to the first paint.
//
//   first_paint [runs] [--detail] [--log DIR] [--language CODE]
//     runs      runs (10)
//     --detail  each run's road: web process started, page requested,
//               main script in, scripts run, root view mounted, painted,
//               first sensor answer, readings shown
//     --log DIR keeps each run's application log as DIR/run-N.log
//     --language CODE  starts with CODE stored as the language (the first
//               start has none stored: zh-Hans)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "support/build_tree.h"
#include "support/processes.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr auto RUN_TIMEOUT = std::chrono::seconds(60);
const char* const MARK_COMMAND = "zl_bench_mark";

// Runs before the page's own scripts. Every mark carries its wall-clock time
// in epoch milliseconds, which the application turns into time since spawn.
const char* const PAGE_SCRIPT = R"JS((() => {
  const base = window.__ZEPHYRLINE_IPC__ && window.__ZEPHYRLINE_IPC__.base;
  if (!base) return;
  const realFetch = window.fetch.bind(window);
  const epoch = (t) => performance.timeOrigin + t;
  const mark = (name, at, extra) =>
    realFetch(base + 'zl_bench_mark', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(Object.assign({ name, at }, extra || {})),
    }).catch(() => {});
  mark('page', epoch(0));

  let painted = false;
  const paintSeen = (at) => {
    if (painted) return;
    painted = true;
    mark('paint', at);
  };
  if ((PerformanceObserver.supportedEntryTypes || []).includes('paint')) {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (e.name === 'first-contentful-paint') paintSeen(epoch(e.startTime));
    }).observe({ type: 'paint', buffered: true });
  }
  // The root view's first element; without paint timing, the frame after it.
  const mounted = new MutationObserver(() => {
    const root = document.getElementById('app');
    if (!root || !root.firstElementChild) return;
    mounted.disconnect();
    mark('mount', epoch(performance.now()));
    if (!(PerformanceObserver.supportedEntryTypes || []).includes('paint'))
      requestAnimationFrame(() => setTimeout(() => paintSeen(epoch(performance.now())), 0));
  });
  mounted.observe(document, { childList: true, subtree: true });

  document.addEventListener('DOMContentLoaded', () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const scripts = performance.getEntriesByType('resource').filter((e) => /\.js$/.test(e.name));
    const lastScript = scripts.reduce((m, e) => Math.max(m, e.responseEnd), 0);
    mark('html', epoch(nav ? nav.responseEnd : 0));
    if (lastScript) mark('scripts', epoch(lastScript), { count: scripts.length });
    mark('ran', epoch(performance.now()));
  });

  // The first sensor answer, then the frame that shows it on the monitor page.
  // Each command call until then is noted (name, start, end) for the road.
  let answered = false;
  const calls = [];
  window.fetch = async (input, init) => {
    const url = typeof input === 'string' ? input : input.url;
    const started = performance.now();
    const res = await realFetch(input, init);
    if (!answered && url.startsWith(base)) calls.push([decodeURIComponent(url.slice(base.length)), epoch(started), epoch(performance.now())]);
    if (!answered && res.ok && /\/get_hardware_sensor_data$/.test(url)) {
      answered = true;
      mark('sensors', epoch(performance.now()));
      const shown = () => {
        if (!document.querySelector('[data-page="hardwareMonitor"]')) return requestAnimationFrame(shown);
        requestAnimationFrame(() =>
          setTimeout(() => {
            mark('calls', 0, { calls });
            mark('readings', epoch(performance.now()));
          }, 0),
        );
      };
      shown();
    }
    return res;
  };
})();)JS";

double epoch_ms_now() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Field 22 of /proc/<pid>/stat: start time in clock ticks since boot.
long long start_ticks(int pid) {
  const auto f = zl::bench::stat_fields(pid);
  return f.size() > 19 ? std::atoll(f[19].c_str()) : 0;
}

// CPU milliseconds of a process's main thread (its scheduler's own count,
// finer than the clock ticks of stat); -1 when it is gone.
double main_thread_cpu_ms(int pid) {
  const std::string stat = zl::bench::proc_file(pid, "schedstat");
  return stat.empty() ? -1 : std::atof(stat.c_str()) / 1e6;
}

// CPU milliseconds of this process and every process it started.
double cpu_ms_of_tree() {
  long long ticks = zl::bench::ticks(static_cast<int>(::getpid()));
  for (int pid : zl::bench::descendants()) ticks += zl::bench::ticks(pid);
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child: the application itself, reporting each mark on standard output
// as "<name> <ms since spawn> [cpu <ms>]", and leaving once the readings show.
int one_run(char* argv0, const fs::path& install, double spawned_at) {
  zl::set_install_dir_override(install);
  static double spawned = spawned_at;
  static std::mutex lock;
  static std::map<std::string, double> seen;
  char* args[] = {argv0, nullptr};
  return zl::run_application(1, args, [](zl::DesktopConfig& config) {
    config.single_instance = false;
    config.page_scripts.push_back(PAGE_SCRIPT);
    config.router->register_extra_command(MARK_COMMAND, [](zl::Invocation&& inv) {
      const std::string name = inv.args.value("name", "");
      const double at = inv.args.value("at", 0.0) - spawned;
      std::string line = fmt::format("{} {:.1f}", name, at);
      if (name == "paint") {
        line += fmt::format(" cpu {:.0f}", cpu_ms_of_tree());
        const int web = zl::bench::web_process();
        const long long self = start_ticks(static_cast<int>(::getpid()));
        if (web && self)
          std::printf("webprocess %.1f\n", static_cast<double>(start_ticks(web) - self) * 1000.0 /
                                               static_cast<double>(::sysconf(_SC_CLK_TCK)));
      }
      if (name == "scripts") line += fmt::format(" count {}", inv.args.value("count", 0));
      // What the page's thread had spent by then: less swayed by a busy machine than the clock.
      if (const int web = zl::bench::web_process())
        std::printf("webcpu %s %.0f\n", name.c_str(), main_thread_cpu_ms(web));
      if (name == "calls") {
        // One line per command call before the readings: "call <name> <start> <end>".
        if (inv.args.contains("calls") && inv.args["calls"].is_array())
          for (const auto& c : inv.args["calls"])
            if (c.is_array() && c.size() == 3 && c[0].is_string() && c[1].is_number() && c[2].is_number())
              std::printf("call %s %.0f %.0f\n", c[0].get<std::string>().c_str(),
                          c[1].get<double>() - spawned, c[2].get<double>() - spawned);
        if (inv.resolver) inv.resolver->resolve(zl::Json(nullptr));
        return;
      }
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      bool done = false;
      {
        std::lock_guard g(lock);
        seen[name] = at;
        done = seen.count("paint") && seen.count("readings");
      }
      if (inv.resolver) inv.resolver->resolve(zl::Json(nullptr));
      if (done && inv.app) inv.app->exit(0);
    });
  });
}

struct Run {
  std::map<std::string, double> marks;
  std::map<std::string, double> web_cpu;  // the page thread's CPU at each mark
  std::vector<std::string> calls;
  double cpu = -1;
};

Run parse(const std::string& out) {
  Run run;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    char name[32] = {};
    double ms = 0;
    if (line.rfind("webcpu ", 0) == 0) {
      char mark[32] = {};
      double ms = 0;
      if (std::sscanf(line.c_str() + 7, "%31s %lf", mark, &ms) == 2) run.web_cpu[mark] = ms;
      continue;
    }
    if (line.rfind("call ", 0) == 0) {
      run.calls.push_back(line.substr(5));
      continue;
    }
    if (std::sscanf(line.c_str(), "%31s %lf", name, &ms) == 2) run.marks[name] = ms;
    if (const auto c = line.find(" cpu "); c != std::string::npos) run.cpu = std::atof(line.c_str() + c + 5);
  }
  return run;
}

void summary(const char* what, std::vector<double> v) {
  if (v.empty()) {
    std::printf("%s: no run got there\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  std::printf("%s: min %.0f, median %.0f, max %.0f ms over %zu runs\n", what, v.front(), v[v.size() / 2],
              v.back(), v.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const int code = one_run(argv[0], argv[2], std::atof(argv[3]));
    std::fflush(nullptr);
    std::_Exit(code);
  }
  int runs = 10;
  bool detail = false;
  std::optional<fs::path> log_dir;
  std::optional<std::string> language;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--detail") {
      detail = true;
    } else if (a == "--log" && i + 1 < argc) {
      log_dir = argv[++i];
      fs::create_directories(*log_dir);
    } else if (a == "--language" && i + 1 < argc) {
      language = argv[++i];
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  const auto resources = zl::bench::above_program("resources/HWINFO");
  if (!resources) {
    std::fprintf(stderr, "first_paint: no resources/HWINFO above the program\n");
    return 1;
  }
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "first_paint: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<double> paint, readings, cpu;
  for (int i = 1; i <= runs; ++i) {
    // A first start: an empty home and an install folder holding only what
    // ships (the sensor library and the rest of resources/).
    char pattern[] = "/tmp/zl_first_paint_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    const fs::path home = pattern;
    fs::create_directories(home / "install");
    fs::create_directory_symlink(resources->parent_path(), home / "install" / "resources");
    if (language) {
      const zl::Json config{{"Language", *language}, {"ProcessPriority", "high"}, {"StartMinimized", false}};
      if (auto written = zl::atomic_write_file(home / "install" / "config.json", config.dump()); !written) {
        std::fprintf(stderr, "first_paint: %s\n", written.error().c_str());
        return 1;
      }
    }
    // The window and tray icons ship beside resources/.
    if (const fs::path icons = resources->parent_path().parent_path() / "icons"; fs::is_directory(icons))
      fs::create_directory_symlink(icons, home / "install" / "icons");
    zl::SpawnOptions opts;
    opts.program = exe;
    opts.args = {"--one", (home / "install").string(), fmt::format("{:.3f}", epoch_ms_now())};
    opts.env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "c").string(),
                "XDG_DATA_HOME=" + (home / "d").string(), "XDG_CACHE_HOME=" + (home / "k").string()};
    opts.timeout = RUN_TIMEOUT;
    auto out = zl::run_process(opts);
    std::error_code ec;
    fs::remove_all(home, ec);
    if (!out) {
      std::fprintf(stderr, "run %d: %s\n", i, out.error().c_str());
      continue;
    }
    if (log_dir) (void)zl::atomic_write_file(*log_dir / fmt::format("run-{}.log", i), out->stderr_data);
    const Run run = parse(out->stdout_data);
    const auto get = [&](const char* name) -> std::optional<double> {
      auto it = run.marks.find(name);
      return it == run.marks.end() ? std::nullopt : std::optional<double>(it->second);
    };
    const auto p = get("paint");
    const auto r = get("readings");
    if (p) paint.push_back(*p);
    if (r) readings.push_back(*r);
    if (p && run.cpu >= 0) cpu.push_back(run.cpu);
    const auto show = [](std::optional<double> v) {
      return v ? fmt::format("{:.0f} ms", *v) : std::string("-");
    };
    std::printf("run %d: first paint %s, readings %s, CPU to first paint %s%s\n", i, show(p).c_str(),
                show(r).c_str(), run.cpu >= 0 ? fmt::format("{:.0f} ms", run.cpu).c_str() : "-",
                out->timed_out ? " (timed out)" : "");
    if (detail) {
      std::string road = "  ";
      for (const char* name :
           {"webprocess", "page", "html", "scripts", "ran", "mount", "paint", "sensors", "readings"})
        if (auto v = get(name)) road += fmt::format(" {} {:.0f}", name, *v);
      std::printf("%s\n", road.c_str());
      std::string cpu = "   page thread CPU at";
      for (const char* name : {"page", "html", "ran", "mount", "paint", "sensors", "readings"})
        if (auto it = run.web_cpu.find(name); it != run.web_cpu.end())
          cpu += fmt::format(" {} {:.0f}", name, it->second);
      if (!run.web_cpu.empty()) std::printf("%s\n", cpu.c_str());
      for (const auto& c : run.calls) std::printf("    %s\n", c.c_str());
    }
    std::fflush(stdout);
  }
  summary("first paint", paint);
  summary("monitor readings", readings);
  summary("CPU to first paint (application and web view)", cpu);
  return paint.empty() ? 1 : 0;
}
