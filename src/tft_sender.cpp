#include "tft_sender.h"

namespace zl {

// Send sessions arrive with the streaming module; until then there is never
// a session to stop, which is this function's quiet case.
void stop_all_send_sessions() {}

}  // namespace zl
