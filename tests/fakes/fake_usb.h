// Test conveniences around the simulated USB bus (src/platform/usb/
// sim_usb_backend.h): a clock that records the WinUSB schedules instead of
// sleeping, and builders of the bytes a TFT screen takes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "common/clock.h"

namespace zl::test {

// Time moves only when someone sleeps; every sleep is recorded. An optional
// hook runs after each sleep (1-based count), outside the clock's lock, so
// a test can change the world "during" a pause.
class RecordingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::steady_clock::time_point(elapsed_);
  }
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_));
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::function<void(int)> hook;
    int count = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      elapsed_ += d;
      sleeps_.push_back(d);
      count = static_cast<int>(sleeps_.size());
      hook = hook_;
    }
    if (hook) hook(count);
  }

  void on_sleep(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<long> sleeps_ms() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<long> out;
    for (auto d : sleeps_)
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds elapsed_{0};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(int)> hook_;
};

inline void put_le32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One TFT frame: the 32-byte header (magic EE FF C0 A1, type, width, height,
// payload length, sequence, 8 zero bytes) and the payload.
inline std::vector<std::uint8_t> tft_frame(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t sequence, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(32 + payload.size(), 0);
  put_le32(out, 0, 0xA1C0FFEE);
  put_le32(out, 4, type);
  put_le32(out, 8, width);
  put_le32(out, 12, height);
  put_le32(out, 16, static_cast<std::uint32_t>(payload.size()));
  put_le32(out, 20, sequence);
  std::copy(payload.begin(), payload.end(), out.begin() + 32);
  return out;
}

// An RGB565 frame filled with one byte value.
inline std::vector<std::uint8_t> rgb565_frame(std::uint32_t width, std::uint32_t height,
                                              std::uint32_t sequence, std::uint8_t fill) {
  return tft_frame(1, width, height, sequence,
                   std::vector<std::uint8_t>(std::size_t{width} * height * 2, fill));
}

}  // namespace zl::test
