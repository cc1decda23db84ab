// The sensor payload and the sorting of the SDK's readings into it: the
// payload records with their JSON form, the SDK's reading record, the text
// rules that read names, and read_sensor_readings, which classifies every
// reading of one sensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "common/json.h"

namespace zl {

// ---- the SDK's reading record ----------------------------------------------

// Filled by the SDK's reading export; an interface format with fixed
// offsets. Cleared before every call.
struct HwinfoReading {
  std::uint32_t present;
  std::uint32_t reserved0;
  double value;
  char unit[32];
  std::uint32_t sensor_kind;
  std::uint8_t reserved1[8];
  char sensor_name[128];
  char sensor_name_alt[128];
  std::uint32_t reading_code;
  std::uint32_t core_index;
  std::uint32_t thread_index;
  char label[128];
  std::uint32_t reserved2;
  std::uint32_t reading_subtype;
};
static_assert(sizeof(HwinfoReading) == 464);
static_assert(offsetof(HwinfoReading, value) == 8);
static_assert(offsetof(HwinfoReading, unit) == 16);
static_assert(offsetof(HwinfoReading, sensor_kind) == 48);
static_assert(offsetof(HwinfoReading, sensor_name) == 60);
static_assert(offsetof(HwinfoReading, sensor_name_alt) == 188);
static_assert(offsetof(HwinfoReading, reading_code) == 316);
static_assert(offsetof(HwinfoReading, core_index) == 320);
static_assert(offsetof(HwinfoReading, thread_index) == 324);
static_assert(offsetof(HwinfoReading, label) == 328);
static_assert(offsetof(HwinfoReading, reading_subtype) == 460);

// The two exports a reading pass calls.
using HwinfoPerSensorFn = void (*)(std::int32_t sensor_index);
using HwinfoReadingFn = std::int32_t (*)(std::uint32_t reading_type, std::int32_t sensor_index,
                                         std::uint32_t reading_index, HwinfoReading* record);

// Sensor kind codes of the record.
inline constexpr std::uint32_t SENSOR_KIND_OS = 10;
inline constexpr std::uint32_t SENSOR_KIND_CPU = 11;
inline constexpr std::uint32_t SENSOR_KIND_BOARD = 13;
inline constexpr std::uint32_t SENSOR_KIND_GPU = 14;
inline constexpr std::uint32_t SENSOR_KIND_BOARD_OTHER = 15;
inline constexpr std::uint32_t SENSOR_KIND_DRIVE = 16;
inline constexpr std::uint32_t SENSOR_KIND_NETWORK = 17;
inline constexpr std::uint32_t SENSOR_KIND_MEMORY = 19;

inline constexpr std::uint32_t MAX_READING_INDEX = 1023;
inline constexpr std::uint32_t EMPTY_INDEX_LIMIT = 16;
inline constexpr std::uint32_t READING_TYPE_COUNT = 8;

// ---- the payload -------------------------------------------------------------

struct SensorValue {
  std::string sensorId;
  std::string sensorName;
  double value = 0;
  std::optional<std::string> valueStr;
};

struct FanSensorValue {
  std::string sensorId;
  std::string sensorName;
  std::string displayName;
  double value = 0;
};

struct SensorCategory {
  std::optional<std::string> name;
  std::vector<std::string> names;
  std::optional<std::string> manufacturer;
  std::optional<std::string> model;
  std::vector<SensorValue> temperature;
  std::vector<SensorValue> usage;
  std::vector<SensorValue> power;
  std::vector<SensorValue> frequency;
  std::vector<SensorValue> voltage;
  std::vector<SensorValue> fan;
  std::optional<std::string> busType;
  std::vector<SensorValue> other;
};

struct DiskUsageSummary {
  std::optional<double> totalMb;
  std::optional<double> utilization;
};

struct MemorySummary {
  std::optional<double> usage;
  std::optional<double> usedMb;
  std::optional<double> freeMb;
};

struct StaticHardwareInfo {
  std::optional<std::string> os;
  std::optional<std::string> osBuild;
  std::optional<std::string> osArchitecture;
  std::optional<std::string> cpu;
  std::optional<std::uint64_t> cpuCores;
  std::optional<std::uint64_t> cpuLogical;
  std::optional<std::string> motherboard;
  std::vector<std::string> memoryAll;
  std::vector<std::string> gpuAll;
  std::vector<std::string> diskAll;
  std::optional<double> diskTotalMb;
};

struct CpuDashboard {
  std::optional<std::string> name;
  std::optional<std::uint64_t> cores;
  std::optional<std::uint64_t> logical;
  std::optional<std::int64_t> usage;
  std::optional<std::int64_t> temperature;
  std::optional<std::int64_t> power;
  std::optional<std::int64_t> frequency;
  std::optional<std::int64_t> fan;
};

struct GpuDashboard {
  std::optional<std::string> name;
  std::optional<std::string> bus;
  std::optional<std::int64_t> usage;
  std::optional<std::int64_t> temperature;
  std::optional<std::int64_t> fan;
  std::optional<std::int64_t> power;
};

struct MotherboardDashboard {
  std::optional<std::string> name;
};

struct MemoryDashboard {
  std::optional<std::string> name;
  std::optional<std::int64_t> usage;
  std::optional<std::int64_t> usedGb;
  std::optional<std::int64_t> freeGb;
  std::optional<std::int64_t> totalGb;
};

struct DiskDashboard {
  std::optional<std::string> name;
  std::optional<std::int64_t> usage;
  std::optional<std::int64_t> usedGb;
  std::optional<std::int64_t> freeGb;
  std::optional<std::int64_t> totalGb;
  std::optional<std::int64_t> temperature;
};

struct CoolingDashboard {
  std::optional<std::int64_t> pumpFan;
  std::optional<std::int64_t> chassisFan;
};

struct SystemDashboard {
  std::optional<std::string> os;
  std::optional<std::string> build;
  std::optional<std::string> arch;
};

struct HardwareDashboard {
  CpuDashboard cpu;
  GpuDashboard gpu;
  MotherboardDashboard motherboard;
  MemoryDashboard memory;
  DiskDashboard disk;
  CoolingDashboard cooling;
  SystemDashboard system;
};

struct MetricFans {
  std::vector<FanSensorValue> cpu;
  std::vector<FanSensorValue> gpu;
};

// The answer of get_hardware_sensor_data.
struct HardwareSensorData {
  SensorCategory cpu;
  SensorCategory gpu;
  SensorCategory motherboard;
  SensorCategory memory;
  DiskUsageSummary disk;
  MemorySummary memorySummary;
  std::optional<StaticHardwareInfo> staticInfo;
  HardwareDashboard dashboard;
  MetricFans metricFans;
  std::vector<SensorValue> other;
};

// JSON forms: keys in declared order, absent optionals and empty lists left
// out where the payload says so, non-finite numbers written as null.
void to_json(Json& j, const SensorValue& v);
void to_json(Json& j, const FanSensorValue& v);
void to_json(Json& j, const SensorCategory& v);
void to_json(Json& j, const DiskUsageSummary& v);
void to_json(Json& j, const MemorySummary& v);
void to_json(Json& j, const StaticHardwareInfo& v);
void to_json(Json& j, const HardwareDashboard& v);
void to_json(Json& j, const MetricFans& v);
void to_json(Json& j, const HardwareSensorData& v);

// The static description kept between payloads and summaries.
Guarded<std::optional<StaticHardwareInfo>>& STATIC_INFO_CACHE();
// Empties it; a poisoned lock leaves it as it is.
void clear_static_info_cache();

// ---- texts ---------------------------------------------------------------------

// Full Unicode lower case of UTF-8 text (invalid bytes kept as they are).
std::string unicode_lower(std::string_view text);

// A text field of the SDK: the bytes before the first NUL (all of them when
// there is none), decoded with U+FFFD for invalid sequences, trimmed.
std::string sdk_field_text(const char* field, std::size_t size);
template <std::size_t N>
std::string sdk_field_text(const char (&field)[N]) {
  return sdk_field_text(field, N);
}
std::string sensor_name_from_buffer(const char* buffer, std::size_t length);

// lower(name) starts with "s.m.a.r.t.:", "smart:" or "drive:".
bool is_drive_health_sensor(std::string_view name);

// ---- classification ------------------------------------------------------------

enum class SensorGroup { cpu, gpu, motherboard, memory, disk, other };
enum class SensorField { temperature, voltage, fan, power, frequency, usage, bus_type, smart, other };

class ReadingFactsTable;

// What take_sensor_snapshot hands over for one sensor.
struct SensorReadContext {
  std::uint32_t& kind_slot;
  const std::string& sensor_name;
  std::uint32_t sensor_index;
  HardwareSensorData& data;
  bool collect_raw;
  std::vector<SensorValue>& raw_entries;
  // Where each reading's classification is kept between passes; none: worked out afresh.
  ReadingFactsTable* facts = nullptr;
};

// Reads every reading of the sensor and sorts it into ctx.data.
void read_sensor_readings(HwinfoPerSensorFn per_sensor_call, HwinfoReadingFn reading_call,
                          std::uint32_t sensor_index, SensorReadContext& ctx);

std::string pick_model_name(std::string_view display, const HwinfoReading& record);
// "cpu", "gpu", "disk", "motherboard", "memory", "network" or "system".
std::optional<std::string_view> sensor_category(std::string_view name);
std::uint32_t refine_sensor_kind(std::string_view display, std::string_view model, std::uint32_t kind);
std::pair<SensorGroup, SensorField> choose_group_and_field(std::uint32_t kind, std::uint32_t reading_type,
                                                           std::uint32_t reading_code,
                                                           std::uint32_t reading_subtype,
                                                           std::string_view display);

bool is_discrete_gpu_name(std::string_view name);
bool is_integrated_gpu_name(std::string_view name);
bool is_pch_name(std::string_view name);
bool is_superio_chip_name(std::string_view name);
bool is_network_sensor(std::string_view name);
bool is_system_memory_sensor(std::string_view name);
bool is_memory_timings_sensor(std::string_view name);

// ---- rules of the name modules (hardware_names.cpp, hardware_summary.cpp) ------------

bool is_pump_label(std::string_view name);
bool is_cpu_fan_label(std::string_view name);
bool is_system_fan_label(std::string_view name);
std::int32_t classify_fan_label(std::string_view name);
bool match_drive_name(std::string_view name);
std::vector<std::string> sort_gpu_names(std::vector<std::string> names);
bool is_memory_module_name(std::string_view name);
bool is_gpu_name(std::string_view model);
bool is_board_name(std::string_view name);
bool match_cpu_name(std::string_view name);
bool is_prebuilt_system_name(std::string_view name);
bool is_better_board_name(std::string_view candidate, std::string_view current);
std::optional<std::string> cpu_name_from_cpu_sensor(std::string_view name);
std::optional<std::string> gpu_name_from_sensor_name(std::string_view name);
std::optional<std::string> board_name_from_sensor_name(std::string_view name);
std::optional<std::string> board_name_from_system_label(std::string_view name);
// Body of the hardware-summary thread.
void log_hardware_summary_once();

// ---- hardware summary ------------------------------------------------------------

// The answer of get_hardware_resource_names.
struct HardwareSummary {
  std::optional<std::string> os;
  std::optional<std::string> osBuild;
  std::optional<std::string> osArchitecture;
  std::optional<std::string> cpu;
  std::optional<std::uint64_t> cpuCores;
  std::optional<std::uint64_t> cpuLogical;
  std::optional<std::string> motherboard;
  std::optional<std::string> memory;
  std::vector<std::string> memoryAll;
  std::optional<std::string> gpuPrimary;
  std::vector<std::string> gpuAll;
  std::optional<std::string> disk;
  std::vector<std::string> diskAll;
};
// Absent values and empty lists are left out.
void to_json(Json& j, const HardwareSummary& v);

// Body of get_hardware_resource_names.
std::expected<HardwareSummary, std::string> read_hardware_summary();

}  // namespace zl
