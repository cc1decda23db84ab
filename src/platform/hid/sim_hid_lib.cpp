/*
 * Simulates HID interfaces in memory behind HidLib and HidDevice. SimHidLib keeps the devices and
 * opens them by path; each open yields a SimHidHandle that forwards calls to the shared
 * SimHidDevice together with the generation it was opened in. The device answers from queued
 * reports, stored features and scripted failures, and records what it receives. Library and device
 * each guard their state with their own mutex, and methods ending in _locked expect the device's
 * to be held. The parser at the end turns a JSON list into specs for such devices.
 */
#include "platform/hid/sim_hid_lib.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/sim_worker.h"

namespace zl {
namespace {

// The error texts in parse_sim_hid_device_list spell this number out, so change them together.
constexpr std::size_t SIM_HID_MAX_INPUT_REPORT = 1024;

// Builds the same wording as the hidapi layer's error_text(), so callers see no difference between
// a simulated failure and a real one.
Result<std::size_t> library_failure(const std::string& text) {
  return fail(text.empty() ? std::string(HID_NO_ERROR_MESSAGE_TEXT) : fmt::format("hidapi error: {}", text));
}

class SimHidHandle final : public HidDevice {
 public:
  SimHidHandle(std::shared_ptr<SimHidDevice> device, std::uint64_t generation)
      : device_(std::move(device)), generation_(generation) {}
  // Balances the count that open() raised. A failed open creates no handle, so it never gets here.
  ~SimHidHandle() override { device_->closed(); }

  Result<std::size_t> write(std::span<const std::uint8_t> data) override {
    return device_->write(generation_, data);
  }
  Result<std::size_t> read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
    return device_->read(generation_, buffer, timeout_ms);
  }
  Result<std::size_t> get_feature_report(std::span<std::uint8_t> buffer) override {
    return device_->get_feature(generation_, buffer);
  }
  Result<std::size_t> send_feature_report(std::span<const std::uint8_t> data) override {
    return device_->send_feature(generation_, data);
  }
  // Being attached is not enough: after a replug the device is back, but under a higher
  // generation, and a handle from before stays absent.
  bool present() const override { return device_->attached() && device_->generation() == generation_; }

 private:
  std::shared_ptr<SimHidDevice> device_;
  std::uint64_t generation_;
};

}  // namespace

SimHidDeviceSpec sim_hid_catalogue_device(std::uint16_t product_id, std::string serial) {
  SimHidDeviceSpec spec;
  spec.product_id = product_id;
  spec.serial_number = std::move(serial);
  spec.manufacturer = "ZEPHYRLINE";
  // Any id other than the controller's gets the display's name. Fields not set here keep the
  // defaults of the spec.
  spec.product = product_id == SIM_HID_CONTROLLER ? "Lighting Controller" : "Digital Display";
  return spec;
}

// ---- device ----

void SimHidDevice::queue_input_report(std::vector<std::uint8_t> report) {
  std::lock_guard<std::mutex> lock(mutex_);
  input_.push_back(std::move(report));
  input_ready_.notify_all();
}

void SimHidDevice::hold_reads(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  // read() looks at this flag only on entry, so a read that is already waiting ends with a report
  // or an unplug, not with a change of the flag.
  hold_reads_ = hold;
}

int SimHidDevice::waiting_reads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_reads_;
}

void SimHidDevice::set_feature_report(std::uint8_t report_id, std::vector<std::uint8_t> report) {
  std::lock_guard<std::mutex> lock(mutex_);
  features_[report_id] = std::move(report);
}

void SimHidDevice::fail_next_calls(int count, std::string text, int after) {
  // The first `after` calls pass and the next `count` fail. With count 2 and after 1, call one
  // passes, two and three fail, four passes again. Opens, writes, reads and feature calls all draw
  // on the same two counters.
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = count;
  passing_ = after;
  failure_text_ = std::move(text);
}

void SimHidDevice::short_feature_sends(std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  short_send_ = count;
}

void SimHidDevice::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = false;
  // Wakes held reads so that they end with an error instead of waiting for a report that cannot
  // come.
  input_ready_.notify_all();
}

void SimHidDevice::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  attached_ = true;
  ++generation_;  // old handles stay dead, as after a real replug
}

void SimHidDevice::set_write_observer(SimHidWriteObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

bool SimHidDevice::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

std::uint64_t SimHidDevice::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

std::vector<std::vector<std::uint8_t>> SimHidDevice::written() const {
  // This and the other record getters return copies made under the lock, so a caller can inspect
  // them while other threads go on using the device.
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.items();
}
std::vector<std::vector<std::uint8_t>> SimHidDevice::feature_reports_sent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return features_sent_.items();
}
std::vector<std::vector<std::uint8_t>> SimHidDevice::feature_requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return feature_requests_.items();
}
std::vector<int> SimHidDevice::read_timeouts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_timeouts_.items();
}
std::vector<std::size_t> SimHidDevice::read_buffer_sizes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_sizes_.items();
}
std::uint64_t SimHidDevice::written_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return written_.total();
}
std::uint64_t SimHidDevice::feature_reports_sent_total() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return features_sent_.total();
}
int SimHidDevice::opens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_;
}
int SimHidDevice::open_handles() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_handles_;
}

std::optional<std::string> SimHidDevice::failure_locked(std::uint64_t generation) {
  // Tested before the script, so calls on a dead handle do not use up scripted failures meant for
  // live ones.
  if (!attached_ || generation != generation_) return std::string("No such device");
  if (scripted_failure_locked()) return failure_text_;
  return std::nullopt;
}

bool SimHidDevice::scripted_failure_locked() {
  // passing_ counts down only while failures are still due; with failing_ at 0 it has no effect.
  if (failing_ <= 0) return false;
  if (passing_ > 0) {
    --passing_;
    return false;
  }
  --failing_;
  return true;
}

Result<std::size_t> SimHidDevice::write(std::uint64_t generation, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A failing write returns before it is recorded or observed, so written() holds only data the
  // device accepted.
  if (auto f = failure_locked(generation)) return library_failure(*f);
  written_.push(std::vector<std::uint8_t>(data.begin(), data.end()));
  post_observer_locked(data, false);
  return data.size();
}

void SimHidDevice::post_observer_locked(std::span<const std::uint8_t> data, bool feature) {
  if (!observer_) return;
  // Posted rather than called, because mutex_ is held here and an observer asking the device for
  // its state would deadlock. The bytes are copied since the span belongs to the caller, and
  // shared_from_this() keeps the device alive until the job has run; it needs a device owned by a
  // shared_ptr, as add_device() makes it.
  SimWorker::shared().post([self = shared_from_this(), observer = observer_,
                            copy = std::vector<std::uint8_t>(data.begin(), data.end()),
                            feature](std::chrono::steady_clock::time_point written) {
    observer(*self, copy, feature, written);
  });
}

Result<std::size_t> SimHidDevice::read(std::uint64_t generation, std::span<std::uint8_t> buffer,
                                       int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Logged before the failure check, unlike writes: a read that fails still shows up in
  // read_timeouts() and read_buffer_sizes().
  read_timeouts_.push(timeout_ms);
  read_sizes_.push(buffer.size());
  if (auto f = failure_locked(generation)) return library_failure(*f);
  if (hold_reads_ && input_.empty() && !spec_.input_report) {
    ++waiting_reads_;
    // Waits without regard to timeout_ms. The wait gives up the mutex, which is what lets
    // queue_input_report() or unplug() get in to end it.
    input_ready_.wait(lock, [&] { return !input_.empty() || !attached_; });
    --waiting_reads_;
    if (!attached_) return library_failure("No such device");
  }
  // No report waiting: the standing answer, or the time-out passes at once.
  if (input_.empty() && !spec_.input_report) return std::size_t{0};
  std::vector<std::uint8_t> report;
  // Queued reports go first, each delivered once. The standing report is copied, not taken, so it
  // answers every read that finds the queue empty.
  if (input_.empty()) {
    report = *spec_.input_report;
  } else {
    report = std::move(input_.front());
    input_.pop_front();
  }
  // What does not fit is lost, since the report has already left the queue: a 64-byte report read
  // into 8 bytes returns 8 and drops the other 56.
  const std::size_t n = std::min(report.size(), buffer.size());
  std::copy_n(report.begin(), n, buffer.begin());
  return n;
}

Result<std::size_t> SimHidDevice::get_feature(std::uint64_t generation, std::span<std::uint8_t> buffer) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records the buffer as the caller filled it, before the reply overwrites it and even when the
  // request then fails.
  feature_requests_.push(std::vector<std::uint8_t>(buffer.begin(), buffer.end()));
  if (auto f = failure_locked(generation)) return library_failure(*f);
  // Must come before the lookup, which reads buffer[0] as the report id.
  if (buffer.empty()) return library_failure("Invalid argument");
  auto it = features_.find(buffer[0]);
  if (it == features_.end()) return library_failure("Broken pipe");
  const std::size_t n = std::min(it->second.size(), buffer.size());
  // The copy starts at buffer[0] and replaces the id there, so a stored report has to begin with
  // its own id byte.
  std::copy_n(it->second.begin(), n, buffer.begin());
  return n;
}

Result<std::size_t> SimHidDevice::send_feature(std::uint64_t generation, std::span<const std::uint8_t> data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto f = failure_locked(generation)) return library_failure(*f);
  features_sent_.push(std::vector<std::uint8_t>(data.begin(), data.end()));
  post_observer_locked(data, true);
  // Only the returned count is short; the full data is already recorded and observed. It works
  // once: with 20 set, a send of 64 bytes returns 20 and the next one 64.
  if (short_send_) {
    const std::size_t n = std::min(*short_send_, data.size());
    short_send_.reset();
    return n;
  }
  return data.size();
}

Result<std::uint64_t> SimHidDevice::open() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts attempts, so opens() includes those that fail below, while open_handles_ rises only on
  // success.
  ++opens_;
  if (!attached_) return fail(std::string("hidapi error: No such file or directory"));
  if (scripted_failure_locked()) {
    return fail(failure_text_.empty() ? std::string(HID_NO_ERROR_MESSAGE_TEXT)
                                      : fmt::format("hidapi error: {}", failure_text_));
  }
  ++open_handles_;
  // The handle passes this number back with each call. replug() raises it, which is how a handle
  // opened at 3 is refused once the device is at 4.
  return generation_;
}

void SimHidDevice::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_handles_;
}

// ---- library ----

std::shared_ptr<SimHidDevice> SimHidLib::add_device(SimHidDeviceSpec spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Numbered by the devices added so far, so the first one without a path of its own becomes
  // /dev/hidraw0. The path is settled before the device is built from the spec.
  if (spec.path.empty()) spec.path = fmt::format("/dev/hidraw{}", devices_.size());
  auto device = std::make_shared<SimHidDevice>(std::move(spec));
  if (observer_) device->set_write_observer(observer_);
  devices_.push_back(device);
  return device;
}

void SimHidLib::set_write_observer(SimHidWriteObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
  // Takes each device's mutex while holding the library's. Keep that order: code that holds a
  // device's mutex must not call into the library.
  for (auto& d : devices_) d->set_write_observer(observer_);
}

std::vector<std::shared_ptr<SimHidDevice>> SimHidLib::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

void SimHidLib::fail_init(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_inits_ = count;
}

void SimHidLib::fail_enumerations(int count, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_enumerations_ = count;
  enumeration_failure_ = std::move(text);
}

int SimHidLib::init_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return init_calls_;
}

int SimHidLib::enumerations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enumerations_;
}

Status SimHidLib::init() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns before the count once a call has succeeded, so init_calls() gives the real attempts,
  // failed ones included. After fail_init(2) the third call succeeds and brings the count to 3.
  if (initialised_) return {};
  ++init_calls_;
  if (failing_inits_ > 0) {
    --failing_inits_;
    return fail(HID_INIT_FAILED_TEXT);
  }
  initialised_ = true;
  return {};
}

Result<std::vector<HidDeviceEntry>> SimHidLib::enumerate() {
  std::vector<std::shared_ptr<SimHidDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++enumerations_;
    if (failing_enumerations_ > 0) {
      --failing_enumerations_;
      return fail(fmt::format("hidapi error: {}", enumeration_failure_));
    }
    // The list is copied so that the devices are asked without the library's mutex held; the
    // shared pointers keep them alive meanwhile.
    devices = devices_;
  }
  std::vector<HidDeviceEntry> out;
  for (const auto& d : devices) {
    // An unplugged device is left out but stays in devices_, so after a replug it is listed again
    // at its old place and path.
    if (!d->attached()) continue;
    const auto& s = d->spec();
    HidDeviceEntry e;
    e.path = s.path;
    e.vendor_id = s.vendor_id;
    e.product_id = s.product_id;
    e.serial_number = s.serial_number;
    e.manufacturer_string = s.manufacturer;
    e.product_string = s.product;
    e.usage_page = s.usage_page;
    e.usage = s.usage;
    e.interface_number = s.interface_number;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::unique_ptr<HidDevice>> SimHidLib::open_path(const std::string& path) {
  std::shared_ptr<SimHidDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs to the end without a break: if two devices share a path, the one added later is opened.
    for (const auto& d : devices_)
      if (d->spec().path == path) device = d;
  }
  if (!device) return fail(std::string("hidapi error: No such file or directory"));
  auto generation = device->open();
  if (!generation) return fail(generation.error());
  return std::unique_ptr<HidDevice>(std::make_unique<SimHidHandle>(device, *generation));
}

// ---- the harness's device list ----

Result<std::vector<SimHidDeviceSpec>> parse_sim_hid_device_list(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("the device list must be a JSON array");
  std::vector<SimHidDeviceSpec> out;
  for (std::size_t index = 0; index < parsed->size(); ++index) {
    const Json& row = (*parsed)[index];
    // index counts rows of every kind, so the message names the row's place in the whole list. One
    // bad HID row rejects the list; no partial result is returned.
    auto bad = [&](std::string_view why) { return fail(fmt::format("device {}: {}", index, why)); };
    // Rows of other kinds belong to the USB layer's parser.
    if (!row.is_object() || !row.contains("kind") || !row["kind"].is_string() || row["kind"] != "hid")
      continue;
    auto number = [&](const char* key, std::int64_t max) -> std::optional<std::int64_t> {
      if (!row.contains(key) || !row[key].is_number_integer()) return std::nullopt;
      // Integers too large for int64 turn negative here, 18446744073709551615 into -1, and the
      // range check below refuses them.
      const auto v = row[key].get<std::int64_t>();
      if (v < 0 || v > max) return std::nullopt;
      return v;
    };
    auto text = [&](const char* key, std::optional<std::string>& into) -> bool {
      // A missing key and a null are the same: the spec keeps its default and the row stays valid.
      // Only a present value of another type is an error.
      if (!row.contains(key) || row[key].is_null()) return true;
      if (!row[key].is_string()) return false;
      into = row[key].get<std::string>();
      return true;
    };
    auto optional_number = [&](const char* key, std::int64_t max, auto& into) -> bool {
      if (!row.contains(key) || row[key].is_null()) return true;
      auto v = number(key, max);
      if (!v) return false;
      // The cast cannot lose anything as long as max fits the target field, which holds for the
      // calls below.
      into = static_cast<std::remove_reference_t<decltype(into)>>(*v);
      return true;
    };
    const auto vendor = number("vendorId", 0xFFFF);
    const auto product = number("productId", 0xFFFF);
    if (!vendor) return bad("\"vendorId\" must be an integer from 0 to 65535");
    if (!product) return bad("\"productId\" must be an integer from 0 to 65535");
    SimHidDeviceSpec spec;
    spec.vendor_id = static_cast<std::uint16_t>(*vendor);
    spec.product_id = static_cast<std::uint16_t>(*product);
    if (!text("serial", spec.serial_number)) return bad("\"serial\" must be a string");
    if (!text("product", spec.product)) return bad("\"product\" must be a string");
    if (!text("manufacturer", spec.manufacturer)) return bad("\"manufacturer\" must be a string");
    if (!optional_number("usagePage", 0xFFFF, spec.usage_page))
      return bad("\"usagePage\" must be an integer from 0 to 65535");
    if (!optional_number("usage", 0xFFFF, spec.usage))
      return bad("\"usage\" must be an integer from 0 to 65535");
    // A negative number is refused, so leaving the key out is the only way to keep the spec's
    // default.
    if (!optional_number("interface", 255, spec.interface_number))
      return bad("\"interface\" must be an integer from 0 to 255");
    if (row.contains("inputReport") && !row["inputReport"].is_null()) {
      const Json& list = row["inputReport"];
      if (!list.is_array() || list.size() > SIM_HID_MAX_INPUT_REPORT)
        return bad("\"inputReport\" must be a list of at most 1024 byte values");
      std::vector<std::uint8_t> bytes;
      for (const Json& b : list) {
        // The type test has to come first: get() would convert a fraction such as 1.5 to 1 and let
        // it pass.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return bad("\"inputReport\" must be a list of at most 1024 byte values");
        bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
      }
      // An empty list still sets the report. Reads that find no queued report then return 0 bytes
      // at once, even while hold_reads is on.
      spec.input_report = std::move(bytes);
    }
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace zl
