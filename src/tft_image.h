// Picture side of TFT streaming. For now: the theme asset file search, which
// turns a theme file name from the front end into the file that holds it.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

inline constexpr const char* THEME_ASSET_NOT_FOUND_PREFIX = "找不到主题图像: ";

// Appends folder/<stem>.qz (only for a name ending ".mp4", any case) and
// then folder/<name>: a built-in clip is stored scrambled as ".qz".
void theme_asset_name_candidates(std::vector<std::filesystem::path>& out, std::filesystem::path folder,
                                 std::string_view file_name);

// Whether this build also searches the developer's source tree and the
// resources/cache folders above the working directory (ZL_DEV_SEARCH).
bool theme_dev_search_enabled();

// The folders searched for built-in theme files, in order; the development
// folders only when dev_search.
std::vector<std::filesystem::path> theme_asset_search_dirs(bool dev_search = theme_dev_search_enabled());

// The development source images folder (front-end assets in the source tree).
std::filesystem::path dev_source_images_dir();

// A theme file name, path or "file:" URL to the file that holds it.
Result<std::filesystem::path> resolve_theme_asset_file(std::string_view name);

}  // namespace zl
