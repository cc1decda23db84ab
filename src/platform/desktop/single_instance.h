// One running instance per user: a lock file held for the process's life
// and a local socket on which a later start hands over its command line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

struct SecondInstanceMessage {
  std::vector<std::string> argv;
  std::string cwd;
  // The launcher's permission to bring a window to the front (Wayland's
  // XDG_ACTIVATION_TOKEN, or DESKTOP_STARTUP_ID); empty when none came.
  // Sent as "activationToken"; a peer that does not know it ignores it, and
  // a message without it is a start without a token.
  std::string activation_token;
};

// Longest activation token taken; real ones are well below.
inline constexpr std::size_t MAX_ACTIVATION_TOKEN = 256;

// The token as given when it is a plausible one (1 to MAX_ACTIVATION_TOKEN
// printable ASCII characters, no space); empty otherwise. It comes from the
// environment or another process, and ends up in a compositor request.
std::string checked_activation_token(std::string_view token);

// This process's activation token: XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID, checked; empty when neither holds one.
std::string activation_token_from_env();

class SingleInstance {
 public:
  enum class Role { Primary, Secondary };
  using Callback = std::function<void(SecondInstanceMessage)>;

  // Takes the lock under dir (created 0700). As primary, listens and calls
  // callback (on its own thread) for each later start. As secondary, sends
  // the message to the primary and answers Secondary.
  static Result<std::pair<Role, std::unique_ptr<SingleInstance>>> acquire(const std::filesystem::path& dir,
                                                                          const std::string& identifier,
                                                                          const SecondInstanceMessage& self,
                                                                          Callback callback);
  ~SingleInstance();

  // Default folder for the lock and socket: $XDG_RUNTIME_DIR, else the
  // private temporary folder.
  static Result<std::filesystem::path> default_dir();

 private:
  SingleInstance() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::filesystem::path socket_path_;
};

}  // namespace zl
