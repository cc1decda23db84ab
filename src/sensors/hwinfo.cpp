/*
 * Loads the sensor library from a checked file descriptor, binds its numbered exports and turns
 * each pass over its sensors into a snapshot. start_hwinfo must come first, because it records the
 * only path a load accepts; read_hardware_sensor_data loads on demand after that. The SDK state is
 * used under HWINFO_SDK, and inside it a snapshot takes READING_FACTS and then SENSOR_CACHE.
 * Drive-health readings are reused from the cache between full passes. shutdown_hwinfo is final:
 * once its flag is set, no further load begins.
 */
#include "sensors/hwinfo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/logger.h"
#include "common/once_cell.h"
#include "common/text.h"
#include "sensors/reading_facts.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr auto T = LOG_TARGET_HWINFO;

// The path resolver's answer when the application has no resource folder.
constexpr const char* UNKNOWN_PATH_TEXT = "unknown path";

// The file held open from start to shutdown, with the path it was opened by.
struct HeldDll {
  UniqueFd fd;
  // Compared with the path being loaded, so the descriptor is handed over only for the file it was
  // opened from.
  fs::path path;
};

// Nothing clears this flag once shutdown_hwinfo has set it, so the SDK cannot be loaded again in
// the same process.
std::atomic<bool>& HWINFO_SHUTDOWN_DONE() {
  static std::atomic<bool> done{false};
  return done;
}

std::atomic<bool>& HWINFO_START_FAILURE_LOGGED() {
  static std::atomic<bool> logged{false};
  return logged;
}

std::atomic<bool>& FIRST_SNAPSHOT_STARTED() {
  static std::atomic<bool> started{false};
  return started;
}

// The cell is allocated once and never destroyed, so detached threads can still read it while
// other statics are torn down at exit. The guarded objects in this file are kept the same way.
OnceCell<fs::path>& HWINFO_DLL_PATH() {
  static auto* path = new OnceCell<fs::path>();
  return *path;
}

Guarded<std::optional<HeldDll>>& HWINFO_DLL_LOCK() {
  static auto* held = new Guarded<std::optional<HeldDll>>();
  return *held;
}

// Set while the SDK state holds a library; lets a load skip the descriptor
// hand-over when there is nothing to load.
std::atomic<bool>& SDK_PRESENT() {
  static std::atomic<bool> present{false};
  return present;
}

// Null stands for the real clock. The slot keeps a bare pointer, so a clock placed here must
// outlive its last use.
std::atomic<Clock*>& CLOCK_SLOT() {
  static std::atomic<Clock*> clock{nullptr};
  return clock;
}

// dlerror clears its message as it returns it and gives null when there is none, so this must be
// called straight after the failing dl call.
std::string dl_error_text() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown error");
}

std::string load_failed(std::string_view reason) { return fmt::format("加载 HWiNFO64.dll 失败: {}", reason); }

std::string missing_text(const fs::path& path) {
  return fmt::format("HWiNFO64.dll 不存在: {}（请确认随包 resources/HWINFO 目录完整）", path.string());
}

// Only joins paths and does not look at the disk. It fails when there is no application or the
// application has no resource folder, so a missing file shows up later, at the open.
Result<fs::path> resolve_resource(const AppHandlePtr& app, const fs::path& relative) {
  std::optional<fs::path> dir = app ? app->resource_dir() : std::nullopt;
  if (!dir) return fail(UNKNOWN_PATH_TEXT);
  return *dir / relative;
}

constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;

// Stands for the access-list reset: a library that others may write to
// could be swapped under us, so group and world write are taken away.
// Failures are ignored like the reset's own exit status.
void tighten_permissions(int fd) {
  struct stat st {};
  // Only the two foreign write bits are dropped and the rest of the mode is kept: 0664 becomes
  // 0644, while 0755 has neither bit and is left alone.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & kForeignWrite) == 0) return;
  (void)::fchmod(fd, (st.st_mode & 07777) & ~kForeignWrite);
}

// Holds the library open so that what gets loaded is the file checked here,
// whatever happens to the path afterwards.
void hold_hwinfo_dll(const fs::path& path) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging if the path is a FIFO; the fstat below then rejects anything but a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  int err = fd ? 0 : errno;
  if (fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      // errno is saved before the reset, because closing the descriptor may overwrite it.
      err = errno;
      fd.reset();
    } else if (!S_ISREG(st.st_mode)) {
      err = EINVAL;
      fd.reset();
    } else {
      tighten_permissions(fd.get());
    }
  }
  // The earlier hold is dropped even if the new open failed, so the slot never keeps a descriptor
  // for a file this call did not accept.
  release_hwinfo_dll_lock();
  if (!fd) {
    log_warn(T, "无法锁住 HWiNFO64.dll（其它进程仍可能删改）: {}", os_error_text(err));
    return;
  }
  const auto stored = HWINFO_DLL_LOCK().with([&](std::optional<HeldDll>& held) {
    held = HeldDll{std::move(fd), path};
  });
  if (stored) log_info(T, "已锁住 HWiNFO64.dll，阻止外部删改");
}

// A second descriptor of the held file when it was opened by this path.
UniqueFd duplicate_held_dll(const fs::path& path) {
  // -1 covers nothing held, another path, a failed duplication and an unavailable lock alike.
  // open_for_loading takes the resulting empty descriptor as a request to open the path itself.
  const auto fd = HWINFO_DLL_LOCK().with([&](std::optional<HeldDll>& held) {
    if (!held || held->path != path) return -1;
    return ::fcntl(held->fd.get(), F_DUPFD_CLOEXEC, 0);
  });
  return UniqueFd(fd ? *fd : -1);
}

// The descriptor to load from: the held file, or the path opened afresh
// without following links; in both cases a regular file nobody else may
// write to.
Result<UniqueFd> open_for_loading(const fs::path& path, UniqueFd held) {
  // The checks below run on the descriptor, not the path, so they apply to the very file that is
  // mapped. Permissions are not tightened here: a file that first appears after the start with
  // mode 0664 is refused, whereas hold_hwinfo_dll would have tried to reduce it to 0644.
  UniqueFd fd = std::move(held);
  if (!fd) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) return fail(missing_text(path));
      return fail(load_failed(os_error_text(err)));
    }
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(load_failed(last_os_error_text()));
  if (!S_ISREG(st.st_mode)) return fail(missing_text(path));
  if (st.st_mode & kForeignWrite)
    return fail(
        load_failed(fmt::format("writable by group or others (mode {:04o}), refused", st.st_mode & 07777)));
  return fd;
}

// Exports are looked up by a name made of the prefix and the decimal number, so 594 gives the
// prefix followed by "594". The result is null when the symbol is absent, and the caller must test
// it. Fn has to match the export's real signature, as the cast checks nothing.
template <class Fn>
Fn bind_export(void* module, std::uint32_t ordinal) {
  const std::string name = fmt::format("{}{}", HWINFO_EXPORT_PREFIX, ordinal);
  return reinterpret_cast<Fn>(::dlsym(module, name.c_str()));
}

// The load proper, with HWINFO_SDK held: open, map, bind, initialise.
Status load_locked(std::optional<HwinfoSdk>& state, UniqueFd held) {
  // Checked again under the lock, since shutdown may have begun after load_hwinfo_sdk made its own
  // check.
  if (HWINFO_SHUTDOWN_DONE().load()) return fail(HWINFO_SDK_CLOSED_TEXT);
  // A present state counts as loaded even if its initialisation failed; take_sensor_snapshot
  // retries that step itself.
  if (state) return {};
  // No development copy is tried: only a start records what may be loaded.
  const std::optional<fs::path> path = HWINFO_DLL_PATH().get();
  if (!path) return fail(HWINFO_SDK_NOT_LOADED_TEXT);
  auto fd = open_for_loading(*path, std::move(held));
  if (!fd) return fail(fd.error());

  // Loading through /proc/self/fd maps the file that was just checked, even if the path now names
  // another one. The descriptor must stay open until dlopen returns; the mapping does not need it
  // afterwards.
  const std::string by_descriptor = fmt::format("/proc/self/fd/{}", fd->get());
  void* module = ::dlopen(by_descriptor.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) return fail(load_failed(dl_error_text()));

  HwinfoSdk sdk;
  sdk.module = module;
  // The shared state is not assigned until every export is bound, so closing the module here
  // leaves no dangling pointers behind and a later load starts from nothing.
  const auto missing = [&](std::uint32_t ordinal) {
    ::dlclose(module);
    return fail(fmt::format("无法加载 HWiNFO SDK 导出序号 {}", ordinal));
  };
  if (!(sdk.init_call = bind_export<HwinfoInitFn>(module, 594))) return missing(594);
  if (!(sdk.deinit_call = bind_export<HwinfoVoidFn>(module, 631))) return missing(631);
  if (!(sdk.sensor_count_call = bind_export<HwinfoCountFn>(module, 197))) return missing(197);
  if (!(sdk.refresh_call = bind_export<HwinfoVoidFn>(module, 715))) return missing(715);
  if (!(sdk.per_sensor_call = bind_export<HwinfoPerSensorFn>(module, 453))) return missing(453);
  if (!(sdk.sensor_name_call = bind_export<HwinfoSensorNameFn>(module, 965))) return missing(965);
  auto reading = bind_hwinfo_reading_export(module);
  if (!reading) {
    ::dlclose(module);
    return fail(reading.error());
  }
  sdk.reading_call = *reading;

  // Stored before initialisation, so when Init fails the library stays mapped and the next
  // snapshot can try Init again without reloading.
  state = sdk;
  SDK_PRESENT().store(true);
  log_info(T, "HWiNFO64.dll 已加载: {}", path->string());
  return init_hwinfo_sdk(*state);
}

// Shortest text that reads back as the value, never with an exponent.
std::string plain_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // 400 characters are enough for any finite double in fixed form: the largest have 309 digits
  // before the point, and the tiniest need well under 350 characters in all. The conversion
  // therefore cannot run out of room, and its error code is not consulted. For example, 1e-7
  // becomes "0.0000001".
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Replaces the drive-health entries of list by the cached ones.
void restore_drive_entries(std::vector<SensorValue>& list, const std::vector<SensorValue>& cached) {
  // Erasing first prevents duplicates if the list already has drive entries. The cached ones go to
  // the end, so their position can differ from that in a full pass.
  std::erase_if(list, [](const SensorValue& e) { return is_drive_health_sensor(e.sensorName); });
  list.insert(list.end(), cached.begin(), cached.end());
}

bool has_name_ignoring_case(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& n) { return ascii_iequals(n, name); });
}

// Group names that the sensor names themselves give away.
void apply_sensor_names(HardwareSensorData& data, const std::vector<std::string>& names) {
  SensorCategory& board = data.motherboard;
  for (const std::string& n : names) {
    if (n.empty()) continue;
    // The first accepted CPU name is kept, and a name already in data is not replaced. The board
    // name below works differently: a later candidate wins if is_better_board_name prefers it.
    if (auto c = cpu_name_from_cpu_sensor(n); c && match_cpu_name(*c) && !data.cpu.name) data.cpu.name = *c;
    if (auto g = gpu_name_from_sensor_name(n); g && !has_name_ignoring_case(data.gpu.names, *g))
      data.gpu.names.push_back(*g);
    if (is_superio_chip_name(n) || is_pch_name(n)) {
      auto b = board_name_from_sensor_name(n);
      if (b && is_board_name(*b) && (!board.name || is_better_board_name(*b, *board.name))) board.name = *b;
    }
    if (auto s = board_name_from_system_label(n); s && is_board_name(*s) && !is_prebuilt_system_name(*s) &&
                                                  (!board.name || is_better_board_name(*s, *board.name)))
      board.name = *s;
    if (is_memory_module_name(n)) {
      if (!has_name_ignoring_case(data.memory.names, n)) data.memory.names.push_back(n);
      if (!data.memory.name) data.memory.name = n;
    }
  }
  // Sorting comes before the choice of the single GPU name, so that name is the first in sorted
  // order, not the first one met among the sensors.
  data.gpu.names = sort_gpu_names(std::move(data.gpu.names));
  if (!data.gpu.name && !data.gpu.names.empty()) data.gpu.name = data.gpu.names.front();
}

void hwinfo_sensor_thread() {
  // An exception leaving a thread's entry function would terminate the process, so both thread
  // bodies turn everything they catch into a log line.
  try {
    first_sensor_snapshot();
  } catch (const std::exception& e) {
    log_error(T, "HWiNFO 首次传感器采集线程异常: {}", e.what());
  } catch (...) {
    log_error(T, "HWiNFO 首次传感器采集线程异常");
  }
}

void hardware_summary_thread() {
  try {
    log_hardware_summary_once();
  } catch (const std::exception& e) {
    log_error(T, "硬件概要线程异常: {}", e.what());
  } catch (...) {
    log_error(T, "硬件概要线程异常");
  }
}

// The thread is detached and cannot be joined, so body must rely only on objects that outlive it.
// Failure to create it is logged and not passed on, which means start_hwinfo still reports
// success.
void start_thread(void (*body)()) {
  try {
    std::thread(body).detach();
  } catch (const std::system_error& e) {
    log_warn(T, "无法创建 HWiNFO 线程: {}", e.what());
  }
}

}  // namespace

// Empty until a load succeeds in binding the library, and again after shutdown. Code that calls
// into the SDK must hold this lock for the whole call sequence, since shutdown unmaps the library
// under it.
Guarded<std::optional<HwinfoSdk>>& HWINFO_SDK() {
  static auto* sdk = new Guarded<std::optional<HwinfoSdk>>();
  return *sdk;
}

Guarded<std::optional<SensorCacheEntry>>& SENSOR_CACHE() {
  static auto* cache = new Guarded<std::optional<SensorCacheEntry>>();
  return *cache;
}

// Passing null brings back the real clock.
void set_hwinfo_clock(Clock* clock) { CLOCK_SLOT().store(clock); }

Clock& hwinfo_clock() {
  Clock* clock = CLOCK_SLOT().load();
  return clock ? *clock : real_clock();
}

// ---- lifecycle -------------------------------------------------------------------

fs::path resolve_hwinfo_dir(const AppHandlePtr& app) {
  auto dir = resolve_resource(app, fs::path("resources") / "HWINFO");
  if (dir) return *dir;
  log_warn(T, "解析 HWiNFO 资源目录失败，回退拼接: {}", dir.error());
  fs::path base;
  if (auto resources = resolve_resource(app, "resources")) {
    base = *resources;
  } else {
    log_warn(T, "解析 resources 目录失败，回退 resource_dir 拼接: {}", resources.error());
    std::optional<fs::path> resource_dir = app ? app->resource_dir() : std::nullopt;
    std::error_code ec;
    if (resource_dir) {
      base = *resource_dir / "resources";
    } else if (fs::path cwd = fs::current_path(ec); !ec) {
      base = cwd / "resources";
    } else {
      base = "resources";
    }
  }
  return base / "HWINFO";
}

Status start_hwinfo(const AppHandlePtr& app) {
  const fs::path dir = resolve_hwinfo_dir(app);
  const fs::path dll = resolve_hwinfo_dir(app) / HWINFO_DLL_FILE_NAME;

  struct stat st {};
  // lstat does not follow links, so a link in the library's place is not held, just as the later
  // open would refuse it.
  if (::lstat(dll.c_str(), &st) == 0 && S_ISREG(st.st_mode)) hold_hwinfo_dll(dll);
  // Recorded even when the file is missing, so a later load_hwinfo_sdk can try the same path
  // again. It comes after the hold, so a load that finds the path can also find the held
  // descriptor.
  HWINFO_DLL_PATH().set(dll);

  Status loaded = load_hwinfo_sdk();
  if (loaded) {
    start_thread(hardware_summary_thread);
    start_thread(hwinfo_sensor_thread);
    return {};
  }
  // exchange lets a single caller write the detailed warning; later failed starts still return
  // their error.
  if (!HWINFO_START_FAILURE_LOGGED().exchange(true)) {
    log_warn(T,
             "HWiNFO 启动失败（本进程仅记录一次）\n阶段: 加载并初始化 SDK\nHWINFO 目录: {}\nDLL 路径: "
             "{}\n原因: {}",
             dir.string(), dll.string(), loaded.error());
  }
  return loaded;
}

Status load_hwinfo_sdk() {
  if (HWINFO_SHUTDOWN_DONE().load()) return fail(HWINFO_SDK_CLOSED_TEXT);
  // HWINFO_DLL_LOCK is never taken inside HWINFO_SDK: the held file is
  // handed over as a second descriptor first, when a load may follow.
  UniqueFd held;
  // The flag is only a hint read outside the lock. If another thread finishes loading in between,
  // load_locked returns early and the spare descriptor is simply closed.
  if (!SDK_PRESENT().load())
    if (auto path = HWINFO_DLL_PATH().get()) held = duplicate_held_dll(*path);
  auto result = HWINFO_SDK().with(
      [&](std::optional<HwinfoSdk>& state) -> Status { return load_locked(state, std::move(held)); });
  if (!result) return fail(HWINFO_LOCK_POISONED_TEXT);
  return *result;
}

Result<HwinfoReadingFn> bind_hwinfo_reading_export(void* module) {
  if (auto fn = bind_export<HwinfoReadingFn>(module, 216)) return fn;
  return fail(fmt::format("无法加载 HWiNFO SDK 导出序号 {}", 216));
}

// Does nothing once it has succeeded. On failure initialized stays false, so the next call tries
// again. The error shows the code in both forms: -2 appears as -2 (0xFFFFFFFE).
Status init_hwinfo_sdk(HwinfoSdk& sdk) {
  if (sdk.initialized) return {};
  const std::int32_t code = sdk.init_call(HWINFO_INIT_FLAGS);
  if (code != 0)
    return fail(
        fmt::format("HWiNFO SDK Init 失败，错误码 {} (0x{:X})", code, static_cast<std::uint32_t>(code)));
  sdk.initialized = true;
  log_info(T, "HWiNFO SDK 初始化成功");
  return {};
}

// Only the upper end is bounded; zero or a negative count passes through, and take_sensor_snapshot
// rejects it.
std::int32_t hwinfo_sensor_count(const HwinfoSdk& sdk) {
  return std::min(sdk.sensor_count_call(), MAX_SENSOR_COUNT);
}

void shutdown_hwinfo() {
  // The flag is raised before any lock is taken, so loads arriving from now on are refused. One
  // already inside HWINFO_SDK finishes first, and its library is then unloaded below.
  if (HWINFO_SHUTDOWN_DONE().exchange(true)) return;
  log_info(T, "正在关闭 HWiNFO SDK…");
  clear_static_info_cache();
  (void)SENSOR_CACHE().with([](std::optional<SensorCacheEntry>& cache) { cache.reset(); });
  const auto done = HWINFO_SDK().with([](std::optional<HwinfoSdk>& state) {
    if (state && state->initialized) {
      // DeInit must precede dlclose, because deinit_call points into the module being unmapped.
      state->deinit_call();
      state->initialized = false;
      log_info(T, "HWiNFO SDK DeInit 已完成");
    }
    if (state && state->module) {
      if (::dlclose(state->module) == 0)
        log_info(T, "HWiNFO64.dll 已卸载");
      else
        log_warn(T, "FreeLibrary(HWiNFO64.dll) 失败: {}", dl_error_text());
      state->module = nullptr;
    }
    state.reset();
    SDK_PRESENT().store(false);
  });
  if (!done) log_warn(T, "HWiNFO 状态锁不可用，跳过 SDK 关闭");
  // Done after HWINFO_SDK is released, which keeps the rule that HWINFO_DLL_LOCK is never taken
  // inside it.
  release_hwinfo_dll_lock();
  log_info(T, "HWiNFO SDK 已关闭");
}

void release_hwinfo_dll_lock() {
  // Declared outside the lambda so the descriptor is closed after the lock has been let go. The
  // exchange matters too: moving out of an optional alone would leave it engaged with an emptied
  // value.
  std::optional<HeldDll> taken;
  (void)HWINFO_DLL_LOCK().with(
      [&](std::optional<HeldDll>& held) { taken = std::exchange(held, std::nullopt); });
  // The descriptor closes as taken goes out of scope.
}

// ---- snapshot ----------------------------------------------------------------------

std::vector<SensorValue> clone_drive_health_entries(const std::vector<SensorValue>& entries) {
  std::vector<SensorValue> out;
  for (const SensorValue& e : entries)
    if (is_drive_health_sensor(e.sensorName)) out.push_back(e);
  return out;
}

// The caller holds HWINFO_SDK. Every sensor is read on a full pass; on the others drive-health
// sensors are skipped and their values come from SENSOR_CACHE. The early failures all lie before
// begin_poll, so no return separates it from end_poll.
Result<SensorSnapshot> take_sensor_snapshot(HwinfoSdk& sdk, bool collect_raw, ReadingFactsTable& facts) {
  if (Status init = init_hwinfo_sdk(sdk); !init) return fail(init.error());
  sdk.refresh_call();
  const std::int32_t count = hwinfo_sensor_count(sdk);
  if (count < 1) return fail(HWINFO_NO_SENSORS_TEXT);

  SensorSnapshot snapshot;
  HardwareSensorData& data = snapshot.data;
  Clock& clock = hwinfo_clock();
  const auto now = clock.now();
  // A pass is full when nothing is cached, when the entry has reached its lifetime, or when the
  // cache lock is unavailable. The age is cut to whole seconds, so 4.9 s counts as 4.
  const bool full =
      SENSOR_CACHE()
          .with([&](std::optional<SensorCacheEntry>& cache) {
            return !cache ||
                   std::chrono::duration_cast<std::chrono::seconds>(now - cache->taken_at).count() >=
                       SENSOR_CACHE_TTL_SECS;
          })
          .value_or(true);
  facts.begin_poll(full);

  std::vector<std::string> names;
  char buffer[SENSOR_NAME_BUFFER_LEN];
  for (std::int32_t i = 0; i < count; ++i) {
    sdk.per_sensor_call(i);
    // Cleared for each sensor so that a shorter name cannot keep the tail of the previous one.
    std::memset(buffer, 0, sizeof buffer);
    sdk.sensor_name_call(i, buffer, static_cast<std::uint32_t>(sizeof buffer));
    std::string name = sensor_name_from_buffer(buffer, sizeof buffer);
    // The skip comes after the name call, as the name is what identifies a drive-health sensor,
    // but before the readings are fetched, which is the work being saved.
    if (!full && is_drive_health_sensor(name)) continue;
    std::uint32_t kind = 0;
    SensorReadContext ctx{kind,  name, static_cast<std::uint32_t>(i), data, collect_raw, snapshot.raw_entries,
                          &facts};
    read_sensor_readings(sdk.per_sensor_call, sdk.reading_call, static_cast<std::uint32_t>(i), ctx);
    // The name is moved away only now, because ctx was built with it for the read above.
    names.push_back(std::move(name));
  }

  if (full) {
    // The timestamp is taken afresh at the end of the pass, so the time spent reading the drives
    // does not count towards the entry's lifetime.
    SensorCacheEntry entry{data.disk.totalMb, data.disk.utilization, clone_drive_health_entries(data.other),
                           clone_drive_health_entries(snapshot.raw_entries), clock.now()};
    (void)SENSOR_CACHE().with([&](std::optional<SensorCacheEntry>& cache) { cache = std::move(entry); });
  } else {
    (void)SENSOR_CACHE().with([&](std::optional<SensorCacheEntry>& cache) {
      // shutdown_hwinfo clears the cache before it waits for HWINFO_SDK, so the entry seen at the
      // start of this pass may be gone by now. The snapshot then goes on without drive values.
      if (!cache) return;
      data.disk.totalMb = cache->disk_total_mb;
      data.disk.utilization = cache->disk_utilization;
      restore_drive_entries(data.other, cache->drive_other);
      restore_drive_entries(snapshot.raw_entries, cache->drive_raw);
    });
  }

  // Must run after the loop, which gathers the names, and before build_sensor_data, which is
  // handed the data with the group names filled in.
  apply_sensor_names(data, names);
  build_sensor_data(data, sdk, facts);
  facts.end_poll();
  return snapshot;
}

Result<SensorSnapshot> take_sensor_snapshot(HwinfoSdk& sdk, bool collect_raw) {
  auto taken = READING_FACTS().with(
      [&](ReadingFactsTable& facts) { return take_sensor_snapshot(sdk, collect_raw, facts); });
  // This tests whether the lock was obtained, not whether the snapshot worked: a failed snapshot
  // is returned as it is and not repeated with a fresh table.
  if (taken) return std::move(*taken);
  // The table's lock is poisoned: this pass works every reading out afresh.
  ReadingFactsTable fresh;
  return take_sensor_snapshot(sdk, collect_raw, fresh);
}

std::string format_raw_sensor_entry(const SensorValue& entry) {
  return fmt::format("  {} | {} | {} | {}", entry.sensorId, entry.sensorName, plain_number(entry.value),
                     entry.valueStr ? *entry.valueStr : std::string("(null)"));
}

void first_sensor_snapshot() {
  // The flag is set on entry and stays set after a failure, so the raw listing is attempted by one
  // caller per process.
  if (FIRST_SNAPSHOT_STARTED().exchange(true)) return;
  for (int attempt = 1; attempt <= FIRST_SNAPSHOT_ATTEMPTS; ++attempt) {
    // The lock is held for the snapshot only, never for the log or the pause.
    auto locked = HWINFO_SDK().with([](std::optional<HwinfoSdk>& state) -> Result<SensorSnapshot> {
      if (!state) return fail(HWINFO_SDK_NOT_LOADED_TEXT);
      return take_sensor_snapshot(*state, true);
    });
    // Starts as the lock error and is replaced by the real outcome if the lock could be taken, so
    // the code below has one result to judge.
    Result<SensorSnapshot> snapshot = fail(HWINFO_LOCK_POISONED_TEXT);
    if (locked) snapshot = std::move(*locked);
    if (snapshot) {
      std::string lines;
      for (const SensorValue& entry : snapshot->raw_entries) {
        if (!lines.empty()) lines += '\n';
        lines += format_raw_sensor_entry(entry);
      }
      log_info(T, "HWiNFO 传感器原始条目（共 {} 条）:\n{}", snapshot->raw_entries.size(), lines);
      return;
    }
    // The last failure is logged without a further pause, so three attempts, for example, would
    // mean two sleeps.
    if (attempt == FIRST_SNAPSHOT_ATTEMPTS) {
      log_warn(T, "HWiNFO 首次传感器采集失败: {}", snapshot.error());
      return;
    }
    hwinfo_clock().sleep_for(FIRST_SNAPSHOT_RETRY_MS);
  }
}

Result<HardwareSensorData> read_hardware_sensor_data() {
  if (Status loaded = load_hwinfo_sdk(); !loaded) return fail(loaded.error());
  auto result = HWINFO_SDK().with([](std::optional<HwinfoSdk>& state) -> Result<HardwareSensorData> {
    // The load above and this access lock separately, so a shutdown in between can leave the state
    // empty.
    if (!state) return fail(HWINFO_SDK_NOT_LOADED_TEXT);
    auto snapshot = take_sensor_snapshot(*state, false);
    if (!snapshot) return fail(snapshot.error());
    return std::move(snapshot->data);
  });
  if (!result) return fail(HWINFO_LOCK_POISONED_TEXT);
  return std::move(*result);
}

}  // namespace zl
