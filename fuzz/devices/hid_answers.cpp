// The HID device code over a library whose every answer comes from the
// input: the interface list (paths, ids, strings, usages) and, for each
// operation the input asks for, the byte counts, report bytes and errors an
// open device gives back, including counts larger than the buffer.
#include <cstdlib>

#include "devices/hid.h"
#include "fuzz_input.h"

namespace {

using zl::fuzz::Input;

// A count or a failure, as the library reports it.
zl::Result<std::size_t> answer(Input& in) {
  // An exhausted input reads as zeros, so the byte is then 0 and the call fails with nothing after
  // the prefix. One byte value in four fails.
  const std::uint8_t kind = in.u8();
  if (kind % 4 == 0) return zl::fail("hidapi error: " + std::string(in.text()));
  // The count is not tied to any buffer: up to 4294967295 can be reported for a read into a few
  // bytes.
  return static_cast<std::size_t>(in.u32());
}

// Holds a reference to the target's input, so it must not be used once that input is gone. Calls
// draw on one shared stream, so their order decides which bytes answer which call.
class InputDevice final : public zl::HidDevice {
 public:
  explicit InputDevice(Input& in) : in_(in) {}
  zl::Result<std::size_t> write(std::span<const std::uint8_t>) override { return answer(in_); }
  zl::Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int) override { return fill(buffer); }
  zl::Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override { return fill(buffer); }
  zl::Result<std::size_t> send_feature_report(std::span<const std::uint8_t>) override { return answer(in_); }
  bool present() const override { return in_.flag(); }

 private:
  zl::Result<std::size_t> fill(std::span<std::uint8_t> buffer) {
    // The report bytes come first in the input, then the answer. The copy is cut to the buffer but
    // the count is not: three bytes can be stored and 100000 reported.
    const std::string_view bytes = in_.text();
    std::copy_n(bytes.begin(), std::min(bytes.size(), buffer.size()), buffer.begin());
    return answer(in_);
  }
  Input& in_;
};

class InputLib final : public zl::HidLib {
 public:
  explicit InputLib(Input& in) : in_(in) {}
  zl::Status init() override {
    // Only 0xFF fails, here and in enumerate, so nearly every input gets past the start.
    if (in_.u8() == 0xFF) return zl::fail(zl::HID_INIT_FAILED_TEXT);
    return {};
  }
  zl::Result<std::vector<zl::HidDeviceEntry>> enumerate() override {
    if (in_.u8() == 0xFF) return zl::fail("hidapi error: " + std::string(in_.text()));
    std::vector<zl::HidDeviceEntry> out(in_.u8() % 8);
    for (auto& e : out) {
      e.path = in_.text();
      // A set flag takes the known vendor id and reads nothing more; a clear one costs two further
      // bytes. A seed has to follow the same branches.
      e.vendor_id = in_.flag() ? zl::HID_VENDOR_ID : in_.u16();
      e.product_id = in_.u16();
      if (in_.flag()) e.serial_number = std::string(in_.text());
      if (in_.flag()) e.manufacturer_string = std::string(in_.text());
      if (in_.flag()) e.product_string = std::string(in_.text());
      e.usage_page = in_.u16();
      e.usage = in_.u16();
      // The cast lets negative numbers through: 0xFFFFFFFF becomes -1.
      e.interface_number = static_cast<int>(in_.u32());
    }
    return out;
  }
  zl::Result<std::unique_ptr<zl::HidDevice>> open_path(const std::string&) override {
    if (in_.u8() % 4 == 0) return zl::fail("hidapi error: " + std::string(in_.text()));
    return std::unique_ptr<zl::HidDevice>(std::make_unique<InputDevice>(in_));
  }

 private:
  Input& in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  zl::reset_hid_for_test();
  zl::set_hid_lib(std::make_shared<InputLib>(in));
  if (zl::init_hid_manager()) {
    if (auto manager = zl::get_hid_manager()) {
      zl::Json rows = zl::Json::array();
      for (bool debug : {false, true})
        for (const auto& row : zl::scan_hid(manager->api, in.flag(), debug)) rows.push_back(zl::Json(row));
      (void)zl::to_json_text(rows);
      std::string serial(in.text());
      // Each round reads at least the operation byte, so the loop ends with the input.
      while (!in.empty()) {
        const std::uint8_t op = in.u8();
        switch (op % 7) {
          case 0:
            // The new serial stays in use for the later operations, even when this connect fails.
            serial = in.text();
            (void)zl::connect_hid(*manager, serial);
            break;
          case 1: {
            const std::string_view bytes = in.text();
            (void)zl::write_hid(*manager, serial,
                                {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            break;
          }
          case 2: {
            const std::uint64_t wanted = in.u16();
            auto got = zl::read_hid(*manager, serial, wanted, static_cast<std::int32_t>(in.u32()));
            // Whatever count the library claimed, a caller must not get more bytes than it asked
            // for.
            if (got && got->size() > wanted) std::abort();
            break;
          }
          case 3: {
            const std::uint8_t report = in.u8();
            // The range reaches twice the limit, less one, so sizes the device code should turn
            // down are tried as well.
            const std::uint64_t wanted = in.u32() % (2 * zl::HID_MAX_BUFFER_SIZE);
            auto got = zl::get_hid_feature_report(*manager, serial, report, wanted);
            if (got && got->size() > wanted) std::abort();
            break;
          }
          case 4: {
            const std::string_view bytes = in.text();
            (void)zl::send_hid_feature_report(
                *manager, serial, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
            break;
          }
          case 5:
            (void)zl::disconnect_hid(*manager, serial);
            break;
          default:
            (void)zl::scan_hid(manager->api, true, in.flag());
            break;
        }
      }
    }
  }
  // The library object refers to the local input, so it is taken out of use before that input goes
  // out of scope.
  zl::reset_hid_for_test();
  zl::set_hid_lib(nullptr);
  return 0;
}
