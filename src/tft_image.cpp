#include "tft_image.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/text.h"
#include "lib.h"
#include "tft_theme.h"
#include "theme_asset_crypto.h"

#ifndef ZL_DEV_SEARCH
#define ZL_DEV_SEARCH 0
#endif
#ifndef ZL_DEV_SOURCE_DIR
#define ZL_DEV_SOURCE_DIR "/nonexistent"
#endif

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_ANCESTOR_DIRS = 20;

bool is_plain_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path dev_source_dir() { return fs::path(ZL_DEV_SOURCE_DIR); }

}  // namespace

void theme_asset_name_candidates(std::vector<fs::path>& out, fs::path folder, std::string_view file_name) {
  if (ascii_lower(file_name).ends_with(".mp4"))
    out.push_back(folder / fmt::format("{}.qz", file_name.substr(0, file_name.size() - 4)));
  out.push_back(std::move(folder) / std::string(file_name));
}

bool theme_dev_search_enabled() { return ZL_DEV_SEARCH != 0; }

fs::path dev_source_images_dir() { return dev_source_dir() / "frontend" / "src" / "assets" / "images"; }

std::vector<fs::path> theme_asset_search_dirs(bool dev_search) {
  std::vector<fs::path> dirs;
  if (auto builtin = BUILTIN_THEME_DIR().get()) dirs.push_back(*builtin);
  if (dev_search) {
    dirs.push_back(dev_source_dir() / "resources" / "cache");
    dirs.push_back(dev_source_images_dir());
  }
  if (auto resource = RESOURCE_DIR().get()) {
    dirs.push_back(*resource / "resources" / "cache");
    dirs.push_back(*resource / "cache");
  }
  if (auto install = resolve_install_dir()) dirs.push_back(*install / "resources" / "cache");
  // Folders above the working directory only help a developer running from
  // the build tree; a shipped program must not pick up whatever lies there.
  if (dev_search) {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (!ec) {
      if (dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
      for (int n = 0; n < MAX_ANCESTOR_DIRS; ++n) {
        dirs.push_back(dir / "resources" / "cache");
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
      }
    }
  }
  return dirs;
}

Result<fs::path> resolve_theme_asset_file(std::string_view name) {
  if (name.starts_with("user-")) return resolve_user_theme_file(name);

  std::string_view trimmed = trim_unicode_whitespace(name);
  std::string direct(trimmed);
  if (trimmed.size() >= 5 && trimmed.starts_with("file:")) {
    std::string_view rest = trimmed.substr(5);
    size_t slashes = 0;
    while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
    // A file URL names an absolute path here: keep one slash of those dropped.
    direct = (slashes > 0 ? "/" : "") + std::string(rest.substr(slashes));
  }
  if (!direct.empty() && is_plain_regular_file(direct)) return fs::path(direct);

  auto file_name = path_file_name(name);
  if (!file_name) return fail(fmt::format("无效的主题路径: {}", name));
  std::vector<fs::path> candidates;
  for (auto& dir : theme_asset_search_dirs())
    theme_asset_name_candidates(candidates, std::move(dir), *file_name);
  for (const auto& candidate : candidates)
    if (is_plain_regular_file(candidate)) return candidate;
  return fail(fmt::format("{}{}", THEME_ASSET_NOT_FOUND_PREFIX, name));
}

}  // namespace zl
