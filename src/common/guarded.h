// A value behind a mutex that remembers when a holder failed inside the
// critical section. Such a lock stays "poisoned": callers either report the
// text below or skip their work, as each operation chooses.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace zl {

inline constexpr const char* POISONED_LOCK_TEXT = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}

  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(T&) under the lock. An exception leaving fn poisons the lock and
  // is rethrown. A poisoned lock answers the poisoned text without calling fn.
  template <class Fn>
  auto with(Fn&& fn) -> std::expected<std::invoke_result_t<Fn, T&>, std::string> {
    using R = std::invoke_result_t<Fn, T&>;
    std::lock_guard<std::mutex> lock(mutex_);
    if (poisoned_) return std::unexpected<std::string>(POISONED_LOCK_TEXT);
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<Fn>(fn)(value_);
        return {};
      } else {
        return std::forward<Fn>(fn)(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool is_poisoned() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return poisoned_;
  }

  // For tests: a fresh value and an unpoisoned lock.
  void reset_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = false;
    value_ = T{};
  }

  // For tests: mark the lock as if a holder had failed inside it.
  void poison_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace zl
