// What the stand-in SDK serves: sensors with their readings, built either
// from a JSON fixture or from the Linux machine it runs on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zl_sdk {

inline constexpr std::uint32_t READING_TYPES = 8;

// Sensor kind codes as the record carries them.
inline constexpr std::uint32_t KIND_OS = 10;
inline constexpr std::uint32_t KIND_CPU = 11;
inline constexpr std::uint32_t KIND_BOARD = 13;
inline constexpr std::uint32_t KIND_GPU = 14;
inline constexpr std::uint32_t KIND_DRIVE = 16;
inline constexpr std::uint32_t KIND_NETWORK = 17;
inline constexpr std::uint32_t KIND_MEMORY = 19;

// Reading types.
inline constexpr std::uint32_t T_TEMPERATURE = 1;
inline constexpr std::uint32_t T_VOLTAGE = 2;
inline constexpr std::uint32_t T_FAN = 3;
inline constexpr std::uint32_t T_CURRENT = 4;
inline constexpr std::uint32_t T_POWER = 5;
inline constexpr std::uint32_t T_CLOCK = 6;
inline constexpr std::uint32_t T_USAGE = 7;
inline constexpr std::uint32_t T_OTHER = 8;

struct Reading {
  std::uint32_t type = T_OTHER;
  std::uint32_t index = 0;
  bool present = true;
  double value = 0;
  std::string unit;
  std::string label;
  std::uint32_t kind = 0;
  std::string device;
  std::string device_alt;
  std::uint32_t code = 0;
  std::uint32_t core = 0;
  std::uint32_t thread = 0;
  std::uint32_t subtype = 0;
};

struct Sensor {
  std::string name;
  std::uint32_t kind = 0;
  std::string device;      // default sensor_name of the records
  std::string device_alt;  // default sensor_name_alt of the records
  std::vector<Reading> readings;
  std::array<std::uint32_t, READING_TYPES> next_index{};

  // slots[index][type - 1]: position in readings, or -1.
  std::vector<std::array<std::int32_t, READING_TYPES>> slots;

  // Appends a reading at the next free index of its type (indices are
  // dense per type unless a fixture places one explicitly).
  Reading& add(std::uint32_t type, std::string label, std::string unit, double value);
  Reading& add_at(std::uint32_t type, std::uint32_t index);
  // Builds slots; called once the readings are complete.
  void index_readings();
  const Reading* find(std::uint32_t type, std::uint32_t index) const;
};

struct Model {
  std::int32_t init_result = 0;
  std::vector<Sensor> sensors;
};

// A source refreshes the model in place.
class Source {
 public:
  virtual ~Source() = default;
  // Called by init; answers the init result.
  virtual std::int32_t init(Model& model) = 0;
  virtual void refresh(Model& model) = 0;
};

// Serves the JSON file named by ZL_HWINFO_FIXTURE, read again whenever the
// file changes.
std::unique_ptr<Source> make_fixture_source(std::string path);
// Reads /proc, sysfs, DMI and statvfs.
std::unique_ptr<Source> make_linux_source();

}  // namespace zl_sdk
