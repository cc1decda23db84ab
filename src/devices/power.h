// Power, sleep and session end: a listener thread ("winusb-power") takes
// the system's sleep, wake and shut-down signals as power and session
// messages; the screens are blanked before sleep and log-off, released
// before sleep and reconnected after wake; and the once-only WinUSB
// shutdown at exit.
//
// Lock order: the power lock, the TFT session locks, the manager's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "platform/power/logind.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_WINUSB_POWER = "lumoracontrolhmi_lib::winusb::power";
// For the devices to be enumerated again after wake.
inline constexpr std::chrono::milliseconds RESUME_SETTLE_DELAY{1200};
inline constexpr std::chrono::milliseconds RESUME_RETRY_DELAY{400};
inline constexpr int RESUME_CONNECT_ATTEMPTS = 3;

// Starts the detached listener thread; failures are logged only.
void start_power_listener();
void run_power_listener();
// Dispatches one power or session message; answers the message result
// (1 lets the session end; 0 otherwise).
std::intptr_t power_window_proc(std::uint32_t message, std::uintptr_t wparam);
void on_session_end();
void on_system_suspend();
void on_system_resume();
void run_resume_reconnect(std::vector<std::string> keys);

// Seams for tests: the signal source of the listener thread, the clock of
// the resume schedule (null: the real one), and how the resume threads are
// started (default: detached threads).
void set_power_source_factory(std::function<std::unique_ptr<PowerSignalSource>()> factory);
void set_power_clock(Clock* clock);
std::function<void(std::function<void()>)>& power_thread_spawner();

// True once brightness 0 reached every open screen; cleared at wake.
std::atomic<bool>& TFT_BLANKED();
// Set by the first shutdown; later ones do nothing.
std::atomic<bool>& WINUSB_SHUTDOWN_DONE();

// Stops the send sessions and sets every open screen to brightness 0,
// unless the application leaves through exit_app or it was done already.
void blank_all_tft_screens();

// At exit: blanks (unless exiting through exit_app), stops the sessions and
// releases every handle. Does its work once per process.
void shutdown_winusb_on_exit();

// For tests.
void reset_power_for_test();

}  // namespace zl
