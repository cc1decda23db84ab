/*
 * Reads frame delays out of GIF theme pictures and prepares video clips as H.264 MP4 files of a
 * requested size. A clip is first looked up in the transcode cache, then probed with ffprobe, and
 * goes through ffmpeg only if its codec, pixel format or size does not fit. Cache entries are
 * named by a hash of the key path, its size and time and the output settings, so a changed source
 * gets a new entry. Transcodes of one entry take turns on a shared mutex and write to a temporary
 * that is committed at the end. While ffmpeg runs, a second thread polls its progress file and
 * emits events, and it is joined before the run returns.
 */
#include "media/mp4_playback.h"

#include <gif_lib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/logger.h"
#include "common/spawn.h"
#include "common/text.h"
#include "media/tft_theme.h"
#include "shell/context.h"
#include "system/install_paths.h"
#include "system/system_tools.h"
#include "tft/tft_image.h"

namespace zl {
namespace {

// Cursor over bytes owned by the caller, which must outlive the decoder. pos stays at or below
// data.size(), and reaching the end is how decode_gif_delays recognises a stream without a
// trailer.
struct MemoryReader {
  std::string_view data;
  size_t pos = 0;
};

// Read callback for giflib. It hands out what is left when less than len remains, which giflib
// takes as a read error: with 10 bytes, pos 8 and len 5 it copies 2 and leaves pos at 10. A
// negative len counts as 0.
int read_from_memory(GifFileType* gif, GifByteType* buf, int len) {
  auto* r = static_cast<MemoryReader*>(gif->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, n);
  r->pos += n;
  return static_cast<int>(n);
}

std::string gif_error_text(int code) {
  // GifErrorString returns null for codes it does not know, so the number is shown instead.
  const char* text = GifErrorString(code);
  return text ? text : fmt::format("GIF error {}", code);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

// Passes one frame's image data without decoding it: delays need no pixels,
// and a frame of 7000 x 7000 pixels costs no more than its few compressed
// kilobytes. The decoder's memory limit still refuses a frame too large.
bool skip_frame_pixels(GifFileType* gif, std::string& error) {
  // Negative sizes count as 0, and the product of two values below 2^31 fits in 64 bits, so the
  // limit check cannot be passed by overflow.
  const auto width = static_cast<std::uint64_t>(std::max(gif->Image.Width, 0));
  const auto height = static_cast<std::uint64_t>(std::max(gif->Image.Height, 0));
  if (width * height > GIF_DECODE_MEMORY_LIMIT) {
    error = "memory limit exceeded";
    return false;
  }
  int code_size = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) {
    error = gif_error_text(gif->Error);
    return false;
  }
  // giflib sets block to null at the block that ends the image data. Reading up to it leaves the
  // stream at the next record, where DGifGetRecordType has to start.
  while (block != nullptr)
    if (DGifGetCodeNext(gif, &block) == GIF_ERROR) {
      error = gif_error_text(gif->Error);
      return false;
    }
  return true;
}

}  // namespace

// Walks the records and returns one delay in milliseconds per image, in stream order. A graphic
// control block precedes the image it belongs to, so its delay is held until that image arrives.
// An image without one gets 0, and a stream with no image gives an empty list, not an error;
// callers handle both.
Result<std::vector<std::uint32_t>> decode_gif_delays(std::string_view bytes) {
  // Declared before gif, so the decoder, which keeps a pointer to it, is closed first.
  MemoryReader reader{bytes};
  int open_error = 0;
  GifHandle gif(DGifOpen(&reader, read_from_memory, &open_error));
  if (!gif) return fail(fmt::format("GIF解码失败: {}", gif_error_text(open_error)));

  std::vector<std::uint32_t> delays;
  std::uint32_t pending_delay = 0;  // hundredths, from the last graphic control block
  auto frame_error = [](const std::string& text) { return fail(fmt::format("读取GIF帧失败: {}", text)); };
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) {
      // A stream that simply stops after a whole frame lacks only its
      // trailer; viewers show it, so its frames count.
      if (reader.pos == bytes.size()) break;
      return frame_error(gif_error_text(gif->Error));
    }
    if (type == TERMINATE_RECORD_TYPE) break;
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR)
        return frame_error(gif_error_text(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
        GraphicsControlBlock gcb{};
        // The first byte of a giflib extension block is its length and the data starts after it; a
        // block of the wrong length is refused and leaves the pending delay as it was.
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK)
          pending_delay = static_cast<std::uint32_t>(gcb.DelayTime);
      }
      // The remaining sub-blocks are read even when unused, since the next record begins only
      // after them.
      while (block != nullptr)
        if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR)
          return frame_error(gif_error_text(gif->Error));
      continue;
    }
    if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return frame_error(gif_error_text(gif->Error));
      std::string error;
      if (!skip_frame_pixels(gif.get(), error)) return frame_error(error);
      // Hundredths of a second become milliseconds, so 10 gives 100. The reset below keeps this
      // delay from carrying over to a following image that has no control block of its own.
      delays.push_back(pending_delay * 10);
      pending_delay = 0;
      continue;
    }
    return frame_error(gif_error_text(D_GIF_ERR_WRONG_RECORD));
  }
  return delays;
}

// Returns delays in milliseconds, none of them 0. PNG and JPEG count as a single frame of 100, and
// a GIF's zero delays become 100. With a positive frame_count the list is cut or padded with its
// last delay to that length: delays {50, 0} with a count of 4 give {50, 100, 100, 100}, with a
// count of 1 {50}. Without a count the list is returned as it is.
Result<std::vector<std::uint32_t>> get_gif_frame_delays(std::string_view path,
                                                        std::optional<std::uint32_t> frame_count) {
  auto found = open_theme_asset_file(path);
  if (!found) return fail(found.error());
  auto read_failed = [](const std::string& text) { return fail(fmt::format("读取主题图失败: {}", text)); };
  const int fd = found->file.fd.get();
  const bool user = is_user_theme_name(path);
  // The kind is told by the first plain bytes (a theme pack's GIF is stored
  // scrambled), so a still picture is never read whole, and a file that is
  // no picture at all (a clip, a /proc file) is refused before it is read.
  // Only delays leave here, so another kind of file is told as such rather
  // than as missing.
  auto raw_head = read_head(fd, ASSET_SCRAMBLE_HEADER_LEN + 8);
  if (!raw_head) return read_failed(outside_file_error_text(raw_head.error()));
  // A user file counts as scrambled by its name or by its first bytes, other files by the bytes
  // alone. This must be settled before raw_head is moved from below.
  const bool scrambled = (user && is_scrambled_user_name(path)) || has_scramble_magic(*raw_head);
  if (!scrambled && !user && is_builtin_cache_path(found->path) && name_is_mp4(path))
    return read_failed(BUILTIN_MP4_NOT_SCRAMBLED_QZ_TEXT);
  // Only the head is decoded here, enough to compare signatures; the whole file is read later, and
  // only for a GIF.
  auto head = scrambled ? decode_scrambled_asset(*raw_head) : Result<std::string>(std::move(*raw_head));
  if (!head) return read_failed(head.error());
  const std::string_view b = *head;
  // The cap bounds the list that a caller's frame count can make this function allocate. A missing
  // count becomes 0, which means no resizing.
  const std::uint32_t wanted = std::min(frame_count.value_or(0), GIF_DELAYS_MAX_ENTRIES);

  static constexpr unsigned char PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint32_t> delays;
  if (b.size() >= 8 && std::memcmp(b.data(), PNG_SIGNATURE, 8) == 0) {
    delays = {100};
  } else if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF &&
             static_cast<unsigned char>(b[1]) == 0xD8) {
    delays = {100};
  } else if (b.size() >= 6 && b.starts_with("GIF")) {
    auto bytes = user ? read_theme_pack_file(path, found->file)
                      : read_theme_asset_plain(found->path, found->file, path);
    if (!bytes) return read_failed(bytes.error());
    auto decoded = decode_gif_delays(*bytes);
    if (!decoded) return fail(decoded.error());
    // Returning here also protects delays.back() below, which needs at least one element.
    if (decoded->empty()) return std::vector<std::uint32_t>(wanted, 100);
    delays = std::move(*decoded);
    for (auto& d : delays)
      if (d == 0) d = 100;
  } else {
    return fail("不支持的图像格式（仅 GIF / PNG / JPEG）");
  }
  if (wanted > 0) {
    const std::uint32_t last = delays.back();
    delays.resize(wanted, last);
  }
  return delays;
}

}  // namespace zl

namespace zl {
namespace fs = std::filesystem;

namespace {

// ffprobe that never ends must not hold a worker for ever.
constexpr std::chrono::seconds FFPROBE_TIMEOUT{120};
// The end of ffmpeg's output is kept rather than the start, see stderr_tail.
constexpr std::size_t STDERR_TAIL_BYTES = 2800;

// Optional plus sign, then digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64_digits(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars takes no sign for an unsigned type and reports overflow in ec, so "+12" gives 12
  // while "-1", "12a" and a number beyond 64 bits give nothing.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal floating-point number, the whole text: optional sign, digits,
// fraction, exponent, or the words inf, infinity and nan.
std::optional<double> parse_f64(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // Without this check "+-1" would pass as -1 once its plus sign is removed.
    if (s.starts_with('-') || s.starts_with('+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  // from_chars leaves v unchanged here, so the result is chosen from the exponent's sign: "1e999"
  // becomes infinity and "1e-999" zero.
  if (ec == std::errc::result_out_of_range) {
    // Out of range: huge values become infinite, tiny ones zero.
    const bool tiny = ascii_lower(s).find("e-") != std::string::npos;
    const double mag = tiny ? 0.0 : HUGE_VAL;
    return s.starts_with('-') ? -mag : mag;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Double to u64, truncating, saturating; negative and NaN give 0.
std::uint64_t saturating_u64(double v) {
  // Written as a negated comparison so that NaN, for which every comparison is false, also ends
  // here.
  if (!(v > 0)) return 0;
  // The constant is 2^64, the first double too large for the type; casting it or anything above
  // would be undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Thrown by the field helpers below and caught in parse_ffprobe_output, which turns it into an
// ordinary failed result. Calling a helper outside that try block would let the exception escape.
struct ProbeFieldError {
  std::string text;
};

[[noreturn]] void bad_type(std::string_view key, const Json& value, std::string_view expected) {
  throw ProbeFieldError{
      fmt::format("invalid type: {}, expected {} for key `{}`", describe_json_value(value), expected, key)};
}

// An absent field and a JSON null both mean unknown, but a value of another type fails the whole
// probe. ffprobe writes durations and bit rates as strings, so a bare number in their place is
// refused too.
std::optional<std::string> opt_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) bad_type(key, *it, "a string");
  return it->get<std::string>();
}

// Follows the same absent or null rule as opt_string. Fractional numbers are refused, even 640.0.
// Signed values are range-checked as 64-bit signed integers first, so -1 is an error and not
// 4294967295.
std::optional<std::uint32_t> opt_u32_field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) bad_type(key, *it, "u32");
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > UINT32_MAX) throw ProbeFieldError{fmt::format("invalid value: integer `{}`, expected u32", v)};
    return static_cast<std::uint32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > static_cast<std::int64_t>(UINT32_MAX))
    throw ProbeFieldError{fmt::format("invalid value: integer `{}`, expected u32", v)};
  return static_cast<std::uint32_t>(v);
}

void require_object(const Json& value, std::string_view what) {
  if (!value.is_object()) bad_type(what, value, "a map");
}

std::string display_path(const fs::path& path) { return utf8_lossy(path.native()); }

// Resolves links and dot segments so that different spellings of one file compare equal and share
// a cache name. A path that cannot be resolved, such as a missing file, is used as given.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

std::uint64_t monotonic_unix_millis() {
  // Two runs started in the same millisecond must not share a progress file.
  static std::atomic<std::uint64_t> last{0};
  std::uint64_t now = unix_millis_now();
  std::uint64_t prev = last.load();
  for (;;) {
    // A caller in the same millisecond, or after the clock went back, gets the previous value plus
    // one: with now 1000 and prev 1000 the result is 1001. A failed exchange reloads prev, and the
    // loop computes again from it.
    std::uint64_t next = std::max(now, prev + 1);
    if (last.compare_exchange_weak(prev, next)) return next;
  }
}

std::optional<fs::path> app_cache_dir() {
  auto env = [](const char* n) -> std::optional<fs::path> {
    const char* v = std::getenv(n);
    // Only absolute paths count; an unset, empty or relative variable falls through to the next
    // choice.
    if (v && *v == '/') return fs::path(v);
    return std::nullopt;
  };
  if (auto xdg = env("XDG_CACHE_HOME")) return *xdg / APP_IDENTIFIER;
  if (auto home = env("HOME")) return *home / ".cache" / APP_IDENTIFIER;
  return std::nullopt;
}

// One lock per cache entry: a second preparation of the same clip waits for
// the first and then finds the finished entry instead of transcoding it again.
std::shared_ptr<std::mutex> entry_lock(const fs::path& entry) {
  static std::mutex map_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  // This mutex guards the map, not the transcode. The map holds weak pointers, so the caller must
  // keep the returned pointer for as long as it holds the lock; once the last holder lets go, the
  // entry expires and a later call sweeps it out.
  std::lock_guard<std::mutex> guard(map_mutex);
  for (auto it = locks.begin(); it != locks.end();)
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  auto& slot = locks[entry.native()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    slot = lock;
  }
  return lock;
}

// Body of the progress thread: every 350 ms it reads the file ffmpeg writes, works out a
// percentage and decides whether it is worth an event. It ends when stop is set, at the latest
// after the current sleep and pass, which is also how long a join may have to wait.
void run_transcode_progress(const AppHandlePtr& app, const fs::path& progress_path,
                            std::optional<std::uint64_t> duration_hint, std::string message,
                            const std::shared_ptr<std::atomic<bool>>& stop) {
  using Clock = std::chrono::steady_clock;
  // Set one second back, so the first pass may emit at once instead of waiting out the interval.
  auto last_emit = Clock::now() - std::chrono::seconds(1);
  bool known = false;
  std::int32_t last_bucket = -1;
  while (!stop->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    if (stop->load()) break;
    auto text = read_file_utf8(progress_path);
    const auto now = Clock::now();
    if (!text) {
      // ffmpeg may not have created the file yet; until then an event without a percentage goes
      // out about once a second.
      if (now - last_emit > std::chrono::seconds(1)) {
        emit_transcode_progress(app, std::nullopt, message);
        last_emit = now;
      }
      continue;
    }
    std::optional<double> percent = parse_ffmpeg_progress(*text, duration_hint);
    std::int32_t bucket = 0;
    if (percent) {
      double b = std::trunc(*percent / 5.0);
      // Casting a double outside the integer's range, or NaN, is undefined, hence the check and
      // the clamp.
      bucket = std::isnan(b) ? 0 : static_cast<std::int32_t>(std::clamp(b, -2147483648.0, 2147483647.0));
    }
    const bool slow = now - last_emit > std::chrono::milliseconds(700);
    // A known percentage is sent when it is the first, enters another 5 percent step or more than
    // 700 ms have passed: 42 and 44 share bucket 8, and 45 moves to 9. An unknown one is sent when
    // the percentage has just been lost or after the same pause.
    const bool send = percent ? (!known || bucket != last_bucket || slow) : (known || slow);
    if (!send) continue;
    emit_transcode_progress(app, percent, message);
    last_emit = now;
    known = percent.has_value();
    last_bucket = bucket;
  }
}

std::string stderr_tail(std::string_view err) {
  // The cut is made by bytes and can split a character, so the conversion to valid UTF-8 has to
  // follow it.
  if (err.size() > STDERR_TAIL_BYTES) err = err.substr(err.size() - STDERR_TAIL_BYTES);
  std::string text(trim_unicode_whitespace(utf8_lossy(err)));
  return text.empty() ? std::string("(无 stderr 输出)") : text;
}

}  // namespace

// Unknown values are written as null rather than left out, so the object has the same keys for
// every clip.
Json media_probe_info_json(const MediaProbeInfo& info) {
  auto opt = [](const auto& v) -> Json { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["duration_us"] = opt(info.duration_us);
  out["width"] = opt(info.width);
  out["height"] = opt(info.height);
  out["video_codec"] = opt(info.video_codec);
  out["pixel_format"] = opt(info.pixel_format);
  out["audio_codec"] = opt(info.audio_codec);
  out["bit_rate_bps"] = opt(info.bit_rate_bps);
  out["needs_avc_transcode"] = info.needs_avc_transcode;
  return out;
}

// Looks in two places under the resource folder and takes the first regular file. PATH is not
// searched, and without an app handle or resource folder the call fails with the message that says
// where the tool belongs.
Result<fs::path> resolve_bundled_tool(const AppHandlePtr& app, std::string_view tool) {
  const std::string file = fmt::format("{}.exe", tool);
  std::optional<fs::path> resources = app ? app->resource_dir() : std::nullopt;
  if (resources) {
    for (const fs::path& candidate :
         {*resources / "resources" / "ffmpeg" / file, *resources / "ffmpeg" / file}) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) return candidate;
    }
  }
  return fail(
      fmt::format("未找到随包组件 {}。请将 {} 置于应用 resources/ffmpeg/ 目录（开发构建对应 "
                  "src-hostapp/resources/ffmpeg/）。",
                  file, file));
}

std::string strip_file_url_prefix(std::string_view text) {
  std::string_view t = trim_unicode_whitespace(text);
  if (t.starts_with("file:")) {
    t.remove_prefix(5);
    // Paths here are rooted at "/": the slashes after the scheme collapse to
    // that one root instead of leaving a path relative to the working folder.
    if (t.starts_with('/')) {
      while (t.starts_with('/')) t.remove_prefix(1);
      return "/" + std::string(t);
    }
  }
  return std::string(t);
}

// Treats 0 like an unreadable value, so callers see either a real count or nothing: " 128000 "
// gives 128000, while "0" and "N/A" give nothing.
std::optional<std::uint64_t> parse_probe_count(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto v = parse_u64_digits(trim_unicode_whitespace(*text));
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// Reads the JSON that probe_media asks ffprobe for. Absent sections and fields leave their values
// unset, so a file without video still succeeds here, and prepare_theme_mp4 is the one to refuse
// it. Text that is not JSON or a field of the wrong type fails the call.
Result<MediaProbeInfo> parse_ffprobe_output(std::string_view stdout_text) {
  auto doc = parse_json(stdout_text);
  if (!doc) return fail(fmt::format("解析 ffprobe 输出失败: {}", doc.error()));
  MediaProbeInfo info;
  try {
    require_object(*doc, "FfprobeJson");
    std::optional<std::string> duration, format_bit_rate;
    if (auto f = doc->find("format"); f != doc->end() && !f->is_null()) {
      require_object(*f, "format");
      duration = opt_string(*f, "duration");
      format_bit_rate = opt_string(*f, "bit_rate");
    }
    std::optional<std::uint64_t> video_bit_rate;
    if (auto st = doc->find("streams"); st != doc->end() && !st->is_null()) {
      if (!st->is_array()) bad_type("streams", *st, "a sequence");
      for (const Json& s : *st) {
        require_object(s, "streams");
        // Every field is checked, also of streams the probe skips.
        auto type = opt_string(s, "codec_type");
        auto codec = opt_string(s, "codec_name");
        auto width = opt_u32_field(s, "width");
        auto height = opt_u32_field(s, "height");
        auto pix = opt_string(s, "pix_fmt");
        auto bit_rate = opt_string(s, "bit_rate");
        // The test is on the codec name, so the first video stream that has one settles all the
        // video fields, and later video streams change nothing.
        if (type == "video" && !info.video_codec) {
          info.video_codec = codec;
          info.pixel_format = pix;
          info.width = width;
          info.height = height;
          video_bit_rate = parse_probe_count(bit_rate);
        } else if (type == "audio" && !info.audio_codec) {
          info.audio_codec = codec;
        }
      }
    }
    if (duration) {
      auto secs = parse_f64(trim_unicode_whitespace(*duration));
      // Seconds become microseconds: "12.5" gives 12500000. Negative, infinite and NaN durations
      // stay unset, because a made-up length would distort the progress and the length limit.
      if (secs && std::isfinite(*secs) && *secs >= 0) info.duration_us = saturating_u64(*secs * 1'000'000.0);
    }
    // The video stream's own rate is preferred; the container's rate, which covers all streams,
    // stands in when that is missing or 0.
    info.bit_rate_bps = video_bit_rate ? video_bit_rate : parse_probe_count(format_bit_rate);
  } catch (const ProbeFieldError& e) {
    return fail(fmt::format("解析 ffprobe 输出失败: {}", e.text));
  }
  // Transcoding is the default, so an unknown codec or pixel format leads to it. Only H.264 in
  // yuv420p or yuvj420p clears the flag; H.264 in yuv420p10le, for example, keeps it.
  info.needs_avc_transcode = true;
  if (info.video_codec && ascii_lower(*info.video_codec) == "h264" && info.pixel_format) {
    const std::string pix = ascii_lower(*info.pixel_format);
    info.needs_avc_transcode = !(pix == "yuv420p" || pix == "yuvj420p");
  }
  return info;
}

// The scheme makes ffmpeg read the rest as a file name. Without it, a name with a colon could be
// taken for a protocol and one that starts with a dash for an option.
std::string ffmpeg_file_arg(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs).string();
}

// Blocks the calling thread until ffprobe ends or its timeout passes. The log level "error" keeps
// stderr down to what went wrong, since that text goes into the failure message.
Result<MediaProbeInfo> probe_media(const AppHandlePtr& app, const fs::path& path) {
  auto ffprobe = resolve_bundled_tool(app, "ffprobe");
  if (!ffprobe) return fail(ffprobe.error());
  SpawnOptions opt;
  opt.program = *ffprobe;
  opt.args = {"-hide_banner", "-v",           "error",         "-print_format",
              "json",         "-show_format", "-show_streams", ffmpeg_file_arg(path)};
  opt.timeout = FFPROBE_TIMEOUT;
  auto run = run_process(opt);
  if (!run) return fail(fmt::format("无法运行 ffprobe: {}", run.error()));
  if (!run->success()) {
    std::string err(trim_unicode_whitespace(utf8_lossy(run->stderr_data)));
    // A probe stopped by the timeout has often printed nothing, so the reason is filled in here.
    if (run->timed_out && err.empty()) err = "timed out";
    if (err.empty()) return fail("ffprobe 探测失败");
    return fail(fmt::format("ffprobe 探测失败: {}", err));
  }
  return parse_ffprobe_output(run->stdout_data);
}

std::string quoted_path_text(const fs::path& path) {
  const std::string text = utf8_lossy(path.native());
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

Result<Json> probe_media_file(const AppHandlePtr& app, std::string_view path_text) {
  const fs::path path = strip_file_url_prefix(path_text);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec))
    return fail(fmt::format("找不到或无法作为文件打开: {}", quoted_path_text(path)));
  auto info = probe_media(app, path);
  if (!info) return fail(info.error());
  return media_probe_info_json(*info);
}

// ---- transcode cache ----

Result<KeyFileMeta> read_key_file_meta(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(last_os_error_text());
  KeyFileMeta meta;
  meta.size = static_cast<std::uint64_t>(st.st_size);
  // The time is kept in nanoseconds, so 2 s and 5 ns give 2000000005. A time before 1970 leaves
  // mtime_ns at its default, because a negative value would wrap in the unsigned type.
  if (st.st_mtim.tv_sec >= 0)
    meta.mtime_ns =
        static_cast<U128>(st.st_mtim.tv_sec) * 1'000'000'000u + static_cast<U128>(st.st_mtim.tv_nsec);
  return meta;
}

// Scales with the picture area and is held between 10 and 36 million: 640 x 480 gives 8294400 and
// is raised to 10000000, 1280 x 720 gives 24883200, and 1920 x 1080 gives 55987200 and is cut to
// 36000000. The product is taken in 128 bits because extreme sizes exceed 64.
std::uint64_t transcode_bitrate(std::uint32_t width, std::uint32_t height) {
  const U128 raw = static_cast<U128>(width) * height * 27u;
  const std::uint64_t v = raw > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(raw);
  return std::clamp<std::uint64_t>(v, 10'000'000, 36'000'000);
}

// Scales the picture until it covers the target and crops the overhang, so nothing is stretched or
// padded: 1920 x 1080 for a 640 x 480 target becomes about 853 x 480 and loses its sides. The
// fixed 30 frames per second let run_ffmpeg_once use a frame count as a limit on length.
std::string transcode_filter_graph(std::uint32_t w, std::uint32_t h) {
  return fmt::format(
      "fps=30,scale={0}:{1}:force_original_aspect_ratio=increase:force_divisible_by=2:flags=lanczos,crop={0}:"
      "{1},"
      "format=yuv420p",
      w, h);
}

// Hashes the path, size, time and output settings with 64-bit FNV-1a into 16 hex digits. The name
// must come out the same in every run, so changing the order, widths or text fed in here makes
// existing entries unreachable. TRANSCODE_PROFILE is part of the input, so a new value there
// retires old results.
std::string transcode_cache_file_name(std::string_view key_text, const KeyFileMeta& meta, std::uint32_t width,
                                      std::uint32_t height) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  auto feed = [&](std::string_view bytes) {
    for (unsigned char c : bytes) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
  };
  feed(utf8_lossy(key_text));
  // The zero byte, which a path cannot contain, marks where the path ends and the size begins.
  feed(std::string_view("\0", 1));
  char le[16];
  // The bytes are laid out by shifting, lowest first, so the name does not depend on the machine's
  // byte order.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((meta.size >> (8 * i)) & 0xff);
  feed(std::string_view(le, 8));
  for (int i = 0; i < 16; ++i) le[i] = static_cast<char>(static_cast<std::uint8_t>(meta.mtime_ns >> (8 * i)));
  feed(std::string_view(le, 16));
  feed(fmt::format("{}{}x{}_br{}", TRANSCODE_PROFILE, width, height, transcode_bitrate(width, height)));
  return fmt::format("{:016x}.mp4", hash);
}

// Creates the folder and proves it writable by writing one byte, since a folder may exist and
// still refuse new files. The probe file is removed before the result is checked, so a failed
// write does not leave it behind.
Status ensure_transcode_cache_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建转码缓存目录失败: {}", os_error_text(ec)));
  const fs::path probe = dir / WRITE_PROBE_FILE;
  UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(fmt::format("转码缓存目录不可写: {}", last_os_error_text()));
  auto written = write_fd_all(fd.get(), "x");
  fd.reset();
  ::unlink(probe.c_str());
  if (!written) return fail(fmt::format("转码缓存目录不可写: {}", written.error()));
  return {};
}

// Prefers the installation's cache folder and falls back to the user's cache folder when that one
// cannot be written. The choice is made again on each call, so the same clip can map to another
// folder once permissions change.
Result<fs::path> transcode_cache_path(const AppHandlePtr&, const fs::path& key_path, const KeyFileMeta& meta,
                                      std::uint32_t width, std::uint32_t height) {
  auto builtin = builtin_theme_cache_dir();
  if (!builtin) return fail(builtin.error());
  fs::path dir = *builtin;
  if (!ensure_transcode_cache_dir(dir)) {
    log_warn(MP4_LOG_TARGET, "安装目录 cache 不可写，转码缓存回退到 app_cache（{}）", display_path(dir));
    auto cache = app_cache_dir();
    if (!cache) return fail("app_cache_dir: 无法确定应用缓存目录（XDG_CACHE_HOME 与 HOME 均未设置）");
    dir = *cache / TRANSCODE_CACHE_FALLBACK_DIR;
    if (auto ok = ensure_transcode_cache_dir(dir); !ok) return fail(ok.error());
  }
  const fs::path key = canonical_or_given(key_path);
  return dir / transcode_cache_file_name(key.native(), meta, width, height);
}

// Reads key=value lines and keeps the last valid value of each key, as ffmpeg appends a new group
// with every update. With a duration of 20000000 and out_time_us=5000000 the result is 25. The cap
// of 99.9 leaves 100 to the code that knows the run succeeded. Without a duration above 0 or a
// time there is no result.
std::optional<double> parse_ffmpeg_progress(std::string_view text,
                                            std::optional<std::uint64_t> duration_hint) {
  std::optional<std::uint64_t> duration = duration_hint;
  std::optional<std::uint64_t> out_time;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    line = trim_unicode_whitespace(line);
    if (line.size() >= 9 && line.starts_with("duration=")) {
      std::string_view rest = trim_unicode_whitespace(line.substr(9));
      // A duration line overrides the hint. A whole number is taken as microseconds, anything else
      // as seconds, so "12.5" becomes 12500000; the whole-number test must come first, because
      // parse_f64 would accept those too.
      if (auto v = parse_u64_digits(rest))
        duration = v;
      else if (auto f = parse_f64(rest))
        duration = saturating_u64(*f * 1'000'000.0);
    } else if (line.size() >= 12 && line.starts_with("out_time_us=")) {
      if (auto v = parse_u64_digits(trim_unicode_whitespace(line.substr(12)))) out_time = v;
    }
  }
  if (!duration || *duration == 0 || !out_time) return std::nullopt;
  const double pct = static_cast<double>(*out_time) / static_cast<double>(*duration) * 100.0;
  return std::min(pct, 99.9);
}

// Takes the last frame count in the file, which after the run has ended is the number of frames
// written.
std::optional<std::uint64_t> parse_ffmpeg_progress_frames(std::string_view text) {
  std::optional<std::uint64_t> frames;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_unicode_whitespace(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with("frame="))
      if (auto v = parse_u64_digits(trim_unicode_whitespace(line.substr(6)))) frames = v;
  }
  return frames;
}

std::string clip_too_long_text(std::optional<std::uint64_t> duration_us) {
  const std::uint64_t minutes = TRANSCODE_MAX_SECONDS / 60;
  if (!duration_us)
    return fmt::format("视频过长：主题视频最长 {} 分钟，此视频超过 {} 分钟，已停止转码", minutes, minutes);
  // The parts are hours, minutes and seconds: 3725000000 microseconds are 3725 s and print as
  // 1:02:05.
  const std::uint64_t s = *duration_us / 1'000'000;
  return fmt::format("视频过长：主题视频最长 {} 分钟，此视频长 {}:{:02}:{:02}，未转码", minutes, s / 3600,
                     s / 60 % 60, s % 60);
}

void emit_transcode_progress(const AppHandlePtr& app, std::optional<double> percent,
                             std::string_view message) {
  // Without an app handle there is nobody to tell, so callers need not check. A missing or
  // non-finite percentage is sent as null, and a failed emit does not disturb the transcode.
  if (!app) return;
  Json payload = Json::object();
  payload["percent"] = percent && std::isfinite(*percent) ? Json(*percent) : Json(nullptr);
  payload["message"] = std::string(message);
  (void)app->emit(MP4_TRANSCODE_PROGRESS_EVENT, payload);
}

namespace {

// One run; `too_long` tells a run stopped at the frame limit from one that
// failed.
Status run_ffmpeg_once(const AppHandlePtr& app, const fs::path& ffmpeg, const fs::path& input,
                       const fs::path& output, std::optional<std::uint64_t> duration_hint,
                       bool system_encoder, const std::string& filter_graph, std::uint64_t bitrate,
                       bool& too_long) {
  // Both encoder runs share the caller's flag, so each run has to start by clearing it.
  too_long = false;
  auto temp = private_temp_dir();
  if (!temp) return fail(fmt::format("无法启动 ffmpeg: {}", temp.error()));
  const fs::path progress =
      *temp / fmt::format("vrdk_ffprog_{}_{}.txt", system_encoder ? "mf" : "x264", monotonic_unix_millis());
  ::unlink(progress.c_str());
  const std::string message = system_encoder ? "themesMp4TranscodingSystem" : "themesMp4Transcoding";
  emit_transcode_progress(app, 0.0, message);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread progress_thread([app, progress, duration_hint, message, stop] {
    // An exception that left the thread function would end the whole process.
    try {
      run_transcode_progress(app, progress, duration_hint, message, stop);
    } catch (const std::exception& e) {
      log_error(MP4_LOG_TARGET, "转码进度线程异常: {}", e.what());
    } catch (...) {
    }
  });
  // The thread is always told to stop and joined, whichever way we leave.
  struct StopAndJoin {
    std::shared_ptr<std::atomic<bool>> flag;
    std::thread& thread;
    // Declared after the thread, the guard is destroyed before it. Destroying a std::thread that
    // is still joinable would terminate the program, which the early returns below would otherwise
    // cause.
    ~StopAndJoin() {
      flag->store(true);
      if (thread.joinable()) thread.join();
    }
  } stop_guard{stop, progress_thread};

  const std::string br = std::to_string(bitrate);
  const std::string br2 = std::to_string(bitrate * 2);
  SpawnOptions opt;
  opt.program = ffmpeg;
  opt.args = {"-hide_banner", "-nostdin",
              "-y",           "-nostats",
              "-loglevel",    "error",
              "-progress",    ffmpeg_file_arg(progress),
              "-i",           ffmpeg_file_arg(input),
              "-an"};
  // The bit rate steers only h264_mf, with a buffer of twice the rate; libx264 works to a constant
  // quality and ignores it. In both cases faststart moves the index to the front of the file, so
  // playback can begin before the whole file is read.
  if (system_encoder)
    opt.args.insert(opt.args.end(), {"-c:v", "h264_mf", "-b:v", br, "-maxrate", br, "-bufsize", br2, "-vf",
                                     filter_graph, "-movflags", "+faststart"});
  else
    opt.args.insert(opt.args.end(), {"-c:v", "libx264", "-vf", filter_graph, "-preset", "fast", "-crf", "12",
                                     "-threads", "0", "-profile:v", "high", "-movflags", "+faststart"});
  // One frame past the limit tells a clip too long from one just as long.
  opt.args.insert(opt.args.end(), {"-frames:v", std::to_string(TRANSCODE_MAX_FRAMES + 1), "-f", "mp4",
                                   ffmpeg_file_arg(output)});
  opt.capture_stdout = false;
  opt.capture_stderr = true;

  auto child = ChildProcess::start(opt);
  if (!child) return fail(fmt::format("无法启动 ffmpeg: {}", child.error()));
  if (child->stderr_fd() < 0) return fail("无法读取 ffmpeg 错误输出");
  // Draining the error pipe to its end here is the reader: ffmpeg closes it
  // when it ends, and a full pipe would stall it.
  std::string err = read_fd_to_end(child->stderr_fd()).value_or(std::string());
  // Waiting has to follow the drain above; the other way round, a child blocked on a full pipe
  // would never exit.
  SpawnOutput status = child->wait();
  // The thread is joined before its file is read for the last time and deleted, and before the
  // caller sends its closing event, so no late percentage can arrive after that one.
  stop->store(true);
  if (progress_thread.joinable()) progress_thread.join();
  auto progress_text = read_file_utf8(progress);
  const auto frames = progress_text ? parse_ffmpeg_progress_frames(*progress_text) : std::nullopt;
  ::unlink(progress.c_str());
  if (!status.signaled && status.exit_code == 0) {
    // ffmpeg also exits with 0 when it stops at the frame limit, so the count alone tells. A clip
    // of exactly TRANSCODE_MAX_FRAMES passes; one more frame means the source went on.
    if (frames && *frames > TRANSCODE_MAX_FRAMES) {
      too_long = true;
      return fail(clip_too_long_text(std::nullopt));
    }
    return {};
  }
  const std::string code = status.signaled ? "None" : fmt::format("Some({})", status.exit_code);
  return fail(fmt::format("ffmpeg 退出码 {}：{}", code, stderr_tail(err)));
}

}  // namespace

// Single run with a chosen encoder. A clip over the limit comes back as an ordinary error;
// transcode_with_fallback is the one that tells the two apart.
Status run_ffmpeg_transcode(const AppHandlePtr& app, const fs::path& ffmpeg, const fs::path& input,
                            const fs::path& output, std::optional<std::uint64_t> duration_hint,
                            bool system_encoder, const std::string& filter_graph, std::uint64_t bitrate) {
  bool too_long = false;
  return run_ffmpeg_once(app, ffmpeg, input, output, duration_hint, system_encoder, filter_graph, bitrate,
                         too_long);
}

// Tries libx264, then h264_mf if the first run failed for a reason other than length. When both
// fail, the message carries both errors, as the second alone would hide why the first was given
// up.
Status transcode_with_fallback(const AppHandlePtr& app, const fs::path& ffmpeg, const fs::path& input,
                               const fs::path& output, std::optional<std::uint64_t> duration_hint,
                               std::uint32_t width, std::uint32_t height) {
  const std::string filter = transcode_filter_graph(width, height);
  const std::uint64_t bitrate = transcode_bitrate(width, height);
  bool too_long = false;
  auto run = [&](bool system_encoder) {
    return run_ffmpeg_once(app, ffmpeg, input, output, duration_hint, system_encoder, filter, bitrate,
                           too_long);
  };
  // Converted, or stopped for its length: the other encoder would stop at
  // the same frame.
  auto settled = [&](const Status& run_status) {
    if (run_status)
      emit_transcode_progress(app, 100.0, "themesMp4TranscodeDone");
    else if (too_long)
      emit_transcode_progress(app, std::nullopt, TRANSCODE_TOO_LONG_MESSAGE);
    return run_status.has_value() || too_long;
  };
  auto first = run(false);
  if (settled(first)) return first;
  log_warn(MP4_LOG_TARGET, "libx264 转码失败，尝试 h264_mf: {}", first.error());
  emit_transcode_progress(app, std::nullopt, "themesMp4FallbackEncoder");
  // Writes to the same output path; the -y option lets it replace whatever the first run left
  // there.
  auto second = run(true);
  if (settled(second)) return second;
  return fail(fmt::format("视频转码失败（已尝试 libx264 与 h264_mf）。libx264：{}；h264_mf：{}",
                          first.error(), second.error()));
}

// Produces the cache entry for source and returns its path. A clip known to be too long is refused
// before the lock is taken or ffmpeg started; one of unknown length is stopped by the frame limit
// instead. The entry's name appears only after a successful, non-empty run.
Result<fs::path> transcode_into_cache(const AppHandlePtr& app, const fs::path& source, const fs::path& entry,
                                      std::optional<std::uint64_t> duration_hint, std::uint32_t width,
                                      std::uint32_t height) {
  auto ffmpeg = resolve_bundled_tool(app, "ffmpeg");
  if (!ffmpeg) return fail(ffmpeg.error());
  if (!entry.has_filename()) return fail("转码输出路径无效");
  if (duration_hint && *duration_hint > TRANSCODE_MAX_SECONDS * 1'000'000) {
    emit_transcode_progress(app, std::nullopt, TRANSCODE_TOO_LONG_MESSAGE);
    return fail(clip_too_long_text(duration_hint));
  }

  auto lock = entry_lock(entry);
  // The guard is declared after the shared pointer and so unlocks before the mutex can be freed.
  std::lock_guard<std::mutex> guard(*lock);
  // Whoever held the lock before may have just finished this very entry.
  if (is_nonempty_file(entry)) {
    emit_transcode_progress(app, 100.0, "themesMp4CacheHit");
    return entry;
  }
  // ffmpeg writes a temporary of this transcode's own, which takes the
  // entry's name only once complete.
  auto part = PartFile::create(entry);
  if (!part) return fail(fmt::format("写入转码缓存失败: {}", os_error_text(part.error())));
  if (auto ok = transcode_with_fallback(app, *ffmpeg, source, part->path(), duration_hint, width, height);
      !ok)
    return fail(ok.error());
  struct stat st {};
  if (::fstat(part->fd(), &st) != 0) return fail(fmt::format("读取转码结果失败: {}", last_os_error_text()));
  // An empty file must not become an entry: is_nonempty_file would treat it as missing on the next
  // lookup.
  if (st.st_size == 0) return fail("转码结果为空");
  const int err = part->commit(entry.filename().native());
  if (err == 0) return entry;
  // The lock covers this process only. If the commit fails but a filled entry is there, another
  // process may have put it in place, and it serves as well.
  if (is_nonempty_file(entry)) {
    emit_transcode_progress(app, 100.0, "themesMp4CacheHit");
    return entry;
  }
  return fail(fmt::format("写入转码缓存失败: {}", os_error_text(err)));
}

// ---- clip preparation ----

std::vector<fs::path> media_cache_folders() {
  // Gathers the folders where prepared clips and copies may lie. A folder that cannot be
  // determined is left out, so the list may be shorter or empty.
  std::vector<fs::path> folders;
  if (auto builtin = builtin_theme_cache_dir()) folders.push_back(*builtin);
  if (auto cache = app_cache_dir()) folders.push_back(*cache / TRANSCODE_CACHE_FALLBACK_DIR);
  if (auto temp = private_temp_dir()) folders.push_back(*temp / THEME_MP4_COPY_DIR);
  if (auto copies = decrypted_cache_dir()) folders.push_back(*copies);
  return folders;
}

// Makes a requested size usable for yuv420p, which needs even dimensions: 481 becomes 480, and 0,
// 1 and 2 become 2. The fallback is returned unchanged, so callers must pass an even one.
std::uint32_t clip_target_dimension(std::optional<std::uint32_t> value, std::uint32_t fallback) {
  if (!value) return fallback;
  if (*value < 3) return 2;
  return *value & ~1u;
}

Result<fs::path> playable_theme_path(const fs::path& path) {
  const fs::path canonical = canonical_or_given(path);
  // Lower case and backslashes throughout let one search text match whichever separator or letter
  // case the path uses. The changed text serves only for this test; the result is built from the
  // canonical path.
  std::string text = ascii_lower(utf8_lossy(canonical.native()));
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.find("\\src\\assets\\images\\") == std::string::npos) return canonical;
  auto temp = private_temp_dir();
  if (!temp) return fail(fmt::format("创建临时目录失败: {}", temp.error()));
  const fs::path dir = *temp / THEME_MP4_COPY_DIR;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(fmt::format("创建临时目录失败: {}", os_error_text(ec)));
  if (!canonical.has_filename()) return fail("无效的主题视频文件名");
  const fs::path copy = dir / canonical.filename();
  if (int err = copy_whole_file(canonical, copy))
    return fail(fmt::format("复制主题视频失败: {}", os_error_text(err)));
  return copy;
}

// Makes an existing result available under a second cache name. A hard link takes no extra space
// but cannot cross file systems, so a copy is the second choice. If that fails too, the existing
// file is returned, and the caller still has something to play.
fs::path link_or_copy_cache_entry(const fs::path& existing, const fs::path& wanted) {
  if (is_nonempty_file(wanted)) return wanted;
  std::error_code ec;
  fs::create_hard_link(existing, wanted, ec);
  if (ec && copy_whole_file(existing, wanted) != 0) return existing;
  return is_nonempty_file(wanted) ? wanted : existing;
}

// Returns a playable file for source at the given size. source is the plain file that gets read,
// while key is the path the entry is named after; they differ when the plain file is a copy made
// from a theme asset. The cheap lookups come first, and ffprobe and ffmpeg run only when they find
// nothing.
Result<fs::path> prepare_theme_mp4(const AppHandlePtr& app, const fs::path& source, const fs::path& key,
                                   std::uint32_t width, std::uint32_t height) {
  std::error_code ec;
  if (!fs::is_regular_file(source, ec))
    return fail(fmt::format("找不到或无法作为文件打开: {}", quoted_path_text(source)));
  auto source_meta = read_key_file_meta(source);
  if (!source_meta) return fail(fmt::format("读取文件信息失败: {}", source_meta.error()));
  // A key that cannot be examined borrows the source's size and time, so a name can still be
  // formed.
  const KeyFileMeta key_meta = read_key_file_meta(key).value_or(*source_meta);

  auto entry = transcode_cache_path(app, key, key_meta, width, height);
  if (!entry) return fail(entry.error());
  if (is_nonempty_file(*entry)) {
    emit_transcode_progress(app, 100.0, "themesMp4CacheHit");
    return *entry;
  }
  // The same plain file may have been prepared earlier under its own path. That result is then
  // offered under the key's name too, so the next lookup finds it directly.
  if (canonical_or_given(key) != canonical_or_given(source)) {
    auto own = transcode_cache_path(app, source, *source_meta, width, height);
    if (!own) return fail(own.error());
    if (is_nonempty_file(*own)) {
      fs::path shared = link_or_copy_cache_entry(*own, *entry);
      emit_transcode_progress(app, 100.0, "themesMp4CacheHit");
      return shared;
    }
  }
  auto info = probe_media(app, source);
  if (!info) return fail(info.error());
  if (!info->video_codec) return fail(NOT_A_VIDEO_TEXT);
  // An unset width or height is unequal to any number, so a clip of unknown size is transcoded.
  if (!info->needs_avc_transcode && info->width == width && info->height == height) {
    emit_transcode_progress(app, 100.0, "themesMp4Ready");
    return playable_theme_path(source);
  }
  return transcode_into_cache(app, source, *entry, info->duration_us, width, height);
}

// Prepares a clip given by theme file name. Names that begin with "user-" are opened as user
// themes, others as theme assets. The opened file's path serves as the cache key, not the path of
// the plain copy, and missing dimensions default to 640 x 480.
Result<fs::path> prepare_theme_clip_by_name(const AppHandlePtr& app, std::string_view name,
                                            std::optional<std::uint32_t> width,
                                            std::optional<std::uint32_t> height) {
  const std::string_view trimmed = trim_unicode_whitespace(name);
  if (trimmed.empty()) return fail("主题文件名为空");
  auto found = trimmed.starts_with("user-") ? open_user_theme_file(trimmed) : open_theme_asset_file(trimmed);
  if (!found) return fail(found.error());
  auto plain = materialize_theme_asset(found->path, found->file, trimmed);
  if (!plain) return fail(plain.error());
  return prepare_theme_mp4(app, *plain, found->path, clip_target_dimension(width, 640),
                           clip_target_dimension(height, 480));
}

// Prepares a clip given by path or file URL and returns the result's path as text. Missing
// dimensions default to 640 x 480, as for clips opened by name.
Result<std::string> prepare_mp4_for_playback(const AppHandlePtr& app, std::string_view path_text,
                                             std::optional<std::uint32_t> target_width,
                                             std::optional<std::uint32_t> target_height) {
  const fs::path path = strip_file_url_prefix(path_text);
  std::string name = "theme.mp4";
  // A file name that is absent or not valid UTF-8 is replaced by the neutral default, since the
  // name is passed on as text.
  if (path.has_filename() && is_valid_utf8(path.filename().native())) name = path.filename().native();
  auto plain = materialize_theme_asset(path, name);
  if (!plain) return fail(plain.error());
  auto prepared = prepare_theme_mp4(app, *plain, path, clip_target_dimension(target_width, 640),
                                    clip_target_dimension(target_height, 480));
  if (!prepared) return fail(prepared.error());
  return utf8_lossy(simplify_verbatim_path(*prepared).native());
}

}  // namespace zl
