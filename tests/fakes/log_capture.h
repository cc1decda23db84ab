// Collects the log lines that reach the outputs while it lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/logger.h"

namespace zl::test {

// Registers an output with the logger on construction and removes it on destruction, copying each
// line in between.
class LogCapture {
 public:
  LogCapture() {
    // The callback holds this, which is why the class cannot be copied.
    id_ = add_log_output([this](LogLevel, std::string_view line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Runs before the members are destroyed, so the output is removed while mutex_ and lines_ still
  // exist.
  ~LogCapture() { remove_log_output(id_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> containing(std::string_view marker) {
    std::vector<std::string> out;
    // Walks a copy, so the lock is not held while searching.
    for (auto& l : lines())
      if (l.find(marker) != std::string::npos) out.push_back(l);
    return out;
  }
  bool has(std::string_view marker) { return !containing(marker).empty(); }

 private:
  int id_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zl::test
