/*
 * Finds USB devices bound to the WinUSB driver, keeps their claimed interfaces in one process-wide
 * manager and writes to them over bulk OUT. Connecting enumerates, claims an interface, stores the
 * handle and then probes it by writing through the same path as normal data. Writes look the
 * handle up by its normalised key and hold that handle's write lock during the transfer; the
 * recovery layer above retries, clears halts and reconnects according to the error text. The
 * manager's lock covers bookkeeping, not device I/O, so removed handles are moved out and dropped
 * after it is released. Long waits are sliced and end early on a stop request.
 */
#include "devices/winusb.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/text.h"

namespace zl {

std::atomic<bool>& WINUSB_EXITING() {
  // Once set, this makes each winusb_pause return false, which ends the retry loops below at their
  // next wait.
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

using std::chrono::milliseconds;

std::string lock_failure(const std::string& poison) { return "lock: " + poison; }

bool contains(std::string_view text, std::string_view phrase) {
  return text.find(phrase) != std::string_view::npos;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(), [&](std::string_view p) { return contains(text, p); });
}

// Keys are trimmed and normalised the same way on every public entry that takes free text.
// get_device_handle, release_device_handle and write_bulk_out expect a key that is already in this
// form.
std::string trimmed_key(std::string_view text) { return normalize_device_key(trim_unicode_whitespace(text)); }

bool is_winusb_driver(const std::optional<std::string>& driver) {
  // A device without a known driver counts as not WinUSB.
  return driver && driver->size() == 6 && ascii_iequals(*driver, "winusb");
}

// ---- time ----

std::atomic<Clock*> g_clock{nullptr};
std::atomic<std::int64_t> g_slice_ns{std::chrono::nanoseconds(WINUSB_PAUSE_SLICE).count()};

Clock& winusb_clock() {
  Clock* c = g_clock.load();
  return c ? *c : real_clock();
}

// A null stop means that the caller has no flag of its own; the process-wide exit flag still
// applies.
bool stopped(const std::atomic<bool>* stop) { return WINUSB_EXITING().load() || (stop && stop->load()); }

// ---- failure tags ----

struct FailureTags {
  std::mutex mutex;  // a holder cannot fail inside: poisoning does not arise
  std::optional<std::unordered_map<std::string, std::string>> map;
};

FailureTags& failure_tags() {
  static FailureTags* tags = new FailureTags();
  return *tags;
}

// Lets successful writes skip the mutex and the map lookup while no failure is recorded.
std::atomic<bool> WRITE_FAILURE_TAGS_USED{false};

// ---- discovery helpers ----

// Product texts that Windows shows for devices without a proper name.
std::optional<std::string> clean_product(const std::optional<std::string>& product) {
  const std::string text = product.value_or(std::string());
  const std::string_view t = trim_unicode_whitespace(text);
  // A text with a percent sign is taken for an unfilled placeholder. The tests use the trimmed
  // view, but an accepted text is returned with its original spacing.
  if (t.empty() || ascii_iequals(t, "unknown") || contains(t, "%")) return std::nullopt;
  return text;
}

// Full Unicode upper-casing matters here only where it yields ASCII "VID_"
// or "PID_": the dotless i (U+0131) is the one lower-case letter that turns
// into an ASCII I.
std::string upper_for_id_test(std::string_view text) {
  std::string upper = ascii_upper(text);
  std::string out;
  out.reserve(upper.size());
  for (std::size_t i = 0; i < upper.size(); ++i) {
    // U+0131 is the two bytes C4 B1 in UTF-8. One 'I' replaces both, and the extra increment skips
    // the second byte.
    if (static_cast<unsigned char>(upper[i]) == 0xC4 && i + 1 < upper.size() &&
        static_cast<unsigned char>(upper[i + 1]) == 0xB1) {
      out.push_back('I');
      ++i;
    } else {
      out.push_back(upper[i]);
    }
  }
  return out;
}

std::optional<std::string> serial_from_instance_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is closed like the others.
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '\\' || path[i] == '/') {
      pieces.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  // Searches from the end, where the instance part stands: "USB\VID_1A2B&PID_3C4D\ABC123" gives
  // "ABC123". Blank pieces are skipped, so a trailing separator does no harm.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    if (is_blank(*it)) continue;
    std::string_view s = trim_unicode_whitespace(*it);
    if (auto mi = s.find("&MI_"); mi != std::string_view::npos) s = s.substr(0, mi);
    s = trim_unicode_whitespace(s);
    // The first non-blank piece decides. If nothing is left of it, or it holds a vendor or product
    // id, there is no serial and earlier pieces are not tried.
    if (s.empty()) return std::nullopt;
    const std::string upper = upper_for_id_test(s);
    if (upper.starts_with("VID_") || upper.starts_with("PID_") || contains(upper, "VID_"))
      return std::nullopt;
    return std::string(s);
  }
  return std::nullopt;
}

// Drops removed handles after the manager's lock is released: the last
// reference releases the interface, which is device I/O.
using DroppedHandles = std::vector<std::shared_ptr<WinUsbHandle>>;

// The caller must hold the manager's lock and keep the dropped list alive beyond it. The
// remembered keys stay untouched, because the wake path still needs them after a release for
// sleep.
std::size_t empty_manager(WinUsbManager& m, DroppedHandles& dropped) {
  const std::size_t count = m.handles.size();
  for (auto& [key, handle] : m.handles) dropped.push_back(std::move(handle));
  m.handles.clear();
  m.open_info.clear();
  m.claimed_keys.clear();
  return count;
}

}  // namespace

// ---- device key ----

std::string normalize_device_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\\', start);
    std::string_view piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Cuts the interface suffix from each segment and keeps the separators:
    // "USB\VID_1A2B&PID_3C4D&MI_00\7" becomes "USB\VID_1A2B&PID_3C4D\7". Paths that differ just in
    // that suffix therefore share one key.
    if (auto mi = piece.find("&MI_"); mi != std::string_view::npos) piece = piece.substr(0, mi);
    out.append(piece);
    if (end == std::string_view::npos) break;
    out.push_back('\\');
    start = end + 1;
  }
  return out;
}

// For comparing with enumerated paths. The manager's own maps are keyed by the normalised text in
// its given case.
std::string uppercase_device_key(std::string_view text) { return ascii_upper(trimmed_key(text)); }

// ---- manager ----

Guarded<std::optional<WinUsbManager>>& WINUSB_MANAGER() {
  static auto* manager = new Guarded<std::optional<WinUsbManager>>();  // never destroyed
  return *manager;
}

Status init_winusb_manager() {
  auto r = WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) {
    // Leaves an existing manager alone, so connect and write can call this each time without
    // losing handles.
    if (!m) m.emplace();
  });
  if (!r) return fail(lock_failure(r.error()));
  return {};
}

Result<std::shared_ptr<WinUsbHandle>> get_device_handle(std::string_view key) {
  auto r =
      WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> Result<std::shared_ptr<WinUsbHandle>> {
        if (!m) return fail(WINUSB_MANAGER_MISSING);
        auto it = m->handles.find(std::string(key));
        if (it == m->handles.end()) return fail(fmt::format("设备未连接: {}", key));
        // Hands out a shared reference. A write in progress keeps the interface open even if the
        // key is removed from the manager meanwhile.
        return it->second;
      });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

void release_device_handle(std::string_view key) {
  // Declared outside the lambda so that the last reference goes after the manager's lock is
  // released. The remembered keys are kept, unlike in disconnect_winusb_device.
  std::shared_ptr<WinUsbHandle> dropped;
  (void)WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) {
    if (!m) return;
    const std::string k(key);
    m->claimed_keys.erase(k);
    m->open_info.erase(k);
    if (auto it = m->handles.find(k); it != m->handles.end()) {
      dropped = std::move(it->second);
      m->handles.erase(it);
    }
  });
}

// ---- discovery ----

void to_json(Json& json, const WinUsbDeviceInfo& info) {
  // Missing strings become JSON null, so each field is present in the object.
  auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  json = Json::object();
  json["vendor_id"] = info.vendor_id;
  json["product_id"] = info.product_id;
  json["bus_number"] = info.bus_number;
  json["address"] = info.address;
  json["product_string"] = text(info.product_string);
  json["manufacturer_string"] = text(info.manufacturer_string);
  json["serial_number"] = text(info.serial_number);
  json["device_path"] = info.device_path;
}

Result<std::vector<WinUsbDeviceInfo>> list_winusb_devices() {
  auto devices = usb_backend()->enumerate();
  if (!devices) return fail(fmt::format("{} 枚举失败: {}", USB_HOST_LAYER_NAME, devices.error()));

  // A copy taken under the lock, so that the rows can be built without it. Upper-case keys let
  // stored and enumerated paths match despite different case.
  std::unordered_map<std::string, DeviceOpenInfo> held;
  (void)WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) {
    if (!m) return;
    for (const auto& [key, info] : m->open_info) held.emplace(uppercase_device_key(key), info);
  });

  std::vector<WinUsbDeviceInfo> rows;
  for (const auto& device : *devices) {
    const UsbDeviceDescription& d = device->description();
    if (!is_winusb_driver(d.driver)) continue;
    WinUsbDeviceInfo row;
    row.device_path = normalize_device_key(d.instance_path);
    if (row.device_path.empty()) continue;
    // A connected device reports the bus number and address recorded when it was opened, not those
    // of the current enumeration.
    if (auto it = held.find(uppercase_device_key(row.device_path)); it != held.end()) {
      row.bus_number = it->second.bus_number;
      row.address = it->second.address;
    } else {
      row.bus_number = 0;
      row.address = d.address;
    }
    row.vendor_id = d.vendor_id;
    row.product_id = d.product_id;
    row.product_string = clean_product(d.product);
    row.manufacturer_string = d.manufacturer;
    // The descriptor's serial wins; the instance path is a fallback and may give none.
    row.serial_number = d.serial_number ? d.serial_number : serial_from_instance_path(d.instance_path);
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- connect ----

BrightnessPacket brightness_packet(std::uint32_t percent) {
  BrightnessPacket p{0xD0, 0xC0, 0xC0, 0xA1, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Stores the value least significant byte first in bytes 8 to 11: 50 gives 32 00 00 00, and 300
  // gives 2C 01 00 00. The value is not limited to 100 here.
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(percent >> (8 * i));
  return p;
}

Result<ClaimedDevice> open_and_claim_device(UsbDevice& device, const std::atomic<bool>* stop) {
  std::string last;
  std::shared_ptr<UsbInterface> claimed;
  bool interrupted = false;
  // Up to three opens, with pauses of 50, 90 and 130 ms after failed ones. Each successful open
  // tries interface numbers 0 to 3 and keeps the first that can be claimed.
  for (int a = 0; a < 3 && !claimed && !interrupted; ++a) {
    auto opened = device.open();
    if (!opened) {
      last = opened.error();
      interrupted = !winusb_pause(milliseconds(40 * a + 50), stop);
      continue;
    }
    std::optional<std::string> last_claim;
    for (std::uint8_t n = 0; n < 4 && !claimed && !interrupted; ++n) {
      for (int t = 0; t < 5; ++t) {
        auto c = (*opened)->claim_interface(n);
        if (c) {
          claimed = std::move(*c);
          break;
        }
        last_claim = c.error();
        const std::string lower = ascii_lower(c.error());
        const bool denied = contains_any(lower, {"error 5", "access denied", "access is denied"});
        // Just an access denial is worth waiting for, as another holder may let go. Other errors
        // move on to the next interface number at once. Five denials cost pauses of 60, 140, 220
        // and 300 ms, 720 ms per interface.
        if (!denied || t >= 4) break;
        if (!winusb_pause(milliseconds(80 * t + 60), stop)) {
          // The break leaves the innermost loop alone; this flag makes the two outer loops end as
          // well.
          interrupted = true;
          break;
        }
      }
    }
    if (!claimed) last = fmt::format("声明 WinUSB 接口失败: {}", last_claim.value_or("unknown"));
    // The open device closes here; a claimed interface keeps it open.
  }
  if (!claimed) return fail(fmt::format("打开设备失败: {}", last.empty() ? std::string("unknown") : last));

  const UsbDeviceDescription& d = device.description();
  const std::string key = trimmed_key(d.instance_path);
  // A reconnect during write recovery is already told by its warning.
  log_at(has_write_failure(key) ? LogLevel::Debug : LogLevel::Info, LOG_TARGET_WINUSB,
         "{} 已打开 {} (VID={:#06x} PID={:#06x} addr={})", USB_HOST_LAYER_NAME, key, d.vendor_id,
         d.product_id, d.address);
  return ClaimedDevice{std::move(claimed), DeviceOpenInfo{0, d.address}};
}

Status probe_bulk_out_ready(std::string_view key, const std::atomic<bool>* stop) {
  std::string last = "Bulk OUT 未就绪";
  const BrightnessPacket packet = brightness_packet(PROBE_BRIGHTNESS);
  // At most 16 writes. The pauses before the second to the last grow from 200 to 1320 ms, 11.4 s
  // in total, besides the time the writes take.
  for (int i = 0; i < 16; ++i) {
    if (i > 0) {
      // A stop request leaves the loop and is reported with the same timeout text as a device that
      // never became ready.
      if (!winusb_pause(milliseconds(80 * i + 120), stop)) break;
      clear_halt_for_key(key, DEFAULT_OUT_ENDPOINT);
    }
    auto w = write_bulk_out(key, DEFAULT_OUT_ENDPOINT, packet, packet.size());
    if (w) {
      if (i > 0) log_info(LOG_TARGET_WINUSB, "WinUSB Bulk OUT 已就绪（探测第 {} 次）{}", i + 1, key);
      return {};
    }
    const std::string& e = w.error();
    // Errors that a starting device can give are retried; others, such as a plain timeout, end the
    // probe at once with their own text.
    if (!is_bad_command_error(e) && !is_device_gone_error(e)) return fail(e);
    last = e;
    // Another thread may have released the handle, and without it further writes cannot succeed.
    if (!get_device_handle(key)) break;
  }
  return fail(fmt::format("Bulk OUT 就绪探测超时（固件/USB 栈尚未接受写入）: {}", last));
}

Result<std::string> connect_winusb_device(std::string_view text, const std::atomic<bool>* stop) {
  if (auto s = init_winusb_manager(); !s) return fail(s.error());
  const std::string key = trimmed_key(text);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);

  // Used for both locked steps. In the second one, Yes means that another connect stored its
  // handle first and No means that ours was stored.
  enum class Held { No, Yes, StaleClaim };
  auto first = WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> Result<Held> {
    if (!m) return fail(WINUSB_MANAGER_MISSING);
    if (m->handles.contains(key)) return Held::Yes;
    // A claim without a handle is a leftover. It is removed together with its open info so that
    // the key can be stored afresh below.
    if (m->claimed_keys.erase(key) == 0) return Held::No;
    m->open_info.erase(key);
    return Held::StaleClaim;
  });
  if (!first) return fail(lock_failure(first.error()));
  if (!*first) return fail(first->error());
  // An existing handle is taken as connected without a probe. To force a real reconnect, the
  // handle must be released first.
  if (**first == Held::Yes) return key;
  if (**first == Held::StaleClaim) log_warn(LOG_TARGET_WINUSB, "WinUSB 清掉无句柄的陈旧占用后重连 {}", key);

  // The search ignores ASCII case, but the handle is stored and returned under the key as the
  // caller spelled it.
  const std::string target = uppercase_device_key(key);
  auto devices = usb_backend()->enumerate();
  if (!devices) return fail(fmt::format("{} 枚举失败: {}", USB_HOST_LAYER_NAME, devices.error()));
  std::shared_ptr<UsbDevice> found;
  for (const auto& d : *devices) {
    const UsbDeviceDescription& desc = d->description();
    if (is_winusb_driver(desc.driver) && uppercase_device_key(desc.instance_path) == target) {
      found = d;
      break;
    }
  }
  if (!found) return fail(fmt::format("未找到设备: {}", key));

  auto claimed = open_and_claim_device(*found, stop);
  if (!claimed) return fail(claimed.error());
  auto handle = std::make_shared<WinUsbHandle>(std::move(claimed->interface));

  std::shared_ptr<WinUsbHandle> unused;  // dropped after the lock is released
  auto stored = WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> Result<Held> {
    // The lock was free during enumeration and opening, so both the manager and the key have to be
    // checked again.
    if (!m) {
      unused = std::move(handle);
      return fail(WINUSB_MANAGER_MISSING);
    }
    if (m->handles.contains(key)) {
      unused = std::move(handle);
      return Held::Yes;  // another connect finished first
    }
    // The claim, the handle and the open info are entered under one lock, so other threads see all
    // three or none.
    m->claimed_keys.insert(key);
    m->handles.emplace(key, std::move(handle));
    m->open_info.emplace(key, claimed->info);
    return Held::No;
  });
  if (!stored) return fail(lock_failure(stored.error()));
  if (!*stored) return fail(stored->error());
  if (**stored == Held::Yes) return key;

  // The probe writes by key, so the handle has to be stored first; other threads can already find
  // it while the probe runs.
  if (auto probe = probe_bulk_out_ready(key, stop); !probe) {
    // If the handle stayed, the next connect would report the device as connected without probing
    // it.
    release_device_handle(key);
    log_warn(LOG_TARGET_WINUSB, "WinUSB 连接拒绝（Bulk 未就绪，已释放句柄）{}: {}", key, probe.error());
    return fail(probe.error());
  }
  return key;
}

Status disconnect_winusb_device(std::string_view text) {
  const std::string key = trimmed_key(text);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);
  // Keeps the removed handle until the lock is released, since dropping it may close the
  // interface.
  std::shared_ptr<WinUsbHandle> dropped;
  auto r = WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> Status {
    if (!m) return fail(WINUSB_MANAGER_MISSING);
    if (auto it = m->handles.find(key); it != m->handles.end()) {
      dropped = std::move(it->second);
      m->handles.erase(it);
    }
    m->open_info.erase(key);
    // Forgets the key for the wake path too, so a device disconnected on purpose is not
    // reconnected after sleep. A key that was not connected is no error.
    std::erase(m->remembered_keys, key);
    m->claimed_keys.erase(key);
    return {};
  });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

// ---- write ----

namespace {

Result<std::unique_ptr<UsbBulkOut>> open_out_endpoint(UsbInterface& interface, std::uint8_t endpoint) {
  // A bulk transfer to an IN address would read from the device and report
  // success: an OUT write never goes there.
  if (endpoint & 0x80)
    return fail(
        fmt::format("打开 OUT 端点 0x{:02X} 失败: 端点 0x{:02X} 是 IN 端点，不能写入", endpoint, endpoint));
  auto out = interface.open_bulk_out(endpoint);
  if (!out) return fail(fmt::format("打开 OUT 端点 0x{:02X} 失败: {}", endpoint, out.error()));
  // The packet size is a divisor in write_out_endpoint, so zero has to be refused here.
  if ((*out)->max_packet_size() == 0)
    return fail(fmt::format("打开 OUT 端点 0x{:02X} 失败: 最大包长为 0", endpoint));
  return out;
}

}  // namespace

std::expected<void, UsbIoError> write_out_endpoint(UsbInterface& interface, std::uint8_t endpoint,
                                                   std::span<const std::uint8_t> bytes) {
  auto out = open_out_endpoint(interface, endpoint);
  // Uses the kind Other so that a failed open is not taken for a connection reset; the text is
  // still examined by the caller.
  if (!out) return std::unexpected(UsbIoError{UsbIoErrorKind::Other, out.error()});
  const std::size_t packet = (*out)->max_packet_size();
  // The buffer size is at least 64 bytes, rounded up to whole packets. With 512-byte packets, 16
  // bytes give 512 and 1000 bytes give 1024.
  const std::size_t wanted = std::max<std::size_t>(bytes.size(), 64);
  const UsbWriterConfig config{(wanted + packet - 1) / packet * packet, 1, WRITE_TRANSFER_TIMEOUT};
  return (*out)->write_all(bytes, config);
}

Status clear_out_halt(UsbInterface& interface, std::uint8_t endpoint) {
  auto out = open_out_endpoint(interface, endpoint);
  if (!out) return fail(out.error());
  if (auto r = (*out)->clear_halt(); !r)
    return fail(fmt::format("清除 OUT 端点 0x{:02X} halt 失败: {}", endpoint, r.error()));
  return {};
}

void clear_halt_for_key(std::string_view key, std::uint8_t endpoint) {
  // Best effort: a missing handle is ignored and other failures are logged at debug level, because
  // the write that follows shows whether the pipe works.
  auto handle = get_device_handle(key);
  if (!handle) return;
  // Under the write lock: resetting the pipe under another thread's
  // transfer would abort that transfer halfway through a frame.
  auto r = (*handle)->write_lock.with(
      [&](WinUsbWriteLock&) { return clear_out_halt(*(*handle)->interface, endpoint); });
  // Brings the two failure levels together: the lock itself, and the halt clearing done under it.
  std::string error;
  if (!r)
    error = "WinUSB 写入锁失败: " + r.error();
  else if (!*r)
    error = r->error();
  if (!error.empty()) log_debug(LOG_TARGET_WINUSB, "WinUSB clear_halt 暂失败 {}: {}", key, error);
}

Result<WriteOutcome> write_bulk_out(std::string_view key, std::uint8_t endpoint,
                                    std::span<const std::uint8_t> buffer, std::uint64_t limit) {
  auto handle = get_device_handle(key);
  if (!handle) return fail(handle.error());
  WinUsbHandle& h = **handle;
  // The lock is held for the whole buffer, not per piece, so the pieces of two threads cannot mix.
  auto r = h.write_lock.with([&](WinUsbWriteLock&) -> Result<WriteOutcome> {
    const std::size_t n = buffer.size();
    const std::uint64_t single = std::max<std::uint64_t>(limit, 1);
    // A buffer within the limit goes out in one piece, a larger one in pieces of
    // WRITE_PIECE_BYTES. The probe passes 16 bytes with a limit of 16, hence one transfer. A limit
    // of 0 is raised to 1.
    const std::size_t piece = n <= single ? n : WRITE_PIECE_BYTES;
    std::size_t offset = 0, transfers = 0;
    while (offset < n) {
      const auto chunk = buffer.subspan(offset, std::min(piece, n - offset));
      auto w = write_out_endpoint(*h.interface, endpoint, chunk);
      if (!w) {
        const std::string& t = w.error().text;
        const bool stalled = w.error().kind == UsbIoErrorKind::ConnectionReset || is_bad_command_error(t) ||
                             contains(ascii_lower(t), "stalled");
        // Pieces before this one have already been sent, so a caller that retries starts the
        // buffer from its beginning.
        if (!stalled) return fail(fmt::format("WinUSB 写入失败: {}", t));
        log_warn(LOG_TARGET_WINUSB, "OUT 端点 0x{:02X} 拒写（{}），清除 halt 后重发一次", endpoint, t);
        // Works on the interface directly: clear_halt_for_key would take the write lock that this
        // thread already holds.
        if (auto c = clear_out_halt(*h.interface, endpoint); !c) return fail(c.error());
        // Sends the same piece once more, as the offset has not moved. A second failure ends the
        // write.
        auto again = write_out_endpoint(*h.interface, endpoint, chunk);
        if (!again) return fail(fmt::format("WinUSB 写入失败: {}", again.error().text));
      }
      ++transfers;
      offset += chunk.size();
    }
    return WriteOutcome{n, transfers};
  });
  if (!r) return fail("WinUSB 写入锁失败: " + r.error());
  return *r;
}

Result<WriteOutcome> write_with_recovery(std::string_view text, std::uint8_t endpoint,
                                         std::span<const std::uint8_t> buffer, std::uint64_t limit,
                                         const std::atomic<bool>* stop) {
  // Returns before the manager is created or the key is checked, so an empty buffer succeeds even
  // with an empty key.
  if (buffer.empty()) return WriteOutcome{0, 0};
  if (auto s = init_winusb_manager(); !s) return fail(s.error());
  const std::string key = trimmed_key(text);
  if (key.empty()) return fail(DEVICE_KEY_EMPTY);

  auto first = write_bulk_out(key, endpoint, buffer, limit);
  if (first) {
    clear_write_failure(key);
    return first;
  }
  const std::string e = first.error();
  // Has to come before the device-gone test: a text such as "libusb: timed out" matches both, and
  // a timeout must not cost the handle.
  if (is_transient_write_error(e) && !is_bad_command_error(e)) return fail(e);
  if (!is_device_gone_error(e)) return fail(e);

  // The firmware may only need time: retry on the same handle first.
  if (get_device_handle(key) && (is_bad_command_error(e) || contains(ascii_lower(e), "disconnected"))) {
    // This stage is for a held handle with a bad-command or disconnected error. Others, such as a
    // pipe error, go straight to the reconnect. The tag keeps repeated failures from logging the
    // warning again.
    if (note_write_failure(key, WRITE_TAG_NOT_READY))
      log_warn(LOG_TARGET_WINUSB, "WinUSB 写入暂失败（疑似未就绪），同句柄退避重试 {}: {}", key, e);
    // Ten tries with pauses from 100 to 730 ms, 4.15 s in total. A stop request returns the first
    // error.
    for (int i = 0; i < 10; ++i) {
      if (!winusb_pause(milliseconds(70 * i + 100), stop)) return fail(e);
      clear_halt_for_key(key, endpoint);
      auto again = write_bulk_out(key, endpoint, buffer, limit);
      if (again) {
        clear_write_failure(key);
        return again;
      }
      const std::string& f = again.error();
      if (!is_bad_command_error(f) && !is_device_gone_error(f)) return fail(f);
      // With the handle gone there is nothing left to retry on, so the reconnect stage takes over.
      if (!get_device_handle(key)) break;
    }
  }

  if (note_write_failure(key, WRITE_TAG_FAILED))
    log_warn(LOG_TARGET_WINUSB, "WinUSB 写入异常，清理句柄并重连后重发一次 {}: {}", key, e);
  // Without this, connect_winusb_device would find the old handle and return at once without
  // reopening the device.
  release_device_handle(key);
  std::string last = e;
  // Up to six connects with pauses of 450, 700, 950, 1200 and 1450 ms between them, 4.75 s in
  // total. The opens and probes inside each connect add their own waits.
  for (int call = 0; call < 6; ++call) {
    if (call > 0 && !winusb_pause(milliseconds(250 * call + 200), stop)) return fail(last);
    auto connected = connect_winusb_device(key, stop);
    if (!connected) {
      last = connected.error();
      log_debug(LOG_TARGET_WINUSB, "WinUSB 重连失败 attempt={} {}: {}", call + 1, key, last);
      continue;
    }
    // The first successful connect gets one resend of the whole buffer, and its result is final
    // either way. On failure the tag stays, so the next failed write does not warn about the same
    // stage again.
    auto resent = write_bulk_out(key, endpoint, buffer, limit);
    if (resent) clear_write_failure(key);
    return resent;
  }
  return fail(last);
}

bool is_transient_write_error(std::string_view text) {
  // Lower-casing affects ASCII letters, so the phrases in these three tests must be written in
  // lower case to match.
  const std::string lower = ascii_lower(text);
  return contains_any(lower, {"不完整", "0 字节", "timed out", "timeout"});
}

bool is_bad_command_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return contains_any(lower, {"不识别此命令", "bad command", "os error 22", "error 22"});
}

bool is_device_gone_error(std::string_view text) {
  // A bad command counts as gone as well. Callers that treat the two differently have to test
  // is_bad_command_error separately.
  if (is_bad_command_error(text)) return true;
  const std::string lower = ascii_lower(text);
  // The last two phrases are this module's own messages from connect_winusb_device and
  // get_device_handle. They let a write to a key without a handle go on to connect it, so those
  // messages must keep this wording.
  return contains_any(
      lower, {"pipe error", "input/output error", "i/o error", "no such device", "entity not found",
              "device not found", "broken pipe", "not found", "disconnected", "stalled", "was cancelled",
              "libusb", "未找到设备", "设备未连接"});
}

bool note_write_failure(std::string_view key, std::string_view tag) {
  WRITE_FAILURE_TAGS_USED.store(true);
  FailureTags& tags = failure_tags();
  std::lock_guard<std::mutex> lock(tags.mutex);
  if (!tags.map) tags.map.emplace();
  // True tells the caller to log: for the first failure of a key, or when its tag changes. Moving
  // from not ready to failed therefore warns once more, while a repeated tag stays silent.
  auto [it, inserted] = tags.map->try_emplace(std::string(key), tag);
  if (inserted) return true;
  if (it->second == tag) return false;
  it->second = tag;
  return true;
}

void clear_write_failure(std::string_view key) {
  if (!WRITE_FAILURE_TAGS_USED.load()) return;
  FailureTags& tags = failure_tags();
  std::lock_guard<std::mutex> lock(tags.mutex);
  if (!tags.map) return;
  // Recovery is logged just when a tag was recorded, so ordinary successful writes add no line.
  if (tags.map->erase(std::string(key)) > 0) log_info(LOG_TARGET_WINUSB, "WinUSB 写入已恢复 {}", key);
  if (tags.map->empty()) WRITE_FAILURE_TAGS_USED.store(false);
}

bool has_write_failure(std::string_view key) {
  if (!WRITE_FAILURE_TAGS_USED.load()) return false;
  FailureTags& tags = failure_tags();
  std::lock_guard<std::mutex> lock(tags.mutex);
  return tags.map && tags.map->contains(std::string(key));
}

// ---- power and session handling ----

Result<std::optional<std::vector<std::string>>> held_device_keys() {
  auto r =
      WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) -> std::optional<std::vector<std::string>> {
        // No value means no manager, while an empty list means that a manager exists but holds no
        // device. The blanking code treats the two differently.
        if (!m) return std::nullopt;
        std::vector<std::string> keys;
        for (const auto& [key, handle] : m->handles) keys.push_back(key);
        return keys;
      });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

Result<std::optional<std::size_t>> release_handles_for_sleep() {
  DroppedHandles dropped;
  auto r = WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> std::optional<std::size_t> {
    // With no handles the remembered list is left as it is, so a repeated suspend does not lose
    // the keys saved by the first.
    if (!m || m->handles.empty()) return std::nullopt;
    m->remembered_keys.clear();
    // The keys have to be copied before empty_manager clears the map.
    for (const auto& [key, handle] : m->handles) m->remembered_keys.push_back(key);
    return empty_manager(*m, dropped);
  });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

Result<std::optional<std::size_t>> release_handles_for_exit() {
  DroppedHandles dropped;
  auto r = WINUSB_MANAGER().with([&](std::optional<WinUsbManager>& m) -> std::optional<std::size_t> {
    // Claims without a handle are cleaned up too, so the returned count can be 0.
    if (!m || (m->handles.empty() && m->claimed_keys.empty())) return std::nullopt;
    return empty_manager(*m, dropped);
  });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

Result<std::optional<std::vector<std::string>>> take_remembered_keys() {
  auto r =
      WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) -> std::optional<std::vector<std::string>> {
        if (!m) return std::nullopt;
        // Leaves an empty list behind, so one sleep leads to one round of reconnects even if two
        // wake messages arrive.
        return std::exchange(m->remembered_keys, {});
      });
  if (!r) return fail(lock_failure(r.error()));
  return *r;
}

// ---- time ----

void set_winusb_clock(Clock* clock, std::chrono::nanoseconds slice) {
  g_clock.store(clock);
  // A slice of zero would make winusb_pause loop forever without reducing the remaining time, so
  // it is raised to 1 ns.
  g_slice_ns.store(std::max<std::int64_t>(slice.count(), 1));
}

bool winusb_pause(std::chrono::nanoseconds d, const std::atomic<bool>* stop) {
  Clock& clock = winusb_clock();
  const std::chrono::nanoseconds slice(g_slice_ns.load());
  // Checked before the first sleep as well, so a pause of zero length still reports a stop
  // request.
  if (stopped(stop)) return false;
  while (d > std::chrono::nanoseconds::zero()) {
    // Sleeps in slices so that a stop is noticed after one slice at most: 100 ms in slices of 30
    // ms is slept as 30, 30, 30 and 10. The result is true when the full time has passed.
    const auto step = std::min(d, slice);
    clock.sleep_for(step);
    d -= step;
    if (stopped(stop)) return false;
  }
  return true;
}

void reset_winusb_for_test() {
  // Clears the manager, the failure tags and the clock; WINUSB_EXITING is not reset here.
  WINUSB_MANAGER().reset_for_test();
  {
    FailureTags& tags = failure_tags();
    std::lock_guard<std::mutex> lock(tags.mutex);
    tags.map.reset();
  }
  WRITE_FAILURE_TAGS_USED.store(false);
  set_winusb_clock(nullptr);
}

}  // namespace zl
