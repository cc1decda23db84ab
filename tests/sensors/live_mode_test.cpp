// Live mode: the stand-in reads this machine. Whatever the machine lacks
// (hwmon, DMI, a GPU), CPU usage, memory and the drives are always there.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hwinfo_support.h"

namespace zl {
namespace {

using namespace zl::test;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A disk the stand-in reports: a block device backed by hardware.
bool machine_has_drive() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec))
    if (fs::exists(entry.path() / "device") && !entry.path().filename().string().starts_with("loop"))
      return true;
  return false;
}

// The disk (not the partition) holding the root file system, when the
// kernel lists it as a block device backed by hardware.
std::optional<std::string> root_drive() {
  struct stat st {};
  if (::stat("/", &st) != 0) return std::nullopt;
  std::error_code ec;
  fs::path dev = fs::canonical(
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
  if (ec) return std::nullopt;
  if (fs::exists(dev / "partition")) dev = dev.parent_path();
  if (!fs::exists(dev / "device")) return std::nullopt;
  return dev.filename().string();
}

TEST(LiveMode, ReadsThisMachine) {
  ZL_REQUIRE_FRESH_PROCESS();
  ::unsetenv("ZL_HWINFO_FIXTURE");
  LogCapture log;
  InstallDir install;
  ASSERT_TRUE(start_hwinfo(install.app()));
  ASSERT_TRUE(wait_for_log(log, "HWiNFO 传感器原始条目"));
  auto data = read_hardware_sensor_data();
  ASSERT_TRUE(data) << data.error();

  // One total and one reading per logical processor, in dense indices.
  ASSERT_GE(data->cpu.usage.size(), 3u);
  EXPECT_THAT(data->cpu.usage[0].sensorName, StartsWith("CPU [#0]: "));
  EXPECT_THAT(data->cpu.usage[0].sensorName, ::testing::EndsWith(" Total CPU Usage"));
  std::size_t threads = 0;
  for (const SensorValue& e : data->cpu.usage) {
    EXPECT_GE(e.value, 0.0);
    EXPECT_LE(e.value, 100.0);
    if (std::regex_search(e.sensorName, std::regex(" Core [0-9]+ T[0-9]+ Usage$"))) ++threads;
  }
  EXPECT_EQ(threads, static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const std::string prefix = data->cpu.usage[0].sensorId.substr(0, data->cpu.usage[0].sensorId.find("_R"));
  for (std::size_t k = 0; k < data->cpu.usage.size(); ++k)
    EXPECT_EQ(data->cpu.usage[k].sensorId, prefix + "_R" + std::to_string(k));

  ASSERT_TRUE(data->memorySummary.usage && data->memorySummary.usedMb && data->memorySummary.freeMb);
  EXPECT_GT(*data->memorySummary.usedMb + *data->memorySummary.freeMb, 0.0);
  EXPECT_THAT(data->memory.usage, Not(IsEmpty()));

  if (machine_has_drive()) {
    ASSERT_TRUE(data->disk.totalMb);
    EXPECT_GT(*data->disk.totalMb, 0.0);
    EXPECT_TRUE(data->disk.utilization);
    EXPECT_TRUE(std::any_of(data->other.begin(), data->other.end(),
                            [](const SensorValue& e) { return e.sensorName.starts_with("Drive: "); }));
  }
  // The drive the root file system lives on reports its space, however the
  // mount table names it (a virtual disk with no model, a /dev/root alias).
  if (const auto disk = root_drive()) {
    const std::string drive = "(" + *disk + ") ";
    for (const char* reading : {"Drive Capacity", "Used Space", "Free Space"})
      EXPECT_TRUE(std::any_of(data->other.begin(), data->other.end(),
                              [&](const SensorValue& e) {
                                return e.sensorName.starts_with("Drive: ") &&
                                       e.sensorName.ends_with(drive + reading) && e.value > 0;
                              }))
          << reading << " of " << *disk;
  }
}

}  // namespace
}  // namespace zl
