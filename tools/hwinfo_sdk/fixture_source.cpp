// Fixture mode: a JSON file describes the sensors; it is read again when it
// changes, so a test can alter the machine between two refreshes.
//
// {"init_result": 0,
//  "sensors": [{"name": "...", "kind": 11, "device": "...", "device_alt": "...",
//               "readings": [{"type": 1, "label": "...", "unit": "...", "value": 45.5,
//                             "index": 3, "present": false, "kind": 11, "device": "...",
//                             "device_alt": "...", "code": 12, "core": 0, "thread": 1,
//                             "subtype": 0}]}]}
//
// Only "name", "type" and "value" are needed. A reading's index defaults to
// the next free one of its type; "device" defaults to the sensor's name.
// A value may be null or "NaN", "inf", "-inf" for non-finite readings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "sdk_model.h"

namespace zl_sdk {
namespace {

using nlohmann::json;

// Fixture indices above this are ignored rather than allocated.
constexpr std::uint32_t kMaxFixtureIndex = 4095;
// The init result of a fixture that cannot be read or parsed.
constexpr std::int32_t kBadFixture = 1;

std::uint32_t u32_or(const json& j, const char* key, std::uint32_t fallback) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return fallback;
  const auto v = it->get<long long>();
  return v < 0 ? fallback : static_cast<std::uint32_t>(v);
}

std::string text_or(const json& j, const char* key, const std::string& fallback) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

double value_of(const json& j) {
  auto it = j.find("value");
  if (it == j.end() || it->is_null()) return std::numeric_limits<double>::quiet_NaN();
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return std::numeric_limits<double>::quiet_NaN();
}

bool parse_model(const std::string& text, Model& out) {
  const json root = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return false;
  Model model;
  if (auto it = root.find("init_result"); it != root.end() && it->is_number_integer())
    model.init_result = static_cast<std::int32_t>(it->get<long long>());
  if (auto it = root.find("sensors"); it != root.end() && it->is_array()) {
    for (const json& js : *it) {
      if (!js.is_object()) continue;
      Sensor& sensor = model.sensors.emplace_back();
      sensor.name = text_or(js, "name", "");
      sensor.kind = u32_or(js, "kind", 0);
      sensor.device = text_or(js, "device", sensor.name);
      sensor.device_alt = text_or(js, "device_alt", "");
      auto readings = js.find("readings");
      if (readings == js.end() || !readings->is_array()) continue;
      for (const json& jr : *readings) {
        if (!jr.is_object()) continue;
        const std::uint32_t type = u32_or(jr, "type", T_OTHER);
        const std::uint32_t next = type >= 1 && type <= READING_TYPES ? sensor.next_index[type - 1] : 0;
        const std::uint32_t index = u32_or(jr, "index", next);
        if (index > kMaxFixtureIndex) continue;
        Reading& r = sensor.add_at(type, index);
        r.value = value_of(jr);
        r.present = !jr.contains("present") || jr["present"] != false;
        r.unit = text_or(jr, "unit", "");
        r.label = text_or(jr, "label", "");
        r.kind = u32_or(jr, "kind", 0);
        r.device = text_or(jr, "device", "");
        r.device_alt = text_or(jr, "device_alt", "");
        r.code = u32_or(jr, "code", 0);
        r.core = u32_or(jr, "core", 0);
        r.thread = u32_or(jr, "thread", 0);
        r.subtype = u32_or(jr, "subtype", 0);
      }
      sensor.index_readings();
    }
  }
  out = std::move(model);
  return true;
}

class FixtureSource : public Source {
 public:
  explicit FixtureSource(std::string path) : path_(std::move(path)) {}

  std::int32_t init(Model& model) override {
    reload(model);
    return model.init_result;
  }

  void refresh(Model& model) override { reload(model); }

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtime_ns = -1;
    bool operator==(const Stamp&) const = default;
  };

  void reload(Model& model) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      model = Model{};
      model.init_result = kBadFixture;
      loaded_ = false;
      return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return;
    }
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size,
                      static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec};
    if (loaded_ && stamp == stamp_) {
      ::close(fd);
      return;
    }
    std::string text;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!parse_model(text, model)) {
      model = Model{};
      model.init_result = kBadFixture;
    }
    stamp_ = stamp;
    loaded_ = true;
  }

  std::string path_;
  Stamp stamp_;
  bool loaded_ = false;
};

}  // namespace

std::unique_ptr<Source> make_fixture_source(std::string path) {
  return std::make_unique<FixtureSource>(std::move(path));
}

}  // namespace zl_sdk
