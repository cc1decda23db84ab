// Loopback capture of what the default output device plays. On Linux this
// is the monitor source of the default PulseAudio sink (pipewire-pulse
// serves the same protocol), read as 32-bit float at the monitor's own rate
// and channel count. The analysis thread drives a stream through this small
// interface, so tests can hand it a scripted one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zl {

struct LoopbackFormat {
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t bytes_per_frame = 0;  // 4 bytes per sample, interleaved
};

// One started capture stream, used by one thread only.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  virtual LoopbackFormat format() const = 0;
  // Frames ready to be read now (may be 0).
  virtual Result<std::uint32_t> next_packet_size() = 0;
  // Appends `frames` frames (frames * bytes_per_frame bytes) to `out`.
  virtual Status read_packet(std::uint32_t frames, std::vector<std::uint8_t>& out) = 0;
  // Waits at most `timeout` for new audio; true when some arrived. The
  // signal resets itself when reported.
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // Cuts a wait short (the current one or, if none, the next), from any
  // thread; the wait then reports no audio. A stream that cannot be woken
  // keeps its waits short instead.
  virtual void wake() {}
  virtual Status stop() = 0;
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  // Finds the default output device, takes its format and starts a
  // loopback stream on it.
  virtual Result<std::unique_ptr<LoopbackStream>> open_default_output() = 0;
};

// The PulseAudio source. `server` overrides the server address
// ("unix:/path/native"); none: the client's defaults (PULSE_SERVER,
// client.conf, the per-user socket). It never spawns a server.
std::shared_ptr<LoopbackSource> make_pulse_loopback_source(std::optional<std::string> server = std::nullopt);

}  // namespace zl
