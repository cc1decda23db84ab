/*
 * Runs an ffmpeg child that grabs part of an X display, shrinks each frame to one pixel per cell
 * and sends it as raw RGB through a pipe. The constructor starts the child and then a reader
 * thread, which cuts the byte stream into frames, turns them grey and appends them to a list
 * guarded by a mutex. Waiters wake after each frame and once more when the stream ends. stop()
 * ends the child before it joins the reader, because the reader leaves its loop only at end of
 * stream or on a read error. The free functions work on the frames afterwards: they find the
 * painted box, reduce it to tiles and look for tiles that leave their settled value.
 */
#include "support/screen_frames.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zl::test {
namespace {

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Sizes round down to whole cells: a width of 1925 gives 192 columns, and 1920 pixels are grabbed.
// If the child doesn't start, error_ says why and no reader thread runs.
ScreenFrames::ScreenFrames(const std::string& display, Area area, int rate,
                           std::optional<std::filesystem::path> keep)
    : cols_(area.width / FRAME_CELL), rows_(area.height / FRAME_CELL) {
  SpawnOptions o;
  o.program = "ffmpeg";
  o.search_path = true;
  // Each frame as it is grabbed, never a copy to keep a steady rate; the
  // cells' means come out of ffmpeg's area scaling.
  o.args = {"-v",
            "error",
            "-nostats",
            "-f",
            "x11grab",
            "-draw_mouse",
            "0",
            "-framerate",
            std::to_string(rate),
            "-video_size",
            std::to_string(cols_ * FRAME_CELL) + "x" + std::to_string(rows_ * FRAME_CELL),
            "-i",
            display + "+" + std::to_string(area.x) + "," + std::to_string(area.y),
            "-map",
            "0:v",
            "-vf",
            "scale=" + std::to_string(cols_) + ":" + std::to_string(rows_) + ":flags=area",
            "-pix_fmt",
            "rgb24",
            "-fps_mode",
            "passthrough",
            "-flush_packets",
            "1",
            "-f",
            "rawvideo",
            "pipe:1"};
  if (keep)
    o.args.insert(o.args.end(), {"-map", "0:v", "-c:v", "rawvideo", "-fps_mode", "passthrough", "-f", "nut",
                                 "-y", keep->string()});
  o.pipe_stdin = true;  // "q" ends it with its files whole
  o.capture_stderr = false;
  auto child = ChildProcess::start(o);
  if (!child) {
    error_ = "ffmpeg: " + child.error();
    return;
  }
  // The child must be in place before the thread starts, since read_loop() takes its descriptor
  // from grabber_.
  grabber_ = std::move(*child);
  reader_ = std::thread([this] { read_loop(); });
}

ScreenFrames::~ScreenFrames() { (void)stop(); }

void ScreenFrames::read_loop() {
  // Three bytes per cell: 192 x 108 cells make frames of 62208 bytes.
  const size_t size = static_cast<size_t>(cols_) * static_cast<size_t>(rows_) * 3;
  std::string pending;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(grabber_.stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A read can end in the middle of a frame or bring several at once; the remainder stays in
    // pending for the next round.
    while (pending.size() >= size) {
      CellFrame f;
      f.at_ms = epoch_ms();
      f.grey.resize(size / 3);
      for (size_t i = 0; i < f.grey.size(); ++i) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data()) + i * 3;
        // Adding 1 rounds to the nearest grey: a sum of 2 gives 1, a sum of 1 gives 0, and the
        // largest sum, 765, still gives 255.
        f.grey[i] = static_cast<std::uint8_t>((p[0] + p[1] + p[2] + 1) / 3);
      }
      pending.erase(0, size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(std::move(f));
      }
      changed_.notify_all();
    }
  }
  {
    // Lets wait_for_count() give up at once when no more frames can come, instead of sleeping out
    // its timeout.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

size_t ScreenFrames::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_.size();
}

bool ScreenFrames::wait_for_count(size_t n, std::chrono::seconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The wait also ends when the stream does, so the count is checked again, still under the lock.
  return changed_.wait_for(lock, timeout, [&] { return frames_.size() >= n || stopped_; }) &&
         frames_.size() >= n;
}

std::vector<CellFrame> ScreenFrames::stop() {
  if (grabber_.pid() > 0) {
    if (grabber_.stdin_fd() >= 0) {
      (void)!::write(grabber_.stdin_fd(), "q", 1);
      grabber_.close_stdin();
    }
    // It ends within a frame or two; a loaded machine gets some seconds.
    SpawnOutput status;
    // 200 tries of 50 ms give it about ten seconds before it is killed.
    for (int i = 0; i < 200 && !grabber_.try_wait(status); ++i) ::usleep(50 * 1000);
    grabber_.kill();
    grabber_.wait();
  }
  // The child's end closes the pipe, which lets read_loop() return; joinable() keeps a second
  // stop() from joining twice.
  if (reader_.joinable()) reader_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

CellBox painted_box(const CellFrame& frame, int frame_cols, int threshold) {
  // The bounds start inside out, so the first painted cell sets all four.
  int c0 = std::numeric_limits<int>::max(), r0 = c0, c1 = -1, r1 = -1;
  const int rows = frame_cols > 0 ? static_cast<int>(frame.grey.size()) / frame_cols : 0;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < frame_cols; ++c)
      if (frame.grey[static_cast<size_t>(r * frame_cols + c)] >= threshold) {
        c0 = std::min(c0, c);
        r0 = std::min(r0, r);
        c1 = std::max(c1, c);
        r1 = std::max(r1, r);
      }
  if (c1 < 0) return {};
  return {c0, r0, c1 - c0 + 1, r1 - r0 + 1};
}

namespace {

// Calls `each(tile_index, cells)` with the grey values of every whole tile.
template <class Each>
void for_tiles(const CellFrame& frame, int frame_cols, const CellBox& box, int tile, Each each) {
  std::vector<std::uint8_t> cells;
  size_t index = 0;
  // Only whole tiles count: with 10 columns and a tile of 4 they start at 0 and 4, and the last
  // two columns are dropped. The tile size must be positive and the box must lie inside the frame,
  // as indexes aren't checked.
  for (int tr = 0; tr + tile <= box.rows; tr += tile)
    for (int tc = 0; tc + tile <= box.cols; tc += tile) {
      cells.clear();
      for (int r = 0; r < tile; ++r)
        for (int c = 0; c < tile; ++c)
          cells.push_back(
              frame.grey[static_cast<size_t>((box.row + tr + r) * frame_cols + box.col + tc + c)]);
      each(index++, cells);
    }
}

}  // namespace

std::vector<double> tile_means(const CellFrame& frame, int frame_cols, const CellBox& box, int tile) {
  std::vector<double> out;
  for_tiles(frame, frame_cols, box, tile, [&](size_t, const std::vector<std::uint8_t>& cells) {
    double sum = 0;
    for (auto v : cells) sum += v;
    out.push_back(sum / static_cast<double>(cells.size()));
  });
  return out;
}

std::vector<double> tile_spreads(const CellFrame& frame, int frame_cols, const CellBox& box, int tile) {
  std::vector<double> out;
  for_tiles(frame, frame_cols, box, tile, [&](size_t, const std::vector<std::uint8_t>& cells) {
    const auto [lo, hi] = std::minmax_element(cells.begin(), cells.end());
    out.push_back(static_cast<double>(*hi - *lo));
  });
  return out;
}

std::vector<Regression> went_back(const std::vector<std::vector<double>>& by_frame, double near,
                                  double away) {
  std::vector<Regression> out;
  if (by_frame.empty()) return out;
  const std::vector<double>& settled = by_frame.back();
  std::vector<bool> reached(settled.size(), false);
  for (size_t f = 0; f < by_frame.size(); ++f)
    for (size_t t = 0; t < settled.size() && t < by_frame[f].size(); ++t) {
      const double off = by_frame[f][t] - settled[t];
      // Tested before the mark below, so a tile needs an earlier frame near its settled value.
      // With settled 100, near 2 and away 20, the values 101, 60, 100 give one entry: frame 1, off
      // -40. Each further frame spent away adds another.
      if (reached[t] && std::abs(off) >= away) out.push_back({f, t, off});
      if (std::abs(off) <= near) reached[t] = true;
    }
  return out;
}

}  // namespace zl::test
