// Waits for a condition rather than a time: polls `done` every `step` until
// it holds or `limit` has passed, so a loaded machine only makes it slower.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace zl::test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(60),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace zl::test
