// One running instance per user: a lock file held for the process's life
// and a local socket on which a later start hands over its command line.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace zl {

struct SecondInstanceMessage {
  std::vector<std::string> argv;
  std::string cwd;
};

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
