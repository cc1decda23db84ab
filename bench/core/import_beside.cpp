// A large import beside the page's other calls, in the real window under a
// private X server: the page imports a clip of SIZE MB (tft_import_theme_asset)
// and, while it copies, calls get_install_dir every 50 ms and counts its own
// animation frames. Two roads, each in an application of its own: the import
// as the command table serves it, and, for comparison, the same import served
// on the event loop (how it used to run). Reports per road the import's time,
// how long each get_install_dir took to answer (median and longest) and the
// longest gap between two animation frames of the page.
//
//   import_beside [size_mb]     the clip's size (600)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "core/lib_commands.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/window_bench.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int LOAD_SECONDS = 8;
const char* const ROADS[] = {"as served now", "on the event loop"};
const char* const IMPORT_ON_LOOP = "zl_bench_import_on_loop";

// The page's side: the import, and beside it the pings and a frame counter;
// the figures go back through a command of the bench's own.
std::string page_script(const std::string& command, const std::string& source) {
  return fmt::format(R"JS((async () => {{
  const base = window.__ZEPHYRLINE_IPC__.base
  const call = (cmd, args) =>
    fetch(base + cmd, {{ method: 'POST', headers: {{ 'Content-Type': 'application/json' }}, body: JSON.stringify(args ?? {{}}) }})
      .then(async (r) => ({{ status: r.status, text: await r.text() }}))
  let running = true
  let last = performance.now()
  let longestFrameGap = 0
  const tick = (t) => {{
    longestFrameGap = Math.max(longestFrameGap, t - last)
    last = t
    if (running) requestAnimationFrame(tick)
  }}
  requestAnimationFrame(tick)
  const pings = []
  const started = performance.now()
  let done = false
  const imported = call({}, {{ sourcePath: {} }}).finally(() => (done = true))
  while (!done) {{
    const sent = performance.now()
    await call('get_install_dir')
    pings.push(performance.now() - sent)
    await new Promise((r) => setTimeout(r, 50))
  }}
  const answer = await imported
  const importMs = performance.now() - started
  running = false
  await call('zl_bench_report', {{ importMs, answer, pings, longestFrameGap }})
}})())JS",
                     zl::to_json_text(zl::Json(command)), zl::to_json_text(zl::Json(source)));
}

int one_road(int road, const std::string& source) {
  return zl::bench::run_window_road(
      "import_beside", LOAD_SECONDS,
      [road](const fs::path&, zl::bench::WindowBench& bench) {
        // The import on the thread that serves every call, as it was.
        bench.router.register_extra_command(IMPORT_ON_LOOP, [](zl::Invocation&& inv) {
          inv.command = "tft_import_theme_asset";
          zl::find_command(inv.command)->run(std::move(inv));
        });
        bench.router.register_extra_command("zl_bench_report", [road, &bench](zl::Invocation&& inv) {
          const zl::Json& r = inv.args;
          std::vector<double> pings;
          for (const auto& p : r["pings"]) pings.push_back(p.get<double>());
          std::sort(pings.begin(), pings.end());
          const double median = pings.empty() ? 0 : pings[pings.size() / 2];
          const double longest = pings.empty() ? 0 : pings.back();
          const zl::Json& answer = r["answer"];
          std::printf(
              "%s: import %.0f ms (%s); get_install_dir %zu calls, median %.1f ms, longest %.1f ms; "
              "longest gap between two frames of the page %.0f ms\n",
              ROADS[road], r["importMs"].get<double>(),
              answer["status"].get<int>() == 200 ? "answered" : answer["text"].get<std::string>().c_str(),
              pings.size(), median, longest, r["longestFrameGap"].get<double>());
          std::fflush(stdout);
          inv.resolver->resolve(nullptr);
          if (bench.app) bench.app->exit(0);
        });
      },
      [road, source](zl::AppHandlePtr app) {
        if (auto window = app->get_window("main"))
          (void)window->eval(page_script(road == 0 ? "tft_import_theme_asset" : IMPORT_ON_LOOP, source));
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const int code = one_road(std::atoi(argv[2]), argv[3]);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const long size_mb = argc > 1 ? std::clamp(std::atol(argv[1]), 1L, 4096L) : 600;
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "import_beside: %s\n", x.error().c_str());
    return 1;
  }
  char pattern[] = "/tmp/zl_import_beside_src_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path folder = pattern;
  const fs::path source = folder / "clip.mp4";
  zl::bench::write_clip_shaped_file(source, size_mb);
  std::printf("import_beside: a clip of %ld MB\n", size_mb);
  for (int road = 0; road < 2; ++road) {
    if (!zl::bench::run_in_fresh_home("import_beside", {"--one", std::to_string(road), source.string()},
                                      std::chrono::seconds(LOAD_SECONDS + 120 + size_mb / 10)))
      std::fprintf(stderr, "import_beside: %s failed\n", ROADS[road]);
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return 0;
}
