// The JPEG side of the frame road: the MJPEG frame check, the header read,
// the whole-picture decode in each layout, and the frame converter's JPEG
// input (decode and resize to the screen's size in RGB888 and RGB565).
// Screen sizes come from the first four bytes, as a session could ask.
// Pictures whose header asks for more than 65,536 pixels are only checked,
// and screens are at most 400 x 400: larger ones run the same code for
// longer (a few header bytes can ask for 64 megapixels), which would slow
// every run to a crawl.
#include <cstdlib>

#include "fuzz_input.h"
#include "tft/tft_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zl::fuzz::Input in(data, size);
  const std::uint16_t w = in.u16();
  const std::uint32_t width = 1 + w % 400;
  const std::uint32_t height = 1 + in.u16() % 400;
  // The top bits of the width pick the decoding: 0 whole pictures in each
  // layout, 1 RGB888 at the screen's size, 2 RGB565, 3 all of them.
  const int pick = w >> 14;
  const std::string_view rest = in.rest();
  const zl::ByteView jpeg(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  (void)zl::validate_mjpeg_frame(jpeg);
  auto header = zl::read_jpeg_size(jpeg);
  if (header && zl::pixel_bytes(header->width, header->height, 1) > (1u << 16)) return 0;
  if (header && (pick == 0 || pick == 3)) {
    std::vector<std::uint8_t> pixels;
    for (auto layout : {zl::PixelLayout::Rgb, zl::PixelLayout::Rgb565, zl::PixelLayout::Rgbx}) {
      auto decoded = zl::decode_jpeg_pixels(jpeg, layout, pixels);
      if (decoded && !(*decoded == *header)) std::abort();
    }
  }
  if (pick == 1 || pick == 3)
    if (auto rgb = zl::jpeg_to_rgb888(jpeg, width, height);
        rgb && rgb->size() != std::size_t{width} * height * 3)
      std::abort();
  std::vector<std::uint8_t> rgb565;
  if ((pick == 2 || pick == 3) && zl::jpeg_to_rgb565(jpeg, width, height, rgb565) &&
      rgb565.size() != std::size_t{width} * height * 2)
    std::abort();
  return 0;
}
