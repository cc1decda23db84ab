// The in-memory log: every log line of the process, bounded to
// LOG_BUFFER_MAX_BYTES, kept for the log export; and the one line format.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"

namespace zl {

inline constexpr std::uint64_t LOG_BUFFER_MAX_BYTES = 4'194'304;
// Spelled with escapes so no trigraph warning fires.
inline constexpr std::string_view LOG_TIMESTAMP_FALLBACK = "\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\?";

// "[2025-03-07][09:05:03][target][INFO] message", local time.
void format_log_line(std::string& out, std::string_view message, LogLevel level, std::string_view target);

// Offset of local time from UTC at the given instant, in seconds; empty when
// it cannot be had. Replaceable for tests.
using LocalOffsetFn = std::function<std::optional<std::int64_t>(std::chrono::sys_seconds)>;
std::optional<std::int64_t> system_local_offset(std::chrono::sys_seconds when);

// The timestamp part of a line for the given instant: local time when the
// offset is usable, UTC otherwise, the fallback text when the date cannot be
// written with a four-digit year.
std::string format_log_timestamp(std::chrono::sys_seconds when, const LocalOffsetFn& offset);

void push_log_line(std::string line);
std::string collect_log_text();
void clear_log_buffer();
std::uint64_t log_buffer_total();
std::size_t log_buffer_line_count();

// The facility's formatter: formats the record, keeps a copy in the
// in-memory log and answers the line for the outputs.
std::string log_format_callback(LogLevel level, std::string_view target, std::string_view message);

// Empties the in-memory log and installs the formatter with the stderr
// output. Called once at start.
void init_logging();

inline constexpr const char* LOG_EXPORT_ENTRY_NAME = "ZEPHYRLINE.log";
inline constexpr const char* NO_LOGS_TO_EXPORT = "NO_LOGS_TO_EXPORT";

// Command export_app_logs_zip: the in-memory log as the one entry of a
// deflated, WinZip AES-256 encrypted ZIP archive at dest_path (trimmed; a
// relative path counts from the current folder). The archive is built
// beside the destination and renamed over it, so a failed export never
// damages a file already there.
Status export_app_logs_zip(std::string_view dest_path);

// For tests: mark the in-memory log as broken.
void poison_log_buffer_for_test();
void reset_log_buffer_for_test();

}  // namespace zl
