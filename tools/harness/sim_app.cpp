// The real application, window and all, on simulated screens and HID devices:
// for tests and soaks of the whole road under a private X server. Test-only,
// never shipped.
//
//   zephyrline-sim --devices FILE [--frames-dir DIR] [--device-log FILE]
//                  [--install-dir DIR] [--page-script FILE] [application arguments...]
//
// --page-script runs FILE's JavaScript at the start of every page the window
// loads: a soak's or test's driver, clicking through the page as a user would.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "core/lib.h"
#include "system/install_paths.h"
#include "tools/harness/sim_devices.h"

namespace {

int usage() {
  std::fputs(
      "usage: zephyrline-sim --devices FILE [--frames-dir DIR] [--device-log FILE] [--install-dir DIR]\n"
      "                      [--page-script FILE] [application arguments...]\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  zl::SimDeviceOptions options;
  std::optional<fs::path> install_dir;
  std::vector<std::string> page_scripts;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--devices" && has_value) {
      options.devices_file = argv[++i];
    } else if (a == "--frames-dir" && has_value) {
      auto dir = zl::prepare_frames_dir(argv[++i]);
      if (!dir) {
        std::fprintf(stderr, "zephyrline-sim: %s\n", dir.error().c_str());
        return 2;
      }
      options.frames_dir = *dir;
    } else if (a == "--device-log" && has_value) {
      options.device_log_file = argv[++i];
    } else if (a == "--install-dir" && has_value) {
      std::error_code ec;
      fs::path dir = fs::absolute(argv[++i], ec);
      if (ec || !fs::is_directory(dir)) {
        std::fprintf(stderr, "zephyrline-sim: not a folder: %s\n", argv[i]);
        return 2;
      }
      install_dir = dir;
    } else if (a == "--page-script" && has_value) {
      auto script = zl::read_file_bytes(argv[++i]);
      if (!script) {
        std::fprintf(stderr, "zephyrline-sim: --page-script %s: %s\n", argv[i], script.error().c_str());
        return 2;
      }
      page_scripts.push_back(std::move(*script));
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (options.devices_file.empty()) return usage();
  if (install_dir) zl::set_install_dir_override(*install_dir);
  auto sim = zl::install_sim_devices(options);
  if (!sim) {
    std::fprintf(stderr, "zephyrline-sim: %s\n", sim.error().c_str());
    return 2;
  }
  rest.push_back(nullptr);
  int code = zl::run_application(static_cast<int>(rest.size()) - 1, rest.data(),
                                 [&](zl::DesktopConfig& config) { config.page_scripts = page_scripts; });
  // What the devices were sent is in the device log and the frames folder
  // before anyone reads them after the exit.
  zl::flush_sim_devices();
  // As the application's own entry: detached device threads outlive the loop.
  std::fflush(nullptr);
  std::_Exit(code);
}
