// The HID manager and its operations, over simulated devices installed
// under the production module.
#include "devices/hid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "fakes/log_capture.h"
#include "platform/hid/sim_hid_lib.h"

namespace zl {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class HidManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hid_for_test();
    set_hid_lib(lib_);
  }
  void TearDown() override {
    reset_hid_for_test();
    set_hid_lib(nullptr);
  }

  // Creates the manager if need be and returns a handle to it. Creation enumerates, so devices
  // added before this call are known at once, while those added later need a scan with refresh.
  HidManager manager() {
    EXPECT_TRUE(init_hid_manager());
    auto m = get_hid_manager();
    EXPECT_TRUE(m) << m.error();
    return *m;
  }
  std::shared_ptr<SimHidDevice> display(std::string serial) {
    return lib_->add_device(sim_hid_catalogue_device(SIM_HID_DISPLAY_A, std::move(serial)));
  }
  // Serials in scan order, with a visible mark for a device that has none.
  static std::vector<std::string> serials(const std::vector<HidDeviceInfo>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.serial_number.value_or("<none>"));
    return out;
  }

  std::shared_ptr<SimHidLib> lib_ = std::make_shared<SimHidLib>();
  test::LogCapture logs_;
};

TEST_F(HidManagerTest, ManagerIsCreatedOnceAndMissingBefore) {
  EXPECT_EQ(get_hid_manager().error(), "HID 管理器未初始化");
  // One creation fails, and nothing half made may remain: the lookup after it still reports a
  // missing manager.
  lib_->fail_init(1);
  EXPECT_EQ(init_hid_manager().error(), "HID 初始化失败: Failed to initialize hidapi");
  EXPECT_EQ(get_hid_manager().error(), "HID 管理器未初始化");
  // The next call tries again from the start, then enumerates only once.
  EXPECT_TRUE(init_hid_manager());
  EXPECT_TRUE(init_hid_manager());
  // Of three calls, the first failed before enumerating, the second enumerated, and the third
  // found the manager there.
  EXPECT_EQ(lib_->enumerations(), 1);
  // The failed attempt and the successful one; the third call did not initialise again.
  EXPECT_EQ(lib_->init_calls(), 2);

  // A poisoned lock is reported as an error by both functions, even though the manager inside
  // exists.
  HID_MANAGER().poison_for_test();
  EXPECT_EQ(init_hid_manager().error(), "lock: poisoned lock: another task failed inside");
  EXPECT_EQ(get_hid_manager().error(), "lock: poisoned lock: another task failed inside");
}

TEST_F(HidManagerTest, ScanFiltersVendorUnlessDebugAndKeepsTheCachedList) {
  display("D1");
  SimHidDeviceSpec keyboard = sim_hid_catalogue_device(SIM_HID_CONTROLLER, "C1");
  // Usage page 1 with usage 6 is the standard HID keyboard. Scanning lists it all the same; only
  // connecting passes it over.
  keyboard.usage_page = 1;
  keyboard.usage = 6;
  lib_->add_device(keyboard);
  lib_->add_device(sim_hid_catalogue_device(SIM_HID_CONTROLLER, "C1"));  // second interface
  SimHidDeviceSpec other;
  other.vendor_id = 0x046D;
  other.serial_number = "X1";
  lib_->add_device(other);
  SimHidDeviceSpec anonymous = sim_hid_catalogue_device(SIM_HID_DISPLAY_B, "");
  // A missing serial, which is not the same as an empty one: it becomes null in the JSON row.
  anonymous.serial_number.reset();
  // The path ends in a byte that is not valid UTF-8. The length is given because it is eight
  // characters plus that byte.
  anonymous.path = std::string("/dev/hid\xff", 9);
  lib_->add_device(anonymous);

  HidManager m = manager();
  auto rows = scan_hid(m.api, false, false);
  // Rows keep the order in which the devices were added, two interfaces with one serial stay two
  // rows, and X1 falls to the vendor filter.
  EXPECT_THAT(serials(rows), ElementsAre("D1", "C1", "C1", "<none>"));
  EXPECT_THAT(serials(scan_hid(m.api, false, true)), ElementsAre("D1", "C1", "C1", "X1", "<none>"));
  // The bad byte has become U+FFFD, so the row can be written as JSON.
  EXPECT_EQ(rows[3].device_path, "/dev/hid\xEF\xBF\xBD");

  Json row = rows[0];
  // Compares the dumped text rather than the values, so field names and their order are checked
  // too.
  EXPECT_EQ(
      row.dump(),
      R"({"vendor_id":63385,"product_id":18183,"serial_number":"D1","manufacturer_string":"ZEPHYRLINE",)"
      R"("product_string":"Digital Display","device_path":"/dev/hidraw0"})");
  EXPECT_EQ(Json(rows[3])["serial_number"], nullptr);

  // Without refresh the list of the last enumeration stands.
  display("D2");
  // D2 is plugged in but not yet enumerated, so the four rows stay; the refresh on the next line
  // brings the fifth.
  EXPECT_EQ(scan_hid(m.api, false, false).size(), 4u);
  EXPECT_EQ(scan_hid(m.api, true, false).size(), 5u);

  lib_->fail_enumerations(1, "udev gone");
  // A failed refresh gives an empty list, not the old rows, and the cause appears only in the log.
  EXPECT_THAT(scan_hid(m.api, true, false), IsEmpty());
  EXPECT_TRUE(logs_.has("HID 刷新设备列表失败: hidapi error: udev gone"));

  m.api->poison_for_test();
  // Scanning has no error result, so a poisoned lock too shows as an empty list and a log entry.
  EXPECT_THAT(scan_hid(m.api, true, true), IsEmpty());
  EXPECT_TRUE(logs_.has("HID 扫描 lock 失败: poisoned lock: another task failed inside"));
}

TEST_F(HidManagerTest, ConnectMatchesExactlyAndNeverOpensAKeyboard) {
  SimHidDeviceSpec keyboard = sim_hid_catalogue_device(SIM_HID_DISPLAY_C, "abc");
  keyboard.usage_page = 1;
  keyboard.usage = 6;
  auto kb = lib_->add_device(keyboard);
  SimHidDeviceSpec foreign;
  foreign.vendor_id = 0x1234;
  foreign.serial_number = "F1";
  auto other = lib_->add_device(foreign);
  HidManager m = manager();

  // Each serial misses for its own reason: abc belongs to a keyboard interface only, the next two
  // differ in case or by a trailing space, and F1 is another vendor's device.
  for (const char* serial : {"abc", "ABC", "abc ", "F1", ""})
    EXPECT_EQ(connect_hid(m, serial).error(), fmt::format("未找到序列号为 {} 的 HID 设备", serial)) << serial;
  // The error alone would not show that the devices were left alone, so the open counts are
  // checked as well.
  EXPECT_EQ(kb->opens(), 0);
  EXPECT_EQ(other->opens(), 0);

  // Another interface of the same device is opened, and only once.
  auto vendor = lib_->add_device(sim_hid_catalogue_device(SIM_HID_DISPLAY_C, "abc"));
  EXPECT_EQ(connect_hid(m, "abc").error(), "未找到序列号为 abc 的 HID 设备");  // not enumerated yet
  // Connecting searches the list of the last enumeration, so the new interface is found only after
  // this refresh.
  scan_hid(m.api, true, false);
  EXPECT_EQ(connect_hid(m, "abc"), Result<std::string>("abc"));
  EXPECT_EQ(connect_hid(m, "abc"), Result<std::string>("abc"));
  // The second connect reused the open handle, and the keyboard with the same serial was passed
  // over.
  EXPECT_EQ(vendor->opens(), 1);
  EXPECT_EQ(kb->opens(), 0);
}

TEST_F(HidManagerTest, ConnectFailuresAndTheUnpluggedDevice) {
  auto d = display("D1");
  HidManager m = manager();
  // The next call on the device is the open, so that is what fails.
  d->fail_next_calls(1, "Permission denied");
  EXPECT_EQ(connect_hid(m, "D1").error(), "打开 HID 设备失败: hidapi error: Permission denied");
  // A failed open must leave no entry behind.
  EXPECT_EQ(disconnect_hid(m, "D1").error(), "设备未连接: D1");

  ASSERT_TRUE(connect_hid(m, "D1"));
  // Gone and back: the stale handle is not answered from the map, the
  // device is opened again and works.
  d->unplug();
  d->replug();
  EXPECT_EQ(connect_hid(m, "D1"), Result<std::string>("D1"));
  // The refused open counts too: one refused, one for the first connect, one after the replug.
  EXPECT_EQ(d->opens(), 3);
  // Reopening closed the stale handle instead of leaving two open.
  EXPECT_EQ(d->open_handles(), 1);
  EXPECT_EQ(write_hid(m, "D1", Bytes{1, 2}), Result<std::size_t>(2));

  // Gone for good: operations fail; a connect drops the stale entry and
  // reports the failed open.
  d->unplug();
  EXPECT_EQ(write_hid(m, "D1", Bytes{1}).error(), "HID 写入失败: hidapi error: No such device");
  EXPECT_EQ(connect_hid(m, "D1").error(), "打开 HID 设备失败: hidapi error: No such file or directory");
  // The failed connect had already removed the stale entry, so there is nothing left to
  // disconnect.
  EXPECT_EQ(disconnect_hid(m, "D1").error(), "设备未连接: D1");
}

TEST_F(HidManagerTest, WriteAndFeatureReportsPassBytesUnchanged) {
  auto d = display("D1");
  HidManager m = manager();
  // The lookup comes before the data check.
  EXPECT_EQ(write_hid(m, "D1", Bytes{}).error(), "设备未连接: D1");
  EXPECT_EQ(send_hid_feature_report(m, "D1", Bytes{}).error(), "设备未连接: D1");
  ASSERT_TRUE(connect_hid(m, "D1"));

  // The same empty data as above, but now the serial is found and the data check answers.
  EXPECT_EQ(write_hid(m, "D1", Bytes{}).error(), "HID 写入失败: Invalid data: size can not be 0");
  EXPECT_EQ(send_hid_feature_report(m, "D1", Bytes{}).error(),
            "发送 HID 特性报告失败: Invalid data: size can not be 0");
  // The leading zero is passed on and counted like any other byte.
  EXPECT_EQ(write_hid(m, "D1", Bytes{0, 0xAA, 0x55}), Result<std::size_t>(3));
  EXPECT_TRUE(send_hid_feature_report(m, "D1", Bytes{7, 1, 2}));
  // Only the one valid write is here: the empty ones were refused before reaching the device.
  EXPECT_THAT(d->written(), ElementsAre(Bytes{0, 0xAA, 0x55}));
  EXPECT_THAT(d->feature_reports_sent(), ElementsAre(Bytes{7, 1, 2}));

  // The device takes 2 of the 3 bytes. A partly sent feature report is an error, not a success
  // with a smaller count.
  d->short_feature_sends(2);
  EXPECT_EQ(send_hid_feature_report(m, "D1", Bytes{7, 1, 2}).error(),
            "发送 HID 特性报告失败: Failed to send all data: only sent 2 out of 3 bytes");
  d->fail_next_calls(1, "");
  EXPECT_EQ(send_hid_feature_report(m, "D1", Bytes{7}).error(),
            "发送 HID 特性报告失败: hidapi error: (could not get error message)");

  d->set_feature_report(5, Bytes{5, 9, 8, 7});
  // The buffer may be larger than the report: of 8 bytes asked for, the 4 received come back with
  // no padding.
  EXPECT_EQ(get_hid_feature_report(m, "D1", 5, 8), Result<Bytes>(Bytes{5, 9, 8, 7}));
  // A smaller buffer cuts the report short without an error.
  EXPECT_EQ(get_hid_feature_report(m, "D1", 5, 2), Result<Bytes>(Bytes{5, 9}));
  // Eight bytes, each of value 5: the whole request buffer is filled with the report id, not just
  // its first byte.
  EXPECT_EQ(d->feature_requests()[0], Bytes(8, 5));
  EXPECT_EQ(get_hid_feature_report(m, "D1", 6, 8).error(),
            "获取 HID 特性报告失败: hidapi error: Broken pipe");
  // One byte over the limit is refused.
  EXPECT_EQ(get_hid_feature_report(m, "D1", 5, HID_MAX_BUFFER_SIZE + 1).error(),
            "获取 HID 特性报告失败: Invalid buffer size: 65537 is more than 65536 bytes");

  EXPECT_TRUE(disconnect_hid(m, "D1"));
  EXPECT_EQ(d->open_handles(), 0);
  EXPECT_EQ(disconnect_hid(m, "D1").error(), "设备未连接: D1");
}

TEST_F(HidManagerTest, ReadIsBoundedInSizeAndWait) {
  auto d = display("D1");
  HidManager m = manager();
  EXPECT_EQ(read_hid(m, "D1", 64, 10).error(), "设备未连接: D1");
  ASSERT_TRUE(connect_hid(m, "D1"));

  d->queue_input_report(Bytes{1, 2, 3, 4, 5});
  // Three of the five bytes fit. The other two are dropped rather than kept, since the next read
  // finds nothing.
  EXPECT_EQ(read_hid(m, "D1", 3, 10), Result<Bytes>(Bytes{1, 2, 3}));
  EXPECT_EQ(read_hid(m, "D1", 64, 1000), Result<Bytes>(Bytes{}));  // nothing came in time
  // A negative or huge time-out would hold every HID device's traffic.
  EXPECT_TRUE(read_hid(m, "D1", 64, -1));
  EXPECT_TRUE(read_hid(m, "D1", 64, 2147483647));
  // Ordinary time-outs reach the device unchanged, while -1 and the largest 32-bit value are both
  // replaced by the maximum.
  EXPECT_THAT(d->read_timeouts(), ElementsAre(10, 1000, HID_MAX_READ_TIMEOUT_MS, HID_MAX_READ_TIMEOUT_MS));

  // The size is checked as a 64-bit number, so an enormous request gets an ordinary error.
  EXPECT_EQ(read_hid(m, "D1", std::uint64_t{1} << 62, 10).error(),
            "HID 读取失败: Invalid buffer size: 4611686018427387904 is more than 65536 bytes");
  // The refusal left the device map usable for later calls.
  EXPECT_FALSE(m.devices->is_poisoned());
  EXPECT_EQ(d->read_buffer_sizes().size(), 4u);  // the refused size never reached the device

  d->fail_next_calls(1, "Input/output error");
  EXPECT_EQ(read_hid(m, "D1", 64, 10).error(), "HID 读取失败: hidapi error: Input/output error");

  // With the device map's lock poisoned, all four operations return the lock error, even for a
  // serial that is connected.
  m.devices->poison_for_test();
  for (auto r : {write_hid(m, "D1", Bytes{1}).error(), read_hid(m, "D1", 1, 0).error(),
                 disconnect_hid(m, "D1").error(), connect_hid(m, "D1").error()})
    EXPECT_EQ(r, "lock: poisoned lock: another task failed inside");
}

// A read that takes its time on one device (the controller, say) holds up
// no call on another, nor a connect or disconnect; it ends when its report
// comes.
TEST_F(HidManagerTest, ASlowReadHoldsUpNoOtherDevice) {
  auto slow = lib_->add_device(sim_hid_catalogue_device(SIM_HID_CONTROLLER, "C1"));
  auto d1 = display("D1");
  display("D2");
  d1->set_feature_report(5, Bytes{5, 1});
  HidManager m = manager();
  for (const char* serial : {"C1", "D1", "D2"}) ASSERT_TRUE(connect_hid(m, serial));
  // Reads on C1 now wait until a report is queued or the device is unplugged.
  slow->hold_reads(true);

  auto read = std::async(std::launch::async, [&] { return read_hid(m, "C1", 64, 5000); });
  // Waits up to about 30 seconds for the read to be inside the device. Without this the calls
  // below might run before it and prove nothing.
  for (int i = 0; i < 3000 && slow->waiting_reads() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slow->waiting_reads(), 1);

  // Order matters in this table: D2 is disconnected before it is connected, so the last row has to
  // open the device and not just find it open.
  const struct {
    const char* what;
    std::function<bool()> call;
  } others[] = {
      {"write",
       [&] {
         return write_hid(m, "D1", Bytes{1, 2}).has_value();
       }},
      {"read", [&] { return read_hid(m, "D1", 64, 0).has_value(); }},
      {"feature report", [&] { return get_hid_feature_report(m, "D1", 5, 8).has_value(); }},
      {"send feature report",
       [&] {
         return send_hid_feature_report(m, "D1", Bytes{5, 2}).has_value();
       }},
      {"disconnect", [&] { return disconnect_hid(m, "D2").has_value(); }},
      {"connect", [&] { return connect_hid(m, "D2").has_value(); }},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.what);
    // Under one lock for every device this would wait for the read: for
    // ever, here, so give up after a while rather than hang.
    auto done = std::async(std::launch::async, other.call);
    // A future from std::async waits for its task when destroyed, so leaving the test here without
    // ending the read would hang.
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      slow->unplug();  // lets the read, and with it the call, end
      FAIL() << "held up by the other device's read";
    }
    EXPECT_TRUE(done.get());
    EXPECT_EQ(slow->waiting_reads(), 1);  // still reading
  }

  slow->queue_input_report(Bytes{7, 7});
  // A wait with a limit, so that get() below cannot block for ever.
  ASSERT_EQ(read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(read.get(), Result<Bytes>(Bytes{7, 7}));
}

// Needs no fixture, as it only parses text.
TEST(SimHidDeviceList, HidRowsOfTheHarnessFile) {
  auto specs = parse_sim_hid_device_list(
      R"([{"kind":"winusb","vendorId":13251,"productId":12388},
          {"kind":"hid","vendorId":63385,"productId":18186,"serial":"C1","usagePage":1,"usage":6,"interface":2}])");
  ASSERT_TRUE(specs) << specs.error();
  // Rows of another kind are skipped, not refused.
  ASSERT_EQ(specs->size(), 1u);
  EXPECT_EQ((*specs)[0].product_id, SIM_HID_CONTROLLER);
  EXPECT_EQ((*specs)[0].usage_page, 1);
  EXPECT_EQ((*specs)[0].usage, 6);
  EXPECT_EQ((*specs)[0].interface_number, 2);
  // The index in the message counts every row of the file, skipped ones included, so the second
  // row is device 1.
  EXPECT_EQ(
      parse_sim_hid_device_list(R"([{"kind":"winusb"},{"kind":"hid","vendorId":1,"productId":2,"usage":-1}])")
          .error(),
      "device 1: \"usage\" must be an integer from 0 to 65535");
  // One value too large for a byte, and a hex string where a list is expected; both get the same
  // message.
  for (const char* bad : {R"([{"kind":"hid","vendorId":1,"productId":2,"inputReport":[1,256]}])",
                          R"([{"kind":"hid","vendorId":1,"productId":2,"inputReport":"0102"}])"})
    EXPECT_EQ(parse_sim_hid_device_list(bad).error(),
              "device 0: \"inputReport\" must be a list of at most 1024 byte values");
}

TEST_F(HidManagerTest, AStandingInputReportAnswersEveryReadWithNoneQueued) {
  auto specs = parse_sim_hid_device_list(
      R"([{"kind":"hid","vendorId":63385,"productId":18186,"serial":"K1","inputReport":[1,0,30,0,6]}])");
  ASSERT_TRUE(specs) << specs.error();
  auto d = lib_->add_device((*specs)[0]);
  HidManager m = manager();
  ASSERT_TRUE(connect_hid(m, "K1"));
  // A queued report goes ahead of the standing one.
  d->queue_input_report(Bytes{9, 9});
  EXPECT_EQ(read_hid(m, "K1", 64, 1000), Result<Bytes>(Bytes{9, 9}));
  // Read twice to show that the standing report is not used up.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(read_hid(m, "K1", 64, 1000), Result<Bytes>(Bytes{1, 0, 30, 0, 6}));
  // The standing report is cut to the buffer size just as a queued one is, and it is still whole
  // for later reads.
  EXPECT_EQ(read_hid(m, "K1", 3, 1000), Result<Bytes>(Bytes{1, 0, 30}));
}

}  // namespace
}  // namespace zl
