// The WinUSB device code over a USB layer whose every answer comes from the
// input: the enumerated devices (instance paths, drivers, ids, strings as a
// device and sysfs can give them), and the outcome of each open, claim,
// endpoint, write and halt clearing, through discovery, connect with its
// readiness probe, writes with their recovery, and disconnect. Pauses pass
// on a clock that does not sleep.
#include <cstdlib>

#include "devices/winusb.h"
#include "fuzz_input.h"

namespace {

using zl::fuzz::Input;

// Time starts at zero and moves only when someone sleeps, so a wait or a timeout passes at once
// and both clocks stay in step.
class NoSleepClock final : public zl::Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(t_);
  }
  std::chrono::system_clock::time_point system_now() const override {
    // The system clock's own duration may be coarser than nanoseconds, which makes the explicit
    // cast necessary.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(t_));
  }
  void sleep_for(std::chrono::nanoseconds d) override { t_ += d; }

 private:
  std::chrono::nanoseconds t_{0};
};

// Most answers succeed, so the input reaches the later steps.
std::optional<zl::UsbIoError> failure(Input& in) {
  // Half of the byte values mean success, and so does the zero of an exhausted input: once the
  // bytes run out, every remaining step succeeds. A success costs one byte, while a failure with a
  // text reads more.
  const std::uint8_t kind = in.u8();
  if (kind < 0x80) return std::nullopt;
  if (kind == 0xFF) return zl::UsbIoError{zl::UsbIoErrorKind::Other, std::string(in.text())};
  if (kind == 0xFE)
    return zl::UsbIoError{zl::UsbIoErrorKind::Other, zl::usb_short_write_text(in.u32(), in.u32())};
  // Values 0x80 to 0xFD are folded onto the range from 0 to Other, so the cast cannot go past
  // Other.
  return zl::usb_failure_error(
      static_cast<zl::UsbFailure>(kind % (static_cast<int>(zl::UsbFailure::Other) + 1)));
}

class InputEndpoint final : public zl::UsbBulkOut {
 public:
  InputEndpoint(Input& in, std::uint8_t address) : in_(in), address_(address) {}
  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return 512; }
  std::expected<void, zl::UsbIoError> write_all(std::span<const std::uint8_t>,
                                                const zl::UsbWriterConfig&) override {
    // The bytes and the configuration are ignored. Success stands for the whole buffer written; a
    // partial write can only be told through the error. The error is passed on whole here, while
    // the other calls keep just its text.
    if (auto f = failure(in_)) return std::unexpected(*f);
    return {};
  }
  zl::Status clear_halt() override {
    if (auto f = failure(in_)) return zl::fail(f->text);
    return {};
  }

 private:
  Input& in_;
  std::uint8_t address_;
};

class InputInterface final : public zl::UsbInterface {
 public:
  InputInterface(Input& in, std::uint8_t number) : in_(in), number_(number) {}
  std::uint8_t number() const override { return number_; }
  // The endpoint number is taken as given and handed back by address(), without a check against
  // any descriptor.
  zl::Result<std::unique_ptr<zl::UsbBulkOut>> open_bulk_out(std::uint8_t endpoint) override {
    if (auto f = failure(in_)) return zl::fail(f->text);
    return std::unique_ptr<zl::UsbBulkOut>(std::make_unique<InputEndpoint>(in_, endpoint));
  }

 private:
  Input& in_;
  std::uint8_t number_;
};

class InputOpenDevice final : public zl::UsbOpenDevice {
 public:
  explicit InputOpenDevice(Input& in) : in_(in) {}
  zl::Result<std::shared_ptr<zl::UsbInterface>> claim_interface(std::uint8_t number) override {
    if (auto f = failure(in_)) return zl::fail(f->text);
    return std::shared_ptr<zl::UsbInterface>(std::make_shared<InputInterface>(in_, number));
  }

 private:
  Input& in_;
};

class InputDevice final : public zl::UsbDevice {
 public:
  // The description is owned here, so the reference that description() returns lives as long as
  // the device.
  InputDevice(Input& in, zl::UsbDeviceDescription d) : in_(in), description_(std::move(d)) {}
  const zl::UsbDeviceDescription& description() const override { return description_; }
  zl::Result<std::unique_ptr<zl::UsbOpenDevice>> open() override {
    if (auto f = failure(in_)) return zl::fail(f->text);
    return std::unique_ptr<zl::UsbOpenDevice>(std::make_unique<InputOpenDevice>(in_));
  }

 private:
  Input& in_;
  zl::UsbDeviceDescription description_;
};

std::optional<std::string> opt_text(Input& in) {
  // An absent string costs one byte. A present but empty string is a different answer from an
  // absent one, and both can occur.
  if (!in.flag()) return std::nullopt;
  return std::string(in.text());
}

class InputBackend final : public zl::UsbBackend {
 public:
  explicit InputBackend(Input& in) : in_(in) {}
  zl::Result<std::vector<std::shared_ptr<zl::UsbDevice>>> enumerate() override {
    if (in_.u8() == 0xFF) return zl::fail(std::string(in_.text()));
    std::vector<std::shared_ptr<zl::UsbDevice>> out;
    // Zero to five devices. The fields are read in the order below, which the seeds repeat.
    for (int n = in_.u8() % 6; n > 0; --n) {
      zl::UsbDeviceDescription d;
      d.vendor_id = in_.u16();
      d.product_id = in_.u16();
      d.address = in_.u8();
      d.manufacturer = opt_text(in_);
      d.product = opt_text(in_);
      d.serial_number = opt_text(in_);
      // The layer's own instance path from the serial, or one as given.
      d.instance_path = in_.flag()
                            ? zl::usb_instance_path(d.vendor_id, d.product_id, d.serial_number, in_.text())
                            : std::string(in_.text());
      // A set flag gives the winusb driver; a clear one leads to a second flag for another driver
      // name or none at all.
      d.driver = in_.flag() ? std::optional<std::string>("winusb") : opt_text(in_);
      // The path is recorded before the description is moved away on the next line. The list is
      // never cleared, so paths from earlier enumerations can still be picked, and repeated
      // enumerations add duplicates.
      devices_.push_back(d.instance_path);
      out.push_back(std::make_shared<InputDevice>(in_, std::move(d)));
    }
    return out;
  }
  // A key the input picks: one of the enumerated paths, or its own text.
  std::string key() {
    // With two recorded paths, 0 and 1 pick one of them and 2 to 255 read a text. Before any
    // device is recorded, every value reads a text.
    const std::uint8_t pick = in_.u8();
    if (pick < devices_.size()) return devices_[pick];
    return std::string(in_.text());
  }

 private:
  Input& in_;
  std::vector<std::string> devices_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The clock is handed over by address and is not taken back at the end, so it has to outlive the
  // call.
  static NoSleepClock clock;
  Input in(data, size);
  zl::reset_winusb_for_test();
  zl::set_winusb_clock(&clock);
  // Kept under its own type, because the operations call key(), which is no part of the backend
  // interface.
  auto backend = std::make_shared<InputBackend>(in);
  zl::set_usb_backend(backend);

  // Listing first fills the recorded paths, so the keys picked in the loop can name devices that
  // were enumerated.
  if (auto rows = zl::list_winusb_devices()) {
    zl::Json json = zl::Json::array();
    for (const auto& row : *rows) json.push_back(zl::Json(row));
    (void)zl::to_json_text(json);
  }
  while (!in.empty()) {
    const std::uint8_t op = in.u8();
    switch (op % 5) {
      case 0:
        (void)zl::connect_winusb_device(backend->key());
        break;
      case 1: {
        // Key, endpoint and bytes are read in separate statements, which fixes their order in the
        // input; as arguments of one call their order would be open.
        const std::string key = backend->key();
        const std::uint8_t endpoint = in.flag() ? zl::DEFAULT_OUT_ENDPOINT : in.u8();
        const std::string_view bytes = in.text();
        auto w = zl::write_with_recovery(key, endpoint,
                                         {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                                         zl::COMMAND_WRITE_LIMIT);
        // A write that reports success must account for every byte, also after a recovery.
        if (w && w->bytes != bytes.size()) std::abort();
        break;
      }
      case 2:
        (void)zl::disconnect_winusb_device(backend->key());
        break;
      case 3:
        (void)zl::list_winusb_devices();
        break;
      default:
        (void)zl::normalize_device_key(in.text());
        (void)zl::uppercase_device_key(in.text());
        break;
    }
  }
  (void)zl::release_handles_for_exit();
  // Devices and handles refer to the local input, so the state is reset and the backend dropped
  // before it goes out of scope.
  zl::reset_winusb_for_test();
  zl::set_usb_backend(nullptr);
  return 0;
}
