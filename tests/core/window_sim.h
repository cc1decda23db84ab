// zephyrline-sim, the real application on simulated devices, run as a child
// of a window test in a home folder of its own.
#pragma once

#include <filesystem>
#include <string>

#include "common/spawn.h"

namespace zl::test {

// An empty home holding the built resources and a temporary folder.
inline void make_sim_home(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  fs::remove_all(home);
  fs::create_directories(home / "resources");
  for (const char* part : {"HWINFO", "cache", "ffmpeg"})
    fs::copy(fs::path(ZL_RESOURCES_DIR) / part, home / "resources" / part,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(home / "tmp");
}

// `program` on the home's devices.json with `page_script`, on the X server
// `display`; its profile, caches and temporary files stay in the home,
// which is also its install folder. Its log comes on standard error.
inline SpawnOptions sim_options(const std::filesystem::path& home, const std::filesystem::path& page_script,
                                const std::string& display, const std::string& program = ZL_SIM_EXE) {
  SpawnOptions o;
  o.program = program;
  o.args = {"--devices",     (home / "devices.json").string(),
            "--install-dir", home.string(),
            "--page-script", page_script.string()};
  o.env = {"HOME=" + home.string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_DATA_HOME=" + (home / "data").string(),
           "XDG_CACHE_HOME=" + (home / "cache").string(),
           "TMPDIR=" + (home / "tmp").string(),
           "DISPLAY=" + display,
           "ZL_HWINFO_FIXTURE=" ZL_HWINFO_FIXTURES "/desktop.json"};
  o.capture_stdout = false;
  return o;
}

}  // namespace zl::test
