/*
 * Finds, opens and talks to HID devices, keyed by serial number. init_hid_manager fills the
 * process-wide slot, and get_hid_manager then hands out copies that share the same state. scan_hid
 * refreshes the cached interface list that connect_hid searches, and reads, writes and feature
 * reports work only on a serial that connect_hid has stored. Results often come in two layers: the
 * outer error is a broken lock, the inner one the operation's own.
 */
#include "devices/hid.h"

#include <fmt/format.h>

#include "common/logger.h"

namespace zl {
namespace {

std::unexpected<std::string> lock_failure(const std::string& error) {
  return fail(fmt::format("lock: {}", error));
}

// Both numbers must match, since the generic-desktop page also covers mice and other controls.
bool is_keyboard(const HidDeviceEntry& e) {
  return e.usage_page == HID_KEYBOARD_USAGE_PAGE && e.usage == HID_KEYBOARD_USAGE;
}

std::string buffer_size_text(std::uint64_t size) {
  return fmt::format("Invalid buffer size: {} is more than {} bytes", size, HID_MAX_BUFFER_SIZE);
}

// Runs fn(device) under that device's own lock for an open serial; the
// lookup comes before anything the operation checks itself. The devices
// lock is held only for the lookup: a slow call on one device leaves the
// others' traffic, connects and disconnects free.
template <class T, class Fn>
Result<T> with_open_device(const HidManager& manager, const std::string& serial, Fn&& fn) {
  // The shared pointer is copied out under the lock, so a disconnect during the call removes the
  // entry but cannot close the handle while fn uses it.
  auto found = manager.devices->with([&](HidOpenDevices& open) -> std::shared_ptr<HidOpenDevice> {
    auto it = open.by_serial.find(serial);
    return it == open.by_serial.end() ? nullptr : it->second;
  });
  if (!found) return lock_failure(found.error());
  if (!*found) return fail(fmt::format("设备未连接: {}", serial));
  HidOpenDevice& device = **found;
  // A failure returned by fn is an ordinary value here and passes through unchanged; only a broken
  // device lock takes the lock_failure path.
  auto r = device.lock.with([&](std::monostate&) -> Result<T> { return fn(*device.handle); });
  if (!r) return lock_failure(r.error());
  return std::move(*r);
}

}  // namespace

Guarded<std::optional<HidManager>>& HID_MANAGER() {
  static auto* slot = new Guarded<std::optional<HidManager>>();
  return *slot;
}

void to_json(Json& json, const HidDeviceInfo& info) {
  // Missing strings become null rather than being left out, so the page finds the same keys in
  // every row.
  auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  json = Json::object();
  json["vendor_id"] = info.vendor_id;
  json["product_id"] = info.product_id;
  json["serial_number"] = text(info.serial_number);
  json["manufacturer_string"] = text(info.manufacturer_string);
  json["product_string"] = text(info.product_string);
  json["device_path"] = info.device_path;
}

Status init_hid_manager() {
  auto r = HID_MANAGER().with([](std::optional<HidManager>& slot) -> Status {
    // A repeated call succeeds without touching the library or the devices already open.
    if (slot) return {};
    auto lib = hid_lib();
    if (auto ok = lib->init(); !ok) return fail(fmt::format("HID 初始化失败: {}", ok.error()));
    auto list = lib->enumerate();
    if (!list) return fail(fmt::format("HID 初始化失败: {}", list.error()));
    HidManager manager;
    manager.api = std::make_shared<Guarded<HidApi>>(std::in_place, HidApi{lib, std::move(*list)});
    manager.devices = std::make_shared<Guarded<HidOpenDevices>>();
    // Filled only after both library steps have succeeded, so a failed start leaves the slot empty
    // and a later call can try again.
    slot = std::move(manager);
    return {};
  });
  if (!r) return lock_failure(r.error());
  return *r;
}

Result<HidManager> get_hid_manager() {
  auto r = HID_MANAGER().with([](std::optional<HidManager>& slot) -> Result<HidManager> {
    if (!slot) return fail(HID_MANAGER_MISSING);
    // Copies two shared pointers, not the state behind them: a device connected through one copy
    // is visible through the others.
    return *slot;
  });
  if (!r) return lock_failure(r.error());
  return *r;
}

std::vector<HidDeviceInfo> scan_hid(const std::shared_ptr<Guarded<HidApi>>& api, bool refresh, bool debug) {
  auto rows = api->with([&](HidApi& state) {
    if (refresh) {
      // Cleared before the new listing, so a failed refresh leaves an empty list, and connect_hid
      // finds no new device until a later refresh succeeds.
      state.devices.clear();
      if (auto list = state.lib->enumerate())
        state.devices = std::move(*list);
      else
        log_warn(LOG_TARGET_HID, "HID 刷新设备列表失败: {}", list.error());
    }
    std::vector<HidDeviceInfo> out;
    for (const auto& e : state.devices) {
      // Keyboard interfaces are listed as well, although connect_hid never opens them.
      if (!debug && e.vendor_id != HID_VENDOR_ID) continue;
      // The path is turned into valid UTF-8 for display and may differ from the raw bytes;
      // connect_hid opens the cached e.path instead.
      out.push_back(HidDeviceInfo{e.vendor_id, e.product_id, e.serial_number, e.manufacturer_string,
                                  e.product_string, utf8_lossy(e.path)});
    }
    return out;
  });
  if (!rows) {
    log_error(LOG_TARGET_HID, "HID 扫描 lock 失败: {}", rows.error());
    // The return type has no room for an error, so to the caller a broken lock looks like no
    // devices; only the log tells them apart.
    return {};
  }
  return std::move(*rows);
}

Result<std::string> connect_hid(const HidManager& manager, const std::string& serial) {
  // An entry whose device has gone away since is dropped and opened anew,
  // so a replugged device works again without a disconnect first.
  auto held = manager.devices->with([&](HidOpenDevices& open) {
    // Three outcomes: no entry goes on to open, a present device is reused, and a vanished one is
    // erased first. The check does not take the device's own lock, so a slow read there cannot
    // delay it.
    auto it = open.by_serial.find(serial);
    if (it == open.by_serial.end()) return false;
    if (it->second->handle->present()) return true;
    open.by_serial.erase(it);
    return false;
  });
  if (!held) return lock_failure(held.error());
  if (*held) return serial;

  auto opened = manager.api->with([&](HidApi& state) -> Result<std::unique_ptr<HidDevice>> {
    // Several interfaces can share one serial, and the first suitable one in list order wins. If
    // the keyboard interface of a device comes first and its vendor interface second, the second
    // is opened. A failure to open ends the search without trying later matches.
    for (const auto& e : state.devices) {
      if (!e.serial_number || *e.serial_number != serial) continue;
      if (e.vendor_id != HID_VENDOR_ID || is_keyboard(e)) continue;
      auto device = state.lib->open_path(e.path);
      if (!device) return fail(fmt::format("打开 HID 设备失败: {}", device.error()));
      return std::move(*device);
    }
    return fail(fmt::format("未找到序列号为 {} 的 HID 设备", serial));
  });
  if (!opened) return lock_failure(opened.error());
  if (!*opened) return fail(opened->error());

  auto device = std::make_shared<HidOpenDevice>(std::move(**opened));
  // The devices lock was free during the open, so another connect may have stored the same serial
  // meanwhile. This assignment replaces that entry, whose handle closes once its last user lets
  // go.
  auto stored =
      manager.devices->with([&](HidOpenDevices& open) { open.by_serial[serial] = std::move(device); });
  // A broken lock leaves the new handle here, closed on the way out.
  if (!stored) return lock_failure(stored.error());
  return serial;
}

Result<std::size_t> write_hid(const HidManager& manager, const std::string& serial,
                              std::span<const std::uint8_t> data) {
  return with_open_device<std::size_t>(manager, serial, [&](HidDevice& device) -> Result<std::size_t> {
    if (data.empty()) return fail(std::string("HID 写入失败: Invalid data: size can not be 0"));
    auto n = device.write(data);
    if (!n) return fail(fmt::format("HID 写入失败: {}", n.error()));
    // The library's count is returned as it is; unlike send_hid_feature_report, a short count is
    // no error here.
    return *n;
  });
}

std::vector<HidGroupWrite> write_hid_groups(
    const HidManager& manager, const std::string& serial,
    std::span<const std::vector<std::span<const std::uint8_t>>> groups) {
  // One result per group at the same index. An empty group keeps its starting state: nothing
  // written and no error.
  std::vector<HidGroupWrite> out(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (const auto& report : groups[g]) {
      // The device's lock is taken anew for each report, so another caller's traffic may fall
      // between two reports of a group. If the second of three reports fails, the group ends with
      // written 1 and that error, and the third is not sent.
      auto n = write_hid(manager, serial, report);
      if (!n) {
        out[g].error = n.error();
        break;
      }
      ++out[g].written;
    }
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_hid(const HidManager& manager, const std::string& serial,
                                           std::uint64_t buf_size, std::int32_t timeout_ms) {
  using Bytes = std::vector<std::uint8_t>;
  return with_open_device<Bytes>(manager, serial, [&](HidDevice& device) -> Result<Bytes> {
    // Checked before the allocation, so an oversized request costs no memory; 65536 bytes is still
    // accepted and 65537 is refused.
    if (buf_size > HID_MAX_BUFFER_SIZE)
      return fail(fmt::format("HID 读取失败: {}", buffer_size_text(buf_size)));
    // Both -1 and 60000 become 5000, while 200 and 0 pass unchanged.
    const int wait =
        (timeout_ms < 0 || timeout_ms > HID_MAX_READ_TIMEOUT_MS) ? HID_MAX_READ_TIMEOUT_MS : timeout_ms;
    Bytes buffer(static_cast<std::size_t>(buf_size), 0);
    auto n = device.read_timeout(buffer, wait);
    if (!n) return fail(fmt::format("HID 读取失败: {}", n.error()));
    // Cuts the buffer to the bytes received; the min keeps a larger count from growing it with
    // zeros. A count of zero gives an empty result, not an error.
    buffer.resize(std::min<std::size_t>(*n, buffer.size()));
    return buffer;
  });
}

Result<std::vector<std::uint8_t>> get_hid_feature_report(const HidManager& manager, const std::string& serial,
                                                         std::uint8_t report_id, std::uint64_t buf_size) {
  using Bytes = std::vector<std::uint8_t>;
  return with_open_device<Bytes>(manager, serial, [&](HidDevice& device) -> Result<Bytes> {
    if (buf_size > HID_MAX_BUFFER_SIZE)
      return fail(fmt::format("获取 HID 特性报告失败: {}", buffer_size_text(buf_size)));
    // Every byte starts as the report id, which puts the id in the first byte handed to the
    // library. A size of 0 leaves no byte to carry it.
    Bytes buffer(static_cast<std::size_t>(buf_size), report_id);
    auto n = device.get_feature_report(buffer);
    if (!n) return fail(fmt::format("获取 HID 特性报告失败: {}", n.error()));
    buffer.resize(std::min<std::size_t>(*n, buffer.size()));
    return buffer;
  });
}

Status send_hid_feature_report(const HidManager& manager, const std::string& serial,
                               std::span<const std::uint8_t> data) {
  // The bool only fills the helper's value type; callers see success or the error text.
  auto r = with_open_device<bool>(manager, serial, [&](HidDevice& device) -> Result<bool> {
    if (data.empty()) return fail(std::string("发送 HID 特性报告失败: Invalid data: size can not be 0"));
    auto n = device.send_feature_report(data);
    if (!n) return fail(fmt::format("发送 HID 特性报告失败: {}", n.error()));
    // A feature report counts as sent only when the whole of it went out.
    if (*n != data.size())
      return fail(fmt::format("发送 HID 特性报告失败: Failed to send all data: only sent {} out of {} bytes",
                              *n, data.size()));
    return true;
  });
  if (!r) return fail(r.error());
  return {};
}

Status disconnect_hid(const HidManager& manager, const std::string& serial) {
  auto r = manager.devices->with([&](HidOpenDevices& open) -> Status {
    auto it = open.by_serial.find(serial);
    // A second disconnect for the same serial therefore fails as not connected.
    if (it == open.by_serial.end()) return fail(fmt::format("设备未连接: {}", serial));
    open.by_serial.erase(it);  // closes the handle, once a call under way on it has ended
    return {};
  });
  if (!r) return lock_failure(r.error());
  return *r;
}

// Managers copied out earlier keep their own state alive, so their devices close only when those
// copies go too.
void reset_hid_for_test() { HID_MANAGER().reset_for_test(); }

}  // namespace zl
