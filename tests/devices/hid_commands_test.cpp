// The eight HID commands through the command table, over simulated devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/lib.h"
#include "devices/hid.h"
#include "platform/hid/sim_hid_lib.h"

namespace zl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  bool ok = false;
  std::string body;
};

Answer call(std::string command, std::string args) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<InvokeAnswer> got;
  auto inv = make_invocation(std::move(command), std::move(args), "application/json", "", "");
  EXPECT_TRUE(inv.has_value());
  inv->resolver = std::make_shared<InvokeResolver>([&](InvokeAnswer a) {
    std::lock_guard<std::mutex> lock(mutex);
    got = std::move(a);
    cv.notify_all();
  });
  EXPECT_TRUE(dispatch_command(std::move(*inv)));
  std::unique_lock<std::mutex> lock(mutex);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  return got ? Answer{got->ok, got->body} : Answer{};
}

class HidCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_hid_for_test();
    set_hid_lib(lib_);
    display_ = lib_->add_device(sim_hid_catalogue_device(SIM_HID_DISPLAY_A, "D1"));
  }
  void TearDown() override {
    reset_hid_for_test();
    set_hid_lib(nullptr);
  }
  std::shared_ptr<SimHidLib> lib_ = std::make_shared<SimHidLib>();
  std::shared_ptr<SimHidDevice> display_;
};

TEST_F(HidCommandsTest, DeviceCommandsBeforeTheManagerExists) {
  for (auto [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"disconnect_hid_device_by_serial", R"({"serialNumber":"D1"})"},
           {"write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[1]})"},
           {"read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":64,"timeoutMs":-1})"},
           {"get_hid_feature_report_by_serial", R"({"serialNumber":"D1","reportId":1,"bufSize":8})"},
           {"send_hid_feature_report_by_serial", R"({"serialNumber":"D1","data":[1]})"}}) {
    auto a = call(command, args);
    EXPECT_FALSE(a.ok) << command;
    EXPECT_EQ(a.body, "HID 管理器未初始化") << command;
  }
  // A failed creation is answered and retried by the next scan.
  lib_->fail_init(1);
  auto failed = call("scan_hid_devices", "{}");
  EXPECT_EQ(failed.body, "HID 初始化失败: Failed to initialize hidapi");
  auto a = call("scan_hid_devices", "{}");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(Json::parse(a.body)[0]["serial_number"], "D1");
}

TEST_F(HidCommandsTest, ArgumentsAreDecodedBeforeAnyManagerWork) {
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  for (const Case& c : {
           Case{"scan_hid_devices", R"({"refresh":"yes"})", "refresh"},
           Case{"connect_hid_device_by_serial", "{}", "serialNumber"},
           Case{"read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":-1,"timeoutMs":1})",
                "bufSize"},
           Case{"read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":2.5,"timeoutMs":1})",
                "bufSize"},
           Case{"read_from_hid_device_by_serial",
                R"({"serialNumber":"D1","bufSize":8,"timeoutMs":2147483648})", "timeoutMs"},
           Case{"get_hid_feature_report_by_serial", R"({"serialNumber":"D1","reportId":256,"bufSize":8})",
                "reportId"},
           Case{"write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[300]})", "data"},
       }) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.body, StartsWith(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command)))
        << c.command << " " << c.args;
  }
  EXPECT_EQ(call("connect_hid_device_by_serial", "{}").body,
            "invalid args `serialNumber` for command `connect_hid_device_by_serial`: command "
            "connect_hid_device_by_serial missing required key serialNumber");
  EXPECT_EQ(lib_->init_calls(), 0);  // the manager was never created
}

TEST_F(HidCommandsTest, ScanConnectTrafficAndDisconnect) {
  lib_->add_device(SimHidDeviceSpec{.vendor_id = 0x1234, .serial_number = "X"});
  auto scan = call("scan_hid_devices", R"({"refresh":null})");
  ASSERT_TRUE(scan.ok);
  EXPECT_EQ(Json::parse(scan.body).size(), 1u);
  EXPECT_EQ(Json::parse(call("scan_hid_devices_debug", "{}").body).size(), 2u);
  const int enumerations = lib_->enumerations();
  call("scan_hid_devices", R"({"refresh":false})");
  EXPECT_EQ(lib_->enumerations(), enumerations);

  auto connect = call("connect_hid_device_by_serial", R"({"serialNumber":"D1"})");
  EXPECT_TRUE(connect.ok);
  EXPECT_EQ(connect.body, R"("D1")");
  EXPECT_EQ(call("connect_hid_device_by_serial", R"({"serialNumber":"D1"})").body, R"("D1")");
  EXPECT_EQ(display_->opens(), 1);

  auto write = call("write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[0,17,34]})");
  EXPECT_TRUE(write.ok);
  EXPECT_EQ(write.body, "3");
  EXPECT_EQ(call("write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[]})").body,
            "HID 写入失败: Invalid data: size can not be 0");

  display_->queue_input_report({1, 200, 3});
  auto read = call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":64,"timeoutMs":-1})");
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.body, "[1,200,3]");
  EXPECT_EQ(
      call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":64,"timeoutMs":1000})").body,
      "[]");
  EXPECT_THAT(
      call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":100000,"timeoutMs":0})").body,
      HasSubstr("HID 读取失败: Invalid buffer size"));

  display_->set_feature_report(5, {5, 1, 2});
  EXPECT_EQ(
      call("get_hid_feature_report_by_serial", R"({"serialNumber":"D1","reportId":5,"bufSize":8})").body,
      "[5,1,2]");
  auto send = call("send_hid_feature_report_by_serial", R"({"serialNumber":"D1","data":[5,4]})");
  EXPECT_TRUE(send.ok);
  EXPECT_EQ(send.body, "null");

  EXPECT_EQ(call("disconnect_hid_device_by_serial", R"({"serialNumber":"D1"})").body, "null");
  auto again = call("disconnect_hid_device_by_serial", R"({"serialNumber":"D1"})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.body, "设备未连接: D1");
  EXPECT_EQ(display_->open_handles(), 0);
}

}  // namespace
}  // namespace zl
