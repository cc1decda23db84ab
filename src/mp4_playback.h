// Media services of the themes: for now the frame delays of GIF theme
// images.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

// The GIF decoder refuses a frame whose pixels would need more than this.
inline constexpr std::uint64_t GIF_DECODE_MEMORY_LIMIT = 50'000'000;
// Padding stops here: a frame count beyond any real GIF must not make the
// answer exhaust memory.
inline constexpr std::uint32_t GIF_DELAYS_MAX_ENTRIES = 1'000'000;

// Display time of each frame in milliseconds (a PNG or JPEG is one frame of
// 100 ms); with a frame count above 0 the list is padded with its last delay
// or cut to that count.
Result<std::vector<std::uint32_t>> get_gif_frame_delays(std::string_view path,
                                                        std::optional<std::uint32_t> frame_count);

// The delays of a GIF held in memory, before fitting: "GIF解码失败: {}" for an
// unreadable header, "读取GIF帧失败: {}" for an unreadable frame.
Result<std::vector<std::uint32_t>> decode_gif_delays(std::string_view gif);

}  // namespace zl
