// GIFs made in memory with giflib's encoder, for the GIF tests and benches.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace zl::gif_test {

struct Frame {
  std::optional<int> delay_cs;  // no graphic control block when absent
  int size = 4;
  bool solid = false;  // one colour instead of a checkerboard
};

inline int append_to_string(GifFileType* gif, const GifByteType* bytes, int n) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return n;
}

// A real GIF written by giflib: one 2-colour palette, each frame a small
// checkerboard.
inline std::string make_gif(const std::vector<Frame>& frames) {
  std::string out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, append_to_string, &error);
  EGifSetGifVersion(gif, true);
  GifColorType colors[2] = {{0, 0, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  int screen = 4;
  for (const auto& f : frames) screen = std::max(screen, f.size);
  EGifPutScreenDesc(gif, screen, screen, 1, 0, map);
  for (const auto& f : frames) {
    if (f.delay_cs) {
      GraphicsControlBlock gcb{};
      gcb.DelayTime = *f.delay_cs;
      gcb.TransparentColor = NO_TRANSPARENT_COLOR;
      GifByteType ext[4];
      EGifGCBToExtension(&gcb, ext);
      EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
    }
    EGifPutImageDesc(gif, 0, 0, f.size, f.size, false, nullptr);
    std::vector<GifPixelType> row(static_cast<size_t>(f.size));
    for (int y = 0; y < f.size; ++y) {
      for (int x = 0; x < f.size; ++x)
        row[static_cast<size_t>(x)] = static_cast<GifPixelType>(f.solid ? 1 : (x + y) % 2);
      EGifPutLine(gif, row.data(), f.size);
    }
  }
  EGifCloseFile(gif, &error);
  GifFreeMapObject(map);
  return out;
}

// A GIF bomb as a hostile theme pack brings it: `count` frames of side x side
// pixels, each a copy of one frame giflib compressed once, delays 1 to 7
// hundredths in turn. 120 frames of 7000 x 7000 take about 4 MB.
inline std::string gif_bomb(int count, int side) {
  const std::string one = make_gif({{1, side, true}});
  // Header, screen and 2-colour table; then the control block, the image and
  // the trailer.
  constexpr size_t HEAD = 6 + 7 + 6;
  const std::string frame = one.substr(HEAD, one.size() - HEAD - 1);
  std::string out = one.substr(0, HEAD);
  for (int i = 0; i < count; ++i) {
    std::string f = frame;
    f[4] = static_cast<char>(i % 7 + 1);  // low byte of the delay
    out += f;
  }
  return out + ";";
}

}  // namespace zl::gif_test
