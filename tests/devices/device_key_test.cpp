// Device keys, write-error classification and the brightness packet.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/winusb.h"

namespace zl {
namespace {

// Each backslash-separated piece loses everything from its own "&MI_" onward, and the separators
// stay. In the first case the cut stops at the next backslash, so "7&2A3B&0&0000" survives and
// interfaces of one device that differ only in that marker get the same key.
TEST(DeviceKey, NormalizeCutsInterfaceMarkersPieceByPiece) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"USB\\VID_1234&PID_5678&MI_00\\7&2A3B&0&0000", "USB\\VID_1234&PID_5678\\7&2A3B&0&0000"},
      {"ABC&MI_01", "ABC"},
      {"A\\&MI_00\\B", "A\\\\B"},  // the middle piece empties, both backslashes stay
      {"\\A\\", "\\A\\"},
      {"A&mi_00", "A&mi_00"},  // the marker is case-sensitive
      {"", ""},
      {"  x&MI_1  ", "  x"},  // no trimming here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_device_key(c.in), c.out) << c.in;
    // A key that is already normalised must pass through unchanged, so normalising it again cannot
    // break a comparison.
    EXPECT_EQ(normalize_device_key(c.out), c.out) << "idempotent: " << c.out;
  }
}

// The order shows in the result: lower-case "&mi_02" escapes the case-sensitive cut and is only
// then folded to "&MI_02", so a second call would remove it.
TEST(DeviceKey, UppercaseTrimsNormalisesThenFoldsAsciiOnly) {
  EXPECT_EQ(uppercase_device_key("  usb\\vid_1234&pid_5678&mi_02\\x  "), "USB\\VID_1234&PID_5678&MI_02\\X");
  // The ideographic space and the tab are both trimmed, the upper-case marker is cut, and "é"
  // keeps its case because it is not ASCII.
  EXPECT_EQ(uppercase_device_key("\u3000usb\\a&MI_03\\é\t"), "USB\\A\\é");
}

TEST(WriteErrors, ClassifiersMatchTheirPhrases) {
  struct Case {
    std::string text;
    // The flags are not exclusive: a timeout during a disconnect is both transient and gone, and
    // each bad-command row also counts as gone. A permission error sets none.
    bool transient, bad_command, gone;
  };
  // Only the text decides, so rewording a message can change its class. The shared "WinUSB 写入失败"
  // prefix settles nothing, as it occurs in both transient and gone rows.
  const Case cases[] = {
      {"WinUSB 写入失败: bulk transfer timeout: the device did not take the data in time", true, false,
       false},
      {"Operation TIMED OUT", true, false, false},
      {"bulk OUT 写入不完整: 8 / 16", true, false, false},
      {"bulk OUT 写入 0 字节 (requested 16)", true, false, false},
      {"The device does not recognize the command. (os error 22)", false, true, true},
      {"设备不识别此命令。 (os error 22)", false, true, true},
      {"BAD COMMAND", false, true, true},
      {"WinUSB 写入失败: device disconnected: no such device on the bus", false, false, true},
      {"endpoint stalled: the device halted the pipe", false, false, true},
      {"input/output error on the USB bus", false, false, true},
      {"the transfer was cancelled", false, false, true},
      {"libusb: unclassified USB error", false, false, true},
      {"设备未连接: KEY", false, false, true},
      {"未找到设备: KEY", false, false, true},
      {"Entity Not Found", false, false, true},
      {"timeout while the device was disconnected", true, false, true},
      {"access denied: no permission to use the USB device", false, false, false},
      {"invalid parameter", false, false, false},
      {"WinUSB 写入锁失败: poisoned lock: another task failed inside", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_transient_write_error(c.text), c.transient) << c.text;
    EXPECT_EQ(is_bad_command_error(c.text), c.bad_command) << c.text;
    EXPECT_EQ(is_device_gone_error(c.text), c.gone) << c.text;
  }
}

TEST(BrightnessPacket, IsSixteenLittleEndianBytes) {
  // The value starts at byte 8, where 50 appears as 0x32.
  EXPECT_THAT(brightness_packet(50),
              ::testing::ElementsAre(0xD0, 0xC0, 0xC0, 0xA1, 5, 0, 0, 0, 0x32, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_THAT(brightness_packet(0),
              ::testing::ElementsAre(0xD0, 0xC0, 0xC0, 0xA1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  // The range is the front end's business.
  EXPECT_EQ(brightness_packet(0x01020304)[8], 0x04);
  // Bytes 8 to 11 carry the value lowest byte first, so 0x01020304 ends with 0x01 at byte 11,
  // neither clamped nor cut to one byte.
  EXPECT_EQ(brightness_packet(0x01020304)[11], 0x01);
}

}  // namespace
}  // namespace zl
