// File helpers: descriptor ownership, whole-file reads, atomic replacement
// and the private temporary folder. Every descriptor is O_CLOEXEC.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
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
// The same, answering 0 or the errno of the failure.
int write_all_errno(int fd, std::string_view data);

Result<std::string> read_file_bytes(const std::filesystem::path& path);
// As read_file_bytes, failing with "stream did not contain valid UTF-8"
// when the content is not UTF-8.
Result<std::string> read_file_utf8(const std::filesystem::path& path);

inline constexpr const char* INVALID_UTF8_TEXT = "stream did not contain valid UTF-8";

// ---- files from outside ----
//
// A file that a page, a theme pack or another program can name or swap is
// opened once, and its kind, its first bytes and its content all come from
// that one descriptor: a name flipped between a check and a read cannot hand
// over another file. The open never blocks (a FIFO or a device named as a
// file cannot hold the caller), never follows a link in the last component,
// and answers only a regular file. Inside a folder that bounds it, links
// that stay inside are followed.

// The error of an open that found something other than a regular file (a
// folder, a FIFO, a device, a socket).
inline constexpr int NOT_REGULAR_FILE = -1;
// The error of a read that passed its limit.
inline constexpr int READ_LIMIT_PASSED = -2;
inline constexpr const char* NOT_REGULAR_FILE_TEXT = "不是普通文件";

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Whether a link in the last component is followed: only for a file the
// user picked in a dialog, whose content is judged after the open anyway.
enum class LastLink { Refuse, Follow };

// Opens path for reading (O_RDONLY, O_NONBLOCK, O_CLOEXEC, and O_NOFOLLOW
// unless told otherwise); the errno of the failure, or NOT_REGULAR_FILE.
std::expected<OpenedFile, int> open_regular_file(const std::filesystem::path& path,
                                                 LastLink last_link = LastLink::Refuse);
// The same for a path below the open folder, resolved with openat2's
// RESOLVE_BENEATH: neither ".." nor a link leads out of the folder (links
// that stay inside it are followed).
std::expected<OpenedFile, int> open_regular_file_beneath(int dir_fd, const std::string& relative);
// openat2(dir_fd, path) with RESOLVE_BENEATH and no magic links; flags gain
// O_CLOEXEC. The descriptor, or -1 with errno set.
int openat2_beneath(int dir_fd, const char* path, int flags, mode_t mode = 0);
// Whether path is root or below it, compared component by component, so
// /a/cache-x is not inside /a/cache. Both are taken as given (no look-ups).
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// Where the open file lies now, as the kernel names it (/proc/self/fd):
// what was opened, whatever name led to it; none when unknown.
std::optional<std::filesystem::path> opened_file_path(int fd);
// The text of an open's or a read's error: the system's, NOT_REGULAR_FILE_TEXT,
// or for READ_LIMIT_PASSED read_limit_text(limit).
std::string outside_file_error_text(int code, std::uint64_t limit = 0);

// Up to n bytes from the start of the file (fewer for a shorter file); the
// errno of the failure.
std::expected<std::string, int> read_head(int fd, std::size_t n);
// The whole file from its start, but never more than limit bytes, whatever
// its size says (a /proc file says 0 and may never end): READ_LIMIT_PASSED
// beyond it, else the errno of the failure.
std::expected<std::string, int> read_capped(int fd, std::uint64_t limit);
// "文件超过 {limit} 字节的上限".
std::string read_limit_text(std::uint64_t limit);

// ---- files written whole ----
//
// A file written whole is filled under a temporary name beside its final
// one, ".<name>.<pid>-<n>.part", and renamed when complete: a reader, or a
// writer killed on the way, never leaves a half file under the final name.
// The temporary name is hidden, of one writer alone, and names the writer's
// process, so a start-up sweep removes what a killed writer left and nothing
// else.
class PartFile {
 public:
  // A new temporary file for `name` (a single component) in the open folder
  // (the descriptor is duplicated); 0 or the errno of the failure.
  static std::expected<PartFile, int> create_at(int dir_fd, std::string_view name, mode_t mode = 0644);
  // The same beside path.
  static std::expected<PartFile, int> create(const std::filesystem::path& path, mode_t mode = 0644);

  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile() { discard(); }

  int fd() const { return fd_.get(); }
  // The temporary file's path, for a child process that writes it by name;
  // relative when made with create_at.
  std::filesystem::path path() const { return folder_ / temp_name_; }

  // Syncs and closes the file and renames it to name in its folder,
  // replacing what had that name. 0, or the errno of the failure; on
  // failure the temporary is gone.
  int commit(std::string_view name);
  // As commit, but a file that has the name already stays: EEXIST, and the
  // temporary stays for another try under another name.
  int commit_new(std::string_view name);
  // Removes the temporary (nothing once committed).
  void discard();

 private:
  PartFile() = default;
  // Syncs and closes once; 0 or errno.
  int finish();

  UniqueFd dir_;
  UniqueFd fd_;
  std::filesystem::path folder_;
  std::string temp_name_;
  bool finished_ = false;
  bool done_ = false;
};

// The process that writes a temporary of PartFile's form, when the name is
// one.
std::optional<pid_t> part_file_writer(std::string_view file_name);

// Removes from folder the temporaries of whole-file writes whose writer no
// longer runs (killed on the way); answers how many went.
std::size_t remove_abandoned_part_files(const std::filesystem::path& folder);

// Replaces the file whole through a PartFile. A reader never sees a
// half-written file.
Status atomic_write_file(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);
// The same inside an open folder; the name is a single component.
Status atomic_write_at(int dir_fd, const std::string& name, std::string_view data, mode_t mode = 0644);
// Creates the file whole and never replaces one: the bytes go to a
// PartFile, which takes the name only when it is free; "File exists" when
// the name is taken, even by a file made meanwhile.
Status create_file_whole(const std::filesystem::path& path, std::string_view data);

// Copies everything from src (from its start) to dst's position; 0 or errno.
int copy_fd_contents(int src, int dst);
// Copies the file from to the path to through a PartFile: to is replaced
// only once the copy is whole. 0 or errno.
int copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode = 0644);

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
