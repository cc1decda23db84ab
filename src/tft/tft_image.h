// Picture side of TFT streaming. For now: the theme asset file search, which
// turns a theme file name from the front end into the file that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "media/tft_theme.h"

namespace zl {

inline constexpr const char* THEME_ASSET_NOT_FOUND_PREFIX = "找不到主题图像: ";

// Appends folder/<stem>.qz (only for a name ending ".mp4", any case) and
// then folder/<name>: a built-in clip is stored scrambled as ".qz".
void theme_asset_name_candidates(std::vector<std::filesystem::path>& out, std::filesystem::path folder,
                                 std::string_view file_name);

// Whether this build also searches the developer's source tree and the
// resources/cache folders above the working directory (ZL_DEV_SEARCH).
bool theme_dev_search_enabled();

// The folders searched for built-in theme files, in order; the development
// folders only when dev_search.
std::vector<std::filesystem::path> theme_asset_search_dirs(bool dev_search = theme_dev_search_enabled());

// The development source images folder (front-end assets in the source tree).
std::filesystem::path dev_source_images_dir();

// The folders theme files live in: the search folders and the user-themes
// folder.
std::vector<std::filesystem::path> theme_folders();

// True for a file named inside a theme folder whose real location (that of
// the opened file) lies in none of them: a link that leads out. Links
// between theme folders are fine; a file named outside them is not judged
// here.
bool leaves_theme_folders(const std::filesystem::path& named, const std::filesystem::path& real);

// A theme file name, path or "file:" URL to the file that holds it, opened:
// a name in a theme folder is opened inside that folder, so no link or ".."
// leads out of it; a path is opened as given, but never through a link in
// its last component. User names keep the rules of the user-themes folder.
Result<OpenedThemeFile> open_theme_asset_file(std::string_view name);
// The same for what the page gets to read or load: only a theme medium
// (is_theme_medium, judged on the opened file's first bytes) is answered,
// whatever the name or path says; anything else is not found.
Result<OpenedThemeFile> open_theme_medium_file(std::string_view name);

// ---- frame conversions ----

using ByteView = std::span<const std::uint8_t>;

// Largest JPEG frame a screen takes.
inline constexpr std::size_t MJPEG_MAX_FRAME_BYTES = 262'144;
inline constexpr int PREVIEW_JPEG_QUALITY = 82;
// Decoded pictures above this many pixels are refused before any buffer is
// made: a few header bytes could otherwise ask for gigabytes.
inline constexpr std::uint64_t JPEG_MAX_DECODE_PIXELS = 8192ull * 8192ull;

// Rgbx: 4 bytes per pixel, R G B and an unused byte.
enum class PixelLayout { Rgb, Rgb565, Rgbx };

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// w x h x bpp in 64 bits.
inline std::uint64_t pixel_bytes(std::uint32_t w, std::uint32_t h, std::uint64_t bpp) {
  return std::uint64_t{w} * h * bpp;
}

Status validate_mjpeg_frame(ByteView frame);
Result<std::vector<std::uint8_t>> jpeg_to_rgb888(ByteView jpeg, std::uint32_t width, std::uint32_t height);
Status jpeg_to_rgb565(ByteView jpeg, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& out);
void rgb888_to_rgb565_le(ByteView rgb, std::vector<std::uint8_t>& out);
// Exchanges bytes 0 and 2 of every complete 3-byte group.
void swap_rb_in_place(std::span<std::uint8_t> bytes);
Status convert_rgb24_frame(ByteView frame, std::uint32_t width, std::uint32_t height, bool to_rgb565,
                           bool swap, std::vector<std::uint8_t>& out);
// RGB24 to a baseline 4:2:0 JPEG at `quality` (1..100).
Result<std::vector<std::uint8_t>> encode_rgb_jpeg(ByteView frame, std::uint32_t width, std::uint32_t height,
                                                  int quality);
Result<std::vector<std::uint8_t>> encode_preview_jpeg(ByteView frame, std::uint32_t width,
                                                      std::uint32_t height);

// The picture's size from its header alone.
Result<PictureSize> read_jpeg_size(ByteView jpeg);
Result<PictureSize> decode_jpeg_pixels(ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>& out);
// Kernels of the frame resizer: the plain one runs anywhere, SSE2 on every
// x86-64, AVX2 where the processor has it. All give the same bytes.
enum class ResizeKernel { Scalar, Sse2, Avx2 };
// The kernels this machine runs, the best last.
std::vector<ResizeKernel> resize_kernels();
// The kernel in use: the best one, unless a test or bench chose another.
ResizeKernel resize_kernel();
// For tests and benches: one of resize_kernels(); none restores the best.
void set_resize_kernel(std::optional<ResizeKernel> kernel);

// Bilinear (triangle, support 1) convolution of the whole picture onto the
// target size; the aspect ratio is not kept.
Result<std::vector<std::uint8_t>> resize_rgb(ByteView rgb, std::uint32_t src_width, std::uint32_t src_height,
                                             std::uint32_t dst_width, std::uint32_t dst_height);

}  // namespace zl
