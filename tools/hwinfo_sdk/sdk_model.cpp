/*
 * Stores a sensor's readings in a flat list and finds them by type and index through a slot table.
 * Readings are added first, then index_readings builds the table that find relies on, so later
 * additions stay invisible until it runs again.
 */
#include "sdk_model.h"

#include <algorithm>

namespace zl_sdk {

Reading& Sensor::add_at(std::uint32_t type, std::uint32_t index) {
  Reading& r = readings.emplace_back();
  r.type = type;
  r.index = index;
  if (type >= 1 && type <= READING_TYPES) {
    auto& next = next_index[type - 1];
    // Never moves backwards: after an explicit index 5, add continues at 6, even if index 2 is
    // placed later.
    next = std::max(next, index + 1);
  }
  return r;
}

Reading& Sensor::add(std::uint32_t type, std::string label, std::string unit, double value) {
  const std::uint32_t index = type >= 1 && type <= READING_TYPES ? next_index[type - 1] : 0;
  Reading& r = add_at(type, index);
  r.label = std::move(label);
  r.unit = std::move(unit);
  r.value = value;
  return r;
}

void Sensor::index_readings() {
  slots.clear();
  for (std::size_t k = 0; k < readings.size(); ++k) {
    const Reading& r = readings[k];
    if (r.type < 1 || r.type > READING_TYPES) continue;
    if (r.index >= slots.size()) {
      std::array<std::int32_t, READING_TYPES> empty;
      empty.fill(-1);
      slots.resize(r.index + 1, empty);
    }
    // For a repeated type and index, the last reading wins.
    slots[r.index][r.type - 1] = static_cast<std::int32_t>(k);
  }
}

const Reading* Sensor::find(std::uint32_t type, std::uint32_t index) const {
  if (type < 1 || type > READING_TYPES || index >= slots.size()) return nullptr;
  const std::int32_t at = slots[index][type - 1];
  return at < 0 ? nullptr : &readings[static_cast<std::size_t>(at)];
}

}  // namespace zl_sdk
