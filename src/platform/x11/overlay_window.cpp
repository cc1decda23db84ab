/*
 * Draws a green rectangular outline on the primary output, as an X window whose visible shape is
 * reduced to thin strips filled by the window background. Creation leaves the window unmapped and
 * returns a handle tied to the connection it was made on; show_overlay then maps it, and
 * repaint_overlay recomputes the strips later. Each call on a handle runs inside
 * with_shared_connection and first checks the handle against the current connection generation, so
 * a handle from an earlier connection does nothing. Requests sit between clear_error() and a round
 * trip, because Xlib reports their errors late.
 */
#include "platform/x11/overlay_window.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/x11/screen_grabber.h"

// Xlib last: its macros (Status, Bool, None) would clash with ours.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

namespace zl::x11 {
namespace {

constexpr const char* OVERLAY_TITLE = "Sampling Bounds Overlay";
constexpr const char* OVERLAY_CLASS = "SamplingBoundsOverlay";

// Generation in the high 32 bits, window id in the low 32: generation 3 and window 0x1400001 give
// 0x0000000301400001.
OverlayHandle make_handle(std::uint32_t generation, Window window) {
  return (static_cast<OverlayHandle>(generation) << 32) | static_cast<std::uint32_t>(window);
}

// The window of a handle, when the handle belongs to this connection.
std::optional<Window> window_of(OverlayHandle handle, std::uint32_t generation) {
  // A new connection can hand out the same window ids again, so an old handle could otherwise
  // reach an unrelated window.
  if (handle == 0 || static_cast<std::uint32_t>(handle >> 32) != generation) return std::nullopt;
  return static_cast<Window>(handle & 0xffffffffu);
}

// Sets the frame as the window's visible shape, placed by the current
// screen size; an unreadable size keeps the previous frame.
void place_frame(Connection& connection, Window window, std::uint32_t inset_x, std::uint32_t inset_y) {
  auto rect = primary_output(connection);
  if (!rect) return;
  std::vector<XRectangle> shape;
  for (const FrameRect& r : sampling_frame_rects(rect->width, rect->height, inset_x, inset_y)) {
    // XRectangle has 16-bit fields; without the limits an x of 40000 would wrap to -25536.
    shape.push_back(XRectangle{static_cast<short>(std::min<std::int32_t>(r.x, 32767)),
                               static_cast<short>(std::min<std::int32_t>(r.y, 32767)),
                               static_cast<unsigned short>(std::min<std::uint32_t>(r.width, 65535)),
                               static_cast<unsigned short>(std::min<std::uint32_t>(r.height, 65535))});
  }
  // ShapeSet replaces the previous frame instead of adding to it. Unsorted, because the strips
  // overlap at the corners. An empty list leaves nothing of the window visible.
  XShapeCombineRectangles(connection.display(), window, ShapeBounding, 0, 0, shape.data(),
                          static_cast<int>(shape.size()), ShapeSet, Unsorted);
}

}  // namespace

std::vector<FrameRect> sampling_frame_rects(std::uint32_t width, std::uint32_t height, std::uint32_t inset_x,
                                            std::uint32_t inset_y) {
  std::vector<FrameRect> rects;
  if (width == 0 || height == 0) return rects;
  // Signed 64-bit, so an inset beyond the screen goes negative instead of wrapping: width 640 with
  // inset 700 gives right = -60.
  const std::int64_t left = inset_x, right = std::int64_t{width} - inset_x;
  const std::int64_t top = inset_y, bottom = std::int64_t{height} - inset_y;
  const std::int64_t half = OVERLAY_PEN_WIDTH / 2;
  // One stroke from (ax, ay) to (bx, by), in whichever direction it runs.
  const auto stroke = [&](std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by) {
    // Both ends are inclusive and clipped to the screen. With half = 2 and width 640, a vertical
    // stroke at x = 10 covers 8 to 12, five pixels; one at x = 640 keeps only 638 and 639.
    const std::int64_t x0 = std::max<std::int64_t>(std::min(ax, bx) - half, 0);
    const std::int64_t x1 = std::min<std::int64_t>(std::max(ax, bx) + half, std::int64_t{width} - 1);
    const std::int64_t y0 = std::max<std::int64_t>(std::min(ay, by) - half, 0);
    const std::int64_t y1 = std::min<std::int64_t>(std::max(ay, by) + half, std::int64_t{height} - 1);
    // A stroke wholly off the screen is dropped, so fewer than four rectangles may come back.
    if (x0 > x1 || y0 > y1) return;
    rects.push_back(FrameRect{static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0),
                              static_cast<std::uint32_t>(x1 - x0 + 1),
                              static_cast<std::uint32_t>(y1 - y0 + 1)});
  };
  stroke(left, top, right, top);
  stroke(right, top, right, bottom);
  stroke(right, bottom, left, bottom);
  stroke(left, bottom, left, top);
  return rects;
}

std::expected<OverlayHandle, OverlayFailure> create_sampling_overlay(std::uint32_t inset_x,
                                                                     std::uint32_t inset_y) {
  // Set in advance, so an early return below reports CreateWindow unless it stores another failure
  // first.
  std::expected<OverlayHandle, OverlayFailure> result = std::unexpected(OverlayFailure::CreateWindow);
  with_shared_connection([&](Connection* connection, std::uint32_t generation) {
    if (connection == nullptr) return;
    Display* display = connection->display();
    // Input shapes came with SHAPE 1.1; without them clicks would land on
    // the frame.
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base) ||
        !XShapeQueryVersion(display, &major, &minor) || (major == 1 && minor < 1) || major < 1) {
      result = std::unexpected(OverlayFailure::WindowClass);
      return;
    }
    auto rect = primary_output(*connection);
    if (!rect) return;
    const int screen = DefaultScreen(display);
    XColor green{};
    green.green = 0xffff;
    green.flags = DoRed | DoGreen | DoBlue;
    if (!XAllocColor(display, DefaultColormap(display, screen), &green)) return;

    XSetWindowAttributes attributes{};
    // Keeps the window manager from placing or decorating the window.
    attributes.override_redirect = True;
    attributes.background_pixel = green.pixel;
    attributes.border_pixel = 0;
    attributes.event_mask = 0;
    connection->clear_error();
    const Window window =
        XCreateWindow(display, RootWindow(display, screen), rect->x, rect->y, rect->width, rect->height, 0,
                      CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &attributes);
    XStoreName(display, window, OVERLAY_TITLE);
    XClassHint hint{const_cast<char*>(OVERLAY_CLASS), const_cast<char*>(OVERLAY_CLASS)};
    XSetClassHint(display, window, &hint);
    place_frame(*connection, window, inset_x, inset_y);
    XShapeCombineRectangles(display, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    // XCreateWindow returns an id before the server has accepted the request, so only this round
    // trip shows whether creation and shaping worked. On an error the window may still exist and
    // is destroyed; on a lost connection no further request is sent.
    if (connection->sync() != 0 || connection->lost()) {
      if (!connection->lost()) {
        XDestroyWindow(display, window);
        connection->sync();
      }
      return;
    }
    result = make_handle(generation, window);
  });
  return result;
}

bool overlay_exists(OverlayHandle handle) {
  bool exists = false;
  with_shared_connection([&](Connection* connection, std::uint32_t generation) {
    auto window = window_of(handle, generation);
    if (connection == nullptr || !window) return;
    connection->clear_error();
    XWindowAttributes attributes{};
    // This call waits for the server's reply itself, so no separate sync is needed before reading
    // the error.
    exists = XGetWindowAttributes(connection->display(), *window, &attributes) != 0 &&
             connection->error() == 0 && !connection->lost();
  });
  return exists;
}

void show_overlay(OverlayHandle handle, std::uint32_t inset_x, std::uint32_t inset_y) {
  with_shared_connection([&](Connection* connection, std::uint32_t generation) {
    auto window = window_of(handle, generation);
    if (connection == nullptr || !window) return;
    connection->clear_error();
    XMapRaised(connection->display(), *window);
    place_frame(*connection, *window, inset_x, inset_y);
    // Clearing paints the background colour and has no effect on an unmapped window, so it follows
    // the mapping and the new shape.
    XClearWindow(connection->display(), *window);
    connection->sync();
  });
}

// Neither maps nor raises: a hidden overlay stays hidden, and a shown one keeps its place in the
// stacking order.
void repaint_overlay(OverlayHandle handle, std::uint32_t inset_x, std::uint32_t inset_y) {
  with_shared_connection([&](Connection* connection, std::uint32_t generation) {
    auto window = window_of(handle, generation);
    if (connection == nullptr || !window) return;
    connection->clear_error();
    place_frame(*connection, *window, inset_x, inset_y);
    XClearWindow(connection->display(), *window);
    connection->sync();
  });
}

void destroy_overlay(OverlayHandle handle) {
  with_shared_connection([&](Connection* connection, std::uint32_t generation) {
    auto window = window_of(handle, generation);
    if (connection == nullptr || !window) return;
    connection->clear_error();
    XDestroyWindow(connection->display(), *window);
    // Sends the buffered request now and collects its error here, before later users of the shared
    // connection.
    connection->sync();
  });
}

}  // namespace zl::x11
