// Simulated HID devices under the hid module, for tests and the browser
// harness: the maker's digital displays and lighting controller (or any
// interface a test describes). Each interface keeps the last reports written
// to it with running counts, and answers reads and feature reports from a
// script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hid/hid_lib.h"
#include "platform/sim_history.h"

namespace zl {

inline constexpr std::uint16_t SIM_HID_VENDOR = 0xF799;
inline constexpr std::uint16_t SIM_HID_DISPLAY_A = 0x4707;
inline constexpr std::uint16_t SIM_HID_DISPLAY_B = 0x4710;
inline constexpr std::uint16_t SIM_HID_DISPLAY_C = 0x4712;
inline constexpr std::uint16_t SIM_HID_CONTROLLER = 0x470A;
// The vendor collection the maker's devices talk through.
inline constexpr std::uint16_t SIM_HID_VENDOR_USAGE_PAGE = 0xFF00;

struct SimHidDeviceSpec {
  std::uint16_t vendor_id = SIM_HID_VENDOR;
  std::uint16_t product_id = SIM_HID_DISPLAY_A;
  std::optional<std::string> serial_number;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::uint16_t usage_page = SIM_HID_VENDOR_USAGE_PAGE;
  std::uint16_t usage = 0x0001;
  int interface_number = 0;
  // Empty: "/dev/hidrawN" by order of plugging.
  std::string path;
  // The answer to every read that finds no queued report (a controller's
  // port report, say); none: such reads time out.
  std::optional<std::vector<std::uint8_t>> input_report;
};

// A catalogue device with the product name the maker gives it.
SimHidDeviceSpec sim_hid_catalogue_device(std::uint16_t product_id, std::string serial);

class SimHidDevice;
// Sees every report an interface accepted (output reports, and feature
// reports with `feature` set), in order, with the moment it was written;
// called on the simulator's own thread (platform/sim_worker.h), in the order
// of every simulated device's writes.
using SimHidWriteObserver = std::function<void(const SimHidDevice&, std::span<const std::uint8_t> report,
                                               bool feature, std::chrono::steady_clock::time_point written)>;

// One simulated interface; shared between the bus and its open handles
// (always owned by a shared_ptr: SimHidLib::add_device makes it).
class SimHidDevice : public std::enable_shared_from_this<SimHidDevice> {
 public:
  explicit SimHidDevice(SimHidDeviceSpec spec) : spec_(std::move(spec)) {}
  const SimHidDeviceSpec& spec() const { return spec_; }

  // ---- scripting ----
  // Input reports handed out by reads, oldest first.
  void queue_input_report(std::vector<std::uint8_t> report);
  // The answer to a feature report request for this report id.
  void set_feature_report(std::uint8_t report_id, std::vector<std::uint8_t> report);
  // The next library calls on this interface fail with this text (the
  // library's own, without "hidapi error: "), once `after` calls went through.
  void fail_next_calls(int count, std::string text, int after = 0);
  // The next feature report sends report this many bytes instead of all.
  void short_feature_sends(std::size_t count);
  // Reads that find no report waiting (and no standing one) wait until one
  // is queued or the device goes, whatever their time-out: a device slow to
  // answer. By default they time out at once.
  void hold_reads(bool hold);
  // Reads waiting for a report now.
  int waiting_reads() const;
  void unplug();
  void replug();
  bool attached() const;
  void set_write_observer(SimHidWriteObserver observer);

  // ---- what the device saw ----
  // The histories hold the last SIM_HISTORY_LIMIT entries, oldest first.
  std::vector<std::vector<std::uint8_t>> written() const;
  std::vector<std::vector<std::uint8_t>> feature_reports_sent() const;
  // Every report accepted since the start, kept or not.
  std::uint64_t written_total() const;
  std::uint64_t feature_reports_sent_total() const;
  // The buffers handed to feature report requests, as they came in.
  std::vector<std::vector<std::uint8_t>> feature_requests() const;
  std::vector<int> read_timeouts() const;
  std::vector<std::size_t> read_buffer_sizes() const;
  int opens() const;
  int open_handles() const;

  // ---- used by the layer ----
  Result<std::size_t> write(std::uint64_t generation, std::span<const std::uint8_t> data);
  Result<std::size_t> read(std::uint64_t generation, std::span<std::uint8_t> buffer, int timeout_ms);
  Result<std::size_t> get_feature(std::uint64_t generation, std::span<std::uint8_t> buffer);
  Result<std::size_t> send_feature(std::uint64_t generation, std::span<const std::uint8_t> data);
  Result<std::uint64_t> open();
  void closed();
  std::uint64_t generation() const;

 private:
  // A scripted failure or the device gone, as the next call sees it.
  std::optional<std::string> failure_locked(std::uint64_t generation);
  // Whether this call is one of the scripted failures.
  bool scripted_failure_locked();
  // Hands the report to the observer on the simulator's own thread.
  void post_observer_locked(std::span<const std::uint8_t> data, bool feature);

  const SimHidDeviceSpec spec_;
  mutable std::mutex mutex_;
  std::condition_variable input_ready_;
  bool hold_reads_ = false;
  int waiting_reads_ = 0;
  bool attached_ = true;
  std::uint64_t generation_ = 1;
  std::deque<std::vector<std::uint8_t>> input_;
  std::map<std::uint8_t, std::vector<std::uint8_t>> features_;
  int failing_ = 0;
  int passing_ = 0;
  std::string failure_text_;
  std::optional<std::size_t> short_send_;
  SimHistory<std::vector<std::uint8_t>> written_;
  SimHistory<std::vector<std::uint8_t>> features_sent_;
  SimHistory<std::vector<std::uint8_t>> feature_requests_;
  SimHistory<int> read_timeouts_;
  SimHistory<std::size_t> read_sizes_;
  int opens_ = 0;
  int open_handles_ = 0;
  SimHidWriteObserver observer_;
};

class SimHidLib final : public HidLib {
 public:
  std::shared_ptr<SimHidDevice> add_device(SimHidDeviceSpec spec);
  std::vector<std::shared_ptr<SimHidDevice>> devices() const;
  // Watches the reports of every interface, those plugged later too.
  void set_write_observer(SimHidWriteObserver observer);
  void fail_init(int count);
  void fail_enumerations(int count, std::string text);
  int init_calls() const;
  int enumerations() const;

  Status init() override;
  Result<std::vector<HidDeviceEntry>> enumerate() override;
  Result<std::unique_ptr<HidDevice>> open_path(const std::string& path) override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimHidDevice>> devices_;
  int failing_inits_ = 0;
  int failing_enumerations_ = 0;
  std::string enumeration_failure_;
  int init_calls_ = 0;
  int enumerations_ = 0;
  bool initialised_ = false;
  SimHidWriteObserver observer_;
};

// The "hid" rows of the harness's device list (a JSON array of objects with
// "kind", "vendorId", "productId" and optional "serial", "product",
// "manufacturer", "usagePage", "usage", "interface" and "inputReport", a list
// of byte values); other kinds are skipped. Fails with a text naming the
// first bad row.
Result<std::vector<SimHidDeviceSpec>> parse_sim_hid_device_list(std::string_view json_text);

}  // namespace zl
