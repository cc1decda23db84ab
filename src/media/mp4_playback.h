// Media services of the themes: GIF frame delays, the bundled ffmpeg and
// ffprobe, the media probe, the transcode cache and theme clip preparation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "media/theme_asset_crypto.h"
#include "platform/desktop/app.h"

namespace zl {

// The GIF decoder refuses a frame whose pixels would need more than this.
inline constexpr std::uint64_t GIF_DECODE_MEMORY_LIMIT = 50'000'000;
// Padding stops here: a frame count beyond any real GIF must not make the
// answer exhaust memory.
inline constexpr std::uint32_t GIF_DELAYS_MAX_ENTRIES = 1'000'000;

// Display time of each frame in milliseconds (a PNG or JPEG is one frame of
// 100 ms); with a frame count above 0 the list is padded with its last delay
// or cut to that count.
Result<std::vector<std::uint32_t>> get_gif_frame_delays(std::string_view path,
                                                        std::optional<std::uint32_t> frame_count);

// The delays of a GIF held in memory, before fitting: "GIF解码失败: {}" for an
// unreadable header, "读取GIF帧失败: {}" for an unreadable frame or one beyond
// the memory limit. Pixels are never decoded, so the work follows the file's
// size, not its frames' area.
Result<std::vector<std::uint32_t>> decode_gif_delays(std::string_view gif);

// ---- media tools and probe ----

inline constexpr std::string_view MP4_LOG_TARGET = "lumoracontrolhmi_lib::mp4_playback";
inline constexpr const char* MP4_TRANSCODE_PROGRESS_EVENT = "mp4_transcode_progress";
inline constexpr const char* TRANSCODE_PROFILE = "v13_avc_x264_fast_crf12_lanczos_cover_r30_exact";
inline constexpr const char* TRANSCODE_CACHE_FALLBACK_DIR = "mp4_avc_cache";
inline constexpr const char* THEME_MP4_COPY_DIR = "vrdk_tft_theme_mp4";
inline constexpr const char* NOT_A_VIDEO_TEXT = "无法解析视频信息，文件可能损坏或不是支持的视频格式";
// A screen theme is a loop of seconds to a few minutes; a clip longer than
// this is not converted (a clip that claims ten hours would otherwise keep
// ffmpeg writing a million frames). At the filter graph's 30 frames a second.
inline constexpr std::uint64_t TRANSCODE_MAX_SECONDS = 600;
inline constexpr std::uint64_t TRANSCODE_MAX_FRAMES = TRANSCODE_MAX_SECONDS * 30;
// The progress message of a clip refused or stopped for its length.
inline constexpr const char* TRANSCODE_TOO_LONG_MESSAGE = "themesMp4TooLong";

struct MediaProbeInfo {
  std::optional<std::uint64_t> duration_us;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::string> video_codec;
  std::optional<std::string> pixel_format;
  std::optional<std::string> audio_codec;
  std::optional<std::uint64_t> bit_rate_bps;
  bool needs_avc_transcode = true;
};
// All eight keys, absent values as null.
Json media_probe_info_json(const MediaProbeInfo& info);

// Where the transcode cache and the plain copies of clips are written (they
// may not exist yet).
std::vector<std::filesystem::path> media_cache_folders();

// "<tool>.exe" in the resource folder's resources/ffmpeg, then its ffmpeg.
Result<std::filesystem::path> resolve_bundled_tool(const AppHandlePtr& app, std::string_view tool);
// Trimmed; a leading lower-case "file:" removed and the slashes after it
// collapsed to the one root slash.
std::string strip_file_url_prefix(std::string_view text);
std::optional<std::uint64_t> parse_probe_count(std::optional<std::string_view> text);
// The record from ffprobe's JSON output (strictly read).
Result<MediaProbeInfo> parse_ffprobe_output(std::string_view stdout_text);
Result<MediaProbeInfo> probe_media(const AppHandlePtr& app, const std::filesystem::path& path);
// Between double quotes, backslash and quote escaped, control characters
// written as escapes.
std::string quoted_path_text(const std::filesystem::path& path);
// The argument form of a media path for ffmpeg/ffprobe: absolute, behind
// "file:", so a name beginning "-" or "http:" stays a local file.
std::string ffmpeg_file_arg(const std::filesystem::path& path);

// Work of the media commands.
Result<Json> probe_media_file(const AppHandlePtr& app, std::string_view path);
Result<std::string> prepare_mp4_for_playback(const AppHandlePtr& app, std::string_view path,
                                             std::optional<std::uint32_t> target_width,
                                             std::optional<std::uint32_t> target_height);

// ---- transcode cache ----

struct KeyFileMeta {
  std::uint64_t size = 0;
  U128 mtime_ns = 0;
};
Result<KeyFileMeta> read_key_file_meta(const std::filesystem::path& path);

std::uint64_t transcode_bitrate(std::uint32_t width, std::uint32_t height);
std::string transcode_filter_graph(std::uint32_t width, std::uint32_t height);
// "{16 hex}.mp4" for the key text (the canonical path), metadata and size.
std::string transcode_cache_file_name(std::string_view key_text, const KeyFileMeta& meta, std::uint32_t width,
                                      std::uint32_t height);
Status ensure_transcode_cache_dir(const std::filesystem::path& dir);
Result<std::filesystem::path> transcode_cache_path(const AppHandlePtr& app,
                                                   const std::filesystem::path& key_path,
                                                   const KeyFileMeta& meta, std::uint32_t width,
                                                   std::uint32_t height);
std::optional<double> parse_ffmpeg_progress(std::string_view text,
                                            std::optional<std::uint64_t> duration_hint);
// The frames written so far: the last "frame=" line of ffmpeg's progress text.
std::optional<std::uint64_t> parse_ffmpeg_progress_frames(std::string_view text);
// Why a clip is not converted: its probed length, or none when the
// conversion found it longer than it claimed.
std::string clip_too_long_text(std::optional<std::uint64_t> duration_us);
void emit_transcode_progress(const AppHandlePtr& app, std::optional<double> percent,
                             std::string_view message);
// ffmpeg writes at most one frame more than TRANSCODE_MAX_FRAMES; a run that
// wrote that frame fails with clip_too_long_text and its output is not whole.
Status run_ffmpeg_transcode(const AppHandlePtr& app, const std::filesystem::path& ffmpeg,
                            const std::filesystem::path& input, const std::filesystem::path& output,
                            std::optional<std::uint64_t> duration_hint, bool system_encoder,
                            const std::string& filter_graph, std::uint64_t bitrate);
Status transcode_with_fallback(const AppHandlePtr& app, const std::filesystem::path& ffmpeg,
                               const std::filesystem::path& input, const std::filesystem::path& output,
                               std::optional<std::uint64_t> duration_hint, std::uint32_t width,
                               std::uint32_t height);
// A clip whose probed length (the duration hint) is beyond TRANSCODE_MAX_SECONDS
// is refused before ffmpeg starts; either way a clip too long sends the
// progress message TRANSCODE_TOO_LONG_MESSAGE and leaves no entry.
Result<std::filesystem::path> transcode_into_cache(const AppHandlePtr& app,
                                                   const std::filesystem::path& source,
                                                   const std::filesystem::path& entry,
                                                   std::optional<std::uint64_t> duration_hint,
                                                   std::uint32_t width, std::uint32_t height);

// ---- clip preparation ----

// Missing: 640 wide, 480 high; below 3: 2; else rounded down to even.
std::uint32_t clip_target_dimension(std::optional<std::uint32_t> value, std::uint32_t fallback);
Result<std::filesystem::path> prepare_theme_mp4(const AppHandlePtr& app, const std::filesystem::path& source,
                                                const std::filesystem::path& key, std::uint32_t width,
                                                std::uint32_t height);
Result<std::filesystem::path> playable_theme_path(const std::filesystem::path& path);
std::filesystem::path link_or_copy_cache_entry(const std::filesystem::path& existing,
                                               const std::filesystem::path& wanted);
Result<std::filesystem::path> prepare_theme_clip_by_name(const AppHandlePtr& app, std::string_view name,
                                                         std::optional<std::uint32_t> width,
                                                         std::optional<std::uint32_t> height);

}  // namespace zl
