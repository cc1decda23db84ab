// GIF frame delays: the delays of a picture held in memory, then the
// command's reading of the same bytes as a theme file with a frame count,
// which pads or cuts the list to that count (the first byte, or after a
// first byte of 0xFF any 32-bit count: padding to a million entries is
// slow).
#include <algorithm>
#include <cstdlib>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "media/mp4_playback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zl::fuzz::Input in(data, size);
  const std::uint32_t frame_count = [&in] {
    const std::uint8_t first = in.u8();
    return first == 0xFF ? in.u32() : first;
  }();
  const std::string_view picture = in.rest();

  (void)zl::decode_gif_delays(picture);

  const auto file = zl::fuzz::scratch_file("picture.gif", picture);
  auto delays = zl::get_gif_frame_delays(file.string(), frame_count);
  if (!delays) return 0;
  const std::uint32_t wanted = std::min(frame_count, zl::GIF_DELAYS_MAX_ENTRIES);
  if (wanted > 0 && delays->size() != wanted) std::abort();
  return 0;
}
