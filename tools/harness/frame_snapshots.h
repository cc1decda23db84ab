// What the simulated screens show, as PNG files: each screen's latest
// received frame is decoded (JPEG) or unpacked (RGB565, RGB888 in the
// panel's byte order) and written as <dir>/<serial>.png, replaced whenever a
// new frame has arrived since the last look. The writer's thread is the
// simulator's ("sim-snapshots"), not the application's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "platform/usb/sim_usb_backend.h"

namespace zl {

// RGB triples of a received frame, or why it cannot be shown.
struct ShownPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};
Result<ShownPicture> picture_of_frame(const SimFrame& frame, bool panel_bgr);

// An 8-bit RGB PNG of the picture.
Result<std::string> encode_png_rgb(const ShownPicture& picture);

// "<serial>.png" with every byte outside [A-Za-z0-9._-] written as %XX; a
// screen without a serial is named after its instance path the same way.
std::string snapshot_file_name(const SimUsbDevice& device);

class FrameSnapshotWriter {
 public:
  FrameSnapshotWriter(std::filesystem::path dir, std::shared_ptr<SimUsbBackend> bus,
                      std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~FrameSnapshotWriter();
  FrameSnapshotWriter(const FrameSnapshotWriter&) = delete;
  FrameSnapshotWriter& operator=(const FrameSnapshotWriter&) = delete;

  // Returns once a look that began after the call is done: every frame the
  // screens had parsed by then is in its file.
  void flush();

 private:
  // One look at every screen; writes the files whose frame changed. Only the
  // writer's own thread calls it.
  void write_changed();
  void run();

  const std::filesystem::path dir_;
  const std::shared_ptr<SimUsbBackend> bus_;
  const std::chrono::milliseconds period_;
  // File name -> (sequence, payload hash) of the frame last written there.
  std::map<std::string, std::pair<std::uint32_t, std::uint64_t>> written_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::uint64_t asked_ = 0;   // flushes asked for
  std::uint64_t looked_ = 0;  // of those, answered by a finished look
  std::condition_variable looked_cv_;
  std::thread thread_;
};

}  // namespace zl
