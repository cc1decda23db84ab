// Install folder and the file commands inside it.
//
// Files are reached from a descriptor of the install folder with
// RESOLVE_BENEATH, so neither ".." nor a symbolic link can lead a read or a
// write outside it.
#include "system/install_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/text.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

std::mutex g_override_mutex;
std::optional<fs::path> g_override;

std::optional<fs::path> override_dir() {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  return g_override;
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" or "C:x" at the head of a path names a drive.
bool has_drive_prefix(std::string_view component) {
  return component.size() >= 2 && component[1] == ':' &&
         ((component[0] >= 'A' && component[0] <= 'Z') || (component[0] >= 'a' && component[0] <= 'z'));
}

Result<std::vector<std::string>> clean_components(std::string_view relative) {
  std::string_view rest = trim_unicode_whitespace(relative);
  while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return fail(RELATIVE_PATH_EMPTY);
  std::vector<std::string> parts;
  size_t i = 0;
  bool first = true;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !is_separator(rest[j])) ++j;
    std::string_view comp = rest.substr(i, j - i);
    if (!comp.empty()) {
      if (first && has_drive_prefix(comp)) return fail(RELATIVE_PATH_INVALID);
      first = false;
      if (comp == "..") return fail(RELATIVE_PATH_INVALID);
      if (comp != ".") parts.emplace_back(comp);
    }
    i = j + 1;
  }
  return parts;
}

// An escape attempt through a link reads as an illegal path, not as an
// OS error about devices.
std::string beneath_error_text() {
  if (errno == EXDEV || errno == ELOOP) return RELATIVE_PATH_INVALID;
  return last_os_error_text();
}

Result<UniqueFd> open_install_dir_fd() {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  UniqueFd fd(::open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(last_os_error_text());
  return fd;
}

std::string join_components(const std::vector<std::string>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out.push_back('/');
    out += parts[i];
  }
  return out;
}

struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The folders of what ships beside the executable, in the install folder and
// the package folder: built-in media, the sensor library, the stand-in
// system tools and the links to the media tools.
std::vector<FileId> shipped_folders(const fs::path& install) {
  std::vector<fs::path> roots = {install};
  if (auto package = resolve_package_dir(); package && *package != install) roots.push_back(*package);
  std::vector<FileId> ids;
  for (const auto& root : roots)
    for (const char* name : {"cache", "HWINFO", "system32", "ffmpeg"})
      if (auto id = file_id(root / "resources" / name)) ids.push_back(*id);
  if (auto builtin = BUILTIN_THEME_DIR().get())
    if (auto id = file_id(*builtin)) ids.push_back(*id);
  return ids;
}

bool is_shipped_folder(int dir_fd, const std::vector<FileId>& shipped) {
  struct stat st {};
  if (::fstat(dir_fd, &st) != 0) return false;
  return std::find(shipped.begin(), shipped.end(), FileId{st.st_dev, st.st_ino}) != shipped.end();
}

}  // namespace

std::string shipped_file_text(std::string_view relative_path) {
  return fmt::format("{}{}", SHIPPED_FILE_PREFIX, relative_path);
}

void set_install_dir_override(std::optional<fs::path> dir) {
  std::lock_guard<std::mutex> lock(g_override_mutex);
  g_override = std::move(dir);
}

Result<fs::path> resolve_package_dir() {
  if (auto dir = override_dir()) return *dir;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_error_text(ec));
  if (!exe.has_parent_path() || exe.parent_path() == exe) return fail(INSTALL_DIR_UNRESOLVED);
  return exe.parent_path();
}

Result<fs::path> install_dir_for_package(const fs::path& package_dir) {
  struct stat st {};
  if (::stat((package_dir / INSTALLED_COPY_MARKER).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return package_dir;
  auto base = xdg_user_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return fail(INSTALL_DIR_UNRESOLVED);
  fs::path dir = *base / USER_DATA_FOLDER_NAME;
  // Private to the user, as the XDG rules ask of the folders they create.
  // A failure is left to the first read or write to report.
  if (::stat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(base->lexically_normal(), ec);
    ::mkdir(dir.c_str(), 0700);
  }
  return dir;
}

Result<fs::path> resolve_install_dir() {
  if (auto dir = override_dir()) return *dir;
  auto package = resolve_package_dir();
  if (!package) return package;
  return install_dir_for_package(*package);
}

Result<fs::path> clean_install_relative_path(std::string_view relative) {
  auto parts = clean_components(relative);
  if (!parts) return fail(parts.error());
  fs::path out;
  for (auto& p : *parts) out /= p;
  return out;
}

Result<fs::path> resolve_install_relative_path(std::string_view relative) {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  auto rel = clean_install_relative_path(relative);
  if (!rel) return fail(rel.error());
  return *dir / *rel;
}

Result<fs::path> builtin_theme_cache_dir() {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  return *dir / "resources" / "cache";
}

Result<fs::path> user_themes_dir() {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  return *dir / "resources" / "user-themes";
}

Result<std::string> get_install_dir() {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  return utf8_lossy(dir->native());
}

Result<std::string> read_install_file(std::string_view relative_path) {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  auto parts = clean_components(relative_path);
  if (!parts) return fail(parts.error());
  // A path of only "." components names the folder itself.
  std::string rel = parts->empty() ? "." : join_components(*parts, parts->size());
  auto base = open_install_dir_fd();
  if (!base) return fail(base.error());
  // One non-blocking open of a regular file: a FIFO or a device planted
  // under the name answers at once instead of holding the caller.
  auto file = open_regular_file_beneath(base->get(), rel);
  if (!file) {
    if (file.error() == NOT_REGULAR_FILE) return fail(NOT_REGULAR_FILE_TEXT);
    errno = file.error();
    return fail(beneath_error_text());
  }
  auto bytes = read_capped(file->fd.get(), INSTALL_FILE_READ_LIMIT);
  if (!bytes) {
    if (bytes.error() == READ_LIMIT_PASSED) return fail(read_limit_text(INSTALL_FILE_READ_LIMIT));
    return fail(os_error_text(bytes.error()));
  }
  if (!is_valid_utf8(*bytes)) return fail(INVALID_UTF8_TEXT);
  return std::move(*bytes);
}

Status write_install_file(std::string_view relative_path, std::string_view contents) {
  auto dir = resolve_install_dir();
  if (!dir) return fail(dir.error());
  auto parts = clean_components(relative_path);
  if (!parts) return fail(parts.error());
  auto base = open_install_dir_fd();
  if (!base) return fail(base.error());
  if (parts->empty()) return fail(os_error_text(EISDIR));
  // What ships with the program is never replaced, nor added to: neither
  // inside its folders nor the executable itself.
  const std::vector<FileId> shipped = shipped_folders(*dir);
  const std::string shown(trim_unicode_whitespace(relative_path));
  // Create every missing folder above the file, one level at a time, each
  // level opened beneath the install folder.
  UniqueFd parent(::dup(base->get()));
  if (!parent) return fail(last_os_error_text());
  for (size_t i = 0; i + 1 < parts->size(); ++i) {
    const std::string& name = (*parts)[i];
    if (is_shipped_folder(parent.get(), shipped)) return fail(shipped_file_text(shown));
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return fail(last_os_error_text());
    UniqueFd next(openat2_beneath(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!next) return fail(beneath_error_text());
    parent = std::move(next);
  }
  const std::string& file_name = parts->back();
  if (is_shipped_folder(parent.get(), shipped)) return fail(shipped_file_text(shown));
  // The final name must not be a folder; a link in its place is replaced,
  // never followed.
  struct stat st {};
  if (::fstatat(parent.get(), file_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
    if (auto exe = file_id("/proc/self/exe"); exe && *exe == FileId{st.st_dev, st.st_ino})
      return fail(shipped_file_text(shown));
  }
  return atomic_write_at(parent.get(), file_name, contents);
}

OnceCell<fs::path>& BUILTIN_THEME_DIR() {
  static auto* cell = new OnceCell<fs::path>();
  return *cell;
}
OnceCell<fs::path>& RESOURCE_DIR() {
  static auto* cell = new OnceCell<fs::path>();
  return *cell;
}
OnceCell<fs::path>& USER_THEMES_DIR() {
  static auto* cell = new OnceCell<fs::path>();
  return *cell;
}

}  // namespace zl
