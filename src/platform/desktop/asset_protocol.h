// The asset protocol: the page loads a local media file by its absolute
// path, only when the file's real location lies below one of the scope
// folders.
// Byte ranges are honoured so video can seek.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

struct AssetScopeFolders {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> exe_dir;
  std::string identifier;
};

// Resolves the scope patterns ("$HOME/**", ...) to real folders for the
// current user and process. Patterns whose folder cannot be had are skipped.
std::vector<std::filesystem::path> resolve_asset_scope(const std::vector<std::string>& patterns,
                                                       const AssetScopeFolders& folders);

// The real path of the requested file when the scope admits it.
Result<std::filesystem::path> check_asset_scope(std::string_view requested,
                                                const std::vector<std::filesystem::path>& roots);

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::map<std::string, std::string> headers;
  std::string body;
};

// Serves a file (already checked) with an optional "Range" header value;
// only media the page shows (PNG, JPEG, GIF, MP4 by their first bytes),
// anything else is answered 403.
AssetResponse serve_asset_file(const std::filesystem::path& path, std::string_view range_header);

// Content type by extension for local media files.
std::string asset_content_type(const std::filesystem::path& path);

}  // namespace zl
