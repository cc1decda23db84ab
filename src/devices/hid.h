// The maker's vendor HID devices: one process-wide manager holding the HID
// library context with its cached interface list (the api lock) and the
// devices opened so far by serial number (the devices lock, held only to
// find or change an entry). Bytes pass unchanged; every device call holds
// its own device's lock through the library call, so the calls on one device
// are serialised while a slow read on one holds up no other. No operation
// holds two of the manager, api and devices locks at once, and a device's
// lock is only taken with none of them held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "platform/hid/hid_lib.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_HID = "lumoracontrolhmi_lib::hid";

inline constexpr std::uint16_t HID_VENDOR_ID = 0xF799;
// Generic-desktop keyboard collection: never opened.
inline constexpr std::uint16_t HID_KEYBOARD_USAGE_PAGE = 0x0001;
inline constexpr std::uint16_t HID_KEYBOARD_USAGE = 0x0006;

// Reads and feature reports allocate their buffer under the devices lock;
// HID reports are far smaller than this.
inline constexpr std::uint64_t HID_MAX_BUFFER_SIZE = 64 * 1024;
// A read holds its device's traffic while it waits, so it never waits
// longer than this (a negative time-out would wait for ever).
inline constexpr int HID_MAX_READ_TIMEOUT_MS = 5000;

// One group write carries at most this many reports and bytes: a
// sampling of every LED port is a few dozen reports of 64 bytes.
inline constexpr std::size_t HID_GROUP_WRITE_MAX_REPORTS = 4096;
inline constexpr std::size_t HID_GROUP_WRITE_MAX_BYTES = 1024 * 1024;

inline constexpr const char* HID_MANAGER_MISSING = "HID 管理器未初始化";
inline constexpr const char* HID_LOCK_POISONED = "lock: poisoned lock: another task failed inside";

struct HidApi {
  std::shared_ptr<HidLib> lib;
  std::vector<HidDeviceEntry> devices;
};

// One open device. Its library calls go under its own lock (a holder that
// fails inside breaks this device's lock alone); present() needs none. The
// handle closes when the last user lets go, after a disconnect.
struct HidOpenDevice {
  explicit HidOpenDevice(std::unique_ptr<HidDevice> d) : handle(std::move(d)) {}
  const std::unique_ptr<HidDevice> handle;
  Guarded<std::monostate> lock;
};

struct HidOpenDevices {
  std::map<std::string, std::shared_ptr<HidOpenDevice>> by_serial;
};

struct HidManager {
  std::shared_ptr<Guarded<HidApi>> api;
  std::shared_ptr<Guarded<HidOpenDevices>> devices;
};

Guarded<std::optional<HidManager>>& HID_MANAGER();

struct HidDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> product_string;
  std::string device_path;
};

void to_json(Json& json, const HidDeviceInfo& info);

Status init_hid_manager();
Result<HidManager> get_hid_manager();

std::vector<HidDeviceInfo> scan_hid(const std::shared_ptr<Guarded<HidApi>>& api, bool refresh, bool debug);
Result<std::string> connect_hid(const HidManager& manager, const std::string& serial);
Result<std::size_t> write_hid(const HidManager& manager, const std::string& serial,
                              std::span<const std::uint8_t> data);
// What became of one group of reports written in one call.
struct HidGroupWrite {
  std::size_t written = 0;
  // As a single write of the failed report would have failed.
  std::optional<std::string> error;
};

inline void to_json(Json& json, const HidGroupWrite& group) {
  json = Json::object();
  json["written"] = group.written;
  json["error"] = group.error ? Json(*group.error) : Json(nullptr);
}

// Writes each group's reports in order, each as write_hid writes one; the
// first failed report skips the rest of its group and the next group goes
// on. One call stands for many, since the page pays for every command.
std::vector<HidGroupWrite> write_hid_groups(
    const HidManager& manager, const std::string& serial,
    std::span<const std::vector<std::span<const std::uint8_t>>> groups);
Result<std::vector<std::uint8_t>> read_hid(const HidManager& manager, const std::string& serial,
                                           std::uint64_t buf_size, std::int32_t timeout_ms);
Result<std::vector<std::uint8_t>> get_hid_feature_report(const HidManager& manager, const std::string& serial,
                                                         std::uint8_t report_id, std::uint64_t buf_size);
Status send_hid_feature_report(const HidManager& manager, const std::string& serial,
                               std::span<const std::uint8_t> data);
Status disconnect_hid(const HidManager& manager, const std::string& serial);

// For tests: an empty slot (open devices are closed).
void reset_hid_for_test();

}  // namespace zl
