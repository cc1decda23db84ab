#include "shell/page_probe.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/webview_recovery.h"

namespace zl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Step = PageProbe::Step;

// A manual clock: seconds since the page loaded.
PageProbe::TimePoint at(std::chrono::milliseconds since_load) { return PageProbe::TimePoint(since_load); }

struct Seen {
  std::vector<int> probes;  // when each probe went out, in seconds
  std::vector<int> hangs;   // when a hang was told
};

// Looks every PAGE_PROBE_INTERVAL for 60 s, as the recovery's thread does;
// the page answers each probe `delay` after it went out, or never.
Seen run(std::optional<std::chrono::milliseconds> delay) {
  PageProbe probe(PAGE_PROBE_INTERVAL, WEB_PROCESS_HANG_LIMIT);
  probe.loaded(at(0ms));
  Seen seen;
  std::optional<std::pair<std::uint64_t, std::chrono::milliseconds>> answer;  // which, and when
  for (std::chrono::milliseconds now = PAGE_PROBE_INTERVAL; now <= 60s; now += PAGE_PROBE_INTERVAL) {
    if (answer && answer->second <= now) {
      probe.answered(answer->first);
      answer.reset();
    }
    const auto due = probe.next(at(now));
    const int second = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    if (due.step == Step::Probe) {
      seen.probes.push_back(second);
      if (delay) answer = {due.probe, now + *delay};
    } else if (due.step == Step::Hung) {
      seen.hangs.push_back(second);
    }
  }
  return seen;
}

TEST(PageProbe, AnsweredLateOrNever) {
  // Answered at once: a probe every interval, never a hang.
  Seen quick = run(50ms);
  EXPECT_THAT(quick.probes, ElementsAreArray({4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60}));
  EXPECT_THAT(quick.hangs, IsEmpty());

  // Late but within the limit (a busy machine): no new probe while one is
  // out, and no hang.
  Seen late = run(11s);
  EXPECT_THAT(late.probes, ElementsAre(4, 16, 28, 40, 52));
  EXPECT_THAT(late.hangs, IsEmpty());

  // Past the limit: the hang is told once the probe is 12 s old; the late
  // answer then lets the probes go on.
  Seen too_late = run(13s);
  EXPECT_THAT(too_late.probes, ElementsAre(4, 20, 36, 52));
  EXPECT_THAT(too_late.hangs, ElementsAre(16, 32, 48));

  // Never: one probe, one hang, nothing more queued on the hung page.
  Seen never = run(std::nullopt);
  EXPECT_THAT(never.probes, ElementsAre(4));
  EXPECT_THAT(never.hangs, ElementsAre(16));
}

TEST(PageProbe, OnlyWhileAPageIsLoadedAndEachLoadStartsAfresh) {
  PageProbe probe(PAGE_PROBE_INTERVAL, WEB_PROCESS_HANG_LIMIT);
  // Nothing before the first load.
  EXPECT_EQ(probe.next(at(100s)).step, Step::Wait);

  probe.loaded(at(0s));
  EXPECT_EQ(probe.next(at(3s)).step, Step::Wait);
  const auto first = probe.next(at(4s));
  ASSERT_EQ(first.step, Step::Probe);
  // The page reloads: the old page's answer does not count, and the new
  // page is first asked one interval after its load.
  probe.loaded(at(6s));
  probe.answered(first.probe);
  EXPECT_EQ(probe.next(at(8s)).step, Step::Wait);
  const auto second = probe.next(at(10s));
  ASSERT_EQ(second.step, Step::Probe);
  EXPECT_NE(second.probe, first.probe);
  probe.answered(first.probe);
  EXPECT_EQ(probe.next(at(21s)).step, Step::Wait);
  EXPECT_EQ(probe.next(at(22s)).step, Step::Hung);
  EXPECT_EQ(probe.next(at(30s)).step, Step::Wait);

  // The process ended: nothing asked, nothing told, until the next load,
  // whose own hang is told again.
  probe.gone();
  probe.answered(second.probe);
  EXPECT_EQ(probe.next(at(60s)).step, Step::Wait);
  probe.loaded(at(70s));
  ASSERT_EQ(probe.next(at(74s)).step, Step::Probe);
  EXPECT_EQ(probe.next(at(86s)).step, Step::Hung);
}

}  // namespace
}  // namespace zl
