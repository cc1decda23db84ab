// The sensor SDK binding: finds the library in resources/HWINFO, holds the
// checked file open, loads exactly that file, binds its seven exports in
// ordinal order, initialises it once and unloads it once at exit. Also the
// sensor snapshot with its drive-health cache, and the payload command's
// body.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "platform/desktop/app.h"
#include "sensors/hardware_info.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_HWINFO = "hardware_sensor";

// The library's file name in resources/HWINFO.
inline constexpr const char* HWINFO_DLL_FILE_NAME = "HWiNFO64.so";
// On Linux an ordinal is an exported symbol of this prefix and the number.
inline constexpr std::string_view HWINFO_EXPORT_PREFIX = "zl_sdk_ordinal_";

inline constexpr std::uint32_t HWINFO_INIT_FLAGS = 0x40;
inline constexpr std::size_t SENSOR_NAME_BUFFER_LEN = 256;
inline constexpr std::int64_t SENSOR_CACHE_TTL_SECS = 10;
inline constexpr int FIRST_SNAPSHOT_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds FIRST_SNAPSHOT_RETRY_MS{500};
// Sensors walked at most, as many as the reading indices of one sensor: a
// machine has a few dozen, and a library answering a count in the billions
// would hold the walk (and the SDK lock) for hours.
inline constexpr std::int32_t MAX_SENSOR_COUNT = 1024;

inline constexpr const char* HWINFO_SDK_CLOSED_TEXT = "HWiNFO SDK 已关闭";
inline constexpr const char* HWINFO_LOCK_POISONED_TEXT = "HWiNFO 状态锁中毒";
inline constexpr const char* HWINFO_SDK_NOT_LOADED_TEXT = "HWiNFO SDK 尚未加载";
inline constexpr const char* HWINFO_NO_SENSORS_TEXT = "HWiNFO 未检测到传感器";

using HwinfoInitFn = std::int32_t (*)(std::uint32_t flags);
using HwinfoVoidFn = void (*)();
using HwinfoCountFn = std::int32_t (*)();
using HwinfoSensorNameFn = void (*)(std::int32_t sensor_index, char* buffer, std::uint32_t buffer_len);

// The bound library.
struct HwinfoSdk {
  HwinfoInitFn init_call = nullptr;               // 594
  HwinfoVoidFn deinit_call = nullptr;             // 631
  HwinfoCountFn sensor_count_call = nullptr;      // 197
  HwinfoVoidFn refresh_call = nullptr;            // 715
  HwinfoPerSensorFn per_sensor_call = nullptr;    // 453
  HwinfoSensorNameFn sensor_name_call = nullptr;  // 965
  HwinfoReadingFn reading_call = nullptr;         // 216
  void* module = nullptr;
  bool initialized = false;
};

// Not loaded (empty), loaded, or initialised; every use of the SDK holds it.
Guarded<std::optional<HwinfoSdk>>& HWINFO_SDK();

// ---- lifecycle -------------------------------------------------------------------

// Command and start-up step: holds and checks the library file, loads it
// and starts the first-snapshot and hardware-summary threads.
Status start_hwinfo(const AppHandlePtr& app);
// resources/HWINFO under the resource folder, with the fallbacks.
std::filesystem::path resolve_hwinfo_dir(const AppHandlePtr& app);
// Loaded, bound and initialised; cheap when it already is.
Status load_hwinfo_sdk();
Result<HwinfoReadingFn> bind_hwinfo_reading_export(void* module);
Status init_hwinfo_sdk(HwinfoSdk& sdk);
// The library's sensor count, at most MAX_SENSOR_COUNT (below 1 as given).
std::int32_t hwinfo_sensor_count(const HwinfoSdk& sdk);
// Once per process: clears the caches, de-initialises, unloads, lets go of
// the file. Later loads fail with HWINFO_SDK_CLOSED_TEXT.
void shutdown_hwinfo();
void release_hwinfo_dll_lock();

// ---- snapshot ----------------------------------------------------------------------

// What the last full enumeration found of the drive-health sensors.
struct SensorCacheEntry {
  std::optional<double> disk_total_mb;
  std::optional<double> disk_utilization;
  std::vector<SensorValue> drive_other;
  std::vector<SensorValue> drive_raw;
  std::chrono::steady_clock::time_point taken_at;
};
Guarded<std::optional<SensorCacheEntry>>& SENSOR_CACHE();

struct SensorSnapshot {
  HardwareSensorData data;
  std::vector<SensorValue> raw_entries;  // only with collect_raw
};

class ReadingFactsTable;

// One pass over the SDK; the caller holds HWINFO_SDK. Each reading's
// classification is kept between passes (READING_FACTS).
Result<SensorSnapshot> take_sensor_snapshot(HwinfoSdk& sdk, bool collect_raw);
// The same, keeping the classifications in facts.
Result<SensorSnapshot> take_sensor_snapshot(HwinfoSdk& sdk, bool collect_raw, ReadingFactsTable& facts);
std::vector<SensorValue> clone_drive_health_entries(const std::vector<SensorValue>& entries);
// Once per process: up to ten tries, then every raw reading in the log.
void first_sensor_snapshot();
// "  <id> | <name> | <value> | <valueStr or (null)>"
std::string format_raw_sensor_entry(const SensorValue& entry);
// Names, static description, fan lists and dashboard of a snapshot.
void build_sensor_data(HardwareSensorData& data, const HwinfoSdk& sdk);
void build_sensor_data(HardwareSensorData& data, const HwinfoSdk& sdk, ReadingFactsTable& facts);

// Body of get_hardware_sensor_data.
Result<HardwareSensorData> read_hardware_sensor_data();

// The clock of the drive-health cache and of the first snapshot's pauses;
// null restores the real one.
void set_hwinfo_clock(Clock* clock);
Clock& hwinfo_clock();

}  // namespace zl
