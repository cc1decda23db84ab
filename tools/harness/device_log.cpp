/*
 * Turns writes accepted by simulated USB devices into JSON lines and appends them to a file.
 * winusb() and hid() differ only in the kind, the number they log and the feature flag; both end
 * in append(), which holds the mutex from the time calculation through the write.
 * device_log_line() keeps no state, so a line can be built without an open log.
 */
#include "tools/harness/device_log.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "common/json.h"
#include "platform/usb/sim_usb_backend.h"

namespace zl {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

}  // namespace

// Only "winusb" data is shortened: 64 bytes still go in whole, 65 become length, hash and head. A
// "hid" report stays whole at any length.
std::string device_log_line(std::int64_t t_ms, std::string_view kind, std::string_view serial,
                            std::string_view number_key, unsigned number, std::span<const std::uint8_t> bytes,
                            bool feature) {
  Json line{{"t", t_ms}, {"kind", std::string(kind)}, {"serial", std::string(serial)}};
  line[std::string(number_key)] = number;
  if (feature) line["feature"] = true;
  if (kind == "winusb" && bytes.size() > DEVICE_LOG_INLINE_BYTES) {
    std::uint64_t sum = sim_fnv1a(bytes);
    std::string digits;
    // Highest digit first, with leading zeros kept, so the text has 16 digits even for a small
    // sum.
    for (int shift = 60; shift >= 0; shift -= 4) digits.push_back("0123456789abcdef"[(sum >> shift) & 15]);
    line["length"] = bytes.size();
    line["fnv1a"] = digits;
    line["head"] = hex(bytes.first(DEVICE_LOG_HEAD_BYTES));
  } else {
    line["bytes"] = hex(bytes);
  }
  return to_json_text(line);
}

Result<std::unique_ptr<DeviceLog>> DeviceLog::open(const std::filesystem::path& path) {
  // With O_APPEND each write lands at the current end, even if another process has truncated the
  // file meanwhile.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return fail(os_error_text(errno));
  return std::unique_ptr<DeviceLog>(new DeviceLog(std::move(fd)));
}

void DeviceLog::winusb(std::string_view serial, std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                       std::chrono::steady_clock::time_point written) {
  append("winusb", serial, "endpoint", endpoint, bytes, false, written);
}

void DeviceLog::hid(std::string_view serial, std::span<const std::uint8_t> report, bool feature,
                    std::chrono::steady_clock::time_point written) {
  // The first byte is logged as the report number and also stays in the bytes; an empty report
  // gets number 0.
  append("hid", serial, "report", report.empty() ? 0u : report[0], report, feature, written);
}

void DeviceLog::append(std::string_view kind, std::string_view serial, std::string_view number_key,
                       unsigned number, std::span<const std::uint8_t> bytes, bool feature,
                       std::chrono::steady_clock::time_point written) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A write stamped before the log opened counts as 0 ms, not as a negative time. Fractions are
  // cut: 1.9 ms gives 1.
  const auto t = std::chrono::duration_cast<std::chrono::milliseconds>(std::max(written, start_) - start_);
  std::string line = device_log_line(t.count(), kind, serial, number_key, number, bytes, feature);
  line.push_back('\n');
  // One write per line: a reader never sees half of one.
  (void)write_fd_all(fd_.get(), line);
}

}  // namespace zl
