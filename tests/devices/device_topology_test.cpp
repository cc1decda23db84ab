// The trailing debounce of device-change notifications, on a clock that
// moves only when the test says so.
#include "devices/device_topology.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "fakes/fake_app.h"
#include "fakes/log_capture.h"

namespace zl {
namespace {

// Sleepers wait until the test has advanced time past their deadline.
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::steady_clock::time_point(now_);
  }
  // The wall clock stays at the epoch, because advance() moves only the steady time.
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // The deadline is taken and the sleeper counted under one lock, so a test that has seen the
    // count knows the deadline is fixed. A 350 ms sleep begun at 100 ends at 450; an advance to
    // 200 wakes it only to wait again.
    const auto deadline = now_ + d;
    ++sleepers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= deadline; });
    --sleepers_;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
    cv_.notify_all();
  }
  // Waits for exactly n sleepers. The limit is real time, so a debounce thread that never arrives
  // gives false instead of a hang. The end of a sleep does not notify, so let wait_idle() return
  // before waiting for a lower count.
  bool wait_sleepers(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return sleepers_ == n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::chrono::nanoseconds now_{0};
  int sleepers_ = 0;
};

// A machine without udev: the watcher cannot start.
class ScriptedWatcher final : public DeviceChangeWatcher {
 public:
  Status run(const std::function<void(std::uint32_t, std::uintptr_t)>&) override {
    return fail(std::string("no udev here"));
  }
};

class DeviceTopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed handle would make the next install a refused duplicate, so each test starts
    // from a reset.
    reset_device_topology_for_test();
    set_topology_clock(&clock_);
    set_device_watcher_factory([] { return std::make_unique<ScriptedWatcher>(); });
  }
  void TearDown() override {
    // Debounce threads sleep on clock_, a member of this fixture, so they must be gone before it
    // is destroyed.
    wait_idle();
    set_topology_clock(nullptr);
    set_device_watcher_factory(nullptr);
    reset_device_topology_for_test();
  }
  void wait_idle() {
    // Real time again: the manual clock stands still while the threads finish.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (topology_debounce_threads() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(topology_debounce_threads(), 0);
  }
  // Signals with the given gaps between them, then lets the last debounce run out.
  int events_for_gaps(std::initializer_list<int> gaps_ms) {
    int sleeping = 1;
    topology_window_proc(WM_DEVICECHANGE, DBT_DEVICEARRIVAL);
    // Advancing before the thread sleeps would give it a later deadline, which the final advance
    // might not reach.
    EXPECT_TRUE(clock_.wait_sleepers(sleeping));
    for (int gap : gaps_ms) {
      clock_.advance(std::chrono::milliseconds(gap));
      if (gap >= 350) {
        // A long gap ends the one sleeper there is, so it must not follow a short gap, which
        // leaves two or more.
        --sleeping;
        wait_idle();  // its event is out before the next signal
      }
      EXPECT_TRUE(clock_.wait_sleepers(sleeping));
      topology_window_proc(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE);
      EXPECT_TRUE(clock_.wait_sleepers(++sleeping));
    }
    clock_.advance(std::chrono::milliseconds(350));
    wait_idle();
    // The count covers the whole test, not just this call.
    return static_cast<int>(app_->events().size());
  }

  ManualClock clock_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  test::LogCapture logs_;
};

TEST_F(DeviceTopologyTest, TrailingDebounce) {
  install_device_topology(app_);
  EXPECT_EQ(events_for_gaps({100, 100}), 1);
  EXPECT_EQ(app_->events()[0].first, "device-topology-changed");
  EXPECT_EQ(app_->events()[0].second, nullptr);
  // The one event from before, one that runs out during the 400 ms gap, and one after the last
  // signal make 3.
  EXPECT_EQ(events_for_gaps({400}), 3);
}

TEST_F(DeviceTopologyTest, OnlyArrivalsRemovalsAndNodeChangesCount) {
  install_device_topology(app_);
  EXPECT_FALSE(topology_window_proc(WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE));
  EXPECT_FALSE(topology_window_proc(0x0218, DBT_DEVICEARRIVAL));
  // Ignored messages leave the generation untouched as well as sending no event.
  EXPECT_EQ(TOPOLOGY_GENERATION().load(), 0u);
  EXPECT_TRUE(topology_window_proc(WM_DEVICECHANGE, DBT_DEVNODES_CHANGED));
  EXPECT_TRUE(clock_.wait_sleepers(1));
  clock_.advance(std::chrono::milliseconds(350));
  wait_idle();
  EXPECT_EQ(app_->events().size(), 1u);
}

TEST_F(DeviceTopologyTest, SecondInstallIsRefusedAndAMissingWatcherIsLogged) {
  install_device_topology(app_);
  auto other = std::make_shared<test::FakeApp>();
  install_device_topology(other);
  EXPECT_TRUE(logs_.has("device_topology: AppHandle 已安装，跳过重复注册"));
  // The failure may be logged after install returns, so poll for it.
  for (int i = 0; i < 5000 && !logs_.has("no udev here"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(logs_.has("device_topology: 无法监听设备变化: no udev here"));
  // Signals still reach the first handle.
  signal_topology_change();
  EXPECT_TRUE(clock_.wait_sleepers(1));
  clock_.advance(std::chrono::milliseconds(350));
  wait_idle();
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_TRUE(other->events().empty());
}

}  // namespace
}  // namespace zl
