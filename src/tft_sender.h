// TFT streaming: one send session per screen.
#pragma once

namespace zl {

// Stops every send session, so no frame of theirs is written after it
// returns.
void stop_all_send_sessions();

}  // namespace zl
