// The sensor library's record walk: a library whose every answer comes
// from the input, handed to the snapshot (names, readings, drive-health
// cache, hardware summary) as the real library would be after loading.
// Input: the sensor count (up to 31 from a byte, whose bit 0x40 asks for a
// second snapshot within the drive cache's time; or after a byte of 0xFF
// any 32-bit value the library could answer: large counts are slow to
// walk), then entries: 0 = a sensor's name (sensor, text), 1 = a reading (sensor,
// index, type, answer, record bytes laid over the 464-byte record).
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

#include "fuzz_input.h"
#include "sensors/hwinfo.h"

namespace {

struct Library {
  std::int32_t count = 0;
  std::map<std::int32_t, std::string> names;
  std::map<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>, std::pair<std::int32_t, std::string>>
      readings;
  std::uint64_t calls = 0;
};
Library* g_library = nullptr;

std::int32_t lib_init(std::uint32_t) { return 0; }
void lib_void() {}
std::int32_t lib_count() { return g_library->count; }
void lib_per_sensor(std::int32_t) { ++g_library->calls; }
void lib_name(std::int32_t sensor, char* buffer, std::uint32_t length) {
  ++g_library->calls;
  auto it = g_library->names.find(sensor);
  if (it == g_library->names.end()) return;
  std::memcpy(buffer, it->second.data(), std::min<std::size_t>(length, it->second.size()));
}
std::int32_t lib_reading(std::uint32_t type, std::int32_t sensor, std::uint32_t index,
                         zl::HwinfoReading* record) {
  ++g_library->calls;
  auto it = g_library->readings.find({sensor, index, type});
  if (it == g_library->readings.end()) return 0;
  std::memcpy(record, it->second.second.data(), std::min(sizeof *record, it->second.second.size()));
  return it->second.first;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A few dozen records say all a larger machine would; longer inputs only
  // slow the walk down.
  if (size > 4096) return 0;
  zl::fuzz::Input in(data, size);
  Library library;
  const std::uint8_t count = in.u8();
  library.count = count == 0xFF ? static_cast<std::int32_t>(in.u32()) : count % 32;
  const bool again = count != 0xFF && (count & 0x40) != 0;
  while (!in.empty()) {
    const std::uint8_t tag = in.u8();
    const std::int32_t sensor = in.u8();
    if (tag % 2 == 0) {
      library.names[sensor] = std::string(in.text());
    } else {
      const std::uint32_t index = in.u16();
      const std::uint32_t type = in.u8();
      const auto answer = static_cast<std::int32_t>(in.u8());
      library.readings[{sensor, index, type}] = {answer, std::string(in.text())};
    }
  }
  g_library = &library;

  zl::clear_static_info_cache();
  (void)zl::SENSOR_CACHE().with([](std::optional<zl::SensorCacheEntry>& cache) { cache.reset(); });
  zl::HwinfoSdk sdk{lib_init, lib_void, lib_count, lib_void, lib_per_sensor, lib_name, lib_reading};
  for (bool raw : {true, false}) {
    if (!raw && !again) break;
    auto snapshot = zl::take_sensor_snapshot(sdk, raw);
    if (!snapshot) continue;
    zl::Json json;
    zl::to_json(json, snapshot->data);
    (void)zl::to_json_text(json);
    for (const auto& entry : snapshot->raw_entries) (void)zl::format_raw_sensor_entry(entry);
  }
  g_library = nullptr;
  return 0;
}
