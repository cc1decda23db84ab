// CPU of the application while the controller lighting service runs the
// curtain in the background, the controller's page closed: the real window
// and web view under a private X server, a simulated controller under the
// production HID code. Each case runs in one application that switches, by
// storing its lighting configuration and reloading the page, between the
// curtain and the base panel (no curtain) window after window, so that the
// load of a busy machine weighs on both alike; it reports the CPU time of the
// application's processes in each, the difference, and the reports the
// controller took a second (LED colours only, while the curtain runs).
//
//   curtain_cpu [seconds] [case]     seconds per window (15); case 0 to 2, all when absent
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "platform/hid/hid_lib.h"
#include "platform/hid/sim_hid_lib.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/processes.h"
#include "support/window_bench.h"
#include "support/xvfb.h"
#include "system/install_paths.h"
#include "system/log.h"

namespace fs = std::filesystem;

namespace {

struct Case {
  const char* name;
  const char* panel;
  int effect;
  int ports;
};

constexpr Case BASE{"base panel", "base", 0, 1};
constexpr Case CASES[] = {
    {"rainbow, one port of 240 LEDs", "curtain", 0, 1},
    {"four-corner fill, one port of 240 LEDs", "curtain", 4, 1},
    {"rainbow, ten ports of 240 LEDs", "curtain", 0, 10},
};

constexpr int LOAD_SECONDS = 8;
constexpr int SETTLE_SECONDS = 6;
// Windows of each kind, alternating, the order turned every round.
constexpr int ROUNDS = 4;

// The lighting configuration as the page stores it.
std::string lighting_config(const Case& c) {
  std::string ports;
  std::string counts;
  for (int i = 0; i < 10; ++i) {
    counts += fmt::format("{}{}", i ? "," : "", i < c.ports ? 240 : 0);
    if (i < c.ports)
      ports += fmt::format(
          R"({}"{}":{{"mode":0,"brightness":50,"speed":50,"direction":false,"custList":[],"modeCustLists":{{}},)"
          R"("ledCount":240,"x":{},"y":0,"placement":"vertical","order":"forward"}})",
          i ? "," : "", i, (i * 2) % 20);
  }
  return fmt::format(
      R"({{"activePanelName":"{}","activeModeList":[0,0,{}],"availableIoPorts":[{}],"ledSelfCheckCompleted":true,)"
      R"("ioPortConfigs":{{{}}},"curtainModeConfigs":{{"{}":{{"speed":5,)"
      R"("custList":["#FF0000","#00FF00","#0000FF","#FFFF00"]}}}}}})",
      c.panel, c.effect, counts, ports, c.effect);
}

struct Sample {
  long long self = 0, web = 0, others = 0;
  std::uint64_t reports = 0;
};

Sample sample(const zl::SimHidDevice& controller) {
  Sample s;
  using namespace zl::bench;
  s.self = ticks(static_cast<int>(::getpid()));
  for (int pid : descendants()) {
    (cmdline(pid).find("WebKitWebProcess") != std::string::npos ? s.web : s.others) += ticks(pid);
  }
  // The running count: the kept history holds only the last few hundred.
  s.reports = controller.written_total();
  return s;
}

int one_case(const Case& c, int seconds) {
  zl::clear_log_buffer();
  zl::init_logging();
  auto hid = std::make_shared<zl::SimHidLib>();
  auto controller = hid->add_device(zl::sim_hid_catalogue_device(0x470A, "K1"));
  zl::set_hid_lib(hid);
  return zl::bench::run_window_road(
      "curtain_cpu", LOAD_SECONDS,
      [](const fs::path& install, zl::bench::WindowBench& bench) {
        // The sensor library of the build, so the page polls as it does at home.
        std::error_code ec;
        const fs::path built =
            fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path() / "resources" / "HWINFO";
        fs::copy(built, install / "resources" / "HWINFO", fs::copy_options::recursive, ec);
        bench.router.set_capability_check([&bench](std::string_view key, std::string_view label, bool local) {
          return bench.context.capabilities.allows(key, label, local);
        });
        zl::register_common_plugins(bench.router, bench.context);
        bench.config.on_run_event = zl::on_app_exit;
        bench.config.setup = zl::setup_application;
      },
      [controller, c, seconds](zl::AppHandlePtr app) {
        const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // CPU (percent of a core) and LED reports a second of each kind, summed over the rounds.
        double cpu[2] = {0, 0}, backend[2] = {0, 0}, web[2] = {0, 0}, reports[2] = {0, 0};
        for (int round = 0; round < ROUNDS; ++round) {
          for (int k : {round % 2, 1 - round % 2}) {
            const std::string store = lighting_config(k == 0 ? BASE : c);
            if (auto w = app->get_window("main"))
              (void)w->eval(fmt::format("localStorage.setItem('multiFancontroller', {}); location.reload()",
                                        zl::Json(store).dump()));
            std::this_thread::sleep_for(std::chrono::seconds(SETTLE_SECONDS));
            const Sample a = sample(*controller);
            std::this_thread::sleep_for(std::chrono::seconds(seconds));
            const Sample b = sample(*controller);
            const auto pct = [&](long long t) {
              return 100.0 * static_cast<double>(t) / hz / seconds / ROUNDS;
            };
            cpu[k] += pct((b.self + b.web + b.others) - (a.self + a.web + a.others));
            backend[k] += pct(b.self - a.self);
            web[k] += pct(b.web - a.web);
            reports[k] += static_cast<double>(b.reports - a.reports) / seconds / ROUNDS;
          }
        }
        std::printf(
            "%s: application %.1f%% of a core (back end and window %.1f%%, web process %.1f%%), "
            "%.1f reports a second; without a curtain %.1f%% (%.1f%%, %.1f%%); "
            "the curtain's share %.1f%% of a core\n",
            c.name, cpu[1], backend[1], web[1], reports[1], cpu[0], backend[0], web[0], cpu[1] - cpu[0]);
        std::fflush(stdout);
        app->exit(0);
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const int code = one_case(CASES[std::atoi(argv[2])], std::atoi(argv[3]));
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 15;
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "curtain_cpu: %s\n", x.error().c_str());
    return 1;
  }
  const int only = argc > 2 ? std::atoi(argv[2]) : -1;
  for (std::size_t i = 0; i < std::size(CASES); ++i) {
    if (only >= 0 && static_cast<std::size_t>(only) != i) continue;
    // A fresh home: the page's storage and the settings start empty.
    if (!zl::bench::run_in_fresh_home(
            "curtain_cpu", {"--one", std::to_string(i), std::to_string(seconds)},
            std::chrono::seconds(LOAD_SECONDS + 2 * ROUNDS * (SETTLE_SECONDS + seconds) + 60)))
      std::fprintf(stderr, "curtain_cpu: case %zu failed\n", i);
  }
  return 0;
}
