// The built front end, compiled into the executable as a constant table of
// brotli-compressed files, found through a perfect hash on the URL path.
// pack_frontend writes the table; nothing of the UI is read from disk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

struct AssetEntry {
  std::string_view key;                // "/assets/app.js"
  std::span<const std::uint8_t> data;  // one brotli stream
};

struct DisplacementPair {
  std::uint32_t d1, d2;
};

struct PageHashes {
  std::string_view page_key;
  std::span<const std::string_view> hashes;  // inline scripts of the page
};

struct EmbeddedAssetTable {
  std::uint64_t hash_key;
  std::span<const DisplacementPair> disps;
  std::span<const AssetEntry> entries;           // slot order
  std::span<const std::string_view> csp_hashes;  // every .js file, sorted
  std::uint64_t page_hash_key;
  std::span<const DisplacementPair> page_disps;
  std::span<const PageHashes> pages;  // slot order
};

// Defined by the generated table source.
const EmbeddedAssetTable& embedded_asset_table();

// Exact, case-sensitive match on the key bytes.
std::optional<AssetEntry> lookup_asset(const EmbeddedAssetTable& table, std::string_view key);

// Every file hash, then the page's own inline-script hashes.
std::vector<std::string_view> hashes_for_page(const EmbeddedAssetTable& table, std::string_view page_key);

struct ServedAsset {
  std::string key;
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // HTML pages only
};

// Resolves a request path to a file: the path itself, then ".html",
// "/index.html" below it, and finally the app's "/index.html" so client-side
// routes load the page. Answers "asset not found: <path>" only when even
// that is missing.
Result<ServedAsset> serve_app_asset(const EmbeddedAssetTable& table, std::string_view path,
                                    std::string_view base_csp);

// MIME type from the file name, else sniffed from the first bytes.
std::string_view content_type_for(std::string_view key, std::string_view bytes);

// The policy with 'self' and the hashes added to script-src (created last
// when missing), written back as "name src src;" joined by single blanks.
std::string add_script_hashes_to_csp(std::string_view base_csp, std::span<const std::string_view> hashes);

}  // namespace zl
