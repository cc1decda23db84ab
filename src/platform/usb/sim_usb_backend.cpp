/*
 * Imitates USB devices in memory behind the backend interfaces, with faults, unplugging and held
 * transfers on request. A row from enumerate leads to open, claim_interface and open_bulk_out, and
 * each handle carries the generation it was made in, so a detach makes it useless. A write is
 * accepted or refused under the device's mutex; its bytes then go to the shared SimWorker, where
 * they are parsed into brightness levels and frames. Getters for parsed results first wait until
 * the work posted so far is done, so a test can write and then read without sleeping.
 */
#include "platform/usb/sim_usb_backend.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.h"
#include "platform/sim_worker.h"

namespace zl {
namespace {

// A header promising more than this is garbage, not a frame to wait for.
constexpr std::uint32_t MAX_FRAME_PAYLOAD = 64u << 20;
// Bit 0x80 of an endpoint address marks the IN direction, so 0x81 is endpoint 1 IN and 0x02 is
// endpoint 2 OUT.
constexpr std::uint8_t SIM_OUT_ENDPOINT = 0x02;
constexpr std::uint8_t SIM_IN_ENDPOINT = 0x81;

// Reads byte by byte, so neither alignment nor the host's byte order matters: 05 00 00 00 gives 5.
// The caller must have checked that four bytes are there.
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Addresses are handed out bus-wide, one per plug-in, as a host does.
std::uint8_t next_address() {
  // Yields 2 to 127, within the range of USB device addresses: the first call gives 1 % 126 + 2 =
  // 3, and a counter of 126 gives 2. The counter is atomic because each device calls this under
  // its own mutex, which does not protect the others.
  static std::atomic<unsigned> counter{1};
  return static_cast<std::uint8_t>(counter.fetch_add(1) % 126 + 2);
}

UsbIoError io_error(UsbFailure failure) { return usb_failure_error(failure); }

// Keeps the device open while a handle or a claimed interface lives.
class OpenToken {
 public:
  explicit OpenToken(std::shared_ptr<SimUsbDevice> device) : device_(std::move(device)) {}
  // Balances the ++opens_live_ in SimUsbDevice::open. Copying is deleted, so one open is counted
  // down once, when the last share of the token goes.
  ~OpenToken() { device_->note_open_closed(); }
  OpenToken(const OpenToken&) = delete;
  OpenToken& operator=(const OpenToken&) = delete;

 private:
  std::shared_ptr<SimUsbDevice> device_;
};

class SimBulkOut final : public UsbBulkOut {
 public:
  SimBulkOut(std::shared_ptr<SimUsbDevice> device, std::uint64_t generation, std::uint8_t address,
             std::uint16_t mps)
      : device_(std::move(device)), generation_(generation), address_(address), mps_(mps) {}
  std::uint8_t address() const override { return address_; }
  std::uint16_t max_packet_size() const override { return mps_; }
  std::expected<void, UsbIoError> write_all(std::span<const std::uint8_t> bytes,
                                            const UsbWriterConfig& config) override {
    return device_->transfer(generation_, address_, bytes, config);
  }
  Status clear_halt() override { return device_->clear_halt(generation_, address_); }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  std::uint64_t generation_;
  std::uint8_t address_;
  std::uint16_t mps_;
};

class SimInterface final : public UsbInterface {
 public:
  SimInterface(std::shared_ptr<SimUsbDevice> device, std::uint64_t generation,
               std::shared_ptr<OpenToken> open)
      : device_(std::move(device)), generation_(generation), open_(std::move(open)) {}
  // Runs before the open_ member is destroyed, so the claim is given back before the open count
  // falls.
  ~SimInterface() override { device_->note_claim_released(generation_); }
  std::uint8_t number() const override { return 0; }
  Result<std::unique_ptr<UsbBulkOut>> open_bulk_out(std::uint8_t endpoint) override {
    if (endpoint == SIM_IN_ENDPOINT)
      return fail(fmt::format("endpoint 0x{:02X} is a bulk IN endpoint of interface 0", endpoint));
    if (endpoint != SIM_OUT_ENDPOINT)
      return fail(fmt::format("interface 0 has no endpoint 0x{:02X}", endpoint));
    const std::uint16_t mps = device_->spec().max_packet_size;
    if (mps == 0) return fail(fmt::format("endpoint 0x{:02X} reports a maximum packet size of 0", endpoint));
    return std::unique_ptr<UsbBulkOut>(std::make_unique<SimBulkOut>(device_, generation_, endpoint, mps));
  }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  std::uint64_t generation_;
  std::shared_ptr<OpenToken> open_;
};

class SimOpenDevice final : public UsbOpenDevice {
 public:
  // Members are initialized in declaration order, so device_ takes its copy before the parameter
  // is moved into the token.
  SimOpenDevice(std::shared_ptr<SimUsbDevice> device, std::uint64_t generation)
      : device_(device), generation_(generation), open_(std::make_shared<OpenToken>(std::move(device))) {}
  Result<std::shared_ptr<UsbInterface>> claim_interface(std::uint8_t number) override {
    auto claimed = device_->claim(generation_, number);
    if (!claimed) return fail(claimed.error());
    // The interface keeps the device open after this object is dropped.
    return std::shared_ptr<UsbInterface>(std::make_shared<SimInterface>(device_, generation_, open_));
  }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  std::uint64_t generation_;
  std::shared_ptr<OpenToken> open_;
};

// One row of an enumeration: the device as it was at that moment.
class SimEnumerated final : public UsbDevice {
 public:
  SimEnumerated(std::shared_ptr<SimUsbDevice> device, UsbDeviceDescription desc, std::uint64_t generation)
      : device_(std::move(device)), desc_(std::move(desc)), generation_(generation) {}
  const UsbDeviceDescription& description() const override { return desc_; }
  // A device replugged since this enumeration refuses here, although it is attached again; the
  // caller has to enumerate anew.
  Result<std::unique_ptr<UsbOpenDevice>> open() override { return device_->open(generation_); }

 private:
  std::shared_ptr<SimUsbDevice> device_;
  UsbDeviceDescription desc_;
  std::uint64_t generation_;
};

}  // namespace

// 64-bit FNV-1a: XOR first, then multiply, with unsigned wrap-around as part of the method. Empty
// input returns the start value. Frames keep this hash, so the history can still be compared after
// their payloads are gone.
std::uint64_t sim_fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

SimUsbDevice::SimUsbDevice(SimUsbDeviceSpec spec, std::string port_path)
    : spec_(std::move(spec)), port_path_(std::move(port_path)), address_(next_address()) {}

std::string SimUsbDevice::instance_path() const {
  if (!spec_.instance_path.empty()) return spec_.instance_path;
  return usb_instance_path(spec_.vendor_id, spec_.product_id, spec_.serial_number, port_path_);
}

std::uint8_t SimUsbDevice::address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

bool SimUsbDevice::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return attached_;
}

std::uint64_t SimUsbDevice::generation() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return generation_;
}

// address() takes mutex_, so this must not be called with the lock held. The other values come
// from spec_, which no method here changes after construction.
UsbDeviceDescription SimUsbDevice::description() const {
  UsbDeviceDescription d;
  d.instance_path = instance_path();
  d.driver = spec_.driver;
  d.vendor_id = spec_.vendor_id;
  d.product_id = spec_.product_id;
  d.address = address();
  d.manufacturer = spec_.manufacturer;
  d.product = spec_.product;
  d.serial_number = spec_.serial_number;
  return d;
}

void SimUsbDevice::queue_fault(SimFault fault, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < count; ++i) faults_.push_back(fault);
}

void SimUsbDevice::reappear_after_enumerations(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  reappear_after_ = count;
}

void SimUsbDevice::unplug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (attached_) detach_locked();
}

void SimUsbDevice::replug() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (attached_) detach_locked();
  attach_locked();
}

// claimed_ is cleared although an old interface object may still exist, so the next attachment can
// be claimed at once. Queued faults, a pending hold and the scripted open and claim failures stay
// in place.
void SimUsbDevice::detach_locked() {
  attached_ = false;
  ++generation_;  // every handle of the old attachment is dead from now on
  claimed_ = false;
  halted_ = false;
  post_reset_locked();
}

// Leaves generation_ alone because the detach has already raised it. Setting reappear_after_ to -1
// ends the countdown, so a later unplug lasts until it is scripted again.
void SimUsbDevice::attach_locked() {
  attached_ = true;
  reappear_after_ = -1;
  address_ = next_address();
}

// With a count of 2, the first two enumerations lower it to 1 and 0 and the third attaches the
// device. A count of 0 attaches at the next enumeration, and a negative one leaves the device
// absent.
void SimUsbDevice::note_absent_enumeration() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (attached_ || reappear_after_ < 0) return;
  if (reappear_after_ == 0)
    attach_locked();
  else
    --reappear_after_;
}

// Replaces a count still pending instead of adding to it. Only opens that would otherwise succeed
// use it up; a stale or detached handle gets NoDevice first.
void SimUsbDevice::fail_opens(int count, UsbFailure failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_opens_ = count;
  open_failure_ = failure;
}

void SimUsbDevice::fail_claims(int count, UsbFailure failure) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_claims_ = count;
  claim_failure_ = failure;
}

void SimUsbDevice::hold_transfers() {
  std::lock_guard<std::mutex> lock(mutex_);
  holding_ = true;
}

// held_cv_ serves two kinds of waiter, the held transfers and wait_for_held_transfer, so
// notify_all is needed; each checks its own condition.
void SimUsbDevice::release_transfers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }
  held_cv_.notify_all();
}

bool SimUsbDevice::wait_for_held_transfer(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return held_cv_.wait_for(lock, timeout, [&] { return held_waiting_ > 0; });
}

// The worker fetches the observer when it handles a write, so a change also applies to writes
// already queued.
void SimUsbDevice::set_write_observer(SimUsbWriteObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

Result<std::unique_ptr<UsbOpenDevice>> SimUsbDevice::open(std::uint64_t generation) {
  std::shared_ptr<SimUsbDevice> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++open_calls_;
    if (!attached_ || generation != generation_) return fail(usb_failure_text(UsbFailure::NoDevice));
    if (failing_opens_ > 0) {
      --failing_opens_;
      return fail(usb_failure_text(open_failure_));
    }
    ++opens_live_;
    self = shared_from_this();
  }
  // Built after the lock is released, because the OpenToken inside takes mutex_ when it is
  // destroyed.
  return std::unique_ptr<UsbOpenDevice>(std::make_unique<SimOpenDevice>(std::move(self), generation));
}

// The order of the tests matters: a dead handle or a wrong interface number does not use up a
// scripted failure, and a scripted failure comes before the busy test.
Status SimUsbDevice::claim(std::uint64_t generation, std::uint8_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_ || generation != generation_) return fail(usb_failure_text(UsbFailure::NoDevice));
  if (number != 0) return fail(usb_failure_text(UsbFailure::NotFound));
  if (failing_claims_ > 0) {
    --failing_claims_;
    return fail(usb_failure_text(claim_failure_));
  }
  if (claimed_) return fail(usb_failure_text(UsbFailure::Busy));
  claimed_ = true;
  ++claims_live_;
  post_reset_locked();  // a new connection starts the stream afresh
  return {};
}

void SimUsbDevice::note_open_closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  --opens_live_;
}

void SimUsbDevice::note_claim_released(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  --claims_live_;
  // A claim made in generation 3 may be dropped after a replug has led to generation 4 and a new
  // claim. Without this test the old object would free the new owner's claim.
  if (generation == generation_) claimed_ = false;
}

// The result is settled before anything is parsed: a live handle first, then a queued fault, then
// the halt. A write with a broken frame therefore succeeds and shows up later in
// malformed_transfers().
std::expected<void, UsbIoError> SimUsbDevice::transfer(std::uint64_t generation, std::uint8_t endpoint,
                                                       std::span<const std::uint8_t> bytes,
                                                       const UsbWriterConfig& config) {
  // Room for the bytes first (the writer waits here while the simulator is
  // far behind), never under the screen's lock, which the simulator needs.
  SimWorker::shared().reserve(bytes.size());
  std::unique_lock<std::mutex> lock(mutex_);
  // The lock is given up only while the transfer is held, so another thread can see this counter
  // above 0 just in that state. clear_halt uses it to notice a clear that overlaps a transfer.
  ++in_transfer_;
  if (holding_) {
    ++held_waiting_;
    held_cv_.notify_all();
    held_cv_.wait(lock, [&] { return !holding_; });
    --held_waiting_;
  }
  --in_transfer_;
  SimTransfer record{endpoint, bytes.size(), config.buffer_size, false};
  // Each way out of transfer hands bytes.size() to exactly one posted job, here or at the end, to
  // match the reserve call above.
  auto refuse = [&](UsbIoError error) -> std::expected<void, UsbIoError> {
    transfers_.push(record);
    post_reset_locked(bytes.size());  // an aborted transfer resets the firmware's frame parser
    return std::unexpected(std::move(error));
  };
  // Tested after the hold, so a device unplugged while a transfer was held refuses it.
  if (!attached_ || generation != generation_) return refuse(io_error(UsbFailure::NoDevice));
  if (!faults_.empty()) {
    const SimFault fault = faults_.front();
    faults_.pop_front();
    switch (fault) {
      case SimFault::Timeout:
        return refuse(io_error(UsbFailure::Timeout));
      case SimFault::Stall:
        // The halt outlasts this fault: later writes stall too, until clear_halt or a detach
        // resets it.
        halted_ = true;
        return refuse(io_error(UsbFailure::Stall));
      case SimFault::BadCommand:
        return refuse(io_error(UsbFailure::BadCommand));
      case SimFault::ShortWrite:
        // Reports half the bytes as written, 500 of 1000 for example, but none of them reach the
        // parser.
        return refuse(
            UsbIoError{UsbIoErrorKind::Other, usb_short_write_text(bytes.size() / 2, bytes.size())});
      case SimFault::Io:
        return refuse(io_error(UsbFailure::Io));
      case SimFault::Cancelled:
        return refuse(io_error(UsbFailure::Cancelled));
      case SimFault::Unplug:
        detach_locked();
        return refuse(io_error(UsbFailure::NoDevice));
    }
  }
  if (halted_) return refuse(io_error(UsbFailure::Stall));
  record.delivered = true;
  transfers_.push(record);
  post_bytes_locked(endpoint, bytes, bytes.size());
  return {};
}

Status SimUsbDevice::clear_halt(std::uint64_t generation, std::uint8_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!attached_ || generation != generation_) return fail(usb_failure_text(UsbFailure::NoDevice));
  ++halt_clears_;
  if (in_transfer_ > 0) ++halt_clears_during_transfer_;
  halted_ = false;
  post_reset_locked();
  return {};
}

// The caller holds mutex_, so posted_ and the queue grow in the same order. The bytes are copied
// because the caller's span is valid only during the write, and self keeps the device alive until
// the job has run. Each job must end in one apply_locked call, or settle_locked would wait
// forever.
void SimUsbDevice::post_bytes_locked(std::uint8_t endpoint, std::span<const std::uint8_t> bytes,
                                     std::size_t reserved) {
  ++posted_;
  SimWorker::shared().post(
      [self = shared_from_this(), endpoint, copy = std::vector<std::uint8_t>(bytes.begin(), bytes.end())](
          std::chrono::steady_clock::time_point written) mutable {
        // The observer and the parsing run without the screen's lock: the
        // writer is never kept waiting on them.
        SimUsbWriteObserver observer;
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          observer = self->observer_;
        }
        if (observer) observer(*self, endpoint, copy, written);
        Parsed parsed = self->parse(std::move(copy));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->apply_locked(std::move(parsed));
      },
      reserved);
}

// The reset is queued rather than done at once, so bytes accepted earlier are still parsed before
// the stream is emptied.
void SimUsbDevice::post_reset_locked(std::size_t reserved) {
  ++posted_;
  SimWorker::shared().post(
      [self = shared_from_this()](std::chrono::steady_clock::time_point) {
        // stream_ is touched only inside worker jobs, which is why it is cleared without mutex_.
        self->stream_.clear();
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->apply_locked({});
      },
      reserved);
}

// The target is fixed at entry, so later writes do not prolong the wait: with posted_ at 7 and
// parsed_ at 5 it waits for two jobs. On the worker thread, as when an observer calls a getter,
// waiting would block the very job that has to finish.
void SimUsbDevice::settle_locked(std::unique_lock<std::mutex>& lock) const {
  if (SimWorker::shared().on_worker_thread()) return;
  const std::uint64_t target = posted_;
  parsed_cv_.wait(lock, [&] { return parsed_ >= target; });
}

void SimUsbDevice::apply_locked(Parsed&& parsed) {
  for (std::uint32_t level : parsed.levels) {
    brightness_ = level;
    brightness_history_.push(level);
  }
  // The history gets header fields and hash; only the last frame of a batch gets its payload back
  // and becomes last_frame_. A batch without frames leaves last_frame_ as it was.
  for (std::size_t i = 0; i < parsed.frames.size(); ++i) {
    SimFrame& frame = parsed.frames[i];
    std::vector<std::uint8_t> payload = std::move(frame.payload);
    frame.payload.clear();
    frames_.push(frame);  // the history keeps no payloads
    if (i + 1 == parsed.frames.size()) {
      frame.payload = std::move(payload);
      last_frame_ = std::move(frame);
    }
  }
  malformed_ += parsed.malformed;
  ++parsed_;
  parsed_cv_.notify_all();
}

SimUsbDevice::Parsed SimUsbDevice::parse(std::vector<std::uint8_t>&& bytes) {
  // A transfer need not hold whole frames, so leftovers from earlier ones stay in stream_ and the
  // new bytes are appended. With nothing left over the buffers are swapped, which saves a copy.
  if (stream_.empty())
    stream_.swap(bytes);
  else
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
  Parsed parsed;
  std::size_t at = 0;
  while (parse_one(at, parsed)) {
  }
  stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(std::min(at, stream_.size())));
  return parsed;
}

// Consumes one complete packet or frame at `at` in the stream; false when
// more bytes are needed (or nothing is left).
bool SimUsbDevice::parse_one(std::size_t& at, Parsed& parsed) {
  // Cannot underflow: at moves forward only over bytes known to be present, or straight to the
  // end.
  const std::size_t left = stream_.size() - at;
  if (left < 4) return false;
  const std::uint8_t* h = stream_.data() + at;
  const std::uint32_t magic = le32(h);
  // Without a known magic or a believable length there is no way to find the next start, so
  // everything buffered is dropped and counted as one malformed item.
  auto drop_all = [&] {
    ++parsed.malformed;
    at = stream_.size();
    return false;
  };
  if (magic == SIM_BRIGHTNESS_MAGIC) {
    if (left < 16) return false;
    // The packet is a fixed 16 bytes with the level at offset 8. A wrong value at offset 4 counts
    // as malformed, but the 16 bytes are still consumed so the next packet lines up.
    if (le32(h + 4) == 5)
      parsed.levels.push_back(le32(h + 8));
    else
      ++parsed.malformed;
    at += 16;
    return true;
  }
  if (magic == SIM_FRAME_MAGIC) {
    if (left < SIM_FRAME_HEADER_BYTES) return false;
    const std::uint32_t type = le32(h + 4), width = le32(h + 8), height = le32(h + 12), length = le32(h + 16);
    // Must come before the test for missing bytes; otherwise a damaged length would keep the
    // parser waiting and swallow the good frames that follow.
    if (length > MAX_FRAME_PAYLOAD) return drop_all();
    if (left < SIM_FRAME_HEADER_BYTES + length) return false;
    std::span<const std::uint8_t> payload(h + SIM_FRAME_HEADER_BYTES, length);
    // Multiplied in 64 bits, since 65536 x 65536 would wrap to 0 in 32 bits and match an empty
    // payload.
    const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
    bool ok = std::all_of(h + 24, h + 32, [](std::uint8_t b) { return b == 0; });
    // Types 1 and 2 are raw pixels of 2 and 3 bytes: 320 x 240 needs 153600 or 230400 bytes.
    if (type == 1)
      ok = ok && pixels * 2 == length;
    else if (type == 2)
      ok = ok && pixels * 3 == length;
    else if (type == 3)
      ok = ok && length >= 4 && length <= SIM_JPEG_MAX_BYTES && payload[0] == 0xFF && payload[1] == 0xD8 &&
           payload[length - 2] == 0xFF && payload[length - 1] == 0xD9;
    else
      ok = false;
    if (ok)
      parsed.frames.push_back(SimFrame{type, width, height, le32(h + 20), sim_fnv1a(payload),
                                       std::vector<std::uint8_t>(payload.begin(), payload.end())});
    else
      ++parsed.malformed;
    // A frame that failed the checks is skipped by its stated length too, so the one behind it is
    // still found.
    at += SIM_FRAME_HEADER_BYTES + length;
    return true;
  }
  return drop_all();
}

std::optional<std::uint32_t> SimUsbDevice::brightness() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return brightness_;
}
std::vector<std::uint32_t> SimUsbDevice::brightness_history() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return brightness_history_.items();
}
std::optional<SimFrame> SimUsbDevice::last_frame() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return last_frame_;
}
std::vector<SimFrame> SimUsbDevice::frames() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return frames_.items();
}
std::uint64_t SimUsbDevice::frames_received() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return frames_.total();
}
// Needs no settling: transfer records each write itself, before it returns.
std::vector<SimTransfer> SimUsbDevice::transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transfers_.items();
}
int SimUsbDevice::malformed_transfers() const {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  return malformed_;
}
int SimUsbDevice::halt_clears() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return halt_clears_;
}
int SimUsbDevice::halt_clears_during_transfer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return halt_clears_during_transfer_;
}
int SimUsbDevice::opens_live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opens_live_;
}
int SimUsbDevice::claims_live() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return claims_live_;
}
int SimUsbDevice::open_calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_calls_;
}
// Settles first, or jobs still queued would add old results after the clearing. The current
// brightness, the last frame, the live counts and queued faults are kept.
void SimUsbDevice::clear_history() {
  std::unique_lock<std::mutex> lock(mutex_);
  settle_locked(lock);
  brightness_history_.clear();
  frames_.clear();
  transfers_.clear();
  malformed_ = 0;
  halt_clears_ = 0;
  halt_clears_during_transfer_ = 0;
  open_calls_ = 0;
}

std::shared_ptr<SimUsbDevice> SimUsbBackend::add_device(SimUsbDeviceSpec spec) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The port path comes from the number of devices so far: 1-1, then 1-2. It ends up in the
  // instance path of a device without a usable serial.
  auto device = std::make_shared<SimUsbDevice>(std::move(spec), fmt::format("1-{}", devices_.size() + 1));
  if (observer_) device->set_write_observer(observer_);
  devices_.push_back(device);
  return device;
}

void SimUsbBackend::set_write_observer(SimUsbWriteObserver observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
  for (auto& d : devices_) d->set_write_observer(observer_);
}

std::vector<std::shared_ptr<SimUsbDevice>> SimUsbBackend::devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

void SimUsbBackend::fail_enumerations(int count, std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_enumerations_ = count;
  enumeration_failure_ = std::move(text);
}

int SimUsbBackend::enumerations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enumerations_;
}

Result<std::vector<std::shared_ptr<UsbDevice>>> SimUsbBackend::enumerate() {
  std::vector<std::shared_ptr<SimUsbDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_enumerations_ > 0) {
      --failing_enumerations_;
      return fail(enumeration_failure_);
    }
    ++enumerations_;
    // Works on a copy of the list, so the backend's lock is not held while the devices take their
    // own.
    devices = devices_;
  }
  std::vector<std::shared_ptr<UsbDevice>> out;
  for (auto& d : devices) {
    // An absent device may come back in this call; the second test then lets it into the same
    // result.
    if (!d->attached()) d->note_absent_enumeration();
    if (!d->attached()) continue;
    out.push_back(std::make_shared<SimEnumerated>(d, d->description(), d->generation()));
  }
  return out;
}

// The first bad row fails the whole list. A "hid" row is checked like the others but left out of
// the result, since these specs describe only WinUSB devices.
Result<std::vector<SimUsbDeviceSpec>> parse_sim_device_list(std::string_view json_text) {
  auto parsed = parse_json(json_text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_array()) return fail("the device list must be a JSON array");
  std::vector<SimUsbDeviceSpec> out;
  // Counts every row from 0, "hid" rows included, so an error names the position in the JSON
  // array.
  std::size_t index = 0;
  for (const Json& row : *parsed) {
    auto bad = [&](std::string_view why) { return fail(fmt::format("device {}: {}", index, why)); };
    if (!row.is_object()) return bad("not an object");
    if (!row.contains("kind") || !row["kind"].is_string())
      return bad("\"kind\" must be \"winusb\" or \"hid\"");
    const std::string kind = row["kind"].get<std::string>();
    if (kind != "winusb" && kind != "hid") return bad("\"kind\" must be \"winusb\" or \"hid\"");
    // Read as 64 bits before the range test, so 65536 is refused instead of being cut to 0.
    auto id = [&](const char* key) -> std::optional<std::uint16_t> {
      if (!row.contains(key) || !row[key].is_number_integer()) return std::nullopt;
      const auto v = row[key].get<std::int64_t>();
      if (v < 0 || v > 0xFFFF) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    };
    // Returns false only for a wrong type; a missing key or null leaves the field as it is.
    auto text = [&](const char* key, std::optional<std::string>& into) -> bool {
      if (!row.contains(key) || row[key].is_null()) return true;
      if (!row[key].is_string()) return false;
      into = row[key].get<std::string>();
      return true;
    };
    const auto vendor = id("vendorId");
    const auto product = id("productId");
    if (!vendor) return bad("\"vendorId\" must be an integer from 0 to 65535");
    if (!product) return bad("\"productId\" must be an integer from 0 to 65535");
    SimUsbDeviceSpec spec;
    spec.vendor_id = *vendor;
    spec.product_id = *product;
    if (!text("serial", spec.serial_number)) return bad("\"serial\" must be a string");
    if (!text("product", spec.product)) return bad("\"product\" must be a string");
    if (!text("manufacturer", spec.manufacturer)) return bad("\"manufacturer\" must be a string");
    if (row.contains("rgb888Bgr")) {
      if (!row["rgb888Bgr"].is_boolean()) return bad("\"rgb888Bgr\" must be true or false");
      spec.rgb888_bgr = row["rgb888Bgr"].get<bool>();
    }
    ++index;
    if (kind == "winusb") out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace zl
