// Install folder: where the executable lives, the folders under it, and the
// commands that read and write files inside it.
#pragma once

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

// The folder that holds the running executable, resolved afresh each call.
Result<std::filesystem::path> resolve_install_dir();

// Tests and the browser harness run the back end against a folder of their
// own; empty restores the executable's folder.
void set_install_dir_override(std::optional<std::filesystem::path> dir);

// Cleans a caller's relative path into plain components.
Result<std::filesystem::path> clean_install_relative_path(std::string_view relative);
// The install folder joined with the cleaned relative path.
Result<std::filesystem::path> resolve_install_relative_path(std::string_view relative);

Result<std::filesystem::path> builtin_theme_cache_dir();
Result<std::filesystem::path> user_themes_dir();

// Commands.
Result<std::string> get_install_dir();
Result<std::string> read_install_file(std::string_view relative_path);
Status write_install_file(std::string_view relative_path, std::string_view contents);

// Folders stored once by the set-up hook.
OnceCell<std::filesystem::path>& BUILTIN_THEME_DIR();
OnceCell<std::filesystem::path>& RESOURCE_DIR();
OnceCell<std::filesystem::path>& USER_THEMES_DIR();

}  // namespace zl
