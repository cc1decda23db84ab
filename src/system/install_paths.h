// Install folder: where the application keeps its files, the folders under
// it, and the commands that read and write files inside it; and the package
// folder, where the executable lives with what ships beside it.
//
// Run from a build tree, both are the executable's folder. An installed copy
// (marked by INSTALLED_COPY_MARKER beside the executable) lives in a folder
// the user may not write to, so its install folder is the user's data folder
// ($XDG_DATA_HOME/zephyrline, else ~/.local/share/zephyrline) while what
// ships is still read from the package folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/once_cell.h"

namespace zl {

inline constexpr const char* INSTALL_DIR_UNRESOLVED = "无法解析安装目录";
inline constexpr const char* RELATIVE_PATH_EMPTY = "路径不能为空";
inline constexpr const char* RELATIVE_PATH_INVALID = "非法相对路径";

// read_install_file answers text files of at most this many bytes (what
// write_install_file can write is far below it).
inline constexpr std::uint64_t INSTALL_FILE_READ_LIMIT = 16ull << 20;

inline constexpr const char* INSTALLED_COPY_MARKER = "installed-copy";
inline constexpr const char* USER_DATA_FOLDER_NAME = "zephyrline";

// The folder that holds the running executable, resolved afresh each call.
Result<std::filesystem::path> resolve_package_dir();
// The install folder, resolved afresh each call (the user's data folder is
// created when missing).
Result<std::filesystem::path> resolve_install_dir();
// The install folder that goes with a package folder.
Result<std::filesystem::path> install_dir_for_package(const std::filesystem::path& package_dir);

// Tests and the browser harness run the back end against a folder of their
// own, which stands for both folders; empty restores the executable's.
void set_install_dir_override(std::optional<std::filesystem::path> dir);

// Cleans a caller's relative path into plain components.
Result<std::filesystem::path> clean_install_relative_path(std::string_view relative);
// The install folder joined with the cleaned relative path.
Result<std::filesystem::path> resolve_install_relative_path(std::string_view relative);

Result<std::filesystem::path> builtin_theme_cache_dir();
Result<std::filesystem::path> user_themes_dir();

// write_install_file refuses what ships with the program (built-in media,
// the sensor library, the stand-in system tools, the links to the media
// tools, the executable): SHIPPED_FILE_PREFIX and the relative path.
inline constexpr const char* SHIPPED_FILE_PREFIX = "不能改写随程序提供的文件: ";
std::string shipped_file_text(std::string_view relative_path);

// Commands.
Result<std::string> get_install_dir();
Result<std::string> read_install_file(std::string_view relative_path);
Status write_install_file(std::string_view relative_path, std::string_view contents);

// Folders stored once by the set-up hook.
OnceCell<std::filesystem::path>& BUILTIN_THEME_DIR();
OnceCell<std::filesystem::path>& RESOURCE_DIR();
OnceCell<std::filesystem::path>& USER_THEMES_DIR();

}  // namespace zl
