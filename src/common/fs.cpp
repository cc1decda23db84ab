/*
 * Reads files whole or up to a cap, opens files on condition that they are regular, and replaces
 * or creates files through a temporary in the same folder. A write creates a PartFile, fills its
 * descriptor and then commits it, which flushes the data before the rename gives it its final
 * name. The temporary's name carries the writer's pid, and the cleanup of leftovers reads it back
 * to tell dead writers from live ones. Lower functions answer errno values or the module's own
 * codes; the Status and Result functions turn them into text.
 */
#include "common/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/json.h"

namespace zl {

// Takes ownership of fd. The old descriptor is closed first, so fd must not be the number already
// held.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Reads from the descriptor's current position, not from the start, and leaves closing it to the
// caller.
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

// Answers 0 or the errno. A write may take only part of the data, so the loop drops what was
// accepted and offers the rest; after an error some bytes may already be in the file.
int write_all_errno(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status write_fd_all(int fd, std::string_view data) {
  if (int err = write_all_errno(fd, data)) return fail(os_error_text(err));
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

// Opens path relative to dir_fd and has the kernel refuse a resolution that leaves that folder, be
// it by an absolute path, by \"..\" or by a symbolic link.
int openat2_beneath(int dir_fd, const char* path, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode with EINVAL when nothing is to be created, so mode is passed
  // on only with O_CREAT.
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir_fd, path, &how, sizeof how);
    if (fd < 0 && errno == EINTR) continue;
    return static_cast<int>(fd);
  }
}

namespace {

// Without O_NONBLOCK, opening a FIFO that has no writer would hang before regular_only could
// refuse it.
constexpr int OUTSIDE_OPEN_FLAGS = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW;

// Expects the direct result of an open call, with errno still untouched when raw is negative. The
// type is checked on the open descriptor rather than on the path, so the file judged is the one
// that will be read.
std::expected<OpenedFile, int> regular_only(int raw) {
  if (raw < 0) return std::unexpected(errno);
  OpenedFile file;
  file.fd.reset(raw);
  if (::fstat(raw, &file.st) != 0) return std::unexpected(errno);
  if (!S_ISREG(file.st.st_mode)) return std::unexpected(NOT_REGULAR_FILE);
  return file;
}

}  // namespace

std::expected<OpenedFile, int> open_regular_file(const std::filesystem::path& path, LastLink last_link) {
  if (path.empty()) return std::unexpected(ENOENT);
  // O_NOFOLLOW concerns only the last component; links in the folders before it are followed in
  // both modes.
  const int flags = last_link == LastLink::Follow ? OUTSIDE_OPEN_FLAGS & ~O_NOFOLLOW : OUTSIDE_OPEN_FLAGS;
  return regular_only(::open(path.c_str(), flags));
}

std::expected<OpenedFile, int> open_regular_file_beneath(int dir_fd, const std::string& relative) {
  // The folder bounds every link on the way, the last one included.
  return regular_only(openat2_beneath(dir_fd, relative.c_str(), OUTSIDE_OPEN_FLAGS & ~O_NOFOLLOW));
}

// Compares whole components, so /a/bc is not within /a/b although the text begins alike. A path
// equal to root counts as within. The test is purely lexical: links and \"..\" are not resolved
// here.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (const auto& r : root) {
    if (r.empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != r) return false;
    ++p;
  }
  return true;
}

std::optional<std::filesystem::path> opened_file_path(int fd) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", fd), ec);
  // Descriptors without a path, such as pipes, read as \"pipe:[N]\" here, which is not absolute.
  if (ec || !real.is_absolute()) return std::nullopt;
  return real;
}

std::string read_limit_text(std::uint64_t limit) { return fmt::format("文件超过 {} 字节的上限", limit); }

std::string outside_file_error_text(int code, std::uint64_t limit) {
  if (code == NOT_REGULAR_FILE) return NOT_REGULAR_FILE_TEXT;
  if (code == READ_LIMIT_PASSED) return read_limit_text(limit);
  return os_error_text(code);
}

// Answers at most n bytes, fewer when the file ends first. pread leaves the descriptor's position
// alone. For n = 5000 and full reads, the first block adds 4096 bytes and the second only 904 of
// its own.
std::expected<std::string, int> read_head(int fd, std::size_t n) {
  // Whole blocks at a time: some kernel files refuse reads of other sizes.
  constexpr std::size_t BLOCK = 4096;
  std::string out;
  char buf[BLOCK];
  while (out.size() < n) {
    ssize_t r = ::pread(fd, buf, BLOCK, static_cast<off_t>(out.size()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) break;
    out.append(buf, std::min(static_cast<std::size_t>(r), n - out.size()));
  }
  return out;
}

std::expected<std::string, int> read_capped(int fd, std::uint64_t limit) {
  std::string out;
  // The size a file claims only sizes the first buffer; the limit holds
  // whatever it says.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0)
    out.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Checked before appending, so out never grows past the limit. With a limit of 100, a file of
    // 100 bytes is returned and one of 101 fails.
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return std::unexpected(READ_LIMIT_PASSED);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

namespace {

// Room for the temporary's own additions within NAME_MAX.
constexpr std::size_t PART_NAME_STEM_MAX = 200;
constexpr std::string_view PART_SUFFIX = ".part";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The file system cannot rename without replacing: link and unlink instead.
bool no_noreplace_rename(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

// The folder descriptor is duplicated, so the caller may close its own while the PartFile lives.
// For \"a.txt\" in process 42 the first temporary is \".a.txt.42-0.part\"; O_EXCL makes a taken
// name fail with EEXIST, and the next attempt uses the next count.
std::expected<PartFile, int> PartFile::create_at(int dir_fd, std::string_view name, mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  PartFile file;
  file.dir_.reset(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!file.dir_) return std::unexpected(errno);
  const std::string_view stem = name.substr(0, PART_NAME_STEM_MAX);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = fmt::format(".{}.{}-{}{}", stem, ::getpid(), counter.fetch_add(1), PART_SUFFIX);
    int fd =
        ::openat(file.dir_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file.fd_.reset(fd);
      file.temp_name_ = std::move(temp);
      return file;
    }
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

std::expected<PartFile, int> PartFile::create(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(errno);
  auto file = create_at(dir.get(), path.filename().native(), mode);
  if (file) file->folder_ = std::move(folder);
  return file;
}

// The source is marked done, so its discard() can no longer unlink the temporary that now belongs
// to this object.
PartFile::PartFile(PartFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      folder_(std::move(other.folder_)),
      temp_name_(std::move(other.temp_name_)),
      finished_(other.finished_),
      done_(std::exchange(other.done_, true)) {}

// Flushes the data before any rename, since otherwise a crash could leave the final name on
// incomplete content. A repeated call answers 0, which lets commit_new be tried again after
// EEXIST.
int PartFile::finish() {
  if (finished_) return 0;
  finished_ = true;
  int err = ::fsync(fd_.get()) != 0 ? errno : 0;
  fd_.reset();
  return err;
}

// Replaces an existing target in one step, so readers see the old file or the new one. The object
// is spent afterwards, on failure too: a further commit answers EINVAL.
int PartFile::commit(std::string_view name) {
  if (done_) return EINVAL;
  const std::string target(name);
  int err = finish();
  if (err == 0 && ::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    discard();
    return err;
  }
  done_ = true;
  ::fsync(dir_.get());  // best effort: make the rename itself durable
  return 0;
}

int PartFile::commit_new(std::string_view name) {
  if (done_) return EINVAL;
  const std::string target(name);
  int err = finish();
  if (err == 0 &&
      ::renameat2(dir_.get(), temp_name_.c_str(), dir_.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
    err = errno;
    if (no_noreplace_rename(err)) {
      // linkat also fails with EEXIST when the target exists, so the fallback still never replaces
      // a file. The temporary name is removed only once the link is there.
      err = ::linkat(dir_.get(), temp_name_.c_str(), dir_.get(), target.c_str(), 0) == 0 ? 0 : errno;
      if (err == 0) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    }
  }
  // A taken name keeps the temporary and leaves done_ false, so the caller can commit the same
  // data under another name.
  if (err == EEXIST) return err;
  if (err != 0) {
    discard();
    return err;
  }
  done_ = true;
  ::fsync(dir_.get());
  return 0;
}

void PartFile::discard() {
  fd_.reset();
  if (done_) return;
  // After a successful commit this point is not reached: the temporary name is no longer this
  // object's to unlink.
  done_ = true;
  if (dir_ && !temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

// Undoes the naming in PartFile::create_at. \".a.txt.42-7.part\" loses its suffix, the last dot
// splits off \"42-7\", and the digits before the dash give pid 42. The stem may hold dots itself,
// hence the search from the end.
std::optional<pid_t> part_file_writer(std::string_view name) {
  if (!name.starts_with('.') || !name.ends_with(PART_SUFFIX)) return std::nullopt;
  name.remove_suffix(PART_SUFFIX.size());
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;  // ".<stem>." with a stem
  const std::string_view tag = name.substr(dot + 1);
  const auto dash = tag.find('-');
  if (dash == std::string_view::npos || !all_digits(tag.substr(0, dash)) || !all_digits(tag.substr(dash + 1)))
    return std::nullopt;
  pid_t pid = 0;
  const std::string_view digits = tag.substr(0, dash);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // Digits too large for pid_t fail here. Zero is refused because kill(0, ...) addresses the
  // caller's whole process group, not one process.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::size_t remove_abandoned_part_files(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  // closedir closes the descriptor the stream was made from, while dir is still needed for the
  // unlinkat calls below.
  int listing = ::dup(dir.get());
  DIR* stream = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!stream) {
    if (listing >= 0) ::close(listing);
    return 0;
  }
  // Names are gathered first and unlinked after the listing is closed, so the folder does not
  // change under readdir by our own hand.
  std::vector<std::string> abandoned;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    auto writer = part_file_writer(name);
    if (!writer || *writer == ::getpid()) continue;
    // Still running (or someone else's process): its write may be under way.
    if (::kill(*writer, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    abandoned.emplace_back(name);
  }
  ::closedir(stream);
  std::size_t removed = 0;
  for (const auto& name : abandoned)
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  return removed;
}

Status atomic_write_at(int dir_fd, const std::string& name, std::string_view data, mode_t mode) {
  auto file = PartFile::create_at(dir_fd, name, mode);
  if (!file) return fail(os_error_text(file.error()));
  if (auto w = write_fd_all(file->fd(), data); !w) return w;  // the temporary goes with file
  if (int err = file->commit(name)) return fail(os_error_text(err));
  return {};
}

Status atomic_write_file(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(last_os_error_text());
  return atomic_write_at(dir.get(), path.filename().string(), data, mode);
}

// Copies from the start of src, whatever its position, to the current position of dst. Answers 0
// or an errno, with dst possibly part written.
int copy_fd_contents(int src, int dst) {
  constexpr std::size_t CHUNK = 8 << 20;
  // Shared by both loops: if the kernel copy gives up after 8 MiB, the plain reads go on from
  // there, and dst's own position has advanced by the same amount.
  loff_t offset = 0;
  // In the kernel where it can (no copy through this process, and a clone
  // on file systems that share extents); plain reads where it cannot.
  for (;;) {
    ssize_t n = ::copy_file_range(src, &offset, dst, nullptr, CHUNK, 0);
    if (n > 0) continue;
    // Zero bytes at offset 0 may mean an empty file or a kernel file that reports no size; the
    // plain read below tells them apart.
    if (n == 0 && offset > 0) return 0;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF)
      return errno;
    break;  // not here, or a file that claims no size: read it plainly
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::pread(src, buf.data(), buf.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t put = 0; put < n;) {
      ssize_t w = ::write(dst, buf.data() + put, static_cast<size_t>(n - put));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      put += w;
    }
    offset += n;
  }
}

// The target takes its permissions from mode, less the umask, not from the source. An existing
// target is replaced only after the whole copy succeeded.
int copy_whole_file(const std::filesystem::path& from, const std::filesystem::path& to, mode_t mode) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return errno;
  auto file = PartFile::create(to, mode);
  if (!file) return file.error();
  if (int err = copy_fd_contents(src.get(), file->fd())) return err;
  return file->commit(to.filename().native());
}

// Unlike atomic_write_file, this fails with the EEXIST text when path already exists.
Status create_file_whole(const std::filesystem::path& path, std::string_view data) {
  auto file = PartFile::create(path);
  if (!file) return fail(os_error_text(file.error()));
  if (auto w = write_fd_all(file->fd(), data); !w) return w;
  if (int err = file->commit_new(path.filename().native())) return fail(os_error_text(err));
  return {};
}

// A variable that is unset, empty or relative is ignored and the folder under HOME is used;
// nullopt when HOME is not absolute either.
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
  // Takes group and other permissions away from a folder that already existed: 0755 & 077 is 055,
  // so it is set to 0700, while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return fail(last_os_error_text());
  return dir;
}

Result<TempFile> create_private_temp_file(std::string_view prefix, std::string_view suffix) {
  auto dir = private_temp_dir();
  if (!dir) return fail(dir.error());
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The pid and counter keep names apart among running processes; the low 24 bits of the clock
    // help when a later run repeats both. O_EXCL settles what still collides.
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
