// What a send session's sender and its native player share: the pixel
// formats, the outgoing-frame slot the player fills and the sender writes
// out, and the session clock. Kept apart so that the player need not
// include the sender.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/clock.h"
#include "common/guarded.h"

namespace zl {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint8_t EMPTY_SLOT_FORMAT = 255;

enum class TftPixelFormat : std::uint8_t { Rgb565 = 0, Rgb888 = 1, Jpeg = 2 };

// A screen gets its last frame again this long after the last write while
// nothing newer came: some screens go dark without it. A poster may ask for a
// quicker repeat, never a slower one.
inline constexpr std::chrono::milliseconds KEEP_ALIVE_DEFAULT{100};
inline constexpr std::chrono::milliseconds KEEP_ALIVE_MIN{10};

// One session's latest device-ready frame; `length` bytes of `bytes` are the
// payload exactly as it goes on the wire after the header.
struct OutgoingFrame {
  SharedBytes bytes;
  std::size_t length = 0;
  std::uint64_t generation = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t format = EMPTY_SLOT_FORMAT;
  // This frame's repeat while nothing newer came.
  std::chrono::milliseconds keep_alive = KEEP_ALIVE_DEFAULT;
};

struct OutgoingFrameSlot {
  Guarded<OutgoingFrame> frame;
  // Rung by every stored frame and by the session's stop: the sender waits
  // on it until its next keep-alive is due.
  Doorbell stored;
};

void store_outgoing_frame(OutgoingFrameSlot& slot, OutgoingFrame frame);

// Sleeps and "now" of the sender, converter and native worker (null: the
// real clock).
void set_tft_clock(Clock* clock);
Clock& tft_clock();

}  // namespace zl
