// The screen as the capture worker sees it. The worker drives a
// ScreenGrabber through two roads: the duplication road (a shared-memory
// copy of the primary output, re-created after mode changes) and the copy
// road (a plain image request per frame). On X11 the first is an XShm grab
// of the root window, the second XGetSubImage; RandR gives the mode.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct _XDisplay;

namespace zl {

// Size and refresh rate of the sampled output.
struct DisplayMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

// The kinds of duplication errors the capture loop tells apart.
enum class GrabErrorKind {
  Unsupported,
  NotCurrentlyAvailable,
  AccessDenied,
  InvalidArg,
  AccessLost,
  WaitTimeout,
  TextureCreate,
  Other,
  // Roads that ask the person (the screen-cast portal) end the worker on
  // these, each with its own line, and never fall back to the copy road:
  Declined,     // the person refused to share the screen
  Unavailable,  // what the road needs is missing (portal, its back end, PipeWire)
  Ended,        // the shared stream ended (sharing stopped from the desktop)
  Interrupted,  // the capture was stopped while the person was being asked
};

struct GrabError {
  GrabErrorKind kind = GrabErrorKind::Other;
  std::string text;
};

using GrabStatus = std::expected<void, GrabError>;

// The copy road's set-up steps, each with its own failure line.
enum class CopySetupStep { ScreenDc, CompatibleDc, Bitmap };

struct ScreenSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Images are width x height pixels of 4 bytes (B, G, R, A), rows top to
// bottom with no padding. One grabber belongs to one thread.
class ScreenGrabber {
 public:
  virtual ~ScreenGrabber() = default;

  // Duplication road.
  // The graphics adapter: the connection to the display server.
  virtual bool open_adapter() = 0;
  // The output: the primary screen of that adapter.
  virtual bool open_output() = 0;
  // The output's current mode, or none when it cannot be queried.
  virtual std::optional<DisplayMode> display_mode() = 0;
  // Creates the duplication and its reader; on success it replaces the
  // previous one, on failure the previous one stays.
  virtual GrabStatus create_duplication() = 0;
  // Takes the newest image of the output, without waiting.
  virtual GrabStatus acquire_frame() = 0;
  // Copies the acquired image into `buffer` (resized to fit, reused).
  virtual GrabStatus read_frame(std::vector<std::uint8_t>& buffer) = 0;
  // Lends the acquired image where it lies instead, for a layer that holds
  // it in memory of its own: `use` gets its pixels (rows `stride` bytes
  // apart), its size and whether it changed since the last image lent. None
  // when the layer cannot lend it (read_frame copies it then).
  using FrameUse = std::function<void(std::span<const std::uint8_t> pixels, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t stride, bool changed)>;
  virtual std::optional<GrabStatus> lend_frame(const FrameUse&) { return std::nullopt; }

  // Copy road.
  // The primary screen's size, 0 when unknown.
  virtual ScreenSize screen_size() = 0;
  // Prepares copies of width x height pixels from the screen's origin.
  virtual std::expected<void, CopySetupStep> begin_copy(std::uint32_t width, std::uint32_t height) = 0;
  // Copies the screen into the prepared image.
  virtual bool copy_screen() = 0;
  // Writes the copied image into `out` (width x height x 4 bytes) and
  // answers the number of lines written.
  virtual std::uint32_t read_copy(std::span<std::uint8_t> out) = 0;
  virtual void end_copy() = 0;
};

namespace x11 {

// One connection of ours to the X server. Xlib's default handlers end the
// process on any protocol error and on a lost server; on our connections
// errors are recorded instead and a lost server only marks the connection.
class Connection {
 public:
  // The server named by DISPLAY, or null when none can be reached.
  static std::unique_ptr<Connection> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  _XDisplay* display() const { return display_; }
  // The server went away: the connection must not be used again.
  bool lost() const;
  // Forgets the recorded error.
  void clear_error();
  // The first error code recorded since clear_error, 0 when none.
  int error() const;
  // Waits until the server has handled every request sent so far, then
  // answers error().
  int sync();
  // "BadMatch (invalid parameter attributes)" and the like.
  std::string error_text(int code) const;
  // Stops using the connection without speaking to the server again (it may
  // be gone); the connection then counts as lost.
  void abandon();

 private:
  explicit Connection(_XDisplay* display);
  _XDisplay* display_ = nullptr;
};

// Where the primary output lies on the root window.
struct OutputRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_rate = 0;
};

// The primary output of a connection: the RandR primary, else the CRTC at
// the origin, else the first lit one, else the whole root window.
std::optional<OutputRect> primary_output(Connection& connection);

// Runs fn with the process-wide connection shared by the commands (screen
// metrics, the overlay window), under its lock. `connection` is null when
// no server can be reached; `generation` changes whenever the connection is
// opened anew, so handles from an earlier one can be told apart.
void with_shared_connection(const std::function<void(Connection* connection, std::uint32_t generation)>& fn);

// The primary screen's size through the shared connection; 0 x 0 without an
// X server.
ScreenSize primary_screen_size();

struct GrabberOptions {
  // False keeps the duplication road from starting, so the worker uses the
  // copy road.
  bool use_shared_memory = true;
};

// The production grabber; it opens its own connection on the worker thread.
class X11ScreenGrabber final : public ScreenGrabber {
 public:
  explicit X11ScreenGrabber(GrabberOptions options = {});
  ~X11ScreenGrabber() override;

  bool open_adapter() override;
  bool open_output() override;
  std::optional<DisplayMode> display_mode() override;
  GrabStatus create_duplication() override;
  GrabStatus acquire_frame() override;
  GrabStatus read_frame(std::vector<std::uint8_t>& buffer) override;

  ScreenSize screen_size() override;
  std::expected<void, CopySetupStep> begin_copy(std::uint32_t width, std::uint32_t height) override;
  bool copy_screen() override;
  std::uint32_t read_copy(std::span<std::uint8_t> out) override;
  void end_copy() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace x11
}  // namespace zl
