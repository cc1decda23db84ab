// When the main window's page is asked for a sign of life, and when its
// silence counts as a hang. The web view looks at its web process only when
// the user gives it input or a page loads, so a page hung in a window nobody
// touches (shown or hidden: it still feeds the screens) would stay hung for
// good. The caller hands in the time; nothing here sleeps or sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zl {

// One tiny call every few seconds: nothing a user could measure.
inline constexpr std::chrono::seconds PAGE_PROBE_INTERVAL{4};

class PageProbe {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // `limit`: how long a probe may go unanswered before the page counts as hung.
  PageProbe(Duration interval, Duration limit) : interval_(interval), limit_(limit) {}

  enum class Step { Wait, Probe, Hung };
  struct Decision {
    Step step = Step::Wait;
    std::uint64_t probe = 0;  // the probe to send, for Step::Probe
  };

  // A page has committed: asked first one interval later. Answers to the
  // probes of an earlier page no longer count.
  void loaded(TimePoint now);
  // The page's process has ended: nothing is asked until the next load.
  void gone();
  bool active() const { return loaded_; }
  // What is due now: a probe, one interval after the last was sent and only
  // once it was answered (a hung page would queue them up); or, once per
  // probe, the hang of a page that left it unanswered for the limit.
  Decision next(TimePoint now);
  // The page answered probe `probe`.
  void answered(std::uint64_t probe);

 private:
  Duration interval_;
  Duration limit_;
  bool loaded_ = false;
  std::uint64_t last_probe_ = 0;
  TimePoint last_sent_{};
  bool waiting_ = false;
  bool hang_told_ = false;
};

}  // namespace zl
