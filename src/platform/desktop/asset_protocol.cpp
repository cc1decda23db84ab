/*
 * Turns scope patterns into resolved root folders and answers requests for local media files lying
 * below them, whole or as one byte range. resolve_asset_scope runs first; its roots are passed
 * into each serve_asset call, which opens the path with open_asset_file and hands the open
 * descriptor to serve_asset_file. An open that is refused already carries the finished error
 * answer, so serve_asset returns it unchanged. An answer that succeeds holds no bytes: it takes
 * over the descriptor with an offset and a length, and the caller pulls data through read_at.
 */
#include "platform/desktop/asset_protocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/media_signature.h"
#include "common/text.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

std::optional<fs::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  // A relative or empty value counts as unset, so a scope root never depends on the working
  // folder.
  if (v && *v == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> home_dir() { return env_path("HOME"); }

// The XDG variable wins when it holds an absolute path; otherwise the folder is HOME plus the
// fallback, as in /home/u and ".cache" giving /home/u/.cache. Without a usable HOME there is no
// folder.
std::optional<fs::path> under_home(const char* xdg, const char* fallback) {
  if (auto p = env_path(xdg)) return p;
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

// A whole decimal number; "5x" is not one.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
  // from_chars takes no sign and no leading space, and reports a number beyond 64 bits as an
  // error. The end check refuses text with anything after the digits.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<fs::path> resolve_asset_scope(const std::vector<std::string>& patterns,
                                          const AssetScopeFolders& folders) {
  std::vector<fs::path> roots;
  for (const auto& pattern : patterns) {
    std::string_view p = pattern;
    if (!p.ends_with("/**")) continue;
    std::string_view var = p.substr(0, p.size() - 3);
    std::optional<fs::path> dir;
    if (var == "$DESKTOP")
      dir = under_home("XDG_DESKTOP_DIR", "Desktop");
    else if (var == "$DOCUMENT")
      dir = under_home("XDG_DOCUMENTS_DIR", "Documents");
    else if (var == "$DOWNLOAD")
      dir = under_home("XDG_DOWNLOAD_DIR", "Downloads");
    else if (var == "$HOME")
      dir = home_dir();
    else if (var == "$TEMP")
      dir = env_path("TMPDIR").value_or("/tmp");
    else if (var == "$CACHE")
      dir = under_home("XDG_CACHE_HOME", ".cache");
    else if (var == "$LOCALAPPDATA")
      dir = under_home("XDG_DATA_HOME", ".local/share");
    else if (var == "$APPDATA")
      dir = under_home("XDG_CONFIG_HOME", ".config");
    else if (var == "$APPCACHE") {
      // The application's own folder below the cache folder, so the pattern does not admit the
      // caches of other programs.
      if (auto c = under_home("XDG_CACHE_HOME", ".cache")) dir = *c / folders.identifier;
    } else if (var == "$RESOURCE")
      dir = folders.resource_dir;
    else if (var == "$EXE")
      dir = folders.exe_dir;
    else if (!var.empty() && var.front() == '/')
      dir = fs::path(var);
    if (!dir) continue;
    std::error_code ec;
    // Requested files are compared by their resolved paths, so a root must have its links resolved
    // too or nothing below it would match. The weak form also accepts a folder that does not exist
    // yet; when resolving fails, the path is only tidied as text.
    fs::path real = fs::weakly_canonical(*dir, ec);
    roots.push_back(ec ? dir->lexically_normal() : real);
  }
  return roots;
}

namespace {

bool in_scope(const fs::path& real, const std::vector<fs::path>& roots) {
  for (const auto& root : roots)
    if (path_is_within(real, root)) return true;
  return false;
}

AssetResponse text_answer(int status, const char* reason, std::string text) {
  AssetResponse res;
  res.status = status;
  res.reason = reason;
  res.content_type = "text/plain; charset=utf-8";
  res.body = std::move(text);
  return res;
}

}  // namespace

std::expected<OpenedAsset, AssetResponse> open_asset_file(std::string_view requested,
                                                          const std::vector<fs::path>& roots) {
  auto refused = [&] {
    return std::unexpected(text_answer(
        403, "Forbidden", fmt::format("asset protocol not configured to allow the path: {}", requested)));
  };
  fs::path path(requested);
  if (!path.is_absolute()) return refused();
  // Compares whole path components: "/a/../b" is refused, while a file named "a..b" passes.
  for (const auto& part : path)
    if (part == "..") return refused();
  // Resolving the links first lets a link that stays in the scope be
  // followed, and keeps anything outside it, or not a file, from being
  // opened at all (opening a device may do something). What decides is
  // the descriptor below: a name swapped meanwhile is judged as opened.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(text_answer(403, "Forbidden", os_error_text(ec)));
  if (!in_scope(real, roots)) return refused();
  struct stat st {};
  // A failing stat is not answered here; the open below then meets the error and reports it.
  if (::stat(real.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return std::unexpected(text_answer(404, "Not Found", "not a file"));
  auto opened = open_regular_file(real);
  if (!opened)
    return std::unexpected(text_answer(
        404, "Not Found", opened.error() == NOT_REGULAR_FILE ? "not a file" : os_error_text(opened.error())));
  // The scope is judged a second time on the path the descriptor itself reports. If that path
  // cannot be had, the request is refused.
  std::optional<fs::path> where = opened_file_path(opened->fd.get());
  if (!where || !in_scope(*where, roots)) return refused();
  return OpenedAsset{std::move(*opened), std::move(*where)};
}

std::string asset_content_type(const fs::path& path) {
  std::string ext = ascii_lower(path.extension().string());
  static const std::pair<const char*, const char*> types[] = {
      {".mp4", "video/mp4"},      {".webm", "video/webm"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},   {".gif", "image/gif"},
      {".webp", "image/webp"},    {".svg", "image/svg+xml"}, {".json", "application/json"},
      {".txt", "text/plain"},     {".html", "text/html"},    {".css", "text/css"},
      {".js", "text/javascript"}, {".woff2", "font/woff2"},  {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  // The extension was lowered before the search, so "CLIP.MP4" finds ".mp4". An unknown or absent
  // extension falls through to the generic byte type.
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

std::expected<std::size_t, int> AssetFileRange::read_at(std::uint64_t pos, char* buf, std::size_t n) const {
  if (pos >= length) return 0;
  // Keeps the read inside the range: with length 500, pos 400 and n 200, only 100 bytes are asked
  // for. The check above ensures that length - pos cannot wrap.
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, length - pos));
  for (;;) {
    // pread takes an absolute position and leaves the descriptor's own one alone, so earlier reads
    // of the file's head do not matter. A read interrupted by a signal is tried again.
    ssize_t got = ::pread(fd.get(), buf, n, static_cast<off_t>(offset + pos));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

AssetResponse serve_asset_file(OpenedAsset&& asset, std::string_view range_header) {
  // The page loads pictures and clips through this road, nothing else: a
  // key or a settings file in the home folder is in the scope, not media.
  auto head = read_head(asset.file.fd.get(), MEDIA_SIGNATURE_BYTES);
  if (!head || !media_signature_kind(*head))
    return text_answer(403, "Forbidden",
                       fmt::format("asset protocol serves media files only: {}", asset.real.string()));
  AssetResponse res;
  res.content_type = asset_content_type(asset.real);
  res.headers["Accept-Ranges"] = "bytes";
  // The size when opened bounds what is served: a file that grows meanwhile
  // is cut there, one that shrinks ends early and its reader sees it.
  const std::uint64_t size = static_cast<std::uint64_t>(asset.file.st.st_size);
  // Both ends are inclusive. For an empty file end stays 0 rather than wrapping below zero, and
  // length is corrected further down.
  std::uint64_t start = 0, end = size ? size - 1 : 0;
  bool partial = false;
  std::string_view range = trim_unicode_whitespace(range_header);
  // Several ranges, another unit or numbers that do not parse leave partial false, and the whole
  // file goes out with status 200.
  if (range.starts_with("bytes=") && range.find(',') == std::string_view::npos) {
    std::string_view spec = range.substr(6);
    size_t dash = spec.find('-');
    if (dash != std::string_view::npos) {
      std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
      std::uint64_t x = 0, y = 0;
      bool has_a = parse_u64(a, x);
      bool has_b = parse_u64(b, y);
      if (has_a && (b.empty() || has_b)) {
        start = x;
        // An end beyond the file is cut to the last byte: "bytes=500-9999" of a 2000 byte file
        // gives 500 to 1999. An open end, "bytes=500-", gives the same.
        end = has_b ? std::min(y, size ? size - 1 : 0) : (size ? size - 1 : 0);
        partial = true;
      } else if (!has_a && a.empty() && has_b) {  // suffix: last y bytes
        // "bytes=-500" of 2000 bytes gives 1500 to 1999; a suffix longer than the file gives all
        // of it. "bytes=-0" puts start at size and so meets the 416 below.
        std::uint64_t n = std::min(y, size);
        start = size - n;
        end = size ? size - 1 : 0;
        partial = true;
      }
      // Any understood range on an empty file ends here too, since start can never be below a size
      // of 0.
      if (partial && (start >= size || start > end)) {
        res.status = 416;
        res.reason = "Range Not Satisfiable";
        res.headers["Content-Range"] = fmt::format("bytes */{}", size);
        return res;
      }
    }
  }
  // The inclusive ends need the + 1, which would claim one byte for an empty file; hence the
  // separate case.
  const std::uint64_t length = size == 0 ? 0 : end - start + 1;
  if (partial) {
    res.status = 206;
    res.reason = "Partial Content";
    res.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", start, end, size);
  }
  res.file = AssetFileRange{std::move(asset.file.fd), start, length};
  return res;
}

AssetResponse serve_asset(std::string_view requested, const std::vector<fs::path>& roots,
                          std::string_view range_header) {
  auto opened = open_asset_file(requested, roots);
  if (!opened) return std::move(opened.error());
  return serve_asset_file(std::move(*opened), range_header);
}

}  // namespace zl
