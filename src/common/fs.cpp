#include "common/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "common/json.h"

namespace zl {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> read_fd_to_end(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status write_fd_all(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error_text());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  return read_fd_to_end(fd.get());
}

Result<std::string> read_file_utf8(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail(INVALID_UTF8_TEXT);
  return bytes;
}

Status atomic_write_at(int dir_fd, const std::string& name, std::string_view data) {
  const std::string part = name + ".part";
  UniqueFd fd(::openat(dir_fd, part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(last_os_error_text());
  if (auto w = write_fd_all(fd.get(), data); !w) {
    ::unlinkat(dir_fd, part.c_str(), 0);
    return w;
  }
  if (::fsync(fd.get()) != 0) {
    std::string err = last_os_error_text();
    ::unlinkat(dir_fd, part.c_str(), 0);
    return fail(err);
  }
  fd.reset();
  if (::renameat(dir_fd, part.c_str(), dir_fd, name.c_str()) != 0) {
    std::string err = last_os_error_text();
    ::unlinkat(dir_fd, part.c_str(), 0);
    return fail(err);
  }
  ::fsync(dir_fd);  // best effort: make the rename itself durable
  return {};
}

Status atomic_write_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error_text());
  return atomic_write_at(dir.get(), path.filename().string(), data);
}

Status create_file_whole(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error_text());
  const std::string name = path.filename().string();
  const std::string part = name + ".part";
  UniqueFd fd(::openat(dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(last_os_error_text());
  Status written = write_fd_all(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = fail(last_os_error_text());
  fd.reset();
  if (written && ::linkat(dir.get(), part.c_str(), dir.get(), name.c_str(), 0) != 0)
    written = fail(last_os_error_text());
  ::unlinkat(dir.get(), part.c_str(), 0);
  if (written) ::fsync(dir.get());  // best effort: make the new name durable
  return written;
}

std::optional<std::filesystem::path> xdg_user_dir(const char* env, const char* home_relative) {
  const char* v = std::getenv(env);
  if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / home_relative;
  return std::nullopt;
}

Result<std::filesystem::path> private_temp_dir() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const char* base = std::getenv("TMPDIR");
  std::filesystem::path root = (base && *base) ? base : "/tmp";
  std::filesystem::path dir = root / fmt::format("zephyrline-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  // Someone else may have made the name first: trust it only when it is our
  // own real folder.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
  if (st.st_uid != ::getuid()) return fail(os_error_text(EPERM));
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fail(last_os_error_text());
  return dir;
}

Result<TempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix) {
  auto dir = private_temp_dir();
  if (!dir) return fail(dir.error());
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::filesystem::path path = *dir / fmt::format("{}{}_{}_{}{}", prefix, ::getpid(), counter.fetch_add(1),
                                                    stamp & 0xFFFFFF, suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{path, UniqueFd(fd)};
    if (errno != EEXIST) return fail(last_os_error_text());
  }
  return fail(os_error_text(EEXIST));
}

}  // namespace zl
