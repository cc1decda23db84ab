// WinUSB device access: the device key, the process-wide manager of open
// TFT screens, discovery, connect with its readiness probe, and the bulk OUT
// write with its recovery (back-off on the same handle, then reconnect).
//
// Lock order: the power lock, the TFT session locks, then the manager's
// lock. The manager's lock is held only for map operations; a device's
// write lock serialises whole writes; the failure-tag lock is never held
// with either.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "platform/usb/usb_backend.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_WINUSB = "lumoracontrolhmi_lib::winusb";

// Name of the USB host access layer in the enumeration failure and the
// opened-device line.
inline constexpr std::string_view USB_HOST_LAYER_NAME = "libusb";

inline constexpr std::uint8_t DEFAULT_OUT_ENDPOINT = 0x02;
// Single-transfer limit of the write commands and the brightness-0 writes.
inline constexpr std::uint64_t COMMAND_WRITE_LIMIT = 0x200000;
// Pieces of a buffer longer than its limit.
inline constexpr std::size_t WRITE_PIECE_BYTES = 0x100000;
inline constexpr std::chrono::milliseconds WRITE_TRANSFER_TIMEOUT{400};

inline constexpr const char* WINUSB_MANAGER_MISSING = "WinUSB manager 未初始化";
inline constexpr const char* DEVICE_KEY_EMPTY = "设备 key 为空";
// Failure tags of a device key.
inline constexpr const char* WRITE_TAG_NOT_READY = "设备未就绪";
inline constexpr const char* WRITE_TAG_FAILED = "写入异常";

// ---- device key ----

// Splits at every backslash, cuts each piece before its first "&MI_" and
// joins again. No trimming, no case change; idempotent.
std::string normalize_device_key(std::string_view text);
// Trimmed, normalised, ASCII upper-case: only for matching enumerated devices.
std::string uppercase_device_key(std::string_view text);

// ---- manager ----

struct DeviceOpenInfo {
  std::uint8_t bus_number = 0;  // always 0
  std::uint8_t address = 0;
};

struct WinUsbWriteLock {};

struct WinUsbHandle {
  explicit WinUsbHandle(std::shared_ptr<UsbInterface> claimed) : interface(std::move(claimed)) {}
  std::shared_ptr<UsbInterface> interface;
  // Serialises whole writes (all pieces, halt clearing, the resend).
  Guarded<WinUsbWriteLock> write_lock;
};

struct WinUsbManager {
  std::vector<std::string> remembered_keys;
  std::map<std::string, std::shared_ptr<WinUsbHandle>> handles;
  std::map<std::string, DeviceOpenInfo> open_info;
  std::set<std::string> claimed_keys;
};

// The process-wide record: empty until init_winusb_manager.
Guarded<std::optional<WinUsbManager>>& WINUSB_MANAGER();

Status init_winusb_manager();
Result<std::shared_ptr<WinUsbHandle>> get_device_handle(std::string_view key);
void release_device_handle(std::string_view key);

// ---- discovery ----

struct WinUsbDeviceInfo {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t bus_number = 0;
  std::uint8_t address = 0;
  std::optional<std::string> product_string;
  std::optional<std::string> manufacturer_string;
  std::optional<std::string> serial_number;
  std::string device_path;
};

void to_json(Json& json, const WinUsbDeviceInfo& info);

// Every device driven by WinUSB, in enumeration order.
Result<std::vector<WinUsbDeviceInfo>> list_winusb_devices();

// ---- connect ----

// D0 C0 C0 A1, 05 00 00 00, brightness, 00 00 00 00 (all little-endian).
using BrightnessPacket = std::array<std::uint8_t, 16>;
BrightnessPacket brightness_packet(std::uint32_t percent);
inline constexpr std::uint32_t PROBE_BRIGHTNESS = 50;

struct ClaimedDevice {
  std::shared_ptr<UsbInterface> interface;
  DeviceOpenInfo info;
};

// Set by exit_app before the device shutdown; read by the device layer.
std::atomic<bool>& WINUSB_EXITING();

// The stop flag (a TFT session's, say) and WINUSB_EXITING end the retry
// pauses early; the call then fails with its latest error.
Result<std::string> connect_winusb_device(std::string_view text, const std::atomic<bool>* stop = nullptr);
Status disconnect_winusb_device(std::string_view text);
Result<ClaimedDevice> open_and_claim_device(UsbDevice& device, const std::atomic<bool>* stop = nullptr);
Status probe_bulk_out_ready(std::string_view key, const std::atomic<bool>* stop = nullptr);

// ---- write ----

struct WriteOutcome {
  std::size_t bytes = 0;
  std::size_t transfers = 0;
};

// A buffer of at most `limit` bytes (0 counts as 1) leaves as one transfer,
// a longer one in WRITE_PIECE_BYTES pieces.
Result<WriteOutcome> write_with_recovery(std::string_view text, std::uint8_t endpoint,
                                         std::span<const std::uint8_t> buffer, std::uint64_t limit,
                                         const std::atomic<bool>* stop = nullptr);
Result<WriteOutcome> write_bulk_out(std::string_view key, std::uint8_t endpoint,
                                    std::span<const std::uint8_t> buffer, std::uint64_t limit);
std::expected<void, UsbIoError> write_out_endpoint(UsbInterface& interface, std::uint8_t endpoint,
                                                   std::span<const std::uint8_t> bytes);
Status clear_out_halt(UsbInterface& interface, std::uint8_t endpoint);
// Takes the device's write lock, so a halt is never cleared under another
// thread's transfer. Failures are only logged.
void clear_halt_for_key(std::string_view key, std::uint8_t endpoint);

bool is_transient_write_error(std::string_view text);
bool is_bad_command_error(std::string_view text);
bool is_device_gone_error(std::string_view text);

bool note_write_failure(std::string_view key, std::string_view tag);
void clear_write_failure(std::string_view key);
bool has_write_failure(std::string_view key);

inline std::span<const std::uint8_t> byte_span(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// ---- for the power and session handling ----

// Keys of the open handles; empty optional without a manager.
Result<std::optional<std::vector<std::string>>> held_device_keys();
// Before sleep: remembers the keys of the open handles and releases them
// all. Empty optional (nothing changed) without a manager or handles.
Result<std::optional<std::size_t>> release_handles_for_sleep();
// At exit: releases every handle and claim, remembered keys untouched.
// Empty optional without a manager, or with no handle and no claim.
Result<std::optional<std::size_t>> release_handles_for_exit();
// At wake: takes the remembered keys out. Empty optional without a manager.
Result<std::optional<std::vector<std::string>>> take_remembered_keys();

// ---- time ----

// Pauses sleep in slices of this length, so exit or a stop flag ends them
// within one slice.
inline constexpr std::chrono::milliseconds WINUSB_PAUSE_SLICE{20};

// Every schedule of the module sleeps through this clock (null: the real one).
void set_winusb_clock(Clock* clock, std::chrono::nanoseconds slice = WINUSB_PAUSE_SLICE);
// Sleeps d unless WINUSB_EXITING or *stop is or becomes set; true when the
// whole pause was slept.
bool winusb_pause(std::chrono::nanoseconds d, const std::atomic<bool>* stop);

// For tests: no manager, no failure tags, the real clock.
void reset_winusb_for_test();

}  // namespace zl
