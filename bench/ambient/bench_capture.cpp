// One 1920 x 1080 frame reduced to the 25 x 25 grid the front end asks for:
// the sampling alone, and the grab plus the sampling on both X11 roads
// against a private X server.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "ambient/capture.h"
#include "platform/x11/screen_grabber.h"
#include "support/xvfb.h"

namespace {

constexpr std::uint32_t W = 1920, H = 1080;

// A busy desktop: every pixel a different, mostly bright colour.
std::vector<std::uint8_t> busy_image() {
  std::vector<std::uint8_t> image(std::size_t{W} * H * 4);
  std::uint32_t seed = 12345;
  for (std::size_t i = 0; i < image.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    image[i] = static_cast<std::uint8_t>(seed >> 24);
  }
  return image;
}

void BM_SampleGrid(benchmark::State& state) {
  const auto image = busy_image();
  const bool border_only = state.range(0) != 0;
  for (auto _ : state) {
    auto grid = zl::compute_screen_grid(image, W, H, 25, 25, border_only);
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_SampleGrid)->Arg(0)->Arg(1)->ArgName("border_only")->Unit(benchmark::kMillisecond);

// Stopped at exit, after every benchmark has released its grabber.
zl::test::Xvfb& xvfb() {
  static zl::test::Xvfb server;
  return server;
}

void BM_GrabSharedMemoryAndSample(benchmark::State& state) {
  if (!xvfb().ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  zl::x11::X11ScreenGrabber grabber;
  if (!grabber.open_adapter() || !grabber.open_output() || !grabber.create_duplication()) {
    state.SkipWithError("no shared-memory grab");
    return;
  }
  std::vector<std::uint8_t> frame;
  for (auto _ : state) {
    if (!grabber.acquire_frame() || !grabber.read_frame(frame)) {
      state.SkipWithError("grab failed");
      return;
    }
    auto grid = zl::compute_screen_grid(frame, W, H, 25, 25, false);
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_GrabSharedMemoryAndSample)->Unit(benchmark::kMillisecond);

void BM_GrabCopyAndSample(benchmark::State& state) {
  if (!xvfb().ok()) {
    state.SkipWithError("no Xvfb");
    return;
  }
  zl::x11::X11ScreenGrabber grabber;
  if (!grabber.open_adapter() || !grabber.begin_copy(W, H)) {
    state.SkipWithError("no copy road");
    return;
  }
  std::vector<std::uint8_t> frame(std::size_t{W} * H * 4);
  for (auto _ : state) {
    if (!grabber.copy_screen() || grabber.read_copy(frame) != H) {
      state.SkipWithError("copy failed");
      return;
    }
    auto grid = zl::compute_screen_grid(frame, W, H, 25, 25, false);
    benchmark::DoNotOptimize(grid.data());
  }
  grabber.end_copy();
}
BENCHMARK(BM_GrabCopyAndSample)->Unit(benchmark::kMillisecond);

}  // namespace
