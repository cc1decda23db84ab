/*
 * Keeps the process's recent log lines in a size-limited queue and can export them as an encrypted
 * ZIP. Once init_logging has run, log_format_callback stamps each record it is given, stores a
 * copy in the queue and returns the line, which the stderr output then prints. The queue and its
 * byte count live behind one guard, and every access goes through it. Export joins the queue into
 * a text snapshot, checks the destination, builds the whole archive in memory, and only then
 * writes it through a part file that is committed last.
 */
#include "system/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/guarded.h"
#include "common/save_choices.h"
#include "common/text.h"

// The archive password is a build setting (ZL_LOG_EXPORT_PASSWORD), never
// written in the source.
#ifndef ZL_LOG_EXPORT_PASSWORD
#error "ZL_LOG_EXPORT_PASSWORD must be defined by the build"
#endif

namespace zl {
namespace {

// total is the sum of size() + 1 over lines, the extra byte being the newline of the joined text.
// Code that changes lines must change total under the same guard.
struct LogBuffer {
  std::deque<std::string> lines;
  std::uint64_t total = 0;
};

// Left allocated so that code logging while the process exits still finds a live buffer.
Guarded<LogBuffer>& log_buffer() {
  static auto* buffer = new Guarded<LogBuffer>();  // never destroyed
  return *buffer;
}

// 25 h 59 min 59 s: 90,000 + 3,540 + 59 seconds.
constexpr std::int64_t MAX_OFFSET_SECONDS = 93'599;

// The line and its newline go out from one buffer, normally in a single write, so lines from
// several threads are less likely to mix. Short writes continue where they stopped; other errors
// are dropped, as there is nowhere left to report them.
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
  // localtime_r fills our own struct, so threads do not share a result. tm_gmtoff already includes
  // daylight saving time at that instant.
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::string format_log_timestamp(std::chrono::sys_seconds when, const LocalOffsetFn& offset_fn) {
  using namespace std::chrono;
  // Stays 0, meaning UTC, when there is no function, no answer or an offset out of range.
  std::int64_t offset = 0;
  if (offset_fn) {
    auto found = offset_fn(when);
    if (found && *found >= -MAX_OFFSET_SECONDS && *found <= MAX_OFFSET_SECONDS) offset = *found;
  }
  std::int64_t total = when.time_since_epoch().count();
  // Checked before the offset is added, because signed overflow is undefined behaviour.
  if (total > std::numeric_limits<std::int64_t>::max() - MAX_OFFSET_SECONDS ||
      total < std::numeric_limits<std::int64_t>::min() + MAX_OFFSET_SECONDS) {
    return std::string(LOG_TIMESTAMP_FALLBACK);
  }
  total += offset;
  std::int64_t day_count = total / 86'400;
  std::int64_t rem = total % 86'400;
  // Division truncates toward zero, so instants before 1970 need a step back: total -1 gives day 0
  // and rem -1, corrected to day -1 and rem 86,399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86'400;
    day_count -= 1;
  }
  // Years outside what four digits can show cannot be written.
  constexpr std::int64_t MIN_DAYS = -719'528;   // 0000-01-01
  constexpr std::int64_t MAX_DAYS = 2'932'896;  // 9999-12-31
  // This must come before the cast below, which narrows the day count to int.
  if (day_count < MIN_DAYS || day_count > MAX_DAYS) return std::string(LOG_TIMESTAMP_FALLBACK);
  year_month_day ymd{sys_days{days{static_cast<int>(day_count)}}};
  int hh = static_cast<int>(rem / 3600);
  int mm = static_cast<int>(rem % 3600 / 60);
  int ss = static_cast<int>(rem % 60);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}]", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hh, mm, ss);
}

// Appends to out without clearing it, so the caller decides what stands before the line.
void format_log_line(std::string& out, std::string_view message, LogLevel level, std::string_view target) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  std::string stamp = format_log_timestamp(now, system_local_offset);
  fmt::format_to(std::back_inserter(out), "{}[{}][{}] {}", stamp, target, log_level_word(level), message);
}

void push_log_line(std::string line) {
  // A broken buffer drops the line.
  (void)log_buffer().with([&](LogBuffer& b) {
    const std::uint64_t cost = static_cast<std::uint64_t>(line.size()) + 1;
    // Saturates instead of wrapping, so an overflowing sum still counts as over the limit.
    std::uint64_t needed = b.total > std::numeric_limits<std::uint64_t>::max() - cost
                               ? std::numeric_limits<std::uint64_t>::max()
                               : b.total + cost;
    // Drops the oldest lines until the new one fits. With total 4,194,300 and a 9-byte line (cost
    // 10), the sum 4,194,310 is over 4,194,304; dropping a 99-byte line leaves 4,194,200, and the
    // new total is 4,194,210. A line that is larger than the limit by itself empties the queue and
    // is then stored alone.
    if (needed > LOG_BUFFER_MAX_BYTES) {
      while (!b.lines.empty()) {
        std::uint64_t removed = static_cast<std::uint64_t>(b.lines.front().size()) + 1;
        b.lines.pop_front();
        // Clamped at 0, since an unsigned subtraction below zero would wrap to a huge total.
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
    // Enough for the whole text: "ab" and "c" give total 5, while the joined "ab\nc" takes 4 bytes
    // because the last line gets no newline.
    out.reserve(b.total);
    bool first = true;
    for (const auto& l : b.lines) {
      if (!first) out.push_back('\n');
      out.append(l);
      first = false;
    }
    return out;
  });
  // A buffer that cannot be read yields empty text, which export reports as having no logs.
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
  // Passed by value, so the queue gets its own copy and line can still be returned.
  push_log_line(line);
  return line;
}

void init_logging() {
  // Later calls do nothing; otherwise they would empty the log again and add a second stderr
  // output, printing each line twice.
  static std::once_flag once;
  std::call_once(once, [] {
    clear_log_buffer();
    set_log_threshold(LogLevel::Info);
    set_log_formatter(log_format_callback);
    add_log_output([](LogLevel, std::string_view line) { write_stderr(line); });
  });
}

namespace {

// 1980-01-01 00:00:00, whatever the real time, so the entry tells nothing
// of when the log was taken.
constexpr zip_uint16_t EXPORT_DOS_TIME = 0x0000;
// DOS dates hold the years since 1980 from bit 9, the month from bit 5 and the day in the low five
// bits: 0x21 is year 0, month 1, day 1.
constexpr zip_uint16_t EXPORT_DOS_DATE = 0x0021;
constexpr zip_uint32_t EXPORT_DEFLATE_LEVEL = 6;
// A regular file with mode rw-r--r--. It is shifted left by 16 when used, because ZIP keeps Unix
// modes in the upper half of the external attributes.
constexpr zip_uint32_t EXPORT_ENTRY_MODE = 0100644;

// Gives up one reference; the source itself goes away with its last one.
struct ZipSourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};
using ZipSourcePtr = std::unique_ptr<zip_source_t, ZipSourceFree>;

std::string zip_error_text(zip_error_t* error) {
  // Copied before zip_error_fini, which may free the string. The error must not be used again
  // without a new init.
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Reads width bytes, at most 4, lowest first: 50 4b 01 02 becomes 0x02014b50. It does no bounds
// check, so callers must first make sure that the bytes exist.
std::uint32_t le_at(const std::string& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// WinZip AES AE-2 entries carry 0 where the CRC would be, so the archive
// tells nothing about the plain text; libzip writes the real CRC, so it is
// cleared in the central and the local header of each such entry. False when
// the layout is not what libzip writes.
bool clear_ae2_checksums(std::string& zip) {
  constexpr std::size_t EOCD_SIZE = 22, CENTRAL_SIZE = 46, LOCAL_SIZE = 30;
  // Searched from the back because the end record closes the archive. It holds the entry count at
  // offset 10 and the start of the central directory at offset 16.
  const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + EOCD_SIZE > zip.size()) return false;
  const std::size_t entries = le_at(zip, eocd + 10, 2);
  std::size_t at = le_at(zip, eocd + 16, 4);
  for (std::size_t e = 0; e < entries; ++e) {
    if (at + CENTRAL_SIZE > eocd || le_at(zip, at, 4) != 0x02014b50) return false;
    const std::size_t name_len = le_at(zip, at + 28, 2), extra_len = le_at(zip, at + 30, 2);
    const std::size_t comment_len = le_at(zip, at + 32, 2), local = le_at(zip, at + 42, 4);
    const std::size_t extra = at + CENTRAL_SIZE + name_len, next = extra + extra_len + comment_len;
    if (next > eocd) return false;
    bool ae2 = false;
    // Each extra field is a 2-byte id, a 2-byte size and then the data, so a field with 7 data
    // bytes moves f on by 11.
    for (std::size_t f = extra; f + 4 <= extra + extra_len;) {
      const std::size_t id = le_at(zip, f, 2), size = le_at(zip, f + 2, 2);
      // 0x9901 is the WinZip AES field, and its first two data bytes are the version, 2 for AE-2.
      if (id == 0x9901 && size >= 2 && f + 6 <= extra + extra_len && le_at(zip, f + 4, 2) == 2) ae2 = true;
      f += 4 + size;
    }
    if (ae2) {
      if (local + LOCAL_SIZE > zip.size() || le_at(zip, local, 4) != 0x04034b50) return false;
      // Bit 3: the sizes and CRC would follow the data; libzip does not write that here.
      if ((le_at(zip, local + 6, 2) & 0x8) != 0) return false;
      // Overwrites four bytes with four, so the offsets read earlier stay valid.
      zip.replace(at + 16, 4, 4, '\0');
      zip.replace(local + 14, 4, 4, '\0');
    }
    at = next;
  }
  return true;
}

// The finished archive, built in memory; the error text carries its
// rejection prefix.
Result<std::string> build_log_archive(const std::string& text) {
  zip_error_t error;
  zip_error_init(&error);
  // An empty, growable source that libzip writes the archive into.
  ZipSourcePtr memory(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!memory) return fail(fmt::format("ZIP 写入失败: {}", zip_error_text(&error)));
  zip_t* archive = zip_open_from_source(memory.get(), ZIP_TRUNCATE, &error);
  if (archive == nullptr) return fail(fmt::format("ZIP 写入失败: {}", zip_error_text(&error)));
  zip_error_fini(&error);
  // The archive takes over one reference; ours keeps the bytes after close.
  zip_source_keep(memory.get());

  // The message is built before zip_discard, which frees the archive and its error text.
  auto entry_failed = [&](const char* what) {
    std::string message = fmt::format("{}: {}", what, zip_strerror(archive));
    zip_discard(archive);
    return fail(std::move(message));
  };
  // The last argument 0 leaves text with the caller; libzip reads it during zip_close, so it must
  // live until then.
  zip_source_t* data = zip_source_buffer(archive, text.data(), text.size(), 0);
  if (data == nullptr) return entry_failed("ZIP 写入失败");
  const zip_int64_t index = zip_file_add(archive, LOG_EXPORT_ENTRY_NAME, data, 0);
  if (index < 0) {
    // zip_file_add takes over data only on success, so it is freed here on failure.
    zip_source_free(data);
    return entry_failed("ZIP 写入失败");
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, EXPORT_DEFLATE_LEVEL) < 0 ||
      zip_file_set_encryption(archive, at, ZIP_EM_AES_256, ZL_LOG_EXPORT_PASSWORD) < 0 ||
      zip_file_set_dostime(archive, at, EXPORT_DOS_TIME, EXPORT_DOS_DATE, 0) < 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, EXPORT_ENTRY_MODE << 16) < 0) {
    return entry_failed("ZIP 写入失败");
  }
  // Compression and encryption happen here. A failed close leaves the archive open, so discarding
  // it is still right; after success the handle is gone.
  if (zip_close(archive) < 0) return entry_failed("ZIP 收尾失败");

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(memory.get(), &st) < 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
      zip_source_open(memory.get()) < 0) {
    return fail(fmt::format("ZIP 收尾失败: {}", zip_error_strerror(zip_source_error(memory.get()))));
  }
  std::string bytes(static_cast<size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(memory.get(), bytes.data(), st.size);
  zip_source_close(memory.get());
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
    return fail(fmt::format("ZIP 收尾失败: {}", zip_error_strerror(zip_source_error(memory.get()))));
  }
  // Has to wait for the finished bytes, as libzip writes the checksums during the close.
  if (!clear_ae2_checksums(bytes)) return fail("ZIP 收尾失败: unexpected archive layout");
  return bytes;
}

}  // namespace

Status export_app_logs_zip(std::string_view dest_path) {
  const std::string_view trimmed = trim_unicode_whitespace(dest_path);
  if (trimmed.empty()) return fail("未指定导出路径");
  const std::string text = collect_log_text();
  if (is_blank(text)) return fail(NO_LOGS_TO_EXPORT);
  // Only where the user chose in the save dialog.
  if (!is_save_choice(trimmed)) return fail(export_path_not_chosen_text(trimmed));

  const std::filesystem::path dest(trimmed);
  const std::string name = dest.filename().string();
  std::filesystem::path folder = dest.parent_path();
  if (folder.empty()) folder = ".";
  // The check for a folder and the part file both use this descriptor, so they mean the same
  // folder even if its path is renamed meanwhile.
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(fmt::format("创建 ZIP 失败: {}", last_os_error_text()));
  struct stat st {};
  // A path ending in a slash has an empty name. Flag 0 follows links, so a link to a folder is
  // refused too.
  if (name.empty() || (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))) {
    return fail(fmt::format("创建 ZIP 失败: {}", os_error_text(EISDIR)));
  }
  // Created before the archive is built, so an unwritable folder fails before any compression
  // work.
  auto file = PartFile::create_at(dir.get(), name, 0666);
  if (!file) return fail(fmt::format("创建 ZIP 失败: {}", os_error_text(file.error())));

  auto archive = build_log_archive(text);
  if (!archive) return fail(archive.error());
  if (auto w = write_fd_all(file->fd(), *archive); !w)
    return fail(fmt::format("ZIP 写入失败: {}", w.error()));
  // Comes after all bytes are written; a nonzero answer is an errno value.
  if (int err = file->commit(name)) return fail(fmt::format("ZIP 收尾失败: {}", os_error_text(err)));
  return {};
}

void poison_log_buffer_for_test() { log_buffer().poison_for_test(); }

void reset_log_buffer_for_test() { log_buffer().reset_for_test(); }

}  // namespace zl
