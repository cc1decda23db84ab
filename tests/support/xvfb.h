// A private X server for tests that open real windows.
#pragma once

#include <string>

#include "common/spawn.h"

namespace zl::test {

class Xvfb {
 public:
  // Starts Xvfb on a free display with one screen of `geometry` (WxHxD) and
  // sets DISPLAY.
  explicit Xvfb(const std::string& geometry = "1920x1080x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  const std::string& error() const { return error_; }

  // Counts pixels of the whole screen whose red, green and blue are all at
  // least `threshold` (a screenshot through ImageMagick's import).
  long count_bright_pixels(int threshold) const;
  // Saves a PNG screenshot of the whole screen.
  bool screenshot(const std::string& path) const;
  // The whole screen, R, G, B rows without padding (empty when it could not
  // be read).
  std::string screen_rgb() const;
  // Moves the pointer to (x, y) on the screen and clicks the left button,
  // through the server's test extension: as a person's click, to whichever
  // window is there.
  bool click(int x, int y) const;

 private:
  ChildProcess server_;
  std::string display_;
  std::string error_;
};

}  // namespace zl::test
