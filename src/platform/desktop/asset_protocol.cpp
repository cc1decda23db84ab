#include "platform/desktop/asset_protocol.h"

#include <fcntl.h>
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
  if (v && *v == '/') return fs::path(v);
  return std::nullopt;
}

std::optional<fs::path> home_dir() { return env_path("HOME"); }

std::optional<fs::path> under_home(const char* xdg, const char* fallback) {
  if (auto p = env_path(xdg)) return p;
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& r : root) {
    if (r.empty()) continue;  // trailing separator of the root; p must not move past the end
    if (p == path.end() || *p != r) return false;
    ++p;
  }
  return true;
}

// A whole decimal number; "5x" is not one.
bool parse_u64(std::string_view text, std::uint64_t& out) {
  if (text.empty()) return false;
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
      if (auto c = under_home("XDG_CACHE_HOME", ".cache")) dir = *c / folders.identifier;
    } else if (var == "$RESOURCE")
      dir = folders.resource_dir;
    else if (var == "$EXE")
      dir = folders.exe_dir;
    else if (!var.empty() && var.front() == '/')
      dir = fs::path(var);
    if (!dir) continue;
    std::error_code ec;
    fs::path real = fs::weakly_canonical(*dir, ec);
    roots.push_back(ec ? dir->lexically_normal() : real);
  }
  return roots;
}

Result<fs::path> check_asset_scope(std::string_view requested, const std::vector<fs::path>& roots) {
  auto refused = [&] {
    return fail(fmt::format("asset protocol not configured to allow the path: {}", requested));
  };
  fs::path path(requested);
  if (!path.is_absolute()) return refused();
  for (const auto& part : path)
    if (part == "..") return refused();
  // The real location decides: a link that leads out of the scope is refused.
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return fail(os_error_text(ec));
  for (const auto& root : roots)
    if (is_within(real, root)) return real;
  return refused();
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
  for (const auto& [e, t] : types)
    if (ext == e) return t;
  return "application/octet-stream";
}

AssetResponse serve_asset_file(const fs::path& path, std::string_view range_header) {
  AssetResponse res;
  res.content_type = asset_content_type(path);
  res.headers["Accept-Ranges"] = "bytes";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.reason = "Not Found";
    res.content_type = "text/plain";
    res.body = fd ? "not a file" : last_os_error_text();
    res.headers.erase("Accept-Ranges");
    return res;
  }
  // The page loads pictures and clips through this road, nothing else: a
  // key or a settings file in the home folder is in the scope, not media.
  char head[MEDIA_SIGNATURE_BYTES];
  ssize_t got;
  do {
    got = ::pread(fd.get(), head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got <= 0 || !media_signature_kind(std::string_view(head, static_cast<size_t>(got)))) {
    res.status = 403;
    res.reason = "Forbidden";
    res.content_type = "text/plain";
    res.body = fmt::format("asset protocol serves media files only: {}", path.string());
    res.headers.erase("Accept-Ranges");
    return res;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = 0, end = size ? size - 1 : 0;
  bool partial = false;
  std::string_view range = trim_unicode_whitespace(range_header);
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
        end = has_b ? std::min(y, size ? size - 1 : 0) : (size ? size - 1 : 0);
        partial = true;
      } else if (!has_a && a.empty() && has_b) {  // suffix: last y bytes
        std::uint64_t n = std::min(y, size);
        start = size - n;
        end = size ? size - 1 : 0;
        partial = true;
      }
      if (partial && (start >= size || start > end)) {
        res.status = 416;
        res.reason = "Range Not Satisfiable";
        res.headers["Content-Range"] = fmt::format("bytes */{}", size);
        return res;
      }
    }
  }
  const std::uint64_t length = size == 0 ? 0 : end - start + 1;
  res.body.resize(length);
  std::uint64_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd.get(), res.body.data() + done, length - done, static_cast<off_t>(start + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::uint64_t>(n);
  }
  res.body.resize(done);
  if (partial) {
    res.status = 206;
    res.reason = "Partial Content";
    res.headers["Content-Range"] = fmt::format("bytes {}-{}/{}", start, start + done - (done ? 1 : 0), size);
  }
  return res;
}

}  // namespace zl
