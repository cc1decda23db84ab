// Grid sampling of one image: cell geometry in both modes, the brightness
// threshold, the per-channel median and the publication rule.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/capture.h"

namespace zl {
namespace {

constexpr Rgb BLACK{0, 0, 0};

// W x H pixels stored B, G, R, A.
struct Image {
  std::uint32_t w, h;
  std::vector<std::uint8_t> bytes;
  Image(std::uint32_t width, std::uint32_t height)
      : w(width), h(height), bytes(std::size_t{width} * height * 4, 0) {}
  void set(std::uint32_t x, std::uint32_t y, Rgb c) {
    std::uint8_t* p = &bytes[(std::size_t{y} * w + x) * 4];
    p[0] = c[2];
    p[1] = c[1];
    p[2] = c[0];
    p[3] = 255;
  }
  void fill(std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1, Rgb c) {
    for (std::uint32_t y = y0; y < y1; ++y)
      for (std::uint32_t x = x0; x < x1; ++x) set(x, y, c);
  }
};

struct CellCase {
  std::uint32_t w, h, rows, cols;
  bool border_only;
  std::uint32_t r, c;
  std::uint32_t x0, x1, y0, y1;  // the rectangle the cell samples
};

Rgb cell_of(const Image& image, const CellCase& k) {
  auto grid = compute_screen_grid(image.bytes, image.w, image.h, k.rows, k.cols, k.border_only);
  return grid.at(std::size_t{k.r} * k.cols + k.c);
}

// The cell reads its rectangle and nothing else: painted alone the
// rectangle gives its colour, everything but the rectangle leaves the cell
// black, and the rectangle's first pixel is visited.
TEST(GridSampling, CellsSampleTheirRectangle) {
  const CellCase cases[] = {
      // Full mode, 1920 x 1080, 25 x 25: cw 75, ch 26, the last row and
      // column stretch to the inner rectangle's edges.
      {1920, 1080, 25, 25, false, 0, 0, 15, 90, 205, 231},
      {1920, 1080, 25, 25, false, 0, 24, 1815, 1905, 205, 231},
      {1920, 1080, 25, 25, false, 24, 0, 15, 90, 829, 875},
      {1920, 1080, 25, 25, false, 24, 24, 1815, 1905, 829, 875},
      // A screen lower than both margins: one-pixel rows, no wrap-around.
      {100, 300, 2, 2, false, 0, 1, 50, 85, 205, 206},
      // Preview, 1920 x 1080, 9 x 16: cw 120, ch 120.
      {1920, 1080, 9, 16, true, 0, 0, 0, 15, 0, 120},
      {1920, 1080, 9, 16, true, 0, 5, 600, 720, 0, 205},
      {1920, 1080, 9, 16, true, 0, 15, 1905, 1920, 0, 120},
      {1920, 1080, 9, 16, true, 4, 0, 0, 15, 480, 600},
      {1920, 1080, 9, 16, true, 4, 15, 1905, 1920, 480, 600},
      {1920, 1080, 9, 16, true, 8, 5, 600, 720, 960, 1080},
      {1920, 1080, 9, 16, true, 8, 15, 1905, 1920, 960, 1080},
      // One row: the middle cells read the top strip; one column: the left strip.
      {100, 50, 1, 4, true, 0, 1, 25, 50, 0, 50},
      {100, 50, 1, 4, true, 0, 3, 85, 100, 0, 50},
      {30, 90, 3, 1, true, 1, 0, 0, 15, 30, 60},
      {30, 90, 3, 1, true, 2, 0, 0, 15, 60, 90},
  };
  const Rgb paint{90, 140, 200};
  for (const CellCase& k : cases) {
    SCOPED_TRACE(testing::Message() << k.w << "x" << k.h << " " << k.rows << "x" << k.cols
                                    << (k.border_only ? " preview" : " full") << " cell (" << k.r << ", "
                                    << k.c << ")");
    Image inside(k.w, k.h);
    inside.fill(k.x0, k.x1, k.y0, k.y1, paint);
    EXPECT_EQ(cell_of(inside, k), paint);

    Image outside(k.w, k.h);
    outside.fill(0, k.w, 0, k.h, paint);
    outside.fill(k.x0, k.x1, k.y0, k.y1, BLACK);
    EXPECT_EQ(cell_of(outside, k), BLACK);

    Image first(k.w, k.h);
    first.set(k.x0, k.y0, paint);
    EXPECT_EQ(cell_of(first, k), paint);
  }
}

TEST(GridSampling, CellsWithoutARectangleStayBlack) {
  Image lit(1920, 1080);
  lit.fill(0, 1920, 0, 1080, Rgb{200, 200, 200});
  // Preview: every inner cell.
  auto preview = compute_screen_grid(lit.bytes, 1920, 1080, 9, 16, true);
  for (std::uint32_t r = 0; r < 9; ++r)
    for (std::uint32_t c = 0; c < 16; ++c) {
      const bool inner = r > 0 && r < 8 && c > 0 && c < 15;
      EXPECT_EQ(preview[r * 16 + c] == BLACK, inner) << r << "," << c;
    }
  // Full mode on a screen lower than both margins: the last row's bottom
  // edge lies above its top.
  Image low(100, 300);
  low.fill(0, 100, 0, 300, Rgb{200, 200, 200});
  auto full = compute_screen_grid(low.bytes, 100, 300, 2, 2, false);
  EXPECT_THAT(full, ::testing::ElementsAre(Rgb{200, 200, 200}, Rgb{200, 200, 200}, BLACK, BLACK));
}

TEST(GridSampling, MedianOfTheCountedPixelsPerChannel) {
  struct Case {
    std::vector<Rgb> visited;
    Rgb expected;
  };
  const Case cases[] = {
      {{{11, 11, 12}}, {11, 11, 12}},
      {{{11, 11, 11}}, BLACK},
      {{{5, 5, 5}, {9, 9, 9}}, BLACK},
      {{{200, 0, 0}, {0, 200, 0}, {0, 0, 200}}, BLACK},
      {{{10, 20, 30}, {40, 50, 60}}, {40, 50, 60}},
      {{{10, 20, 30}, {11, 11, 11}, {40, 50, 60}, {70, 80, 90}}, {40, 50, 60}},
      {{{1, 100, 50}, {3, 20, 60}, {2, 60, 40}}, {2, 60, 50}},
  };
  for (const Case& k : cases) {
    // One preview cell over a one-row strip: the visited pixels at even x,
    // bright decoys at odd x that the step of 2 must skip.
    const auto w = static_cast<std::uint32_t>(k.visited.size() * 2);
    Image strip(w, 1);
    for (std::uint32_t i = 0; i < k.visited.size(); ++i) {
      strip.set(2 * i, 0, k.visited[i]);
      strip.set(2 * i + 1, 0, Rgb{250, 250, 250});
    }
    auto grid = compute_screen_grid(strip.bytes, w, 1, 1, 1, true);
    EXPECT_THAT(grid, ::testing::ElementsAre(k.expected));
  }
  // Every second row only.
  Image rows(2, 2);
  rows.set(0, 0, Rgb{100, 0, 0});
  rows.set(0, 1, Rgb{0, 0, 200});
  EXPECT_THAT(compute_screen_grid(rows.bytes, 2, 2, 1, 1, true), ::testing::ElementsAre(Rgb{100, 0, 0}));
}

TEST(GridSampling, PixelsBeyondAShortImageAreSkipped) {
  Image strip(4, 1);
  strip.set(0, 0, Rgb{10, 20, 30});
  strip.set(2, 0, Rgb{40, 50, 60});
  const auto with_length = [&](std::size_t length) {
    return compute_screen_grid(std::span(strip.bytes).first(length), 4, 1, 1, 1, true).at(0);
  };
  EXPECT_EQ(with_length(16), (Rgb{40, 50, 60}));
  EXPECT_EQ(with_length(12), (Rgb{40, 50, 60}));
  EXPECT_EQ(with_length(11), (Rgb{10, 20, 30}));
  EXPECT_EQ(with_length(3), BLACK);
  EXPECT_EQ(with_length(0), BLACK);

  // Half a screen: the rows below the image's end are black.
  Image screen(1920, 1080);
  screen.fill(0, 1920, 0, 1080, Rgb{30, 60, 90});
  auto grid =
      compute_screen_grid(std::span(screen.bytes).first(screen.bytes.size() / 2), 1920, 1080, 25, 25, false);
  EXPECT_EQ(grid[0], (Rgb{30, 60, 90}));
  EXPECT_EQ(grid[24 * 25], BLACK);
}

// Rows that lie further apart than their pixels (a layer's padded buffer)
// give the grid of the same picture packed; the padding is never read, nor
// anything past the last row's pixels.
TEST(GridSampling, PaddedRowsGiveThePackedGrid) {
  constexpr std::uint32_t W = 640, H = 480, PAD = 24;
  Image packed(W, H);
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = 0; x < W; ++x)
      packed.set(x, y, Rgb{static_cast<std::uint8_t>(x / 3), static_cast<std::uint8_t>(y / 2), 90});
  const std::uint32_t stride = W * 4 + PAD;
  // Bright padding, and the last row's padding cut off as a layer may.
  std::vector<std::uint8_t> padded(std::size_t{stride} * H - PAD, 0xee);
  for (std::uint32_t y = 0; y < H; ++y)
    std::copy_n(&packed.bytes[std::size_t{y} * W * 4], W * 4, &padded[std::size_t{y} * stride]);
  for (bool border_only : {false, true}) {
    SCOPED_TRACE(border_only);
    EXPECT_EQ(compute_screen_grid(padded, W, H, 25, 25, border_only, stride),
              compute_screen_grid(packed.bytes, W, H, 25, 25, border_only));
  }
}

TEST(GridSampling, AnEmptyScreenGivesABlackGrid) {
  const std::vector<std::uint8_t> none;
  EXPECT_EQ(compute_screen_grid(none, 0, 1080, 3, 4, false), std::vector<Rgb>(12, BLACK));
  EXPECT_EQ(compute_screen_grid(none, 1920, 0, 3, 4, true), std::vector<Rgb>(12, BLACK));
}

TEST(GridSampling, PublishesOnlyWhileRunning) {
  CAPTURE_STATE().reset_for_test();
  Image screen(64, 64);
  screen.fill(0, 64, 0, 64, Rgb{30, 60, 90});
  // Stopped: the grid is dropped.
  sample_screen_grid(screen.bytes, 64, 64, 1, 2, true);
  EXPECT_TRUE(CAPTURE_STATE().with([](CaptureState& s) { return s.colors; })->empty());
  // Running: replaced whole, at the count of the frame's own settings.
  (void)CAPTURE_STATE().with([](CaptureState& s) {
    s.running = true;
    s.colors.assign(9, BLACK);
  });
  sample_screen_grid(screen.bytes, 64, 64, 1, 2, true);
  EXPECT_EQ(*CAPTURE_STATE().with([](CaptureState& s) { return s.colors; }),
            (std::vector<Rgb>{{30, 60, 90}, {30, 60, 90}}));
  CAPTURE_STATE().reset_for_test();
}

}  // namespace
}  // namespace zl
