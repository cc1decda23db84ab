/*
 * Gives clocks that can only sleep a polling wait on a Doorbell, and supplies the shared steady
 * clock, which blocks on the bell instead.
 */
#include "common/clock.h"

#include <algorithm>
#include <thread>

namespace zl {

bool Clock::wait_for_ring(Doorbell& bell, std::uint64_t seen, TimePoint deadline) {
  using namespace std::chrono_literals;
  for (;;) {
    if (bell.rings() != seen) return true;
    const TimePoint t = now();
    if (t >= deadline) return false;
    // The nap is cut to the time left: with 5 ms to go it asks for 2, 2 and then 1 ms at most.
    sleep_for(deadline == TimePoint::max() ? std::chrono::nanoseconds(2ms)
                                           : std::min<std::chrono::nanoseconds>(2ms, deadline - t));
  }
}

namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool wait_for_ring(Doorbell& bell, std::uint64_t seen, TimePoint deadline) override {
    // Real time needs no nudge, so the predicate stays true and only a ring or the deadline ends
    // the wait.
    return bell.wait(seen, deadline, [] { return true; });
  }
};

}  // namespace

Clock& real_clock() {
  static RealClock* clock = new RealClock();  // never destroyed: detached threads outlive main
  return *clock;
}

}  // namespace zl
