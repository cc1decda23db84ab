/*
 * Parses one device file twice, as a list of USB screens and as a list of HID devices, and makes
 * the simulated layers holding them the ones the process uses. The file and the log are checked
 * before either layer is installed, so a bad option leaves the current layers in place. Writes
 * reach the log through observers, while one process-wide snapshot writer, made only when a frames
 * folder is given, follows the bus. Flushing drains the worker first and that writer second.
 */
#include "tools/harness/sim_devices.h"

#include <atomic>
#include <fstream>
#include <iterator>

#include "devices/hid.h"
#include "devices/winusb.h"
#include "platform/sim_worker.h"
#include "tools/harness/device_log.h"
#include "tools/harness/frame_snapshots.h"

namespace zl {
namespace fs = std::filesystem;

namespace {
// Lives as long as the process, as the devices it watches do.
std::atomic<FrameSnapshotWriter*> snapshots{nullptr};
}  // namespace

void flush_sim_devices() {
  // The drain has to come first, since work still queued there can produce pictures for the writer
  // to save.
  SimWorker::shared().drain();
  if (FrameSnapshotWriter* writer = snapshots.load()) writer->flush();
}

Result<fs::path> prepare_frames_dir(const std::string& arg) {
  std::error_code ec;
  fs::path dir = fs::absolute(arg, ec);
  if (!ec) fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) return fail("cannot use " + arg + " for frames");
  return dir;
}

Result<SimDevices> install_sim_devices(const SimDeviceOptions& options) {
  std::ifstream in(options.devices_file, std::ios::binary);
  if (!in) return fail("--devices " + options.devices_file.string() + ": cannot read the file");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto specs = parse_sim_device_list(text);
  if (!specs) return fail("--devices " + options.devices_file.string() + ": " + specs.error());
  auto hid_specs = parse_sim_hid_device_list(text);
  if (!hid_specs) return fail("--devices " + options.devices_file.string() + ": " + hid_specs.error());

  SimDevices out{std::make_shared<SimUsbBackend>(), std::make_shared<SimHidLib>()};
  if (options.device_log_file) {
    auto opened = DeviceLog::open(*options.device_log_file);
    if (!opened) return fail("--device-log " + options.device_log_file->string() + ": " + opened.error());
    // Lives as long as the process: detached device threads write to it.
    DeviceLog* log = opened->release();
    // Set before any device is added, so no device can be written to while the log is not yet
    // listening.
    out.bus->set_write_observer([log](const SimUsbDevice& d, std::uint8_t endpoint, std::span<const std::uint8_t> b,
                                      std::chrono::steady_clock::time_point written) {
      // A device without a serial number is logged under its instance path.
      log->winusb(d.spec().serial_number.value_or(d.instance_path()), endpoint, b, written);
    });
    out.hid->set_write_observer([log](const SimHidDevice& d, std::span<const std::uint8_t> report, bool feature,
                                      std::chrono::steady_clock::time_point written) {
      log->hid(d.spec().serial_number.value_or(d.spec().path), report, feature, written);
    });
  }
  for (auto& spec : *specs) out.bus->add_device(std::move(spec));
  set_usb_backend(out.bus);
  if (options.frames_dir && !snapshots.load())
    snapshots.store(new FrameSnapshotWriter(*options.frames_dir, out.bus));
  for (auto& spec : *hid_specs) out.hid->add_device(std::move(spec));
  set_hid_lib(out.hid);
  return out;
}

}  // namespace zl
