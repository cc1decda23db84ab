/*
 * Checks the packed web assets from end to end: the hash that places keys, exact lookup, resolving
 * of request paths, decompression, content types and the script hashes put into a page's policy.
 * Several tests ask the table linked into the binary and compare its answers with the fixture
 * folder read at run time, so both must come from the same files. Cases the fixtures cannot offer
 * use small tables packed in memory, whose owner has to outlive every lookup. The last group runs
 * the packer as a separate process on a scratch folder and inspects what it writes.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "common/siphash.h"
#include "common/spawn.h"
#include "perfect_hash.h"
#include "shell/embedded_assets.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The build supplies this path as a macro. It has to name the folder that was packed into the
// linked table, or the byte comparisons below fail.
const fs::path kDist = ZL_FIXTURE_DIST;

struct FixtureFile {
  std::string_view key;
  std::string_view content_type;
};

// Everything under tests/fixtures/dist except the .stamp marker.
constexpr FixtureFile kFixtureFiles[] = {
    {"/index.html", "text/html"},
    {"/assets/about.html", "text/html"},
    {"/assets/main.js", "text/javascript"},
    {"/assets/vendor.js", "text/javascript"},
    {"/assets/style.css", "text/css"},
    {"/assets/logo.png", "image/png"},
    {"/assets/intro.mp4", "video/mp4"},
    {"/assets/notes \xc3\xbc"
     "ber.txt",
     "application/octet-stream"},
};

// The leading slash is cut because joining with an absolute path discards the left side: kDist /
// "/index.html" would be just /index.html. The key must not be empty, since substr(1) throws on an
// empty view. A file that cannot be read is reported and yields empty bytes; the fatal ASSERT
// macros do not compile in a function that returns a value.
std::string fixture_bytes(std::string_view key) {
  auto bytes = read_file_bytes(kDist / key.substr(1));
  EXPECT_TRUE(bytes.has_value()) << key;
  return bytes.value_or("");
}

// Written here rather than taken from OpenSSL so the packer's encoding is
// checked against a second implementation.
std::string base64(const unsigned char* p, std::size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    // Three bytes form one 24-bit group, cut into four 6-bit indexes. Missing bytes stay zero bits
    // and their characters become '='. The single byte 0x4d gives v = 0x4d0000, indexes 19 and 16,
    // and so "TQ==".
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (i + 1 < n) v |= std::uint32_t{p[i + 1]} << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The single quotes are part of the result, because a policy writes hash sources quoted and the
// table stores them in that form.
std::string expected_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return "'sha256-" + base64(digest, sizeof digest) + "'";
}

std::vector<std::uint8_t> brotli(std::string_view text) {
  // The size goes in as the capacity of the buffer and comes back as the length written, so the
  // buffer is first made for the worst case and then cut to the real stream.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// A table built in-process the way the packer builds one, owning its data.
struct OwnedTable {
  // The entries refer to these strings and blobs instead of copying them, and the table in turn
  // refers to the vectors here. Growing or replacing one of them after the table is built leaves
  // stale references behind.
  std::vector<std::string> keys;
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<DisplacementPair> disps;
  std::vector<AssetEntry> entries;
  EmbeddedAssetTable table{};
};

// Keys and blobs are all stored before the first entry is made, since a growing vector moves its
// elements and would break references already taken. The script hash and page parts of the table
// stay empty, so tables from here suit lookup and path tests, not policy tests.
std::unique_ptr<OwnedTable> make_table(const std::vector<std::pair<std::string, std::string>>& files) {
  auto t = std::make_unique<OwnedTable>();
  for (const auto& [key, bytes] : files) {
    t->keys.push_back(key);
    t->blobs.push_back(brotli(bytes));
  }
  auto phf = pack::build_perfect_hash(t->keys);
  // The streamed error is evaluated only when the check fails, so error() is not read from a
  // successful result.
  EXPECT_TRUE(phf.has_value()) << phf.error();
  for (const auto& p : phf->disps) t->disps.push_back({p.d1, p.d2});
  // Entries are laid out by slot, not in input order: slot_to_key gives, for each slot, the index
  // of the key that hashes there. A lookup computes a slot and reads that entry directly, so this
  // order must match the displacements.
  for (std::size_t k : phf->slot_to_key) t->entries.push_back({t->keys[k], t->blobs[k]});
  t->table = {phf->hash_key, t->disps, t->entries, {}, 0, {}, {}};
  return t;
}

TEST(SipHash128, MatchesReferenceVectorsWithTwoAndFourRounds) {
  // Key 00..0f, message 00..len-1; output bytes are h1 then h2, little-endian.
  struct Case {
    std::size_t len;
    std::uint8_t out[16];
  };
  // The lengths sit around the 8-byte block size: nothing, a partial block, one byte short of a
  // block, exact multiples, and several blocks with a 7-byte tail. An error in padding or in
  // mixing the length into the last block shows up in at least one of them.
  const Case cases[] = {
      {0, {0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6, 0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}},
      {1, {0xda, 0x87, 0xc1, 0xd8, 0x6b, 0x99, 0xaf, 0x44, 0x34, 0x76, 0x59, 0x11, 0x9b, 0x22, 0xfc, 0x45}},
      {7, {0xa1, 0xf1, 0xeb, 0xbe, 0xd8, 0xdb, 0xc1, 0x53, 0xc0, 0xb8, 0x4a, 0xa6, 0x1f, 0xf0, 0x82, 0x39}},
      {8, {0x3b, 0x62, 0xa9, 0xba, 0x62, 0x58, 0xf5, 0x61, 0x0f, 0x83, 0xe2, 0x64, 0xf3, 0x14, 0x97, 0xb4}},
      {15, {0x54, 0x93, 0xe9, 0x99, 0x33, 0xb0, 0xa8, 0x11, 0x7e, 0x08, 0xec, 0x0f, 0x97, 0xcf, 0xc3, 0xd9}},
      {16, {0x6e, 0xe2, 0xa4, 0xca, 0x67, 0xb0, 0x54, 0xbb, 0xfd, 0x33, 0x15, 0xbf, 0x85, 0x23, 0x05, 0x77}},
      {63, {0x51, 0x50, 0xd1, 0x77, 0x2f, 0x50, 0x83, 0x4a, 0x50, 0x3e, 0x06, 0x9a, 0x97, 0x3f, 0xbd, 0x7c}},
  };
  std::string message(64, '\0');
  std::iota(message.begin(), message.end(), '\0');
  for (const Case& c : cases) {
    // The two key words are the bytes 00..07 and 08..0f read as little-endian integers, which is
    // why the digits look reversed.
    auto [h1, h2] = siphash_128<2, 4>(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, {message.data(), c.len});
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(static_cast<std::uint8_t>(h1 >> (8 * i)), c.out[i]) << "len " << c.len << " byte " << i;
      EXPECT_EQ(static_cast<std::uint8_t>(h2 >> (8 * i)), c.out[8 + i])
          << "len " << c.len << " byte " << 8 + i;
    }
  }
}

TEST(EmbeddedAssets, EveryFixtureFileServesItsExactBytesAndType) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  // The loop below finds missing files; only this count finds surplus ones.
  EXPECT_EQ(table.entries.size(), std::size(kFixtureFiles)) << "the .stamp marker is not an asset";
  for (const auto& f : kFixtureFiles) {
    // Lookup is tried before serving because serving has fallbacks: a key lost from the table
    // could otherwise still be answered with a different page.
    auto entry = lookup_asset(table, f.key);
    ASSERT_TRUE(entry.has_value()) << f.key;
    EXPECT_EQ(entry->key, f.key);
    auto served = serve_app_asset(table, f.key, "");
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(served->key, f.key);
    EXPECT_EQ(served->bytes, fixture_bytes(f.key)) << f.key;
    EXPECT_EQ(served->content_type, f.content_type) << f.key;
    // A policy comes with pages only, and it is present even though the base policy passed here is
    // empty.
    EXPECT_EQ(served->csp.has_value(), f.key.ends_with(".html")) << f.key;
  }
}

TEST(EmbeddedAssets, LookupMatchesKeyBytesExactly) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  // The sv suffix keeps the zero byte inside the key. Built from a plain C string, that view would
  // end at the zero byte and become the valid key "/index.html". The paths "/" and "" miss here
  // too, because mapping them to the index page is the work of serve_app_asset.
  for (std::string_view key :
       {"/Index.html"sv, "/assets/Main.js"sv, "/ASSETS/logo.png"sv, "index.html"sv, "/index.html/"sv,
        "/index.html\0"sv, "/assets/missing.js"sv, "/.stamp"sv, "/"sv, ""sv}) {
    EXPECT_FALSE(lookup_asset(table, key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, RequestPathsResolveToFiles) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  // A trailing slash is ignored, a missing ".html" is filled in, and a path that matches nothing
  // gets the index page so that client-side routes load. "/Index.html" arrives there by that last
  // fallback, not by ignoring case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/setting", "/index.html"},
      {"/setting/", "/index.html"},
      {"/Index.html", "/index.html"},
      {"/assets/about", "/assets/about.html"},
      {"/assets/about/", "/assets/about.html"},
      {"/assets/main.js/", "/assets/main.js"},
  };
  for (const auto& [path, key] : cases) {
    auto served = serve_app_asset(table, path, "");
    ASSERT_TRUE(served.has_value()) << path << ": " << served.error();
    EXPECT_EQ(served->key, key) << path;
  }
  EXPECT_EQ(serve_app_asset(table, "/setting", "")->bytes, fixture_bytes("/index.html"));
}

TEST(EmbeddedAssets, FallbacksComeInOrderAndFailWithoutAPage) {
  // There is no /index.html here, so the last fallback cannot hide a wrong step. "/a" has both an
  // exact file and a page, which shows that the exact match wins.
  auto no_page = make_table({{"/a", "a"}, {"/a.html", "a page"}, {"/b.html", "b"}, {"/c/index.html", "c"}});
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/a", "/a"}, {"/b", "/b.html"}, {"/c", "/c/index.html"}, {"/c/", "/c/index.html"}};
  for (const auto& [path, key] : cases) {
    auto served = serve_app_asset(no_page->table, path, "");
    ASSERT_TRUE(served.has_value()) << path << ": " << served.error();
    EXPECT_EQ(served->key, key) << path;
  }
  auto missing = serve_app_asset(no_page->table, "/d/", "");
  ASSERT_FALSE(missing.has_value());
  // The error repeats the path as requested, trailing slash included, not a shortened form or the
  // last candidate tried.
  EXPECT_EQ(missing.error(), "asset not found: /d/");

  // With no entries there is no slot to read, so the lookup has to report a miss before it indexes
  // anything.
  auto empty = make_table({});
  EXPECT_EQ(serve_app_asset(empty->table, "/", "").error(), "asset not found: /");
}

TEST(EmbeddedAssets, CorruptBlobIsAnErrorNamingTheFile) {
  auto table = make_table({{"/index.html", std::string(5000, 'x')}});
  auto& blob = table->blobs[0];
  const std::vector<std::uint8_t> garbage = {0x1b, 0xff, 0xff, 0xff, 0xff};
  // Both bad blobs are prepared before the loop, which overwrites the good one. Cutting two bytes
  // leaves a valid beginning whose end never comes, while the other blob is wrong from the start.
  const std::vector<std::uint8_t> truncated(blob.begin(), blob.end() - 2);
  for (const auto& bad : {garbage, truncated}) {
    blob = bad;
    // Assigning to the blob can change its length and its storage, so the entry must be pointed at
    // it again. The table sees the change because it refers to this entries vector.
    table->entries[0].data = blob;
    auto served = serve_app_asset(table->table, "/", "");
    ASSERT_FALSE(served.has_value());
    // The request was "/", so the file name in the error has to come from the entry that was
    // resolved.
    EXPECT_NE(served.error().find("/index.html"), std::string::npos) << served.error();
  }
}

TEST(EmbeddedAssets, ScriptHashesAreSha256OfTheFiles) {
  // The well-known digest of empty input checks the local helper first, so that a later mismatch
  // points at the table.
  EXPECT_EQ(expected_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

  std::vector<std::string> files = {expected_hash(fixture_bytes("/assets/main.js")),
                                    expected_hash(fixture_bytes("/assets/vendor.js"))};
  // The table lists its hashes in sorted order, and the comparison below is order-sensitive.
  std::sort(files.begin(), files.end());
  const EmbeddedAssetTable& table = embedded_asset_table();
  std::vector<std::string> listed(table.csp_hashes.begin(), table.csp_hashes.end());
  EXPECT_EQ(listed, files);
  // A digest of 32 bytes takes 44 base64 characters; with 8 for the opening quote and "sha256-"
  // and 1 for the closing quote that makes 53.
  for (const auto& h : listed) EXPECT_EQ(h.size(), 53u);

  std::vector<std::string_view> for_index = hashes_for_page(table, "/index.html");
  EXPECT_EQ(std::vector<std::string>(for_index.begin(), for_index.end()), files);
  // A page the table does not know still gets the hashes of the script files.
  EXPECT_EQ(hashes_for_page(table, "/no-such-page.html").size(), files.size());
}

TEST(EmbeddedAssets, PageCspAllowsSelfAndEveryScriptOfThePage) {
  const EmbeddedAssetTable& table = embedded_asset_table();
  std::vector<std::string> files = {expected_hash(fixture_bytes("/assets/main.js")),
                                    expected_hash(fixture_bytes("/assets/vendor.js"))};
  std::sort(files.begin(), files.end());

  // This base has no script-src directive, so one is appended and the directives before it keep
  // their text.
  auto index = serve_app_asset(table, "/", "default-src 'self'; img-src 'self' data:");
  ASSERT_TRUE(index.has_value()) << index.error();
  EXPECT_EQ(index->csp,
            "default-src 'self'; img-src 'self' data:; script-src 'self' " + files[0] + " " + files[1] + ";");

  // The page's two inline scripts count; its external, commented-out and
  // empty ones do not.
  const std::string about_html = fixture_bytes("/assets/about.html");
  const std::string inline_a = R"(window.__boot = { page: "about" };)";
  // The hash covers every byte between the tags, so the line breaks and the indentation belong to
  // the expected text.
  const std::string inline_b = "\n  import \"/assets/vendor.js\";\n";
  // These two checks tell an edited fixture apart from a wrong hash.
  ASSERT_NE(about_html.find(inline_a), std::string::npos);
  ASSERT_NE(about_html.find(inline_b), std::string::npos);
  std::set<std::string> want = {"'self'", files[0], files[1], expected_hash(inline_a),
                                expected_hash(inline_b)};

  auto about = serve_app_asset(table, "/assets/about", "script-src 'self'; object-src 'none';");
  ASSERT_TRUE(about.has_value() && about->csp.has_value());
  const std::string& csp = *about->csp;
  ASSERT_TRUE(csp.starts_with("script-src ")) << csp;
  EXPECT_TRUE(csp.ends_with("; object-src 'none';")) << csp;
  // "script-src " is 11 characters long, and the first semicolon closes the directive.
  std::string sources = csp.substr(11, csp.find(';') - 11);
  std::set<std::string> got;
  for (std::size_t i = 0; i < sources.size();) {
    // At the last source find returns npos, which min turns into the end of the string; i then
    // passes the size and the loop stops. A doubled space would add an empty string to the set and
    // fail the comparison, but a repeated source would not be noticed.
    std::size_t end = std::min(sources.find(' ', i), sources.size());
    got.insert(sources.substr(i, end - i));
    i = end + 1;
  }
  EXPECT_EQ(got, want) << csp;
  EXPECT_EQ(csp.find(expected_hash("oldAnalytics();")), std::string::npos);
}

TEST(Csp, ScriptSourcesJoinTheScriptSrcDirective) {
  const std::string_view hashes[] = {"'sha256-A'", "'sha256-B'"};
  // Sources already present are not added twice, with 'SELF' counting as 'self', and directive
  // names match in either case. Spacing is normalised and empty directives vanish. When script-src
  // is repeated only the first one is extended, since browsers ignore the later ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "script-src 'self' 'sha256-A' 'sha256-B';"},
      {"default-src 'none';", "default-src 'none'; script-src 'self' 'sha256-A' 'sha256-B';"},
      {"script-src 'wasm-unsafe-eval'; style-src 'self'",
       "script-src 'wasm-unsafe-eval' 'self' 'sha256-A' 'sha256-B'; style-src 'self';"},
      {"SCRIPT-SRC 'SELF' 'sha256-B';", "SCRIPT-SRC 'SELF' 'sha256-B' 'sha256-A';"},
      {"  img-src  data: ;;script-src 'self'\t'sha256-A' ; ",
       "img-src data:; script-src 'self' 'sha256-A' 'sha256-B';"},
      {"script-src 'self'; script-src 'none';",
       "script-src 'self' 'sha256-A' 'sha256-B'; script-src 'none';"},
  };
  for (const auto& [base, want] : cases) {
    EXPECT_EQ(add_script_hashes_to_csp(base, hashes), want) << "base: " << base;
  }
}

TEST(ContentType, ByNameThenByContent) {
  struct Case {
    std::string_view key;
    std::string_view bytes;
    std::string_view type;
  };
  // Some endings settle the type alone: the .js file keeps its type although its bytes are a PNG
  // signature. Images such as PNG and GIF and the fonts need their signature, so a cut-off one
  // falls back to the generic type. Endings are case-sensitive and taken from the last path
  // segment, so "/x.js/readme" has none. The font samples need the sv suffix because they contain
  // zero bytes.
  const Case cases[] = {
      {"/index.html", "", "text/html"},
      {"/a/b.js", "\x89PNG\r\n\x1a\n", "text/javascript"},
      {"/a.css", "", "text/css"},
      {"/intro.mp4", "", "video/mp4"},
      {"/manifest.json", "", "application/json"},
      {"/icon.svg", "", "image/svg+xml"},
      {"/lib.wasm", "", "application/wasm"},
      {"/a.png", "\x89PNG\r\n\x1a\n rest", "image/png"},
      {"/photo", "\xff\xd8\xff\xe0", "image/jpeg"},
      {"/anim.gif", "GIF89a...", "image/gif"},
      {"/old.gif", "GIF87a...", "image/gif"},
      {"/f.woff2", "wOF2\0\1\0\0"sv, "font/woff2"},
      {"/f.woff", "wOFF\0\1\0\0"sv, "font/woff"},
      {"/x.js/readme", "plain", "application/octet-stream"},
      {"/a.HTML", "<html>", "application/octet-stream"},
      {"/short.png", "\x89PN", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(content_type_for(c.key, c.bytes), c.type) << c.key;
}

TEST(PerfectHash, EveryKeyOfASetFindsItsOwnSlot) {
  // Five and six keys lie on either side of the step from one displacement bucket to two; zero and
  // one are the smallest tables.
  for (std::size_t n : {0u, 1u, 2u, 5u, 6u, 37u, 500u}) {
    std::vector<std::pair<std::string, std::string>> files;
    for (std::size_t i = 0; i < n; ++i) {
      files.push_back(
          {"/assets/chunk-" + std::to_string(i) + "-" + std::to_string(i * 7919 % 1000) + ".js", ""});
    }
    auto owned = make_table(files);
    ASSERT_EQ(owned->table.entries.size(), n);
    // One displacement pair serves up to five keys, rounded up and never fewer than one: 0 keys
    // give 1, 5 give 1, 6 give 2 and 37 give 8.
    EXPECT_EQ(owned->table.disps.size(), std::max<std::size_t>(1, (n + 4) / 5));
    for (const auto& [key, _] : files) {
      auto found = lookup_asset(owned->table, key);
      ASSERT_TRUE(found.has_value()) << n << " keys, " << key;
      EXPECT_EQ(found->key, key);
      std::string upper = key;
      // An unknown string also hashes to some occupied slot, so a lookup must compare the stored
      // key before it answers. This variant differs from a real key in one letter.
      upper[1] = 'A';
      EXPECT_FALSE(lookup_asset(owned->table, upper).has_value()) << upper;
    }
    EXPECT_FALSE(lookup_asset(owned->table, "/assets/chunk-x.js").has_value());

    // The keys are passed in the same order as before; the builder must arrive at the same hash
    // key each time, not draw a random one.
    auto again = pack::build_perfect_hash(owned->keys);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->hash_key, owned->table.hash_key) << "builds must be reproducible";
  }
}

// Equal keys hash alike under every seed and can never be given separate slots, so the builder has
// to refuse them instead of searching on.
TEST(PerfectHash, RefusesRepeatedKeys) {
  const std::vector<std::string> keys = {"/a", "/b", "/a"};
  auto built = pack::build_perfect_hash(keys);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), "duplicate key: /a");
}

class PackFrontend : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. Leftovers from an
    // earlier process with the same id are removed first.
    root_ = fs::temp_directory_path() / ("zl-pack-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "dist/assets");
    write("dist/index.html", "<script>boot()</script>");
    write("dist/assets/app.js", "console.log(1)");
  }
  void TearDown() override { fs::remove_all(root_); }

  void write(const fs::path& rel, std::string_view text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the packer starts.
    std::ofstream(root_ / rel, std::ios::binary) << text;
  }

  SpawnOutput pack(const fs::path& dist) {
    // The output folder is not created in SetUp; that is left to the packer, which lets a test
    // check that a failed run made none.
    auto out = run_process({.program = ZL_PACK_FRONTEND, .args = {dist.string(), (root_ / "out").string()}});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out.value_or(SpawnOutput{});
  }

  // An inode number shows whether a file was replaced even when its content is the same. It does
  // not change when a file is rewritten in place, so the checks count on new content arriving as a
  // new file.
  ino_t inode(std::string_view name) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ / "out" / name).c_str(), &st), 0) << name;
    return st.st_ino;
  }

  fs::path root_;
};

TEST_F(PackFrontend, RewritesOnlyOutputsWhoseContentChanged) {
  ASSERT_TRUE(pack(root_ / "dist").success());
  const char* names[] = {"embedded_assets_data.bin", "embedded_assets_blob.S", "embedded_assets_table.cpp"};
  std::vector<ino_t> before;
  for (const char* n : names) before.push_back(inode(n));

  // Same input: nothing is replaced (a replacement would get a new inode).
  ASSERT_TRUE(pack(root_ / "dist").success());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(inode(names[i]), before[i]) << names[i];

  // A changed script changes the blob and the table; the .S only names the blob.
  write("dist/assets/app.js", "console.log(2)");
  ASSERT_TRUE(pack(root_ / "dist").success());
  EXPECT_NE(inode(names[0]), before[0]);
  EXPECT_EQ(inode(names[1]), before[1]);
  EXPECT_NE(inode(names[2]), before[2]);
  auto table = read_file_bytes(root_ / "out" / names[2]);
  ASSERT_TRUE(table.has_value());
  // The table source must carry the hash of the changed script file and that of the inline script
  // in the index page.
  EXPECT_NE(table->find(expected_hash("console.log(2)")), std::string::npos);
  EXPECT_NE(table->find(expected_hash("boot()")), std::string::npos);
}

TEST_F(PackFrontend, MissingDistFailsWithItsName) {
  auto out = pack(root_ / "nope");
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_data.find("nope"), std::string::npos) << out.stderr_data;
  // A failed run must stop before it creates anything, so that a build cannot pick up partial
  // output.
  EXPECT_FALSE(fs::exists(root_ / "out"));
}

}  // namespace
}  // namespace zl
