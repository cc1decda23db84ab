// A capture layer that plays a script: packets of samples, failures, and a
// gate that can hold one stream inside its wait. The n-th stream opened
// plays the n-th script. Shared state lives in the source, which the
// analysis thread keeps alive for as long as it runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "platform/pulse/loopback.h"

namespace zl::test {

// Plays prepared capture results to the code under test and supplies a hand-moved clock and a test
// tone. A test fills `scripts` and the error texts before the run begins; opening the output then
// hands one script to a new stream. That stream peeks at the front step when asked for a size and
// consumes it on the read, except that a size error is consumed at once. Waiting passes the
// source's gate first, then reports whether steps remain. The counters and the gate are shared
// between threads through atomics and a mutex, while the plain fields have no lock.
struct Step {
  enum Kind { Packet, SizeError, ReadError } kind = Packet;
  std::vector<float> samples;
  std::string error;
};

inline Step packet(std::vector<float> samples) { return {Step::Packet, std::move(samples), {}}; }
inline Step size_error(std::string text) { return {Step::SizeError, {}, std::move(text)}; }
inline Step read_error(std::string text) { return {Step::ReadError, {}, std::move(text)}; }

class ScriptedSource : public LoopbackSource {
 public:
  // Two floats of 4 bytes make the 8 bytes of a frame. Streams read this field on each call
  // instead of keeping a copy, so set it before the run.
  LoopbackFormat format{2, 48000, 8};
  std::string open_error;
  std::string stop_error;
  std::vector<std::deque<Step>> scripts;
  // Called from a wait once the stream's script is used up.
  std::function<void()> on_idle;

  // Atomic because a test polls the counts while the analysis thread raises them.
  std::atomic<int> opens{0};
  std::atomic<int> size_calls{0};
  std::atomic<int> stops{0};

  // Holds stream `n` inside its next wait until release().
  void hold(int n) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stream numbers start at 1, so 0 means that nothing is held. There is room for one number: a
    // second hold replaces the first.
    held_ = n;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = 0;
    }
    cv_.notify_all();
  }
  bool is_holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

  Result<std::unique_ptr<LoopbackStream>> open_default_output() override;

 private:
  friend class ScriptedStream;
  void gate(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ != n) return;
    holding_ = true;
    // The wait gives up the mutex, which lets is_holding() and release() in. The predicate covers
    // spurious wake-ups and a release that came first.
    cv_.wait(lock, [&] { return held_ != n; });
    holding_ = false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool holding_ = false;
};

class ScriptedStream : public LoopbackStream {
 public:
  ScriptedStream(ScriptedSource& source, int n, std::deque<Step> script)
      : source_(source), n_(n), script_(std::move(script)) {}

  LoopbackFormat format() const override { return source_.format; }

  Result<std::uint32_t> next_packet_size() override {
    ++source_.size_calls;
    if (script_.empty()) return 0u;
    Step& step = script_.front();
    if (step.kind == Step::SizeError) {
      // Copied before the pop, which destroys the step that `step` refers to.
      std::string text = step.error;
      script_.pop_front();
      return std::unexpected(text);
    }
    // One pretended frame leads the caller on to read_packet(), where the failure is delivered.
    if (step.kind == Step::ReadError) return 1u;
    // 2048 samples x 4 bytes / 8 bytes per frame = 1024 frames. The step stays in the queue until
    // it is read.
    return static_cast<std::uint32_t>(step.samples.size() * sizeof(float) / source_.format.bytes_per_frame);
  }

  Status read_packet(std::uint32_t frames, std::vector<std::uint8_t>& out) override {
    if (script_.empty() || frames == 0) return {};
    Step step = std::move(script_.front());
    script_.pop_front();
    if (step.kind == Step::ReadError) return std::unexpected(step.error);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(step.samples.data());
    // Appends the whole packet whatever `frames` says, and keeps what `out` already held.
    out.insert(out.end(), bytes, bytes + step.samples.size() * sizeof(float));
    return {};
  }

  bool wait(std::chrono::milliseconds timeout) override {
    // The gate comes before the script check, so a held stream blocks even with steps left to
    // play.
    source_.gate(n_);
    if (!script_.empty()) return true;
    if (source_.on_idle) {
      source_.on_idle();
    } else {
      // A real sleep, so that a background thread with a used-up script does not spin.
      std::this_thread::sleep_for(timeout);
    }
    return false;
  }

  Status stop() override {
    // Counted before the error check: a stop that fails is still a stop.
    ++source_.stops;
    if (!source_.stop_error.empty()) return std::unexpected(source_.stop_error);
    return {};
  }

 private:
  ScriptedSource& source_;
  int n_;
  std::deque<Step> script_;
};

inline Result<std::unique_ptr<LoopbackStream>> ScriptedSource::open_default_output() {
  // Failed opens use up a number too.
  const int n = ++opens;
  if (!open_error.empty()) return std::unexpected(open_error);
  std::deque<Step> script;
  // A copy, so `scripts` stays intact. An open beyond the list gets an empty script and delivers
  // no packets.
  if (static_cast<std::size_t>(n) <= scripts.size()) script = scripts[static_cast<std::size_t>(n) - 1];
  return std::unique_ptr<LoopbackStream>(std::make_unique<ScriptedStream>(*this, n, std::move(script)));
}

// Time that moves only when slept; every sleep is recorded.
class FakeClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    now_ += d;
  }
  // Moves time without an entry in `sleeps`.
  void advance(std::chrono::nanoseconds d) { now_ += d; }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  std::chrono::steady_clock::time_point now_{};
};

// Interleaved stereo frames of a sine, as floats.
inline std::vector<float> stereo_sine(double hz, std::size_t frames, std::uint32_t rate, float amplitude) {
  std::vector<float> out(frames * 2);
  // Both channels get the same value. At 100 Hz and 48000 frames per second a period is 480
  // frames, so frame 120 holds the full amplitude.
  for (std::size_t i = 0; i < frames; ++i)
    out[2 * i] = out[2 * i + 1] =
        amplitude *
        static_cast<float>(std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / rate));
  return out;
}

}  // namespace zl::test
