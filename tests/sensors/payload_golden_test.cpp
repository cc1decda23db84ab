// The whole payload of two fixture machines, byte for byte. With
// ZL_UPDATE_GOLDENS=1 the goldens are written instead of compared.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "hwinfo_support.h"

namespace zl {
namespace {

using namespace zl::test;

void check_golden(const std::string& machine) {
  ZL_REQUIRE_FRESH_PROCESS();
  ManualClock clock;
  ClockScope scope(clock);
  LogCapture log;
  InstallDir install;
  select_fixture(fixture_path(machine + ".json"));
  ASSERT_TRUE(start_hwinfo(install.app()));
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目"));
  clock.advance(std::chrono::seconds(SENSOR_CACHE_TTL_SECS));  // a full pass, drive sensors in place
  auto data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();
  const std::string text = to_json_text(Json(*data)) + "\n";

  const fs::path golden = fixture_path(machine + ".golden.json");
  if (const char* update = std::getenv("ZL_UPDATE_GOLDENS"); update && std::string(update) == "1") {
    ASSERT_TRUE(atomic_write_file(golden, text));
    GTEST_SKIP() << "golden written: " << golden;
  }
  auto expected = read_file_bytes(golden);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(text, *expected);
}

TEST(PayloadGolden, Desktop) { check_golden("desktop"); }

TEST(PayloadGolden, Laptop) { check_golden("laptop"); }

}  // namespace
}  // namespace zl
