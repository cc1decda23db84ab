/*
 * Packs theme media into the scrambled container and unpacks it again, and keeps plain copies in a
 * per-user cache folder for consumers that need a real path. One XOR routine serves whole buffers
 * and stream pieces alike, since applying the key twice restores the bytes. Materializing a theme
 * asks the cache first, then looks at the file's first bytes, and reads and descrambles the whole
 * file only when both leave it no choice. Cache entries are found purely by name, built from the
 * stem, size and modification time of the source. The path helpers supply the pieces of those
 * names.
 */
#include "media/theme_asset_crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/media_signature.h"
#include "common/text.h"

#ifndef ZL_ASSET_SCRAMBLE_KEY
#error "ZL_ASSET_SCRAMBLE_KEY must be set by the build (CMake cache variable of the same name)"
#endif

namespace zl {
namespace fs = std::filesystem;

namespace {

// The cast keeps the low 32 bits of the setting, so a wider value loses its upper part here.
constexpr std::uint32_t KEY_WORD = static_cast<std::uint32_t>(ZL_ASSET_SCRAMBLE_KEY);
// Key byte 0 is the most significant byte of the setting, as it is written.
constexpr std::array<std::uint8_t, 4> KEY = {
    static_cast<std::uint8_t>(KEY_WORD >> 24), static_cast<std::uint8_t>(KEY_WORD >> 16),
    static_cast<std::uint8_t>(KEY_WORD >> 8), static_cast<std::uint8_t>(KEY_WORD)};

// XOR with the key repeated, eight bytes at a time; offset 0 of `data` takes
// key byte `phase`.
void xor_with_key(char* data, std::size_t n, std::size_t phase = 0) {
  // Eight is a multiple of the key length, so one pattern fits every whole word. With phase 1 it
  // holds key bytes 1, 2, 3, 0, 1, 2, 3, 0. Building it and applying it through memcpy keeps the
  // result independent of the machine's byte order and of the alignment of data.
  std::uint8_t pattern_bytes[8];
  for (std::size_t i = 0; i < 8; ++i) pattern_bytes[i] = KEY[(phase + i) % 4];
  std::uint64_t pattern;
  std::memcpy(&pattern, pattern_bytes, sizeof pattern);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word ^= pattern;
    std::memcpy(data + i, &word, sizeof word);
  }
  // The last n % 8 bytes go singly. For n = 11 and phase 1, offsets 8, 9 and 10 take key bytes 1,
  // 2 and 3, just as a longer pattern would have given them.
  for (; i < n; ++i) data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ KEY[(phase + i) % 4]);
}

bool starts_with_magic(std::string_view bytes) {
  return bytes.size() >= 4 && bytes.substr(0, 4) == ASSET_SCRAMBLE_MAGIC;
}

// Digits are filled in from the end of the buffer. The largest 128-bit value has 39 digits, so 40
// characters suffice, and no terminator is needed because the length is passed on. Zero is
// answered first, as the loop would write nothing for it.
std::string u128_decimal(U128 v) {
  if (v == 0) return "0";
  char buf[40];
  int i = sizeof buf;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// Times before 1970 collapse to 0, because the unsigned type would turn them into huge numbers.
U128 mtime_ns_of(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<U128>(st.st_mtim.tv_sec) * 1000000000u + static_cast<U128>(st.st_mtim.tv_nsec);
}

// The user-theme name rule on the name as given (no trimming).
bool untrimmed_scrambled_user_name(std::string_view name) {
  std::string lower = ascii_lower(name);
  // The prefix and the suffix cannot overlap, so a match has at least 8 bytes. Callers rely on
  // that when they cut the last three off.
  return lower.size() >= 5 && lower.starts_with("user-") && lower.ends_with(".qz");
}

bool is_media_ext(std::string_view lower_ext) {
  return lower_ext == "png" || lower_ext == "jpg" || lower_ext == "jpeg" || lower_ext == "gif" ||
         lower_ext == "mp4";
}

// user-12.mp4.qz: the name before ".qz" tells the kind.
bool user_name_has_media_ext(std::string_view name) {
  // Call this only after the user-name rule has matched, or the subtraction could wrap on a short
  // name. "user-12.mp4.qz" gives "mp4" and true; "user-12.qz" has no inner extension and gives
  // false.
  auto ext = path_extension(name.substr(0, name.size() - 3));
  return ext && is_valid_utf8(*ext) && is_media_ext(ascii_lower(*ext));
}

// Anything that is not a picture counts as a clip here.
std::string_view sniff_kind_or_mp4(std::string_view b) { return media_signature_kind(b).value_or("mp4"); }

std::string stem_or_theme(std::string_view name) {
  auto stem = path_file_stem(name);
  if (!stem || !is_valid_utf8(*stem)) return "theme";
  return std::string(*stem);
}

std::string cache_write_error(const std::string& os_text) {
  return fmt::format("写入解密主题失败: {}", os_text);
}

}  // namespace

std::array<std::uint8_t, 4> asset_scramble_key() { return KEY; }

// The output is always 5 bytes longer than the input: 3 plain bytes give 8, and empty input gives
// a bare header. Only the part after the header is scrambled, so magic and version stay readable
// without the key.
std::string encode_scrambled_asset(std::string_view plain) {
  std::string out;
  out.resize(ASSET_SCRAMBLE_HEADER_LEN + plain.size());
  std::memcpy(out.data(), ASSET_SCRAMBLE_MAGIC.data(), 4);
  out[4] = static_cast<char>(ASSET_SCRAMBLE_VERSION);
  if (!plain.empty()) std::memcpy(out.data() + ASSET_SCRAMBLE_HEADER_LEN, plain.data(), plain.size());
  xor_with_key(out.data() + ASSET_SCRAMBLE_HEADER_LEN, plain.size());
  return out;
}

Result<std::string> decode_scrambled_asset(std::string_view container) {
  // The length test must precede the read of the version byte at index 4. A container of exactly 5
  // bytes is valid and yields an empty string.
  if (container.size() < ASSET_SCRAMBLE_HEADER_LEN || !starts_with_magic(container))
    return fail(NOT_SCRAMBLED_ASSET_TEXT);
  auto version = static_cast<std::uint8_t>(container[4]);
  if (version != ASSET_SCRAMBLE_VERSION) return fail(fmt::format("不支持的加密版本: {}", version));
  std::string plain(container.substr(ASSET_SCRAMBLE_HEADER_LEN));
  xor_with_key(plain.data(), plain.size());
  return plain;
}

// Only the offset's remainder by the key length matters: a piece starting at payload offset 6
// begins with key byte 2. Pieces can therefore be processed in any order and size.
void xor_payload(char* data, std::size_t n, std::uint64_t payload_offset) {
  xor_with_key(data, n, static_cast<std::size_t>(payload_offset % 4));
}

// Reads by explicit offset, so the position of src is neither used nor moved, while dst is written
// wherever its position stands. On failure the pieces already written stay in dst, and discarding
// them is up to the caller. failed_reading is set only on failure.
int copy_scrambled(int src, int dst, const ScrambledCopy& how, bool* failed_reading) {
  char buf[65536];
  std::uint64_t done = 0;
  auto failed = [&](bool reading, int code) {
    if (failed_reading) *failed_reading = reading;
    return code;
  };
  for (;;) {
    ssize_t n = ::pread(src, buf, sizeof buf, static_cast<off_t>(how.src_at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(true, errno);
    }
    if (n == 0) return 0;
    const auto len = static_cast<std::size_t>(n);
    // Checked before the piece is written, so dst never receives more than limit bytes; a source
    // of exactly limit bytes still succeeds.
    if (done + len > how.limit) return failed(true, READ_LIMIT_PASSED);
    // The first XOR removes the source's scrambling, the second applies the one for the new
    // position. Both add done, because a short read can leave the next piece starting at an offset
    // that is not a multiple of 4.
    if (how.src_payload_at) xor_payload(buf, len, *how.src_payload_at + done);
    xor_payload(buf, len, how.dst_payload_at + done);
    if (int err = write_all_errno(dst, std::string_view(buf, len))) return failed(false, err);
    done += len;
  }
}

std::string scramble_header() {
  std::string header(ASSET_SCRAMBLE_MAGIC);
  header.push_back(static_cast<char>(ASSET_SCRAMBLE_VERSION));
  return header;
}

bool has_scramble_magic(std::string_view bytes) { return bytes.size() > 4 && starts_with_magic(bytes); }

bool name_is_mp4(std::string_view name) {
  std::string lower = ascii_lower(trim_unicode_whitespace(name));
  return lower.size() >= 4 && lower.ends_with(".mp4");
}

// Walks the components and remembers the last one that counts: "/a/b/." gives "b", while "a/.."
// gives nothing. The result is a view into path, as are the stem and extension built on it, so the
// caller's text must outlive them.
std::optional<std::string_view> path_file_name(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<std::string_view> path_file_stem(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  // A leading dot belongs to the name, so ".qz" is its own stem. "a." has the stem "a" and, in
  // path_extension, an empty extension rather than none.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name->substr(0, dot);
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

// ---- descrambled cache ----

Result<fs::path> decrypted_cache_dir() {
  // Private to this user: a shared temporary folder with predictable names
  // would let another account plant or swap the copies we hand out.
  auto base = private_temp_dir();
  if (!base) return fail(base.error());
  return *base / DECRYPTED_CACHE_FOLDER;
}

// Size and time are part of the name, so a theme file replaced by one that differs in either maps
// to a new entry. "user-3.gif" with size 1200 and time 5 becomes "user-3_1200_5.gif".
fs::path decrypted_cache_name(const fs::path& cache_dir, const fs::path& output_name, std::uint64_t size,
                              U128 mtime_ns) {
  const std::string& name = output_name.native();
  auto ext = path_extension(name);
  std::string ext_text = (ext && is_valid_utf8(*ext)) ? std::string(*ext) : std::string("mp4");
  return cache_dir / fmt::format("{}_{}_{}.{}", stem_or_theme(name), size, u128_decimal(mtime_ns), ext_text);
}

std::string plain_output_name(std::string_view requested_name, std::string_view plain) {
  // Must come before the general ".qz" case, which would name every such file ".mp4".
  // "user-12.mp4.qz" becomes "user-12.mp4", and "user-12.qz" holding a GIF becomes "user-12.gif".
  // Only that second form looks at the plain bytes.
  if (untrimmed_scrambled_user_name(requested_name)) {
    if (user_name_has_media_ext(requested_name))
      return std::string(requested_name.substr(0, requested_name.size() - 3));
    return fmt::format("{}.{}", stem_or_theme(requested_name), sniff_kind_or_mp4(plain));
  }
  if (name_is_mp4(requested_name)) {
    auto name = path_file_name(requested_name);
    return (name && is_valid_utf8(*name)) ? std::string(*name) : std::string("theme.mp4");
  }
  if (ascii_lower(requested_name).ends_with(".qz")) return stem_or_theme(requested_name) + ".mp4";
  auto name = path_file_name(requested_name);
  return (name && is_valid_utf8(*name)) ? std::string(*name) : std::string("theme.bin");
}

bool is_builtin_cache_path(const fs::path& path) {
  // Full Unicode lower-casing maps no non-ASCII letter onto the letters of
  // "resources" or "cache", so folding ASCII alone finds the same segment.
  std::string text = ascii_lower(utf8_lossy(path.native()));
  // With every slash turned one way, a single search covers both styles of path.
  for (char& c : text)
    if (c == '/') c = '\\';
  return text.find("\\resources\\cache\\") != std::string::npos;
}

// A file that cannot be examined counts as empty, so cache lookups treat both as a miss and the
// copy is made anew.
bool is_nonempty_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size != 0;
}

namespace {

std::string read_error(int code) {
  return fmt::format("读取主题素材失败: {}", outside_file_error_text(code, THEME_MEDIA_READ_LIMIT));
}

}  // namespace

Result<fs::path> write_file_atomic(const fs::path& target, std::string_view bytes) {
  // A temporary name of this writer's own: two writers of the same entry
  // never write into one file, and the entry appears only when complete.
  auto file = PartFile::create(target, 0600);
  if (!file) return fail(cache_write_error(os_error_text(file.error())));
  if (auto written = write_fd_all(file->fd(), bytes); !written)
    return fail(cache_write_error(written.error()));
  if (int err = file->commit(target.filename().native())) {
    // A failed commit still counts as success when a non-empty entry stands under the target name,
    // for instance from another writer of the same entry.
    if (is_nonempty_file(target)) return target;
    return fail(cache_write_error(os_error_text(err)));
  }
  return target;
}

Result<fs::path> materialize_theme_asset(const fs::path& path, std::string_view requested_name) {
  auto file = open_regular_file(path, LastLink::Follow);
  if (!file) return fail(fmt::format("读取主题素材信息失败: {}", outside_file_error_text(file.error())));
  return materialize_theme_asset(path, *file, requested_name);
}

Result<fs::path> materialize_theme_asset(const fs::path& path, const OpenedFile& file,
                                         std::string_view requested_name) {
  // One descriptor for the metadata and the bytes, so the copy is named
  // after the very file it was made from.
  const struct stat& st = file.st;
  const int fd = file.fd.get();
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const U128 mtime = mtime_ns_of(st);
  // An error here is held back until a copy has to be written, so a file that is not scrambled can
  // still be answered without a cache folder.
  auto cache_dir = decrypted_cache_dir();

  // A copy made earlier answers without reading the theme file.
  if (cache_dir) {
    if (untrimmed_scrambled_user_name(requested_name) && !user_name_has_media_ext(requested_name)) {
      // The kind is only known from the content: try each kind's copy.
      auto stem = path_file_stem(requested_name);
      if (stem && is_valid_utf8(*stem)) {
        for (const char* ext : {"mp4", "gif", "png", "jpg", "jpeg"}) {
          fs::path candidate = *cache_dir / fmt::format("{}_{}_{}.{}", *stem, size, u128_decimal(mtime), ext);
          if (is_nonempty_file(candidate)) return candidate;
        }
      }
    } else {
      // Passing no bytes is fine, because names whose kind depends on the content took the other
      // branch.
      fs::path early = decrypted_cache_name(*cache_dir, plain_output_name(requested_name, {}), size, mtime);
      if (is_nonempty_file(early)) return early;
    }
  }

  // The header alone decides whether the file is scrambled, so a large plain file is not read
  // whole.
  auto head = read_head(fd, ASSET_SCRAMBLE_HEADER_LEN);
  if (!head) return fail(read_error(head.error()));
  const bool scrambled = head->size() >= 5 && starts_with_magic(*head);
  if (!scrambled) {
    if (is_builtin_cache_path(path) && name_is_mp4(requested_name))
      return fail(BUILTIN_MP4_NOT_SCRAMBLED_TEXT);
    return path;
  }

  auto bytes = read_capped(fd, THEME_MEDIA_READ_LIMIT);
  if (!bytes) return fail(read_error(bytes.error()));
  auto plain = decode_scrambled_asset(*bytes);
  if (!plain) return fail(plain.error());
  std::string output_name = plain_output_name(requested_name, *plain);
  if (!cache_dir) return fail(fmt::format("创建解密缓存目录失败: {}", cache_dir.error()));
  // An existing folder is the normal case after the first copy. Only this one level is created.
  if (::mkdir(cache_dir->c_str(), 0700) != 0 && errno != EEXIST)
    return fail(fmt::format("创建解密缓存目录失败: {}", last_os_error_text()));
  fs::path cache_path = decrypted_cache_name(*cache_dir, output_name, size, mtime);
  // Asks again under the final name, as another caller may have finished the same copy since the
  // first lookup.
  if (is_nonempty_file(cache_path)) return cache_path;
  return write_file_atomic(cache_path, *plain);
}

Result<std::string> read_theme_asset_plain(const fs::path& path, const OpenedFile& file,
                                           std::string_view requested_name) {
  auto bytes = read_capped(file.fd.get(), THEME_MEDIA_READ_LIMIT);
  if (!bytes) return fail(read_error(bytes.error()));
  // Any file with the magic goes to the decoder, so an unsupported version comes back as an error,
  // not as plain bytes.
  if (has_scramble_magic(*bytes)) return decode_scrambled_asset(*bytes);
  if (is_builtin_cache_path(path) && name_is_mp4(requested_name))
    return fail(BUILTIN_MP4_NOT_SCRAMBLED_QZ_TEXT);
  // Moves the buffer out of the result, which spares a second copy of possibly hundreds of
  // megabytes.
  return std::move(*bytes);
}

}  // namespace zl
