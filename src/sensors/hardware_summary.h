// The static description of the machine and what is built on it: the
// system summary walked from the SDK, its cache, the hardware summary of
// get_hardware_resource_names with the start-up log, the memory-module
// query, the sensor data builder and the dashboard.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "sensors/hardware_info.h"
#include "sensors/hardware_names.h"
#include "sensors/hwinfo.h"
#include "sensors/reading_facts.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_HARDWARE_INFO = "lumoracontrolhmi_lib::hardware_info";

inline constexpr const char* DEFAULT_OS_NAME = "Microsoft Windows";
inline constexpr const char* DEFAULT_OS_ARCHITECTURE = "x64 (64-bit)";
inline constexpr std::int32_t GPU_FAN_PRIORITY = 100;
inline constexpr double MB_PER_GB = 1024;
inline constexpr double BYTES_PER_MB = 1048576;

inline constexpr const char* MEMORY_MODULE_SCRIPT =
    "(Get-CimInstance Win32_PhysicalMemory | Select-Object Manufacturer,PartNumber | ConvertTo-Json "
    "-Compress)";

// ---- system summary ------------------------------------------------------------------

// Walks every sensor; the caller holds HWINFO_SDK.
Result<StaticHardwareInfo> build_system_summary(HwinfoSdk& sdk);

std::optional<std::string> os_name_from_text(std::string_view text);
std::optional<std::string> os_name_from_reading(const HwinfoReading& reading);
bool is_os_value_text(std::string_view text);
std::optional<std::string> arch_from_texts(std::string_view a, std::string_view b);
std::optional<std::string> cpu_name_from_text(std::string_view text);

// ---- hardware summary ----------------------------------------------------------------

Guarded<std::optional<HardwareSummary>>& HARDWARE_SUMMARY_CACHE();

Result<StaticHardwareInfo> read_hardware_summary_hwinfo();
// Served from STATIC_INFO_CACHE while its names pass; the caller holds HWINFO_SDK.
Result<StaticHardwareInfo> build_hardware_summary(HwinfoSdk& sdk);
std::optional<StaticHardwareInfo> read_static_info_cache();
HardwareSummary convert_hardware_summary(const StaticHardwareInfo& info);
void store_hardware_summary(const HardwareSummary& summary);

// ---- memory modules --------------------------------------------------------------------

struct WmiMemoryChip {
  std::string Manufacturer;
  std::string PartNumber;
};

// The installed modules' names, best first; the query runs once per
// process, concurrent first readers wait for it.
const std::vector<std::string>& memory_module_names();
std::vector<std::string> query_memory_modules();
std::vector<WmiMemoryChip> parse_memory_chips(std::string_view text);
std::optional<std::string> memory_module_name(std::string_view manufacturer, std::string_view part_number);
std::uint32_t memory_module_score(std::string_view manufacturer, std::string_view part_number,
                                  std::string_view name);
std::optional<std::string> clean_memory_field(std::string_view text);
std::optional<std::string> jedec_memory_brand(std::string_view text);
std::optional<std::string> normalise_memory_brand(std::string_view text);

// ---- sensor data builder and dashboard ---------------------------------------------------

void add_metric_fan(std::set<std::string>& seen, std::vector<FanCandidate>& list, const SensorValue& entry,
                    std::int32_t priority);
// The name a fan of the metric lists is shown by.
std::string metric_fan_display_name(std::string_view name);
HardwareDashboard build_dashboard(const HardwareSensorData& data, const StaticHardwareInfo& t);
// As above, with each reading's classification taken from (and kept in) facts.
HardwareDashboard build_dashboard(const HardwareSensorData& data, const StaticHardwareInfo& t,
                                  ReadingFactsTable& facts);

// The dashboard's name rules: the CPU fan key of a fan name (its label class,
// 20 for another CPU fan, else -1), and on lower-cased names the temperature
// scores and the CPU clock readings taken (first choice, fallback).
std::int32_t dashboard_cpu_fan_key(std::string_view name);
std::int32_t dashboard_cpu_temperature_score(std::string_view lowered);
std::int32_t dashboard_gpu_temperature_score(std::string_view lowered);
bool is_preferred_cpu_clock(std::string_view lowered);
bool is_core_cpu_clock(std::string_view lowered);

// Rounded half away from zero, saturating, NaN giving 0.
std::int64_t rnd(double x);

// Sizes of the machine's fixed drives, in bytes.
struct DriveSpace {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
using DriveSpaceSource = std::function<std::vector<DriveSpace>()>;
// The mounted block-device filesystems, one per device (statvfs); with none,
// the root file system.
std::vector<DriveSpace> mounted_drive_space();
// The same over a mount table in the form of /proc/self/mounts.
std::vector<DriveSpace> drive_space_of_mounts(std::string_view mount_table);
// Replaces the drive source (tests); an empty function restores the real one.
void set_drive_space_source(DriveSpaceSource source);

}  // namespace zl
