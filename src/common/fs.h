// File helpers: descriptor ownership, whole-file reads, atomic replacement
// and the private temporary folder. Every descriptor is O_CLOEXEC.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace zl {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads everything from the descriptor's current position.
Result<std::string> read_fd_to_end(int fd);
Status write_fd_all(int fd, std::string_view data);

Result<std::string> read_file_bytes(const std::filesystem::path& path);
// As read_file_bytes, failing with "stream did not contain valid UTF-8"
// when the content is not UTF-8.
Result<std::string> read_file_utf8(const std::filesystem::path& path);

inline constexpr const char* INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// Replaces the file whole: writes "<name>.part" beside it, syncs, renames.
// A reader never sees a half-written file.
Status atomic_write_file(const std::filesystem::path& path, std::string_view data);
// The same inside an open folder; the name is a single component.
Status atomic_write_at(int dir_fd, const std::string& name, std::string_view data);
// Creates the file whole and never replaces one: the bytes go to
// "<name>.part" and are then linked under the name, which fails ("File
// exists") when the name is taken, even by a file made meanwhile.
Status create_file_whole(const std::filesystem::path& path, std::string_view data);

// A per-user base folder by the XDG rules: $<env> when it is an absolute
// path, else $HOME/<home_relative>; none when HOME is not absolute either.
std::optional<std::filesystem::path> xdg_user_dir(const char* env, const char* home_relative);

// Per-user private folder for temporary files (mode 0700, owned by us, not a
// symbolic link), created on first use under $TMPDIR or /tmp.
Result<std::filesystem::path> private_temp_dir();

// Creates a new file in the private temporary folder with a unique name
// ending in suffix, opened O_RDWR|O_CLOEXEC|O_NOFOLLOW|O_EXCL.
struct TempFile {
  std::filesystem::path path;
  UniqueFd fd;
};
Result<TempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix);

}  // namespace zl
