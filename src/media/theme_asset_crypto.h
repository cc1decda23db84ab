// The scrambled asset container ("VRDK", version byte, payload XOR a
// repeating 4-byte key) and the descrambled cache: plain copies of scrambled
// theme files for whatever needs a file on disk (web view, ffprobe, ffmpeg).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fs.h"

namespace zl {

// Nanosecond times since 1970 do not fit 64 bits forever.
__extension__ typedef unsigned __int128 U128;

inline constexpr std::string_view ASSET_SCRAMBLE_MAGIC = "VRDK";
inline constexpr std::uint8_t ASSET_SCRAMBLE_VERSION = 1;
inline constexpr std::size_t ASSET_SCRAMBLE_HEADER_LEN = 5;

// The key comes from the build setting ZL_ASSET_SCRAMBLE_KEY; every build
// that must read another's files uses the same value.
std::array<std::uint8_t, 4> asset_scramble_key();

inline constexpr const char* NOT_SCRAMBLED_ASSET_TEXT = "不是有效的加密主题素材";
inline constexpr const char* BUILTIN_MP4_NOT_SCRAMBLED_TEXT = "生产环境内置 MP4 主题须为 VRDK 加密格式";
inline constexpr const char* BUILTIN_MP4_NOT_SCRAMBLED_QZ_TEXT =
    "生产环境内置 MP4 主题须为 VRDK 加密格式（.qz）";
inline constexpr const char* DECRYPTED_CACHE_FOLDER = "vrdk_tft_theme_dec";

// Theme media are read whole into memory up to this size (a theme pack is
// refused beyond it too); a longer file, or one that never ends, is refused.
inline constexpr std::uint64_t THEME_MEDIA_READ_LIMIT = 512ull << 20;

// Container bytes around plain bytes; never fails.
std::string encode_scrambled_asset(std::string_view plain);
// Plain bytes of a container, or "不是有效的加密主题素材" /
// "不支持的加密版本: {}".
Result<std::string> decode_scrambled_asset(std::string_view container);

// XORs bytes that lie at payload_offset of a container's payload with the
// key: scrambling and descrambling a piece of a stream alike.
void xor_payload(char* data, std::size_t n, std::uint64_t payload_offset);
// The container's first bytes: magic and version.
std::string scramble_header();
// A piece-at-a-time copy into a container: the bytes of src from src_at to
// its end (descrambled first when they are a container's payload from
// src_payload_at) go to dst's position scrambled as the payload from
// dst_payload_at. At most limit bytes are copied.
struct ScrambledCopy {
  std::uint64_t src_at = 0;
  std::optional<std::uint64_t> src_payload_at;
  std::uint64_t dst_payload_at = 0;
  std::uint64_t limit = 0;
};
// 0, READ_LIMIT_PASSED when src holds more, or the errno of a failure
// (failed_reading tells which side failed).
int copy_scrambled(int src, int dst, const ScrambledCopy& how, bool* failed_reading = nullptr);

// True when the bytes are longer than 4 and begin with the magic.
bool has_scramble_magic(std::string_view bytes);

// Trimmed, ASCII-lower-cased name is at least 4 bytes and ends ".mp4".
bool name_is_mp4(std::string_view name);

// Name pieces of a path text, "/" separated: the last component (trailing
// separators and "." ignored; none for "", "/" or a last ".."), and its stem
// and extension split at the last "." (a name whose only "." leads has no
// extension).
std::optional<std::string_view> path_file_name(std::string_view path);
std::optional<std::string_view> path_file_stem(std::string_view path);
std::optional<std::string_view> path_extension(std::string_view path);

// ---- descrambled cache ----

// The cache folder: "vrdk_tft_theme_dec" in the per-user private temporary
// folder (not created here).
Result<std::filesystem::path> decrypted_cache_dir();

// "{stem}_{size}_{mtime_ns}.{ext}" in the cache folder.
std::filesystem::path decrypted_cache_name(const std::filesystem::path& cache_dir,
                                           const std::filesystem::path& output_name, std::uint64_t size,
                                           U128 mtime_ns);

// The name a plain copy of the theme file gets, from the requested name and,
// for scrambled user files named without a media extension, the plain bytes.
std::string plain_output_name(std::string_view requested_name, std::string_view plain);

// The path holds the segment "\resources\cache\" (any case, either slash).
bool is_builtin_cache_path(const std::filesystem::path& path);

// The file's metadata can be read and its size is not 0.
bool is_nonempty_file(const std::filesystem::path& path);

// Writes bytes under a temporary name of this writer's own, then renames it
// onto target, so a reader sees the whole entry or none.
Result<std::filesystem::path> write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// A plain file holding the theme: a cache copy when the file is scrambled,
// else the file itself. The file is opened once (a link in its last
// component followed: the path comes from our own search).
Result<std::filesystem::path> materialize_theme_asset(const std::filesystem::path& path,
                                                      std::string_view requested_name);
// The same for a theme file opened already at path.
Result<std::filesystem::path> materialize_theme_asset(const std::filesystem::path& path,
                                                      const OpenedFile& file,
                                                      std::string_view requested_name);

// The plain bytes of a theme file opened at path, at most
// THEME_MEDIA_READ_LIMIT of them; "读取主题素材失败: {}" when unreadable.
Result<std::string> read_theme_asset_plain(const std::filesystem::path& path, const OpenedFile& file,
                                           std::string_view requested_name);

}  // namespace zl
