// A simulated USB bus with TFT screens on it, installed under the WinUSB
// module by tests and by the browser harness on machines without USB. A
// screen enumerates like the real ones (vendor interface 0 with bulk OUT
// 0x02 and bulk IN 0x81), takes brightness packets and frames from its OUT
// stream, keeps the last frame (and a short history with running counts),
// and plays scripted failures.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_history.h"
#include "platform/usb/usb_backend.h"

namespace zl {

inline constexpr std::uint32_t SIM_BRIGHTNESS_MAGIC = 0xA1C0C0D0;
inline constexpr std::uint32_t SIM_FRAME_MAGIC = 0xA1C0FFEE;
inline constexpr std::size_t SIM_FRAME_HEADER_BYTES = 32;
inline constexpr std::size_t SIM_JPEG_MAX_BYTES = 262'144;

// Products of the catalogue that are driven over WinUSB.
inline constexpr std::uint16_t TFT_VENDOR_A = 0x33C3;
inline constexpr std::uint16_t TFT_PRODUCT_640X480 = 0x3064;
inline constexpr std::uint16_t TFT_PRODUCT_480X800 = 0x3070;
inline constexpr std::uint16_t TFT_VENDOR_B = 0x5AD2;
inline constexpr std::uint16_t TFT_PRODUCT_B_640X480 = 0x4010;

struct SimUsbDeviceSpec {
  std::uint16_t vendor_id = TFT_VENDOR_A;
  std::uint16_t product_id = TFT_PRODUCT_640X480;
  std::optional<std::string> serial_number;
  std::optional<std::string> product;
  std::optional<std::string> manufacturer;
  // The function driver the layer reports; anything but "winusb" (any case)
  // is left out of the WinUSB list.
  std::optional<std::string> driver = std::string("winusb");
  // Empty: the instance path is made from the serial or the port path, as
  // the libusb layer makes it.
  std::string instance_path;
  std::uint16_t max_packet_size = 512;
  // The panel takes RGB888 frames in B G R order.
  bool rgb888_bgr = false;
};

// Failures a screen plays on its next transfers, in order.
enum class SimFault {
  Timeout,     // the transfer times out; nothing arrives
  Stall,       // the endpoint halts until its halt is cleared
  BadCommand,  // the firmware refuses the transfer (not ready)
  ShortWrite,  // only half of the bytes arrive
  Io,          // a bus error
  Cancelled,   // the transfer is cancelled
  Unplug,      // the device goes away during the transfer
};

// A completed frame as the screen parsed it.
struct SimFrame {
  std::uint32_t type = 0;  // 1 RGB565, 2 RGB888, 3 JPEG
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t sequence = 0;
  std::uint64_t payload_hash = 0;  // FNV-1a of the payload
  std::vector<std::uint8_t> payload;
};

// One bulk transfer as the bus saw it.
struct SimTransfer {
  std::uint8_t endpoint = 0;
  std::size_t length = 0;
  std::size_t writer_buffer = 0;
  bool delivered = false;
};

std::uint64_t sim_fnv1a(std::span<const std::uint8_t> bytes);

class SimUsbDevice;
// Sees every transfer a screen accepted, in order, with the moment it was
// written; called on the simulator's own thread (platform/sim_worker.h).
using SimUsbWriteObserver =
    std::function<void(const SimUsbDevice&, std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                       std::chrono::steady_clock::time_point written)>;

// Always owned by a shared_ptr (SimUsbBackend::add_device makes it).
class SimUsbDevice : public std::enable_shared_from_this<SimUsbDevice> {
 public:
  explicit SimUsbDevice(SimUsbDeviceSpec spec, std::string port_path);
  SimUsbDevice(const SimUsbDevice&) = delete;
  SimUsbDevice& operator=(const SimUsbDevice&) = delete;

  const SimUsbDeviceSpec& spec() const { return spec_; }
  std::string instance_path() const;
  std::uint8_t address() const;
  bool attached() const;

  // ---- scripting ----
  void queue_fault(SimFault fault, int count = 1);
  // After an Unplug fault or unplug(): come back by itself after this many
  // enumerations that did not see the device (negative: stay away).
  void reappear_after_enumerations(int count);
  void unplug();
  // Attaches again at a new address, the way a replugged device comes back.
  void replug();
  // The next opens fail with this failure.
  void fail_opens(int count, UsbFailure failure = UsbFailure::Access);
  // The next claims of interface 0 fail with this failure.
  void fail_claims(int count, UsbFailure failure);
  // Holds every transfer on entry until release_transfers().
  void hold_transfers();
  void release_transfers();
  // Waits until a held transfer is waiting; false after the time-out.
  bool wait_for_held_transfer(std::chrono::milliseconds timeout);
  void set_write_observer(SimUsbWriteObserver observer);

  // ---- what the screen saw ----
  // A transfer returns once its bytes are handed to the simulator's own
  // thread, which parses them; every answer below waits until the bytes
  // written before the call have been parsed, as if it were done at once.
  // The histories hold the last SIM_HISTORY_LIMIT entries, oldest first.
  std::optional<std::uint32_t> brightness() const;
  std::vector<std::uint32_t> brightness_history() const;
  std::optional<SimFrame> last_frame() const;
  std::vector<SimFrame> frames() const;  // payloads left out
  // Every frame completed since the start (or clear_history), kept or not.
  std::uint64_t frames_received() const;
  std::vector<SimTransfer> transfers() const;
  int malformed_transfers() const;
  int halt_clears() const;
  // Halt clearings that reached the endpoint while a transfer was on it.
  int halt_clears_during_transfer() const;
  int opens_live() const;
  int claims_live() const;
  int open_calls() const;
  void clear_history();

  // ---- used by the backend ----
  Result<std::unique_ptr<UsbOpenDevice>> open(std::uint64_t generation);
  Status claim(std::uint64_t generation, std::uint8_t number);
  std::uint64_t generation() const;
  UsbDeviceDescription description() const;
  // An enumeration passed without the device; it may come back.
  void note_absent_enumeration();
  std::expected<void, UsbIoError> transfer(std::uint64_t generation, std::uint8_t endpoint,
                                           std::span<const std::uint8_t> bytes,
                                           const UsbWriterConfig& config);
  Status clear_halt(std::uint64_t generation, std::uint8_t endpoint);
  void note_open_closed();
  void note_claim_released(std::uint64_t generation);

 private:
  void detach_locked();
  void attach_locked();
  // Hands parsing work to the simulator's thread, in the order of the calls;
  // `reserved` bytes were reserved with SimWorker::reserve().
  void post_bytes_locked(std::uint8_t endpoint, std::span<const std::uint8_t> bytes, std::size_t reserved);
  void post_reset_locked(std::size_t reserved = 0);
  // Waits until what was posted before the call has been parsed.
  void settle_locked(std::unique_lock<std::mutex>& lock) const;
  // What one write completed in the stream, in order.
  struct Parsed {
    std::vector<std::uint32_t> levels;  // brightness packets
    std::vector<SimFrame> frames;
    int malformed = 0;
  };
  // The simulator's thread's own: the bytes added to the stream, and what
  // they completed taken from its front.
  Parsed parse(std::vector<std::uint8_t>&& bytes);
  bool parse_one(std::size_t& at, Parsed& parsed);
  // What a write completed, made visible (and the job counted as done).
  void apply_locked(Parsed&& parsed);

  const SimUsbDeviceSpec spec_;
  const std::string port_path_;
  mutable std::mutex mutex_;
  std::condition_variable held_cv_;
  mutable std::condition_variable parsed_cv_;
  std::uint64_t posted_ = 0;  // parsing jobs handed over
  std::uint64_t parsed_ = 0;  // and done
  bool attached_ = true;
  std::uint64_t generation_ = 1;
  std::uint8_t address_ = 0;
  int reappear_after_ = -1;
  std::deque<SimFault> faults_;
  int failing_opens_ = 0;
  UsbFailure open_failure_ = UsbFailure::Access;
  int failing_claims_ = 0;
  UsbFailure claim_failure_ = UsbFailure::Access;
  bool halted_ = false;
  bool holding_ = false;
  int held_waiting_ = 0;
  int in_transfer_ = 0;
  bool claimed_ = false;  // interface 0 of the current attachment
  std::vector<std::uint8_t> stream_;  // the simulator's thread's alone, unlocked
  std::optional<std::uint32_t> brightness_;
  SimHistory<std::uint32_t> brightness_history_;
  std::optional<SimFrame> last_frame_;
  SimHistory<SimFrame> frames_;
  SimHistory<SimTransfer> transfers_;
  int malformed_ = 0;
  int halt_clears_ = 0;
  int halt_clears_during_transfer_ = 0;
  int opens_live_ = 0;
  int claims_live_ = 0;
  int open_calls_ = 0;
  SimUsbWriteObserver observer_;
};

class SimUsbBackend final : public UsbBackend {
 public:
  SimUsbBackend() = default;

  // Plugs a new device into the next root port ("1-1", "1-2", ...).
  std::shared_ptr<SimUsbDevice> add_device(SimUsbDeviceSpec spec);
  std::vector<std::shared_ptr<SimUsbDevice>> devices() const;
  // Watches the writes of every screen on the bus, those plugged later too.
  void set_write_observer(SimUsbWriteObserver observer);
  // The next enumerations fail with this text.
  void fail_enumerations(int count, std::string text);
  int enumerations() const;

  Result<std::vector<std::shared_ptr<UsbDevice>>> enumerate() override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SimUsbDevice>> devices_;
  int failing_enumerations_ = 0;
  std::string enumeration_failure_;
  int enumerations_ = 0;
  SimUsbWriteObserver observer_;
};

// Parses the harness's device list: a JSON array of objects with "kind"
// ("winusb" or "hid"), "vendorId", "productId" and optional "serial",
// "product", "manufacturer" and "rgb888Bgr" (the panel's byte order). HID rows are not this layer's and are
// skipped. Fails with a text naming the first bad row.
Result<std::vector<SimUsbDeviceSpec>> parse_sim_device_list(std::string_view json_text);

}  // namespace zl
