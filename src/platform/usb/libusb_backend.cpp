// The production USB layer on Linux: sysfs for enumeration (names, ids and
// strings without opening anything), libusb-1.0 for opening, claiming and
// bulk transfers. It also holds the layer's shared error texts and the
// process-wide backend slot.
#include <libusb.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/usb/usb_backend.h"

namespace zl {
namespace fs = std::filesystem;

// ---- texts ----

// Each text is chosen for the phrases the write-error classifiers test:
// "timeout" (transient), "stalled" (halt cleared, resent once),
// "disconnected" (same-handle back-off, then reconnect), "access denied"
// (claim retried), "os error 22" (firmware not ready). The final ones
// carry none of those phrases on purpose.
UsbIoError usb_failure_error(UsbFailure failure) {
  using K = UsbIoErrorKind;
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // failure. Several failures share the kind Other, Access and Io among them, and only the text
  // tells those apart.
  switch (failure) {
    case UsbFailure::Timeout:
      return {K::TimedOut, "bulk transfer timeout: the device did not take the data in time"};
    case UsbFailure::Stall:
      return {K::ConnectionReset, "endpoint stalled: the device halted the pipe"};
    case UsbFailure::NoDevice:
      return {K::Disconnected, "device disconnected: no such device on the bus"};
    case UsbFailure::Io:
      return {K::Other, "input/output error on the USB bus"};
    case UsbFailure::NotFound:
      return {K::Other, "entity not found"};
    case UsbFailure::Access:
      return {K::Other, "access denied: no permission to use the USB device"};
    case UsbFailure::Busy:
      // On Windows a device held by another handle refuses with access
      // denied, which the claim retries; busy is that case here.
      return {K::Other, "access denied: the interface is claimed by another handle (busy)"};
    case UsbFailure::Cancelled:
      return {K::Cancelled, "the transfer was cancelled"};
    case UsbFailure::InvalidParam:
      return {K::Other, "invalid parameter"};
    case UsbFailure::Overflow:
      return {K::Other, "transfer overflow: the device sent more data than requested"};
    case UsbFailure::Interrupted:
      return {K::Other, "system call interrupted"};
    case UsbFailure::NoMem:
      return {K::Other, "insufficient memory"};
    case UsbFailure::NotSupported:
      return {K::Other, "operation not supported on this platform"};
    case UsbFailure::BadCommand:
      return {K::Other, "The device does not recognize the command. (os error 22)"};
    case UsbFailure::Other:
      break;
  }
  return {K::Other, "libusb: unclassified USB error"};
}

// The simulator builds its short-write errors here too, so both backends word them alike. For 1000
// requested bytes, 500 written gives the form ending in "500 / 1000", while 0 written takes the
// first form.
std::string usb_short_write_text(std::size_t written, std::size_t requested) {
  if (written == 0) return fmt::format("bulk OUT 写入 0 字节 (requested {})", requested);
  return fmt::format("bulk OUT 写入不完整: {} / {}", written, requested);
}

// Goes through usb_failure_error so a libusb code gets the same kind and text as a simulated
// failure. A code without a case keeps its number in the text; 0 would too, so callers test for
// success first.
UsbIoError map_libusb_error(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return usb_failure_error(UsbFailure::Io);
    case LIBUSB_ERROR_INVALID_PARAM:
      return usb_failure_error(UsbFailure::InvalidParam);
    case LIBUSB_ERROR_ACCESS:
      return usb_failure_error(UsbFailure::Access);
    case LIBUSB_ERROR_NO_DEVICE:
      return usb_failure_error(UsbFailure::NoDevice);
    case LIBUSB_ERROR_NOT_FOUND:
      return usb_failure_error(UsbFailure::NotFound);
    case LIBUSB_ERROR_BUSY:
      return usb_failure_error(UsbFailure::Busy);
    case LIBUSB_ERROR_TIMEOUT:
      return usb_failure_error(UsbFailure::Timeout);
    case LIBUSB_ERROR_OVERFLOW:
      return usb_failure_error(UsbFailure::Overflow);
    case LIBUSB_ERROR_PIPE:
      return usb_failure_error(UsbFailure::Stall);
    case LIBUSB_ERROR_INTERRUPTED:
      return usb_failure_error(UsbFailure::Interrupted);
    case LIBUSB_ERROR_NO_MEM:
      return usb_failure_error(UsbFailure::NoMem);
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return usb_failure_error(UsbFailure::NotSupported);
    default:
      break;
  }
  return {UsbIoErrorKind::Other, fmt::format("libusb: unclassified USB error (code {})", code)};
}

// ---- process-wide slot ----

namespace {

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<UsbBackend> backend;
};

BackendSlot& backend_slot() {
  static BackendSlot* slot = new BackendSlot();  // never destroyed: detached threads outlive main
  return *slot;
}

}  // namespace

// Callers that already fetched the old backend keep it alive and go on using it. Setting null
// empties the slot, and the next usb_backend() call then creates the libusb one.
void set_usb_backend(std::shared_ptr<UsbBackend> backend) {
  BackendSlot& slot = backend_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.backend = std::move(backend);
}

std::shared_ptr<UsbBackend> usb_backend() {
  BackendSlot& slot = backend_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  // Creation happens under the lock, so two threads asking first at the same time get the same
  // backend.
  if (!slot.backend) slot.backend = make_libusb_backend();
  return slot.backend;
}

// ---- sysfs ----

std::string usb_instance_path(std::uint16_t vendor_id, std::uint16_t product_id,
                              const std::optional<std::string>& serial, std::string_view port_path) {
  // Windows takes a serial number as the instance id only when it is plain
  // printable ASCII without commas; separators would also split our key.
  auto usable = [](const std::string& s) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u > 0x20 && u < 0x7F && c != ',' && c != '\\' && c != '/';
    });
  };
  // With a usable serial the key follows the device from port to port. Without one it names the
  // port, so the same device plugged in elsewhere gets another key.
  const std::string tail = serial && usable(*serial) ? *serial : std::string(port_path);
  // Vendor 0x1234 and product 0xAB on port 1-2.3 give USB\VID_1234&PID_00AB\1-2.3.
  return fmt::format("USB\\VID_{:04X}&PID_{:04X}\\{}", vendor_id, product_id, tail);
}

// One vendor-specific interface (class 0xFF) is enough for "winusb" if it is free or bound to
// usbfs, the name Linux shows while a program has claimed it. Without the usbfs case a device
// would stop being "winusb" as soon as it was claimed.
std::optional<std::string> usb_function_driver(const std::vector<UsbInterfaceBinding>& interfaces) {
  for (const auto& i : interfaces)
    if (i.interface_class == 0xFF && (!i.kernel_driver || *i.kernel_driver == "usbfs")) return "winusb";
  // A first interface without a driver gives nullopt, even if a later one has a driver.
  if (!interfaces.empty() && interfaces.front().kernel_driver) return interfaces.front().kernel_driver;
  return std::nullopt;
}

namespace {

// A sysfs attribute without its one trailing newline; empty when absent.
std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Accepts the text only if all of it is a number that fits T. In base 16, "12ab" gives 0x12AB,
// "12x" stops before the x and is refused, and "1ffff" is out of range for 16 bits. from_chars
// skips no blanks and takes no 0x prefix.
template <class T>
std::optional<T> parse_number(const std::optional<std::string>& text, int base) {
  if (!text || text->empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, base);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// "1-2.3" -> {1, 2, 3}; empty for anything that is not a device directory
// (root hubs "usb1", interfaces "1-2:1.0").
std::vector<int> device_name_key(std::string_view name) {
  std::vector<int> key;
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  auto number = [&](std::string_view part) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
  };
  auto bus = number(name.substr(0, dash));
  if (!bus) return {};
  key.push_back(*bus);
  std::string_view ports = name.substr(dash + 1);
  // Takes one port number per hub level. For 1-2.3 the ports start as "2.3": 2 is stored, then 3,
  // and the missing dot ends the loop. A trailing dot leaves an empty part, which number()
  // refuses, and the whole name is dropped.
  while (true) {
    const auto dot = ports.find('.');
    auto port = number(ports.substr(0, dot));
    if (!port) return {};
    key.push_back(*port);
    if (dot == std::string_view::npos) break;
    ports = ports.substr(dot + 1);
  }
  return key;
}

std::optional<std::string> lossy_attribute(const fs::path& file) {
  auto text = read_attribute(file);
  if (!text) return std::nullopt;
  return utf8_lossy(*text);
}

}  // namespace

// Works in two passes: the directory listing is collected first, then the attributes of each
// device are read in sorted order. A root that does not exist gives an empty list; one that cannot
// be opened is an error.
Result<std::vector<SysfsUsbDevice>> scan_sysfs_usb_devices(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(root, ec)) return std::vector<SysfsUsbDevice>{};
  std::vector<std::pair<std::vector<int>, std::string>> names;
  // The listing comes in no fixed order, so an interface may turn up before its device; grouping
  // by device name lets the second pass find them.
  std::map<std::string, std::vector<std::string>> interfaces_of;  // "1-2" -> {"1-2:1.0", ...}
  fs::directory_iterator it(root, ec);
  if (ec) return fail(fmt::format("读取 {} 失败: {}", root.string(), os_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(fmt::format("读取 {} 失败: {}", root.string(), os_error_text(ec)));
    const std::string name = it->path().filename().string();
    const auto colon = name.find(':');
    if (colon != std::string::npos) {
      // "<device>:<config>.<interface>"
      interfaces_of[name.substr(0, colon)].push_back(name);
      continue;
    }
    auto key = device_name_key(name);
    if (!key.empty()) names.emplace_back(std::move(key), name);
  }
  // Sorting by the numbers puts 1-2 before 1-10, which a plain text sort would reverse, and a hub
  // such as 1-2 before its child 1-2.3.
  std::sort(names.begin(), names.end());

  std::vector<SysfsUsbDevice> out;
  for (const auto& [key, name] : names) {
    const fs::path dir = root / name;
    auto vendor = parse_number<std::uint16_t>(read_attribute(dir / "idVendor"), 16);
    auto product = parse_number<std::uint16_t>(read_attribute(dir / "idProduct"), 16);
    auto bus = parse_number<unsigned>(read_attribute(dir / "busnum"), 10);
    auto devnum = parse_number<unsigned>(read_attribute(dir / "devnum"), 10);
    // The bounds of 255 protect the casts to one byte further down, where a larger number would be
    // cut and could name another device.
    if (!vendor || !product || !bus || !devnum || *bus > 255 || *devnum > 255) continue;  // gone mid-scan
    const auto config = read_attribute(dir / "bConfigurationValue");

    std::vector<std::pair<int, UsbInterfaceBinding>> bindings;
    if (config && !config->empty()) {
      // For device 1-2 in configuration 1 the prefix is "1-2:1."; the final dot keeps 1-2:10.0
      // from matching.
      const std::string prefix = name + ":" + *config + ".";
      for (const auto& iface : interfaces_of[name]) {
        if (!iface.starts_with(prefix)) continue;
        auto number = parse_number<int>(std::string(iface.substr(prefix.size())), 10);
        auto cls = parse_number<unsigned>(read_attribute(root / iface / "bInterfaceClass"), 16);
        if (!number || !cls) continue;
        UsbInterfaceBinding b;
        b.interface_class = static_cast<std::uint8_t>(*cls);
        std::error_code link_ec;
        // The driver entry is a link to the driver's directory, so the last part of its target is
        // the name, for example usbhid. No link means no driver is bound.
        const fs::path target = fs::read_symlink(root / iface / "driver", link_ec);
        if (!link_ec) b.kernel_driver = target.filename().string();
        bindings.emplace_back(*number, std::move(b));
      }
    }
    // usb_function_driver falls back to the front entry, so the order must come from the interface
    // numbers and not from the directory listing.
    std::sort(bindings.begin(), bindings.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<UsbInterfaceBinding> ordered;
    for (auto& [n, b] : bindings) ordered.push_back(std::move(b));

    SysfsUsbDevice d;
    d.port_path = name;
    d.bus_number = static_cast<std::uint8_t>(*bus);
    d.description.vendor_id = *vendor;
    d.description.product_id = *product;
    d.description.address = static_cast<std::uint8_t>(*devnum);
    d.description.manufacturer = lossy_attribute(dir / "manufacturer");
    d.description.product = lossy_attribute(dir / "product");
    d.description.serial_number = lossy_attribute(dir / "serial");
    d.description.driver = usb_function_driver(ordered);
    d.description.instance_path = usb_instance_path(*vendor, *product, d.description.serial_number, name);
    out.push_back(std::move(d));
  }
  return out;
}

// ---- libusb ----

namespace {

struct ContextSlot {
  std::mutex mutex;
  libusb_context* context = nullptr;  // never exited: handles may outlive main
};

// One context serves the whole process. A failed libusb_init is not remembered, so the next open
// tries again.
Result<libusb_context*> libusb_ctx() {
  static ContextSlot* slot = new ContextSlot();
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (slot->context) return slot->context;
  libusb_context* ctx = nullptr;
  const int rc = libusb_init(&ctx);
  if (rc != 0) return fail(fmt::format("libusb_init: {}", map_libusb_error(rc).text));
  slot->context = ctx;
  return ctx;
}

std::string usb_text(int code) { return map_libusb_error(code).text; }

struct EndpointInfo {
  bool bulk = false;
  std::uint16_t max_packet_size = 0;
};
using EndpointMap = std::map<std::uint8_t, EndpointInfo>;

using HandlePtr = std::shared_ptr<libusb_device_handle>;

// Shares the device handle, so the handle stays open while a writer exists. It does not hold the
// claim: that ends with the LibusbInterface, which must therefore be kept for as long as writes go
// on.
class LibusbBulkOut final : public UsbBulkOut {
 public:
  LibusbBulkOut(HandlePtr handle, std::uint8_t address, std::uint16_t mps)
      : handle_(std::move(handle)), address_(address), mps_(mps) {}
  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return mps_; }

  std::expected<void, UsbIoError> write_all(std::span<const std::uint8_t> bytes,
                                            const UsbWriterConfig& config) override {
    // libusb takes the length as an int, and a larger size would not survive the cast below.
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
      return std::unexpected(usb_failure_error(UsbFailure::InvalidParam));
    // libusb reads the time-out as milliseconds, and 0 would mean no limit. The const_cast is
    // needed because the same call also serves reads; for an OUT address the buffer is only read,
    // and open_bulk_out lets no IN address through.
    int transferred = 0;
    // One synchronous transfer: one in flight, bounded by the time-out.
    const int rc = libusb_bulk_transfer(handle_.get(), address_, const_cast<unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()), &transferred,
                                        static_cast<unsigned>(config.timeout.count()));
    if (rc != 0) return std::unexpected(map_libusb_error(rc));
    // A transfer can succeed with fewer bytes than asked. The rest is not sent from here; the
    // caller gets an error with both counts.
    if (static_cast<std::size_t>(transferred) != bytes.size())
      return std::unexpected(UsbIoError{
          UsbIoErrorKind::Other, usb_short_write_text(static_cast<std::size_t>(transferred), bytes.size())});
    return {};
  }

  Status clear_halt() override {
    const int rc = libusb_clear_halt(handle_.get(), address_);
    if (rc != 0) return fail(usb_text(rc));
    return {};
  }

 private:
  HandlePtr handle_;
  std::uint8_t address_;
  std::uint16_t mps_;
};

class LibusbInterface final : public UsbInterface {
 public:
  LibusbInterface(HandlePtr handle, std::uint8_t number, EndpointMap endpoints)
      : handle_(std::move(handle)), number_(number), endpoints_(std::move(endpoints)) {}
  // The handle member is destroyed after this body, so the device is still open when the interface
  // is released.
  ~LibusbInterface() override { libusb_release_interface(handle_.get(), number_); }
  std::uint8_t number() const override { return number_; }

  // The map's keys are full endpoint addresses with the direction in bit 0x80, so 0x01 and 0x81
  // are two entries. Each refusal has its own text and comes before a byte is written.
  Result<std::unique_ptr<UsbBulkOut>> open_bulk_out(std::uint8_t endpoint) override {
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end())
      return fail(fmt::format("interface {} has no endpoint 0x{:02X}", number_, endpoint));
    // Under libusb a bulk transfer to an IN address reads: refuse it here.
    if (endpoint & LIBUSB_ENDPOINT_IN)
      return fail(fmt::format("endpoint 0x{:02X} is a bulk IN endpoint of interface {}", endpoint, number_));
    if (!it->second.bulk)
      return fail(fmt::format("endpoint 0x{:02X} of interface {} is not a bulk endpoint", endpoint, number_));
    if (it->second.max_packet_size == 0)
      return fail(fmt::format("endpoint 0x{:02X} reports a maximum packet size of 0", endpoint));
    return std::unique_ptr<UsbBulkOut>(
        std::make_unique<LibusbBulkOut>(handle_, endpoint, it->second.max_packet_size));
  }

 private:
  HandlePtr handle_;
  std::uint8_t number_;
  EndpointMap endpoints_;
};

// A failure to read the descriptor gives an empty map. The claim then still succeeds, and
// open_bulk_out reports that the endpoint does not exist.
EndpointMap interface_endpoints(libusb_device* device, std::uint8_t number) {
  EndpointMap out;
  libusb_config_descriptor* raw = nullptr;
  if (libusb_get_active_config_descriptor(device, &raw) != 0 || !raw) return out;
  std::unique_ptr<libusb_config_descriptor, void (*)(libusb_config_descriptor*)> config(
      raw, libusb_free_config_descriptor);
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    const libusb_interface& iface = config->interface[i];
    // Only the first alternate setting is looked at. The interface is matched by its number field,
    // because its index in the array need not be the same.
    if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != number) continue;
    const libusb_interface_descriptor& alt = iface.altsetting[0];
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& ep = alt.endpoint[e];
      // The low bits of bmAttributes give the transfer type. The packet size is in the low 11 bits
      // of wMaxPacketSize, so 0x0200 gives 512; the bits above carry other information and would
      // inflate it.
      out[ep.bEndpointAddress] =
          EndpointInfo{(ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) == LIBUSB_TRANSFER_TYPE_BULK,
                       static_cast<std::uint16_t>(ep.wMaxPacketSize & 0x7FF)};
    }
  }
  return out;
}

class LibusbOpenDevice final : public UsbOpenDevice {
 public:
  explicit LibusbOpenDevice(HandlePtr handle) : handle_(std::move(handle)) {}

  Result<std::shared_ptr<UsbInterface>> claim_interface(std::uint8_t number) override {
    // A kernel driver on the interface is not ours to take over. When the
    // question cannot be answered, the claim itself tells what is wrong.
    if (libusb_kernel_driver_active(handle_.get(), number) == 1)
      return fail(fmt::format("interface {} is driven by a kernel driver", number));
    const int rc = libusb_claim_interface(handle_.get(), number);
    if (rc != 0) return fail(usb_text(rc));
    auto endpoints = interface_endpoints(libusb_get_device(handle_.get()), number);
    return std::shared_ptr<UsbInterface>(
        std::make_shared<LibusbInterface>(handle_, number, std::move(endpoints)));
  }

 private:
  HandlePtr handle_;
};

// Keeps just the data of one enumeration and no libusb object, so a row may go stale; open
// therefore searches a fresh device list for the stored bus number and address.
class LibusbDevice final : public UsbDevice {
 public:
  LibusbDevice(UsbDeviceDescription desc, std::uint8_t bus) : desc_(std::move(desc)), bus_(bus) {}
  const UsbDeviceDescription& description() const override { return desc_; }

  Result<std::unique_ptr<UsbOpenDevice>> open() override {
    auto ctx = libusb_ctx();
    if (!ctx) return fail(ctx.error());
    libusb_device** raw = nullptr;
    const ssize_t count = libusb_get_device_list(*ctx, &raw);
    if (count < 0) return fail(usb_text(static_cast<int>(count)));
    // The 1 also drops the list's reference to each device. The opened one survives that because
    // libusb_open takes its own reference.
    std::unique_ptr<libusb_device*, void (*)(libusb_device**)> list(
        raw, [](libusb_device** l) { libusb_free_device_list(l, 1); });
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device* dev = list.get()[i];
      if (libusb_get_bus_number(dev) != bus_ || libusb_get_device_address(dev) != desc_.address) continue;
      libusb_device_handle* handle = nullptr;
      const int rc = libusb_open(dev, &handle);
      if (rc != 0) return fail(usb_text(rc));
      // libusb_close runs when the last holder lets go, be it the open device, an interface or a
      // bulk writer.
      return std::unique_ptr<UsbOpenDevice>(
          std::make_unique<LibusbOpenDevice>(HandlePtr(handle, libusb_close)));
    }
    // Unplugged (or re-addressed) since it was enumerated.
    return fail(usb_failure_text(UsbFailure::NoDevice));
  }

 private:
  UsbDeviceDescription desc_;
  std::uint8_t bus_;
};

class LibusbBackend final : public UsbBackend {
 public:
  explicit LibusbBackend(fs::path root) : root_(std::move(root)) {}
  // Needs no libusb context: libusb_init is first called from open, so its failure shows up there
  // and not here.
  Result<std::vector<std::shared_ptr<UsbDevice>>> enumerate() override {
    auto scanned = scan_sysfs_usb_devices(root_);
    if (!scanned) return fail(scanned.error());
    std::vector<std::shared_ptr<UsbDevice>> out;
    for (auto& d : *scanned)
      out.push_back(std::make_shared<LibusbDevice>(std::move(d.description), d.bus_number));
    return out;
  }

 private:
  fs::path root_;
};

}  // namespace

std::shared_ptr<UsbBackend> make_libusb_backend(fs::path sysfs_root) {
  return std::make_shared<LibusbBackend>(std::move(sysfs_root));
}

}  // namespace zl
