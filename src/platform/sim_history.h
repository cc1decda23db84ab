// What a simulated device received, as its last SIM_HISTORY_LIMIT entries
// and a running count: enough for any test to look back at, while a harness
// streaming for hours stays the same size. Not locked: the device's own
// lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zl {

inline constexpr std::size_t SIM_HISTORY_LIMIT = 256;

template <class T>
class SimHistory {
 public:
  void push(T item) {
    if (items_.size() < SIM_HISTORY_LIMIT) {
      items_.push_back(std::move(item));
    } else {
      items_[oldest_] = std::move(item);
      oldest_ = (oldest_ + 1) % SIM_HISTORY_LIMIT;
    }
    ++total_;
  }
  // Oldest first.
  std::vector<T> items() const {
    std::vector<T> out;
    out.reserve(items_.size());
    out.insert(out.end(), items_.begin() + static_cast<std::ptrdiff_t>(oldest_), items_.end());
    out.insert(out.end(), items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(oldest_));
    return out;
  }
  // Everything pushed since the last clear, kept or not.
  std::uint64_t total() const { return total_; }
  void clear() {
    items_.clear();
    oldest_ = 0;
    total_ = 0;
  }

 private:
  std::vector<T> items_;
  std::size_t oldest_ = 0;  // where the next overwrite goes once full
  std::uint64_t total_ = 0;
};

}  // namespace zl
