// The Linux backend itself, libusb included, against a screen described to
// umockdev: sysfs, the usbfs node and its ioctls are umockdev's, everything
// from libusb upwards is real. The outer test starts this executable again
// under umockdev-run; the inner test does the work there.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/spawn.h"
#include "devices/winusb.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

constexpr const char* INNER_FLAG = "ZL_UMOCKDEV_INNER";
constexpr const char* KEY = "USB\\VID_33C3&PID_3064\\TFT0001";
constexpr const char* SYSFS_PATH = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
constexpr const char* NODE = "/dev/bus/usb/001/005";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// Device descriptor, then configuration 1: vendor interface 0 with bulk OUT
// 0x02 and bulk IN 0x81, 512-byte packets.
std::vector<std::uint8_t> descriptors() {
  return {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0xC3, 0x33, 0x64, 0x30, 0x00,
          0x01, 0x01, 0x02, 0x03, 0x01, 0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80,
          0x32, 0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00, 0x07, 0x05, 0x02,
          0x02, 0x00, 0x02, 0x00, 0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00};
}

std::string device_description() {
  const std::string d = hex(descriptors());
  return fmt::format(
      "P: {0}\nN: bus/usb/001/005={1}\nE: DEVNAME={2}\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n"
      "E: PRODUCT=33c3/3064/100\nE: BUSNUM=001\nE: DEVNUM=005\nE: MAJOR=189\nE: MINOR=4\nE: SUBSYSTEM=usb\n"
      "A: idVendor=33c3\nA: idProduct=3064\nA: busnum=1\nA: devnum=5\nA: bConfigurationValue=1\n"
      "A: bNumConfigurations=1\nA: manufacturer=Maker\nA: product=TFT\nA: serial=TFT0001\nH: "
      "descriptors={1}\n\n"
      "P: {0}/1-2:1.0\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nE: INTERFACE=255/0/0\n"
      "A: bInterfaceClass=ff\nA: bInterfaceNumber=00\nA: bNumEndpoints=02\n",
      SYSFS_PATH, d, NODE);
}

std::vector<std::uint8_t> frame() { return test::rgb565_frame(2, 2, 1, 0x5A); }

// Bulk OUT transfers as the device answers them, in order: the readiness
// probe, then a frame that stalls once and is taken after the halt is cleared.
std::string ioctl_script() {
  const auto probe = brightness_packet(PROBE_BRIGHTNESS);
  const auto f = frame();
  return fmt::format(
      "@DEV {} (usbdevfs)\n"
      "USBDEVFS_REAPURBNDELAY 0 3 2 0 0 16 16 0 {}\n"
      "USBDEVFS_REAPURBNDELAY 0 3 2 -32 0 {} 0 0 {}\n"
      "USBDEVFS_REAPURBNDELAY 0 3 2 0 0 {} {} 0 {}\n",
      NODE, hex(probe), f.size(), hex(f), f.size(), f.size(), hex(f));
}

TEST(LibusbUnderUmockdev, ListConnectWriteThroughAStallAndRelease) {
  if (!std::getenv(INNER_FLAG))
    GTEST_SKIP() << "runs inside umockdev-run, started by LibusbBackend.UnderUmockdev";
  reset_winusb_for_test();
  set_usb_backend(nullptr);  // the production default: libusb over /sys
  test::LogCapture logs;

  auto rows = list_winusb_devices();
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].device_path, KEY);
  EXPECT_EQ((*rows)[0].serial_number, "TFT0001");
  EXPECT_EQ((*rows)[0].product_string, "TFT");
  EXPECT_EQ((*rows)[0].address, 5);

  auto key = connect_winusb_device(KEY);
  ASSERT_TRUE(key) << key.error();
  EXPECT_TRUE(logs.has(std::string("[INFO] libusb 已打开 ") + KEY + " (VID=0x33c3 PID=0x3064 addr=5)"));

  const auto f = frame();
  auto written = write_with_recovery(KEY, DEFAULT_OUT_ENDPOINT, f, f.size());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->bytes, f.size());
  EXPECT_EQ(written->transfers, 1u);
  EXPECT_TRUE(
      logs.has("OUT 端点 0x02 拒写（endpoint stalled: the device halted the pipe），清除 halt 后重发一次"));

  EXPECT_EQ(write_with_recovery(KEY, 0x81, f, f.size()).error(),
            "WinUSB 写入失败: 打开 OUT 端点 0x81 失败: 端点 0x81 是 IN 端点，不能写入");
  EXPECT_TRUE(disconnect_winusb_device(KEY));
  reset_winusb_for_test();
}

TEST(LibusbBackend, UnderUmockdev) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "umockdev's preload library cannot be loaded under a sanitizer runtime";
#endif
  if (std::getenv(INNER_FLAG)) GTEST_SKIP();
  if (!fs::exists("/usr/bin/umockdev-run")) GTEST_SKIP() << "umockdev is not installed";
  char pattern[] = "/tmp/zl_umockdev_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  std::ofstream(dir / "tft.umockdev") << device_description();
  std::ofstream(dir / "tft.ioctl") << ioctl_script();

  SpawnOptions options;
  options.program = "/usr/bin/umockdev-run";
  options.args = {"--device",
                  (dir / "tft.umockdev").string(),
                  "--ioctl",
                  std::string(NODE) + "=" + (dir / "tft.ioctl").string(),
                  "--",
                  fs::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=LibusbUnderUmockdev.*"};
  options.env = {std::string(INNER_FLAG) + "=1"};
  options.timeout = std::chrono::seconds(120);
  auto run = run_process(options);
  std::error_code ec;
  fs::remove_all(dir, ec);
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->success()) << run->stdout_data << run->stderr_data;
  EXPECT_NE(run->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_data;
}

}  // namespace
}  // namespace zl
