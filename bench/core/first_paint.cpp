// Start to first paint of the main window under a private X server: the
// time from process start until the mounted page makes its first command
// call (it calls get_install_dir right after its first render).
//
//   first_paint [runs]       prints each run and the median, in ms
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace {

using Clock = std::chrono::steady_clock;

int one_run(Clock::time_point start) {
  static zl::AppContext context = zl::build_app_context(&zl::embedded_asset_table());
  static zl::IpcRouter router;
  static Clock::time_point t0 = start;
  router.set_command_handler([](zl::Invocation&& inv) {
    if (inv.command == "get_install_dir") {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::printf("%.1f\n", ms);
      std::fflush(stdout);
      if (inv.app) inv.app->exit(0);
    }
    return zl::dispatch_command(std::move(inv));
  });
  zl::DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  return zl::run_desktop_app(std::move(config));
}

}  // namespace

int main(int argc, char** argv) {
  const auto start = Clock::now();
  if (argc > 1 && std::string(argv[1]) == "--one") return one_run(start);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "first_paint: %s\n", x.error().c_str());
    return 1;
  }
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    zl::SpawnOptions opts;
    opts.program = "/proc/self/exe";
    opts.args = {"--one"};
    opts.timeout = std::chrono::seconds(60);
    auto out = zl::run_process(opts);
    if (!out || !out->success()) {
      std::fprintf(stderr, "run %d failed\n", i);
      continue;
    }
    double ms = std::atof(out->stdout_data.c_str());
    times.push_back(ms);
    std::printf("run %d: %.1f ms\n", i + 1, ms);
  }
  if (times.empty()) return 1;
  std::sort(times.begin(), times.end());
  std::printf("first paint median: %.1f ms over %zu runs\n", times[times.size() / 2], times.size());
  return 0;
}
