// Tables of names in, answers out, for the fan, ordering and name rules.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sensors/hardware_names.h"
#include "sensors/hardware_summary.h"

namespace zl {
namespace {

// Keys come out in lower case, without the part up to the colon. "System Fan 3" stays whole, but
// "SYS_FAN 2" and "Chassis Fan #2" keep just their last word, so a key can lose the word fan. A
// label with nothing after the colon gives an empty key.
TEST(FanRules, KeysAndNumbers) {
  const std::vector<std::pair<std::string, std::string>> keys = {{"Nuvoton NCT6798D: CPU Fan", "cpu fan"},
                                                                 {"ASUS X: SYS_FAN 2", "2"},
                                                                 {"Board: System Fan 3", "system fan 3"},
                                                                 {"Chassis Fan #2", "#2"},
                                                                 {"Board:", ""},
                                                                 {"Rear Fan", "fan"},
                                                                 {"X: Sys 4", "sys 4"},
                                                                 {"X: CPU Something", "cpu something"}};
  for (const auto& [name, key] : keys) EXPECT_EQ(fan_label_key(name), key) << name;

  // Zero and no value differ: "fan" is accepted without a number and gives 0, while "systemfan1"
  // is not accepted at all. A plus sign is allowed, and 99999999999, too large for 32 bits, gives
  // no value instead of wrapping round.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> numbers = {
      {"SYS_FAN2", 2u},  {"fan", 0u},   {"pwm12", 12u}, {"systemfan1", std::nullopt},
      {"sys fan 4", 4u}, {"fan+3", 3u}, {"fan-", 0u},   {"fan99999999999", std::nullopt}};
  for (const auto& [key, n] : numbers) EXPECT_EQ(system_fan_number(key), n) << key;
}

TEST(FanRules, ScoresPrioritiesAndLists) {
  struct Case {
    std::string name;
    // -1 means that the label earns no score.
    std::int32_t classify;
    std::int32_t priority;  // not from the CPU list
    std::int32_t priority_cpu_list;
  };
  // Where classify gives a score, the priority equals it. Coming from the CPU list changes only
  // the rows that would be -1, lifting them to 50. "ASUS X: SYS_FAN 2" is one of them: its key is
  // just "2", as the table in the test above shows.
  const std::vector<Case> cases = {
      {"Nuvoton NCT6798D: Sys Fan 4", -1, 80, 80},
      {"Nuvoton NCT6798D: FAN20", -1, 70, 70},
      {"ASUS X: SYS_FAN 2", -1, -1, 50},
      {"Nuvoton NCT6798D: CPU_OPT", 88, 88, 88},
      {"AIO Pump", -1, 100, 100},
      {"Nuvoton NCT6798D: CPU", 85, 85, 85},
      {"Board: CPU", -1, -1, 50},
      {"Nuvoton NCT6798D: CPU Fan", 100, 100, 100},
      {"Rear Fan", -1, -1, 50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_fan_label(c.name), c.classify) << c.name;
    EXPECT_EQ(fan_priority(c.name, false), c.priority) << c.name;
    EXPECT_EQ(fan_priority(c.name, true), c.priority_cpu_list) << c.name;
  }
  // Which fan list a fan reading lands in.
  EXPECT_EQ(choose_group_and_field(13, 3, 0, 0, "Nuvoton NCT6798D: CPU Fan").first, SensorGroup::cpu);
  // Pump goes to the motherboard list here, although "AIO Pump" scores 100 as a fan label.
  EXPECT_EQ(choose_group_and_field(13, 3, 0, 0, "Nuvoton NCT6798D: Pump").first, SensorGroup::motherboard);
  EXPECT_EQ(choose_group_and_field(13, 3, 0, 0, "Rear Fan").first, SensorGroup::motherboard);
  // The first argument outweighs the label: with 14 in place of 13, even "CPU Fan" lands in the
  // GPU group.
  EXPECT_EQ(choose_group_and_field(14, 3, 0, 0, "CPU Fan").first, SensorGroup::gpu);
  // "Rear Fan" has the key "fan", which yields number 0 above, yet it is no system fan: a number
  // from the key does not settle the matter.
  EXPECT_FALSE(is_system_fan_label("Rear Fan"));
  EXPECT_TRUE(is_system_fan_label("Nuvoton NCT6798D: SYS_FAN2"));
  EXPECT_EQ(chassis_fan_score("Board: Chassis Fan 1"), 70);  // key "1"
  EXPECT_EQ(chassis_fan_score("Board: Chassis_Fan"), 90);
}

TEST(Ordering, GpuNamesDrivesAndFans) {
  EXPECT_EQ(sort_gpu_names({"Intel(R) UHD Graphics 770", "AMD Radeon RX 7800 XT", "Intel Arc A770 Graphics"}),
            (std::vector<std::string>{"AMD Radeon RX 7800 XT", "Intel Arc A770 Graphics",
                                      "Intel(R) UHD Graphics 770"}));
  EXPECT_EQ(gpu_name_rank("Intel(R) Arc(TM) A770 Graphics"), 4u);
  // Moore Threads goes ahead of Intel although M follows I, so the order is not simply
  // alphabetical.
  EXPECT_EQ(sort_gpu_names({"Intel(R) Arc(TM) A770 Graphics", "Moore Threads MTT S80"}),
            (std::vector<std::string>{"Moore Threads MTT S80", "Intel(R) Arc(TM) A770 Graphics"}));
  // Sorting filters as well: the blank, the repeat, the SSD, the processor without graphics and
  // the basic render driver all drop out, leaving one name of six.
  EXPECT_EQ(sort_gpu_names({"NVIDIA GeForce RTX 4070", "  ", "NVIDIA GeForce RTX 4070", "WD Black NVMe SSD",
                            "AMD Ryzen 7 5800X", "Microsoft Basic Render Driver"}),
            (std::vector<std::string>{"NVIDIA GeForce RTX 4070"}));
  // "nvidia a" comes last, where an alphabetical order that ignores case would put it first.
  EXPECT_EQ(sort_gpu_names({"NVIDIA RTX A2000", "NVIDIA GeForce RTX 3060", "nvidia a"}),
            (std::vector<std::string>{"NVIDIA GeForce RTX 3060", "NVIDIA RTX A2000", "nvidia a"}));

  // The word SSD is neither needed nor enough: the KINGSTON model matches without it, and the
  // network adapter fails despite it.
  const std::vector<std::pair<std::string, bool>> drives = {
      {"Samsung SSD 980 PRO", true},          {"KINGSTON SA400S37240G", true},
      {"WDC WD10EZEX-08WN4A0", false},        {"S.M.A.R.T.: ST2000DM008", true},
      {"Network: Realtek Gaming SSD", false}, {"AMD Ryzen 7", false}};
  for (const auto& [name, want] : drives) EXPECT_EQ(match_drive_name(name), want) << name;

  EXPECT_TRUE(is_drive_temperature_label("SMART: X Drive Temperature"));
  // The dotted prefix names a drive too.
  EXPECT_TRUE(is_drive_temperature_label("S.M.A.R.T.: X Drive Temperature"));
  EXPECT_FALSE(is_drive_temperature_label("Nuvoton: Temperature"));

  const FanCandidate aio{100, {"a", "a", "AIO Pump", 1}}, cpu{100, {"b", "b", "CPU Fan", 1}},
      opt{92, {"c", "c", "AAA", 1}};
  // At equal priority 100 aio goes first, and the swapped call must be false, as a strict order
  // for sorting requires. The third check shows that priority counts before the name: "AAA" at 92
  // still follows "CPU Fan" at 100.
  EXPECT_TRUE(fan_candidate_order(aio, cpu));
  EXPECT_FALSE(fan_candidate_order(cpu, aio));
  EXPECT_TRUE(fan_candidate_order(cpu, opt));
}

TEST(HardwareNames, Recognition) {
  // A vendor name alone is not enough, as the Wi-Fi adapter shows, and a name starting with "12th
  // Gen" is turned down even though it is a processor.
  const std::vector<std::pair<std::string, bool>> cpus = {{"Intel(R) Core(TM) i9-9900K CPU", true},
                                                          {"AMD Ryzen 7 5800X3D", true},
                                                          {"Apple M2", true},
                                                          {"12th Gen Intel(R) Core(TM) i7-12700K", false},
                                                          {"Intel(R) Wi-Fi 6 AX201", false}};
  for (const auto& [name, want] : cpus) EXPECT_EQ(match_cpu_name(name), want) << name;

  // A Ryzen counts as a GPU only when its name mentions the graphics part, and "RX" needs more
  // than any following word: "RX 580" passes, "RX Chipset" does not.
  const std::vector<std::pair<std::string, bool>> gpus = {
      {"AMD Ryzen 7 5800X", false}, {"AMD Ryzen 7 5800H with Radeon Graphics", true},
      {"Intel(R) PCH", false},      {"AMD Radeon RX 7900 XTX", true},
      {"RX Chipset", false},        {"RX 580", true}};
  for (const auto& [name, want] : gpus) EXPECT_EQ(is_gpu_name(name), want) << name;

  const std::vector<std::pair<std::string, bool>> memory = {
      {"DDR4-3200", false}, {"DDR4-3200 CL16", true}, {"Kingston FURY Beast", true}, {"Samsung SSD", false}};
  for (const auto& [name, want] : memory) EXPECT_EQ(is_memory_name(name), want) << name;

  const std::vector<std::pair<std::string, bool>> boards = {
      {"ASUS ROG STRIX Z790-E GAMING WIFI (MS-7D91)", true},
      {"Dell Inc. OptiPlex 7090", true},
      {"NVIDIA GeForce RTX 4070", false},
      {"Intel PCH", false},
      {"Lenovo PCH board", true},
      {"", false}};
  for (const auto& [name, want] : boards) EXPECT_EQ(is_board_name(name), want) << name;

  // The longer name wins between two plain board names, but graphics words outweigh length: the
  // long RTX name loses to "ASUS", and the three letters of "MSI" beat "GeForce board".
  EXPECT_TRUE(is_better_board_name("ASUS PRIME B760M-A WIFI", "ASUS PRIME"));
  EXPECT_FALSE(is_better_board_name("ASUS Gaming RTX board, long", "ASUS"));
  EXPECT_TRUE(is_better_board_name("MSI", "GeForce board"));

  EXPECT_TRUE(is_prebuilt_system_name("SYSTEM: Thing"));
  EXPECT_TRUE(is_prebuilt_system_name("12th Gen Intel Core"));
  EXPECT_FALSE(is_prebuilt_system_name("System: ASUS"));
  EXPECT_TRUE(is_virtual_display_name("Parsec Virtual Display Adapter"));
}

TEST(HardwareNames, Extractors) {
  EXPECT_EQ(memory_name_from_sensor_name("DIMM[2]: Kingston KF552C40-16"), "Kingston KF552C40-16");
  EXPECT_EQ(memory_name_from_sensor_name("Nuvoton NCT6798D"), std::nullopt);
  // Both ends are trimmed: the "System:" prefix and the chip name in brackets.
  EXPECT_EQ(board_name_from_sensor_name("System: ASUS PRIME B760M-A (Nuvoton NCT6798D)"),
            "ASUS PRIME B760M-A");
  EXPECT_EQ(board_name_from_sensor_name("Nuvoton NCT6798D"), std::nullopt);
  EXPECT_EQ(strip_microsoft_prefix("Microsoft Windows 11 Pro"), "Windows 11 Pro");
  // Prefix matching respects case here and for "SYSTEM:" below, so capitals leave the text
  // unchanged.
  EXPECT_EQ(strip_microsoft_prefix("MICROSOFT Windows"), "MICROSOFT Windows");
  // The two escaped bytes are a UTF-8 no-break space, which must be removed along with the prefix.
  EXPECT_EQ(strip_microsoft_prefix("Microsoft\xC2\xA0Windows"), "Windows");
  EXPECT_EQ(strip_system_prefix("System\xEF\xBC\x9A Lenovo"), "Lenovo");
  EXPECT_EQ(strip_system_prefix("SYSTEM: Lenovo"), "SYSTEM: Lenovo");

  std::vector<std::string> list{"nvidia geforce rtx 4070"};
  // Names are compared trimmed and without regard to case, and the first spelling stays. Of three
  // pushes, this one is a repeat, the next holds only white space, and the last is stored without
  // its outer spaces.
  push_unique_name(list, " NVIDIA GeForce RTX 4070 ");
  push_unique_name(list, " \xE3\x80\x80 ");
  push_unique_name(list, " Intel Arc ");
  EXPECT_EQ(list, (std::vector<std::string>{"nvidia geforce rtx 4070", "Intel Arc"}));

  // The reading's own words are cut from the end. In the next case nothing but such words follows
  // the prefix, so there is no board name.
  EXPECT_EQ(board_name_from_system_label("System: ASUS PRIME Z790-P WIFI Physical Memory Load"),
            "ASUS PRIME Z790-P WIFI");
  EXPECT_EQ(board_name_from_system_label("System: Virtual Memory Committed"), std::nullopt);
  EXPECT_EQ(board_name_from_system_label("Operating System: Windows"), std::nullopt);
  EXPECT_EQ(drive_name_from_label("S.M.A.R.T.: Samsung SSD 980 PRO 1TB (S69ENF0R)"),
            "Samsung SSD 980 PRO 1TB");
  EXPECT_EQ(drive_name_from_label("Drive:"), std::nullopt);
  EXPECT_EQ(drive_name_from_label("Disk: X"), std::nullopt);
  EXPECT_EQ(clean_os_name(std::string(" \t ")), std::nullopt);
  // The prefixes come off one after the other: "Microsoft", then "System:", leaving "Windows".
  EXPECT_EQ(clean_os_name(std::string("Microsoft System: Windows")), "Windows");

  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(parse_core_thread("CPU [#0]: Intel Core i7 Core 3 T1 Usage"), (P{3, 1}));
  // Some text has to stand before "Core"; the same pattern at the very start is not matched.
  EXPECT_EQ(parse_core_thread("Core 0 T0 Usage"), std::nullopt);
  // A failed match does not end the search: "Core 5T1" lacks the space, so the scan moves on to
  // "Core 2 T4".
  EXPECT_EQ(parse_core_thread("X Core 5T1 Core 2 T4"), (P{2, 4}));
  EXPECT_EQ(parse_core_thread("X Core 2 T Usage"), std::nullopt);
  EXPECT_EQ(parse_core_thread("X Core 99999999999 T1"), std::nullopt);

  EXPECT_TRUE(is_fan_reading_id(" HWI_S3_T3_R0 "));
  EXPECT_FALSE(is_fan_reading_id("HWI_S3_T1_R7"));
  EXPECT_FALSE(is_fan_reading_id("HWI_S3"));
  // The type may carry a plus sign, and the part with R may be missing; what counts is that the
  // type reads as 3.
  EXPECT_TRUE(is_fan_reading_id("HWI_S3_T+3"));
}

TEST(SystemSummaryTexts, Helpers) {
  EXPECT_EQ(cpu_name_from_cpu_sensor("CPU [#0]: AMD Ryzen 7 7800X3D: Enhanced"), "AMD Ryzen 7 7800X3D");
  EXPECT_EQ(cpu_name_from_cpu_sensor("CPU [#0]"), std::nullopt);
  EXPECT_EQ(cpu_name_from_text("Intel Core i9-13900K"), "Intel Core i9-13900K");
  EXPECT_EQ(cpu_name_from_text("AMD Ryzen 5 5600X Core 0"), "AMD Ryzen 5 5600X");
  // The "P-core 0" ending goes, but the P that belongs to the model number stays.
  EXPECT_EQ(cpu_name_from_text("Intel Core i7-1260P P-core 0"), "Intel Core i7-1260P");
  EXPECT_EQ(gpu_name_from_sensor_name("dGPU [#0]: NVIDIA GeForce RTX 4070 GPU Core: x"),
            "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(gpu_name_from_sensor_name("iGPU [#0]: Intel"), std::nullopt);

  // "x86_64" also contains "x86", so the 64-bit test has to win over the 32-bit one.
  EXPECT_EQ(arch_from_texts("x86_64", ""), "x64 (64-bit)");
  EXPECT_EQ(arch_from_texts("AMD64", ""), "x64 (64-bit)");
  EXPECT_EQ(arch_from_texts("i686 x86", ""), "x86 (32-bit)");
  // A "64" in the text is not enough: aarch64 gets no answer instead of being taken for x64.
  EXPECT_EQ(arch_from_texts("aarch64", ""), std::nullopt);
  EXPECT_EQ(os_name_from_text("Operating System: Microsoft Windows 11 Pro"), "Windows 11 Pro");
  EXPECT_EQ(os_name_from_text("Operating System: Debian GNU/Linux 12"), "Debian GNU/Linux 12");
  EXPECT_EQ(os_name_from_text("Windows Hardware Errors (WHEA)"), std::nullopt);
  EXPECT_EQ(os_name_from_text("Windows thing"), std::nullopt);
  EXPECT_TRUE(is_os_value_text("64-bit"));
  EXPECT_FALSE(is_os_value_text("Yes/No"));
}

}  // namespace
}  // namespace zl
