/*
 * Works out how long each frame of a theme image is shown, in milliseconds. A GIF is walked record
 * by record with giflib from memory, and its pixels are decoded and dropped, so a damaged frame is
 * reported as an error. A PNG or JPEG counts as a single frame of 100. The raw GIF delays may be
 * zero; the path-based entry point replaces those and fits the list to the frame count asked for.
 */
#include "mp4_playback.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "common/fs.h"
#include "tft_image.h"

namespace zl {
namespace {

// Borrows the bytes and must outlive the GIF handle that points to it. pos never passes the end of
// data.
struct MemoryReader {
  std::string_view data;
  size_t pos = 0;
};

// The callback giflib pulls input through. Near the end it returns fewer bytes than asked, which
// giflib takes as a read failure; a negative length reads nothing.
int read_from_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

// giflib returns null for codes it does not know, and a null pointer must not reach the string.
std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("GIF error {}", code);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Decodes one frame's pixels, row by row into a reused buffer; the pixels
// themselves are not kept.
bool decode_frame_pixels(GifFileType* gif, std::string& error) {
  auto failed = [&] {
    error = gif_error_text(gif->Error);
    return false;
  };
  const auto width = static_cast<std::uint64_t>(std::max(gif->Image.Width, 0));
  const auto height = static_cast<std::uint64_t>(std::max(gif->Image.Height, 0));
  // Multiplied in 64 bits, since 65535 by 65535 exceeds 32-bit int. The check precedes any row
  // allocation.
  if (width * height > GIF_DECODE_MEMORY_LIMIT) {
    error = "memory limit exceeded";
    return false;
  }
  if (width == 0 || height == 0) {
    // No pixels to pull, but the image data blocks still have to be passed.
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) return failed();
    while (block != nullptr)
      if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return failed();
    return true;
  }
  // One row is enough. Interlaced rows arrive out of order, which is harmless because none is
  // kept.
  std::vector<GifPixelType> row(width);
  for (std::uint64_t y = 0; y < height; ++y)
    if (DGifGetLine(gif, row.data(), static_cast<int>(width)) == GIF_ERROR) return failed();
  return true;
}

}  // namespace

Result<std::vector<std::uint32_t>> decode_gif_delays(std::string_view bytes) {
  MemoryReader reader{bytes};
  int open_error = 0;
  // The handle keeps the address of reader, which is declared first and so destroyed last.
  GifHandle gif(DGifOpen(&reader, read_from_memory, &open_error));
  if (!gif) return fail(fmt::format("GIF解码失败: {}", gif_error_text(open_error)));

  std::vector<std::uint32_t> delays;
  std::uint32_t pending_delay = 0;  // hundredths, from the last graphic control block
  auto frame_error = [](const std::string& text) { return fail(fmt::format("读取GIF帧失败: {}", text)); };
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // A stream that simply stops after a whole frame lacks only its
      // trailer; viewers show it, so its frames count.
      if (reader.pos == bytes.size()) break;
      return frame_error(gif_error_text(gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
        return frame_error(gif_error_text(gif->Error));
      // The block's first byte is its length and the data follows, hence block + 1. If the
      // conversion fails, the pending delay stays as it was.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb{};
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
          pending_delay = static_cast<std::uint32_t>(gcb.DelayTime);
      }
      // The remaining sub-blocks must be passed, or the next record type would be read from the
      // middle of the extension.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
          return frame_error(gif_error_text(gif->Error));
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return frame_error(gif_error_text(gif->Error));
      std::string error;
      if (!decode_frame_pixels(gif.get(), error)) return frame_error(error);
      // Hundredths become milliseconds: 7 gives 70. The reset ties a control block to one image,
      // so a following image without its own gets 0.
      delays.push_back(pending_delay * 10);
      pending_delay = 0;
      continue;
    }
    return frame_error(gif_error_text(D_GIF_ERR_WRONG_RECORD));
  }
  return delays;
}

Result<std::vector<std::uint32_t>> get_gif_frame_delays(std::string_view path,
                                                        std::optional<std::uint32_t> frame_count) {
  auto file = resolve_theme_asset_file(path);
  if (!file) return fail(file.error());
  auto bytes = read_file_bytes(*file);
  if (!bytes) return fail(fmt::format("读取主题图失败: {}", bytes.error()));
  const std::string_view b = *bytes;
  // Zero, also used when no count is given, means the list keeps its natural length. The cap
  // bounds what a large request can allocate.
  const std::uint32_t wanted = std::min(frame_count.value_or(0), GIF_DELAYS_MAX_ENTRIES);

  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint32_t> delays;
  if (b.size() >= 8 && std::memcmp(b.data(), PNG_SIGNATURE, 8) == 0) {
    delays = {100};
  } else if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
             static_cast<unsigned char>(b[1]) == 0xD8) {
    delays = {100};
  } else if (b.size() >= 6 && b.starts_with("GIF")) {
    auto decoded = decode_gif_delays(b);
    if (!decoded) return fail(decoded.error());
    // Returns early because the padding below needs a last element. Without a wanted count the
    // answer is an empty list.
    if (decoded->empty()) return std::vector<std::uint32_t>(wanted, 100);
    delays = std::move(*decoded);
    for (auto& d : delays)
      if (d == 0) d = 100;
  } else {
    return fail("不支持的图像格式（仅 GIF / PNG / JPEG）");
  }
  if (wanted > 0) {
    // Delays {100, 70} become {100, 70, 70, 70} for 4 wanted frames and {100} for 1.
    const std::uint32_t last = delays.back();
    delays.resize(wanted, last);
  }
  return delays;
}

}  // namespace zl
