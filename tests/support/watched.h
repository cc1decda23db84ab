// A child of a test whose output is read as it comes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/spawn.h"

namespace zl::test {

// A child of the test with what it wrote on standard output and standard
// error in one text (a window's page console and its log, say).
struct Watched {
  ChildProcess child;
  std::string text;

  // Reads until the text appears (from `from` on) or the time runs out.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                std::size_t from = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (text.find(needle, from) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !read_some(static_cast<int>(left.count()))) return false;
    }
    return true;
  }
  // The JSON after `prefix` on the first line from `from` on that has it.
  std::optional<Json> json_after(std::string_view prefix, std::size_t from = 0) {
    const std::size_t at = text.find(prefix, from);
    if (at == std::string::npos || !wait_for("\n", std::chrono::seconds(10), at)) return std::nullopt;
    const std::size_t start = at + prefix.size(), end = text.find('\n', at);
    auto parsed = parse_json(std::string_view(text).substr(start, end - start));
    return parsed ? std::optional<Json>(std::move(*parsed)) : std::nullopt;
  }
  // What has come so far.
  void drain() {
    while (read_some(0)) {
    }
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    if (::poll(p, 2, timeout_ms) <= 0) return false;
    bool got = false;
    for (auto& one : p) {
      if (!(one.revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(one.fd, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }
};

}  // namespace zl::test
