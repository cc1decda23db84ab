/*
 * Answers questions about a reading's id and name by running the shared name parsers once and
 * storing the outcome in an optional slot. A poll calls begin_poll, looks readings up through the
 * table, which stamps each entry it touches with the current generation, and finishes with
 * end_poll, which sweeps by that stamp. Several answers search one shared lower-case copy of the
 * name, itself built on first need.
 */
#include "sensors/reading_facts.h"

#include <iterator>

#include "sensors/hardware_names.h"
#include "sensors/hardware_summary.h"

namespace zl {
namespace {

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

NameFacts::NameFacts(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}

const std::string& NameFacts::lower() {
  return once(lower_, [&] { return unicode_lower(name_); });
}

// A GPU name offers nothing, and that empty list is kept too. Otherwise one name can give two
// offers: the system label's at 120, then the sensor name's at 100 if it contains "motherboard",
// else 90 for a PCH name, else 80.
const std::vector<std::pair<std::string, int>>& NameFacts::board_offers() {
  return once(board_offers_, [&] {
    std::vector<std::pair<std::string, int>> offers;
    const std::string_view n = name_;
    if (is_discrete_gpu_name(n) || is_integrated_gpu_name(n) || is_gpu_text(n)) return offers;
    if (auto a = board_name_from_system_label(n); a && is_board_name(*a) && !is_prebuilt_system_name(*a))
      offers.emplace_back(std::move(*a), 120);
    if (auto b = board_name_from_sensor_name(n); b && is_board_name(*b) && !is_gpu_text(*b))
      offers.emplace_back(std::move(*b), contains(lower(), "motherboard") ? 100 : is_pch_name(n) ? 90 : 80);
    return offers;
  });
}

// A rejected candidate is stored as a filled slot holding nullopt, so a failed match is not parsed
// again.
const std::optional<std::string>& NameFacts::cpu_name() {
  return once(cpu_name_, [&] {
    auto c = cpu_name_from_cpu_sensor(name_);
    return c && match_cpu_name(*c) ? c : std::nullopt;
  });
}

const std::optional<std::string>& NameFacts::memory_name() {
  return once(memory_name_, [&] {
    auto c = memory_name_from_sensor_name(name_);
    return c && is_memory_name(*c) ? c : std::nullopt;
  });
}

std::int32_t NameFacts::fan_priority(bool from_cpu_fan_list) {
  // The flag changes the score, so each list has its own slot. The zl:: is needed because the
  // member hides the free function.
  return once(fan_priority_[from_cpu_fan_list ? 1 : 0],
              [&] { return zl::fan_priority(name_, from_cpu_fan_list); });
}

const std::string& NameFacts::fan_display_name() {
  return once(fan_display_name_, [&] { return metric_fan_display_name(name_); });
}

std::int32_t NameFacts::cpu_fan_key() {
  return once(cpu_fan_key_, [&] { return dashboard_cpu_fan_key(name_); });
}

bool NameFacts::fan_id() {
  return once(fan_id_, [&] { return is_fan_reading_id(id_); });
}

bool NameFacts::pump() {
  return once(pump_, [&] { return is_pump_label(name_); });
}

bool NameFacts::board_fan() {
  // The answer outlives the poll, so the check gets a fixed value of 0 and may depend only on id
  // and name.
  return once(board_fan_, [&] { return is_board_fan_reading(SensorValue{id_, name_, 0, std::nullopt}); });
}

std::int32_t NameFacts::chassis_fan_score() {
  return once(chassis_fan_score_, [&] { return zl::chassis_fan_score(name_); });
}

const std::optional<std::pair<std::uint32_t, std::uint32_t>>& NameFacts::core_thread() {
  return once(core_thread_, [&] { return parse_core_thread(name_); });
}

bool NameFacts::cpu_package() { return contains(lower(), "cpu package"); }
bool NameFacts::total_cpu_usage() { return contains(lower(), "total cpu usage"); }
bool NameFacts::package_power() { return contains(lower(), "package power"); }
bool NameFacts::gpu_utilization() { return contains(lower(), "gpu utilization"); }
bool NameFacts::d3d_usage() { return contains(lower(), "d3d usage"); }

std::int32_t NameFacts::cpu_temperature_score() {
  return once(cpu_temperature_score_, [&] { return dashboard_cpu_temperature_score(lower()); });
}

bool NameFacts::preferred_clock() { return is_preferred_cpu_clock(lower()); }
bool NameFacts::core_clock() { return is_core_cpu_clock(lower()); }

std::int32_t NameFacts::gpu_temperature_score() {
  return once(gpu_temperature_score_, [&] { return dashboard_gpu_temperature_score(lower()); });
}

const std::optional<std::string>& NameFacts::drive_name() {
  return once(drive_name_, [&] { return drive_name_from_label(name_); });
}

bool NameFacts::drive_temperature() {
  return once(drive_temperature_, [&] { return is_drive_temperature_label(name_); });
}

void ReadingFactsTable::begin_poll(bool full) {
  ++generation_;
  full_ = full;
}

void ReadingFactsTable::end_poll() {
  // After a partial poll, unread sensors still carry old stamps and would be dropped here by
  // mistake.
  if (!full_) return;
  // With generation 7, an entry last stamped 6 goes.
  std::erase_if(places_, [&](const auto& e) { return e.second.seen != generation_; });
  std::erase_if(names_, [&](const auto& e) { return e.second.seen != generation_; });
}

// A changed name replaces the whole NameFacts, discarding every cached answer; references taken
// from the old answers must not be kept across that or end_poll.
NameFacts& ReadingFactsTable::of(const std::string& id, const std::string& name) {
  auto it = names_.find(id);
  if (it == names_.end())
    it = names_.emplace(id, NameEntry{NameFacts(id, name), 0}).first;
  else if (it->second.facts.name() != name)
    it->second.facts = NameFacts(id, name);
  it->second.seen = generation_;
  return it->second.facts;
}

Guarded<ReadingFactsTable>& READING_FACTS() {
  // Never deleted, so the table stays usable while other statics are destroyed at exit.
  static auto* table = new Guarded<ReadingFactsTable>();
  return *table;
}

}  // namespace zl
