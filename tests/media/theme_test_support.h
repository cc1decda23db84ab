// A throw-away install folder, temporary folder and empty folder cells for
// each theme test, plus small media made by the real ffmpeg once per run.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "common/spawn.h"
#include "system/install_paths.h"

namespace zl::theme_test {

namespace fs = std::filesystem;

inline fs::path make_temp_root() {
  // mkdtemp replaces the six X's in place, so it needs this writable string. The parent folder
  // follows TMPDIR as it is at the time of the call.
  std::string templ = (fs::temp_directory_path() / "zl-theme-XXXXXX").string();
  char* made = ::mkdtemp(templ.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  return fs::path(made);
}

// Makes missing parent folders and replaces an existing file. Failure throws, so a test does not
// go on with a half-made setup.
inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  auto fd = UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || !write_fd_all(fd.get(), bytes)) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  auto bytes = read_file_bytes(path);
  // An error becomes text instead of an exception, so a comparison fails and prints the reason.
  return bytes ? *bytes : std::string("<unreadable: ") + bytes.error() + ">";
}

// These cells are shared by the whole process, so a folder set by one test would otherwise leak
// into the next.
inline void reset_cells() {
  USER_THEMES_DIR().reset_for_test();
  BUILTIN_THEME_DIR().reset_for_test();
  RESOURCE_DIR().reset_for_test();
}

class ThemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before TMPDIR is changed below, since the new value lies inside this folder.
    root_ = make_temp_root();
    install_ = root_ / "install";
    tmp_ = root_ / "tmp";
    fs::create_directories(install_);
    fs::create_directories(tmp_);
    set_install_dir_override(install_);
    // Copied into a string at once, because setenv may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    reset_cells();
  }
  void TearDown() override {
    reset_cells();
    set_install_dir_override(std::nullopt);
    // A variable that was not set is removed again, since an empty TMPDIR is not the same as none.
    if (old_tmpdir_)
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    std::error_code ec;
    // The error code keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  fs::path user_dir() const { return install_ / "resources" / "user-themes"; }
  fs::path builtin_dir() const { return install_ / "resources" / "cache"; }
  fs::path cache_dir() const {
    // The folder name carries the user id, for instance "zephyrline-1000" for user 1000.
    return tmp_ / ("zephyrline-" + std::to_string(::getuid())) / "vrdk_tft_theme_dec";
  }

  fs::path root_, install_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

// Tiny real media of each kind, made once by ffmpeg: "png", "jpg", "gif", "mp4".
inline const std::map<std::string, std::string>& sample_media() {
  // The map is never freed, so references to it hold until the program ends. If the lambda throws,
  // the static stays unset and the next call tries again.
  static const auto* media = [] {
    auto* out = new std::map<std::string, std::string>();
    fs::path dir = make_temp_root();
    // The stills take a single frame. The moving kinds run 0.3 seconds at 10 frames a second,
    // about 3 frames.
    const std::pair<const char*, std::vector<std::string>> jobs[] = {
        {"png", {"-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1"}},
        {"jpg", {"-f", "lavfi", "-i", "testsrc=size=32x24", "-frames:v", "1"}},
        {"gif", {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10", "-t", "0.3"}},
        {"mp4",
         {"-f", "lavfi", "-i", "testsrc=size=32x24:rate=10", "-t", "0.3", "-c:v", "libx264", "-pix_fmt",
          "yuv420p"}},
    };
    for (const auto& [ext, args] : jobs) {
      SpawnOptions opt;
      opt.program = "ffmpeg";
      opt.search_path = true;
      opt.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
      opt.args.insert(opt.args.end(), args.begin(), args.end());
      fs::path file = dir / (std::string("sample.") + ext);
      // The output file goes last, because ffmpeg applies options to the file that follows them.
      opt.args.push_back(file.string());
      auto run = run_process(opt);
      // Covers both a program that could not be run and one that ended with an error.
      if (!run || !run->success()) throw std::runtime_error(std::string("ffmpeg failed for ") + ext);
      (*out)[ext] = read_file(file);
    }
    fs::remove_all(dir);
    return out;
  }();
  return *media;
}

}  // namespace zl::theme_test
