// The asset protocol: the page loads a local media file by its absolute
// path, only when the file's real location lies below one of the scope
// folders. Byte ranges are honoured so video can seek; the bytes are
// streamed from the open file, never held whole.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fs.h"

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

// The requested file, opened once, when the scope admits it: everything
// about it (its real location, kind, first bytes and bytes served) comes
// from this one descriptor.
struct OpenedAsset {
  OpenedFile file;
  std::filesystem::path real;  // where the descriptor's file lies
};

// A file served: its descriptor and the bytes [offset, offset + length) of
// it, read a piece at a time, never whole.
struct AssetFileRange {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  // Up to n bytes from pos within the range (0 once the range is done, or
  // when the file has shrunk below it); the errno of a failed read.
  std::expected<std::size_t, int> read_at(std::uint64_t pos, char* buf, std::size_t n) const;
};

struct AssetResponse {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::map<std::string, std::string> headers;
  std::string body;  // an error answer's text
  // The bytes of a 200 or 206 answer; none for an error answer.
  std::optional<AssetFileRange> file;
};

// Opens the requested file (an absolute path) for the asset protocol and
// judges the scope on the opened file's real location: a link that leads
// out of the scope is refused, one that stays inside it is followed. Never
// blocks: a FIFO or a device is answered, not opened for reading. The
// error is the answer to give (403 outside the scope or missing, 404 for
// what is not a regular file).
std::expected<OpenedAsset, AssetResponse> open_asset_file(std::string_view requested,
                                                          const std::vector<std::filesystem::path>& roots);

// Answers an opened file with an optional "Range" header value; only media
// the page shows (PNG, JPEG, GIF, MP4 by their first bytes), anything else
// is answered 403.
AssetResponse serve_asset_file(OpenedAsset&& asset, std::string_view range_header);

// Both: the whole asset-protocol answer for a requested path.
AssetResponse serve_asset(std::string_view requested, const std::vector<std::filesystem::path>& roots,
                          std::string_view range_header);

// Content type by extension for local media files.
std::string asset_content_type(const std::filesystem::path& path);

}  // namespace zl
