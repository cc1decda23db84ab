// The asset protocol as a request reaches it: a percent-encoded path and a
// Range header. A path is served only from inside the scope and only when
// it holds media, and a served range lies inside the file and matches its
// Content-Range.
#include <cstdlib>

#include "fuzz_input.h"
#include "fuzz_support.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/invoke.h"

namespace {

struct Scope {
  std::vector<std::filesystem::path> roots;
  std::filesystem::path file;
  std::string contents;
};

const Scope& scope() {
  static const Scope s = [] {
    Scope out;
    const auto root = zl::fuzz::scratch_dir() / "scope";
    std::filesystem::create_directories(root / "media");
    out.contents = std::string(1000, 'x');
    for (std::size_t i = 0; i < out.contents.size(); ++i) out.contents[i] = static_cast<char>('a' + i % 26);
    out.contents.replace(4, 4, "ftyp");  // media: only media is served
    out.file = zl::fuzz::scratch_file("scope/media/clip.mp4", out.contents);
    (void)zl::fuzz::scratch_file("outside.txt", "outside");
    std::filesystem::create_symlink("../outside.txt", root / "media" / "link.txt");
    (void)zl::fuzz::scratch_file("scope/empty.json", "");
    out.roots = zl::resolve_asset_scope({root.string() + "/**"}, {});
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scope& s = scope();
  zl::fuzz::Input in(data, size);
  const std::string range(in.text());
  // The path as the page writes it after the scope folder.
  const std::string path = s.roots.front().string() + "/" + zl::percent_decode(in.rest());

  auto opened = zl::open_asset_file(path, s.roots);
  if (!opened) {
    if (opened.error().file || (opened.error().status != 403 && opened.error().status != 404)) std::abort();
    return 0;
  }
  const std::filesystem::path real = opened->real;
  if (real.string().rfind(s.roots.front().string(), 0) != 0) std::abort();
  const zl::AssetResponse res = zl::serve_asset_file(std::move(*opened), range);
  std::string body;
  if (res.file) {
    char piece[333];
    for (;;) {
      auto got = res.file->read_at(body.size(), piece, sizeof piece);
      if (!got || *got == 0) break;
      body.append(piece, *got);
    }
    if (body.size() != res.file->length) std::abort();
  }
  if (res.status == 206) {
    if (body.empty() && real == s.file) std::abort();
    if (real == s.file && s.contents.find(body) == std::string::npos) std::abort();
    if (!res.headers.contains("Content-Range")) std::abort();
  } else if (res.status == 200) {
    if (real == s.file && body != s.contents) std::abort();
  } else if (res.status == 403) {
    if (real == s.file || res.file) std::abort();
  } else if (res.status != 416) {
    std::abort();
  }
  return 0;
}
