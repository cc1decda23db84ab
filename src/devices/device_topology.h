// Device-change notifications: device arrivals and removals, seen by a
// watcher on its own thread ("device-topology"), become one front-end event
// "device-topology-changed" (payload null), sent 350 ms after the last
// change of a burst.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "platform/desktop/app.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_DEVICE_TOPOLOGY = "lumoracontrolhmi_lib::device_topology";
inline constexpr const char* DEVICE_TOPOLOGY_EVENT = "device-topology-changed";
inline constexpr std::chrono::milliseconds TOPOLOGY_DEBOUNCE{350};

// The device-change message and the kinds of change that count; the
// watcher layer speaks in these.
inline constexpr std::uint32_t WM_DEVICECHANGE = 0x0219;
inline constexpr std::uintptr_t DBT_DEVNODES_CHANGED = 0x0007;
inline constexpr std::uintptr_t DBT_DEVICEARRIVAL = 0x8000;
inline constexpr std::uintptr_t DBT_DEVICEQUERYREMOVE = 0x8001;
inline constexpr std::uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;

// Watches the system's devices and calls deliver(message, wparam) for each
// change, on the calling thread, until the process ends. Fails with a text
// when it cannot watch at all.
class DeviceChangeWatcher {
 public:
  virtual ~DeviceChangeWatcher() = default;
  virtual Status run(const std::function<void(std::uint32_t message, std::uintptr_t wparam)>& deliver) = 0;
};

// udev: USB devices and hidraw nodes coming and going.
std::unique_ptr<DeviceChangeWatcher> make_udev_watcher();

std::atomic<std::uint64_t>& TOPOLOGY_GENERATION();

// Stores the handle once and starts the watcher thread.
void install_device_topology(AppHandlePtr app);
void run_device_topology_window();
// Answers whether the message was a device change that counts.
bool topology_window_proc(std::uint32_t message, std::uintptr_t wparam);
void signal_topology_change();
void emit_topology_after_debounce(std::uint64_t generation);

// Seams for tests: the watcher made by the thread, the debounce clock (null:
// the real one), and the debounce threads still running.
void set_device_watcher_factory(std::function<std::unique_ptr<DeviceChangeWatcher>()> factory);
void set_topology_clock(Clock* clock);
int topology_debounce_threads();
void reset_device_topology_for_test();

}  // namespace zl
