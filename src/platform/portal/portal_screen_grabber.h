// The capture worker's screen in a Wayland session: one monitor shared
// through the screen-cast portal and read as a PipeWire stream.
//
// The portal session is process-wide and outlives the grabber: a stop of
// the capture drops the stream and keeps the session, so a later start opens
// a new PipeWire remote on it without asking again. A session the desktop
// closed, or whose stream ended, is forgotten and the next start asks anew.
// One grabber asks at most once: its re-initialisations reuse the session or
// fail without a dialog, and its copy road reads the same stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/portal/pipewire_stream.h"
#include "platform/x11/screen_grabber.h"

namespace zl::portal {

struct PortalGrabberOptions {
  // Where the portal's restore token is kept; empty keeps none.
  std::filesystem::path token_file;
  // Polled while the dialog is open: false stops waiting for the person.
  std::function<bool()> keep_waiting;
  // The log target of the few lines the road writes itself.
  std::string log_target;
};

class PortalScreenGrabber final : public ScreenGrabber {
 public:
  explicit PortalScreenGrabber(PortalGrabberOptions options);
  ~PortalScreenGrabber() override;

  bool open_adapter() override;
  bool open_output() override;
  std::optional<DisplayMode> display_mode() override;
  GrabStatus create_duplication() override;
  GrabStatus acquire_frame() override;
  GrabStatus read_frame(std::vector<std::uint8_t>& buffer) override;
  std::optional<GrabStatus> lend_frame(const FrameUse& use) override;

  ScreenSize screen_size() override;
  std::expected<void, CopySetupStep> begin_copy(std::uint32_t width, std::uint32_t height) override;
  bool copy_screen() override;
  std::uint32_t read_copy(std::span<std::uint8_t> out) override;
  void end_copy() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The shared monitor's size while a portal session is kept; none without one.
std::optional<FrameSize> shared_monitor_size();
// Closes and forgets the kept session (tests).
void forget_shared_session();

}  // namespace zl::portal
