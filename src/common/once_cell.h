// A process-wide cell filled at most once and never cleared.
#pragma once

#include <mutex>
#include <optional>

namespace zl {

template <class T>
class OnceCell {
 public:
  // Stores the value when the cell is still empty; answers whether it did.
  bool set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }

  std::optional<T> get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  // For tests only.
  void reset_for_test() {
    std::lock_guard<std::mutex> lock(mutex_);
    value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

}  // namespace zl
