// The text rules that read hardware names: fan labels with their keys,
// scores and priorities; GPU, drive and fan ordering; processor, GPU,
// memory, board, prebuilt-system and virtual-display names; and the helpers
// that choose a name from the readings of a payload. Pure functions, except
// choose_memory_name, which may start the one-time memory-module query.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sensors/hardware_info.h"

namespace zl {

// ---- fans ------------------------------------------------------------------------

// A short lower-case key of a fan name: the words after its last ':'.
std::string fan_label_key(std::string_view name);
// -1 or 70, 80, 90.
std::int32_t chassis_fan_score(std::string_view name);
// The header number of a key such as "sys_fan2" or "pwm12"; 0 for a bare prefix.
std::optional<std::uint32_t> system_fan_number(std::string_view key);
// -1 (not shown) or 50 to 100; pumps 100.
std::int32_t fan_priority(std::string_view name, bool from_cpu_fan_list);
bool is_board_fan_reading(const SensorValue& entry);

// ---- ordering ----------------------------------------------------------------------

std::uint32_t gpu_name_rank(std::string_view name);
bool is_drive_temperature_label(std::string_view name);

struct FanCandidate {
  std::int32_t priority = 0;
  FanSensorValue fan;
};
// Higher priority first, then display name in byte order.
bool fan_candidate_order(const FanCandidate& a, const FanCandidate& b);

// ---- names -------------------------------------------------------------------------

bool is_plain_cpu_name(std::string_view text);
bool is_gpu_text(std::string_view text);
bool is_virtual_display_name(std::string_view text);
bool is_memory_name(std::string_view model);
std::optional<std::string> memory_name_from_sensor_name(std::string_view name);
std::string board_text_before_paren(std::string_view text);
bool is_oem_system_name(std::string_view text);
std::string strip_microsoft_prefix(std::string_view text);
std::string strip_system_prefix(std::string_view text);
bool is_bare_superio_name(std::string_view text);
// Appends the trimmed text unless it is blank or present ignoring ASCII case.
void push_unique_name(std::vector<std::string>& list, std::string_view text);

// ---- name helpers ------------------------------------------------------------------

class ReadingFactsTable;

std::optional<std::string> choose_cpu_name(const HardwareSensorData& data, const StaticHardwareInfo& info);
std::optional<std::string> choose_board_name(const HardwareSensorData& data, const StaticHardwareInfo& info);
std::optional<std::string> choose_memory_name(const HardwareSensorData& data,
                                              const std::vector<std::string>& names);
// The same, with each reading's classification taken from (and kept in) facts.
std::optional<std::string> choose_cpu_name(const HardwareSensorData& data, const StaticHardwareInfo& info,
                                           ReadingFactsTable& facts);
std::optional<std::string> choose_board_name(const HardwareSensorData& data, const StaticHardwareInfo& info,
                                             ReadingFactsTable& facts);
std::optional<std::string> choose_memory_name(const HardwareSensorData& data,
                                              const std::vector<std::string>& names,
                                              ReadingFactsTable& facts);
std::optional<std::string> drive_name_from_label(std::string_view name);
std::optional<std::string> clean_os_name(std::optional<std::string> text);
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_core_thread(std::string_view name);
// The id's reading type is 3 (fan).
bool is_fan_reading_id(std::string_view id);

// ---- shared text pieces --------------------------------------------------------------

// Words of the text at runs of Unicode white space.
std::vector<std::string_view> split_unicode_words(std::string_view text);
// One optional '+' and decimal digits, at most 4294967295.
std::optional<std::uint32_t> parse_u32_number(std::string_view text);
// The text after the first ':' up to the next ':' (or the end); nothing
// when there is no ':'.
std::optional<std::string_view> between_first_colons(std::string_view text);

}  // namespace zl
