// A pool for blocking work: grows a thread per job when none is idle (up to
// a cap), and lets idle threads go after a while. Jobs never run on the
// caller's thread, so the event loop only pays for the hand-over.
#pragma once

#include <chrono>
#include <functional>

namespace zl {

// Runs job on a pool thread. Thread bodies catch everything; a job that
// throws is the caller's concern (wrap it).
void run_blocking(std::function<void()> job);

// Threads alive now (for tests and diagnostics).
int blocking_pool_threads();

}  // namespace zl
