/*
 * Runs a private X server as a child process, and reads and drives its screen from outside. The
 * constructor waits for the server to report its display number and then puts it in DISPLAY, where
 * X clients started later look for it. Screenshots come from a separate import process, whose raw
 * bytes also serve for counting pixels, while clicks use a short-lived X connection of their own.
 * These methods need display_, which is set only once the number has arrived.
 */
#include "support/xvfb.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace zl::test {

Xvfb::Xvfb(const std::string& geometry) {
  // -displayfd needs the descriptor in the child: hand it over as fd 3 via
  // a tiny shell wrapper, which keeps the spawn utility's no-leak rule.
  SpawnOptions opts;
  opts.program = "/bin/sh";
  opts.args = {"-c", "exec Xvfb -displayfd 3 -screen 0 \"$1\" -nolisten tcp -noreset 3>&1 1>/dev/null",
               "xvfb", geometry};
  opts.capture_stdout = true;
  opts.capture_stderr = false;
  auto child = ChildProcess::start(opts);
  if (!child) {
    error_ = child.error();
    return;
  }
  server_ = std::move(*child);
  std::string out;
  pollfd p{server_.stdout_fd(), POLLIN, 0};
  // The number can come in pieces, and only the newline proves it whole: a first read of "1" could
  // be the start of "12".
  while (out.find('\n') == std::string::npos) {
    if (::poll(&p, 1, 60000) <= 0) {  // a loaded machine starts it late
      error_ = "Xvfb did not report a display";
      return;
    }
    char buf[64];
    ssize_t n = ::read(server_.stdout_fd(), buf, sizeof buf);
    if (n <= 0) {
      error_ = "Xvfb ended early";
      return;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  display_ = ":" + out.substr(0, out.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);
}

Xvfb::~Xvfb() {
  server_.kill();
  server_.wait();
}

std::string Xvfb::screen_rgb() const {
  SpawnOptions opts;
  opts.program = "import";
  opts.search_path = true;
  opts.args = {"-display", display_, "-window", "root", "-depth", "8", "rgb:-"};
  opts.timeout = std::chrono::seconds(30);
  auto out = run_process(opts);
  if (!out || !out->success()) return {};
  return std::move(out->stdout_data);
}

bool Xvfb::click(int x, int y) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  int event = 0, error = 0, major = 0, minor = 0;
  const bool ok = XTestQueryExtension(d, &event, &error, &major, &minor);
  if (ok) {
    // Screen -1 means the one the pointer is on; the move comes first so that the click lands at
    // (x, y).
    XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    // Waits until the server has handled the queued events before the connection closes.
    XSync(d, False);
  }
  XCloseDisplay(d);
  return ok;
}

long Xvfb::count_bright_pixels(int threshold) const {
  const std::string rgb = screen_rgb();
  // -1 tells a failed screenshot from a screen with no bright pixels, which gives 0.
  if (rgb.empty()) return -1;
  long count = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    auto r = static_cast<unsigned char>(rgb[i]), g = static_cast<unsigned char>(rgb[i + 1]),
         b = static_cast<unsigned char>(rgb[i + 2]);
    if (r >= threshold && g >= threshold && b >= threshold) ++count;
  }
  return count;
}

bool Xvfb::screenshot(const std::string& path) const {
  SpawnOptions opts;
  opts.program = "import";
  opts.search_path = true;
  opts.args = {"-display", display_, "-window", "root", path};
  opts.timeout = std::chrono::seconds(30);
  auto out = run_process(opts);
  return out && out->success();
}

}  // namespace zl::test
