#include "media/tft_theme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/guarded.h"
#include "common/json.h"
#include "common/media_signature.h"
#include "common/text.h"
#include "media/theme_asset_crypto.h"
#include "system/install_paths.h"
#include "tft/tft_image.h"

#ifndef ZL_DEV_SEARCH
#define ZL_DEV_SEARCH 0
#endif

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr const char* IMPORT_SOURCE_MISSING = "所选文件不存在或不可读";
constexpr const char* IMPORT_CONTENT_UNSUPPORTED =
    "文件内容不是支持的图片或视频（支持 png/jpg/jpeg/gif/mp4）";
// Collisions beyond this many milliseconds ahead mean something else is
// wrong with the folder.
constexpr int MAX_NAME_ATTEMPTS = 1000;

bool is_plain_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The short description of an error's kind, in the words the front end has
// always shown.
const char* error_kind_text(int e) {
  switch (e) {
    case ENOENT:
      return "entity not found";
    case EEXIST:
      return "entity already exists";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case ENOTEMPTY:
      return "directory not empty";
    case EROFS:
      return "read-only filesystem or storage medium";
    case ENOSPC:
      return "no storage space";
    case EDQUOT:
      return "filesystem quota exceeded";
    case EFBIG:
      return "file too large";
    case ENAMETOOLONG:
      return "invalid filename";
    case ELOOP:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case EBUSY:
      return "resource busy";
    case ETXTBSY:
      return "executable file is busy";
    case EXDEV:
      return "cross-device link or rename";
    case EINVAL:
      return "invalid input parameter";
    case EINTR:
      return "operation interrupted";
    case ENOMEM:
      return "out of memory";
    case EMLINK:
      return "too many links";
    case ESTALE:
      return "stale network file handle";
    case ETIMEDOUT:
      return "timed out";
    case EAGAIN:
      return "operation would block";
    case ENOSYS:
      return "unsupported";
    default:
      return "uncategorized error";
  }
}

// The extension spellings that belong to one sniffed kind.
bool ext_fits_kind(std::string_view lower_ext, std::string_view kind) {
  if (kind == "jpg") return lower_ext == "jpg" || lower_ext == "jpeg";
  return lower_ext == kind;
}

bool is_media_ext(std::string_view e) {
  return e == "png" || e == "jpg" || e == "jpeg" || e == "gif" || e == "mp4";
}

std::string path_text(const fs::path& p) { return utf8_lossy(p.native()); }

}  // namespace

// ---- the user-themes folder ----

std::string theme_dir_error_text(int os_error) {
  if (os_error == EACCES || os_error == EPERM) return NO_WRITE_PERMISSION;
  return fmt::format("主题目录不可用（{}）", error_kind_text(os_error));
}

Result<fs::path> probe_dir_writable() {
  auto dir = user_themes_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(theme_dir_error_text(ec.value()));
  fs::path probe = *dir / WRITE_PROBE_FILE;
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(theme_dir_error_text(errno));
  if (int err = write_all_errno(fd.get(), "ok")) {
    fd.reset();
    ::unlink(probe.c_str());
    return fail(theme_dir_error_text(err));
  }
  fd.reset();
  ::unlink(probe.c_str());
  return *dir;
}

void remember_user_themes_dir(fs::path dir) { USER_THEMES_DIR().set(std::move(dir)); }

Result<fs::path> user_themes_dir_checked() {
  if (auto held = USER_THEMES_DIR().get()) return *held;
  auto probed = probe_dir_writable();
  if (!probed) return fail(probed.error());
  remember_user_themes_dir(*probed);
  if (auto held = USER_THEMES_DIR().get()) return *held;
  return fail(NO_WRITE_PERMISSION);
}

// ---- user theme names ----

std::uint64_t unix_millis_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string user_asset_file_name() { return fmt::format("user-{}.qz", unix_millis_now()); }

Result<std::string> store_new_user_theme_file(const fs::path& dir, std::string_view ext,
                                              std::uint64_t first_millis,
                                              const std::function<int(int fd)>& fill) {
  auto name_at = [&](int i) {
    return fmt::format("user-{}.{}", first_millis + static_cast<std::uint64_t>(i), ext);
  };
  auto file = PartFile::create(dir / name_at(0));
  if (!file) return fail(theme_dir_error_text(file.error()));
  if (int err = fill(file->fd())) return fail(theme_dir_error_text(err));
  for (int i = 0; i < MAX_NAME_ATTEMPTS; ++i) {
    std::string name = name_at(i);
    const int err = file->commit_new(name);
    if (err == 0) return name;
    if (err != EEXIST) return fail(theme_dir_error_text(err));
  }
  return fail(theme_dir_error_text(EEXIST));
}

Result<std::string> write_new_user_theme_file(std::string_view ext, std::string_view bytes) {
  auto dir = user_themes_dir_checked();
  if (!dir) return fail(dir.error());
  return store_new_user_theme_file(*dir, ext, unix_millis_now(),
                                   [&](int fd) { return write_all_errno(fd, bytes); });
}

bool is_user_theme_name(std::string_view name) { return name.size() >= 5 && name.starts_with("user-"); }

Status check_user_theme_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos)
    return fail(ILLEGAL_THEME_NAME_TEXT);
  return {};
}

bool is_scrambled_user_name(std::string_view name) {
  std::string lower = ascii_lower(trim_unicode_whitespace(name));
  return lower.size() >= 5 && lower.starts_with("user-") && lower.ends_with(".qz");
}

namespace {

// A name opened inside its folder; the errno of the failure.
std::expected<OpenedFile, int> open_in_folder(const fs::path& dir, std::string_view name) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(errno);
  return open_regular_file_beneath(folder.get(), std::string(name));
}

}  // namespace

Result<OpenedThemeFile> open_user_theme_file(std::string_view name) {
  if (!is_user_theme_name(name)) return fail(fmt::format("非用户主题文件: {}", name));
  // "user-../../x" must not climb out of the folder.
  if (auto ok = check_user_theme_name(name); !ok) return fail(ok.error());
  auto dir = user_themes_dir_checked();
  if (!dir) return fail(dir.error());
  // A link planted in the folder leads nowhere outside it.
  if (auto file = open_in_folder(*dir, name))
    return OpenedThemeFile{*dir / std::string(name), std::move(*file)};
  return fail(fmt::format("找不到用户主题: {}", name));
}

Result<std::string> read_theme_pack_file(std::string_view name, const OpenedFile& file) {
  auto bytes = read_capped(file.fd.get(), THEME_MEDIA_READ_LIMIT);
  if (!bytes)
    return fail(
        fmt::format("读取主题素材失败: {}", outside_file_error_text(bytes.error(), THEME_MEDIA_READ_LIMIT)));
  if (is_scrambled_user_name(name) || has_scramble_magic(*bytes)) return decode_scrambled_asset(*bytes);
  return std::move(*bytes);
}

// ---- media kinds ----

Result<std::string> normalize_media_ext(std::string_view ext) {
  std::string_view t = trim_unicode_whitespace(ext);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  std::string lower = ascii_lower(t);
  if (is_media_ext(lower)) return lower;
  return fail(fmt::format("不支持的素材格式: .{}", t));
}

bool media_bytes_match_ext(std::string_view b, std::string_view ext) {
  return media_signature_matches(b, ext);
}

std::optional<std::string> sniff_media_ext(std::string_view bytes) {
  if (auto kind = media_signature_kind(bytes)) return std::string(*kind);
  return std::nullopt;
}

bool is_theme_medium(std::string_view head) {
  return media_signature_kind(head).has_value() || has_scramble_magic(head);
}

// ---- commands ----

Result<std::string> tft_import_theme_asset(std::string_view source_path) {
  std::string source(trim_unicode_whitespace(source_path));
  // One descriptor for the sniff and the copy: what was checked is what is
  // stored. Non-blocking, so a FIFO given as the source cannot hang us.
  auto opened = open_regular_file(source, LastLink::Follow);
  if (!opened) return fail(IMPORT_SOURCE_MISSING);
  const UniqueFd& src = opened->fd;

  auto probed = probe_dir_writable();
  if (!probed) return fail(probed.error());
  remember_user_themes_dir(*probed);

  auto ext = path_extension(source);
  if (!ext || !is_valid_utf8(*ext)) return fail("无法识别文件扩展名");
  const std::string lower_ext = ascii_lower(*ext);
  if (!is_media_ext(lower_ext))
    return fail(fmt::format("不支持的格式: .{}（支持 png/jpg/jpeg/gif/mp4）", lower_ext));

  // The stored kind comes from the content; the source's extension is kept
  // only when it names that kind (clip.JPEG stays jpeg, PNG bytes in X.gif
  // become .png), so the name never lies about what the file holds.
  auto head = read_head(src.get(), MEDIA_SIGNATURE_BYTES);
  if (!head) return fail(IMPORT_SOURCE_MISSING);
  auto kind = sniff_media_ext(*head);
  if (!kind) return fail(IMPORT_CONTENT_UNSUPPORTED);
  const std::string stored_ext = ext_fits_kind(lower_ext, *kind) ? lower_ext : *kind;

  auto dir = user_themes_dir_checked();
  if (!dir) return fail(dir.error());
  return store_new_user_theme_file(*dir, stored_ext, unix_millis_now(),
                                   [&](int fd) { return copy_fd_contents(src.get(), fd); });
}

Status remove_theme_file_with_retries(const fs::path& path, Clock& clock,
                                      const std::function<int(const char*)>& unlink_fn) {
  constexpr int ATTEMPTS = 8;
  int last_error = 0;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    if (unlink_fn(path.c_str()) == 0) return {};
    last_error = errno;
    // Someone else removed it meanwhile: the wish is fulfilled.
    if (!is_plain_regular_file(path)) return {};
    if (attempt < ATTEMPTS) clock.sleep_for(std::chrono::milliseconds(80 + 40 * (attempt - 1)));
  }
  return fail(theme_dir_error_text(last_error));
}

Status tft_delete_theme_asset(std::string_view file_name) {
  std::string_view name = trim_unicode_whitespace(file_name);
  if (!is_user_theme_name(name)) return fail("只能删除用户导入的主题");
  if (auto ok = check_user_theme_name(name); !ok) return ok;
  auto dir = user_themes_dir();
  if (!dir) return fail(dir.error());
  fs::path path = *dir / std::string(name);
  if (!is_plain_regular_file(path)) return {};
  return remove_theme_file_with_retries(path, real_clock(), [](const char* p) { return ::unlink(p); });
}

Result<std::string> tft_theme_media_ext(std::string_view file_name) {
  std::string_view name = trim_unicode_whitespace(file_name);
  if (is_scrambled_user_name(name)) {
    auto inner_ext = path_extension(name.substr(0, name.size() - 3));
    if (inner_ext && is_valid_utf8(*inner_ext))
      if (auto normalized = normalize_media_ext(*inner_ext)) return normalized;
    if (auto ok = check_user_theme_name(name); !ok) return fail(ok.error());
    auto dir = user_themes_dir();
    if (!dir) return fail(dir.error());
    auto file = open_in_folder(*dir, name);
    if (!file) return fail(fmt::format("读取主题素材失败: {}", outside_file_error_text(file.error())));
    // The kind is told by the first plain bytes: the container's head
    // suffices, and a FIFO or a huge file planted under the name costs
    // nothing.
    auto head = read_head(file->fd.get(), ASSET_SCRAMBLE_HEADER_LEN + MEDIA_SIGNATURE_BYTES);
    if (!head) return fail(fmt::format("读取主题素材失败: {}", outside_file_error_text(head.error())));
    auto plain = decode_scrambled_asset(*head);
    if (!plain) return fail(plain.error());
    if (auto kind = sniff_media_ext(*plain)) return *kind;
    return fail("无法识别加密主题素材类型");
  }
  auto ext = path_extension(name);
  if (!ext || !is_valid_utf8(*ext)) return fail("无法识别主题素材扩展名");
  return normalize_media_ext(*ext);
}

namespace {

// The packs written by this process, newest last; a handful is plenty.
constexpr std::size_t EXPORTED_PACKS_KEPT = 16;

Guarded<std::vector<std::string>>& exported_packs() {
  static auto* packs = new Guarded<std::vector<std::string>>();
  return *packs;
}

// "<pack without .qz>.jpg", as the page names the preview of a pack.
std::string preview_path_of(std::string pack) {
  if (pack.size() >= 3) {
    std::string tail = pack.substr(pack.size() - 3);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".qz") pack.resize(pack.size() - 3);
  }
  return pack + ".jpg";
}

bool is_exported_pack_preview(const std::string& dest) {
  auto allowed = exported_packs().with([&](std::vector<std::string>& packs) {
    for (const auto& p : packs)
      if (preview_path_of(p) == dest) return true;
    return false;
  });
  return allowed && *allowed;
}

}  // namespace

void note_exported_pack(const fs::path& pack_path) {
  (void)exported_packs().with([&](std::vector<std::string>& packs) {
    std::erase(packs, pack_path.string());
    packs.push_back(pack_path.string());
    if (packs.size() > EXPORTED_PACKS_KEPT) packs.erase(packs.begin());
  });
}

Status tft_write_file_bytes(std::string_view dest_path, std::string_view bytes) {
  std::string_view trimmed = trim_unicode_whitespace(dest_path);
  if (trimmed.empty()) return fail("目标路径为空");
  if (!is_exported_pack_preview(std::string(trimmed))) return fail(WRITE_ONLY_PACK_PREVIEW_TEXT);
  // Beside the pack, in the folder the user chose: none is made.
  fs::path dest{std::string(trimmed)};
  // Replaced whole: a failed write leaves the old file as it was.
  if (auto w = atomic_write_file(dest, bytes); !w) return fail(fmt::format("写入文件失败: {}", w.error()));
  return {};
}

Result<fs::path> bundle_output_dir() {
#if ZL_DEV_SEARCH
  return fs::path(ZL_DEV_SOURCE_DIR) / "resources" / "cache";
#else
  return builtin_theme_cache_dir();
#endif
}

Result<std::string> tft_encrypt_theme_asset_for_bundle(std::string_view source_path,
                                                       std::string_view dest_file_name) {
  std::string_view dest = trim_unicode_whitespace(dest_file_name);
  constexpr const char* BAD_NAME = "目标文件名须为内置主题格式，如 1.mp4";
  if (dest.size() < 4 || ascii_lower(dest.substr(dest.size() - 4)) != ".mp4") return fail(BAD_NAME);
  std::string_view number = dest.substr(0, dest.size() - 4);
  bool has_digit = false;
  for (char c : number) {
    if (c >= '0' && c <= '9')
      has_digit = true;
    else if (c != '.')
      return fail(BAD_NAME);
  }
  // ".mp4" alone would make the hidden file ".qz".
  if (!has_digit) return fail(BAD_NAME);

  std::string source(trim_unicode_whitespace(source_path));
  // One descriptor for the check and the read: what was checked is what is
  // scrambled. Non-blocking, so a FIFO given as the source cannot hang us.
  auto src = open_regular_file(source, LastLink::Follow);
  if (!src) return fail("源文件不存在或不可读");
  // A built-in N.mp4 is played as a clip: any other content, a picture or a
  // container scrambled already, would only ever show as a broken theme. Told
  // by the first bytes, before anything else is read.
  auto head = read_head(src->fd.get(), MEDIA_SIGNATURE_BYTES);
  if (!head) return fail(fmt::format("读取源文件失败: {}", os_error_text(head.error())));
  if (sniff_media_ext(*head) != "mp4") return fail(BUNDLE_SOURCE_NOT_MP4_TEXT);

  std::string_view base = dest.ends_with(".mp4") ? dest.substr(0, dest.size() - 4) : dest;
  std::string out_name = fmt::format("{}.qz", base);
  auto dir = bundle_output_dir();
  if (!dir) return fail(fmt::format("创建 cache 目录失败: {}", dir.error()));
  fs::path out = *dir / out_name;
  // The built-in themes that ship are never replaced, here or in the
  // built-in folder the program found at start.
  std::vector<fs::path> taken = {out};
  if (auto builtin = BUILTIN_THEME_DIR().get()) taken.push_back(*builtin / out_name);
  auto exists_text = [](const fs::path& p) {
    return fmt::format("{}{}", BUNDLE_TARGET_EXISTS_PREFIX, path_text(p));
  };
  for (const auto& p : taken) {
    struct stat existing {};
    if (::lstat(p.c_str(), &existing) == 0) return fail(exists_text(p));
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(fmt::format("创建 cache 目录失败: {}", os_error_text(ec)));
  // Scrambled a piece at a time into a temporary that takes the name only
  // when whole and only when the name is still free.
  auto file = PartFile::create(out);
  if (!file) return fail(fmt::format("写入加密主题失败: {}", os_error_text(file.error())));
  ScrambledCopy how;
  how.limit = THEME_MEDIA_READ_LIMIT;
  bool reading = false;
  int err = write_all_errno(file->fd(), scramble_header());
  if (err == 0) err = copy_scrambled(src->fd.get(), file->fd(), how, &reading);
  if (err && reading)
    return fail(fmt::format("读取源文件失败: {}", outside_file_error_text(err, THEME_MEDIA_READ_LIMIT)));
  if (err) return fail(fmt::format("写入加密主题失败: {}", os_error_text(err)));
  if (int err = file->commit_new(out_name)) {
    if (err == EEXIST) return fail(exists_text(out));
    return fail(fmt::format("写入加密主题失败: {}", os_error_text(err)));
  }
  return path_text(out);
}

Result<std::string> tft_read_theme_asset_bytes(std::string_view file_name) {
  // Found, judged and read through one descriptor.
  if (is_user_theme_name(file_name)) {
    auto user = open_user_theme_file(file_name);
    if (!user) return fail(user.error());
    return read_theme_pack_file(file_name, user->file);
  }
  auto found = open_theme_medium_file(file_name);
  if (!found) return fail(found.error());
  return read_theme_asset_plain(found->path, found->file, file_name);
}

Result<std::string> tft_resolve_theme_asset_path(std::string_view file_name,
                                                 std::optional<bool> materialize) {
  const bool plain_copy = materialize.value_or(true);
  const bool user = is_user_theme_name(file_name);
  auto found = user ? open_user_theme_file(file_name) : open_theme_medium_file(file_name);
  if (!found) return fail(found.error());
  const bool copy_wanted =
      plain_copy && (user ? is_scrambled_user_name(file_name) : ascii_lower(file_name).ends_with(".mp4"));
  if (copy_wanted) {
    auto copy = materialize_theme_asset(found->path, found->file, file_name);
    if (!copy) return fail(copy.error());
    return path_text(*copy);
  }
  return path_text(found->path);
}

}  // namespace zl
