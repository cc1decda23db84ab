/*
 * Builds log lines, keeps the latest in a byte-limited memory buffer and copies them to standard
 * error. Once init_logging has registered the hooks, the formatter callback stamps a line, pushes
 * it into the shared buffer and returns it, and the output hook writes it out. The buffer sits
 * behind a guard, and one that cannot be entered loses the line or reads as empty instead of
 * failing the caller.
 */
#include "log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/guarded.h"

namespace zl {
namespace {

struct LogBuffer {
  std::deque<std::string> lines;
  // Sum of size plus one over the held lines, the one standing for a newline; it must change
  // together with lines.
  std::uint64_t total = 0;
};

Guarded<LogBuffer>& log_buffer() {
  static auto* buffer = new Guarded<LogBuffer>();  // never destroyed
  return *buffer;
}

constexpr std::int64_t MAX_OFFSET_SECONDS = 93'599;

void write_stderr(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      // A write interrupted by a signal is retried; another error drops the rest of the line
      // without a report.
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<std::int64_t> system_local_offset(std::chrono::sys_seconds when) {
  std::time_t t = static_cast<std::time_t>(when.time_since_epoch().count());
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::string format_log_timestamp(std::chrono::sys_seconds when, const LocalOffsetFn& offset_fn) {
  using namespace std::chrono;
  std::int64_t offset = 0;
  if (offset_fn) {
    auto found = offset_fn(when);
    if (found && *found >= -MAX_OFFSET_SECONDS && *found <= MAX_OFFSET_SECONDS) offset = *found;
  }
  std::int64_t total = when.time_since_epoch().count();
  // Checked before the offset is added, so the sum below cannot overflow.
  if (total > std::numeric_limits<std::int64_t>::max() - MAX_OFFSET_SECONDS ||
      total < std::numeric_limits<std::int64_t>::min() + MAX_OFFSET_SECONDS) {
    return std::string(LOG_TIMESTAMP_FALLBACK);
  }
  total += offset;
  std::int64_t day_count = total / 86'400;
  std::int64_t rem = total % 86'400;
  // Division truncates toward zero, so times before 1970 need a floor: -1 gives day 0 and rem -1,
  // corrected to day -1 and 86399, which is 23:59:59 on 1969-12-31.
  if (rem < 0) {
    rem += 86'400;
    day_count -= 1;
  }
  // Years outside what four digits can show cannot be written.
  constexpr std::int64_t MIN_DAYS = -719'528;   // 0000-01-01
  constexpr std::int64_t MAX_DAYS = 2'932'896;  // 9999-12-31
  if (day_count < MIN_DAYS || day_count > MAX_DAYS) return std::string(LOG_TIMESTAMP_FALLBACK);
  year_month_day ymd{sys_days{days{static_cast<int>(day_count)}}};
  int hh = static_cast<int>(rem / 3600);
  int mm = static_cast<int>(rem % 3600 / 60);
  int ss = static_cast<int>(rem % 60);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh, mm, ss);
}

void format_log_line(std::string& out, std::string_view message, LogLevel level, std::string_view target) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = format_log_timestamp(now, system_local_offset);
  fmt::format_to(std::back_inserter(out), "{}[{}][{}] {}", stamp, target, log_level_word(level), message);
}

void push_log_line(std::string line) {
  // A broken buffer drops the line.
  (void)log_buffer().with([&](LogBuffer& b) {
    const std::uint64_t cost = static_cast<std::uint64_t>(line.size()) + 1;
    std::uint64_t needed = b.total > std::numeric_limits<std::uint64_t>::max() - cost
                               ? std::numeric_limits<std::uint64_t>::max()
                               : b.total + cost;
    if (needed > LOG_BUFFER_MAX_BYTES) {
      // The oldest lines go first until the new one fits. With a limit of 100, a total of 95 and a
      // cost of 10, dropping a line of cost 8 leaves 87, and 97 fits.
      while (!b.lines.empty()) {
        std::uint64_t removed = static_cast<std::uint64_t>(b.lines.front().size()) + 1;
        b.lines.pop_front();
        b.total = removed > b.total ? 0 : b.total - removed;
        if (b.total + cost <= LOG_BUFFER_MAX_BYTES) break;
      }
      needed = b.total + cost;
    }
    b.total = needed;
    b.lines.push_back(std::move(line));
  });
}

std::string collect_log_text() {
  auto text = log_buffer().with([](LogBuffer& b) {
    std::string out;
    // The total counts one newline more than the joins need: "ab" and "c" total 5 but give 4
    // bytes.
    out.reserve(b.total);
    bool first = true;
    for (const auto& l : b.lines) {
      if (!first) out.push_back('\n');
      out.append(l);
      first = false;
    }
    return out;
  });
  return text ? std::move(*text) : std::string();
}

void clear_log_buffer() {
  (void)log_buffer().with([](LogBuffer& b) {
    b.lines.clear();
    b.total = 0;
  });
}

std::uint64_t log_buffer_total() {
  return log_buffer().with([](LogBuffer& b) { return b.total; }).value_or(0);
}

std::size_t log_buffer_line_count() {
  return log_buffer().with([](LogBuffer& b) { return b.lines.size(); }).value_or(0);
}

std::string log_format_callback(LogLevel level, std::string_view target, std::string_view message) {
  std::string line;
  format_log_line(line, message, level, target);
  push_log_line(line);
  return line;
}

void init_logging() {
  static std::once_flag once;
  // A second run would clear the lines gathered so far and add another output, printing lines
  // twice.
  std::call_once(once, [] {
    clear_log_buffer();
    set_log_threshold(LogLevel::Info);
    set_log_formatter(log_format_callback);
    add_log_output([](LogLevel, std::string_view line) { write_stderr(line); });
  });
}

void poison_log_buffer_for_test() { log_buffer().poison_for_test(); }

void reset_log_buffer_for_test() { log_buffer().reset_for_test(); }

}  // namespace zl
