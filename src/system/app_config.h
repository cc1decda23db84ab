// The settings file: config.json in the install folder, read anew by every
// operation and rewritten whole by every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_APP_CONFIG = "lumoracontrolhmi_lib::app_config";

inline constexpr const char* CONFIG_FILE_NAME = "config.json";
inline constexpr const char* CONFIG_MISSING_TEXT = "config.json 不存在";
inline constexpr const char* DEFAULT_LANGUAGE = "zh-Hans";
inline constexpr const char* DEFAULT_PROCESS_PRIORITY = "high";

// A settings file that does not read as settings is kept beside the file
// that replaces it, as "config.json.damaged-<UTC time>[-N]"; the newest few
// stay.
inline constexpr std::string_view DAMAGED_CONFIG_PREFIX = "config.json.damaged-";
inline constexpr std::size_t DAMAGED_CONFIGS_KEPT = 3;
// The longest language tag stored: real ones are a few letters.
inline constexpr std::size_t LANGUAGE_MAX_BYTES = 128;

// Fields in declared order; the file is written in this order.
struct AppConfig {
  std::string Language = DEFAULT_LANGUAGE;
  std::string ProcessPriority = DEFAULT_PROCESS_PRIORITY;
  bool StartMinimized = false;

  bool operator==(const AppConfig&) const = default;
};

AppConfig default_app_config();

// The install folder joined with "config.json".
Result<std::filesystem::path> app_config_path();

// Reads a record from the file's text by the strict read form (a leading
// UTF-8 byte-order mark is taken as the JSON it is marking). Errors read
// "<reason> at line L column C", C counting bytes from 1: a duplicate field
// points at the byte after its name, a missing field and an empty array at
// the closing brace or bracket, everything else at the offending byte (one
// past the last byte at the end of input).
Result<AppConfig> parse_app_config(std::string_view text);
// The written form: two-space indent, LF breaks, no final line break.
std::string serialize_app_config(const AppConfig& config);

Result<AppConfig> read_app_config();
// Replaces the file whole (temporary, sync, rename); a failure reads
// "<I/O error> (<path>)" and is logged. A file there that does not read as
// settings is kept first (keep_damaged_app_config).
Status write_app_config(const AppConfig& config);
// Keeps the settings file at path beside itself, byte for byte, when it is a
// plain file that does not read as settings; answers the copy's path (none
// when nothing was kept). Logs where it went; older copies beyond
// DAMAGED_CONFIGS_KEPT are removed.
std::optional<std::filesystem::path> keep_damaged_app_config(const std::filesystem::path& path);
// Once at start: copies the legacy file or writes the defaults.
void init_app_config();

// Every read-change-write cycle on the file holds this lock, so two writers
// never lose each other's field. It is recursive: a cycle calls
// write_app_config, which takes it again.
std::unique_lock<std::recursive_mutex> lock_app_config();

// Commands of the front end.
Result<std::string> read_locale_config();
Status write_locale_config(const std::string& language);
// Never fails: an unreadable file answers false.
Result<bool> read_start_minimized();
Status write_start_minimized(bool enabled);

}  // namespace zl
