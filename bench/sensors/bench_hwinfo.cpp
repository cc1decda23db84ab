// One sensor poll as the front end makes it once a second: a snapshot
// through the stand-in SDK plus the payload JSON. The clock moves one second
// per poll, so one poll in ten is a full pass over the drive sensors.
// Besides the desktop fixture (44 readings): the same desktop grown to 440
// and 4,400 readings, a large desktop's sensor count and ten times that.
//
// The stand-in is found next to the build's resources
// (<build>/resources/HWINFO); the desktop fixture in the source tree above
// the build folder. Each benchmark binds its own copy of the library, so
// fixture and live mode live side by side in one process.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "sensors/hwinfo.h"
#include "support/build_tree.h"

namespace {

namespace fs = std::filesystem;

class SteppedClock : public zl::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override { now_ += d; }
  void step() { now_ += std::chrono::seconds(1); }

 private:
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
};

// A private copy of the stand-in, bound by hand and initialised in the mode
// the fixture (or its absence) selects.
zl::HwinfoSdk bind_copy(const std::optional<fs::path>& fixture) {
  const auto library = zl::bench::above_program(fs::path("resources") / "HWINFO" / zl::HWINFO_DLL_FILE_NAME);
  if (!library) throw std::runtime_error("stand-in library not found next to the build's resources");
  char pattern[] = "/tmp/zl_bench_hwinfo_XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  const fs::path copy = fs::path(pattern) / zl::HWINFO_DLL_FILE_NAME;
  fs::copy_file(*library, copy);
  if (fixture)
    ::setenv("ZL_HWINFO_FIXTURE", fixture->c_str(), 1);
  else
    ::unsetenv("ZL_HWINFO_FIXTURE");

  void* module = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) throw std::runtime_error(::dlerror());
  const auto sym = [&](int ordinal) {
    void* p = ::dlsym(module, ("zl_sdk_ordinal_" + std::to_string(ordinal)).c_str());
    if (!p) throw std::runtime_error("missing ordinal");
    return p;
  };
  zl::HwinfoSdk sdk;
  sdk.init_call = reinterpret_cast<zl::HwinfoInitFn>(sym(594));
  sdk.deinit_call = reinterpret_cast<zl::HwinfoVoidFn>(sym(631));
  sdk.sensor_count_call = reinterpret_cast<zl::HwinfoCountFn>(sym(197));
  sdk.refresh_call = reinterpret_cast<zl::HwinfoVoidFn>(sym(715));
  sdk.per_sensor_call = reinterpret_cast<zl::HwinfoPerSensorFn>(sym(453));
  sdk.sensor_name_call = reinterpret_cast<zl::HwinfoSensorNameFn>(sym(965));
  sdk.reading_call = reinterpret_cast<zl::HwinfoReadingFn>(sym(216));
  sdk.module = module;
  fs::remove_all(pattern);
  if (auto ok = zl::init_hwinfo_sdk(sdk); !ok) throw std::runtime_error(ok.error());
  return sdk;
}

fs::path desktop_fixture() {
  const auto fixture = zl::bench::above_program(fs::path("tests") / "fixtures" / "hwinfo" / "desktop.json");
  if (!fixture) throw std::runtime_error("tests/fixtures/hwinfo/desktop.json not found above the build");
  return *fixture;
}

// The desktop fixture with every reading of every sensor repeated `copies`
// times, copy k (k >= 1) labelled with " #k" after the label: many cores,
// fans and drives, each reading named apart as on a large machine. Written
// to a private folder that lasts as long as the bench.
fs::path grown_fixture(int copies) {
  std::ifstream in(desktop_fixture());
  nlohmann::json root = nlohmann::json::parse(in);
  for (auto& sensor : root["sensors"]) {
    nlohmann::json grown = nlohmann::json::array();
    for (int k = 0; k < copies; ++k)
      for (nlohmann::json reading : sensor["readings"]) {
        if (k > 0) reading["label"] = reading.value("label", "") + " #" + std::to_string(k);
        grown.push_back(std::move(reading));
      }
    sensor["readings"] = std::move(grown);
  }
  static const fs::path dir = [] {
    char pattern[] = "/tmp/zl_bench_fixture_XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern);
  }();
  static const struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup;
  const fs::path file = dir / ("desktop-x" + std::to_string(copies) + ".json");
  std::ofstream(file) << root.dump();
  return file;
}

void poll(benchmark::State& state, zl::HwinfoSdk& sdk) {
  SteppedClock clock;
  zl::set_hwinfo_clock(&clock);
  zl::SENSOR_CACHE().reset_for_test();
  std::size_t bytes = 0;
  for (auto _ : state) {
    clock.step();
    auto snapshot = zl::take_sensor_snapshot(sdk, false);
    if (!snapshot) {
      state.SkipWithError(snapshot.error().c_str());
      break;
    }
    const std::string text = zl::to_json_text(zl::Json(snapshot->data));
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
  zl::set_hwinfo_clock(nullptr);
}

void BM_PollFixtureDesktop(benchmark::State& state) {
  static zl::HwinfoSdk sdk = bind_copy(desktop_fixture());
  poll(state, sdk);
}
BENCHMARK(BM_PollFixtureDesktop)->Unit(benchmark::kMicrosecond);

void BM_PollFixtureLarge(benchmark::State& state) {
  static zl::HwinfoSdk sdk = bind_copy(grown_fixture(10));
  poll(state, sdk);
}
BENCHMARK(BM_PollFixtureLarge)->Unit(benchmark::kMicrosecond);

void BM_PollFixtureHuge(benchmark::State& state) {
  static zl::HwinfoSdk sdk = bind_copy(grown_fixture(100));
  poll(state, sdk);
}
BENCHMARK(BM_PollFixtureHuge)->Unit(benchmark::kMicrosecond);

void BM_PollLiveMachine(benchmark::State& state) {
  static zl::HwinfoSdk sdk = bind_copy(std::nullopt);
  poll(state, sdk);
}
BENCHMARK(BM_PollLiveMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
