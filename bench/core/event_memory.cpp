// The web process's memory under a stream of back-end events: the real
// window and web view under a private X server, the page at rest on its
// first view, and events the shape of a playing screen's position reports
// sent as fast as RATE a second. Three roads, each in an application of its
// own: the application's event road, for comparison a script of its own per
// event (how events used to reach the page), and the event road to a page
// that hangs for good before the events start (no recovery ends it here):
// what waits for it must stay bounded. Reports the web
// process's resident memory before, every 10,000 events and after, the
// application's before and after, and each one's growth per 10,000 events.
//
//   event_memory [events] [rate]     events per road (40,000), a second (200)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/processes.h"
#include "support/window_bench.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int LOAD_SECONDS = 8;
constexpr int SETTLE_SECONDS = 5;
constexpr long STEP = 10'000;
const char* const EVENT = "bench-position";
const char* const ROADS[] = {"event road", "a script per event", "event road, page hung"};

zl::Json position(long n) {
  return zl::Json{{"serialNumber", "USB\\VID_5AD2&PID_4010\\BENCH"},
                  {"generation", 3},
                  {"frameIndex", n},
                  {"fps", 24},
                  {"mediaSec", static_cast<double>(n) / 7.0}};
}

int one_road(int road, long events, int rate) {
  return zl::bench::run_window_road(
      "event_memory", LOAD_SECONDS, nullptr, [road, events, rate](zl::AppHandlePtr app) {
        const int web = zl::bench::web_process();
        auto window = app->get_window("main");
        const int self = static_cast<int>(::getpid());
        if (road == 2 && window) {
          (void)window->eval("setTimeout(function () { for (;;) {} }, 0);");
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const auto mib = [](int pid) { return static_cast<double>(zl::bench::rss_kib(pid)) / 1024.0; };
        const double before = mib(web);
        const double app_before = mib(self);
        std::string line = fmt::format("{}: web process {:.1f} MiB", ROADS[road], before);
        const auto period = std::chrono::microseconds(1'000'000 / rate);
        auto next = std::chrono::steady_clock::now();
        for (long n = 1; n <= events; ++n) {
          const zl::Json payload = position(n);
          if (road != 1) {
            (void)app->emit(EVENT, payload);
          } else if (window) {
            (void)window->eval(
                fmt::format("window.__ZEPHYRLINE_IPC__&&window.__ZEPHYRLINE_IPC__.dispatch({},{});",
                            zl::to_json_text(zl::Json(EVENT)), zl::to_json_text(payload)));
          }
          if (n % STEP == 0) line += fmt::format(", {:.1f} after {}k", mib(web), n / 1000);
          next += period;
          std::this_thread::sleep_until(next);
        }
        std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
        const double after = mib(web);
        const double app_after = mib(self);
        const auto per_step = [events](double mib) {
          return mib * STEP / static_cast<double>(std::max(events, 1L));
        };
        std::printf("%s, %.1f at rest (%+.2f MiB per 10,000 events); application %.1f -> %.1f MiB (%+.2f)\n",
                    line.c_str(), after, per_step(after - before), app_before, app_after,
                    per_step(app_after - app_before));
        std::fflush(stdout);
        app->exit(0);
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 4 && std::string(argv[1]) == "--one") {
    const int code = one_road(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]));
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const long events = argc > 1 ? std::max(1000L, std::atol(argv[1])) : 40'000;
  const int rate = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 1000) : 200;
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "event_memory: %s\n", x.error().c_str());
    return 1;
  }
  for (int road = 0; road < 3; ++road) {
    if (!zl::bench::run_in_fresh_home(
            "event_memory", {"--one", std::to_string(road), std::to_string(events), std::to_string(rate)},
            std::chrono::seconds(LOAD_SECONDS + SETTLE_SECONDS + events / rate * 2 + 60)))
      std::fprintf(stderr, "event_memory: %s failed\n", ROADS[road]);
  }
  return 0;
}
