// The USB layer under the manager: the pure parts of the Linux backend
// (instance paths, the driver rule, the error mapping, a sysfs tree in a
// temporary folder) and the simulated screen that tests and the harness use.
#include <libusb.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "devices/winusb.h"
#include "fakes/fake_usb.h"
#include "support/eventually.h"
#include "platform/sim_worker.h"
#include "platform/usb/sim_usb_backend.h"
#include "platform/usb/usb_backend.h"

namespace zl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The serial is used only when it can stand as one piece of the path. Blanks, commas, slashes,
// backslashes and non-ASCII bytes lead to the port path instead, while "&" and "_" are accepted.
TEST(UsbInstancePath, SerialWhenUsableElsePortPath) {
  struct Case {
    std::optional<std::string> serial;
    std::string want;
  };
  const Case cases[] = {
      {"TFT0001", "USB\\VID_33C3&PID_3064\\TFT0001"},  {"a&b_9", "USB\\VID_33C3&PID_3064\\a&b_9"},
      {std::nullopt, "USB\\VID_33C3&PID_3064\\1-4.2"}, {"", "USB\\VID_33C3&PID_3064\\1-4.2"},
      {"has space", "USB\\VID_33C3&PID_3064\\1-4.2"},  {"a,b", "USB\\VID_33C3&PID_3064\\1-4.2"},
      {"a\\b", "USB\\VID_33C3&PID_3064\\1-4.2"},  // would split the key
      {"a/b", "USB\\VID_33C3&PID_3064\\1-4.2"},        {"\xE5\x8F\xB7", "USB\\VID_33C3&PID_3064\\1-4.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_instance_path(0x33C3, 0x3064, c.serial, "1-4.2"), c.want);
  // The ids are written as four upper-case hexadecimal digits, so 0x5ad2 appears as 5AD2. The path
  // is used as a key, and a different case would make another key.
  EXPECT_EQ(usb_instance_path(0x5ad2, 0x4010, std::nullopt, "3-1"), "USB\\VID_5AD2&PID_4010\\3-1");
}

// One vendor interface (class 0xFF) that is unbound or held by usbfs decides for the whole device,
// even when another interface comes first with a kernel driver. Otherwise a bound kernel driver is
// named, and an unbound interface of another class gives nothing.
TEST(UsbFunctionDriver, VendorInterfaceWithoutKernelDriverIsWinUsb) {
  using B = UsbInterfaceBinding;
  struct Case {
    std::vector<B> interfaces;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {{B{0xFF, std::nullopt}}, "winusb"},
      {{B{0xFF, "usbfs"}}, "winusb"},  // claimed by a user-space program, ours included
      {{B{0x03, "usbhid"}, B{0xFF, std::nullopt}}, "winusb"},
      {{B{0xFF, "ftdi_sio"}}, "ftdi_sio"},
      {{B{0x03, "usbhid"}}, "usbhid"},
      {{B{0x08, std::nullopt}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(usb_function_driver(c.interfaces), c.want);
}

// Recovery classifies by the error's text and not by its kind, so the wording of each message is
// part of the contract. Each code falls into at most one class here. Only a timeout is transient,
// and an unknown code such as -1234 counts as a lost device.
TEST(LibusbErrors, MappedToTheClassesTheRecoveryActsOn) {
  struct Case {
    int code;
    UsbIoErrorKind kind;
    bool transient, gone, bad_command, access_denied;
  };
  using K = UsbIoErrorKind;
  const Case cases[] = {
      {LIBUSB_ERROR_TIMEOUT, K::TimedOut, true, false, false, false},
      {LIBUSB_ERROR_PIPE, K::ConnectionReset, false, true, false, false},
      {LIBUSB_ERROR_NO_DEVICE, K::Disconnected, false, true, false, false},
      {LIBUSB_ERROR_IO, K::Other, false, true, false, false},
      {LIBUSB_ERROR_NOT_FOUND, K::Other, false, true, false, false},
      {LIBUSB_ERROR_ACCESS, K::Other, false, false, false, true},
      {LIBUSB_ERROR_BUSY, K::Other, false, false, false, true},
      // EINVAL is errno 22: its text must not read as a bad command.
      {LIBUSB_ERROR_INVALID_PARAM, K::Other, false, false, false, false},
      {LIBUSB_ERROR_OVERFLOW, K::Other, false, false, false, false},
      {LIBUSB_ERROR_INTERRUPTED, K::Other, false, false, false, false},
      {LIBUSB_ERROR_NO_MEM, K::Other, false, false, false, false},
      {LIBUSB_ERROR_NOT_SUPPORTED, K::Other, false, false, false, false},
      {LIBUSB_ERROR_OTHER, K::Other, false, true, false, false},
      {-1234, K::Other, false, true, false, false},
  };
  for (const auto& c : cases) {
    const UsbIoError e = map_libusb_error(c.code);
    // The access check looks for lower-case words, so the text is lowered first and its own
    // capitals do not matter.
    const std::string lower = ascii_lower(e.text);
    EXPECT_EQ(e.kind, c.kind) << c.code;
    EXPECT_EQ(is_transient_write_error(e.text), c.transient) << e.text;
    EXPECT_EQ(is_device_gone_error(e.text), c.gone) << e.text;
    EXPECT_EQ(is_bad_command_error(e.text), c.bad_command) << e.text;
    EXPECT_EQ(lower.find("access denied") != std::string::npos, c.access_denied) << e.text;
  }
  // A write that ended early can be tried again, also when not a single byte went out.
  EXPECT_TRUE(is_transient_write_error(usb_short_write_text(0, 16)));
  EXPECT_TRUE(is_transient_write_error(usb_short_write_text(3, 16)));
}

class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zl_sysfs_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    // The backend is global to the process and may read from root_, so it is removed, and the
    // device manager's state reset, before the folder is deleted. Later tests would otherwise scan
    // a tree that is gone.
    set_usb_backend(nullptr);
    reset_winusb_for_test();
    // The error_code overload reports a failed removal without throwing, so cleaning up cannot
    // fail a test.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes the value exactly as given and creates the folder when needed. The callers add the
  // newline that sysfs attributes end with, so the scan has to strip it.
  void attr(const std::string& dir, const std::string& name, const std::string& value) {
    fs::create_directories(root_ / dir);
    std::ofstream(root_ / dir / name, std::ios::binary) << value;
  }
  // The vendor and product ids are hexadecimal text, bus and device number decimal. A config that
  // holds only a newline stands for a device without an active configuration.
  void device(const std::string& name, const std::string& vid, const std::string& pid, int bus, int devnum,
              const std::string& config = "1\n") {
    attr(name, "idVendor", vid + "\n");
    attr(name, "idProduct", pid + "\n");
    attr(name, "busnum", std::to_string(bus) + "\n");
    attr(name, "devnum", std::to_string(devnum) + "\n");
    attr(name, "bConfigurationValue", config);
  }
  // The link's target is never created in this tree. The driver's name therefore has to come from
  // the last piece of the link itself, since following the link would fail.
  void iface(const std::string& name, const std::string& cls, std::optional<std::string> driver) {
    attr(name, "bInterfaceClass", cls + "\n");
    if (driver)
      fs::create_directory_symlink("../../../../bus/usb/drivers/" + *driver, root_ / name / "driver");
  }
  // A small bus: root hub, a screen, a keyboard, a screen behind a hub that
  // some program holds, an unconfigured device, a device vanishing mid-scan.
  void build() {
    // The root hub and the interface folders, whose names contain a colon, lie beside the devices.
    // A scan has to leave both out of its result.
    device("usb1", "1d6b", "0002", 1, 1);
    iface("1-0:1.0", "09", "hub");
    device("1-2", "33c3", "3064", 1, 5);
    attr("1-2", "manufacturer", "Maker\n");
    // 0xFF can never occur in UTF-8, which makes this product name undecodable on purpose.
    attr("1-2", "product", "TFT \xFF\n");
    attr("1-2", "serial", "TFT0001\n");
    iface("1-2:1.0", "ff", std::nullopt);
    device("1-3", "046d", "c31c", 1, 6);
    attr("1-3", "product", "Keyboard\n");
    iface("1-3:1.0", "03", "usbhid");
    iface("1-3:1.1", "03", "usbhid");
    device("1-4.1", "5ad2", "4010", 1, 9);
    // The leading blanks matter: this serial cannot be used in the instance path, yet it must
    // still be reported unchanged.
    attr("1-4.1", "serial", "  bad serial\n");
    iface("1-4.1:1.0", "ff", "usbfs");
    // Port 10 checks the sort order. By text "1-10" would come before "1-2"; by number it follows
    // "1-4.1".
    device("1-10", "33c3", "3070", 1, 12);
    iface("1-10:1.0", "ff", std::nullopt);
    iface("1-10:2.0", "03", "usbhid");  // another configuration: not active
    device("2-1", "33c3", "3064", 2, 3, "\n");
    iface("2-1:1.0", "ff", std::nullopt);
    // Only the product id exists, as when a device is pulled while its attributes are being read.
    // The scan must skip it and carry on.
    attr("1-5", "idProduct", "1234\n");
  }

  fs::path root_;
};

// Ports are compared as numbers, and the list leaves out the root hub, the interface folders and
// the incomplete 1-5.
TEST_F(SysfsTree, ScanReadsDevicesInBusOrder) {
  build();
  auto scanned = scan_sysfs_usb_devices(root_);
  ASSERT_TRUE(scanned) << scanned.error();
  std::vector<std::string> ports;
  for (const auto& d : *scanned) ports.push_back(d.port_path);
  EXPECT_THAT(ports, ElementsAre("1-2", "1-3", "1-4.1", "1-10", "2-1"));

  const auto& screen = (*scanned)[0].description;
  EXPECT_EQ(screen.instance_path, "USB\\VID_33C3&PID_3064\\TFT0001");
  EXPECT_EQ(screen.driver, "winusb");
  EXPECT_EQ(screen.vendor_id, 0x33C3);
  EXPECT_EQ(screen.product_id, 0x3064);
  // The address is the devnum attribute, 5 in build(), not the port number 2 from the folder name.
  EXPECT_EQ(screen.address, 5);
  EXPECT_EQ(screen.manufacturer, "Maker");
  EXPECT_EQ(screen.product, "TFT \xEF\xBF\xBD");  // undecodable bytes replaced
  EXPECT_EQ(screen.serial_number, "TFT0001");
  EXPECT_EQ((*scanned)[0].bus_number, 1);

  const auto& keyboard = (*scanned)[1].description;
  EXPECT_EQ(keyboard.driver, "usbhid");
  EXPECT_EQ(keyboard.instance_path, "USB\\VID_046D&PID_C31C\\1-3");
  EXPECT_EQ(keyboard.serial_number, std::nullopt);
  // The serial with blanks is unusable in a path, so the port path 1-4.1 takes its place.
  EXPECT_EQ((*scanned)[2].description.instance_path, "USB\\VID_5AD2&PID_4010\\1-4.1");
  EXPECT_EQ((*scanned)[2].description.driver, "winusb");
  EXPECT_EQ((*scanned)[3].description.driver, "winusb");
  EXPECT_EQ((*scanned)[4].description.driver, std::nullopt);  // not configured
  EXPECT_EQ((*scanned)[4].bus_number, 2);

  // A missing tree gives an empty list and not an error, so callers need no special case for it.
  EXPECT_TRUE(scan_sysfs_usb_devices(root_ / "absent")->empty());  // no USB on this machine
}

TEST_F(SysfsTree, ManagerListsTheLinuxBackendsScreens) {
  build();
  set_usb_backend(make_libusb_backend(root_));
  auto rows = list_winusb_devices();
  ASSERT_TRUE(rows) << rows.error();
  // Three of the five scanned devices remain: the keyboard is bound to usbhid, and 2-1 has no
  // active configuration and therefore no driver.
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].device_path, "USB\\VID_33C3&PID_3064\\TFT0001");
  EXPECT_EQ((*rows)[1].device_path, "USB\\VID_5AD2&PID_4010\\1-4.1");
  EXPECT_EQ((*rows)[1].serial_number, "  bad serial");  // a reported serial is kept as it is
  EXPECT_EQ((*rows)[2].device_path, "USB\\VID_33C3&PID_3070\\1-10");
  EXPECT_EQ((*rows)[2].serial_number, "1-10");  // none reported: the path's last piece
  EXPECT_EQ((*rows)[2].address, 12);
}

// ---- the simulated screen ----

class SimScreen : public ::testing::Test {
 protected:
  // Takes the same steps as real code: enumerate, open, claim interface 0, then open the bulk
  // endpoint 0x02. The opened device handle ends with this function; only the claimed interface
  // and the writer are kept.
  void SetUp() override {
    device_ = bus_.add_device(SimUsbDeviceSpec{});
    auto listed = bus_.enumerate();
    ASSERT_TRUE(listed);
    auto opened = listed->at(0)->open();
    ASSERT_TRUE(opened);
    auto claimed = (*opened)->claim_interface(0);
    ASSERT_TRUE(claimed);
    interface_ = *claimed;
    auto out = interface_->open_bulk_out(0x02);
    ASSERT_TRUE(out);
    out_ = std::move(*out);
  }
  // True means the transfer went through, not that the screen accepted the content. Malformed
  // bytes are sent successfully as well, so tests ask device_ what was made of them.
  bool send(const std::vector<std::uint8_t>& bytes) {
    return out_->write_all(bytes, UsbWriterConfig{bytes.size(), 1, std::chrono::milliseconds(400)})
        .has_value();
  }

  // Members are destroyed in reverse order, so the writer and the interface go before the device
  // and the bus they came from.
  SimUsbBackend bus_;
  std::shared_ptr<SimUsbDevice> device_;
  std::shared_ptr<UsbInterface> interface_;
  std::unique_ptr<UsbBulkOut> out_;
};

// Each refused input breaks one rule and is otherwise as well formed as possible, so a failing
// case points to the check that is missing.
TEST_F(SimScreen, ParsesFramesAndPacketsAndRefusesMalformedOnes) {
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool frame;
  };
  auto bad_reserved = test::rgb565_frame(2, 2, 3, 0);
  // A single set byte at offset 28 is enough for the whole frame to be refused.
  bad_reserved[28] = 1;
  auto short_payload = test::rgb565_frame(2, 2, 4, 0);
  // A 2 x 2 RGB565 picture needs 2 * 2 * 2 = 8 bytes. Two are cut off and the length field at
  // offset 16 is set to 6, so length and data agree with each other and only the picture size
  // contradicts them.
  short_payload.resize(short_payload.size() - 2);
  test::put_le32(short_payload, 16, 6);
  std::vector<std::uint8_t> no_eoi = jpeg;
  // The last byte of the JPEG end marker FF D9 is overwritten, while the start marker FF D8 stays
  // valid.
  no_eoi.back() = 0;
  std::vector<std::uint8_t> wrong_command(16, 0);
  test::put_le32(wrong_command, 0, SIM_BRIGHTNESS_MAGIC);
  test::put_le32(wrong_command, 4, 6);
  const Case cases[] = {
      {test::rgb565_frame(2, 2, 1, 7), true},
      {test::tft_frame(2, 2, 1, 2, std::vector<std::uint8_t>(6, 9)), true},
      {test::tft_frame(3, 640, 480, 5, jpeg), true},
      {bad_reserved, false},
      {short_payload, false},  // a width x height that does not match the length
      {test::tft_frame(4, 1, 1, 6, {0, 0}), false},
      {test::tft_frame(3, 1, 1, 7, no_eoi), false},
      {wrong_command, false},
      {{1, 2, 3, 4, 5}, false},
  };
  int malformed = 0;
  for (const auto& c : cases) {
    // The count is read anew for each case, so a refused transfer must leave the history untouched
    // and an accepted one must add exactly one frame.
    const std::size_t before = device_->frames().size();
    ASSERT_TRUE(send(c.bytes));
    EXPECT_EQ(device_->frames().size(), before + (c.frame ? 1 : 0));
    if (!c.frame) {
      EXPECT_EQ(device_->malformed_transfers(), ++malformed);
    }
  }
  // The third case, with sequence 5, was the last one accepted. The six refused transfers after it
  // must not have replaced it.
  auto last = device_->last_frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->type, 3u);
  EXPECT_EQ(last->width, 640u);
  EXPECT_EQ(last->sequence, 5u);
  EXPECT_EQ(last->payload, jpeg);

  const auto packet = brightness_packet(80);
  ASSERT_TRUE(send({packet.begin(), packet.end()}));
  EXPECT_EQ(device_->brightness(), 80u);
}

// A cut at byte 40 leaves the first piece too short to be a frame, so the simulator has to hold it
// until the rest arrives. The two writes together count as one frame.
TEST_F(SimScreen, ReassemblesAFrameSentInPiecesAndDropsOneCutShort) {
  const auto frame = test::rgb565_frame(8, 8, 9, 0x11);
  ASSERT_TRUE(send({frame.begin(), frame.begin() + 40}));
  ASSERT_TRUE(send({frame.begin() + 40, frame.end()}));
  ASSERT_EQ(device_->frames().size(), 1u);
  EXPECT_EQ(device_->last_frame()->sequence, 9u);

  // A failed piece resets the stream: the next frame is read cleanly.
  ASSERT_TRUE(send({frame.begin(), frame.begin() + 40}));
  // The fault hits the next write, which is the second piece. Were the 40 waiting bytes kept, the
  // next frame would be appended to them and read at the wrong offsets. The dropped piece does not
  // count as malformed.
  device_->queue_fault(SimFault::Timeout);
  EXPECT_FALSE(send({frame.begin() + 40, frame.end()}));
  const auto next = test::rgb565_frame(8, 8, 10, 0x22);
  ASSERT_TRUE(send(next));
  EXPECT_EQ(device_->last_frame()->sequence, 10u);
  EXPECT_EQ(device_->malformed_transfers(), 0);
}

TEST_F(SimScreen, KeepsTheLastFramesAndCountsThemAll) {
  // A screen fed for hours holds a short history, not every frame.
  const std::uint32_t count = SIM_HISTORY_LIMIT + 44;
  // The fill value is the sequence cut to one byte, so it may wrap; the payload check below
  // applies the same cast.
  for (std::uint32_t seq = 1; seq <= count; ++seq)
    ASSERT_TRUE(send(test::rgb565_frame(2, 2, seq, static_cast<std::uint8_t>(seq))));
  EXPECT_EQ(device_->frames_received(), count);
  const auto frames = device_->frames();
  ASSERT_EQ(frames.size(), SIM_HISTORY_LIMIT);
  // With 44 frames more than the limit, sequences 1 to 44 have been pushed out and the oldest one
  // left is 45. The index i counts from there.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].sequence, 45 + i) << i;
  EXPECT_EQ(device_->last_frame()->payload, std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(count)));
  EXPECT_LE(device_->transfers().size(), SIM_HISTORY_LIMIT);
}

// One queued stall fails every write until clear_halt(), unlike a queued timeout, which fails a
// single write. After a replug the old writer is dead for good, and its error kind is Disconnected
// rather than ConnectionReset.
TEST_F(SimScreen, StallHoldsUntilTheHaltIsClearedAndUnplugKillsHandles) {
  device_->queue_fault(SimFault::Stall);
  const auto raw = brightness_packet(10);
  const std::vector<std::uint8_t> packet(raw.begin(), raw.end());
  // Written out instead of using send(), because the kind of the error is needed and send()
  // returns only a bool.
  auto first = out_->write_all(packet, {512, 1, std::chrono::milliseconds(400)});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, UsbIoErrorKind::ConnectionReset);
  EXPECT_FALSE(send(packet));  // still halted
  ASSERT_TRUE(out_->clear_halt());
  EXPECT_TRUE(send(packet));

  // Bit 7 of an endpoint address marks the direction towards the host, so 0x81 cannot be opened
  // for output.
  EXPECT_FALSE(interface_->open_bulk_out(0x81));
  device_->replug();
  auto gone = out_->write_all(packet, {512, 1, std::chrono::milliseconds(400)});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, UsbIoErrorKind::Disconnected);
  // The new attachment can be claimed while the old handle still lives.
  auto again = bus_.enumerate()->at(0)->open();
  ASSERT_TRUE(again);
  // interface_ still holds its claim, but on the earlier attachment, so it does not block this
  // one.
  EXPECT_TRUE((*again)->claim_interface(0));
}

// A write hands its bytes to the simulator's own thread and returns; what
// the screen saw reads as if parsed at once, and the observer sees every
// write in order, on that thread, with the moment it was written.
TEST_F(SimScreen, ParsesOnItsOwnThreadInTheOrderOfTheWrites) {
  struct Seen {
    std::string thread;
    std::uint32_t sequence;
    std::chrono::steady_clock::time_point written;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  // The observer refers to local variables and runs on the simulator's thread. It must be removed
  // before they go out of scope, which the call with nullptr below does.
  device_->set_write_observer([&](const SimUsbDevice&, std::uint8_t, std::span<const std::uint8_t> bytes,
                                  std::chrono::steady_clock::time_point written) {
    // Linux limits thread names to 16 bytes including the final NUL, so this buffer holds any
    // name.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard<std::mutex> lock(mutex);
    // Reads the low two bytes of the little-endian sequence at offset 20; that is enough for the
    // numbers 1 to 40 used here.
    seen.push_back({name, bytes[20] | (std::uint32_t{bytes[21]} << 8), written});
  });
  std::vector<std::chrono::steady_clock::time_point> returned;
  for (std::uint32_t seq = 1; seq <= 40; ++seq) {
    ASSERT_TRUE(send(test::rgb565_frame(16, 16, seq, static_cast<std::uint8_t>(seq))));
    // Taken after the write has returned, so it is an upper limit for the moment the observer
    // reports. A time stamped only when the frame is parsed could be later than this.
    returned.push_back(std::chrono::steady_clock::now());
  }
  EXPECT_EQ(device_->frames_received(), 40u);
  EXPECT_EQ(device_->last_frame()->sequence, 40u);
  device_->set_write_observer(nullptr);
  // Locked only after the calls to the device. The observer needs this mutex too, so holding it
  // while waiting for the simulator's thread could block both sides.
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 40u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].thread, "sim-devices");
    EXPECT_EQ(seen[i].sequence, i + 1);
    EXPECT_LE(seen[i].written, returned[i]);
  }
}

// A writer far ahead of the simulator waits for room instead of the queue
// growing without bound; nothing is dropped.
TEST_F(SimScreen, AWriterFarAheadWaitsForRoom) {
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  device_->set_write_observer([&](const SimUsbDevice&, std::uint8_t, std::span<const std::uint8_t>,
                                  std::chrono::steady_clock::time_point) {
    // Holds up the simulator's thread at the first write until the test sets release, so the
    // following writes pile up in the queue.
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
  });
  // Two writes more than the limit together: the second waits while the
  // first is held up.
  const std::uint32_t side = 2400;  // 2400 x 2400 RGB565: 11 MiB
  const auto frame = test::rgb565_frame(side, side, 1, 0x5a);
  // The division rounds down, so one frame more than the quotient already exceeds the limit and
  // the last write is sure to be beyond it. If five whole frames fitted, seven would be written.
  const std::size_t writes = SIM_WORKER_PENDING_LIMIT / frame.size() + 2;
  // Atomic because the test reads it while the writer thread is still counting.
  std::atomic<std::size_t> done{0};
  std::thread writer([&] {
    for (std::size_t i = 0; i < writes; ++i)
      if (send(frame)) ++done;
  });
  // EXPECT on purpose: returning here would destroy a thread that has not been joined, which ends
  // the whole process, and would leave the observer waiting for release.
  EXPECT_TRUE(test::eventually([] { return SimWorker::shared().writers_waiting() == 1; }));
  EXPECT_LT(done.load(), writes);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex the observer waits with. Without it the change could fall between the
    // observer's check and its sleep, and the wake-up would be lost.
    release = true;
  }
  cv.notify_all();
  // Joined before the totals are compared, so done is final. It also ends the thread before the
  // frame and the counter it refers to are destroyed.
  writer.join();
  EXPECT_EQ(done.load(), writes);
  EXPECT_EQ(device_->frames_received(), writes);
  // Removed before the mutex, the condition variable and the flag that it uses go out of scope.
  device_->set_write_observer(nullptr);
}

// The ids in the list are decimal: 13251 is 0x33C3 and 23250 is 0x5AD2. An absent serial stays
// absent and does not become an empty string.
TEST(SimDeviceList, ParsesWinUsbRowsAndSkipsHid) {
  auto specs = parse_sim_device_list(R"([
    {"kind": "winusb", "vendorId": 13251, "productId": 12388, "serial": "TFT0001", "product": "TFT", "manufacturer": "M"},
    {"kind": "hid", "vendorId": 63385, "productId": 18183, "usagePage": 65280, "usage": 1, "interface": 0},
    {"kind": "winusb", "vendorId": 23250, "productId": 16400}
  ])");
  ASSERT_TRUE(specs) << specs.error();
  ASSERT_EQ(specs->size(), 2u);
  EXPECT_EQ((*specs)[0].serial_number, "TFT0001");
  EXPECT_EQ((*specs)[0].product, "TFT");
  EXPECT_EQ((*specs)[0].manufacturer, "M");
  EXPECT_EQ((*specs)[1].vendor_id, 0x5AD2);
  EXPECT_EQ((*specs)[1].serial_number, std::nullopt);

  // One bad row rejects the whole list. The number in the message is the zero-based position in
  // the input with hid rows included, so an error in the row after a hid entry says "device 1".
  const std::pair<const char*, const char*> bad[] = {
      {"{}", "the device list must be a JSON array"},
      {"[1]", "device 0: not an object"},
      {R"([{"kind": "usb", "vendorId": 1, "productId": 1}])",
       "device 0: \"kind\" must be \"winusb\" or \"hid\""},
      {R"([{"kind": "winusb", "vendorId": 70000, "productId": 1}])",
       "device 0: \"vendorId\" must be an integer from 0 to 65535"},
      {R"([{"kind": "hid", "vendorId": 1, "productId": 1}, {"kind": "winusb", "vendorId": 1}])",
       "device 1: \"productId\" must be an integer from 0 to 65535"},
      {R"([{"kind": "winusb", "vendorId": 1, "productId": 1, "serial": 5}])",
       "device 0: \"serial\" must be a string"},
  };
  for (const auto& [text, error] : bad) EXPECT_EQ(parse_sim_device_list(text).error(), error) << text;
}

}  // namespace
}  // namespace zl
