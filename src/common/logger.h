// The logging facility: records with a target and a level pass a global
// threshold (Info), are formatted once by the installed formatter and the
// finished line goes to every output. Debug and Trace records are dropped
// before their message is even formatted.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace zl {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

const char* log_level_word(LogLevel level);

// Formats a record into its line; installed once at start.
using LogFormatter =
    std::function<std::string(LogLevel level, std::string_view target, std::string_view message)>;
// Receives every finished line.
using LogOutput = std::function<void(LogLevel level, std::string_view line)>;

void set_log_threshold(LogLevel threshold);
LogLevel log_threshold();
bool log_enabled(LogLevel level);

// Installs the formatter; without one, records are dropped.
void set_log_formatter(LogFormatter formatter);
// Adds an output; returns its id for remove_log_output.
int add_log_output(LogOutput output);
void remove_log_output(int id);

// Delivers one record that already passed the threshold.
void log_record(LogLevel level, std::string_view target, std::string_view message);

template <class... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!log_enabled(level)) return;
  log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

// Targets used across modules.
inline constexpr std::string_view LOG_TARGET_LIB = "lumoracontrolhmi_lib";

}  // namespace zl
