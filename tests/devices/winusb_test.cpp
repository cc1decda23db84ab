// The WinUSB manager, discovery, connect and the write recovery, run as in
// production over the simulated bus, with the schedules recorded by the
// clock instead of slept.
#include "devices/winusb.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"
#include "platform/usb/sim_usb_backend.h"

namespace zl {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* KEY = "USB\\VID_33C3&PID_3064\\TFT0001";

// The manager, the backend, the clock and the exit flag are process-wide. The tests that loop over
// cases reset the manager themselves and then install the clock again, in that order.
class WinUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_winusb_for_test();
    set_usb_backend(bus_);
    // One recorded sleep per pause, so the lists below are the schedules.
    set_winusb_clock(&clock_, std::chrono::hours(1));
  }
  // Besides the manager and the backend, this undoes what single tests change: the log threshold
  // and the exit flag. An exit flag left set would cut short the retries of the next test.
  void TearDown() override {
    reset_winusb_for_test();
    set_usb_backend(nullptr);
    set_log_threshold(LogLevel::Info);
    WINUSB_EXITING().store(false);
  }

  std::shared_ptr<SimUsbDevice> plug(std::optional<std::string> serial = "TFT0001") {
    SimUsbDeviceSpec spec;
    spec.serial_number = std::move(serial);
    spec.product = "TFT Screen";
    return bus_->add_device(spec);
  }
  // Clears the probe's transfer, its brightness entry, the open count and the recorded pauses, so
  // a test that starts here counts only its own traffic. The log is not cleared and still holds
  // the opened line.
  std::shared_ptr<SimUsbDevice> connected() {
    auto device = plug();
    EXPECT_EQ(connect_winusb_device(KEY), Result<std::string>(KEY));
    device->clear_history();
    clock_.clear();
    return device;
  }
  static std::vector<std::size_t> lengths(const std::vector<SimTransfer>& transfers) {
    std::vector<std::size_t> out;
    for (const auto& t : transfers) out.push_back(t.length);
    return out;
  }
  // Looks at the optional under the manager's lock without creating anything. If the lock yields
  // no value, the answer is false as well.
  static bool manager_exists() {
    return WINUSB_MANAGER()
        .with([](std::optional<WinUsbManager>& m) { return m.has_value(); })
        .value_or(false);
  }

  std::shared_ptr<SimUsbBackend> bus_ = std::make_shared<SimUsbBackend>();
  test::RecordingClock clock_;
  test::LogCapture logs_;
};

// ---- manager ----

TEST_F(WinUsbTest, ManagerLookupsBeforeAndAfterInit) {
  // Before init, lookup and disconnect report the missing manager while release stays silent. None
  // of the three creates it, which the check on manager_exists() confirms.
  EXPECT_EQ(get_device_handle(KEY).error(), "WinUSB manager 未初始化");
  release_device_handle(KEY);  // nothing to do, nothing reported
  EXPECT_EQ(disconnect_winusb_device(KEY).error(), "WinUSB manager 未初始化");
  EXPECT_FALSE(manager_exists());

  auto device = plug();
  // Connecting creates the manager by itself; no init has run up to this point.
  ASSERT_TRUE(connect_winusb_device(KEY));
  ASSERT_TRUE(init_winusb_manager());  // a second init keeps what is open
  EXPECT_TRUE(get_device_handle(KEY));
  // The maps compare keys exactly.
  EXPECT_EQ(get_device_handle("usb\\vid_33c3&pid_3064\\tft0001").error(),
            "设备未连接: usb\\vid_33c3&pid_3064\\tft0001");

  release_device_handle(KEY);
  // The manager now exists, so the error names the missing device and no longer the missing
  // manager. The handle was the last holder, so the claim and the open on the device are gone too.
  EXPECT_EQ(get_device_handle(KEY).error(), std::string("设备未连接: ") + KEY);
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

// A task that fails inside the lock poisons it. From then on, operations that return a result pass
// the lock's text on instead of working on state that may be half changed.
TEST_F(WinUsbTest, PoisonedManagerLockIsReportedBySeveralOperations) {
  ASSERT_TRUE(init_winusb_manager());
  WINUSB_MANAGER().poison_for_test();
  const std::string text = "lock: poisoned lock: another task failed inside";
  EXPECT_EQ(init_winusb_manager().error(), text);
  EXPECT_EQ(get_device_handle(KEY).error(), text);
  EXPECT_EQ(connect_winusb_device(KEY).error(), text);
  EXPECT_EQ(disconnect_winusb_device(KEY).error(), text);
  // The write needs at least one byte here: an empty buffer succeeds before the manager is looked
  // at, so it would not meet the poisoned lock.
  const std::uint8_t byte = 1;
  EXPECT_EQ(write_with_recovery(KEY, 2, {&byte, 1}, 16).error(), text);
  release_device_handle(KEY);  // silent
  // Discovery carries on without the snapshot.
  plug();
  EXPECT_EQ(list_winusb_devices()->size(), 1u);
}

// ---- discovery ----

TEST_F(WinUsbTest, DiscoveryBuildsRowsByThePartsRules) {
  // The first four fields are what the bus reports, the want fields what the row must hold. There
  // is no wanted manufacturer because it is copied as it stands, even when it says Unknown.
  struct Case {
    std::string instance_path;
    std::optional<std::string> serial, product, manufacturer;
    std::optional<std::string> want_serial, want_product, want_path;
  };
  // A given serial is kept with its spaces; otherwise the last path part that is neither blank nor
  // a VID or PID part is trimmed and used. An &MI_ suffix is cut to the end of its part. Blank,
  // "unknown" and %...% products are dropped. In the row with bytes C4 B1, the dotless i
  // upper-cases to I, so the part counts as a VID. The literal is split there because the d would
  // otherwise extend the hex escape.
  const Case cases[] = {
      {"USB\\VID_1234&PID_5678\\ABC123", {}, "TFT", {}, "ABC123", "TFT", "USB\\VID_1234&PID_5678\\ABC123"},
      {"USB\\VID_1234&PID_5678\\ABC123", "  x1 ", "  Screen ", "Unknown", "  x1 ", "  Screen ",
       "USB\\VID_1234&PID_5678\\ABC123"},
      {"USB\\VID_1234&PID_5678", {}, "Unknown", {}, std::nullopt, std::nullopt, "USB\\VID_1234&PID_5678"},
      {"USB\\VID_1234&PID_5678&MI_00\\6&1A2B3C&0&0000",
       {},
       " UNKNOWN ",
       {},
       "6&1A2B3C&0&0000",
       std::nullopt,
       "USB\\VID_1234&PID_5678\\6&1A2B3C&0&0000"},
      {"USB\\VID_1234&PID_5678\\&MI_00",
       {},
       "%USB.DeviceDesc%",
       {},
       std::nullopt,
       std::nullopt,
       "USB\\VID_1234&PID_5678\\"},
      {"x/pid_77", {}, "", {}, std::nullopt, std::nullopt, "x/pid_77"},
      {"USB\\VID_1\\v\xC4\xB1"
       "d_9",
       {},
       {},
       {},
       std::nullopt,
       std::nullopt,
       "USB\\VID_1\\v\xC4\xB1"
       "d_9"},
      {"USB\\VID_1\\ SER&MI_02 \\  ", {}, {}, {}, "SER", std::nullopt, "USB\\VID_1\\ SER\\  "},
  };
  for (const auto& c : cases) {
    SimUsbDeviceSpec spec;
    spec.instance_path = c.instance_path;
    spec.serial_number = c.serial;
    spec.product = c.product;
    spec.manufacturer = c.manufacturer;
    bus_->add_device(spec);
  }
  auto rows = list_winusb_devices();
  ASSERT_TRUE(rows);
  // Must stop here on a mismatch: the loop pairs rows with cases by index, relying on rows coming
  // out in the order the devices were added.
  ASSERT_EQ(rows->size(), std::size(cases));
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    const auto& c = cases[i];
    EXPECT_EQ(row.serial_number, c.want_serial) << c.instance_path;
    EXPECT_EQ(row.product_string, c.want_product) << c.instance_path;
    EXPECT_EQ(row.manufacturer_string, c.manufacturer) << c.instance_path;
    EXPECT_EQ(row.device_path, c.want_path) << c.instance_path;
    EXPECT_EQ(row.bus_number, 0);
  }
  EXPECT_FALSE(manager_exists());  // listing creates nothing
}

TEST_F(WinUsbTest, DiscoveryKeepsOnlyWinUsbDriversAndSkipsEmptyPaths) {
  // The driver name is compared without regard to case but not trimmed, so "winusb " with its
  // trailing space is out. The last entry has a matching driver and is dropped for its path alone.
  // That leaves S0 and S1.
  const std::optional<std::string> drivers[] = {"WinUSB",  "WINUSB",     "winusb ",
                                                "usbccgp", std::nullopt, "winusb"};
  for (std::size_t i = 0; i < std::size(drivers); ++i) {
    SimUsbDeviceSpec spec;
    spec.serial_number = "S" + std::to_string(i);
    spec.driver = drivers[i];
    if (i == 5) spec.instance_path = "&MI_00";  // normalises to nothing
    bus_->add_device(spec);
  }
  auto rows = list_winusb_devices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].serial_number, "S0");
  EXPECT_EQ((*rows)[1].serial_number, "S1");
}

TEST_F(WinUsbTest, DiscoveryJsonAndHeldAddress) {
  auto device = plug();
  const std::uint8_t first_address = device->address();
  ASSERT_TRUE(connect_winusb_device(KEY));
  device->replug();  // enumerates at a new address; the held handle is stale
  ASSERT_NE(device->address(), first_address);
  auto rows = list_winusb_devices();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].address, first_address);  // as recorded when opened
  // The ids are written in decimal: 13251 is 0x33C3 and 12388 is 0x3064. The absent manufacturer
  // becomes null instead of being left out, and the expected text also pins the order of the
  // fields.
  EXPECT_EQ(
      to_json_text(Json(*rows)),
      fmt::format("[{{\"vendor_id\":13251,\"product_id\":12388,\"bus_number\":0,\"address\":{},"
                  "\"product_string\":\"TFT Screen\",\"manufacturer_string\":null,"
                  "\"serial_number\":\"TFT0001\",\"device_path\":\"USB\\\\VID_33C3&PID_3064\\\\TFT0001\"}}]",
                  first_address));
  release_device_handle(KEY);
  // With the handle released there is no recorded address left, so the row falls back to the one
  // the bus reports now.
  EXPECT_EQ(list_winusb_devices()->at(0).address, device->address());
  EXPECT_EQ(to_json_text(Json(std::vector<WinUsbDeviceInfo>{})), "[]");
}

TEST_F(WinUsbTest, EnumerationFailureText) {
  // One failure is for the listing and one for the connect. A connect that enumerated a second
  // time would find a working but empty bus and report an unknown device instead.
  bus_->fail_enumerations(2, "no bus");
  EXPECT_EQ(list_winusb_devices().error(), "libusb 枚举失败: no bus");
  EXPECT_EQ(connect_winusb_device(KEY).error(), "libusb 枚举失败: no bus");
}

// ---- connect ----

TEST_F(WinUsbTest, ConnectMatchesUpperCaseFormAndProbesOnce) {
  SimUsbDeviceSpec spec;
  spec.instance_path = "usb\\vid_1234&pid_5678\\abc";
  spec.vendor_id = 0x1234;
  spec.product_id = 0x5678;
  spec.driver = "WinUSB";
  auto device = bus_->add_device(spec);

  // The caller's key differs from the instance path in case and in outer spaces. The result is the
  // caller's form, trimmed, and it is this form that later lookups have to use.
  auto key = connect_winusb_device("  USB\\VID_1234&PID_5678\\ABC  ");
  ASSERT_EQ(key, Result<std::string>("USB\\VID_1234&PID_5678\\ABC"));
  EXPECT_EQ(device->brightness(), 50u);
  EXPECT_THAT(lengths(device->transfers()), ElementsAre(16u));
  // The 16-byte probe gets a writer buffer of one full packet: 16 rounded up to 512.
  EXPECT_EQ(device->transfers()[0].writer_buffer, 512u);
  // The opened line names the key as the instance path gives it.
  EXPECT_TRUE(logs_.has(
      fmt::format("[INFO] libusb 已打开 usb\\vid_1234&pid_5678\\abc (VID=0x1234 PID=0x5678 addr={})",
                  device->address())));

  // Held: answered at once, nothing opened or probed.
  EXPECT_EQ(connect_winusb_device("USB\\VID_1234&PID_5678\\ABC"), key);
  EXPECT_EQ(device->open_calls(), 1);
  EXPECT_EQ(device->brightness_history().size(), 1u);
  EXPECT_THAT(clock_.sleeps_ms(), IsEmpty());
}

TEST_F(WinUsbTest, ConnectRejectsEmptyAndUnknownKeys) {
  plug();
  EXPECT_EQ(connect_winusb_device(" \t ").error(), "设备 key 为空");
  // This key is not blank as given, but cutting the &MI_ suffix leaves nothing, so it is refused
  // like the blank one. An unknown key is quoted in its trimmed form.
  EXPECT_EQ(connect_winusb_device("&MI_00").error(), "设备 key 为空");
  EXPECT_EQ(connect_winusb_device(" USB\\VID_33C3&PID_3064\\OTHER ").error(),
            "未找到设备: USB\\VID_33C3&PID_3064\\OTHER");
  EXPECT_EQ(disconnect_winusb_device("  ").error(), "设备 key 为空");
}

TEST_F(WinUsbTest, ProbeRetriesBadCommandsWithItsSchedule) {
  auto device = plug();
  // Each probe write is sent twice (halt cleared between): two probe tries fail.
  device->queue_fault(SimFault::BadCommand, 4);
  ASSERT_TRUE(connect_winusb_device(KEY));
  // The pause after try i is 80 * i + 120 ms, so 200 after the first and 280 after the second. The
  // four faults are used up by then and the third try goes through.
  EXPECT_THAT(clock_.sleeps_ms(), ElementsAre(200, 280));
  EXPECT_EQ(device->brightness(), 50u);
  EXPECT_EQ(device->halt_clears(), 4);  // two inside the writes, two before the tries
  EXPECT_TRUE(logs_.has(std::string("[INFO] WinUSB Bulk OUT 已就绪（探测第 3 次）") + KEY));
  EXPECT_EQ(
      logs_
          .containing("OUT 端点 0x02 拒写（The device does not recognize the command. (os error 22)），清除 "
                      "halt 后重发一次")
          .size(),
      2u);
}

TEST_F(WinUsbTest, ProbeGivesUpAndReleases) {
  struct Case {
    SimFault fault;
    int count;
    std::vector<long> sleeps;
    std::string error;
  };
  // Sixteen tries have fifteen pauses between them, from 200 ms for i = 1 to 1320 ms for i = 15.
  // There is none after the last try.
  std::vector<long> all_tries;
  for (int i = 1; i < 16; ++i) all_tries.push_back(80 * i + 120);
  const Case cases[] = {
      // Neither bad command nor device gone: at once.
      {SimFault::Timeout,
       1,
       {},
       "WinUSB 写入失败: bulk transfer timeout: the device did not take the data in time"},
      // Bad command every time: sixteen tries, 11.4 s of pauses.
      {SimFault::BadCommand, 64, all_tries,
       "Bulk OUT 就绪探测超时（固件/USB 栈尚未接受写入）: WinUSB 写入失败: The device does not recognize the "
       "command. (os error 22)"},
  };
  for (const auto& c : cases) {
    reset_winusb_for_test();
    set_winusb_clock(&clock_, std::chrono::hours(1));
    clock_.clear();
    // Each case gets its own device. The bad-command case queues 64 faults but sixteen tries of
    // two sends use only 32, and the rest disappear with the device.
    auto device = plug();
    device->queue_fault(c.fault, c.count);
    EXPECT_EQ(connect_winusb_device(KEY).error(), c.error);
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps);
    // A connect that fails its probe must leave nothing behind. If the key stayed held, the next
    // connect would be answered at once from a handle that was never ready.
    EXPECT_EQ(get_device_handle(KEY).error(), std::string("设备未连接: ") + KEY);
    EXPECT_EQ(device->claims_live(), 0);
    EXPECT_EQ(device->opens_live(), 0);
    EXPECT_TRUE(logs_.has(std::string("WinUSB 连接拒绝（Bulk 未就绪，已释放句柄）") + KEY + ": " + c.error));
    // The next case plugs in a device with the same serial, so this one has to leave the bus first
    // or two would match the key.
    device->unplug();
  }
}

// A connect makes up to three rounds, each an open followed by claims. Failed claims and failed
// opens have separate pause schedules, and whatever was opened or claimed on the way must be given
// back if the connect fails.
TEST_F(WinUsbTest, OpenAndClaimRetrySchedules) {
  struct Case {
    const char* name;
    int failing_opens;
    int failing_claims;
    UsbFailure claim_failure;
    std::vector<long> sleeps;
    std::optional<std::string> error;
  };
  // Claim pauses are 80 * i - 20 ms and open pauses 40 * i + 10 ms. In the first case the fifth
  // refused claim ends a round without a pause, and the sixth claim, in the next round, succeeds;
  // hence four pauses for five failures. A count of 99 simply outlasts the tries.
  const Case cases[] = {
      {"access denied claims back off, then succeed", 0, 5, UsbFailure::Access, {60, 140, 220, 300}, {}},
      {"busy claims count as access denied", 0, 2, UsbFailure::Busy, {60, 140}, {}},
      {"other claim errors end each round without pause",
       0,
       99,
       UsbFailure::Io,
       {},
       "打开设备失败: 声明 WinUSB 接口失败: entity not found"},
      {"three failed opens, a pause after each",
       3,
       0,
       UsbFailure::Access,
       {50, 90, 130},
       "打开设备失败: access denied: no permission to use the USB device"},
      {"an open fails once", 1, 0, UsbFailure::Access, {50}, {}},
  };
  for (const auto& c : cases) {
    reset_winusb_for_test();
    set_winusb_clock(&clock_, std::chrono::hours(1));
    clock_.clear();
    auto device = plug();
    device->fail_opens(c.failing_opens);
    device->fail_claims(c.failing_claims, c.claim_failure);
    auto r = connect_winusb_device(KEY);
    if (c.error)
      EXPECT_EQ(r.error(), *c.error) << c.name;
    else
      EXPECT_TRUE(r) << c.name << ": " << (r ? std::string() : r.error());
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps) << c.name;
    EXPECT_EQ(device->claims_live(), c.error ? 0 : 1) << c.name;
    EXPECT_EQ(device->opens_live(), c.error ? 0 : 1) << c.name;
    device->unplug();
  }
}

TEST_F(WinUsbTest, StaleClaimIsClearedWithAWarning) {
  auto device = plug();
  ASSERT_TRUE(init_winusb_manager());
  // Builds by hand a state in which a key is marked as claimed while no handle exists for it. The
  // made-up address 99 shows whether the old record survives the connect.
  ASSERT_TRUE(WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) {
    m->claimed_keys.insert(KEY);
    m->open_info[KEY] = DeviceOpenInfo{0, 99};
  }));
  ASSERT_TRUE(connect_winusb_device(KEY));
  EXPECT_TRUE(logs_.has(std::string("[WARN] WinUSB 清掉无句柄的陈旧占用后重连 ") + KEY));
  // Would still be 99 if the stale open record had been kept.
  EXPECT_EQ(list_winusb_devices()->at(0).address, device->address());
}

TEST_F(WinUsbTest, DisconnectForgetsEverywhereIncludingTheWakeList) {
  auto device = plug();
  ASSERT_TRUE(init_winusb_manager());
  // Once the manager exists, disconnecting a key that was never held is a success, not an error.
  EXPECT_TRUE(disconnect_winusb_device("never connected"));
  ASSERT_TRUE(connect_winusb_device(KEY));
  ASSERT_TRUE(WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) {
    // The key is listed twice to show that every copy is removed, while the other key keeps its
    // place. A copy left behind would make the next wake reconnect a device that was disconnected
    // on purpose.
    m->remembered_keys = {KEY, "OTHER", KEY};
  }));
  EXPECT_TRUE(disconnect_winusb_device(std::string(" ") + KEY + "\n"));
  // Takes a copy of the whole manager. The copy would share any handle still in it, but the map is
  // empty, so it does not keep the device open.
  auto state = WINUSB_MANAGER().with([](std::optional<WinUsbManager>& m) { return *m; });
  ASSERT_TRUE(state);
  EXPECT_THAT(state->remembered_keys, ElementsAre("OTHER"));
  EXPECT_TRUE(state->handles.empty());
  EXPECT_TRUE(state->open_info.empty());
  EXPECT_TRUE(state->claimed_keys.empty());
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

// ---- write ----

TEST_F(WinUsbTest, PieceSizesAndWriterBuffers) {
  // The limit decides only whether a buffer goes out whole; it is not the piece size. A buffer
  // longer than its limit is cut into pieces of 1,048,576 bytes, so 3,000,000 gives two full
  // pieces and 902,848, while 2,097,152 equals its limit and stays in one transfer.
  struct Case {
    std::size_t n;
    std::uint64_t limit;
    std::vector<std::size_t> pieces;
    std::size_t first_buffer;
  };
  const Case cases[] = {
      {20, 16, {20}, 512},  // longer than its limit, but under one piece
      {3'000'000, 0x200000, {1'048'576, 1'048'576, 902'848}, 1'048'576},
      {16, 16, {16}, 512},
      {5, 0, {5}, 512},  // a limit of 0 counts as 1
      {2'097'152, 0x200000, {2'097'152}, 2'097'152},
  };
  auto device = connected();
  for (const auto& c : cases) {
    device->clear_history();
    std::vector<std::uint8_t> buffer(c.n, 0x5A);
    auto r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, buffer, c.limit);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->bytes, c.n);
    // A transfer is counted per piece, so the outcome has to agree with what the device itself
    // recorded.
    EXPECT_EQ(r->transfers, c.pieces.size());
    EXPECT_EQ(lengths(device->transfers()), c.pieces) << c.n;
    EXPECT_EQ(device->transfers()[0].writer_buffer, c.first_buffer) << c.n;
  }
  EXPECT_THAT(clock_.sleeps_ms(), IsEmpty());
}

TEST_F(WinUsbTest, WriterBufferRoundsToThePacketSize) {
  SimUsbDeviceSpec spec;
  spec.serial_number = "TFT0001";
  spec.max_packet_size = 64;
  auto device = bus_->add_device(spec);
  ASSERT_TRUE(connect_winusb_device(KEY));
  std::vector<std::uint8_t> buffer(100, 1);
  ASSERT_TRUE(write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, buffer, COMMAND_WRITE_LIMIT));
  // 100 bytes need two packets of 64, hence 128. The last transfer is the one to look at, because
  // the first belongs to the connect probe.
  EXPECT_EQ(device->transfers().back().writer_buffer, 128u);
}

TEST_F(WinUsbTest, EmptyBufferAndEmptyKey) {
  // The empty buffer is accepted before the key is checked, so even an empty key gives success
  // here.
  auto r = write_with_recovery("", 2, {}, 16);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 0u);
  EXPECT_EQ(r->transfers, 0u);
  EXPECT_FALSE(manager_exists());  // not even the manager is touched
  const std::uint8_t byte = 1;
  // The second character is a no-break space. It is trimmed like an ordinary one, so the key
  // counts as empty.
  EXPECT_EQ(write_with_recovery(" \u00A0", 2, {&byte, 1}, 16).error(), "设备 key 为空");
}

TEST_F(WinUsbTest, StalledPieceIsResentOnceAfterClearingTheHalt) {
  auto device = connected();
  device->queue_fault(SimFault::Stall);
  const auto frame = test::rgb565_frame(4, 2, 7, 0xAB);
  auto r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, frame.size());
  // The resend replaces the stalled piece and is not counted as a transfer of its own.
  EXPECT_EQ(r->transfers, 1u);
  EXPECT_EQ(device->halt_clears(), 1);
  EXPECT_EQ(device->last_frame()->sequence, 7u);
  EXPECT_TRUE(logs_.has(
      "[WARN] OUT 端点 0x02 拒写（endpoint stalled: the device halted the pipe），清除 halt 后重发一次"));
  EXPECT_THAT(clock_.sleeps_ms(), IsEmpty());

  // Stalled twice: the resend fails too. A stall is device-gone but neither
  // a bad command nor "disconnected": reconnect at once, no back-off.
  device->queue_fault(SimFault::Stall, 2);
  r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
  ASSERT_TRUE(r) << r.error();
  EXPECT_THAT(clock_.sleeps_ms(), IsEmpty());
  EXPECT_TRUE(logs_.has(std::string("[WARN] WinUSB 写入异常，清理句柄并重连后重发一次 ") + KEY +
                        ": WinUSB 写入失败: endpoint stalled: the device halted the pipe"));
  // The old handle was dropped before the reconnect claimed the interface again. Keeping both
  // would show two claims.
  EXPECT_EQ(device->claims_live(), 1);
}

// These errors are neither a bad command nor a lost device, so a new connection could not help.
// The write returns them directly and the handle stays in the manager for the next write.
TEST_F(WinUsbTest, FinalErrorsReturnAtOnce) {
  struct Case {
    std::optional<SimFault> fault;
    std::uint8_t endpoint;
    std::string error;
  };
  // The short write takes 2 of the 4 bytes and is reported, not continued. The last two cases need
  // no fault, since the endpoint is refused before a transfer starts.
  const Case cases[] = {
      {SimFault::Timeout, 0x02,
       "WinUSB 写入失败: bulk transfer timeout: the device did not take the data in time"},
      {SimFault::ShortWrite, 0x02, "WinUSB 写入失败: bulk OUT 写入不完整: 2 / 4"},
      // An IN address would read from the device under libusb: refused.
      {{}, 0x81, "WinUSB 写入失败: 打开 OUT 端点 0x81 失败: 端点 0x81 是 IN 端点，不能写入"},
      {{}, 0x05, "WinUSB 写入失败: 打开 OUT 端点 0x05 失败: interface 0 has no endpoint 0x05"},
  };
  auto device = connected();
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  for (const auto& c : cases) {
    // Also sets the open count back to zero, which lets the check below see a reconnect made by
    // this case alone.
    device->clear_history();
    if (c.fault) device->queue_fault(*c.fault);
    EXPECT_EQ(write_with_recovery(KEY, c.endpoint, data, COMMAND_WRITE_LIMIT).error(), c.error);
    EXPECT_EQ(device->open_calls(), 0);  // no reconnect
    EXPECT_TRUE(get_device_handle(KEY));
    // Only the failing transfer itself; nothing reaches an IN or unknown endpoint.
    EXPECT_EQ(device->transfers().size(), c.fault ? 1u : 0u) << c.error;
  }
  EXPECT_THAT(clock_.sleeps_ms(), IsEmpty());
}

TEST_F(WinUsbTest, WriteToAnUnheldKeyConnectsFirst) {
  // Only plugged in, not connected: the connect made by the other helper would log its opened line
  // at Info and spoil the check that none appears.
  auto device = plug();
  const std::vector<std::uint8_t> data{9, 9};
  auto r = write_with_recovery(std::string("  ") + KEY, DEFAULT_OUT_ENDPOINT, data, COMMAND_WRITE_LIMIT);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->bytes, 2u);
  EXPECT_TRUE(logs_.has(std::string("[WARN] WinUSB 写入异常，清理句柄并重连后重发一次 ") + KEY +
                        ": 设备未连接: " + KEY));
  EXPECT_EQ(device->brightness(), 50u);  // the probe ran
  // The 16 bytes are the reconnect's probe and the 2 bytes the data, sent once. The first attempt
  // found no handle and so reached no pipe.
  EXPECT_THAT(lengths(device->transfers()), ElementsAre(16u, 2u));
  // A reconnect in recovery logs its opened line at Debug.
  EXPECT_FALSE(logs_.has("libusb 已打开"));
  EXPECT_TRUE(logs_.has(std::string("[INFO] WinUSB 写入已恢复 ") + KEY));
}

// A per-key failure mark limits the log. The first failing write sets it and warns, further
// failures stay quiet, and the first success clears it with one recovery line.
TEST_F(WinUsbTest, WarningsOncePerStateAndOneRecoveryLine) {
  const std::vector<std::uint8_t> data{1};
  const std::string warn = std::string("WinUSB 写入异常，清理句柄并重连后重发一次 ") + KEY;
  // No device: both writes fail after six connects each.
  EXPECT_EQ(write_with_recovery(KEY, 2, data, 16).error(), std::string("未找到设备: ") + KEY);
  EXPECT_EQ(write_with_recovery(KEY, 2, data, 16).error(), std::string("未找到设备: ") + KEY);
  EXPECT_EQ(logs_.containing(warn).size(), 1u);
  EXPECT_TRUE(has_write_failure(KEY));

  plug();
  ASSERT_TRUE(write_with_recovery(KEY, 2, data, 16));
  ASSERT_TRUE(write_with_recovery(KEY, 2, data, 16));
  EXPECT_EQ(logs_.containing("WinUSB 写入已恢复").size(), 1u);
  EXPECT_FALSE(has_write_failure(KEY));

  // Disconnecting first means the next write starts without a handle. The mark was cleared by the
  // successful writes, so this failure opens a new state and the warning count rises to 2.
  ASSERT_TRUE(disconnect_winusb_device(KEY));
  bus_->devices()[0]->unplug();
  EXPECT_FALSE(write_with_recovery(KEY, 2, data, 16));
  EXPECT_EQ(logs_.containing(warn).size(), 2u);
}

TEST_F(WinUsbTest, UnpluggedDeviceBacksOffThenReconnectsSixTimes) {
  set_log_threshold(LogLevel::Debug);
  auto device = connected();
  device->queue_fault(SimFault::Unplug);
  const auto frame = test::rgb565_frame(2, 2, 1, 0);
  auto r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
  const std::string gone = std::string("未找到设备: ") + KEY;
  EXPECT_EQ(r.error(), gone);
  // Ten back-offs on the same handle, 100 ms rising by 70 to 730, make 4150 ms. Then come five
  // pauses between six connects, 450 ms rising by 250 to 1450, another 4750 ms. The error returned
  // is that of the last connect, not of the write that started it.
  EXPECT_THAT(clock_.sleeps_ms(),
              ElementsAre(100, 170, 240, 310, 380, 450, 520, 590, 660, 730, 450, 700, 950, 1200, 1450));
  EXPECT_TRUE(logs_.has(std::string("[WARN] WinUSB 写入暂失败（疑似未就绪），同句柄退避重试 ") + KEY +
                        ": WinUSB 写入失败: device disconnected: no such device on the bus"));
  for (int attempt = 1; attempt <= 6; ++attempt)
    EXPECT_TRUE(logs_.has(fmt::format("[DEBUG] WinUSB 重连失败 attempt={} {}: {}", attempt, KEY, gone)))
        << attempt;
  EXPECT_TRUE(has_write_failure(KEY));
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

TEST_F(WinUsbTest, DeviceThatVanishesMidStreamComesBackAndStreamingGoesOn) {
  auto device = connected();
  std::vector<std::string> errors;
  for (std::uint32_t seq = 1; seq <= 10; ++seq) {
    if (seq == 4) {
      device->queue_fault(SimFault::Unplug);
      // The first reconnect enumerates an empty bus and fails, which brings the device back for
      // the following one. Frame 4 therefore goes through the full back-off and one reconnect
      // pause before it is delivered.
      device->reappear_after_enumerations(1);  // back for the second reconnect
    }
    const auto frame = test::rgb565_frame(8, 4, seq, static_cast<std::uint8_t>(seq));
    auto r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
    if (!r) errors.push_back(r.error());
  }
  EXPECT_THAT(errors, IsEmpty());
  std::vector<std::uint32_t> sequences;
  for (const auto& f : device->frames()) sequences.push_back(f.sequence);
  // Each sequence number appears once: the frame that met the unplug is neither lost nor delivered
  // twice.
  EXPECT_THAT(sequences, ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10));
  EXPECT_THAT(device->brightness_history(), ElementsAre(50u));  // the reconnect's probe
  EXPECT_EQ(clock_.sleeps_ms().size(), 11u);                    // ten back-offs, one reconnect pause
  EXPECT_EQ(logs_.containing("WinUSB 写入已恢复").size(), 1u);
  EXPECT_EQ(device->malformed_transfers(), 0);
  EXPECT_EQ(device->claims_live(), 1);  // the old claim went with its handle
  EXPECT_EQ(device->opens_live(), 1);
  ASSERT_TRUE(disconnect_winusb_device(KEY));
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

TEST_F(WinUsbTest, TwoWritersNeverInterleavePiecesOfTwoFrames) {
  auto device = connected();
  // 1200 x 1250 RGB565: 3,000,032 bytes, three pieces each.
  const auto a = test::rgb565_frame(1200, 1250, 1, 0xAA);
  const auto b = test::rgb565_frame(1200, 1250, 2, 0xBB);
  // Skips the 32 header bytes so that the hash covers the pixels alone. The two fills give
  // different hashes, and a frame mixed from both writers would match neither.
  const auto hash_a = sim_fnv1a(std::span(a).subspan(32));
  const auto hash_b = sim_fnv1a(std::span(b).subspan(32));
  constexpr int FRAMES = 6;
  std::atomic<int> failures{0};
  auto writer = [&](const std::vector<std::uint8_t>& frame) {
    for (int i = 0; i < FRAMES; ++i)
      if (!write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, COMMAND_WRITE_LIMIT)) ++failures;
  };
  // std::thread copies its arguments, so the frames are passed by reference. Both outlive the
  // threads, which are joined below.
  std::thread ta(writer, std::cref(a)), tb(writer, std::cref(b));
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);
  const auto frames = device->frames();
  // Six frames from each of two writers make 12. Interleaved pieces would show up as a wrong
  // count, a foreign hash or a malformed transfer.
  ASSERT_EQ(frames.size(), 2u * FRAMES);
  for (const auto& f : frames) EXPECT_TRUE(f.payload_hash == hash_a || f.payload_hash == hash_b);
  EXPECT_EQ(device->malformed_transfers(), 0);
}

TEST_F(WinUsbTest, TwoWritersSurviveAReplugWithoutLeaks) {
  auto device = connected();
  // The callback runs on whichever writer is pausing. At the third pause the device returns to the
  // bus with a new address, so the handles opened before it are stale.
  clock_.on_sleep([&](int n) {
    if (n == 3) device->replug();
  });
  std::atomic<bool> go{false};
  auto writer = [&](std::uint8_t fill) {
    while (!go.load()) std::this_thread::yield();
    for (std::uint32_t seq = 1; seq <= 30; ++seq) {
      const auto frame = test::rgb565_frame(8, 8, seq, fill);
      (void)write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
      // Queued by one writer but met by whichever sends next, so both paths into recovery can
      // occur. The results of the writes are ignored, since what a single frame meets depends on
      // timing.
      if (seq == 10 && fill == 1) device->queue_fault(SimFault::Unplug);
    }
  };
  std::thread ta(writer, 1), tb(writer, 2);
  go = true;
  ta.join();
  tb.join();
  // The callback refers to the local device and must not fire during the final write, which checks
  // plain recovery.
  clock_.on_sleep(nullptr);
  EXPECT_GE(clock_.sleeps_ms().size(), 3u);  // the unplug was met and the replug happened
  // Whatever each writer met, the device is usable again afterwards.
  const auto frame = test::rgb565_frame(8, 8, 99, 3);
  auto r = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(device->last_frame()->sequence, 99u);
  // Exactly one claim, even though both writers may have reconnected. A handle left over from
  // either would raise the count.
  EXPECT_EQ(device->claims_live(), 1);
  ASSERT_TRUE(disconnect_winusb_device(KEY));
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

TEST_F(WinUsbTest, DisconnectDuringAWriteLetsItFinishThenReleases) {
  auto device = connected();
  device->hold_transfers();
  const auto frame = test::rgb565_frame(4, 4, 5, 1);
  // Starts as a failure, so a writer that never stored its outcome cannot pass for a success.
  Result<WriteOutcome> result = fail("not run");
  std::thread writer([&] { result = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size()); });
  ASSERT_TRUE(device->wait_for_held_transfer(std::chrono::seconds(10)));
  // Returns while the transfer is still blocked, which shows that the manager's lock is not held
  // for the length of a transfer. Only the manager's reference to the handle goes away here.
  ASSERT_TRUE(disconnect_winusb_device(KEY));
  EXPECT_EQ(device->claims_live(), 1);  // the write still holds the interface
  device->release_transfers();
  // Joining comes before reading the result and the counts: the writer sets the result, and the
  // interface is released when the write lets go of the last reference.
  writer.join();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(device->last_frame()->sequence, 5u);
  EXPECT_EQ(device->claims_live(), 0);
  EXPECT_EQ(device->opens_live(), 0);
}

TEST_F(WinUsbTest, HaltClearingWaitsForAWriteInProgress) {
  auto device = connected();
  device->hold_transfers();
  const auto frame = test::rgb565_frame(4, 4, 6, 1);
  std::thread writer([&] { (void)write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, frame, frame.size()); });
  ASSERT_TRUE(device->wait_for_held_transfer(std::chrono::seconds(10)));
  // Clearing a halt must wait for the same guard that a write holds, since resetting the pipe
  // under a running transfer could upset the data in it.
  std::thread clearer([&] { clear_halt_for_key(KEY, DEFAULT_OUT_ENDPOINT); });
  // Room for an unguarded reset to reach the pipe under the transfer.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still zero after the clearer had 50 ms to run: it is waiting for the transfer, and its one
  // clear is counted only after the release.
  EXPECT_EQ(device->halt_clears(), 0);
  device->release_transfers();
  writer.join();
  clearer.join();
  EXPECT_EQ(device->halt_clears(), 1);
  EXPECT_EQ(device->halt_clears_during_transfer(), 0);
  EXPECT_EQ(device->last_frame()->sequence, 6u);
}

TEST_F(WinUsbTest, StopFlagEndsRecoveryAtTheNextPause) {
  struct Case {
    int stop_at_sleep;
    std::size_t sleeps;
    std::string error;
  };
  const std::string first = "WinUSB 写入失败: device disconnected: no such device on the bus";
  const std::string gone = std::string("未找到设备: ") + KEY;
  // Pause 3 lies within the ten back-offs on the old handle, so no reconnect has been tried and
  // the write error is returned. Pause 12 is the second one between connects, so the error of the
  // failed connect before it is returned.
  const Case cases[] = {
      {3, 3, first},   // during the same-handle back-off: the first error
      {12, 12, gone},  // during the reconnect pauses: the last connect error
  };
  for (const auto& c : cases) {
    reset_winusb_for_test();
    set_winusb_clock(&clock_, std::chrono::hours(1));
    // Connecting clears the clock, which also restarts the numbering passed to the callback, so
    // the second case counts from 1 again.
    auto device = connected();
    std::atomic<bool> stop{false};
    clock_.on_sleep([&](int n) {
      if (n == c.stop_at_sleep) stop = true;
    });
    device->queue_fault(SimFault::Unplug);
    const std::uint8_t byte = 7;
    EXPECT_EQ(write_with_recovery(KEY, 2, {&byte, 1}, 16, &stop).error(), c.error);
    EXPECT_EQ(clock_.sleeps_ms().size(), c.sleeps);
    // The callback holds a reference to this round's stop flag, which ends with the loop body.
    clock_.on_sleep(nullptr);
  }
}

TEST_F(WinUsbTest, ExitingEndsConnectRetries) {
  auto device = plug();
  device->fail_opens(3);
  // The exit flag goes up during the first pause, so the two opens still set to fail are never
  // tried. The error is that of the first open, and the schedule stops after its 50 ms.
  clock_.on_sleep([](int) { WINUSB_EXITING().store(true); });
  EXPECT_EQ(connect_winusb_device(KEY).error(),
            "打开设备失败: access denied: no permission to use the USB device");
  EXPECT_THAT(clock_.sleeps_ms(), ElementsAre(50));
  clock_.on_sleep(nullptr);
}

TEST_F(WinUsbTest, PausesOnTheRealClockEndWhenStopped) {
  set_winusb_clock(nullptr);
  for (bool use_exit : {false, true}) {
    std::atomic<bool> stop{false};
    std::atomic<bool> result{true};
    // The result starts as true, so a false afterwards can only come from the pause. Either flag
    // is enough to end it early.
    std::thread sleeper([&] { result = winusb_pause(std::chrono::hours(1), &stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (use_exit)
      WINUSB_EXITING().store(true);
    else
      stop = true;
    sleeper.join();  // an uninterruptible pause would hang here
    EXPECT_FALSE(result.load());
    // The exit flag is global and would otherwise also end the one-millisecond pause below, which
    // has to run to its end and return true.
    WINUSB_EXITING().store(false);
  }
  EXPECT_TRUE(winusb_pause(std::chrono::milliseconds(1), nullptr));
}

// ---- for the power handling ----

TEST_F(WinUsbTest, SleepAndExitReleaseHelpers) {
  // An outer success with nothing inside means that there is no manager, which is not an error for
  // the power handling.
  EXPECT_EQ(held_device_keys(), Result<std::optional<std::vector<std::string>>>(std::nullopt));
  EXPECT_EQ(release_handles_for_sleep(), Result<std::optional<std::size_t>>(std::nullopt));
  auto device = connected();
  EXPECT_EQ(held_device_keys()->value(), std::vector<std::string>{KEY});

  // Blanking: brightness 0 through the ordinary write.
  const auto blank = brightness_packet(0);
  ASSERT_TRUE(write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, blank, COMMAND_WRITE_LIMIT));
  EXPECT_EQ(device->brightness(), 0u);

  EXPECT_EQ(release_handles_for_sleep()->value(), 1u);
  EXPECT_EQ(device->claims_live(), 0);
  // Nothing held is reported as an empty optional, not as 0. This second release also leaves the
  // remembered list alone: the key is still there for the wake to take.
  EXPECT_EQ(release_handles_for_sleep(), Result<std::optional<std::size_t>>(std::nullopt));
  EXPECT_EQ(take_remembered_keys()->value(), std::vector<std::string>{KEY});
  // Taking the keys empties the list, so a repeated wake does not reconnect the same devices
  // again.
  EXPECT_TRUE(take_remembered_keys()->value().empty());

  ASSERT_TRUE(connect_winusb_device(KEY));
  // The wake list does not reopen anything by itself, so a new connect is needed before the exit
  // release has a handle to count.
  EXPECT_EQ(release_handles_for_exit()->value(), 1u);
  EXPECT_EQ(release_handles_for_exit(), Result<std::optional<std::size_t>>(std::nullopt));
  EXPECT_EQ(device->opens_live(), 0);
}

}  // namespace
}  // namespace zl
