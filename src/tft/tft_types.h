// Records shared by the TFT commands and their services.
#pragma once

#include <cstdint>
#include <string>

namespace zl {

// Crop of a clip onto the screen.
struct ThemeCropViewportDto {
  float scale = 0;
  float offsetX = 0;
  float offsetY = 0;
};

// A rectangle of widget pixels laid over a clip; rgba holds four bytes per
// pixel, row by row.
struct WidgetPatchDto {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;
};

}  // namespace zl
