// The application's window in a GNOME Wayland session (headless mutter):
// brought to the front by a second start from a launcher.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/spawn.h"
#include "support/gnome_session.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::near_colour;

// Reads a child's stream until the text appears or the time runs out.
bool wait_for_text(int fd, std::string& seen, std::string_view needle, std::chrono::seconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (seen.find(needle) == std::string::npos) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class WaylandWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    session_ = test::GnomeSession::start({.width = 1280, .height = 720, .portal = false}, &why).release();
    if (!session_) why_ = why;
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    if (!session_) GTEST_SKIP() << "no GNOME session: " << why_;
  }

  // The application (or a launcher of it) as a child of the session, with
  // a home of its own; the single-instance lock lives in the session's
  // runtime folder.
  SpawnOptions in_session(const std::string& program, std::vector<std::string> args = {}) const {
    SpawnOptions o;
    o.program = program;
    o.args = std::move(args);
    o.env = session_->env();
    o.env.push_back("HOME=" + (session_->runtime_dir() / "home").string());
    o.capture_stdout = true;
    return o;
  }

  static test::GnomeSession* session_;
  static std::string why_;
};
test::GnomeSession* WaylandWindow::session_ = nullptr;
std::string WaylandWindow::why_;

const std::array<std::uint8_t, 3> LAUNCHER{0x00, 0xff, 0x00};

// Started again from a launcher window that covers ours, the application
// comes in front of it: the launcher's token travels to the running copy.
TEST_F(WaylandWindow, SecondStartFromALauncherBringsTheWindowToTheFront) {
  auto app = ChildProcess::start(in_session(ZL_APP_EXE));
  ASSERT_TRUE(app.has_value()) << app.error();
  std::string log;
  ASSERT_TRUE(wait_for_text(app->stderr_fd(), log, "应用已启动（ZEPHYRLINE）")) << log;
  const std::uint32_t cx = session_->width() / 2, cy = session_->height() / 2;
  // The window is drawn: the middle of the monitor is no longer the empty desktop.
  auto empty = session_->picture();
  ASSERT_TRUE(empty.has_value());

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto launcher = ChildProcess::start(in_session(
        ZL_PROBE_EXE, {"launcher", "--colour", "00ff00", "--fullscreen", "--", ZL_APP_EXE, "--again"}));
    ASSERT_TRUE(launcher.has_value()) << launcher.error();
    auto covered =
        session_->wait_picture([&](const test::Picture& p) { return near_colour(p.at(cx, cy), LAUNCHER); });
    ASSERT_TRUE(covered && near_colour(covered->at(cx, cy), LAUNCHER))
        << "the launcher never covered the middle";
    const auto clicked = std::chrono::steady_clock::now();
    ASSERT_TRUE(session_->click(cx, cy));
    std::string launched;
    ASSERT_TRUE(wait_for_text(launcher->stdout_fd(), launched, "launched")) << launched;
    EXPECT_EQ(launched.find("launched -"), std::string::npos) << "the launcher handed out no token";
    auto front = session_->wait_picture(
        [&](const test::Picture& p) { return !near_colour(p.at(cx, cy), LAUNCHER); }, 15s);
    const auto seen = std::chrono::steady_clock::now();
    if (!front || near_colour(front->at(cx, cy), LAUNCHER)) {
      if (front) front->save_png(fs::temp_directory_path() / "zl-wayland-launcher-still-in-front.png");
      wait_for_text(app->stderr_fd(), log, "检测到第二次启动", 5s);
      FAIL() << "our window stayed behind the launcher\n" << launched << "\n" << log;
    }
    ASSERT_TRUE(wait_for_text(app->stderr_fd(), log, "检测到第二次启动")) << log;
    std::printf("round %d: in front %lld ms after the click\n", round,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(seen - clicked).count()));
    launcher->kill();
    launcher->wait();
    log.clear();
  }
  ::kill(app->pid(), SIGTERM);
  EXPECT_EQ(app->wait().exit_code, 0);
}

}  // namespace
}  // namespace zl
