// Theme media files: the user-themes folder (probe, remember), user theme
// names, media kinds, and the commands for single theme files (import,
// delete, kind, write, scramble for bundling, read and resolve).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/fs.h"
#include "media/theme_asset_crypto.h"

namespace zl {

inline constexpr const char* NO_WRITE_PERMISSION = "NO_WRITE_PERMISSION";
inline constexpr const char* ILLEGAL_THEME_NAME_TEXT = "非法主题文件名";
inline constexpr const char* WRITE_PROBE_FILE = ".write_probe";

// ---- the user-themes folder ----

// Creates the folder and proves it writable; answers it.
Result<std::filesystem::path> probe_dir_writable();
// USER_THEMES_DIR, probed and filled first when empty.
Result<std::filesystem::path> user_themes_dir_checked();
// Fills USER_THEMES_DIR when it is still empty.
void remember_user_themes_dir(std::filesystem::path dir);
// "NO_WRITE_PERMISSION" for a permission error, else
// "主题目录不可用（{}）" with the short description of the error's kind.
std::string theme_dir_error_text(int os_error);

// ---- user theme names ----

// Milliseconds since 1970 (0 before it).
std::uint64_t unix_millis_now();
// "user-{ms}.qz" with the current time.
std::string user_asset_file_name();

// Stores a new user theme file "user-{ms}.{ext}" in dir, ms counting from
// first_millis: fill(fd) writes it under a temporary name (0 or an errno),
// and it takes the first free name only once whole. A name taken already
// (two imports in one millisecond) moves on to the next millisecond instead
// of replacing the other file; a killed or failed import leaves no file
// under a user name. Answers the name.
Result<std::string> store_new_user_theme_file(const std::filesystem::path& dir, std::string_view ext,
                                              std::uint64_t first_millis,
                                              const std::function<int(int fd)>& fill);
// Stores bytes as a new user theme file in the user-themes folder (for
// example a pack's scrambled media with ext "qz"); answers its name. On a
// failed write nothing is left behind.
Result<std::string> write_new_user_theme_file(std::string_view ext, std::string_view bytes);

// Exactly as given: at least 5 bytes, beginning "user-".
bool is_user_theme_name(std::string_view name);
// A user theme name must stay a single name inside the user-themes folder:
// no "/", "\", ".." or NUL; else "非法主题文件名".
Status check_user_theme_name(std::string_view name);
// Trimmed and ASCII-lower-cased: at least 5 bytes, "user-" ... ".qz".
bool is_scrambled_user_name(std::string_view name);

// A theme file found and opened once: what was judged is what is read.
struct OpenedThemeFile {
  std::filesystem::path path;
  OpenedFile file;
};

// An existing user theme file, opened inside the user-themes folder: no link
// or ".." leads out of it, and nothing but a regular file is answered.
Result<OpenedThemeFile> open_user_theme_file(std::string_view name);
// Plain bytes of an opened user theme file (descrambled when named or marked
// so), at most THEME_MEDIA_READ_LIMIT of them.
Result<std::string> read_theme_pack_file(std::string_view name, const OpenedFile& file);

// ---- media kinds ----

// ".PNG", "..png", " png" -> "png"; png, jpg, jpeg, gif, mp4 only.
Result<std::string> normalize_media_ext(std::string_view ext);
bool media_bytes_match_ext(std::string_view bytes, std::string_view ext);
// png, jpg, gif or mp4 by the leading bytes, in that order.
std::optional<std::string> sniff_media_ext(std::string_view bytes);
// What a theme file may hold, told by its first bytes: a PNG, JPEG, GIF or
// MP4, or the scrambled container. Whatever else a name or path leads to is
// no theme, whatever its name says.
bool is_theme_medium(std::string_view head);

// ---- commands ----

Result<std::string> tft_import_theme_asset(std::string_view source_path);
Status tft_delete_theme_asset(std::string_view file_name);
Result<std::string> tft_theme_media_ext(std::string_view file_name);
// Writes the preview picture of a pack this process has just exported, and
// nothing else: the page can not make it write anywhere it likes.
Status tft_write_file_bytes(std::string_view dest_path, std::string_view bytes);
// Called by the pack export once its file is written: its preview may follow.
void note_exported_pack(const std::filesystem::path& pack_path);
inline constexpr const char* WRITE_ONLY_PACK_PREVIEW_TEXT = "只能写入刚导出的主题包旁的预览图";
// Scrambles an MP4 into the built-in folder as a new built-in clip; a file
// of that name, there or among the built-ins found at start, is never
// replaced.
Result<std::string> tft_encrypt_theme_asset_for_bundle(std::string_view source_path,
                                                       std::string_view dest_file_name);
inline constexpr const char* BUNDLE_SOURCE_NOT_MP4_TEXT = "源文件不是 MP4 视频";
inline constexpr const char* BUNDLE_TARGET_EXISTS_PREFIX = "内置主题已存在，不会覆盖: ";
// Plain bytes of a theme file, user or built-in.
Result<std::string> tft_read_theme_asset_bytes(std::string_view file_name);
// Path of a file that holds the theme; with materialize (absent = true) a
// plain copy for scrambled clips and user files.
Result<std::string> tft_resolve_theme_asset_path(std::string_view file_name, std::optional<bool> materialize);

// Deletes with up to 8 attempts, waiting 80, 120, ... 320 ms between them;
// the clock and unlink are seams for tests.
Status remove_theme_file_with_retries(const std::filesystem::path& path, Clock& clock,
                                      const std::function<int(const char*)>& unlink_fn);

// Where tft_encrypt_theme_asset_for_bundle writes: the source tree's
// resources/cache in development builds, else the installed built-in folder.
Result<std::filesystem::path> bundle_output_dir();

}  // namespace zl
