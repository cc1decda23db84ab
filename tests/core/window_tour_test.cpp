// Not run by CI (bench/page_tour.sh runs it): the real application, a fresh
// start per language (fresh install folder, profile and X server), with a
// HID display, the lighting controller and a TFT screen simulated; a page
// script clicks through every page, panel, tab and dialog as a user would and
// reports how long the page's thread stopped after each click.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "core/window_sim.h"
#include "support/xvfb.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* TOUR_DEVICES =
    R"([{"kind":"hid","vendorId":63385,"productId":18183,"serial":"A1","product":"Digital Display"},)"
    R"({"kind":"hid","vendorId":63385,"productId":18186,"serial":"K1","product":"Lighting Controller",)"
    R"("inputReport":[1,0,100,0,240,0,0,0,0,0,0,0]},)"
    R"({"kind":"winusb","vendorId":13251,"productId":12388,"serial":"TFT0001","product":"TFT Screen"}])";

std::vector<std::string> words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One fresh start in `language`: prints each step as the page reports it;
// fails the test on a step that never showed, a reload, or no end.
void tour_in(const std::string& language, const std::string& theme, const std::string& shots,
             const std::string& program) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  const fs::path home = fs::temp_directory_path() / ("zl-window-tour-" + std::to_string(::getpid()));
  test::make_sim_home(home);
  const Json config{{"Language", language}, {"ProcessPriority", "high"}, {"StartMinimized", false}};
  ASSERT_TRUE(atomic_write_file(home / "config.json", config.dump()));
  ASSERT_TRUE(atomic_write_file(home / "devices.json", TOUR_DEVICES));
  {
    std::ifstream driver(ZL_PAGE_TOUR_SCRIPT);
    ASSERT_TRUE(driver) << ZL_PAGE_TOUR_SCRIPT;
    const Json tour{{"display", "A1"}, {"controller", "K1"}, {"theme", theme}, {"shots", !shots.empty()}};
    std::ofstream(home / "tour.js") << "const TOUR = " << tour.dump() << ";\n" << driver.rdbuf();
  }
  const SpawnOptions o = test::sim_options(home, home / "tour.js", x.display(), program);
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child) << child.error();

  // The log, line by line, until the application has ended (or 5 minutes).
  std::string log, pending, failure;
  bool done = false;
  const auto end = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{child->stderr_fd(), POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(child->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      const std::string line = pending.substr(0, nl);
      log += line + "\n";
      const auto at = line.find("zl-tour ");
      if (at == std::string::npos) continue;
      const std::string what = line.substr(at + 8);
      if (what.rfind("step ", 0) == 0) {
        auto step = parse_json(what.substr(5));
        if (!step || !step->is_object()) continue;
        std::printf(
            "%-8s %-22s %5.0f ms  (ending %.2f s after the click; click's script %.0f ms, "
            "next frame's style and layout %.0f ms at %.0f ms)\n",
            language.c_str(), step->value("name", "?").c_str(), step->value("gapMs", 0.0),
            step->value("endMs", 0.0) / 1000, step->value("scriptMs", 0.0), step->value("layoutMs", 0.0),
            step->value("frameAt", 0.0));
        std::fflush(stdout);
      } else if (what.rfind("shot ", 0) == 0 && !shots.empty()) {
        std::string name = what.substr(5);
        for (char& c : name)
          if (c == ' ') c = '-';
        fs::create_directories(shots);
        x.screenshot(
            (fs::path(shots) / (language + "-" + (theme.empty() ? "dark" : theme) + "-" + name + ".png"))
                .string());
      } else if (what == "done") {
        done = true;
      } else if (what.rfind("failed ", 0) == 0 && failure.empty()) {
        failure = what.substr(7);
      }
    }
  }
  SpawnOutput out;
  if (!child->try_wait(out)) {
    child->kill();
    out = child->wait();
  }
  EXPECT_TRUE(done && failure.empty()) << language << ": " << (failure.empty() ? "no end" : failure) << "\n"
                                       << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  std::error_code ec;
  if (done && failure.empty()) fs::remove_all(home, ec);
}

// ZL_TOUR_LANGUAGES (default "de-De ar-Sa zh-Hans"), ZL_TOUR_THEME (light or
// dark, default the application's own), ZL_TOUR_SHOTS (a folder: a picture of
// each step, taken one second in, which costs the page a little), ZL_TOUR_SIM
// (another build's zephyrline-sim, to compare two builds under the same load).
TEST(DesktopWindowTools, DISABLED_PageTour) {
  std::vector<std::string> languages = words(std::getenv("ZL_TOUR_LANGUAGES"));
  if (languages.empty()) languages = {"de-De", "ar-Sa", "zh-Hans"};
  const char* theme = std::getenv("ZL_TOUR_THEME");
  const char* shots = std::getenv("ZL_TOUR_SHOTS");
  const char* sim = std::getenv("ZL_TOUR_SIM");
  for (const auto& language : languages)
    tour_in(language, theme ? theme : "", shots ? shots : "", sim && *sim ? sim : ZL_SIM_EXE);
}

}  // namespace
}  // namespace zl
