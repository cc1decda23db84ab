// The screen-cast portal (org.freedesktop.portal.ScreenCast) over GDBus on
// the session bus: one session sharing one monitor, asked for with
// CreateSession, SelectSources and Start (the desktop shows its dialog), and
// any number of PipeWire remotes opened on it. Every call but Start has a
// time-out; Start waits as long as the person takes, unless the caller stops
// waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.h"

namespace zl::portal {

inline constexpr const char* PORTAL_BUS_NAME = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_OBJECT_PATH = "/org/freedesktop/portal/desktop";
inline constexpr const char* SCREENCAST_INTERFACE = "org.freedesktop.portal.ScreenCast";

// Values of SelectSources: a monitor, the pointer left out of the picture,
// and permission kept until revoked.
inline constexpr std::uint32_t SOURCE_TYPE_MONITOR = 1;
inline constexpr std::uint32_t CURSOR_MODE_HIDDEN = 1;
inline constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
// The first version of the interface that keeps permissions (restore tokens).
inline constexpr std::uint32_t PERSIST_MIN_VERSION = 4;

// What a Request's Response signal says.
enum class Response : std::uint32_t { Success = 0, Cancelled = 1, Other = 2 };
// A code outside the three is taken as Other.
Response response_from_code(std::uint32_t code);

enum class FailureKind {
  Unavailable,  // no session bus, no portal, no ScreenCast interface, no answer in time
  Declined,     // the person cancelled the dialog
  Failed,       // the portal answered with an error or the "other" response
  Interrupted,  // the caller stopped waiting for the dialog
  Closed,       // the session was closed by the desktop
};

struct PortalError {
  FailureKind kind = FailureKind::Failed;
  std::string text;
};

// Whether the desktop session is a Wayland one (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE "wayland"); both values may be null.
bool is_wayland_session(const char* wayland_display, const char* session_type);
// The same from this process's environment.
bool is_wayland_session();

// The restore token kept between runs: one line in a file of its own.
// Missing, empty or malformed gives none.
std::optional<std::string> read_restore_token(const std::filesystem::path& file);
// Replaces the file whole (private to the user); empty token removes it.
bool write_restore_token(const std::filesystem::path& file, std::string_view token);

// The request object path the portal uses for a caller's unique bus name
// and handle_token (known before the call, so the Response is never missed).
std::string request_path(std::string_view unique_name, std::string_view token);

struct SessionRequest {
  // Where the restore token is kept; empty keeps none and asks no persistence.
  std::filesystem::path token_file;
  // Polled while the dialog is open; false closes the request.
  std::function<bool()> keep_waiting;
  // Told why a request with persistence failed, before it is asked again
  // without.
  std::function<void(const std::string&)> on_persist_failure;
  // Time-out of each call and of each response that needs no person.
  std::chrono::milliseconds call_timeout{15000};
};

struct SharedMonitor {
  std::uint32_t node_id = 0;
  std::uint32_t width = 0;  // 0 when the portal did not say
  std::uint32_t height = 0;
};

class ScreenCastSession {
 public:
  // Asks for one monitor. Where the portal keeps permissions (version 4+) a
  // persistent permission is asked with the kept restore token; a request
  // that fails with persistence is asked once more without it, and
  // persistence is not asked again in this process.
  static std::expected<std::unique_ptr<ScreenCastSession>, PortalError> open(const SessionRequest& request);
  ~ScreenCastSession();  // closes the portal session
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  const SharedMonitor& monitor() const { return monitor_; }
  std::uint32_t portal_version() const;
  // Whether this session's permission was asked to persist.
  bool persistent() const;
  // Why the request with persistence failed before this session was had
  // without it; empty when it did not.
  const std::string& persist_failure() const { return persist_failure_; }

  // A new PipeWire remote carrying the monitor's node (no dialog).
  std::expected<UniqueFd, PortalError> open_pipewire_remote();
  // Dispatches pending signals; true once the desktop closed the session or
  // the portal left the bus.
  bool closed();

 private:
  struct Impl;
  explicit ScreenCastSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  SharedMonitor monitor_;
  std::string persist_failure_;
};

// Whether a request with persistence failed in this process (persistence
// is then no longer asked).
bool persistence_refused();
// Forgets that, for tests.
void reset_persistence_refused();

}  // namespace zl::portal
