// The whole payload of two fixture machines, byte for byte. With
// ZL_UPDATE_GOLDENS=1 the goldens are written instead of compared.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hwinfo_support.h"
#include "sensors/hardware_summary.h"

namespace zl {
namespace {

using namespace zl::test;

// Only the exact value "1" turns writing on; an unset variable, "0" or "true" leaves the tests
// comparing.
bool updating() {
  const char* update = std::getenv("ZL_UPDATE_GOLDENS");
  return update && std::string(update) == "1";
}

// A failed ASSERT returns from this helper alone, so check_golden carries on and a mismatch in the
// payload does not hide one in the summary.
void compare_or_write(const fs::path& golden, const std::string& text) {
  if (updating()) {
    ASSERT_TRUE(atomic_write_file(golden, text));
    return;
  }
  auto expected = read_file_bytes(golden);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(text, *expected) << golden;
}

void check_golden(const std::string& machine) {
  ZL_REQUIRE_FRESH_PROCESS();
  keep_this_machine_out();
  ManualClock clock;
  ClockScope scope(clock);
  LogCapture log;
  InstallDir install;
  select_fixture(fixture_path(machine + ".json"));
  ASSERT_TRUE(start_hwinfo(install.app()));
  // The log line marks the end of the first snapshot, which runs on its own thread; moving the
  // clock before it would race with that pass.
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目"));
  clock.advance(std::chrono::seconds(SENSOR_CACHE_TTL_SECS));  // a full pass, drive sensors in place
  auto data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();
  const std::string text = to_json_text(Json(*data)) + "\n";

  compare_or_write(fixture_path(machine + ".golden.json"), text);
  auto summary = read_hardware_summary();
  ASSERT_TRUE(summary) << summary.error();
  compare_or_write(fixture_path(machine + ".summary.golden.json"), to_json_text(Json(*summary)) + "\n");
  set_drive_space_source(nullptr);
  // The skip comes last because it returns from the function: both goldens must be on disk first,
  // and the run then shows as skipped rather than as a passed comparison.
  if (updating()) GTEST_SKIP() << "goldens written for " << machine;
}

TEST(PayloadGolden, Desktop) { check_golden("desktop"); }

TEST(PayloadGolden, Laptop) { check_golden("laptop"); }

}  // namespace
}  // namespace zl
