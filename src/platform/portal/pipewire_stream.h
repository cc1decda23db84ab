// A video stream of one PipeWire node, read on PipeWire's own thread. The
// compositor sends a buffer only when the screen changes: the newest one is
// held (not given back) until a newer one comes, so a still screen can be
// read again at any pace, and each read copies it once, as B, G, R, A rows
// without padding, whatever the stream's layout and stride.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zl::portal {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

class PipeWireStream {
 public:
  // Connects to the PipeWire remote behind `fd` (taken over, closed on every
  // road) and to the video of `node_id` on it. Fails at once when PipeWire
  // cannot be reached; a node that never streams shows later as ended().
  static std::expected<std::unique_ptr<PipeWireStream>, std::string> connect(int fd, std::uint32_t node_id,
                                                                             std::string name);
  ~PipeWireStream();
  PipeWireStream(const PipeWireStream&) = delete;
  PipeWireStream& operator=(const PipeWireStream&) = delete;

  enum class Take {
    New,    // a frame that came since the last take, copied into `out`
    Same,   // nothing new since the last take: `out` is left as it was
    None,   // no frame yet
    Ended,  // the stream ended (see end_reason()); nothing will come
  };
  // Copies the newest frame into `out` (resized to width x height x 4) when
  // one came since the last take; `size` is the frame's size.
  Take take(std::vector<std::uint8_t>& out, FrameSize& size);

  // Lends the newest frame where it lies, under the stream's lock (the
  // producer waits meanwhile), when its pixels are already B, G, R, x: `use`
  // gets them (rows `stride` bytes apart), their size, and whether the frame
  // came since the last take or lend. Answers as take() does; none when the
  // layout needs converting (take() copies it then).
  using FrameUse = std::function<void(std::span<const std::uint8_t> pixels, FrameSize size,
                                      std::uint32_t stride, bool changed)>;
  std::optional<Take> lend(const FrameUse& use);

  // Waits up to `timeout_ms` for a frame newer than the last take, or for
  // the end; answers whether one is there.
  bool wait_frame(int timeout_ms);

  // The negotiated video size, 0 x 0 before the format is agreed.
  FrameSize size() const;
  bool ended() const;
  std::string end_reason() const;

  // Frames received since the start (for benches and tests).
  std::uint64_t frames_received() const;

 private:
  PipeWireStream();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Opens a connection to the PipeWire daemon of this session (the socket
// $PIPEWIRE_RUNTIME_DIR or $XDG_RUNTIME_DIR / $PIPEWIRE_REMOTE or
// "pipewire-0"), for streams offered on the daemon itself rather than through
// the portal; -1 and the reason when none answers.
std::expected<int, std::string> open_session_remote();
// The same for the daemon listening on `socket_path`.
std::expected<int, std::string> open_remote_socket(const std::string& socket_path);

}  // namespace zl::portal
