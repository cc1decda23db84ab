// The USB host access layer under the WinUSB module: enumeration with the
// fields the device manager reads, opening a device, claiming an interface,
// bulk OUT writes and halt clearing. Production runs it over libusb-1.0 and
// sysfs; tests and the browser harness install the simulator instead. Every
// line above the layer is the same whichever backend is installed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

// What one enumerated device tells, in the shape the manager expects.
struct UsbDeviceDescription {
  // "USB\VID_xxxx&PID_xxxx\<serial or port path>".
  std::string instance_path;
  // "winusb" for a vendor interface that user space may claim; otherwise the
  // kernel driver bound to the first interface, when there is one.
  std::optional<std::string> driver;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint8_t address = 0;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
};

// Kinds of a failed write. The write recovery acts on ConnectionReset (a
// stalled endpoint); the others only travel with their text.
enum class UsbIoErrorKind { Other, ConnectionReset, TimedOut, Disconnected, Cancelled };

struct UsbIoError {
  UsbIoErrorKind kind = UsbIoErrorKind::Other;
  std::string text;
};

// The failures every backend reports, each with one fixed text carrying the
// phrases the write-error classifiers look for (see usb_failure_error).
enum class UsbFailure {
  Timeout,       // transfer time-out: transient
  Stall,         // endpoint halted: cleared and resent once
  NoDevice,      // the device went away: same-handle back-off, then reconnect
  Io,            // I/O error on the bus: reconnect
  NotFound,      // no such interface or entity
  Access,        // permission refused
  Busy,          // interface held by another handle: retried like access denied
  Cancelled,     // transfer cancelled: reconnect
  InvalidParam,  // a refused argument: final
  Overflow,      // the device sent more than asked: final
  Interrupted,   // interrupted system call: final
  NoMem,         // out of memory: final
  NotSupported,  // not possible on this platform: final
  BadCommand,    // firmware not ready for commands (Windows error 22)
  Other,         // anything else the library reports: treated as device gone
};

UsbIoError usb_failure_error(UsbFailure failure);
inline std::string usb_failure_text(UsbFailure failure) { return usb_failure_error(failure).text; }

// A short transfer: what went out of how much. Zero bytes and partial
// transfers are transient.
std::string usb_short_write_text(std::size_t written, std::size_t requested);

// Parameters of one endpoint writer.
struct UsbWriterConfig {
  std::size_t buffer_size = 0;
  unsigned transfers_in_flight = 1;
  std::chrono::milliseconds timeout{400};
};

// A bulk OUT endpoint of a claimed interface.
class UsbBulkOut {
 public:
  virtual ~UsbBulkOut() = default;
  virtual std::uint8_t address() const = 0;
  virtual std::uint16_t max_packet_size() const = 0;
  // Writes every byte and flushes: the bytes leave as one bulk OUT transfer.
  virtual std::expected<void, UsbIoError> write_all(std::span<const std::uint8_t> bytes,
                                                    const UsbWriterConfig& config) = 0;
  virtual Status clear_halt() = 0;
};

// A claimed interface. It keeps its device open and releases the claim when
// the last reference goes away.
class UsbInterface {
 public:
  virtual ~UsbInterface() = default;
  virtual std::uint8_t number() const = 0;
  // Refuses an address that is not a bulk OUT endpoint of this interface.
  virtual Result<std::unique_ptr<UsbBulkOut>> open_bulk_out(std::uint8_t endpoint) = 0;
};

class UsbOpenDevice {
 public:
  virtual ~UsbOpenDevice() = default;
  virtual Result<std::shared_ptr<UsbInterface>> claim_interface(std::uint8_t number) = 0;
};

class UsbDevice {
 public:
  virtual ~UsbDevice() = default;
  virtual const UsbDeviceDescription& description() const = 0;
  virtual Result<std::unique_ptr<UsbOpenDevice>> open() = 0;
};

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;
  // Devices in enumeration order.
  virtual Result<std::vector<std::shared_ptr<UsbDevice>>> enumerate() = 0;
};

// The process-wide backend: libusb unless another was installed. Installing
// null goes back to libusb (made again on next use).
void set_usb_backend(std::shared_ptr<UsbBackend> backend);
std::shared_ptr<UsbBackend> usb_backend();

// ---- the Linux layer (libusb_backend.cpp) ----

inline constexpr const char* SYSFS_USB_DEVICES = "/sys/bus/usb/devices";

// libusb for I/O, sysfs (under sysfs_root) for enumeration, so listing works
// without opening any device.
std::shared_ptr<UsbBackend> make_libusb_backend(std::filesystem::path sysfs_root = SYSFS_USB_DEVICES);

// "USB\VID_xxxx&PID_xxxx\<tail>": the serial number when it is a usable
// instance id (printable ASCII without separators), else the port path,
// such as "1-2.3", so a device with a serial keeps its key across replugs.
std::string usb_instance_path(std::uint16_t vendor_id, std::uint16_t product_id,
                              const std::optional<std::string>& serial, std::string_view port_path);

// One interface of the active configuration as sysfs shows it.
struct UsbInterfaceBinding {
  std::uint8_t interface_class = 0;
  std::optional<std::string> kernel_driver;
};

// The function-driver name: "winusb" when a vendor-class interface has no
// kernel driver bound (or only usbfs, the user-space access driver that a
// claim binds), else the first interface's bound driver, else none.
std::optional<std::string> usb_function_driver(const std::vector<UsbInterfaceBinding>& interfaces);

// One device directory of the sysfs tree, as enumeration reads it.
struct SysfsUsbDevice {
  std::string port_path;  // directory name, e.g. "1-2.3"
  std::uint8_t bus_number = 0;
  UsbDeviceDescription description;
};

// Reads every device (not root hubs, not interfaces) under root in name
// order. A missing root is a machine without USB: no device, no error.
Result<std::vector<SysfsUsbDevice>> scan_sysfs_usb_devices(const std::filesystem::path& root);

// A libusb error code as this layer reports it.
UsbIoError map_libusb_error(int code);

}  // namespace zl
