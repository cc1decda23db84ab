// Helpers of the system tests: a private temporary folder, environment
// variables set for one test, and recording stand-ins of the system tools
// (shell scripts that note their arguments and answer as told).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace zl::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zl_system_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with nullopt removes) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void write_file(const fs::path& path, std::string_view data, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A text as one single-quoted shell word.
inline std::string sh_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

// A recording tool: each run appends its arguments (separated by 0x1F) and
// a line feed to `record`, then runs `body` (shell code; "$@" holds the
// arguments).
inline void write_recording_tool(const fs::path& path, const fs::path& record, std::string_view body) {
  std::string script = "#!/bin/sh\nprintf '%s\\037' \"$@\" >> " + sh_quote(record.string()) +
                       "\nprintf '\\n' >> " + sh_quote(record.string()) + "\n" + std::string(body) + "\n";
  write_file(path, script, 0755);
}

// The recorded runs, each as its argument list.
inline std::vector<std::vector<std::string>> recorded_runs(const fs::path& record) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(read_file(record));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find('\x1f', start);
      if (end == std::string::npos) end = line.size();
      args.push_back(line.substr(start, end - start));
      start = end + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

}  // namespace zl::test
