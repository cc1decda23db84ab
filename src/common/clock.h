// Time seam: schedules (back-offs, debounces, caches) take a Clock so tests
// can assert them without sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zl {

class Doorbell;

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits until `bell` rang after `seen` (a count read from it before the
  // caller looked at what it announces) or this clock reaches `deadline`
  // (TimePoint::max(): no deadline); answers whether it rang. This base
  // version looks every 2 ms by sleep_for, for clocks that only know how to
  // sleep; the real clock waits on the bell itself.
  virtual bool wait_for_ring(Doorbell& bell, std::uint64_t seen, TimePoint deadline);
};

// Wakes a thread waiting for a time on a Clock before that time: whoever
// changes what the thread waits on rings it. It counts its rings, so a ring
// between the waiter's look and its wait is never lost, and every waiter
// hears it.
class Doorbell {
 public:
  std::uint64_t rings() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rings_;
  }
  void ring() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++rings_;
    }
    cv_.notify_all();
  }
  // For clocks: waits in real time until a ring after `seen`, `deadline`, or
  // until `waiting()` answers false; it is asked again on every ring and
  // every nudge(). True when rung.
  template <class Waiting>
  bool wait(std::uint64_t seen, Clock::TimePoint deadline, Waiting waiting) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto done = [&] { return rings_ != seen || !waiting(); };
    if (deadline == Clock::TimePoint::max())
      cv_.wait(lock, done);
    else
      cv_.wait_until(lock, deadline, done);
    return rings_ != seen;
  }
  // For clocks: the waiters ask their `waiting()` again (their clock moved).
  void nudge() {
    std::lock_guard<std::mutex> lock(mutex_);
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t rings_ = 0;
};

// The real clock, shared by every production caller.
Clock& real_clock();

}  // namespace zl
