// Pictures for the TFT tests: a smooth gradient whose stretched form is
// known exactly, encoded through the production encoder (real libjpeg); and
// a session clock the test moves by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "tft/tft_image.h"

namespace zl::test {

// R follows x, G follows y, B is constant: a stretch of the whole picture
// keeps R(x') = x' / (W' - 1) of full scale, a crop would not.
inline std::vector<std::uint8_t> gradient_rgb(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> out(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(x * 255 / (w - 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / (h - 1));
      p[2] = 96;
    }
  return out;
}

inline std::vector<std::uint8_t> gradient_jpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = encode_preview_jpeg(gradient_rgb(w, h), w, h);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(std::vector<std::uint8_t>{});
}

struct Rgb {
  int r, g, b;
};

inline Rgb unpack565(const std::uint8_t* p) {
  const unsigned v = p[0] | (p[1] << 8);
  return {static_cast<int>((v >> 11) << 3), static_cast<int>(((v >> 5) & 63) << 2),
          static_cast<int>((v & 31) << 3)};
}

// Mean and largest per-channel distance of a W x H picture (bpp 2: RGB565
// LE, 3: RGB888, bgr: B G R order) from the gradient stretched to W x H.
struct Distance {
  double mean = 0;
  int max = 0;
};

inline Distance distance_from_gradient(const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                       std::uint32_t h, int bpp, bool bgr = false) {
  Distance d;
  double sum = 0;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t* p = &pixels[(std::size_t{y} * w + x) * static_cast<std::size_t>(bpp)];
      Rgb got = bpp == 2 ? unpack565(p) : Rgb{p[0], p[1], p[2]};
      if (bgr) std::swap(got.r, got.b);
      // 565 truncation loses up to 7 (green 3) levels.
      const int slack = bpp == 2 ? 4 : 0;
      const Rgb want{static_cast<int>(x * 255 / (w - 1)), static_cast<int>(y * 255 / (h - 1)), 96};
      for (int diff : {std::abs(got.r + slack - want.r), std::abs(got.g + slack - want.g),
                       std::abs(got.b + slack - want.b)}) {
        sum += diff;
        d.max = std::max(d.max, diff);
      }
    }
  d.mean = sum / (3.0 * w * h);
  return d;
}

// Session time that stands still until the test moves it; each pause waits
// until the clock has passed its end. The session threads then run step by
// step however slow the machine is, and what they do lands at exact session
// times. release() hands them the real clock again (from where it stood),
// so that sessions can end; a pause waiting then returns at once.
class SteppedClock final : public Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return released_ ? now_ + (std::chrono::steady_clock::now() - released_at_) : now_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (released_) {
      lock.unlock();
      std::this_thread::sleep_for(d);
      return;
    }
    const TimePoint end = now_ + d;
    const auto mine = ends_.insert(end);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || now_ >= end; });
    ends_.erase(mine);
  }
  // A wait for a ring counts as a pause that ends at `deadline` (none: it
  // waits from now on); a ring ends it at once, a move of the clock past
  // the deadline too.
  bool wait_for_ring(Doorbell& bell, std::uint64_t seen, TimePoint deadline) override {
    std::multiset<TimePoint>::iterator mine;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (released_) {
        const TimePoint real_end = deadline == TimePoint::max()
                                       ? deadline
                                       : std::chrono::steady_clock::now() + (deadline - now_locked());
        lock.unlock();
        return bell.wait(seen, real_end, [] { return true; });
      }
      mine = ends_.insert(deadline);
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(bells_mutex_);
      bells_.insert(&bell);
    }
    const bool rung = bell.wait(seen, TimePoint::max(), [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return !released_ && now_ < deadline;
    });
    {
      std::lock_guard<std::mutex> lock(bells_mutex_);
      bells_.erase(bells_.find(&bell));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.erase(mine);
    return rung;
  }

  void advance(std::chrono::nanoseconds d) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      now_ += d;
      changed_.notify_all();
    }
    nudge_bells();
  }
  void advance_to(TimePoint t) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (t > now_) now_ = t;
      changed_.notify_all();
    }
    nudge_bells();
  }
  // Waits (in real time, up to `limit`) until `count` pauses wait for the
  // clock to move, one of them until `until` when given.
  bool wait_for_pauses(std::size_t count, std::optional<TimePoint> until = std::nullopt,
                       std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::size_t waiting = 0;
      for (auto end : ends_) waiting += end > now_ ? 1 : 0;
      return waiting >= count && (!until || (*until > now_ && ends_.count(*until) > 0));
    });
  }
  // Where each waiting pause ends, from now on (for failure messages).
  std::string waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (auto end : ends_) {
      if (end <= now_) continue;
      out += (out.empty() ? "" : ", ") +
             std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(end - now_).count()) +
             " us";
    }
    return out.empty() ? "none" : out;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (released_) return;
      released_ = true;
      released_at_ = std::chrono::steady_clock::now();
      changed_.notify_all();
    }
    nudge_bells();
  }

 private:
  TimePoint now_locked() const {
    return released_ ? now_ + (std::chrono::steady_clock::now() - released_at_) : now_;
  }
  // Lock order: a bell's own lock, then mutex_ (its waiter reads the clock);
  // bells_mutex_, then a bell's lock (a move of the clock nudges them).
  void nudge_bells() {
    std::lock_guard<std::mutex> lock(bells_mutex_);
    for (Doorbell* b : bells_) b->nudge();
  }

  std::mutex bells_mutex_;
  std::multiset<Doorbell*> bells_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  TimePoint now_{};
  std::multiset<TimePoint> ends_;
  bool released_ = false;
  TimePoint released_at_{};
};

}  // namespace zl::test
