// The frames of a private X server's screen as ffmpeg grabs them, for tests
// and benches that follow what a window shows from one frame to the next.
// Each frame is kept as the mean colour of every CELL x CELL block: enough to
// see a background drop out or a panel go blank, and small enough to keep
// thousands of frames.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"

namespace zl::test {

constexpr int FRAME_CELL = 10;

struct CellFrame {
  double at_ms = 0;                // wall clock (epoch ms) when it came in
  std::vector<std::uint8_t> grey;  // cols x rows, row by row: (r + g + b) / 3 of each cell
};

class ScreenFrames {
 public:
  // Grabs the `width` x `height` pixels of `display` at (x, y), `rate` frames
  // a second; with `keep`, the whole frames are also written there (raw video
  // in NUT, frame for frame the same as the cells).
  struct Area {
    int x = 0, y = 0, width = 0, height = 0;
  };
  ScreenFrames(const std::string& display, Area area, int rate,
               std::optional<std::filesystem::path> keep = std::nullopt);
  ~ScreenFrames();
  ScreenFrames(const ScreenFrames&) = delete;
  ScreenFrames& operator=(const ScreenFrames&) = delete;

  const std::string& error() const { return error_; }
  int cols() const { return cols_; }
  int rows() const { return rows_; }
  // Frames so far.
  size_t count();
  // Waits until `n` frames have come, at most `timeout`.
  bool wait_for_count(size_t n, std::chrono::seconds timeout);
  // Ends the grab and answers every frame.
  std::vector<CellFrame> stop();

 private:
  void read_loop();
  ChildProcess grabber_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<CellFrame> frames_;
  std::string error_;
  int cols_ = 0;
  int rows_ = 0;
  bool stopped_ = false;
};

// A rectangle of cells.
struct CellBox {
  int col = 0, row = 0, cols = 0, rows = 0;
  bool empty() const { return cols <= 0 || rows <= 0; }
};

// The smallest box holding every cell at least `threshold` grey (a window on
// the server's black root).
CellBox painted_box(const CellFrame& frame, int frame_cols, int threshold);

// Mean grey of each `tile` x `tile` cells block inside `box`, row by row
// (blocks cut by the box's edge are left out).
std::vector<double> tile_means(const CellFrame& frame, int frame_cols, const CellBox& box, int tile);

// Spread of a tile's cells (largest minus smallest grey): low where only the
// background shows.
std::vector<double> tile_spreads(const CellFrame& frame, int frame_cols, const CellBox& box, int tile);

// A tile leaving the look it had already come to: at `frame`, `off` grey
// levels from the last frame's value, after an earlier frame within `near`.
struct Regression {
  size_t frame = 0;
  size_t tile = 0;
  double off = 0;
};

// Every time a tile of `by_frame` (tile means per frame, the last frame the
// settled look) moves `away` or more from its settled value after having come
// within `near` of it.
std::vector<Regression> went_back(const std::vector<std::vector<double>>& by_frame, double near, double away);

}  // namespace zl::test
