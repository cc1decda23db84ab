/*
 * Checks the in-memory log from its parts up: the byte cap and eviction of the buffer, the
 * timestamp, the line template, and the level filter of the log functions. A call such as log_info
 * builds one line and gives it to the registered outputs and to the buffer, and the last test
 * compares the two. The buffer is shared by the whole process, so its tests reset it before and
 * after.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "system/log.h"

namespace {
// Counts how often the facility formats it.
struct CountedArg {
  // Not owned; a pointer lets the const format() below count, and the counter must outlive the log
  // call.
  int* formats;
};
}  // namespace

// Stands outside zl because a specialization of fmt::formatter must be declared in a namespace
// that encloses fmt.
template <>
struct fmt::formatter<CountedArg> : fmt::formatter<std::string_view> {
  auto format(const CountedArg& a, fmt::format_context& ctx) const {
    ++*a.formats;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace zl {
namespace {

using namespace std::chrono;

class LogBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_log_buffer_for_test(); }
  void TearDown() override { reset_log_buffer_for_test(); }
};

// Three characters cost 4 and two more cost 3, hence 7. The joined text is one shorter, as no
// newline follows the last line.
TEST_F(LogBufferTest, CountsEachLineAsItsLengthPlusOne) {
  push_log_line("abc");
  EXPECT_EQ(log_buffer_total(), 4u);
  EXPECT_EQ(collect_log_text(), "abc");
  push_log_line("de");
  EXPECT_EQ(log_buffer_total(), 7u);
  EXPECT_EQ(collect_log_text(), "abc\nde");
  clear_log_buffer();
  EXPECT_EQ(log_buffer_total(), 0u);
  EXPECT_EQ(collect_log_text(), "");
}

TEST_F(LogBufferTest, KeepsExactlyTheCapAndDropsOldestBeyondIt) {
  // Four lines of 1 MiB - 1 bytes each cost exactly the cap.
  const size_t len = LOG_BUFFER_MAX_BYTES / 4 - 1;
  for (char c : {'a', 'b', 'c', 'd'}) push_log_line(std::string(len, c));
  EXPECT_EQ(log_buffer_total(), LOG_BUFFER_MAX_BYTES);
  EXPECT_EQ(log_buffer_line_count(), 4u);
  push_log_line("x");
  EXPECT_EQ(log_buffer_line_count(), 4u);
  // Dropping the first line frees 1048576 bytes and "x" costs 2: 4194304 - 1048576 + 2 = 3145730.
  EXPECT_EQ(log_buffer_total(), LOG_BUFFER_MAX_BYTES - len - 1 + 2);
  EXPECT_EQ(collect_log_text().front(), 'b');
}

TEST_F(LogBufferTest, OversizedLineStaysAloneUntilTheNextPush) {
  for (int i = 0; i < 100; ++i) push_log_line("small line");
  // Above the cap of 4194304 on its own, so it pushes out all 100 small lines, yet stays itself
  // because it is the newest.
  push_log_line(std::string(5'000'000, 'z'));
  EXPECT_EQ(log_buffer_line_count(), 1u);
  EXPECT_EQ(log_buffer_total(), 5'000'001u);
  push_log_line("after");
  EXPECT_EQ(log_buffer_line_count(), 1u);
  EXPECT_EQ(collect_log_text(), "after");
  EXPECT_EQ(log_buffer_total(), 6u);
}

TEST_F(LogBufferTest, ManyThreadsLoseNothingBelowTheCap) {
  // A line costs at most 8 bytes, as "t7-1999" does, so 16000 lines need no more than 128000 bytes
  // and none is dropped.
  constexpr int threads = 8, per_thread = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) push_log_line("t" + std::to_string(t) + "-" + std::to_string(i));
    });
  for (auto& th : pool) th.join();
  EXPECT_EQ(log_buffer_line_count(), static_cast<size_t>(threads * per_thread));
  // Each thread's own lines keep their order.
  std::string text = collect_log_text();
  for (int t = 0; t < threads; ++t) {
    size_t last = 0;
    for (int i = 0; i < per_thread; i += 499) {
      size_t at = text.find("t" + std::to_string(t) + "-" + std::to_string(i) + "\n");
      if (at == std::string::npos) at = text.rfind("t" + std::to_string(t) + "-" + std::to_string(i));
      ASSERT_NE(at, std::string::npos);
      EXPECT_GE(at, last);
      last = at;
    }
  }
}

// Even the line stored before the break is no longer answered, and none of the calls throws.
TEST_F(LogBufferTest, BrokenBufferDropsLinesAndAnswersEmpty) {
  push_log_line("kept before");
  poison_log_buffer_for_test();
  push_log_line("dropped");
  clear_log_buffer();
  EXPECT_EQ(collect_log_text(), "");
}

TEST(LogTimestamp, FormatsLocalUtcAndFallback) {
  // 2025-03-07 09:05:03 UTC
  sys_seconds when = sys_days{year{2025} / 3 / 7} + hours{9} + minutes{5} + seconds{3};
  auto fixed = [](std::optional<std::int64_t> off) { return [off](sys_seconds) { return off; }; };
  struct Case {
    // Seconds to add to UTC. 93599 is 25:59:59 and is still applied, giving 11:05:02 the next day;
    // at 26 hours the offset is ignored.
    std::optional<std::int64_t> offset;
    const char* expected;
  } cases[] = {
      {0, "[2025-03-07][09:05:03]"},
      {8 * 3600, "[2025-03-07][17:05:03]"},
      {-10 * 3600, "[2025-03-06][23:05:03]"},
      {93'599, "[2025-03-08][11:05:02]"},
      {93'600, "[2025-03-07][09:05:03]"},  // implausible offset: UTC
      {std::nullopt, "[2025-03-07][09:05:03]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_log_timestamp(when, fixed(c.offset)), c.expected) << (c.offset ? *c.offset : -1);
  }
  sys_seconds far = sys_days{year{9999} / 12 / 31} + hours{23};
  // Two hours on falls in year 10000, which no longer fits four digits.
  EXPECT_EQ(format_log_timestamp(far + hours{2}, fixed(0)), LOG_TIMESTAMP_FALLBACK);
  EXPECT_EQ(format_log_timestamp(far, fixed(0)), "[9999-12-31][23:00:00]");
  EXPECT_EQ(LOG_TIMESTAMP_FALLBACK.size(), 19u);
  EXPECT_EQ(LOG_TIMESTAMP_FALLBACK.find_first_not_of("?-: "), std::string_view::npos);
}

TEST(LogLine, HasTheTemplateAndLevelWords) {
  const std::regex shape(
      R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[lumoracontrolhmi_lib::app_config\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\] hello 世界$)");
  for (auto level : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug, LogLevel::Trace}) {
    std::string line;
    format_log_line(line, "hello 世界", level, "lumoracontrolhmi_lib::app_config");
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // The pattern accepts any of the five words, so this check ties each level to its own.
    EXPECT_NE(line.find(std::string("[") + log_level_word(level) + "]"), std::string::npos);
  }
}

TEST_F(LogBufferTest, FacilityKeepsInfoAndAboveOnly) {
  std::vector<std::string> seen;
  int id = add_log_output([&](LogLevel, std::string_view line) { seen.emplace_back(line); });
  log_debug("lumoracontrolhmi_lib", "debug {}", 1);
  log_trace("lumoracontrolhmi_lib", "trace");
  log_info("lumoracontrolhmi_lib::winusb", "信息 {}", 2);
  log_error("hardware_sensor", "bad {}", "x");
  int formats = 0;
  log_debug("lumoracontrolhmi_lib", "{}", CountedArg{&formats});
  log_trace("lumoracontrolhmi_lib", "{}", CountedArg{&formats});
  EXPECT_EQ(formats, 0);  // dropped before formatting
  // Comes before the ASSERT, which may leave the test early: the output refers to seen and must
  // not outlive it.
  remove_log_output(id);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("[lumoracontrolhmi_lib::winusb][INFO] 信息 2"), std::string::npos);
  EXPECT_NE(seen[1].find("[hardware_sensor][ERROR] bad x"), std::string::npos);
  EXPECT_EQ(collect_log_text(), seen[0] + "\n" + seen[1]);
}

}  // namespace
}  // namespace zl
