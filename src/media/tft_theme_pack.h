// Theme packs: one theme (settings and media) in a single scrambled ".qz"
// file, written by the export and read back into the user-themes folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "platform/desktop/app.h"

namespace zl {

inline constexpr std::string_view THEME_PACK_MAGIC = "VTPK";
inline constexpr std::uint32_t THEME_PACK_MAX_CONFIG_BYTES = 262'144;
inline constexpr std::size_t THEME_PACK_MAX_WIDGETS = 64;
// Packs are refused beyond this size (whatever the file says of its size);
// a theme's media is far below it.
inline constexpr std::uint64_t THEME_PACK_MAX_FILE_BYTES = 512ull << 20;
inline constexpr std::uint32_t THEME_PACK_VERSION = 1;
inline constexpr std::string_view THEME_PACK_KIND = "lumora-tft-theme-pack";

struct ThemePackMeta {
  std::uint32_t v = THEME_PACK_VERSION;
  std::string kind;
  std::optional<std::string> name;
  Json crop;  // opaque, null when absent
  Json widgets;
  std::string media_ext;
};

struct ThemePackBody {
  ThemePackMeta meta;
  std::string media;
};

// "不是有效的主题包（{}）".
std::string wrap_theme_pack_error(std::string_view reason);

// The config object in the export's key order, compact.
Json theme_pack_meta_json(const ThemePackMeta& meta);

Result<ThemePackBody> parse_theme_pack_body(std::string_view body);
Status validate_theme_pack_meta(const ThemePackMeta& meta);
// "VTPK", the config length (32-bit little-endian), the config, the media;
// "主题配置过大" for a config over the limit.
Result<std::string> build_theme_pack_body(const ThemePackMeta& meta, std::string_view media);

// An absolute ".qz" path that the save dialog answered in this run, or that
// is such an answer with ".qz" added (as the page names a pack).
bool is_chosen_pack_path(std::string_view dest);

// Commands.
Status tft_export_theme_pack(const AppHandlePtr& app, std::string_view file_name,
                             const std::optional<std::string>& name, const Json& crop, const Json& widgets,
                             std::string_view dest_path, std::optional<std::uint32_t> target_width,
                             std::optional<std::uint32_t> target_height);
// The ThemeMediaEntry object of the stored theme.
Result<Json> tft_import_theme_pack(std::string_view source_path);

}  // namespace zl
