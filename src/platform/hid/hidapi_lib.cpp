// The production HID layer: hidapi over hidraw. Also holds the process-wide
// layer slot.
#include <hidapi/hidapi.h>
#include <sys/stat.h>

#include <atomic>
#include <cwchar>
#include <mutex>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/hid/hid_lib.h"

namespace zl {
namespace {

// wchar_t is UTF-32 here; a code unit that is no scalar value makes the
// whole string unconvertible, as the library's callers expect.
std::optional<std::string> wide_to_utf8(const wchar_t* text) {
  if (!text) return std::nullopt;
  std::string out;
  for (const wchar_t* p = text; *p; ++p) {
    const auto c = static_cast<std::uint32_t>(*p);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

std::string error_text(hid_device* device) {
  auto text = wide_to_utf8(hid_error(device));
  if (!text) return HID_NO_ERROR_MESSAGE_TEXT;
  return fmt::format("hidapi error: {}", *text);
}

// Identity of a device node: a replugged device gets a new node even when
// it reuses the name.
struct NodeId {
  dev_t rdev = 0;
  ino_t ino = 0;
  bool operator==(const NodeId&) const = default;
};

std::optional<NodeId> node_id(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return NodeId{st.st_rdev, st.st_ino};
}

struct HidCloser {
  void operator()(hid_device* d) const { hid_close(d); }
};

class HidapiDevice final : public HidDevice {
 public:
  HidapiDevice(hid_device* device, std::string path)
      : device_(device), path_(std::move(path)), node_(node_id(path_)) {}

  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    return count(hid_write(device_.get(), data.data(), data.size()));
  }
  Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return count(hid_read_timeout(device_.get(), buffer.data(), buffer.size(), timeout_ms));
  }
  Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
    return count(hid_get_feature_report(device_.get(), buffer.data(), buffer.size()));
  }
  Result<std::size_t> send_feature_report(std::span<const std::uint8_t> data) override {
    return count(hid_send_feature_report(device_.get(), data.data(), data.size()));
  }
  bool present() const override {
    if (!node_) return true;  // nothing to compare with: trust the handle
    return node_id(path_) == node_;
  }

 private:
  Result<std::size_t> count(int n) {
    if (n < 0) return fail(error_text(device_.get()));
    return static_cast<std::size_t>(n);
  }

  std::unique_ptr<hid_device, HidCloser> device_;
  std::string path_;
  std::optional<NodeId> node_;
};

class HidapiLib final : public HidLib {
 public:
  Status init() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialised_) return {};
    if (hid_init() != 0) return fail(HID_INIT_FAILED_TEXT);
    initialised_ = true;
    return {};
  }

  Result<std::vector<HidDeviceEntry>> enumerate() override {
    std::vector<HidDeviceEntry> out;
    // No list is how the library says "no device" as well as "failed";
    // either way there is nothing to show.
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
      HidDeviceEntry e;
      e.path = d->path ? d->path : "";
      e.vendor_id = d->vendor_id;
      e.product_id = d->product_id;
      e.serial_number = wide_to_utf8(d->serial_number);
      e.manufacturer_string = wide_to_utf8(d->manufacturer_string);
      e.product_string = wide_to_utf8(d->product_string);
      e.usage_page = d->usage_page;
      e.usage = d->usage;
      e.interface_number = d->interface_number;
      out.push_back(std::move(e));
    }
    hid_free_enumeration(list);
    return out;
  }

  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override {
    hid_device* device = hid_open_path(path.c_str());
    if (!device) return fail(error_text(nullptr));
    return std::unique_ptr<HidDevice>(std::make_unique<HidapiDevice>(device, path));
  }

 private:
  std::mutex mutex_;
  bool initialised_ = false;
};

struct LibSlot {
  std::mutex mutex;
  std::shared_ptr<HidLib> lib;
};

LibSlot& lib_slot() {
  static auto* slot = new LibSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<HidLib> make_hidapi_lib() {
  // One library state per process, whoever asks.
  static auto* lib = new std::shared_ptr<HidLib>(std::make_shared<HidapiLib>());
  return *lib;
}

void set_hid_lib(std::shared_ptr<HidLib> lib) {
  LibSlot& slot = lib_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  slot.lib = std::move(lib);
}

std::shared_ptr<HidLib> hid_lib() {
  LibSlot& slot = lib_slot();
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.lib) slot.lib = make_hidapi_lib();
  return slot.lib;
}

}  // namespace zl
