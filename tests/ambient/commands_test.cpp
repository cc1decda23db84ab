// The sampler's commands over CAPTURE_STATE, with the worker's creation
// recorded instead of run.
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/capture.h"
#include "common/json.h"
#include "fakes/log_capture.h"

namespace zl {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns the text after the tag from the captured lines of one level, in log order; lines of
// other levels are dropped, so a test can compare the whole sequence for a level.
std::vector<std::string> messages(test::LogCapture& log, const char* level) {
  const std::string tag = fmt::format("[{}][{}] ", LOG_TARGET_CAPTURE, level);
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (auto at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  return out;
}

// Copies the whole record out under the lock. The result is dereferenced without a check, so it
// must not be called while the lock is poisoned.
CaptureState state() {
  return *CAPTURE_STATE().with([](CaptureState& s) { return s; });
}

class CaptureCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_STATE().reset_for_test();
    // The worker's body is stored and not run, so worker_alive stays as the start left it and the
    // count of bodies tells how many workers were asked for.
    set_capture_thread_spawner([this](std::function<void()> body) { spawned.push_back(std::move(body)); });
  }
  void TearDown() override {
    // The spawner captures this fixture, so it is taken out before the fixture goes away.
    set_capture_thread_spawner({});
    CAPTURE_STATE().reset_for_test();
  }
  std::vector<std::function<void()>> spawned;
};

TEST_F(CaptureCommands, BeforeAnyStartTheReadersAnswerTheInitialRecord) {
  test::LogCapture log;
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,false,null]");
  EXPECT_EQ(Json(*get_screen_colors_snapshot()).dump(), "[9,16,[]]");
  EXPECT_THAT(messages(log, "WARN"), ElementsAre("屏幕颜色快照为空，可能屏幕捕获未启动或失败"));
  EXPECT_EQ(get_sampling_bounds().error(), "Capture not running");
  const CaptureState s = state();
  EXPECT_EQ(s.interval_ms, 100u);
  EXPECT_TRUE(s.border_only);
}

TEST_F(CaptureCommands, StartRaisesZeroToOneAndCreatesOneWorker) {
  test::LogCapture log;
  // The settings are raised to 1x1, while the log line keeps the 0x0 that was asked for.
  ASSERT_TRUE(start_screen_capture_full(0, 0, std::nullopt));
  const CaptureState s = state();
  EXPECT_EQ(s.rows, 1u);
  EXPECT_EQ(s.cols, 1u);
  EXPECT_FALSE(s.border_only);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.worker_alive);
  EXPECT_EQ(s.colors, std::vector<Rgb>(1, Rgb{0, 0, 0}));
  EXPECT_EQ(s.interval_ms, 100u);
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_THAT(messages(log, "INFO"), ElementsAre("启动整屏捕获: 0x0, 频率: 未指定", "启动屏幕捕获后台线程"));

  // A living worker takes the new settings: no second one.
  ASSERT_TRUE(start_screen_capture_preview(3, 4, 60));
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(state().border_only);
  EXPECT_EQ(state().interval_ms, 50u);
  EXPECT_EQ(messages(log, "INFO").back(), "启动屏幕捕获预览: 3x4, 频率: 60");
}

// 30, 60 and 120 map to 100, 50 and 25 ms. The other rates give 1000 / frequency in whole
// milliseconds: 7 gives 142, 1001 gives 0, and 0 is treated as 1 and gives 1000. The rows run in
// order on one state, since an absent rate depends on the row before it.
TEST_F(CaptureCommands, FrequencyTable) {
  struct Case {
    std::optional<std::uint32_t> frequency;
    std::uint64_t interval;
  };
  // Absent keeps what the previous start left.
  const Case cases[] = {{std::nullopt, 100}, {30, 100}, {60, 50},  {std::nullopt, 50}, {120, 25},
                        {0, 1000},           {1000, 1}, {1001, 0}, {7, 142},           {4294967295u, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(start_screen_capture_full(25, 25, c.frequency));
    EXPECT_EQ(state().interval_ms, c.interval) << (c.frequency ? std::to_string(*c.frequency) : "absent");
  }
}

TEST_F(CaptureCommands, ColorsSurviveAStartThatKeepsTheCellCount) {
  const Rgb marker{1, 2, 3};
  struct Step {
    std::uint32_t rows, cols;
    bool kept;
  };
  // Only the number of cells matters, after zeros become 1: 10x5, 5x10 and 0x50 all hold 50 cells,
  // so the last two keep the marker although the shape changes; 0x7 holds 7 and starts black.
  const Step steps[] = {{25, 25, false}, {25, 25, true}, {10, 5, false},
                        {5, 10, true},   {0, 50, true},  {0, 7, false}};
  for (const Step& step : steps) {
    (void)CAPTURE_STATE().with([&](CaptureState& s) { std::fill(s.colors.begin(), s.colors.end(), marker); });
    const bool had_marker = !state().colors.empty();
    ASSERT_TRUE(start_screen_capture_full(step.rows, step.cols, std::nullopt));
    const CaptureState s = state();
    ASSERT_EQ(s.colors.size(), std::max(step.rows, 1u) * std::max(step.cols, 1u));
    const Rgb expected = step.kept && had_marker ? marker : Rgb{0, 0, 0};
    EXPECT_EQ(s.colors, std::vector<Rgb>(s.colors.size(), expected)) << step.rows << "x" << step.cols;
  }
}

TEST_F(CaptureCommands, StopClearsOnlyRunningAndTheGridStaysReadable) {
  ASSERT_TRUE(start_screen_capture_full(1, 2, 30));
  (void)CAPTURE_STATE().with([](CaptureState& s) { s.colors = {Rgb{1, 2, 3}, Rgb{4, 5, 6}}; });
  test::LogCapture log;
  ASSERT_TRUE(stop_screen_capture_preview());
  EXPECT_THAT(messages(log, "INFO"), ElementsAre("停止屏幕捕获"));
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,true,null]");
  EXPECT_EQ(Json(*get_screen_colors_snapshot()).dump(), "[1,2,[[1,2,3],[4,5,6]]]");
  EXPECT_EQ(get_sampling_bounds().error(), "Capture not running");

  // A start before the worker noticed carries on with the same worker.
  ASSERT_TRUE(start_screen_capture_full(1, 2, std::nullopt));
  // worker_alive was still set, so the start reuses that worker, and two cells stay two cells, so
  // the colours remain.
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(Json(*get_screen_colors_snapshot()).dump(), "[1,2,[[1,2,3],[4,5,6]]]");
}

TEST_F(CaptureCommands, APoisonedLockAnswersEachCommandsText) {
  // Commands that put their own prefix before the lock's text also log an ERROR; the two bounds
  // calls return the bare text and log none. update_sampling_bounds_display gives no result to
  // compare, and the test shows that it adds no ERROR line.
  CAPTURE_STATE().poison_for_test();
  test::LogCapture log;
  const std::string poisoned = POISONED_LOCK_TEXT;
  EXPECT_EQ(start_screen_capture_full(25, 25, 60).error(), "启动整屏捕获失败: " + poisoned);
  EXPECT_EQ(start_screen_capture_preview(25, 25, 60).error(), "启动屏幕捕获失败: " + poisoned);
  EXPECT_EQ(stop_screen_capture_preview().error(), "停止屏幕捕获失败: " + poisoned);
  EXPECT_EQ(get_capture_status().error(), "获取捕获状态失败: " + poisoned);
  EXPECT_EQ(get_screen_colors_snapshot().error(), "获取屏幕颜色快照失败: " + poisoned);
  EXPECT_EQ(get_sampling_bounds().error(), poisoned);
  EXPECT_EQ(toggle_sampling_bounds_display(true).error(), poisoned);
  update_sampling_bounds_display();
  EXPECT_THAT(messages(log, "ERROR"),
              ElementsAre("启动整屏捕获失败: " + poisoned, "启动屏幕捕获失败: " + poisoned,
                          "停止屏幕捕获失败: " + poisoned, "获取捕获状态失败: " + poisoned,
                          "获取屏幕颜色快照失败: " + poisoned));
  EXPECT_TRUE(spawned.empty());
}

TEST_F(CaptureCommands, AGridTooLargeToHoldIsRefusedAndChangesNothing) {
  ASSERT_TRUE(start_screen_capture_full(25, 25, 60));
  const CaptureState before = state();
  test::LogCapture log;
  // 65536 * 65536 is 2^32, which would wrap to 0 in 32 bits and slip under the limit of 1024 *
  // 1024 = 1048576, so the size has to be judged without that wrap.
  const auto r = start_screen_capture_preview(65536, 65536, 30);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动屏幕捕获失败: 采样网格过大: 65536x65536，最多 1048576 个单元");
  EXPECT_THAT(messages(log, "ERROR"), ElementsAre(r.error()));
  const CaptureState after = state();
  EXPECT_EQ(after.rows, before.rows);
  EXPECT_EQ(after.border_only, before.border_only);
  EXPECT_EQ(after.interval_ms, before.interval_ms);
  // 25 * 25 = 625, still the first grid.
  EXPECT_EQ(after.colors.size(), 625u);
  // The limit itself is accepted.
  EXPECT_TRUE(start_screen_capture_full(1024, 1024, std::nullopt));
  EXPECT_FALSE(CAPTURE_STATE().is_poisoned());
}

TEST_F(CaptureCommands, ARefusedThreadLeavesNoWorkerBehindAndTheNextStartRetries) {
  // A throwing spawner plays a system that refuses the thread. Both flags must read false
  // afterwards, or the next start would count on a worker that does not exist.
  set_capture_thread_spawner(
      [](std::function<void()>) { throw std::system_error(EAGAIN, std::generic_category(), "thread"); });
  test::LogCapture log;
  const auto r = start_screen_capture_full(25, 25, 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "启动整屏捕获失败: failed to spawn thread: Resource temporarily unavailable (os error 11)");
  EXPECT_THAT(messages(log, "ERROR"), ElementsAre(r.error()));
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,false,null]");
  EXPECT_FALSE(CAPTURE_STATE().is_poisoned());

  set_capture_thread_spawner([this](std::function<void()> body) { spawned.push_back(std::move(body)); });
  ASSERT_TRUE(start_screen_capture_full(25, 25, 60));
  EXPECT_EQ(spawned.size(), 1u);
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[true,true,null]");
}

TEST(SamplingBounds, InnerRectangleFloorsAtZero) {
  struct Case {
    std::uint32_t w, h;
    SamplingBounds expected;
  };
  // Each size loses 30 in width and 410 in height: 1080 - 410 = 670. 400 - 410 and 20 - 30 would
  // be negative, and in unsigned arithmetic huge, so they stop at 0.
  const Case cases[] = {
      {1920, 1080, {15, 205, 1890, 670, 15, 205}}, {2560, 1440, {15, 205, 2530, 1030, 15, 205}},
      {1920, 410, {15, 205, 1890, 0, 15, 205}},    {1920, 400, {15, 205, 1890, 0, 15, 205}},
      {20, 100, {15, 205, 0, 0, 15, 205}},
  };
  for (const Case& c : cases) EXPECT_EQ(sampling_bounds_for(c.w, c.h), c.expected) << c.w << "x" << c.h;
}

// running is set by hand, because otherwise the answer would be that no capture runs. DISPLAY is
// removed so that no screen can be found, and put back afterwards for the tests that follow in the
// process.
TEST(SamplingBounds, WithoutAnyScreenTheDimensionsAreNotAvailable) {
  CAPTURE_STATE().reset_for_test();
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  (void)CAPTURE_STATE().with([](CaptureState& s) { s.running = true; });
  EXPECT_EQ(get_sampling_bounds().error(), "Screen dimensions not available");
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  CAPTURE_STATE().reset_for_test();
}

}  // namespace
}  // namespace zl
