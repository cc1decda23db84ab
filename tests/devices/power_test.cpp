// Power, sleep and session end through the message dispatcher, over the
// simulated USB bus: blank, release, wake, reconnect, resume signal.
#include "devices/power.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/winusb.h"
#include "fakes/fake_app.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"
#include "platform/usb/sim_usb_backend.h"
#include "tft/tft_sender.h"

namespace zl {
namespace {

using ::testing::ElementsAre;

// The VID and PID in this key are the ones a SimUsbDeviceSpec has by default: connected() sets
// only the serial, and the connect must still match the whole key.
constexpr const char* KEY = "USB\\VID_33C3&PID_3064\\TFT0001";

// The backend, the clocks, the thread spawner and the app handle are process-wide, so the fixture
// puts its own in place before each test and takes them out afterwards.
class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_winusb_for_test();
    reset_power_for_test();
    set_usb_backend(bus_);
    // With an hour as the slice, no USB pause is split. These pauses go to their own clock, so
    // power_clock_ holds the wake schedule alone.
    set_winusb_clock(&usb_clock_, std::chrono::hours(1));
    set_power_clock(&power_clock_);
    // Resume threads run inline, so each message is complete when it returns.
    saved_spawner_ = power_thread_spawner();
    power_thread_spawner() = [](std::function<void()> body) { body(); };
    set_topology_change_signal(nullptr);
    set_event_app_handle(app_);
  }
  // The spawner is put back from its saved copy. The power clock is a raw pointer to a fixture
  // member, so it has to be cleared before the fixture is destroyed.
  void TearDown() override {
    power_thread_spawner() = saved_spawner_;
    set_event_app_handle(nullptr);
    set_power_clock(nullptr);
    set_power_source_factory(nullptr);
    reset_winusb_for_test();
    reset_power_for_test();
    set_usb_backend(nullptr);
    set_log_threshold(LogLevel::Info);
  }
  // The connect probe writes brightness 50 and this helper leaves it in the history, so the
  // brightness lists below all start with 50.
  std::shared_ptr<SimUsbDevice> connected() {
    SimUsbDeviceSpec spec;
    spec.serial_number = "TFT0001";
    auto device = bus_->add_device(spec);
    EXPECT_EQ(connect_winusb_device(KEY), Result<std::string>(KEY));
    return device;
  }
  // Only events with a null payload count, so a resume event that carried data would fail the
  // expectations.
  int resumed_events() {
    int n = 0;
    for (const auto& [name, payload] : app_->events()) n += name == "tft-system-resumed" && payload.is_null();
    return n;
  }

  std::shared_ptr<SimUsbBackend> bus_ = std::make_shared<SimUsbBackend>();
  test::RecordingClock usb_clock_;
  test::RecordingClock power_clock_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  std::function<void(std::function<void()>)> saved_spawner_;
  test::LogCapture logs_;
};

TEST_F(PowerTest, SleepBlanksAndReleasesThenWakeReconnectsAndSignals) {
  auto device = connected();
  // The dark write has to go out while the handle is still open, so blanking comes before the
  // release within this one message.
  EXPECT_EQ(power_window_proc(WM_POWERBROADCAST, PBT_APMSUSPEND), 0);
  EXPECT_TRUE(TFT_BLANKED().load());
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_TRUE(logs_.has("系统即将睡眠，已释放 1 个 WinUSB 连接句柄，待唤醒后重连"));

  EXPECT_EQ(power_window_proc(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC), 0);
  EXPECT_FALSE(TFT_BLANKED().load());
  EXPECT_TRUE(logs_.has("系统从睡眠恢复，将在 USB 重新枚举后重连 1 个 WinUSB 设备"));
  EXPECT_TRUE(logs_.has(std::string("WinUSB 设备 ") + KEY + " 已自动重连"));
  // Probe at connect, dark before sleep, probe again at reconnect.
  EXPECT_THAT(device->brightness_history(), ElementsAre(50u, 0u, 50u));
  EXPECT_EQ(device->claims_live(), 1);
  // One settling pause of 1200 ms comes before the reconnect. The first try succeeds, so no retry
  // pause follows.
  EXPECT_THAT(power_clock_.sleeps_ms(), ElementsAre(1200));
  EXPECT_EQ(resumed_events(), 1);

  // A second wake broadcast finds nothing left and signals again.
  power_window_proc(WM_POWERBROADCAST, PBT_APMRESUMESUSPEND);
  EXPECT_TRUE(logs_.has("系统从睡眠恢复，将在 USB 重新枚举后重连 0 个 WinUSB 设备"));
  EXPECT_EQ(resumed_events(), 2);
  // Other power broadcasts are not ours.
  power_window_proc(WM_POWERBROADCAST, 10);
  EXPECT_EQ(resumed_events(), 2);
}

TEST_F(PowerTest, ReconnectSchedulePerKeyAndTheSignalAnyway) {
  set_log_threshold(LogLevel::Debug);
  const std::string gone = "USB\\VID_33C3&PID_3064\\GONE";
  // Three tries for one key: 1200 ms before the first, 400 ms before the second and the third, and
  // no pause after the last failure.
  run_resume_reconnect({gone});
  EXPECT_THAT(power_clock_.sleeps_ms(), ElementsAre(1200, 400, 400));
  EXPECT_TRUE(logs_.has("WinUSB 设备 " + gone + " 自动重连暂失败（1/3）"));
  EXPECT_TRUE(logs_.has("WinUSB 设备 " + gone + " 自动重连暂失败（2/3）"));
  EXPECT_TRUE(logs_.has("WinUSB 设备 " + gone + " 自动重连失败: "));
  EXPECT_EQ(resumed_events(), 1);

  // Without a manager the wake only signals, after the same settling time.
  reset_winusb_for_test();
  // Drops the three pauses recorded above, so the next list shows only what on_system_resume()
  // slept.
  power_clock_.clear();
  on_system_resume();
  EXPECT_THAT(power_clock_.sleeps_ms(), ElementsAre(1200));
  EXPECT_EQ(resumed_events(), 2);
}

TEST_F(PowerTest, SessionEndBlanksOnceAndExitShutdownRunsOnce) {
  auto device = connected();
  // In the Windows protocol, answering 1 lets the session end go on, and a later WM_ENDSESSION
  // with 0 says that it was called off.
  EXPECT_EQ(power_window_proc(WM_QUERYENDSESSION, 0), 1);
  EXPECT_EQ(power_window_proc(WM_ENDSESSION, 1), 0);
  EXPECT_EQ(power_window_proc(WM_ENDSESSION, 0), 0);
  EXPECT_THAT(device->brightness_history(), ElementsAre(50u, 0u));
  // Two of the three messages log the blanking, yet the device saw a single 0: the repeat reaches
  // the log but not the bus.
  EXPECT_EQ(logs_.containing("收到会话结束消息，TFT 亮度置 0").size(), 2u);
  EXPECT_EQ(device->claims_live(), 1);  // handles stay open at log-off

  shutdown_winusb_on_exit();
  shutdown_winusb_on_exit();
  EXPECT_EQ(logs_.containing("应用退出：已释放 1 个 WinUSB 连接句柄").size(), 1u);
  EXPECT_THAT(device->brightness_history(), ElementsAre(50u, 0u));
  EXPECT_EQ(device->claims_live(), 0);
}

// Delivers what logind would on sleep, then loses the bus.
class SleepThenGone final : public PowerSignalSource {
 public:
  // Sleep is delivered on the caller's thread and handled before the failure is returned. That
  // failure is what ends run_power_listener() and supplies the text of its last log line.
  Status run(const std::function<void()>& ready, const PowerMessageSink& deliver) override {
    ready();
    deliver_prepare_for_sleep(true, deliver);
    return fail(std::string("bus closed"));
  }
};

TEST_F(PowerTest, ListenerTurnsLogindSignalsIntoMessages) {
  std::vector<std::pair<std::uint32_t, std::uintptr_t>> seen;
  auto record = [&](std::uint32_t m, std::uintptr_t w) { seen.emplace_back(m, w); };
  deliver_prepare_for_sleep(true, record);
  deliver_prepare_for_sleep(false, record);
  // A starting shutdown becomes two messages, the query and then the end with 1. A cancelled one
  // becomes only the end with 0, so the four calls give five pairs.
  deliver_prepare_for_shutdown(true, record);
  deliver_prepare_for_shutdown(false, record);
  using P = std::pair<std::uint32_t, std::uintptr_t>;
  EXPECT_THAT(seen,
              ElementsAre(P{WM_POWERBROADCAST, PBT_APMSUSPEND}, P{WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC},
                          P{WM_QUERYENDSESSION, 0}, P{WM_ENDSESSION, 1}, P{WM_ENDSESSION, 0}));

  auto device = connected();
  set_power_source_factory([] { return std::make_unique<SleepThenGone>(); });
  // Runs on the test thread and comes back because the source fails. The suspend it delivers goes
  // through the real dispatcher, hence the 0 in the brightness history.
  run_power_listener();
  EXPECT_TRUE(logs_.has("WinUSB 电源监听已注册，睡眠/唤醒时将自动处理连接句柄"));
  EXPECT_THAT(device->brightness_history(), ElementsAre(50u, 0u));
  EXPECT_TRUE(logs_.has("WinUSB 电源监听: 无法监听 logind 信号: bus closed"));
}

}  // namespace
}  // namespace zl
