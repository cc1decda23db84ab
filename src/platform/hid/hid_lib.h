// The HID library layer under the hid module: one context per process that
// enumerates HID interfaces and opens them by path, and open devices that
// write, read and exchange feature reports. Production runs it over hidapi
// (hidraw backend); tests and the browser harness install the simulator.
// Failures come back as the HID error text the module puts after its own
// words ("hidapi error: ...", "Failed to initialize hidapi").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace zl {

// One HID interface as the library lists it.
struct HidDeviceEntry {
  std::string path;  // bytes, not necessarily UTF-8
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  int interface_number = -1;
};

inline constexpr const char* HID_INIT_FAILED_TEXT = "Failed to initialize hidapi";
inline constexpr const char* HID_NO_ERROR_MESSAGE_TEXT = "hidapi error: (could not get error message)";

// An open interface; destroying it closes it.
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  // Byte counts as the library reports them.
  virtual Result<std::size_t> write(std::span<const std::uint8_t> data) = 0;
  // 0 when the time-out passed without a report; a negative time-out waits
  // for one without limit.
  virtual Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
  // buffer[0] names the report.
  virtual Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) = 0;
  virtual Result<std::size_t> send_feature_report(std::span<const std::uint8_t> data) = 0;
  // False once the interface this handle was opened on has gone away.
  virtual bool present() const = 0;
};

class HidLib {
 public:
  virtual ~HidLib() = default;
  // Safe to call again; a success is remembered for the process.
  virtual Status init() = 0;
  // Every HID interface, in the library's order.
  virtual Result<std::vector<HidDeviceEntry>> enumerate() = 0;
  virtual Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) = 0;
};

// The process-wide layer: hidapi unless another was installed. Installing
// null goes back to hidapi.
void set_hid_lib(std::shared_ptr<HidLib> lib);
std::shared_ptr<HidLib> hid_lib();

std::shared_ptr<HidLib> make_hidapi_lib();

}  // namespace zl
