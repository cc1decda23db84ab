// What the simulated devices were sent, one JSON line per accepted write, so
// browser tests can check what a display or screen received:
//   {"t": ms since the log opened, "kind": "winusb", "serial": "...", "endpoint": 2, "bytes": "hex"}
//   {"t": ..., "kind": "hid", "serial": "...", "report": 1, "bytes": "hex"}
// A WinUSB write of more than 64 bytes (a frame) is logged as "length",
// "fnv1a" (of all its bytes, 16 hex digits) and "head" (its first 32 bytes)
// instead of "bytes"; a HID feature report carries "feature": true.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"

namespace zl {

inline constexpr std::size_t DEVICE_LOG_INLINE_BYTES = 64;
inline constexpr std::size_t DEVICE_LOG_HEAD_BYTES = 32;

// The line for one write, without its newline.
std::string device_log_line(std::int64_t t_ms, std::string_view kind, std::string_view serial,
                            std::string_view number_key, unsigned number, std::span<const std::uint8_t> bytes,
                            bool feature = false);

class DeviceLog {
 public:
  // Creates or truncates the file.
  static Result<std::unique_ptr<DeviceLog>> open(const std::filesystem::path& path);

  // `written` is when the device took the write; lines are appended in the
  // order of the calls, which the simulator makes in the order of the writes.
  void winusb(std::string_view serial, std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
              std::chrono::steady_clock::time_point written);
  void hid(std::string_view serial, std::span<const std::uint8_t> report, bool feature,
           std::chrono::steady_clock::time_point written);

 private:
  explicit DeviceLog(UniqueFd fd) : fd_(std::move(fd)) {}
  void append(std::string_view kind, std::string_view serial, std::string_view number_key, unsigned number,
              std::span<const std::uint8_t> bytes, bool feature, std::chrono::steady_clock::time_point written);

  std::mutex mutex_;
  UniqueFd fd_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace zl
