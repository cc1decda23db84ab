// The sensor walks over a library that answers any count it likes: a count
// in the billions is walked no further than MAX_SENSOR_COUNT sensors, by the
// snapshot and by the hardware summary alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "sensors/hardware_summary.h"
#include "sensors/hwinfo.h"

namespace zl {
namespace {

std::int32_t g_count = 0;
std::int32_t g_highest_named = -1;

std::int32_t lib_init(std::uint32_t) { return 0; }
void lib_void() {}
std::int32_t lib_count() { return g_count; }
void lib_per_sensor(std::int32_t) {}
void lib_name(std::int32_t sensor, char* buffer, std::uint32_t) {
  g_highest_named = std::max(g_highest_named, sensor);
  buffer[0] = 'S';
}
std::int32_t lib_reading(std::uint32_t, std::int32_t, std::uint32_t, HwinfoReading*) { return 0; }

HwinfoSdk library(std::int32_t count) {
  g_count = count;
  g_highest_named = -1;
  return HwinfoSdk{lib_init, lib_void, lib_count, lib_void, lib_per_sensor, lib_name, lib_reading};
}

TEST(SensorWalk, CountIsBounded) {
  struct Case {
    std::int32_t count;
    std::int32_t highest;  // highest sensor index named, -1 for none
  } cases[] = {
      {INT32_MAX, MAX_SENSOR_COUNT - 1}, {MAX_SENSOR_COUNT + 1, MAX_SENSOR_COUNT - 1}, {3, 2}, {0, -1}};
  for (const auto& c : cases) {
    HwinfoSdk sdk = library(c.count);
    auto snapshot = take_sensor_snapshot(sdk, true);
    EXPECT_EQ(snapshot.has_value(), c.count > 0) << c.count;
    EXPECT_EQ(g_highest_named, c.highest) << c.count;

    sdk = library(c.count);
    auto summary = build_system_summary(sdk);
    EXPECT_EQ(summary.has_value(), c.count > 0) << c.count;
    if (!summary) {
      EXPECT_EQ(summary.error(), HWINFO_NO_SENSORS_TEXT);
    }
    EXPECT_EQ(g_highest_named, c.highest) << c.count;
  }
}

}  // namespace
}  // namespace zl
