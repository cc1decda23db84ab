// The drive-health cache through the binder: within ten seconds the drive
// sensors are named but not read and their values come back from the
// cache; from ten seconds on they are read again.
#include <algorithm>
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hwinfo_support.h"

namespace zl {
namespace {

using namespace zl::test;
using namespace std::chrono_literals;
using ::testing::SizeIs;

// Sensor 0 a CPU, 1 and 2 the drive-health sensors of one drive, 3 a
// sensor without a name whose reading carries a drive-health device name.
Json machine(double cpu_usage, double drive_temperature, bool with_activity) {
  Json smart = Json::array({reading_json(1, "Drive Temperature", drive_temperature, "°C"),
                            reading_json(8, "Drive Capacity", 953869, "MB")});
  Json drive = Json::array();
  if (with_activity) {
    smart.push_back(reading_json(7, "Total Activity", 12.5, "%"));
    drive.push_back(reading_json(7, "Read Activity", 3, "%"));
  }
  Json ghost = Json::array({reading_json(8, "Spare", 1)});
  ghost[0]["device"] = "Drive: Ghost";
  return Json{{"sensors",
               Json::array({sensor_json("CPU [#0]: Test CPU", 11,
                                        Json::array({reading_json(7, "Total CPU Usage", cpu_usage, "%")})),
                            sensor_json("S.M.A.R.T.: Samsung SSD 980", 16, smart),
                            sensor_json("Drive: Samsung SSD 980", 16, drive), sensor_json("", 0, ghost)})}};
}

std::vector<SensorValue> drive_entries(const HardwareSensorData& data) {
  return clone_drive_health_entries(data.other);
}

bool same(const std::vector<SensorValue>& a, const std::vector<SensorValue>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const SensorValue& x, const SensorValue& y) {
    return x.sensorId == y.sensorId && x.sensorName == y.sensorName && x.value == y.value;
  });
}

class SensorCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZL_REQUIRE_FRESH_PROCESS();
    fixture_.write(machine(10, 40, true));
    fixture_.select();
    ASSERT_TRUE(start_hwinfo(install_.app()));
    // The first snapshot (a full one) runs on its own thread; let it finish.
    ASSERT_TRUE(wait_for_log(log_, "HWiNFO 传感器原始条目"));
  }

  std::uint64_t reads_of(std::int32_t sensor) { return sdk_calls(install_.dll(), 216, sensor); }
  std::uint64_t names_of(std::int32_t sensor) { return sdk_calls(install_.dll(), 965, sensor); }

  ManualClock clock_;
  ClockScope scope_{clock_};
  LogCapture log_;
  InstallDir install_;
  FixtureFile fixture_;
};

TEST_F(SensorCacheTest, DriveSensorsAreReusedForTenSeconds) {
  clock_.advance(10s);
  auto first = read_hardware_sensor_data();  // full: ten seconds after the first snapshot
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->disk.utilization, 13.0);
  EXPECT_EQ(first->disk.totalMb, 953869.0);
  const auto first_drive = drive_entries(*first);
  ASSERT_THAT(first_drive, SizeIs(3));  // temperature, capacity, the ghost's spare

  fixture_.write(machine(55, 47, false));
  clock_.advance(3s);
  const auto smart_reads = reads_of(1), drive_reads = reads_of(2), cpu_reads = reads_of(0);
  const auto smart_names = names_of(1);
  auto second = read_hardware_sensor_data();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(reads_of(1), smart_reads);
  EXPECT_EQ(reads_of(2), drive_reads);
  EXPECT_EQ(names_of(1), smart_names + 1);
  EXPECT_GT(reads_of(0), cpu_reads);
  EXPECT_EQ(second->cpu.usage.at(0).value, 55.0);
  EXPECT_EQ(second->disk.utilization, 13.0);
  EXPECT_EQ(second->disk.totalMb, 953869.0);
  EXPECT_TRUE(same(drive_entries(*second), first_drive));
  EXPECT_EQ(second->other.size(), first->other.size());

  clock_.advance(7s);  // ten seconds after the last full pass
  auto third = read_hardware_sensor_data();
  ASSERT_TRUE(third) << third.error();
  EXPECT_GT(reads_of(1), smart_reads);
  EXPECT_EQ(third->disk.utilization, std::nullopt);
  const auto third_drive = drive_entries(*third);
  ASSERT_THAT(third_drive, SizeIs(3));
  EXPECT_EQ(third_drive[0].value, 47.0);

  // The replaced entry is what the next quick pass restores.
  fixture_.write(machine(55, 60, true));
  clock_.advance(1s);
  auto fourth = read_hardware_sensor_data();
  ASSERT_TRUE(fourth) << fourth.error();
  EXPECT_EQ(fourth->disk.utilization, std::nullopt);
  EXPECT_TRUE(same(drive_entries(*fourth), third_drive));
}

TEST_F(SensorCacheTest, PoisonedCacheMeansEveryPassIsFull) {
  SENSOR_CACHE().poison_for_test();
  for (int i = 0; i < 2; ++i) {
    const auto before = reads_of(1);
    auto data = read_hardware_sensor_data();
    ASSERT_TRUE(data) << data.error();
    EXPECT_GT(reads_of(1), before);
    EXPECT_EQ(data->disk.utilization, 13.0);
  }
  shutdown_hwinfo();
  EXPECT_TRUE(log_.has("HWiNFO SDK 已关闭"));
}

}  // namespace
}  // namespace zl
