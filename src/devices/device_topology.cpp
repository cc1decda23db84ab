/*
 * Turns udev events into one debounced event for the page. The watcher thread hands each event to
 * topology_window_proc, which passes those that count to signal_topology_change. That raises a
 * shared generation counter and starts a short-lived thread, which sleeps and then emits only if
 * its generation is still the newest. The app handle has to be stored first, because an emit
 * without one is dropped silently.
 */
#include "devices/device_topology.h"

#include <libudev.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/logger.h"
#include "common/once_cell.h"
#include "tft/tft_sender.h"

namespace zl {
namespace {

// Allocated once and never deleted, so detached threads can still reach it while the process is
// leaving.
OnceCell<AppHandlePtr>& TOPOLOGY_APP_HANDLE() {
  static auto* cell = new OnceCell<AppHandlePtr>();
  return *cell;
}

std::atomic<Clock*>& topology_clock() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

std::atomic<int>& live_debounce_threads() {
  static std::atomic<int> count{0};
  return count;
}

std::mutex& factory_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

std::function<std::unique_ptr<DeviceChangeWatcher>()>& watcher_factory() {
  static auto* f = new std::function<std::unique_ptr<DeviceChangeWatcher>()>();
  return *f;
}

// ---- udev ----

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};

// Arrivals and removals count; "change", "move" and the like do not, as a
// query before removal does not.
std::uintptr_t wparam_for_action(std::string_view action) {
  // Plugging in one device can yield several of these, such as an add for the USB device, an add
  // for its hidraw node and a bind. Each is a signal of its own, and the debounce folds them
  // together. The 0 for other actions matches no accepted kind, so topology_window_proc ignores
  // it.
  if (action == "add") return DBT_DEVICEARRIVAL;
  if (action == "remove") return DBT_DEVICEREMOVECOMPLETE;
  if (action == "bind" || action == "unbind") return DBT_DEVNODES_CHANGED;
  return 0;
}

class UdevWatcher final : public DeviceChangeWatcher {
 public:
  Status run(const std::function<void(std::uint32_t, std::uintptr_t)>& deliver) override {
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return fail(std::string("udev_new failed"));
    // The "udev" source reports an event after the udev daemon has run its rules, so the device
    // node is ready by then.
    std::unique_ptr<udev_monitor, UdevDeleter> monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
    if (!monitor) return fail(std::string("udev_monitor_new_from_netlink failed"));
    // Both filters go in before receiving is enabled, and an event passes if either one matches.
    // The "usb_device" type leaves out the separate events of each USB interface.
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0)
      return fail(std::string("udev filter failed"));
    // The failure comes back as a negative error number, hence the sign change for the text.
    if (int rc = udev_monitor_enable_receiving(monitor.get()); rc < 0)
      return fail(fmt::format("udev_monitor_enable_receiving: {}", os_error_text(-rc)));
    log_info(LOG_TARGET_DEVICE_TOPOLOGY, "device_topology: WM_DEVICECHANGE 监听已就绪");
    const int fd = udev_monitor_get_fd(monitor.get());
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error_text());
      }
      std::unique_ptr<udev_device, UdevDeleter> device(udev_monitor_receive_device(monitor.get()));
      // A wake-up may bring no device, for example when the filter dropped the message; go back to
      // waiting.
      if (!device) continue;
      const char* action = udev_device_get_action(device.get());
      deliver(WM_DEVICECHANGE, wparam_for_action(action ? action : ""));
    }
  }
};

// Linux allows 15 characters plus the terminator, and "device-topology" uses all 15; a longer name
// would be refused and the thread left unnamed.
void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

std::unique_ptr<DeviceChangeWatcher> make_udev_watcher() { return std::make_unique<UdevWatcher>(); }

std::atomic<std::uint64_t>& TOPOLOGY_GENERATION() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

void install_device_topology(AppHandlePtr app) {
  // The cell accepts only the first handle, so a second install starts no second watcher thread.
  if (!TOPOLOGY_APP_HANDLE().set(std::move(app))) {
    log_warn(LOG_TARGET_DEVICE_TOPOLOGY, "device_topology: AppHandle 已安装，跳过重复注册");
    return;
  }
  // The resume signal of the streaming side comes through here as well.
  set_topology_change_signal(signal_topology_change);
  try {
    std::thread([] {
      name_this_thread("device-topology");
      run_device_topology_window();
    }).detach();
  } catch (const std::system_error& e) {
    log_error(LOG_TARGET_DEVICE_TOPOLOGY, "device_topology: 启动线程失败: {}", os_error_text(e.code()));
  }
}

void run_device_topology_window() {
  try {
    std::unique_ptr<DeviceChangeWatcher> watcher;
    {
      // The lock covers only the making of the watcher. run() blocks for as long as it watches,
      // and holding the lock there would block set_device_watcher_factory too.
      std::lock_guard<std::mutex> lock(factory_mutex());
      watcher = watcher_factory() ? watcher_factory()() : make_udev_watcher();
    }
    auto r = watcher->run(
        [](std::uint32_t message, std::uintptr_t wparam) { topology_window_proc(message, wparam); });
    // Without the watcher only the resume signals still produce events.
    if (!r) log_error(LOG_TARGET_DEVICE_TOPOLOGY, "device_topology: 无法监听设备变化: {}", r.error());
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the process, so it stops here as a log
    // line.
    log_error(LOG_TARGET_DEVICE_TOPOLOGY, "device_topology: 无法监听设备变化: {}", e.what());
  }
}

bool topology_window_proc(std::uint32_t message, std::uintptr_t wparam) {
  if (message != WM_DEVICECHANGE) return false;
  if (wparam != DBT_DEVNODES_CHANGED && wparam != DBT_DEVICEARRIVAL && wparam != DBT_DEVICEREMOVECOMPLETE)
    return false;
  signal_topology_change();
  return true;
}

void signal_topology_change() {
  // The increment and the read are one atomic step, so two signals at the same moment get
  // different generations and exactly one of them is the newest.
  const std::uint64_t generation = ++TOPOLOGY_GENERATION();
  // Counted before the thread exists, so the count cannot read zero while a thread is about to
  // start.
  ++live_debounce_threads();
  try {
    std::thread([generation] {
      try {
        emit_topology_after_debounce(generation);
      } catch (const std::exception& e) {
        log_warn(LOG_TARGET_DEVICE_TOPOLOGY, "发送 device-topology-changed 失败: {}", e.what());
      }
      --live_debounce_threads();
    }).detach();
  } catch (const std::system_error&) {
    // No thread, no event for this signal; a later one still brings it.
    --live_debounce_threads();
  }
}

void emit_topology_after_debounce(std::uint64_t generation) {
  Clock* clock = topology_clock().load();
  (clock ? *clock : real_clock()).sleep_for(TOPOLOGY_DEBOUNCE);
  // With signals at 0, 100 and 300 ms, generations 1, 2 and 3 wake at about 350, 450 and 650 ms,
  // and only the third still matches and emits.
  if (TOPOLOGY_GENERATION().load() != generation) return;  // a later signal owns the event
  auto app = TOPOLOGY_APP_HANDLE().get();
  if (!app || !*app) return;
  if (auto r = (*app)->emit(DEVICE_TOPOLOGY_EVENT, Json(nullptr)); !r)
    log_warn(LOG_TARGET_DEVICE_TOPOLOGY, "发送 device-topology-changed 失败: {}", r.error());
}

// Read when run_device_topology_window starts, so a change does not affect a running watcher; an
// empty function brings udev back.
void set_device_watcher_factory(std::function<std::unique_ptr<DeviceChangeWatcher>()> factory) {
  std::lock_guard<std::mutex> lock(factory_mutex());
  watcher_factory() = std::move(factory);
}

// The clock is not owned and must outlive every debounce thread that sleeps on it.
void set_topology_clock(Clock* clock) { topology_clock() = clock; }

int topology_debounce_threads() { return live_debounce_threads().load(); }

// Let topology_debounce_threads() reach zero first: numbering restarts, so a thread still asleep
// with generation 1 would match the next first signal. The clock and the watcher factory stay as
// set.
void reset_device_topology_for_test() {
  TOPOLOGY_APP_HANDLE().reset_for_test();
  TOPOLOGY_GENERATION() = 0;
}

}  // namespace zl
