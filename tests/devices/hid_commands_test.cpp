// The nine HID commands through the command table, over simulated devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/lib.h"
#include "devices/hid.h"
#include "platform/hid/sim_hid_lib.h"

namespace zl {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The defaults stand for a call that got no answer in time: not ok, with an empty body.
struct Answer {
  bool ok = false;
  std::string body;
};

// A JSON call, or with binary_key a call whose bytes are the body and whose
// other arguments are in the header, as the page sends a byte argument.
Answer call(std::string command, std::string args, std::string binary = "", std::string binary_key = "") {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<InvokeAnswer> got;
  // Without a binary key the arguments are the body. With one, the bytes take that place and the
  // JSON arguments travel beside them, so both forms reach the same command.
  auto inv = binary_key.empty()
                 ? make_invocation(std::move(command), std::move(args), "application/json", "", "")
                 : make_invocation(std::move(command), std::move(binary), "application/octet-stream", args,
                                   binary_key);
  EXPECT_TRUE(inv.has_value());
  // The resolver has to be in place before the invocation is moved into the dispatcher. It may run
  // on another thread, hence the lock around the answer.
  inv->resolver = std::make_shared<InvokeResolver>([&](InvokeAnswer a) {
    std::lock_guard<std::mutex> lock(mutex);
    got = std::move(a);
    // Notifying while the lock is held keeps cv alive: the waiter cannot return and destroy these
    // locals until the lock is released.
    cv.notify_all();
  });
  EXPECT_TRUE(dispatch_command(std::move(*inv)));
  std::unique_lock<std::mutex> lock(mutex);
  // The wait has a limit, so a command that never resolves fails the test instead of hanging it.
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); }));
  return got ? Answer{got->ok, got->body} : Answer{};
}

class HidCommandsTest : public ::testing::Test {
 protected:
  // Drops any manager left by an earlier test, then puts the simulated library in place. D1 is
  // plugged in but neither scanned nor opened, so each test decides when the manager comes into
  // being.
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
  // None of these five commands creates the manager; they only report that it is missing. Scanning
  // is what creates it, as the end of this test shows.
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
  // A group write answers each group with the single write's rejection.
  auto groups = call("write_report_groups_to_hid_device_by_serial",
                     R"({"serialNumber":"D1","data":[1,2],"lengths":[1,1],"groups":[1,1]})");
  // The call as a whole succeeds even though no report was written: failures are told per group,
  // so the caller has to look at each error field.
  EXPECT_TRUE(groups.ok);
  EXPECT_EQ(groups.body,
            R"([{"written":0,"error":"HID 管理器未初始化"},{"written":0,"error":"HID 管理器未初始化"}])");
  // A failed creation is answered and retried by the next scan.
  lib_->fail_init(1);
  auto failed = call("scan_hid_devices", "{}");
  EXPECT_EQ(failed.body, "HID 初始化失败: Failed to initialize hidapi");
  auto a = call("scan_hid_devices", "{}");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(Json::parse(a.body)[0]["serial_number"], "D1");
}

TEST_F(HidCommandsTest, ArgumentsAreDecodedBeforeAnyManagerWork) {
  // The key is the argument the rejection must name.
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  // Each row breaks one argument: a wrong type, a missing key, a negative or fractional size, or a
  // number just outside its range. 2147483648 is one more than a signed 32-bit time-out can hold,
  // 256 does not fit a one-byte report id, and 300 is not a byte.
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
           Case{"write_report_groups_to_hid_device_by_serial",
                R"({"serialNumber":"D1","data":[1],"groups":[1]})", "lengths"},
       }) {
    auto a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    // Only the start is compared, since the reason after it differs from row to row.
    EXPECT_THAT(a.body, StartsWith(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command)))
        << c.command << " " << c.args;
  }
  // For a missing key the whole text is fixed, with the command named twice.
  EXPECT_EQ(call("connect_hid_device_by_serial", "{}").body,
            "invalid args `serialNumber` for command `connect_hid_device_by_serial`: command "
            "connect_hid_device_by_serial missing required key serialNumber");
  // The refresh row is a scan, which would have created the manager had its arguments been
  // accepted, so zero shows that decoding comes first.
  EXPECT_EQ(lib_->init_calls(), 0);  // the manager was never created
}

TEST_F(HidCommandsTest, ScanConnectTrafficAndDisconnect) {
  // A device of another vendor, there to tell the normal scan from the debug one.
  lib_->add_device(SimHidDeviceSpec{.vendor_id = 0x1234, .serial_number = "X"});
  // A null refresh is accepted like an absent one.
  auto scan = call("scan_hid_devices", R"({"refresh":null})");
  ASSERT_TRUE(scan.ok);
  EXPECT_EQ(Json::parse(scan.body).size(), 1u);
  // The debug scan leaves out the vendor filter and so lists both devices.
  EXPECT_EQ(Json::parse(call("scan_hid_devices_debug", "{}").body).size(), 2u);
  // The count is taken after the manager exists, since creating it enumerates too. A scan with
  // refresh false must then answer from the list already held.
  const int enumerations = lib_->enumerations();
  call("scan_hid_devices", R"({"refresh":false})");
  EXPECT_EQ(lib_->enumerations(), enumerations);

  auto connect = call("connect_hid_device_by_serial", R"({"serialNumber":"D1"})");
  EXPECT_TRUE(connect.ok);
  // Bodies are JSON, so the serial comes back in quotes.
  EXPECT_EQ(connect.body, R"("D1")");
  EXPECT_EQ(call("connect_hid_device_by_serial", R"({"serialNumber":"D1"})").body, R"("D1")");
  // The second connect found the open handle still good and answered without opening the device
  // again.
  EXPECT_EQ(display_->opens(), 1);

  auto write = call("write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[0,17,34]})");
  EXPECT_TRUE(write.ok);
  // The answer is the number of bytes written, with the leading zero counted.
  EXPECT_EQ(write.body, "3");
  EXPECT_EQ(call("write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[]})").body,
            "HID 写入失败: Invalid data: size can not be 0");

  display_->queue_input_report({1, 200, 3});
  auto read = call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":64,"timeoutMs":-1})");
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.body, "[1,200,3]");
  // With the queue empty, a read that times out is a success with no bytes, not an error. Callers
  // tell the two apart by ok.
  EXPECT_EQ(
      call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":64,"timeoutMs":1000})").body,
      "[]");
  // 100000 is over the buffer limit of 65536 bytes.
  EXPECT_THAT(
      call("read_from_hid_device_by_serial", R"({"serialNumber":"D1","bufSize":100000,"timeoutMs":0})").body,
      HasSubstr("HID 读取失败: Invalid buffer size"));

  display_->set_feature_report(5, {5, 1, 2});
  EXPECT_EQ(
      call("get_hid_feature_report_by_serial", R"({"serialNumber":"D1","reportId":5,"bufSize":8})").body,
      "[5,1,2]");
  auto send = call("send_hid_feature_report_by_serial", R"({"serialNumber":"D1","data":[5,4]})");
  EXPECT_TRUE(send.ok);
  // A command with nothing to return answers JSON null.
  EXPECT_EQ(send.body, "null");

  EXPECT_EQ(call("disconnect_hid_device_by_serial", R"({"serialNumber":"D1"})").body, "null");
  // The first disconnect removed the entry, so a second one is an error rather than a silent
  // success.
  auto again = call("disconnect_hid_device_by_serial", R"({"serialNumber":"D1"})");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.body, "设备未连接: D1");
  // Checks on the device's side that disconnecting closed the handle, not just that it was
  // forgotten.
  EXPECT_EQ(display_->open_handles(), 0);
}

class HidGroupWriteTest : public HidCommandsTest {
 protected:
  // Adds an open D1 to the base set-up. The scan must come first because connecting does not
  // create the manager.
  void SetUp() override {
    HidCommandsTest::SetUp();
    ASSERT_TRUE(call("scan_hid_devices", "{}").ok);
    ASSERT_TRUE(call("connect_hid_device_by_serial", R"({"serialNumber":"D1"})").ok);
  }
  // What a single write answers when the device fails the way it is told to.
  std::string single_write_failure(const std::string& text) {
    // Arms one failure, so the write below is the call that meets it.
    display_->fail_next_calls(1, text);
    auto a = call("write_to_hid_device_by_serial", R"({"serialNumber":"D1","data":[9]})");
    EXPECT_FALSE(a.ok);
    // Clears whatever is still armed, so that the writes of the test itself start from a working
    // device.
    display_->fail_next_calls(0, "");
    return a.body;
  }
};

constexpr const char* GROUP_WRITE = "write_report_groups_to_hid_device_by_serial";

// One element of the expected answer: how many reports of the group went out, and the error that
// stopped it or null.
Json group(int written, std::optional<std::string> error = std::nullopt) {
  return Json{{"written", written}, {"error", error ? Json(*error) : Json(nullptr)}};
}

TEST_F(HidGroupWriteTest, GroupsAreWrittenInOrderAndAFailureSkipsTheRestOfItsGroup) {
  // The expected group error is taken from a real single write, so the test holds both commands to
  // the same wording.
  const std::string broken = single_write_failure("Broken pipe");
  // The lengths cut the eight bytes into {1,2}, {3}, {4}, {5,6,7} and {8}. The groups then take
  // the first three reports and the last two.
  const std::string args =
      R"({"serialNumber":"D1","data":[1,2,3,4,5,6,7,8],"lengths":[2,1,1,3,1],"groups":[3,2]})";
  using Bytes = std::vector<std::vector<std::uint8_t>>;
  struct Case {
    const char* name;
    int pass_first;  // writes that go through before one fails; -1: none fails
    Json answer;
    Bytes written;
  } cases[] = {
      {"all written", -1, Json{group(3), group(2)}, {{1, 2}, {3}, {4}, {5, 6, 7}, {8}}},
      {"group 1 fails first", 0, Json{group(0, broken), group(2)}, {{5, 6, 7}, {8}}},
      {"group 1 fails in the middle", 1, Json{group(1, broken), group(2)}, {{1, 2}, {5, 6, 7}, {8}}},
      {"group 2 fails last", 4, Json{group(3), group(1, broken)}, {{1, 2}, {3}, {4}, {5, 6, 7}}},
  };
  for (const auto& c : cases) {
    // The device keeps the writes of earlier cases, so each case compares only what was added
    // after this point.
    const auto before = display_->written().size();
    // With pass_first 1, {1,2} goes out and {3} fails, so {4} is skipped. The armed failure is
    // then used up and group 2 goes out whole, giving counts of 1 and 2.
    if (c.pass_first >= 0) display_->fail_next_calls(1, "Broken pipe", c.pass_first);
    auto a = call(GROUP_WRITE, args);
    // A failed write inside a group does not make the call fail.
    ASSERT_TRUE(a.ok) << c.name << ": " << a.body;
    EXPECT_EQ(Json::parse(a.body), c.answer) << c.name;
    auto seen = display_->written();
    EXPECT_EQ(Bytes(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()), c.written) << c.name;
  }

  // The bytes as the page sends them: the body, with the counts in the header.
  auto binary = call(GROUP_WRITE, R"({"serialNumber":"D1","lengths":[3,1],"groups":[1,1]})",
                     std::string("\x01\x00\xff\x07", 4), "data");
  ASSERT_TRUE(binary.ok) << binary.body;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(Json::parse(binary.body), (Json{group(1), group(1)}));
  // Lengths 3 and 1 leave the fourth byte as a report of its own. The zero byte before it did not
  // end the data early.
  EXPECT_EQ(display_->written().back(), std::vector<std::uint8_t>{7});

  // A serial that is not open: every group carries the single write's text.
  auto unknown =
      call(GROUP_WRITE, R"({"serialNumber":"ZZ","data":[1,2,3],"lengths":[1,1,1],"groups":[2,1]})");
  ASSERT_TRUE(unknown.ok);
  // Three reports in groups of 2 and 1 give two answers: one for each group, not one for each
  // report.
  EXPECT_EQ(Json::parse(unknown.body), (Json{group(0, "设备未连接: ZZ"), group(0, "设备未连接: ZZ")}));
  EXPECT_EQ(call("write_to_hid_device_by_serial", R"({"serialNumber":"ZZ","data":[1]})").body,
            "设备未连接: ZZ");
}

TEST_F(HidGroupWriteTest, MismatchedOrOversizedArgumentsAreRefused) {
  // The arguments are an owned string because the longest row is built at run time.
  struct Case {
    std::string args;
    const char* key;
    const char* reason;
  } cases[] = {
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,0,1],"groups":[3]})", "lengths",
       "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,-1],"groups":[2]})", "lengths",
       "invalid value: integer `-1`, expected a nonzero u32"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":2,"groups":[1]})", "lengths",
       "invalid type: integer `2`, expected a sequence"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,1],"groups":[2,0]})", "groups",
       "invalid value: integer `0`, expected a nonzero u32"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,1]})", "groups",
       "command write_report_groups_to_hid_device_by_serial missing required key groups"},
      {R"({"serialNumber":"D1","data":[1,2,3],"lengths":[1,1],"groups":[2]})", "lengths",
       "the report lengths add up to 2 bytes, expected the 3 bytes of `data`"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,1],"groups":[1,2]})", "groups",
       "the group sizes add up to 3 reports, expected the 2 of `lengths`"},
      {R"({"serialNumber":"D1","data":[1,2],"lengths":[1,1],"groups":[1]})", "groups",
       "the group sizes add up to 1 reports, expected the 2 of `lengths`"},
      {fmt::format(R"({{"serialNumber":"D1","data":[{}],"lengths":[{}],"groups":[4097]}})",
                   fmt::join(std::vector<int>(4097, 1), ","), fmt::join(std::vector<int>(4097, 1), ",")),
       "lengths", "invalid length 4097, expected at most 4096 reports"},
  };
  // The rows with a zero have sums that agree, as in 1+0+1 for two bytes in one group of 3, so the
  // zero itself is what gets refused. The mismatch rows have valid entries but sums that are off:
  // 1+1 against 3 bytes, then 1+2 and 1 against 2 reports.
  for (const auto& c : cases) {
    auto a = call(GROUP_WRITE, c.args);
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(a.body, fmt::format("invalid args `{}` for command `{}`: {}", c.key, GROUP_WRITE, c.reason));
  }
  // One byte over the limit, with a length and a group that match it, so that the size is the only
  // thing to refuse.
  auto big = call(GROUP_WRITE, R"({"serialNumber":"D1","lengths":[1048577],"groups":[1]})",
                  std::string(HID_GROUP_WRITE_MAX_BYTES + 1, '\x01'), "data");
  EXPECT_EQ(big.body,
            fmt::format("invalid args `data` for command `{}`: invalid length 1048577, expected at most "
                        "1048576 bytes",
                        GROUP_WRITE));
  // Checking is complete before the first write: no refused call sent even part of its data.
  EXPECT_TRUE(display_->written().empty());
}

}  // namespace
}  // namespace zl
