// Blanking the screens before sleep, log-off and exit, and the once-only
// WinUSB shutdown at exit.
#pragma once

#include <atomic>

namespace zl {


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
