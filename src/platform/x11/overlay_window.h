// The sampling-bounds overlay on X11: an override-redirect window over the
// primary output whose bounding shape is a frame 3 pixels wide, so the
// server itself paints the frame in the window's green background and every
// other pixel shows what lies below; an empty input shape lets every click
// fall through to the windows below. The window lives on the shared
// connection, so it stays until it is destroyed or the process ends.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

namespace zl::x11 {

// The window of one shared connection; 0 is no window.
using OverlayHandle = std::uint64_t;

// Why a window could not be had: the window kind cannot be set up (no SHAPE
// input shapes), or the window itself cannot be created (no server either).
enum class OverlayFailure { WindowClass, CreateWindow };

struct FrameRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameRect&, const FrameRect&) = default;
};

inline constexpr std::uint32_t OVERLAY_PEN_WIDTH = 3;

// The frame through (inset_x, inset_y), (W - inset_x, inset_y),
// (W - inset_x, H - inset_y), (inset_x, H - inset_y), drawn 3 pixels wide
// and centred on that path, clipped to a W x H screen. The corners keep
// their order on a screen too small for the insets, as a line drawn
// backwards would.
std::vector<FrameRect> sampling_frame_rects(std::uint32_t width, std::uint32_t height, std::uint32_t inset_x,
                                            std::uint32_t inset_y);

// Creates the window (not yet shown) the size of the primary output, with
// the frame placed by the current screen size.
std::expected<OverlayHandle, OverlayFailure> create_sampling_overlay(std::uint32_t inset_x,
                                                                     std::uint32_t inset_y);
// The handle still names a window of the current connection.
bool overlay_exists(OverlayHandle handle);
// Maps the window on top of the others and paints it.
void show_overlay(OverlayHandle handle, std::uint32_t inset_x, std::uint32_t inset_y);
// Places the frame by the current screen size and paints it again; a
// handle of a gone window changes nothing.
void repaint_overlay(OverlayHandle handle, std::uint32_t inset_x, std::uint32_t inset_y);
void destroy_overlay(OverlayHandle handle);

}  // namespace zl::x11
