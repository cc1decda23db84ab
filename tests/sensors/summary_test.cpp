// Memory modules, the hardware summary's JSON form, the fan lists and the
// dashboard rules.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "sensors/hardware_summary.h"

namespace zl {
namespace {

// The last addend of a score is the length of the finished name: "Samsung" adds 7, and "Kingston
// KF3200C16D4/8GX" is 24 characters long, so 134 is 110 + 24. A maker given as a code is turned
// into its name, an unknown one is worked out from the part number, and a part that merely repeats
// the maker is not printed twice.
TEST(MemoryModules, NamesAndScores) {
  struct Case {
    std::string maker, part;
    std::optional<std::string> name;
    std::uint32_t score;
  };
  const std::vector<Case> cases = {
      {"Kingston", "KF3200C16D4/8GX", "Kingston KF3200C16D4/8GX", 134},
      {"029E", "CMK16GX4M2B3200C16", "Corsair CMK16GX4M2B3200C16", 106},
      {"Unknown", "F4-3200C16-8GVKB", "G.Skill F4-3200C16-8GVKB", 30 + 10 + 24},
      {"80AD", "HMA81GU6CJR8N-XN", "SK hynix HMA81GU6CJR8N-XN", 30 + 10 + 25},
      {"Samsung", "samsung", "Samsung", 100 + 10 + 7},
      {"to be filled by O.E.M.", "To Be Filled By O.E.M.", std::nullopt, 0},
      {"", std::string("  CT8G4DFS832A  \0\0", 18), "Crucial CT8G4DFS832A", 0},
  };
  for (const Case& c : cases) {
    const auto name = memory_module_name(c.maker, c.part);
    EXPECT_EQ(name, c.name) << c.part;
    // A score of 0 in the table means "not checked": the placeholder row has no name to score, and
    // the padded row is there for its name alone.
    if (name && c.score) {
      EXPECT_EQ(memory_module_score(c.maker, c.part, *name), c.score) << c.part;
    }
  }
  // The explicit length of 18 keeps the two trailing NULs in the string (2 spaces, 12 characters,
  // 2 spaces, 2 NULs); built from the bare literal it would end at the first NUL and the case
  // would test nothing but spaces.
  EXPECT_EQ(clean_memory_field(std::string("  CT8G4DFS832A  \0\0", 18)), "CT8G4DFS832A");
  // The literal is split because B and C are hex digits and would be read as part of the escape
  // before them. C2 85 is one control character in UTF-8, so both of its bytes have to go, not
  // just one.
  EXPECT_EQ(clean_memory_field("A\x01"
                               "B\xC2\x85"
                               "C"),
            "ABC");
}

// Null and missing are different things here: a null Manufacturer drops the whole entry, a missing
// one becomes an empty string. Unknown keys are ignored and the bare 5 is skipped, which leaves
// one chip of three elements. A single object counts as a list of one, since PowerShell writes a
// lone result without the array, and text that holds no modules gives an empty list instead of an
// error.
TEST(MemoryModules, ParsesPowerShellOutput) {
  const auto chips =
      parse_memory_chips(R"([{"Manufacturer":null,"PartNumber":"X"},{"PartNumber":"Y","Other":1},5])");
  ASSERT_EQ(chips.size(), 1u);
  EXPECT_EQ(chips[0].Manufacturer, "");
  EXPECT_EQ(chips[0].PartNumber, "Y");
  EXPECT_EQ(parse_memory_chips(R"({"Manufacturer":"A","PartNumber":"B"})").size(), 1u);
  EXPECT_TRUE(parse_memory_chips("[]").empty());
  EXPECT_TRUE(parse_memory_chips("not json").empty());
  EXPECT_TRUE(parse_memory_chips("\"text\"").empty());
}

// Unset fields leave no key behind, not even a null. "memory" and "disk" are the first elements of
// their lists, and diskTotalMb is set here to show that it stays out of the JSON.
TEST(HardwareSummaryJson, KeysInOrderAndOmissions) {
  StaticHardwareInfo info;
  info.os = "Debian";
  info.cpuCores = 8;
  EXPECT_EQ(to_json_text(Json(convert_hardware_summary(info))), R"({"os":"Debian","cpuCores":8})");
  EXPECT_EQ(to_json_text(Json(convert_hardware_summary(StaticHardwareInfo{}))), "{}");
  info.memoryAll = {"A", "B"};
  info.diskAll = {"D"};
  info.diskTotalMb = 5;
  EXPECT_EQ(to_json_text(Json(convert_hardware_summary(info))),
            R"({"os":"Debian","cpuCores":8,"memory":"A","memoryAll":["A","B"],"disk":"D","diskAll":["D"]})");
}

SensorValue entry(std::string id, std::string name, double value) { return SensorValue{id, name, value, {}}; }

// Entries are told apart by id, so the second add of R0 changes nothing although it is ranked for
// the other list. The T3 in an id marks a fan reading, which is why the T1 entry is dropped
// despite its fan name. Board-chip labels are tidied ("SYS_FAN2" becomes "System Fan 2"), while
// the label under "Board" is shown as it stands.
TEST(MetricFans, ListsOnceWithDisplayNamesInOrder) {
  std::set<std::string> seen;
  std::vector<FanCandidate> list;
  const auto add = [&](const SensorValue& e, bool cpu_list) {
    add_metric_fan(seen, list, e, fan_priority(e.sensorName, cpu_list));
  };
  add(entry("HWI_S1_T3_R0", "Nuvoton NCT6798D: CPU Fan", 900), true);
  add(entry("HWI_S1_T3_R0", "Nuvoton NCT6798D: CPU Fan", 900), false);  // again, from other
  add(entry("HWI_S1_T3_R1", "Board: AIO Pump", 2000), false);
  add(entry("HWI_S1_T3_R2", "Nuvoton NCT6798D: SYS_FAN2", 700), false);
  add(entry("HWI_S1_T3_R3", "Nuvoton NCT6798D: fan3", 600), false);
  add(entry("HWI_S1_T3_R4", "Board: SYS_FAN 2", 500), true);
  add(entry("HWI_S1_T1_R5", "Nuvoton NCT6798D: CPU Fan", 40), true);  // not a fan reading
  add(entry("  ", "Nuvoton NCT6798D: CPU Fan", 40), true);            // no id
  add(entry("HWI_S1_T3_R6", "Rear Fan", 40), false);                  // priority -1
  // A stable sort keeps candidates that rank equal in the order they were added; the pump, added
  // second, still moves ahead of the CPU fan.
  std::stable_sort(list.begin(), list.end(), fan_candidate_order);
  std::vector<std::string> shown;
  for (const FanCandidate& c : list) shown.push_back(c.fan.displayName);
  EXPECT_EQ(shown, (std::vector<std::string>{"AIO Pump", "CPU Fan", "System Fan 2", "Fan 3", "SYS_FAN 2"}));
}

// Each card gets several competing readings, and the decoys are often the larger numbers: a bus
// clock of 9000 and a GPU limit of 90 must both lose. A distance to TjMAX is a margin, not a
// temperature, so it is no candidate either.
TEST(Dashboard, PicksByScores) {
  set_drive_space_source([] {
    return std::vector<DriveSpace>{{500000000000ull, 250000000000ull}, {1000000000000ull, 750000000000ull}};
  });
  HardwareSensorData data;
  data.cpu.temperature = {entry("a", "CPU [#0]: X: DTS Distance to TjMAX", 30)};
  data.motherboard.temperature = {entry("b", "Board CPU Temperature", 50), entry("c", "Board VRM", 70)};
  data.other = {entry("d", "CPU [#0]: X: Enhanced CPU Package", 61.5),
                entry("e", "S.M.A.R.T.: Samsung SSD (S1) Drive Temperature", 41)};
  data.cpu.frequency = {entry("f", "Average Effective Clock", 4321.4), entry("g", "P-core 0 Clock", 5500),
                        entry("h", "Bus Clock", 9000)};
  data.cpu.usage = {entry("i", "CPU [#0]: X Core 0 T0 Usage", 1),
                    entry("j", "CPU [#0]: X Core 0 T1 Usage", 1),
                    entry("k", "CPU [#0]: X Core 1 T0 Usage", 1), entry("l", "Total CPU Usage", 12.5)};
  data.cpu.power = {entry("m", "Cores Power", 20), entry("n", "CPU Package Power", 65.4)};
  data.gpu.temperature = {entry("o", "GPU Temperature", 60), entry("p", "GPU Hot Spot Temperature", 72),
                          entry("q", "GPU Temperature Limit", 90)};
  // With the used figure alone, 1536 / 1024 = 1.5 rounds to 2 and also serves as the total, while
  // the free figure stays absent.
  data.memorySummary.usedMb = 1536;
  data.metricFans.cpu = {FanSensorValue{"HWI_S1_T3_R0", "Board: CPU Fan", "CPU Fan", 0},
                         FanSensorValue{"HWI_S1_T3_R1", "Board: CPU_OPT", "CPU OPT", 900}};
  data.metricFans.gpu = {FanSensorValue{"HWI_S2_T3_R0", "GPU Fan1", "Fan1", 0},
                         FanSensorValue{"HWI_S2_T3_R1", "GPU Fan2", "Fan2", 1200}};
  StaticHardwareInfo t;
  t.os = "Microsoft Windows 11";
  const HardwareDashboard d = build_dashboard(data, t);
  // The drive space source is shared by the whole process, so it is put back before the checks;
  // the dashboard already holds its values by then.
  set_drive_space_source(nullptr);

  EXPECT_EQ(d.cpu.temperature, 62);  // enhanced package beats the board's CPU reading
  EXPECT_EQ(d.cpu.frequency, 5500);
  EXPECT_EQ(d.cpu.usage, 13);
  EXPECT_EQ(d.cpu.power, 65);
  // Cores are counted by distinct core number (0 and 1), logical processors by core and thread
  // pair (three of them); the total usage entry counts for neither.
  EXPECT_EQ(d.cpu.cores, 2u);
  EXPECT_EQ(d.cpu.logical, 3u);
  // A standing fan gives way to a turning one: the first CPU fan reads 0, so the second one's 900
  // is shown. The GPU fans follow the same rule.
  EXPECT_EQ(d.cpu.fan, 900);
  EXPECT_EQ(d.gpu.temperature, 72);
  EXPECT_EQ(d.gpu.fan, 1200);
  EXPECT_EQ(d.memory.usedGb, 2);
  EXPECT_EQ(d.memory.totalGb, 2);
  EXPECT_EQ(d.memory.freeGb, std::nullopt);
  // The drives are summed before rounding, in units of 2^30 bytes: 1.5e12 bytes give 1396.98, so
  // 1397. Free is 1e12 bytes, or 931, used is the remaining 5e11, or 466, and 5e11 of 1.5e12 is 33
  // percent.
  EXPECT_EQ(d.disk.totalGb, 1397);
  EXPECT_EQ(d.disk.freeGb, 931);
  EXPECT_EQ(d.disk.usedGb, 466);
  EXPECT_EQ(d.disk.usage, 33);
  EXPECT_EQ(d.disk.temperature, 41);  // the dotted drive sensor, not the board's 70
  EXPECT_EQ(d.system.os, "Windows 11");
}

TEST(Dashboard, FallbacksWithoutPreferredReadings) {
  set_drive_space_source([] { return std::vector<DriveSpace>{}; });
  HardwareSensorData data;
  data.cpu.frequency = {entry("a", "Core 0 Clock", 4800), entry("b", "Bus Clock", 100)};
  data.cpu.power = {entry("c", "Cores Power", 20)};
  data.cpu.temperature = {entry("d", "CPU [#0]: DTS Distance to TjMAX", 30)};
  data.motherboard.fan = {entry("HWI_S1_T3_R0", "Nuvoton NCT6798D: CPU Fan", 800)};
  data.metricFans.gpu = {FanSensorValue{"HWI_S2_T3_R0", "GPU Fan1", "Fan1", 0}};
  const HardwareDashboard d = build_dashboard(data, StaticHardwareInfo{});
  set_drive_space_source(nullptr);
  EXPECT_EQ(d.cpu.frequency, 4800);
  EXPECT_EQ(d.cpu.power, 20);
  EXPECT_EQ(d.cpu.temperature, std::nullopt);
  EXPECT_EQ(d.cpu.fan, 800);  // from the fan stream when no metric fan qualifies
  // When the sole fan stands still, 0 is reported rather than nothing.
  EXPECT_EQ(d.gpu.fan, 0);
  // No drives means no figures at all, not zeros.
  EXPECT_EQ(d.disk.usage, std::nullopt);
  EXPECT_EQ(d.disk.totalGb, std::nullopt);
}

// The disk card's sizes on the machines Linux runs on: a drive named by its
// node, a root mounted as /dev/root, a container or live system whose root
// is no block device at all, and the mounts that hold no drive.
TEST(DriveSpace, MountTablesOfEveryShape) {
  // The expected total comes from the machine running the test, so the table works on any disk
  // size. f_blocks counts units of f_frsize, and the cast makes the product 64 bits wide.
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const std::uint64_t root_total = static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize;
  struct Case {
    const char* name;
    const char* table;
    std::size_t drives;
  };
  // The made-up tables are paired with the real root. A device mounted twice counts once, and a
  // table without a usable drive, even an empty one, falls back to the root, so every row expects
  // one drive.
  const std::vector<Case> cases = {
      {"node", "/dev/vda / ext4 rw,relatime 0 0\n", 1},
      {"root alias", "/dev/root / ext4 rw 0 0\nproc /proc proc rw 0 0\n", 1},
      {"one device mounted twice", "/dev/vda1 / ext4 rw 0 0\n/dev/vda1 /etc/hosts ext4 rw 0 0\n", 1},
      {"no block device in sight", "overlay / overlay rw 0 0\ntmpfs /dev/shm tmpfs rw 0 0\n", 1},
      {"images and memory only", "/dev/loop0 / squashfs ro 0 0\ntmpfs /tmp tmpfs rw 0 0\n", 1},
      {"empty table", "", 1},
  };
  for (const Case& c : cases) {
    const std::vector<DriveSpace> drives = drive_space_of_mounts(c.table);
    ASSERT_EQ(drives.size(), c.drives) << c.name;
    // Every table here names the root's file system, one way or another.
    EXPECT_EQ(drives[0].total, root_total) << c.name;
    // Free space can change between the two calls, so it is bounded rather than compared for
    // equality.
    EXPECT_LE(drives[0].free, drives[0].total) << c.name;
  }
}

// Halves round away from zero. NaN becomes 0 and values out of range stop at the limits of the
// type, because converting such a double to an integer directly is undefined behaviour.
TEST(Dashboard, Rounding) {
  EXPECT_EQ(rnd(1.5), 2);
  EXPECT_EQ(rnd(-1.5), -2);
  EXPECT_EQ(rnd(std::nan("")), 0);
  EXPECT_EQ(rnd(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rnd(-1e300), std::numeric_limits<std::int64_t>::min());
}

}  // namespace
}  // namespace zl
