// What the window benches share: each runs the real application, window and
// all, once per road, in a process of its own with an empty home folder (the
// page's storage, settings and caches start afresh), on an install folder
// of its own that is removed afterwards.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/spawn.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "system/install_paths.h"

namespace zl::bench {

// Runs this program again with args, in a home folder of its own, and
// prints what it printed; false when it failed or ran past the timeout.
inline bool run_in_fresh_home(const std::string& bench, std::vector<std::string> args,
                              std::chrono::seconds timeout) {
  std::string home = "/tmp/zl_" + bench + "_home_XXXXXX";
  if (::mkdtemp(home.data()) == nullptr) return false;
  SpawnOptions opts;
  opts.program = "/proc/self/exe";
  opts.args = std::move(args);
  opts.env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/c", "XDG_DATA_HOME=" + home + "/d",
              "XDG_CACHE_HOME=" + home + "/k"};
  opts.capture_stderr = false;
  opts.timeout = timeout;
  auto out = run_process(opts);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (out) {
    std::fputs(out->stdout_data.c_str(), stdout);
    std::fflush(stdout);
  }
  return out && out->success();
}

// A file of size_mb MiB that reads as a clip by its first bytes (what the
// import and the asset road look at), then a pattern the disk cannot leave
// out.
inline void write_clip_shaped_file(const std::filesystem::path& path, long size_mb) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  const char head[] =
      "\0\0\0\x20"
      "ftypisom";
  std::copy(head, head + 12, block.begin());
  for (long mb = 0; mb < size_mb; ++mb) {
    for (std::size_t i = 12; i < block.size(); i += 8)
      block[i] = static_cast<char>(mb + static_cast<long>(i));
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::fill(block.begin(), block.begin() + 12, 'x');
  }
}

// The command table, and what a bench adds to it and to the window.
struct WindowBench {
  AppContext context = build_app_context(&embedded_asset_table());
  IpcRouter router;
  DesktopConfig config;
  // The running application, once the window is up.
  AppHandlePtr app;
};

// One road: the application on a fresh install folder; prepare(install,
// bench) lays out the folder and adds the bench's commands and settings;
// once the page has had load_seconds to load, road(app) runs on a thread of
// its own (it ends the application when done). Answers the exit code.
inline int run_window_road(const std::string& bench_name, int load_seconds,
                           const std::function<void(const std::filesystem::path&, WindowBench&)>& prepare,
                           std::function<void(AppHandlePtr)> road) {
  std::string pattern = "/tmp/zl_" + bench_name + "_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const std::filesystem::path install = pattern;
  // Lives as long as the process: detached threads outlive the window.
  static auto* bench = new WindowBench;
  bench->router.set_command_handler(dispatch_command);
  bench->config.context = &bench->context;
  bench->config.router = &bench->router;
  bench->config.single_instance = false;
  if (prepare) prepare(install, *bench);
  set_install_dir_override(install);
  auto setup = std::move(bench->config.setup);
  bench->config.setup = [setup, load_seconds, road = std::move(road)](AppHandlePtr app) {
    bench->app = app;
    if (setup) setup(app);
    std::thread([app, load_seconds, road] {
      std::this_thread::sleep_for(std::chrono::seconds(load_seconds));
      road(app);
    }).detach();
  };
  const int code = run_desktop_app(std::move(bench->config));
  std::error_code ec;
  std::filesystem::remove_all(install, ec);
  return code;
}

}  // namespace zl::bench
