// Shared pieces of the sensor tests: an install folder holding a copy of
// the stand-in SDK, fixture files, a settable clock and the stand-in's call
// counters.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/fs.h"
#include "common/json.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "sensors/hardware_summary.h"
#include "sensors/hwinfo.h"

namespace zl::test {

namespace fs = std::filesystem;

inline fs::path stand_in_library() { return fs::path(ZL_HWINFO_DIR) / HWINFO_DLL_FILE_NAME; }
inline fs::path stand_in_without_965() { return fs::path(ZL_HWINFO_NO965_DIR) / HWINFO_DLL_FILE_NAME; }
inline fs::path fixture_path(const std::string& name) { return fs::path(ZL_HWINFO_FIXTURES) / name; }

// The SDK state is once per process (shutdown is final, the path is
// recorded once): ctest runs every test in its own process. Run directly,
// the second such test in a process is skipped instead of failing oddly.
#define ZL_REQUIRE_FRESH_PROCESS() \
  if (::zl::test::process_state_used()) GTEST_SKIP() << "needs a process of its own (run it through ctest)"

inline bool process_state_used() {
  static bool used = false;
  const bool before = used;
  used = true;
  return before;
}

// A private folder standing for the install folder, with
// resources/HWINFO/<library> copied in (mode as given) unless told not to.
class InstallDir {
 public:
  explicit InstallDir(const fs::path& library = stand_in_library(), bool with_library = true,
                      fs::perms mode = fs::perms(0755)) {
    char pattern[] = "/tmp/zl_hwinfo_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(hwinfo_dir());
    if (with_library) install(library, mode);
  }
  ~InstallDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  InstallDir(const InstallDir&) = delete;
  InstallDir& operator=(const InstallDir&) = delete;

  void install(const fs::path& library, fs::perms mode = fs::perms(0755)) {
    fs::copy_file(library, dll(), fs::copy_options::overwrite_existing);
    fs::permissions(dll(), mode);
  }

  const fs::path& root() const { return root_; }
  fs::path hwinfo_dir() const { return root_ / "resources" / "HWINFO"; }
  fs::path dll() const { return hwinfo_dir() / HWINFO_DLL_FILE_NAME; }
  std::shared_ptr<FakeApp> app() const { return std::make_shared<FakeApp>(root_); }

 private:
  fs::path root_;
};

// Writes fixture text to a file whose every version is a new file, so the
// stand-in notices each change.
class FixtureFile {
 public:
  FixtureFile() {
    char pattern[] = "/tmp/zl_hwinfo_fixture_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~FixtureFile() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path path() const { return dir_ / "machine.json"; }
  void write(const Json& fixture) { ASSERT_TRUE(atomic_write_file(path(), to_json_text(fixture))); }
  // Points the stand-in at this file.
  void select() const { ::setenv("ZL_HWINFO_FIXTURE", path().c_str(), 1); }

 private:
  fs::path dir_;
};

inline void select_fixture(const fs::path& path) { ::setenv("ZL_HWINFO_FIXTURE", path.c_str(), 1); }

// A clock that only moves when told; sleeping moves it and is recorded.
class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sleeps_.push_back(d);
    now_ += d;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += d;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// Installs a clock for the module while it lives.
class ClockScope {
 public:
  explicit ClockScope(Clock& clock) { set_hwinfo_clock(&clock); }
  ~ClockScope() { set_hwinfo_clock(nullptr); }
};

// How often the loaded stand-in's export of ordinal was called (for one
// sensor, or -1 for all); 0 when the library is not loaded. The library is
// found by file identity, whatever name it was loaded by.
inline std::uint64_t sdk_calls(const fs::path& library, std::uint32_t ordinal, std::int32_t sensor = -1) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return 0;
  using CountFn = std::uint64_t (*)(std::uint32_t, std::int32_t);
  auto fn = reinterpret_cast<CountFn>(::dlsym(handle, "zl_sdk_call_count"));
  const std::uint64_t n = fn ? fn(ordinal, sensor) : 0;
  ::dlclose(handle);
  return n;
}

inline std::uint32_t sdk_last_init_flags(const fs::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!handle) return 0;
  using FlagsFn = std::uint32_t (*)();
  auto fn = reinterpret_cast<FlagsFn>(::dlsym(handle, "zl_sdk_last_init_flags"));
  const std::uint32_t flags = fn ? fn() : 0;
  ::dlclose(handle);
  return flags;
}

inline bool library_loaded(const fs::path& library) {
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle) ::dlclose(handle);
  return handle != nullptr;
}

// True when this process has a descriptor open on path.
inline bool process_holds(const fs::path& path) {
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      return true;
  }
  return false;
}

// Waits (bounded) until a captured line contains marker.
inline bool wait_for_log(LogCapture& log, std::string_view marker,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (log.has(marker)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return log.has(marker);
}

// One fixture sensor.
inline Json sensor_json(std::string name, std::uint32_t kind, Json readings) {
  return Json{{"name", std::move(name)}, {"kind", kind}, {"readings", std::move(readings)}};
}

inline Json reading_json(std::uint32_t type, std::string label, double value, std::string unit = "") {
  return Json{{"type", type}, {"label", std::move(label)}, {"value", value}, {"unit", std::move(unit)}};
}

// Keeps this machine's own drives and system folder out of a payload made
// from a fixture: a fixed drive and a system root that does not exist.
inline void keep_this_machine_out() {
  set_drive_space_source([] { return std::vector<DriveSpace>{{512110190592ull, 321987654321ull}}; });
  ::setenv("SystemRoot", "/nonexistent/zl-system-root", 1);
}

}  // namespace zl::test
