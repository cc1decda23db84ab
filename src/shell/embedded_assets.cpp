/*
 * Serves the embedded front end: a request path becomes a list of candidate keys, the first one
 * found in the perfect-hash table is decompressed, and its type is worked out from name or
 * content. HTML pages also get a policy extended with the script hashes that belong to them. The
 * table is constant and no call changes shared state, but lookups and hash lists return views into
 * it, so it must outlive them. The served result owns its strings.
 */
#include "shell/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/siphash.h"
#include "common/text.h"

namespace zl {
namespace {

// A perfect hash sends any key to some slot, including keys that were never packed, so the stored
// key must be compared before the slot counts as a hit. The hash key, displacements and slots must
// come from the same generated set.
template <class T, class KeyOf>
const T* phf_find(std::uint64_t hash_key, std::span<const DisplacementPair> disps, std::span<const T> slots,
                  std::string_view key, KeyOf key_of) {
  // Both sizes are used to reduce the hash to an index, so an empty table has to leave before
  // that.
  if (slots.empty() || disps.empty()) return nullptr;
  PhfHashes h = phf_hashes(hash_key, key);
  const DisplacementPair& d = disps[h.g % disps.size()];
  const T& candidate = slots[phf_slot(h, d.d1, d.d2, static_cast<std::uint32_t>(slots.size()))];
  return key_of(candidate) == key ? &candidate : nullptr;
}

// Unpacks the whole entry into memory. The stream must end exactly where the data ends: missing
// input and leftover bytes are both reported as corruption.
Result<std::string> decompress(const AssetEntry& entry) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("out of memory decompressing " + std::string(entry.key));

  const std::uint8_t* next_in = entry.data.data();
  std::size_t avail_in = entry.data.size();
  // A first guess at the unpacked size: 1000 packed bytes start with 4096, 3000 start with 12000
  // and double to 24000 if that is too small.
  std::string out(std::max<std::size_t>(4096, entry.data.size() * 4), '\0');
  std::size_t used = 0;
  for (;;) {
    // Recomputed on each round because resize may move the buffer. The input pointer and count
    // carry on from where the decoder left them.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + used;
    std::size_t avail_out = out.size() - used;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    used = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // Success alone is not enough, since the decoder stops at the end of the stream even if bytes
    // follow it.
    if (r == BROTLI_DECODER_RESULT_SUCCESS && avail_in == 0) {
      out.resize(used);
      return out;
    }
    std::string why = r == BROTLI_DECODER_RESULT_ERROR
                          ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))
                          : "truncated or trailing data";
    return fail("embedded asset " + std::string(entry.key) + " is corrupt: " + why);
  }
}

bool ends_with_html(std::string_view key) { return key.ends_with(".html"); }

bool is_csp_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of blanks give no empty tokens, and blank text gives an empty list. The tokens point into
// `text`.
std::vector<std::string_view> split_tokens(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_csp_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_csp_space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

}  // namespace

// The copy is shallow: key and data still refer to the table's memory.
std::optional<AssetEntry> lookup_asset(const EmbeddedAssetTable& table, std::string_view key) {
  const AssetEntry* e =
      phf_find(table.hash_key, table.disps, table.entries, key, [](const AssetEntry& a) { return a.key; });
  if (!e) return std::nullopt;
  return *e;
}

// Pages have a hash table of their own, with a separate key and displacements. A page that is not
// in it gets just the shared file hashes.
std::vector<std::string_view> hashes_for_page(const EmbeddedAssetTable& table, std::string_view page_key) {
  std::vector<std::string_view> out(table.csp_hashes.begin(), table.csp_hashes.end());
  const PageHashes* page = phf_find(table.page_hash_key, table.page_disps, table.pages, page_key,
                                    [](const PageHashes& p) { return p.page_key; });
  if (page) out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  return out;
}

std::string_view content_type_for(std::string_view key, std::string_view bytes) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole key is the name.
  // Cutting the folders off first keeps a dot in a folder name from being taken for an extension.
  std::string_view name = key.substr(key.rfind('/') + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kByExtension{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".mp4", "video/mp4"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
    }};
    std::string_view ext = name.substr(dot);
    // An unlisted extension falls through to the content checks: "app.js.map" is looked up as
    // ".map", not ".js". The comparison is case-sensitive.
    for (const auto& [e, type] : kByExtension) {
      if (ext == e) return type;
    }
  }
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  if (bytes.starts_with("wOF2")) return "font/woff2";
  if (bytes.starts_with("wOFF")) return "font/woff";
  return "application/octet-stream";
}

// With "default-src 'self'" and one hash H the result is "default-src 'self'; script-src 'self'
// H;". Directives are held as token views into the inputs until the output string is built.
std::string add_script_hashes_to_csp(std::string_view base_csp, std::span<const std::string_view> hashes) {
  std::vector<std::vector<std::string_view>> directives;
  std::size_t start = 0;
  // The bound includes size() so that an empty rest is handled like any other piece; end + 1 then
  // ends the loop. A last directive without ";" is kept.
  while (start <= base_csp.size()) {
    std::size_t end = std::min(base_csp.find(';', start), base_csp.size());
    auto tokens = split_tokens(base_csp.substr(start, end - start));
    // Skipping blank pieces guarantees each directive has a name, which the front() call below
    // relies on.
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    start = end + 1;
  }

  // Only the first script-src counts in a policy, so that is the one to extend.
  auto script = std::find_if(directives.begin(), directives.end(),
                             [](const auto& d) { return ascii_iequals(d.front(), "script-src"); });
  if (script == directives.end()) {
    directives.push_back({"script-src"});
    // push_back may have moved the directives, so the iterator is taken afresh.
    script = std::prev(directives.end());
  }
  auto& sources = *script;
  auto add = [&](std::string_view source, bool ignore_case) {
    // Starts after the directive's name, which is not a source.
    bool present = std::any_of(sources.begin() + 1, sources.end(), [&](std::string_view s) {
      return ignore_case ? ascii_iequals(s, source) : s == source;
    });
    if (!present) sources.push_back(source);
  };
  // Once script-src exists, browsers no longer apply default-src to scripts, so the app's own
  // origin has to be named here. Keywords ignore case; hashes are base64, where case matters.
  add("'self'", true);
  for (std::string_view h : hashes) add(h, false);

  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += ' ';
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i > 0) out += ' ';
      out += d[i];
    }
    out += ';';
  }
  return out;
}

// The returned key is that of the file found, not the requested path, and type and policy follow
// from it. An unknown route therefore comes back as "/index.html" with an HTML type and that
// page's hashes.
Result<ServedAsset> serve_app_asset(const EmbeddedAssetTable& table, std::string_view path,
                                    std::string_view base_csp) {
  std::string_view base = path;
  if (base.ends_with('/')) base.remove_suffix(1);
  // "/about/" tries "/about", "/about.html", "/about/index.html", then "/index.html". For "/" the
  // base is empty, so the first two find nothing unless such keys were packed, and the third is
  // already the app page.
  const std::string candidates[] = {std::string(base), std::string(base) + ".html",
                                    std::string(base) + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    auto entry = lookup_asset(table, key);
    if (!entry) continue;
    auto bytes = decompress(*entry);
    // A corrupt file ends the request with its error; falling through would hide it behind the app
    // page.
    if (!bytes) return fail(bytes.error());
    // Must come before the bytes are moved into the result, since the type may be read from them.
    std::string type(content_type_for(key, *bytes));
    ServedAsset served{key, std::move(*bytes), std::move(type), std::nullopt};
    if (ends_with_html(key)) {
      auto hashes = hashes_for_page(table, key);
      served.csp = add_script_hashes_to_csp(base_csp, hashes);
    }
    return served;
  }
  return fail("asset not found: " + std::string(path));
}

}  // namespace zl
