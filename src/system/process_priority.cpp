/*
 * Turns priority names into class numbers and nice values, applies them to the process's threads
 * through a replaceable backend, and keeps the chosen name in the app config. Text passes through
 * parse_process_priority to a key, then priority_class_for_key to a class, then set_priority_class
 * to the backend. Functions that may change the config hold lock_app_config from read to write.
 * raise_priority_for_tft calls apply_configured_priority while holding that lock, so the code
 * relies on one thread being able to take it twice.
 */
#include "system/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <expected>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text.h"

namespace zl {
namespace {

// Never freed, so the backend can still be reached while static objects are destroyed at exit.
std::mutex& backend_mutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// Read or replace the slot only while holding backend_mutex.
std::shared_ptr<PriorityBackend>& backend_slot() {
  static auto* slot = new std::shared_ptr<PriorityBackend>(std::make_shared<LinuxPriorityBackend>());
  return *slot;
}

// Thread ids of this process, or the errno of a failed listing.
std::expected<std::vector<pid_t>, int> list_threads() {
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return std::unexpected(errno);
  // Closes the directory on every way out of the function.
  std::unique_ptr<DIR, int (*)(DIR*)> owner(dir, &::closedir);
  std::vector<pid_t> tids;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    pid_t tid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), tid);
    // The whole name must be a number: "1234" is kept, while "." and ".." are passed over.
    if (ec == std::errc() && end == name.data() + name.size()) tids.push_back(tid);
  }
  return tids;
}

// Lower case ASCII letters only and "-" as "_".
std::string normalize_priority_text(std::string_view trimmed) {
  std::string key = ascii_lower(trimmed);
  for (char& c : key) {
    if (c == '-') c = '_';
  }
  return key;
}

}  // namespace

// A lower nice value gets more CPU time. Linux normally needs a privilege or a raised limit to
// lower it, so the negative values can be refused by setpriority.
std::optional<int> nice_for_priority_class(std::uint32_t priority_class) {
  switch (priority_class) {
    case NORMAL_PRIORITY_CLASS:
      return 0;
    case ABOVE_NORMAL_PRIORITY_CLASS:
      return -5;
    case HIGH_PRIORITY_CLASS:
      return -10;
    default:
      return std::nullopt;
  }
}

// Answers 0 or an errno value. On an error the threads changed so far are put back and current_
// keeps its old class.
int LinuxPriorityBackend::set_priority_class(std::uint32_t priority_class) {
  const std::optional<int> nice = nice_for_priority_class(priority_class);
  if (!nice) return EINVAL;
  // Nice values are per thread on Linux; the class is the whole process's.
  std::set<pid_t> done;
  // Only threads that were really changed are listed, each with its former nice value, so
  // roll_back leaves the others alone.
  std::vector<std::pair<pid_t, int>> previous;
  const auto roll_back = [&] {
    for (const auto& [tid, old] : previous) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), old);
  };
  // A thread started while we walk the list may have copied the old value:
  // walk again until no new thread shows up.
  for (int pass = 0; pass < 4; ++pass) {
    // If the first pass changes threads 10 and 11 while 11 starts 12, the second pass handles 12,
    // and a third that finds nothing new ends the loop. Four passes are the limit, so constant
    // thread creation cannot hold it here.
    auto tids = list_threads();
    if (!tids) {
      roll_back();
      return tids.error();
    }
    bool fresh = false;
    for (const pid_t tid : *tids) {
      // insert reports false for a thread handled in an earlier pass.
      if (!done.insert(tid).second) continue;
      fresh = true;
      // -1 is also a valid nice value, so only errno, cleared beforehand, tells an error from a
      // result.
      errno = 0;
      const int old = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (old == -1 && errno != 0) {
        if (errno == ESRCH) continue;  // ended meanwhile
        const int err = errno;
        roll_back();
        return err;
      }
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), *nice) != 0) {
        if (errno == ESRCH) continue;
        // Saved first, because the setpriority calls in roll_back can overwrite errno.
        const int err = errno;
        roll_back();
        return err;
      }
      previous.emplace_back(tid, old);
    }
    if (!fresh) break;
  }
  current_.store(priority_class);
  return 0;
}

// Answers the class last applied with success; the kernel is not asked.
std::uint32_t LinuxPriorityBackend::get_priority_class() { return current_.load(); }

void set_priority_backend(std::shared_ptr<PriorityBackend> backend) {
  std::lock_guard<std::mutex> lock(backend_mutex());
  // A null backend brings back the Linux one.
  backend_slot() = backend ? std::move(backend) : std::make_shared<LinuxPriorityBackend>();
}

std::shared_ptr<PriorityBackend> priority_backend() {
  std::lock_guard<std::mutex> lock(backend_mutex());
  // Returns a shared_ptr copy, so a caller's backend stays alive after the lock is released, even
  // if it is replaced meanwhile.
  return backend_slot();
}

// Ignores case and outer white space and takes "-" for "_", so " Above-Normal " gives
// "above_normal". The result is one of the three keys that priority_class_for_key knows.
Result<std::string> parse_process_priority(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  const std::string key = normalize_priority_text(trimmed);
  if (key == "high") return std::string("high");
  // The two retired names still parse, as normal; migrate_deprecated_priority replaces them in the
  // file.
  if (key == "normal" || key == "idle" || key == "below_normal") return std::string("normal");
  if (key == "above_normal") return std::string("above_normal");
  return fail(fmt::format("无效的进程优先级: {}（允许: normal, above_normal, high）", trimmed));
}

Result<std::uint32_t> priority_class_for_key(std::string_view key) {
  if (key == "normal") return NORMAL_PRIORITY_CLASS;
  if (key == "above_normal") return ABOVE_NORMAL_PRIORITY_CLASS;
  if (key == "high") return HIGH_PRIORITY_CLASS;
  return fail(UNKNOWN_PRIORITY_KEY_TEXT);
}

Status set_priority_class(std::uint32_t priority_class) {
  const int code = priority_backend()->set_priority_class(priority_class);
  if (code == 0) return {};
  std::string text = fmt::format("SetPriorityClass 失败 GetLastError={}", code);
  log_error(LOG_TARGET_APP_CONFIG, "{}", text);
  return fail(std::move(text));
}

std::uint32_t get_priority_class() { return priority_backend()->get_priority_class(); }

// The caller must hold the config lock, since this writes back a config read earlier. Only the two
// retired names are changed; empty or unknown text is left for the caller to judge.
void migrate_deprecated_priority(AppConfig& config) {
  const std::string_view trimmed = trim_unicode_whitespace(config.ProcessPriority);
  if (trimmed.empty()) return;
  const std::string key = normalize_priority_text(trimmed);
  if (key != "below_normal" && key != "idle") return;
  // old keeps the spelling from the file for the log message. config holds "normal" from here on,
  // even if the write fails.
  const std::string old = std::exchange(config.ProcessPriority, "normal");
  if (auto w = write_app_config(config); w) {
    log_info(LOG_TARGET_APP_CONFIG, "已将已废弃的进程优先级 {} 迁移为 normal 并写入 config.json", old);
  } else {
    log_warn(LOG_TARGET_APP_CONFIG, "迁移已废弃进程优先级失败: {}", w.error());
  }
}

void apply_configured_priority() {
  // One cycle under the file lock: the class applied matches the file even
  // when set_process_priority runs at the same time.
  auto lock = lock_app_config();
  auto config = read_app_config();
  if (!config) {
    log_debug(LOG_TARGET_APP_CONFIG, "启动时无 config.json，应用默认进程优先级 high: {}", config.error());
    if (auto s = set_priority_class(HIGH_PRIORITY_CLASS); !s) {
      log_warn(LOG_TARGET_APP_CONFIG, "启动时应用默认进程优先级 high 失败: {}", s.error());
    }
    return;
  }
  migrate_deprecated_priority(*config);
  // Kept when the stored text does not parse, which includes empty text.
  std::string key = "high";
  if (auto parsed = parse_process_priority(config->ProcessPriority); parsed) {
    key = std::move(*parsed);
  } else {
    log_warn(LOG_TARGET_APP_CONFIG, "config.json 中 ProcessPriority 无效 ({}), 使用 high", parsed.error());
  }
  auto priority_class = priority_class_for_key(key);
  if (!priority_class) {
    log_error(LOG_TARGET_APP_CONFIG, "{}", priority_class.error());
    return;
  }
  if (auto s = set_priority_class(*priority_class); !s) {
    log_warn(LOG_TARGET_APP_CONFIG, "启动时应用进程优先级失败: {}", s.error());
  }
}

void raise_priority_for_tft() {
  auto lock = lock_app_config();
  // Applied first so that the class compared below follows the config and not an earlier temporary
  // raise.
  apply_configured_priority();
  if (get_priority_class() != NORMAL_PRIORITY_CLASS) return;
  // The raise is not written to the config, so the next apply_configured_priority undoes it.
  // above_normal and high never get here.
  if (set_priority_class(ABOVE_NORMAL_PRIORITY_CLASS)) {
    log_info(LOG_TARGET_APP_CONFIG, "TFT 下发已临时提升进程优先级: normal → above_normal");
  }
}

Result<std::string> set_process_priority(std::string_view priority) {
  auto key = parse_process_priority(priority);
  if (!key) {
    log_warn(LOG_TARGET_APP_CONFIG, "set_process_priority 参数无效: {}", key.error());
    return fail(key.error());
  }
  auto priority_class = priority_class_for_key(*key);
  if (!priority_class) return fail(priority_class.error());
  auto lock = lock_app_config();
  // Applied before the write, so a class the system refuses never reaches the config.
  if (auto s = set_priority_class(*priority_class); !s) return fail(s.error());
  // Without a readable config the defaults are the base, and only ProcessPriority differs from
  // them.
  AppConfig config = read_app_config().value_or(default_app_config());
  config.ProcessPriority = *key;
  if (auto w = write_app_config(config); !w) return fail(w.error());
  log_info(LOG_TARGET_APP_CONFIG, "进程优先级已设置为 {}（Windows 优先级类 0x{:08x}，已写入 config.json）",
           *key, *priority_class);
  return key;
}

Result<std::string> read_process_priority() {
  auto lock = lock_app_config();
  auto config = read_app_config();
  if (!config) {
    log_debug(LOG_TARGET_APP_CONFIG, "read_process_priority: config 不存在，默认 high");
    return std::string("high");
  }
  auto key = parse_process_priority(config->ProcessPriority);
  if (!key) {
    log_warn(LOG_TARGET_APP_CONFIG, "read_process_priority: 磁盘值无效 ({}), 使用 high", key.error());
    return std::string("high");
  }
  // key was parsed before this, so a retired name is already answered as "normal"; this call only
  // updates the stored text. The running priority is not touched.
  migrate_deprecated_priority(*config);
  return key;
}

// Reports what the config says without asking the backend, so a temporary raise does not show. It
// changes nothing and answers success on both paths.
Status notify_webview_log_attached() {
  auto config = read_app_config();
  if (!config) {
    log_info(LOG_TARGET_APP_CONFIG, "进程优先级: high（默认，无 config.json）");
    return {};
  }
  const std::string key = parse_process_priority(config->ProcessPriority).value_or("high");
  const std::uint32_t priority_class = priority_class_for_key(key).value_or(HIGH_PRIORITY_CLASS);
  log_info(LOG_TARGET_APP_CONFIG, "当前进程优先级: {}（Windows class=0x{:08x}，启动时已应用）", key,
           priority_class);
  return {};
}

}  // namespace zl
