// Time seam: schedules (back-offs, debounces, caches) take a Clock so tests
// can assert them without sleeping.
#pragma once

#include <chrono>

namespace zl {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// The real clock, shared by every production caller.
Clock& real_clock();

}  // namespace zl
