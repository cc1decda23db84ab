// Simulated devices under the production device code: the screens and HID
// devices of a device file on a simulated bus, with what each screen shows
// kept as a PNG and every write logged, when asked. Used by the browser
// harness and, in test builds, by the application itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "platform/hid/sim_hid_lib.h"
#include "platform/usb/sim_usb_backend.h"

namespace zl {

struct SimDeviceOptions {
  std::filesystem::path devices_file;
  std::optional<std::filesystem::path> frames_dir;
  std::optional<std::filesystem::path> device_log_file;
};

struct SimDevices {
  std::shared_ptr<SimUsbBackend> bus;
  std::shared_ptr<SimHidLib> hid;
};

// Reads the device file, puts the devices on the simulated layers and makes
// them the process's USB and HID layers. The error names the option at fault.
Result<SimDevices> install_sim_devices(const SimDeviceOptions& options);

// Waits until the simulated devices have done the work the writes so far
// handed them: parsed, logged, and each screen's picture in the frames
// folder. For the end of a run, before its figures are read or it exits.
void flush_sim_devices();

// The frames folder made absolute and created; an error text when it cannot be used.
Result<std::filesystem::path> prepare_frames_dir(const std::string& arg);

}  // namespace zl
