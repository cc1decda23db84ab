// The window on screens smaller than its page, under a private X server
// without a window manager: scaled down whole, on the screen and centred,
// the page still laid out at its own size, and a click on a title bar button
// lands on it; on a large screen it is as it always was. Pictures go to the
// temporary folder as zl-fit-x11-<W>x<H>-<language>.png.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "common/fs.h"
#include "common/spawn.h"
#include "core/window_marks.h"
#include "core/window_sim.h"
#include "support/eventually.h"
#include "support/xvfb.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run_text(const std::string& program, std::vector<std::string> args) {
  SpawnOptions o;
  o.program = program;
  o.search_path = true;
  o.args = std::move(args);
  o.timeout = 30s;
  auto out = run_process(o);
  return out && out->success() ? out->stdout_data : std::string();
}

// The main window where the X server shows it (xwininfo); none while it is
// not shown. GTK's own leader window bears the same name, not the class.
std::optional<test::Box> window_box(const std::string& display) {
  std::smatch m;
  const std::string tree = run_text("xwininfo", {"-display", display, "-root", "-tree"});
  if (!std::regex_search(tree, m, std::regex(R"((0x[0-9a-f]+) "ZEPHYRLINE": \("io\.zephyrline")")))
    return std::nullopt;
  const std::string info = run_text("xwininfo", {"-display", display, "-id", m[1]});
  if (info.find("IsViewable") == std::string::npos) return std::nullopt;
  auto number = [&](const char* label) {
    std::smatch n;
    return std::regex_search(info, n, std::regex(std::string(label) + R"(:\s+(-?\d+))")) ? std::stoi(n[1])
                                                                                         : -1;
  };
  return test::Box{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                   number("Height")};
}

std::optional<test::Picture> screen_picture(const test::Xvfb& x, int width, int height) {
  const std::string rgb = x.screen_rgb();
  if (rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) return std::nullopt;
  test::Picture p{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  p.bgra.resize(rgb.size() / 3 * 4);
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    p.bgra[j] = static_cast<std::uint8_t>(rgb[i + 2]);
    p.bgra[j + 1] = static_cast<std::uint8_t>(rgb[i + 1]);
    p.bgra[j + 2] = static_cast<std::uint8_t>(rgb[i]);
    p.bgra[j + 3] = 0xff;
  }
  return p;
}

struct Screen {
  int width, height;
  // The window expected there, its zoom, and how the log says so.
  test::Box window;
  double zoom;
  const char* fit;
};

TEST(WindowFit, WholeAndCentredOnSmallScreensAndUnchangedOnALargeOne) {
  const Screen screens[] = {
      {1366, 768, {71, 1, 1224, 765}, 0.85, "(work area 1366x768+0+0): 1224x765+71+1 zoom 0.85"},
      {1280, 720, {64, 0, 1152, 720}, 0.8, "(work area 1280x720+0+0): 1152x720+64+0 zoom 0.8"},
      {1920, 1080, {240, 90, 1440, 900}, 1.0, "(work area 1920x1080+0+0): 1440x900+240+90 zoom 1"},
  };
  for (const Screen& screen : screens) {
    const std::string size = std::to_string(screen.width) + "x" + std::to_string(screen.height);
    SCOPED_TRACE(size);
    test::Xvfb x(size + "x24");
    ASSERT_TRUE(x.ok()) << x.error();
    // Three languages on the small screens; the large one only shows that nothing changed.
    const std::vector<std::string> languages = screen.width < 1440
                                                   ? std::vector<std::string>{"de-De", "ar-Sa", "zh-Hans"}
                                                   : std::vector<std::string>{"zh-Hans"};
    for (const std::string& language : languages) {
      SCOPED_TRACE(language);
      const fs::path home = fs::temp_directory_path() / ("zl-fit-" + size + "-" + language);
      test::make_sim_home(home);
      ASSERT_TRUE(atomic_write_file(home / "devices.json", "[]").has_value());
      ASSERT_TRUE(atomic_write_file(home / "page.js", std::string("const GOTO = ''\n") + test::PAGE_SCRIPT)
                      .has_value());
      ASSERT_TRUE(atomic_write_file(home / "config.json",
                                    R"({"Language": ")" + language + R"(", "ProcessPriority": "normal"})")
                      .has_value());
      SpawnOptions o = test::sim_options(home, home / "page.js", x.display());
      o.capture_stdout = true;
      auto child = ChildProcess::start(o);
      ASSERT_TRUE(child.has_value()) << child.error();
      test::Watched app{std::move(*child), {}};
      ASSERT_TRUE(app.wait_for("zl-test ready {")) << app.text;
      EXPECT_NE(app.text.find(screen.fit), std::string::npos) << app.text;
      // The page lays out at its own size, whatever the window's.
      const auto page = app.json_after("zl-test ready ");
      ASSERT_TRUE(page.has_value()) << app.text;
      EXPECT_EQ(page->value("width", 0), 1440) << page->dump();
      EXPECT_EQ(page->value("height", 0), 900) << page->dump();
      EXPECT_EQ(page->value("dir", ""), language == "ar-Sa" ? "rtl" : "ltr");

      auto box = window_box(x.display());
      ASSERT_TRUE(box.has_value());
      EXPECT_EQ(box->x, screen.window.x);
      EXPECT_EQ(box->y, screen.window.y);
      EXPECT_EQ(box->width, screen.window.width);
      EXPECT_EQ(box->height, screen.window.height);

      // Each button where the page's layout, zoomed, puts it on the screen,
      // and a click there lands on it.
      std::optional<test::Point> close, minimize;
      std::optional<test::Picture> shot;
      for (int i = 0; i < 240 && !(close && minimize); ++i) {
        if (i) std::this_thread::sleep_for(250ms);
        shot = screen_picture(x, screen.width, screen.height);
        if (!shot) continue;
        close = test::find_mark(*shot, test::CLOSE_MARK);
        minimize = test::find_mark(*shot, test::MINIMIZE_MARK);
      }
      ASSERT_TRUE(close && minimize) << "the title bar's buttons never showed";
      shot->save_png(fs::temp_directory_path() / ("zl-fit-x11-" + size + "-" + language + ".png"));
      for (const auto& [id, seen] : {std::pair{"close", *close}, std::pair{"minimize", *minimize}}) {
        const Json& middle = (*page)[id];
        ASSERT_TRUE(middle.is_array()) << page->dump();
        EXPECT_NEAR(seen.x, screen.window.x + middle[0].get<double>() * screen.zoom, 3) << id;
        EXPECT_NEAR(seen.y, screen.window.y + middle[1].get<double>() * screen.zoom, 3) << id;
      }
      size_t from = app.text.size();
      ASSERT_TRUE(x.click(minimize->x, minimize->y));
      EXPECT_TRUE(app.wait_for("zl-test clicked window-minimize", 15s, from)) << app.text.substr(from);
      from = app.text.size();
      ASSERT_TRUE(x.click(close->x, close->y));
      EXPECT_TRUE(app.wait_for("zl-test clicked window-close", 15s, from)) << app.text.substr(from);
      // Hidden (no tray host to follow here), and shown again by a second
      // start, as the tray shows it: as it was.
      ASSERT_TRUE(test::eventually([&] { return !window_box(x.display()); }, 15s, 100ms))
          << "the close button left the window on the screen";
      SpawnOptions again = o;
      again.capture_stdout = false;
      again.timeout = 60s;
      auto second = run_process(again);
      ASSERT_TRUE(second.has_value()) << second.error();
      ASSERT_TRUE(app.wait_for("检测到第二次启动", 60s, from)) << app.text.substr(from);
      ASSERT_TRUE(test::eventually([&] { return window_box(x.display()).has_value(); }, 15s, 100ms));
      box = window_box(x.display());
      ASSERT_TRUE(box.has_value());
      EXPECT_EQ(box->x, screen.window.x);
      EXPECT_EQ(box->y, screen.window.y);
      EXPECT_EQ(box->width, screen.window.width);
      EXPECT_EQ(box->height, screen.window.height);
      ::kill(app.child.pid(), SIGTERM);
      EXPECT_EQ(app.child.wait().exit_code, 0);
      std::error_code ec;  // the web process may still be letting go of its files
      fs::remove_all(home, ec);
    }
  }
}

}  // namespace
}  // namespace zl
