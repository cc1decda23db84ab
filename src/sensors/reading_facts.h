// What a poll works out from the names of each reading, kept between polls.
// Names do not change from one poll to the next, yet reading them (lower
// case, keyword lists) was most of a poll's work: so each reading is
// classified when it first appears, or when its names change, and the
// result is reused. Entries are keyed by the reading's identity and checked
// against its names; a full pass (every sensor read) forgets the readings it
// did not see, so the table never holds more than the machine's readings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/guarded.h"
#include "sensors/hardware_info.h"

namespace zl {

// Where one reading goes in the payload and which summary values it feeds:
// everything about it that does not depend on its value.
struct ReadingPlace {
  std::string sensor_id;
  std::string display;  // the payload's sensorName
  bool yes_no = false;  // a "Yes/No" unit: the value is also given as text
  SensorGroup group = SensorGroup::other;
  SensorField field = SensorField::other;
  bool memory_load = false;
  bool memory_used = false;
  bool memory_free = false;
  bool drive_utilization = false;  // a drive's total activity
  bool drive_capacity = false;     // a drive's size, taken when above 0
  bool gpu_bus = false;            // a GPU's PCIe link speed
  bool total_activity = false;     // "total activity" in the name
};

// What the payload's later stages read from one reading's name (and id).
// Each answer is worked out the first time it is asked for.
class NameFacts {
 public:
  NameFacts(std::string id, std::string name);

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }

  // The board names the reading offers, with their scores, in offer order.
  const std::vector<std::pair<std::string, int>>& board_offers();
  // The processor named by a CPU sensor's reading, when it passes as one.
  const std::optional<std::string>& cpu_name();
  // The memory module named by the reading, when it passes as one.
  const std::optional<std::string>& memory_name();
  std::int32_t fan_priority(bool from_cpu_fan_list);
  // The name a fan of the metric lists is shown by.
  const std::string& fan_display_name();
  // The dashboard's CPU fan key: the fan label class, 20 for another CPU fan, else -1.
  std::int32_t cpu_fan_key();
  bool fan_id();
  bool pump();
  bool board_fan();
  std::int32_t chassis_fan_score();
  const std::optional<std::pair<std::uint32_t, std::uint32_t>>& core_thread();
  bool cpu_package();
  bool total_cpu_usage();
  std::int32_t cpu_temperature_score();
  bool package_power();
  // The CPU clock readings the dashboard takes: first choice, then fallback.
  bool preferred_clock();
  bool core_clock();
  bool gpu_utilization();
  bool d3d_usage();
  std::int32_t gpu_temperature_score();
  const std::optional<std::string>& drive_name();
  bool drive_temperature();

 private:
  const std::string& lower();
  template <class T, class Fn>
  const T& once(std::optional<T>& slot, Fn&& fn) {
    if (!slot) slot.emplace(fn());
    return *slot;
  }

  std::string id_;
  std::string name_;
  std::optional<std::string> lower_;
  std::optional<std::vector<std::pair<std::string, int>>> board_offers_;
  std::optional<std::optional<std::string>> cpu_name_;
  std::optional<std::optional<std::string>> memory_name_;
  std::optional<std::int32_t> fan_priority_[2];
  std::optional<std::string> fan_display_name_;
  std::optional<std::int32_t> cpu_fan_key_;
  std::optional<bool> fan_id_;
  std::optional<bool> pump_;
  std::optional<bool> board_fan_;
  std::optional<std::int32_t> chassis_fan_score_;
  std::optional<std::optional<std::pair<std::uint32_t, std::uint32_t>>> core_thread_;
  std::optional<std::int32_t> cpu_temperature_score_;
  std::optional<std::int32_t> gpu_temperature_score_;
  std::optional<std::optional<std::string>> drive_name_;
  std::optional<bool> drive_temperature_;
};

// The classifications of the readings in the payload.
class ReadingFactsTable {
 public:
  // A new poll starts; `full` when it reads every sensor.
  void begin_poll(bool full);
  // The poll is over: after a full one, what it did not see is forgotten.
  void end_poll();

  // The place of the reading with this identity, worked out by `work` unless
  // it is known for the same inputs (the reading's names and kind codes).
  template <class Work>
  const ReadingPlace& place(std::uint64_t identity, std::string_view inputs, Work&& work) {
    PlaceEntry& e = places_[identity];
    if (!e.known || e.inputs != inputs) {
      e.place = work();
      e.inputs = inputs;
      e.known = true;
    }
    e.seen = generation_;
    return e.place;
  }

  // The name facts of a payload reading (its id and name).
  NameFacts& of(const std::string& id, const std::string& name);
  NameFacts& of(const SensorValue& v) { return of(v.sensorId, v.sensorName); }
  NameFacts& of(const FanSensorValue& v) { return of(v.sensorId, v.sensorName); }

  std::size_t size() const { return places_.size() + names_.size(); }

 private:
  struct PlaceEntry {
    bool known = false;
    std::string inputs;
    ReadingPlace place;
    std::uint64_t seen = 0;
  };
  struct NameEntry {
    NameFacts facts;
    std::uint64_t seen = 0;
  };
  std::uint64_t generation_ = 0;
  bool full_ = false;
  std::unordered_map<std::uint64_t, PlaceEntry> places_;
  std::unordered_map<std::string, NameEntry> names_;
};

// The table the polls share; the SDK lock orders the polls.
Guarded<ReadingFactsTable>& READING_FACTS();

}  // namespace zl
