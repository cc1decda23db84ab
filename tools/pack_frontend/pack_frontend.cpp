// pack_frontend <dist-dir> <out-dir>
//
// Turns the built front end into three build inputs: the concatenated
// brotli blobs, an assembler file that embeds them, and the table source
// (perfect hash over the URL keys, CSP hashes of every script). Outputs are
// rewritten only when their content changes so rebuilds stay incremental.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/error.h"
#include "perfect_hash.h"

namespace fs = std::filesystem;

namespace zl::pack {
namespace {

// Above this, quality 9 costs seconds per file for little gain.
constexpr std::size_t kLargeFile = 1 << 20;
// Written by the front-end build to mark a finished dist; not part of the UI.
constexpr std::string_view kStampKey = "/.stamp";

struct PackedFile {
  std::string key;
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Page {
  std::string key;
  std::vector<std::string> hashes;
};

Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}

Status write_if_changed(const fs::path& path, std::string_view content) {
  if (auto old = read_file(path); old && *old == content) return {};
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) return fail("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return fail("cannot replace " + path.string() + ": " + ec.message());
  return {};
}

bool is_text(std::string_view key) {
  for (std::string_view ext : {".html", ".js", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (key.ends_with(ext)) return true;
  }
  return false;
}

Result<std::string> compress(std::string_view key, std::string_view bytes) {
  const int quality = bytes.size() > kLargeFile ? 5 : 9;
  const BrotliEncoderMode mode = is_text(key) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) return fail(std::string(key) + " is too large to compress");
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return fail("brotli failed on " + std::string(key));
  }
  out.resize(size);
  return out;
}

// "'sha256-<base64>'", the source expression a CSP accepts for the script.
std::string csp_hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int b64_len = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(b64_len)) + "'";
}

bool iequals_prefix(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view text, std::string_view word, std::size_t from) {
  for (std::size_t i = from; i + word.size() <= text.size(); ++i) {
    if (iequals_prefix(text, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from just after its name; answers the
// position after '>' (npos when unterminated) and whether "src" is among them.
std::size_t scan_start_tag(std::string_view html, std::size_t i, bool& has_src) {
  has_src = false;
  while (i < html.size()) {
    char c = html[i];
    if (c == '>') return i + 1;
    if (is_space(c) || c == '/') {
      ++i;
      continue;
    }
    std::size_t name_start = i;
    while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' && html[i] != '/') ++i;
    if (i - name_start == 3 && iequals_prefix(html, name_start, "src")) has_src = true;
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        std::size_t close = html.find(html[i], i + 1);
        if (close == std::string_view::npos) return std::string_view::npos;
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

// Content of every inline <script> element that has any; external scripts
// and commented-out markup are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t after_name = i + 7;
    if (!iequals_prefix(html, i + 1, "script") || (after_name < html.size() && !is_space(html[after_name]) &&
                                                   html[after_name] != '>' && html[after_name] != '/')) {
      ++i;
      continue;
    }
    bool has_src = false;
    std::size_t body = scan_start_tag(html, after_name, has_src);
    if (body == std::string_view::npos) break;
    std::size_t close = find_ci(html, "</script", body);
    if (close == std::string_view::npos) break;
    if (!has_src && close > body) found.push_back(html.substr(body, close - body));
    i = close + 8;
  }
  return found;
}

std::string cpp_string(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"sv";
}

std::string hex64(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%016llxULL", static_cast<unsigned long long>(v));
  return buf;
}

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string blob_asm(const fs::path& bin) {
  return "/* Generated by pack_frontend; do not edit. */\n"
         "\t.section .rodata.zl_embedded_assets,\"a\",@progbits\n"
         "\t.balign 16\n"
         "\t.globl zl_embedded_assets_blob\n"
         "\t.type zl_embedded_assets_blob, @object\n"
         "zl_embedded_assets_blob:\n"
         "\t.incbin " +
         asm_string(bin.string()) +
         "\n"
         ".Lzl_embedded_assets_end:\n"
         "\t.byte 0\n"
         "\t.size zl_embedded_assets_blob, . - zl_embedded_assets_blob\n"
         "\t.balign 8\n"
         "\t.globl zl_embedded_assets_blob_size\n"
         "\t.type zl_embedded_assets_blob_size, @object\n"
         "zl_embedded_assets_blob_size:\n"
         "\t.quad .Lzl_embedded_assets_end - zl_embedded_assets_blob\n"
         "\t.size zl_embedded_assets_blob_size, 8\n"
         "\t.section .note.GNU-stack,\"\",@progbits\n";
}

void write_pairs(std::ostringstream& out, std::string_view name, const PerfectHash& phf) {
  out << "constexpr DisplacementPair " << name << "[] = {\n";
  for (const auto& p : phf.disps) out << "    {" << p.d1 << "u, " << p.d2 << "u},\n";
  out << "};\n\n";
}

std::string table_source(std::size_t blob_size, const std::vector<PackedFile>& files,
                         const PerfectHash& file_phf, const std::vector<std::string>& csp_hashes,
                         const std::vector<Page>& pages, const PerfectHash& page_phf) {
  std::ostringstream out;
  out << "// Generated by pack_frontend; do not edit.\n"
         "#include <cstdint>\n#include <string_view>\n\n#include \"shell/embedded_assets.h\"\n\n"
         "// Ends in one zero byte past the blobs so the array is never empty.\n"
         "extern \"C\" const std::uint8_t zl_embedded_assets_blob["
      << blob_size + 1
      << "];\n\n"
         "namespace zl {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";

  auto span_of = [](bool empty, std::string_view name) {
    return empty ? std::string("{}") : std::string(name);
  };

  write_pairs(out, "kDisps", file_phf);
  if (!files.empty()) {
    out << "constexpr AssetEntry kEntries[] = {\n";
    for (std::size_t idx : file_phf.slot_to_key) {
      const PackedFile& f = files[idx];
      out << "    {" << cpp_string(f.key) << ", {zl_embedded_assets_blob + " << f.offset << ", " << f.length
          << "}},\n";
    }
    out << "};\n\n";
  }
  if (!csp_hashes.empty()) {
    out << "constexpr std::string_view kCspHashes[] = {\n";
    for (const auto& h : csp_hashes) out << "    " << cpp_string(h) << ",\n";
    out << "};\n\n";
  }

  write_pairs(out, "kPageDisps", page_phf);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    if (pages[i].hashes.empty()) continue;
    out << "constexpr std::string_view kPageHashes" << i << "[] = {\n";
    for (const auto& h : pages[i].hashes) out << "    " << cpp_string(h) << ",\n";
    out << "};\n";
  }
  if (!pages.empty()) {
    out << "\nconstexpr PageHashes kPages[] = {\n";
    for (std::size_t idx : page_phf.slot_to_key) {
      const Page& p = pages[idx];
      out << "    {" << cpp_string(p.key) << ", "
          << span_of(p.hashes.empty(), "kPageHashes" + std::to_string(idx)) << "},\n";
    }
    out << "};\n\n";
  }

  out << "constexpr EmbeddedAssetTable kTable{\n"
      << "    " << hex64(file_phf.hash_key) << ",\n"
      << "    kDisps,\n"
      << "    " << span_of(files.empty(), "kEntries") << ",\n"
      << "    " << span_of(csp_hashes.empty(), "kCspHashes") << ",\n"
      << "    " << hex64(page_phf.hash_key) << ",\n"
      << "    kPageDisps,\n"
      << "    " << span_of(pages.empty(), "kPages") << ",\n"
      << "};\n\n}  // namespace\n\n"
         "const EmbeddedAssetTable& embedded_asset_table() { return kTable; }\n\n}  // namespace zl\n";
  return out.str();
}

Status run(const fs::path& dist, const fs::path& out_dir) {
  if (!fs::is_directory(dist)) return fail("not a directory: " + dist.string());

  std::map<std::string, fs::path> sources;  // key order: the blob layout is reproducible
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    std::string key = "/" + entry.path().lexically_relative(dist).generic_string();
    if (key == kStampKey) continue;
    sources.emplace(std::move(key), entry.path());
  }

  std::string blob;
  std::vector<PackedFile> files;
  std::vector<std::string> csp_hashes;
  std::vector<Page> pages;
  for (const auto& [key, path] : sources) {
    auto bytes = read_file(path);
    if (!bytes) return fail(bytes.error());
    auto packed = compress(key, *bytes);
    if (!packed) return fail(packed.error());
    files.push_back({key, blob.size(), packed->size()});
    blob += *packed;
    if (key.ends_with(".js")) csp_hashes.push_back(csp_hash(*bytes));
    if (key.ends_with(".html")) {
      Page page{key, {}};
      for (std::string_view script : inline_scripts(*bytes)) page.hashes.push_back(csp_hash(script));
      std::sort(page.hashes.begin(), page.hashes.end());
      page.hashes.erase(std::unique(page.hashes.begin(), page.hashes.end()), page.hashes.end());
      pages.push_back(std::move(page));
    }
  }
  std::sort(csp_hashes.begin(), csp_hashes.end());
  csp_hashes.erase(std::unique(csp_hashes.begin(), csp_hashes.end()), csp_hashes.end());

  std::vector<std::string> file_keys, page_keys;
  for (const auto& f : files) file_keys.push_back(f.key);
  for (const auto& p : pages) page_keys.push_back(p.key);
  auto file_phf = build_perfect_hash(file_keys);
  if (!file_phf) return fail(file_phf.error());
  auto page_phf = build_perfect_hash(page_keys);
  if (!page_phf) return fail(page_phf.error());

  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return fail("cannot create " + out_dir.string() + ": " + ec.message());
  const fs::path bin = fs::absolute(out_dir) / "embedded_assets_data.bin";
  if (auto s = write_if_changed(bin, blob); !s) return s;
  if (auto s = write_if_changed(out_dir / "embedded_assets_blob.S", blob_asm(bin)); !s) return s;
  return write_if_changed(out_dir / "embedded_assets_table.cpp",
                          table_source(blob.size(), files, *file_phf, csp_hashes, pages, *page_phf));
}

}  // namespace
}  // namespace zl::pack

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pack_frontend <dist-dir> <out-dir>\n";
    return 2;
  }
  try {
    if (auto s = zl::pack::run(argv[1], argv[2]); !s) {
      std::cerr << "pack_frontend: " << s.error() << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "pack_frontend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
