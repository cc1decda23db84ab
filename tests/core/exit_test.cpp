// The two exit roads: exit_app leaves the screens as they are; any other
// exit blanks them first. Each shutdown does its work once.
#include <gtest/gtest.h>

#include "core/lib.h"
#include "core/lib_commands.h"
#include "devices/power.h"
#include "devices/winusb.h"
#include "fakes/fake_app.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"
#include "platform/usb/sim_usb_backend.h"

namespace zl {
namespace {

// Gives each test one simulated screen that is already connected and claimed, with a brightness
// history of one entry, 50, so the tests can count writes from there. The manager, the power state
// and the exiting flag outlive a test, so they are reset both before and after it.
class ExitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_winusb_for_test();
    reset_power_for_test();
    WINUSB_EXITING() = false;
    bus_ = std::make_shared<SimUsbBackend>();
    SimUsbDeviceSpec spec;
    spec.serial_number = "TFT0001";
    screen_ = bus_->add_device(spec);
    set_usb_backend(bus_);
    set_winusb_clock(&clock_, std::chrono::hours(1));
    ASSERT_TRUE(init_winusb_manager());
    auto key = connect_winusb_device("USB\\VID_33C3&PID_3064\\TFT0001");
    ASSERT_TRUE(key.has_value()) << key.error();
    // Connecting itself wrote this 50, the first history entry.
    ASSERT_EQ(screen_->brightness(), 50u);  // the readiness probe
  }
  void TearDown() override {
    set_usb_backend(nullptr);
    reset_winusb_for_test();
    reset_power_for_test();
    WINUSB_EXITING() = false;
  }
  test::RecordingClock clock_;
  std::shared_ptr<SimUsbBackend> bus_;
  // Shared with the bus, so a test can still read brightness and claims after the connection is
  // released.
  std::shared_ptr<SimUsbDevice> screen_;
};

TEST_F(ExitTest, ExitEventBlanksReleasesAndRunsOnce) {
  auto app = std::make_shared<test::FakeApp>();
  test::LogCapture log;
  on_app_exit(app, RunEvent::ExitRequested);  // ignored
  EXPECT_EQ(screen_->brightness(), 50u);
  on_app_exit(app, RunEvent::Exit);
  EXPECT_EQ(screen_->brightness(), 0u);
  // The 0 had to be written while the claim was still held; only then is the handle let go.
  EXPECT_EQ(screen_->claims_live(), 0);
  EXPECT_TRUE(log.has("[INFO] 系统关机/睡眠前 TFT 亮度已置 0: "));
  EXPECT_TRUE(log.has("应用退出：已释放 1 个 WinUSB 连接句柄"));
  // A second Exit finds the work done.
  on_app_exit(app, RunEvent::Exit);
  // The capture spans both Exit events, so a second release would make this 2.
  EXPECT_EQ(log.containing("已释放").size(), 1u);
  EXPECT_EQ(screen_->brightness_history().size(), 2u);  // 50, then 0
}

TEST_F(ExitTest, ExitAppKeepsThePictureAndTheExitEventThenDoesNothing) {
  auto app = std::make_shared<test::FakeApp>();
  Invocation inv;
  inv.command = "exit_app";
  inv.app = app;
  std::vector<InvokeAnswer> answers;
  inv.resolver = std::make_shared<InvokeResolver>([&](InvokeAnswer a) { answers.push_back(std::move(a)); });
  ASSERT_TRUE(dispatch_command(std::move(inv)));
  // The answer is expected by the time dispatch returns; nothing here waits for it.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "null");
  EXPECT_EQ(app->exits, std::vector<int>{0});
  EXPECT_TRUE(WINUSB_EXITING().load());
  EXPECT_EQ(screen_->brightness(), 50u);  // never blanked
  EXPECT_EQ(screen_->claims_live(), 0);
  // The fake app only records the exit code, so the Exit event that follows is delivered by hand.
  on_app_exit(app, RunEvent::Exit);
  EXPECT_EQ(screen_->brightness_history().size(), 1u);
}

}  // namespace
}  // namespace zl
