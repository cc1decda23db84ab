#include "tft/tft_image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <jpeglib.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "common/fs.h"
#include "common/media_signature.h"
#include "common/text.h"
#include "media/tft_theme.h"
#include "media/theme_asset_crypto.h"
#include "system/install_paths.h"

#ifndef ZL_DEV_SEARCH
#define ZL_DEV_SEARCH 0
#endif
#ifndef ZL_DEV_SOURCE_DIR
#define ZL_DEV_SOURCE_DIR "/nonexistent"
#endif

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr int MAX_ANCESTOR_DIRS = 20;

fs::path dev_source_dir() { return fs::path(ZL_DEV_SOURCE_DIR); }

// Whether an opened file may be used: `medium` asks for a theme medium by its
// first bytes, read from the very descriptor that the caller reads next.
bool usable(const OpenedFile& file, bool medium) {
  if (!medium) return true;
  auto head = read_head(file.fd.get(), MEDIA_SIGNATURE_BYTES);
  return head && is_theme_medium(*head);
}

// The search of both resolvers. Every candidate is opened once, and what is
// judged is what is answered.
Result<OpenedThemeFile> find_theme_file(std::string_view name, bool medium) {
  if (name.starts_with("user-")) return open_user_theme_file(name);

  std::string_view trimmed = trim_unicode_whitespace(name);
  std::string direct(trimmed);
  if (trimmed.size() >= 5 && trimmed.starts_with("file:")) {
    std::string_view rest = trimmed.substr(5);
    size_t slashes = 0;
    while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
    // A file URL names an absolute path here: keep one slash of those dropped.
    direct = (slashes > 0 ? "/" : "") + std::string(rest.substr(slashes));
  }
  if (!direct.empty()) {
    // A path names a file anywhere, never through a link in its last
    // component, and never one named in a theme folder that really lies
    // outside them.
    if (auto file = open_regular_file(direct)) {
      auto real = opened_file_path(file->fd.get());
      if (real && !leaves_theme_folders(direct, *real) && usable(*file, medium))
        return OpenedThemeFile{fs::path(direct), std::move(*file)};
    }
  }

  auto file_name = path_file_name(name);
  if (!file_name) return fail(fmt::format("无效的主题路径: {}", name));
  std::vector<fs::path> candidates;
  for (auto& dir : theme_asset_search_dirs()) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) continue;
    candidates.clear();
    theme_asset_name_candidates(candidates, dir, *file_name);
    // Inside its folder, whose bounds no link or ".." crosses. A file that
    // is not usable counts as missing, and the search goes on.
    for (const auto& candidate : candidates) {
      auto file = open_regular_file_beneath(folder.get(), candidate.filename().native());
      if (file && usable(*file, medium)) return OpenedThemeFile{candidate, std::move(*file)};
    }
  }
  return fail(fmt::format("{}{}", THEME_ASSET_NOT_FOUND_PREFIX, name));
}

}  // namespace

void theme_asset_name_candidates(std::vector<fs::path>& out, fs::path folder, std::string_view file_name) {
  if (ascii_lower(file_name).ends_with(".mp4"))
    out.push_back(folder / fmt::format("{}.qz", file_name.substr(0, file_name.size() - 4)));
  out.push_back(std::move(folder) / std::string(file_name));
}

bool theme_dev_search_enabled() { return ZL_DEV_SEARCH != 0; }

fs::path dev_source_images_dir() { return dev_source_dir() / "frontend" / "src" / "assets" / "images"; }

std::vector<fs::path> theme_asset_search_dirs(bool dev_search) {
  std::vector<fs::path> dirs;
  if (auto builtin = BUILTIN_THEME_DIR().get()) dirs.push_back(*builtin);
  if (dev_search) {
    dirs.push_back(dev_source_dir() / "resources" / "cache");
    dirs.push_back(dev_source_images_dir());
  }
  if (auto resource = RESOURCE_DIR().get()) {
    dirs.push_back(*resource / "resources" / "cache");
    dirs.push_back(*resource / "cache");
  }
  // The install folder: an installed copy's own media written at run time
  // (transcodes, bundled assets) live there, in the user's data folder.
  if (auto install = resolve_install_dir()) dirs.push_back(*install / "resources" / "cache");
  // Folders above the working directory only help a developer running from
  // the build tree; a shipped program must not pick up whatever lies there.
  if (dev_search) {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (!ec) {
      if (dir.has_parent_path() && dir.parent_path() != dir) dir = dir.parent_path();
      for (int n = 0; n < MAX_ANCESTOR_DIRS; ++n) {
        dirs.push_back(dir / "resources" / "cache");
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
      }
    }
  }
  return dirs;
}

std::vector<fs::path> theme_folders() {
  std::vector<fs::path> dirs = theme_asset_search_dirs();
  if (auto held = USER_THEMES_DIR().get()) dirs.push_back(*held);
  if (auto user = user_themes_dir()) dirs.push_back(*user);
  return dirs;
}

bool leaves_theme_folders(const fs::path& named_path, const fs::path& real) {
  std::error_code ec;
  const fs::path named = fs::absolute(named_path, ec).lexically_normal();
  if (ec) return true;
  bool named_inside = false;
  for (const auto& dir : theme_folders()) {
    const fs::path dir_named = fs::absolute(dir, ec).lexically_normal();
    const bool names_it = !ec && path_is_within(named, dir_named);
    const fs::path dir_real = fs::canonical(dir, ec);
    if (ec) {
      named_inside = named_inside || names_it;
      continue;
    }
    if (path_is_within(real, dir_real)) return false;
    named_inside = named_inside || names_it || path_is_within(named, dir_real);
  }
  return named_inside;
}

Result<OpenedThemeFile> open_theme_asset_file(std::string_view name) { return find_theme_file(name, false); }

Result<OpenedThemeFile> open_theme_medium_file(std::string_view name) { return find_theme_file(name, true); }


// ---- frame conversions ----

namespace {

// libjpeg reports fatal errors through error_exit; ours jumps back to the
// caller's setjmp with the library's message instead of ending the process.
struct JpegErrorManager {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Corrupt-data warnings would go to stderr; the picture decodes anyway.
void jpeg_silent_output(j_common_ptr) {}

// Everything the decode touches lives here, in memory the jump does not
// disturb; no C++ object with a destructor sits between setjmp and longjmp.
struct JpegDecoder {
  jpeg_decompress_struct cinfo{};
  JpegErrorManager err;
  bool created = false;
  JpegDecoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.output_message = jpeg_silent_output;
  }
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

struct JpegEncoder {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err;
  bool created = false;
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  JpegEncoder() {
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.output_message = jpeg_silent_output;
  }
  ~JpegEncoder() {
    if (created) jpeg_destroy_compress(&cinfo);
    std::free(out);
  }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
};

enum class DecodeStage { Header, Size, Decode };

// Takes a decoded picture a few RGBX rows at a time, while they are still in
// the cache, instead of the whole picture at the end.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void begin(std::uint32_t width, std::uint32_t height) = 0;
  virtual void rows(const std::uint8_t* rgbx, std::uint32_t first, std::uint32_t count) = 0;
  virtual void finish() = 0;
};

// Returns false with the stage and message when libjpeg failed.
// With a sink (layout Rgbx) `out` only holds one batch of rows.
bool run_decode(JpegDecoder& d, ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>* out,
                RowSink* sink, volatile DecodeStage& stage, PictureSize& size, char* own_error,
                std::size_t own_error_len) {
  if (setjmp(d.err.jump)) return false;
  stage = DecodeStage::Header;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(own_error, own_error_len, "no image in the JPEG data");
    return false;
  }
  size = {d.cinfo.image_width, d.cinfo.image_height};
  if (!out) return true;

  stage = DecodeStage::Size;
  d.cinfo.out_color_space = layout == PixelLayout::Rgb565 ? JCS_RGB565
                            : layout == PixelLayout::Rgbx ? JCS_EXT_RGBX
                                                          : JCS_RGB;
  d.cinfo.do_fancy_upsampling = FALSE;
  d.cinfo.dct_method = JDCT_IFAST;
  d.cinfo.dither_mode = JDITHER_NONE;
  jpeg_calc_output_dimensions(&d.cinfo);
  const std::uint64_t bpp = layout == PixelLayout::Rgb565 ? 2 : layout == PixelLayout::Rgbx ? 4 : 3;
  const std::uint64_t stride = std::uint64_t{d.cinfo.output_width} * bpp;
  const std::uint64_t need = stride * d.cinfo.output_height;

  stage = DecodeStage::Decode;
  if (std::uint64_t{d.cinfo.output_width} * d.cinfo.output_height > JPEG_MAX_DECODE_PIXELS) {
    std::snprintf(own_error, own_error_len, "image too large: %ux%u", d.cinfo.output_width,
                  d.cinfo.output_height);
    return false;
  }
  // Several rows a call: with 2x2 chroma the decoder makes two rows at once
  // and would otherwise copy every second one through a spare row.
  constexpr JDIMENSION ROWS_PER_CALL = 16;
  const std::uint64_t held = sink ? stride * ROWS_PER_CALL : need;
  if (out->size() < held) out->resize(static_cast<std::size_t>(held), 0);
  jpeg_start_decompress(&d.cinfo);
  if (sink) sink->begin(d.cinfo.output_width, d.cinfo.output_height);
  std::uint8_t* base = out->data();
  JSAMPROW rows[ROWS_PER_CALL];
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    const JDIMENSION first = d.cinfo.output_scanline;
    const JDIMENSION n = std::min<JDIMENSION>(ROWS_PER_CALL, d.cinfo.output_height - first);
    for (JDIMENSION i = 0; i < n; ++i)
      rows[i] = base + static_cast<std::size_t>(sink ? i : first + i) * stride;
    const JDIMENSION got = jpeg_read_scanlines(&d.cinfo, rows, n);
    if (sink && got > 0) sink->rows(base, first, got);
  }
  jpeg_finish_decompress(&d.cinfo);
  if (sink)
    sink->finish();
  else
    out->resize(static_cast<std::size_t>(need));
  size = {d.cinfo.output_width, d.cinfo.output_height};
  return true;
}

Status check_jpeg_start(ByteView jpeg) {
  if (jpeg.empty()) return fail("JPEG 为空");
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return fail("非 JPEG 数据");
  return {};
}

Result<PictureSize> decode_or_header(ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>* out,
                                     RowSink* sink = nullptr) {
  JpegDecoder d;
  volatile DecodeStage stage = DecodeStage::Header;
  PictureSize size;
  char own_error[96] = {};
  if (run_decode(d, jpeg, layout, out, sink, stage, size, own_error, sizeof own_error)) return size;
  const char* message = own_error[0] ? own_error : d.err.message;
  switch (stage) {
    case DecodeStage::Header:
      return fail(fmt::format("JPEG 头解析失败: {}", message));
    case DecodeStage::Size:
      return fail(fmt::format("JPEG 缓冲大小: {}", message));
    case DecodeStage::Decode:
      break;
  }
  return fail(fmt::format("JPEG 解码失败: {}", message));
}

// Fixed-point taps of one axis, as a convolution resizer computes them.
constexpr int WEIGHT_BITS = 14;

struct AxisWeights {
  int taps = 0;
  // Every output uses exactly `taps` source pixels from `first` on (missing
  // ones weigh 0), so the kernels run a loop of fixed length; false only when
  // the source is shorter than the filter.
  bool uniform = false;
  std::vector<std::uint32_t> first;   // first source index per output index
  std::vector<std::uint32_t> count;   // taps used per output index
  std::vector<std::int32_t> weights;  // taps per output index
  // The same weights two by two, as the 16-bit halves of one value (the
  // second half 0 after an odd last tap): (taps + 1) / 2 per output index.
  std::vector<std::int32_t> pairs;
  // The AVX2 kernel's own copy, made once per picture and only for it: each
  // output's taps without the leading ones of weight 0 (a shrink by 4:3 has
  // at most 3 of 5 taps that weigh), `wide_taps` of them from `wide_first`,
  // and their weight pairs for eight outputs at a time.
  int wide_taps = 0;
  std::vector<std::uint32_t> wide_first;
  std::vector<std::int32_t> wide_pairs;
};

double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

AxisWeights axis_weights(std::uint32_t in, std::uint32_t out) {
  AxisWeights a;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;
  a.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  a.uniform = in >= static_cast<std::uint32_t>(a.taps);
  a.first.resize(out);
  a.count.resize(out);
  a.weights.assign(std::size_t{out} * static_cast<std::size_t>(a.taps), 0);
  std::vector<double> w(static_cast<std::size_t>(a.taps));
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in);
    const std::int64_t n = std::min<std::int64_t>(hi - lo, a.taps);
    double total = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      w[static_cast<std::size_t>(k)] = triangle((static_cast<double>(k + lo) - center + 0.5) / filter_scale);
      total += w[static_cast<std::size_t>(k)];
    }
    // With a uniform window the taps start earlier near the far edge; the
    // leading ones then weigh 0.
    const std::int64_t start = a.uniform ? std::min<std::int64_t>(lo, in - a.taps) : lo;
    a.first[i] = static_cast<std::uint32_t>(start);
    a.count[i] = a.uniform ? static_cast<std::uint32_t>(a.taps)
                           : static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0));
    for (std::int64_t k = 0; k < n; ++k) {
      const double v = total > 0 ? w[static_cast<std::size_t>(k)] / total : 0;
      a.weights[std::size_t{i} * static_cast<std::size_t>(a.taps) +
                static_cast<std::size_t>(k + lo - start)] =
          static_cast<std::int32_t>(std::lround(v * (1 << WEIGHT_BITS)));
    }
  }
  const std::size_t per = (static_cast<std::size_t>(a.taps) + 1) / 2;
  a.pairs.assign(std::size_t{out} * per, 0);
  for (std::size_t i = 0; i < out; ++i)
    for (std::size_t k = 0; k < static_cast<std::size_t>(a.taps); ++k)
      a.pairs[i * per + k / 2] |= static_cast<std::int32_t>(
          static_cast<std::uint32_t>(a.weights[i * static_cast<std::size_t>(a.taps) + k])
          << (k % 2 ? 16 : 0));
  return a;
}

// One RGBX pixel as four 32-bit lanes; the kernels below work on whole
// pixels so that the three channels share one multiply per tap. Each kernel
// family is an instruction set: the plain one runs anywhere, SSE2 on every
// x86-64, AVX2 where the processor has it (chosen at run time). All of them
// add the same integer products, so they give the same bytes.
struct ScalarKernel {
  struct Lanes {
    std::int32_t v[4];
  };
  static Lanes load_rgbx(const std::uint8_t* p) { return Lanes{{p[0], p[1], p[2], p[3]}}; }
  static Lanes zero_lanes() { return Lanes{{0, 0, 0, 0}}; }
  static Lanes multiply_add(Lanes acc, Lanes px, std::int32_t w) {
    for (int i = 0; i < 4; ++i) acc.v[i] += px.v[i] * w;
    return acc;
  }
  // Rounded, clamped to 0..255, as R | G << 8 | B << 16 | X << 24.
  static std::uint32_t to_rgbx(Lanes acc) {
    std::uint32_t out = 0;
    for (int i = 0; i < 4; ++i) {
      const std::int32_t c = (acc.v[i] + (std::int32_t{1} << (WEIGHT_BITS - 1))) >> WEIGHT_BITS;
      out |= static_cast<std::uint32_t>(std::clamp<std::int32_t>(c, 0, 255)) << (8 * i);
    }
    return out;
  }
  // Sum of T taps `step` bytes apart, one at a time.
  template <int T>
  static std::uint32_t fixed_taps(const std::uint8_t* p, std::size_t step, const std::int32_t* w,
                                  const std::int32_t*) {
    Lanes acc = zero_lanes();
    for (int k = 0; k < T; ++k)
      acc = multiply_add(acc, load_rgbx(p + static_cast<std::size_t>(k) * step), w[k]);
    return to_rgbx(acc);
  }
};

#if defined(__SSE2__)
// Weights fit in 15 bits, so one multiply-add of 16-bit pairs (the high
// half of every lane is 0) does the multiply.
struct Sse2Kernel {
  using Lanes = __m128i;
  static Lanes load_rgbx(const std::uint8_t* p) {
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    const __m128i zero = _mm_setzero_si128();
    return _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(u)), zero), zero);
  }
  static Lanes zero_lanes() { return _mm_setzero_si128(); }
  static Lanes multiply_add(Lanes acc, Lanes px, std::int32_t w) {
    return _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(w)));
  }
  static std::uint32_t to_rgbx(Lanes acc) {
    acc =
        _mm_srai_epi32(_mm_add_epi32(acc, _mm_set1_epi32(std::int32_t{1} << (WEIGHT_BITS - 1))), WEIGHT_BITS);
    const __m128i words = _mm_packs_epi32(acc, acc);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(words, words)));
  }
  // The bytes of two pixels interleaved, as 16-bit values.
  static __m128i pair(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint32_t ua, ub;
    std::memcpy(&ua, a, 4);
    std::memcpy(&ub, b, 4);
    return _mm_unpacklo_epi8(
        _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(ua)), _mm_cvtsi32_si128(static_cast<int>(ub))),
        _mm_setzero_si128());
  }
  // Two taps per multiply-add, weights in pairs.
  template <int T>
  static std::uint32_t fixed_taps(const std::uint8_t* p, std::size_t step, const std::int32_t*,
                                  const std::int32_t* pairs) {
    Lanes acc = zero_lanes();
#pragma GCC unroll 16
    for (int j = 0; j + 1 < T; j += 2)
      acc = _mm_add_epi32(acc, _mm_madd_epi16(pair(p + static_cast<std::size_t>(j) * step,
                                                   p + static_cast<std::size_t>(j + 1) * step),
                                              _mm_set1_epi32(pairs[j / 2])));
    if constexpr (T % 2) {
      // The last tap alone: its partner weighs 0, so any pixel will do.
      const std::uint8_t* last = p + static_cast<std::size_t>(T - 1) * step;
      acc = _mm_add_epi32(acc, _mm_madd_epi16(pair(last, last), _mm_set1_epi32(pairs[T / 2])));
    }
    return to_rgbx(acc);
  }
};
using VectorKernel = Sse2Kernel;
#else
using VectorKernel = ScalarKernel;
#endif

inline std::uint16_t pack_rgb565(unsigned r, unsigned g, unsigned b) {
  return static_cast<std::uint16_t>(((r & 0xF8) << 8) | ((g & 0xFC) << 3) | (b >> 3));
}

enum class PixelOut { Rgbx, Rgb, Rgb565 };

template <PixelOut O>
constexpr std::size_t out_bytes = O == PixelOut::Rgbx  ? 4
                                  : O == PixelOut::Rgb ? 3
                                                       : 2;

inline std::uint16_t rgbx_to_rgb565(std::uint32_t v) {
  return static_cast<std::uint16_t>(((v & 0xF8) << 8) | ((v >> 5) & 0x7E0) | ((v >> 19) & 0x1F));
}

template <PixelOut O>
inline void store_pixel(std::uint8_t* o, std::uint32_t rgbx) {
  if constexpr (O == PixelOut::Rgb565) {
    const std::uint16_t p = rgbx_to_rgb565(rgbx);
    std::memcpy(o, &p, 2);  // little-endian on every machine we build for
  } else {
    std::memcpy(o, &rgbx, out_bytes<O>);
  }
}

// Sum of `T` taps (T > 0, a uniform axis) or of `count` taps (T == 0),
// `step` bytes apart.
template <class K, int T>
inline std::uint32_t convolve(const std::uint8_t* p, std::size_t step, const std::int32_t* w,
                              const std::int32_t* pairs, std::uint32_t count) {
  if constexpr (T > 0) {
    (void)count;
    return K::template fixed_taps<T>(p, step, w, pairs);
  } else {
    (void)pairs;
    typename K::Lanes acc = K::zero_lanes();
    for (std::uint32_t k = 0; k < count; ++k, p += step) acc = K::multiply_add(acc, K::load_rgbx(p), w[k]);
    return K::to_rgbx(acc);
  }
}

// Output pixels [x_from, x_to) of `h` rows, one at a time.
template <class K, PixelOut O, int T>
void horizontal_rows(const std::uint8_t* src, std::uint32_t sw, std::uint32_t h, std::uint8_t* dst,
                     std::uint32_t dw, const AxisWeights& a, std::uint32_t x_from, std::uint32_t x_to) {
  const auto taps = static_cast<std::size_t>(a.taps);
  const std::size_t per = (taps + 1) / 2;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t{y} * sw * 4;
    std::uint8_t* o = dst + (std::size_t{y} * dw + x_from) * out_bytes<O>;
    for (std::uint32_t x = x_from; x < x_to; ++x, o += out_bytes<O>)
      store_pixel<O>(o, convolve<K, T>(row + std::size_t{a.first[x]} * 4, 4, &a.weights[x * taps],
                                       &a.pairs[x * per], a.count[x]));
  }
}

// Pixels [x_from, w) of the output rows.
template <class K, PixelOut O, int T>
void vertical_rows(const std::uint8_t* src, std::uint32_t w, std::uint8_t* dst, std::uint32_t dh,
                   const AxisWeights& a, std::uint32_t x_from) {
  const std::size_t stride = std::size_t{w} * 4;
  const auto taps = static_cast<std::size_t>(a.taps);
  const std::size_t per = (taps + 1) / 2;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::int32_t* wt = &a.weights[y * taps];
    const std::int32_t* wp = &a.pairs[y * per];
    const std::uint8_t* base = src + std::size_t{a.first[y]} * stride;
    std::uint8_t* o = dst + (std::size_t{y} * w + x_from) * out_bytes<O>;
    for (std::uint32_t x = x_from; x < w; ++x, o += out_bytes<O>)
      store_pixel<O>(o, convolve<K, T>(base + std::size_t{x} * 4, stride, wt, wp, a.count[y]));
  }
}

// The common tap counts get loops of fixed length; outputs [x_from, x_to).
template <class K, PixelOut O>
void horizontal_pass(const AxisWeights& a, const std::uint8_t* src, std::uint32_t sw, std::uint32_t h,
                     std::uint8_t* dst, std::uint32_t dw, std::uint32_t x_from = 0,
                     std::uint32_t x_to = UINT32_MAX) {
  x_to = std::min(x_to, dw);
  if (a.uniform && a.taps == 3) return horizontal_rows<K, O, 3>(src, sw, h, dst, dw, a, x_from, x_to);
  if (a.uniform && a.taps == 5) return horizontal_rows<K, O, 5>(src, sw, h, dst, dw, a, x_from, x_to);
  if (a.uniform && a.taps == 7) return horizontal_rows<K, O, 7>(src, sw, h, dst, dw, a, x_from, x_to);
  if (a.uniform && a.taps == 9) return horizontal_rows<K, O, 9>(src, sw, h, dst, dw, a, x_from, x_to);
  horizontal_rows<K, O, 0>(src, sw, h, dst, dw, a, x_from, x_to);
}

template <class K, PixelOut O>
void vertical_pass(const AxisWeights& a, const std::uint8_t* src, std::uint32_t w, std::uint8_t* dst,
                   std::uint32_t dh) {
  if (a.uniform && a.taps == 3) return vertical_rows<K, O, 3>(src, w, dst, dh, a, 0);
  if (a.uniform && a.taps == 5) return vertical_rows<K, O, 5>(src, w, dst, dh, a, 0);
  if (a.uniform && a.taps == 7) return vertical_rows<K, O, 7>(src, w, dst, dh, a, 0);
  if (a.uniform && a.taps == 9) return vertical_rows<K, O, 9>(src, w, dst, dh, a, 0);
  vertical_rows<K, O, 0>(src, w, dst, dh, a, 0);
}

template <class K, PixelOut O>
void copy_rgbx(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst, std::size_t from = 0) {
  std::size_t i = from;
  if constexpr (O == PixelOut::Rgb565) {
#if defined(__SSE2__)
    if constexpr (std::is_same_v<K, Sse2Kernel>) {
      // Eight pixels a round: two vectors of RGBX become eight 16-bit values.
      const __m128i red = _mm_set1_epi32(0xF8), green = _mm_set1_epi32(0x7E0), blue = _mm_set1_epi32(0x1F);
      const auto pack4 = [&](__m128i v) {
        __m128i p = _mm_or_si128(_mm_slli_epi32(_mm_and_si128(v, red), 8),
                                 _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 5), green),
                                              _mm_and_si128(_mm_srli_epi32(v, 19), blue)));
        // Sign-extend the low halves so the saturating pack keeps their bits.
        return _mm_srai_epi32(_mm_slli_epi32(p, 16), 16);
      };
      for (; i + 8 <= pixels; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4 + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 2), _mm_packs_epi32(pack4(a), pack4(b)));
      }
    }
#endif
    for (; i < pixels; ++i) {
      std::uint32_t v;
      std::memcpy(&v, src + i * 4, 4);
      const std::uint16_t p = rgbx_to_rgb565(v);
      std::memcpy(dst + i * 2, &p, 2);
    }
  } else {
    for (; i < pixels; ++i) std::memcpy(dst + i * out_bytes<O>, src + i * 4, out_bytes<O>);
  }
}

#if defined(__x86_64__) && defined(__SSE2__)
#define ZL_AVX2_KERNEL 1
#define ZL_AVX2 __attribute__((target("avx2")))

// AVX2: eight output pixels at a time, one channel per vector. A tap pair's
// two source pixels are split by masks into 16-bit pairs of one channel, and
// one multiply-add per channel adds both taps with their own weights: the
// same products as the kernels above, so the same bytes. What does not fit
// the eight-pixel step (a window wider than 16 source pixels, a row's tail,
// a non-uniform axis) goes through the SSE2 kernel.
struct Avx2Sums {
  __m256i r, g, b;
};

ZL_AVX2 inline Avx2Sums avx2_zero_sums() {
  return {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
}

// Taps a and b of eight outputs (RGBX each); w holds each output's weight
// pair (a's in the low half).
ZL_AVX2 inline void avx2_add_pair(Avx2Sums& s, __m256i a, __m256i b, __m256i w) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i r =
      _mm256_or_si256(_mm256_and_si256(a, byte), _mm256_slli_epi32(_mm256_and_si256(b, byte), 16));
  const __m256i g = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(a, 8), byte),
                                    _mm256_and_si256(_mm256_slli_epi32(b, 8), _mm256_set1_epi32(0xFF0000)));
  const __m256i bl = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(a, 16), byte),
                                     _mm256_and_si256(b, _mm256_set1_epi32(0xFF0000)));
  s.r = _mm256_add_epi32(s.r, _mm256_madd_epi16(r, w));
  s.g = _mm256_add_epi32(s.g, _mm256_madd_epi16(g, w));
  s.b = _mm256_add_epi32(s.b, _mm256_madd_epi16(bl, w));
}

// An odd last tap alone; the high half of its weight pair is 0.
ZL_AVX2 inline void avx2_add_one(Avx2Sums& s, __m256i a, __m256i w) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  s.r = _mm256_add_epi32(s.r, _mm256_madd_epi16(_mm256_and_si256(a, byte), w));
  s.g = _mm256_add_epi32(s.g, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(a, 8), byte), w));
  s.b = _mm256_add_epi32(s.b, _mm256_madd_epi16(_mm256_and_si256(_mm256_srli_epi32(a, 16), byte), w));
}

// Rounded and clamped to 0..255, as the packs of the other kernels do.
ZL_AVX2 inline __m256i avx2_channel(__m256i sum) {
  const __m256i v = _mm256_srai_epi32(
      _mm256_add_epi32(sum, _mm256_set1_epi32(std::int32_t{1} << (WEIGHT_BITS - 1))), WEIGHT_BITS);
  return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_setzero_si256()), _mm256_set1_epi32(255));
}

// Eight 32-bit values, each its low half sign-extended, stored as those halves.
ZL_AVX2 inline void avx2_store_words(std::uint8_t* o, __m256i v) {
  const __m256i words = _mm256_packs_epi32(v, _mm256_setzero_si256());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                   _mm256_castsi256_si128(_mm256_permute4x64_epi64(words, 0x08)));
}

// Eight RGBX pixels to eight RGB565 values, in order.
ZL_AVX2 inline void avx2_store_rgb565(std::uint8_t* o, __m256i v) {
  const __m256i p =
      _mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xF8)), 8),
                      _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 5), _mm256_set1_epi32(0x7E0)),
                                      _mm256_and_si256(_mm256_srli_epi32(v, 19), _mm256_set1_epi32(0x1F))));
  // Sign-extend the low halves so the saturating pack keeps their bits.
  avx2_store_words(o, _mm256_srai_epi32(_mm256_slli_epi32(p, 16), 16));
}

template <PixelOut O>
ZL_AVX2 inline void avx2_store8(std::uint8_t* o, const Avx2Sums& s) {
  const __m256i r = avx2_channel(s.r), g = avx2_channel(s.g), b = avx2_channel(s.b);
  if constexpr (O == PixelOut::Rgb565) {
    const __m256i p = _mm256_or_si256(
        _mm256_slli_epi32(_mm256_srli_epi32(r, 3), 11),
        _mm256_or_si256(_mm256_slli_epi32(_mm256_srli_epi32(g, 2), 5), _mm256_srli_epi32(b, 3)));
    // Sign-extend the low halves so the saturating pack keeps their bits.
    avx2_store_words(o, _mm256_srai_epi32(_mm256_slli_epi32(p, 16), 16));
  } else {
    // The unused byte stays 0: only the vertical pass reads these pixels,
    // and it writes R, G and B alone.
    const __m256i px = _mm256_or_si256(r, _mm256_or_si256(_mm256_slli_epi32(g, 8), _mm256_slli_epi32(b, 16)));
    if constexpr (O == PixelOut::Rgbx) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), px);
    } else {
      alignas(32) std::uint32_t v[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(v), px);
      for (int i = 0; i < 8; ++i) std::memcpy(o + i * 3, &v[i], 3);
    }
  }
}

// Leaving out taps of weight 0 changes no sum, so the AVX2 kernel reads
// only the span of taps that weigh: per output its first such tap, and the
// weight pairs from there, for each group of eight outputs side by side.
void avx2_wide_pairs(AxisWeights& a, std::uint32_t outputs) {
  const auto taps = static_cast<std::size_t>(a.taps);
  std::vector<std::size_t> skip(outputs, 0);
  std::size_t span = 1;
  for (std::size_t x = 0; x < outputs; ++x) {
    const std::int32_t* w = &a.weights[x * taps];
    std::size_t first = 0, last = 0;
    while (first < taps && w[first] == 0) ++first;
    for (std::size_t k = first; k < taps; ++k)
      if (w[k] != 0) last = k;
    if (first == taps) continue;
    skip[x] = first;
    span = std::max(span, last - first + 1);
  }
  const std::size_t per = (span + 1) / 2;
  const std::size_t groups = outputs / 8;
  a.wide_taps = static_cast<int>(span);
  a.wide_first.resize(outputs);
  for (std::size_t x = 0; x < outputs; ++x)
    a.wide_first[x] = a.first[x] + static_cast<std::uint32_t>(skip[x]);
  a.wide_pairs.assign(groups * per * 8, 0);
  for (std::size_t g = 0; g < groups; ++g)
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t x = g * 8 + i;
      for (std::size_t k = 0; k < span && skip[x] + k < taps; ++k)
        a.wide_pairs[(g * per + k / 2) * 8 + i] |= static_cast<std::int32_t>(
            static_cast<std::uint32_t>(a.weights[x * taps + skip[x] + k]) << (k % 2 ? 16 : 0));
    }
}

template <PixelOut O, int T>
ZL_AVX2 void avx2_horizontal_rows(const std::uint8_t* src, std::uint32_t sw, std::uint32_t h,
                                  std::uint8_t* dst, std::uint32_t dw, const AxisWeights& a) {
  constexpr int PAIRS = (T + 1) / 2;
  const std::uint32_t groups = dw / 8;
  const __m256i seven = _mm256_set1_epi32(7);
  const auto* weights = reinterpret_cast<const __m256i*>(a.wide_pairs.data());
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t{y} * sw * 4;
    std::uint8_t* o = dst + std::size_t{y} * dw * out_bytes<O>;
    for (std::uint32_t g = 0; g < groups; ++g) {
      const std::uint32_t x0 = g * 8;
      const std::uint32_t base = a.wide_first[x0];
      // The group's taps must lie in the 16 pixels from `base`, inside the row.
      if (a.wide_first[x0 + 7] + T > base + 16 || base + 16 > sw) {
        _mm256_zeroupper();
        horizontal_pass<Sse2Kernel, O>(a, row, sw, 1, o, dw, x0, x0 + 8);
        continue;
      }
      const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base} * 4));
      const __m256i hi =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + std::size_t{base} * 4 + 32));
      const __m256i start =
          _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&a.wide_first[x0])),
                           _mm256_set1_epi32(static_cast<int>(base)));
      // Tap k of each output, picked from the 16 pixels.
      const auto tap = [&](int k) ZL_AVX2 {
        const __m256i idx = _mm256_add_epi32(start, _mm256_set1_epi32(k));
        return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(lo, idx), _mm256_permutevar8x32_epi32(hi, idx),
                                  _mm256_cmpgt_epi32(idx, seven));
      };
      Avx2Sums s = avx2_zero_sums();
      const __m256i* w = weights + std::size_t{g} * PAIRS;
#pragma GCC unroll 5
      for (int j = 0; j + 1 < T; j += 2) avx2_add_pair(s, tap(j), tap(j + 1), _mm256_loadu_si256(w + j / 2));
      if constexpr (T % 2) avx2_add_one(s, tap(T - 1), _mm256_loadu_si256(w + T / 2));
      avx2_store8<O>(o + std::size_t{x0} * out_bytes<O>, s);
    }
  }
  _mm256_zeroupper();
  if (groups * 8 < dw) horizontal_pass<Sse2Kernel, O>(a, src, sw, h, dst, dw, groups * 8, dw);
}

template <PixelOut O, int T>
ZL_AVX2 void avx2_vertical_rows(const std::uint8_t* src, std::uint32_t w, std::uint8_t* dst, std::uint32_t dh,
                                const AxisWeights& a) {
  constexpr int PAIRS = (T + 1) / 2;
  const std::size_t stride = std::size_t{w} * 4;
  const std::uint32_t wide = w / 8 * 8;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::int32_t* wp = &a.pairs[std::size_t{y} * PAIRS];
    const std::uint8_t* base = src + std::size_t{a.first[y]} * stride;
    std::uint8_t* o = dst + std::size_t{y} * w * out_bytes<O>;
    for (std::uint32_t x = 0; x < wide; x += 8) {
      const std::uint8_t* p = base + std::size_t{x} * 4;
      const auto row = [&](int k) ZL_AVX2 {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + static_cast<std::size_t>(k) * stride));
      };
      Avx2Sums s = avx2_zero_sums();
#pragma GCC unroll 5
      for (int j = 0; j + 1 < T; j += 2) avx2_add_pair(s, row(j), row(j + 1), _mm256_set1_epi32(wp[j / 2]));
      if constexpr (T % 2) avx2_add_one(s, row(T - 1), _mm256_set1_epi32(wp[T / 2]));
      avx2_store8<O>(o + std::size_t{x} * out_bytes<O>, s);
    }
  }
  _mm256_zeroupper();
  if (wide < w) vertical_rows<Sse2Kernel, O, T>(src, w, dst, dh, a, wide);
}

template <PixelOut O>
ZL_AVX2 void avx2_copy_rgbx(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  std::size_t i = 0;
  if constexpr (O == PixelOut::Rgb565)
    for (; i + 8 <= pixels; i += 8)
      avx2_store_rgb565(dst + i * 2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4)));
  // Clean upper halves before the SSE code that follows (ours or the
  // decoder's): a tail call would otherwise skip the compiler's vzeroupper.
  _mm256_zeroupper();
  copy_rgbx<Sse2Kernel, O>(src, pixels, dst, i);
}

template <PixelOut O>
void avx2_horizontal_pass(const AxisWeights& a, const std::uint8_t* src, std::uint32_t sw, std::uint32_t h,
                          std::uint8_t* dst, std::uint32_t dw) {
  // Weights made for another kernel or size: the SSE2 kernel does the pass.
  if (!a.uniform || a.wide_first.size() != dw) return horizontal_pass<Sse2Kernel, O>(a, src, sw, h, dst, dw);
  switch (a.wide_taps) {
    case 1:
      return avx2_horizontal_rows<O, 1>(src, sw, h, dst, dw, a);
    case 2:
      return avx2_horizontal_rows<O, 2>(src, sw, h, dst, dw, a);
    case 3:
      return avx2_horizontal_rows<O, 3>(src, sw, h, dst, dw, a);
    case 4:
      return avx2_horizontal_rows<O, 4>(src, sw, h, dst, dw, a);
    case 5:
      return avx2_horizontal_rows<O, 5>(src, sw, h, dst, dw, a);
    default:
      return horizontal_pass<Sse2Kernel, O>(a, src, sw, h, dst, dw);
  }
}

template <PixelOut O>
void avx2_vertical_pass(const AxisWeights& a, const std::uint8_t* src, std::uint32_t w, std::uint8_t* dst,
                        std::uint32_t dh) {
  if (!a.uniform) return vertical_pass<Sse2Kernel, O>(a, src, w, dst, dh);
  switch (a.taps) {
    case 3:
      return avx2_vertical_rows<O, 3>(src, w, dst, dh, a);
    case 5:
      return avx2_vertical_rows<O, 5>(src, w, dst, dh, a);
    case 7:
      return avx2_vertical_rows<O, 7>(src, w, dst, dh, a);
    case 9:
      return avx2_vertical_rows<O, 9>(src, w, dst, dh, a);
    default:
      return vertical_pass<Sse2Kernel, O>(a, src, w, dst, dh);
  }
}
#endif

ResizeKernel best_resize_kernel() {
#if defined(ZL_AVX2_KERNEL)
  if (__builtin_cpu_supports("avx2")) return ResizeKernel::Avx2;
#endif
#if defined(__SSE2__)
  return ResizeKernel::Sse2;
#else
  return ResizeKernel::Scalar;
#endif
}

std::atomic<ResizeKernel>& active_kernel() {
  static std::atomic<ResizeKernel> kernel{best_resize_kernel()};
  return kernel;
}

// Readies the weights of a horizontal pass onto `outputs` pixels for the
// kernel in use.
void prepare_horizontal(AxisWeights& a, std::uint32_t outputs) {
#if defined(ZL_AVX2_KERNEL)
  if (a.uniform && active_kernel().load(std::memory_order_relaxed) == ResizeKernel::Avx2)
    avx2_wide_pairs(a, outputs);
#endif
  (void)a;
  (void)outputs;
}

template <PixelOut O>
void horizontal(const AxisWeights& a, const std::uint8_t* src, std::uint32_t sw, std::uint32_t h,
                std::uint8_t* dst, std::uint32_t dw) {
  switch (active_kernel().load(std::memory_order_relaxed)) {
#if defined(ZL_AVX2_KERNEL)
    case ResizeKernel::Avx2:
      return avx2_horizontal_pass<O>(a, src, sw, h, dst, dw);
#endif
    case ResizeKernel::Scalar:
      return horizontal_pass<ScalarKernel, O>(a, src, sw, h, dst, dw);
    default:
      return horizontal_pass<VectorKernel, O>(a, src, sw, h, dst, dw);
  }
}

template <PixelOut O>
void vertical(const AxisWeights& a, const std::uint8_t* src, std::uint32_t w, std::uint8_t* dst,
              std::uint32_t dh) {
  switch (active_kernel().load(std::memory_order_relaxed)) {
#if defined(ZL_AVX2_KERNEL)
    case ResizeKernel::Avx2:
      return avx2_vertical_pass<O>(a, src, w, dst, dh);
#endif
    case ResizeKernel::Scalar:
      return vertical_pass<ScalarKernel, O>(a, src, w, dst, dh);
    default:
      return vertical_pass<VectorKernel, O>(a, src, w, dst, dh);
  }
}

template <PixelOut O>
void copy_pixels(const std::uint8_t* src, std::size_t pixels, std::uint8_t* dst) {
  switch (active_kernel().load(std::memory_order_relaxed)) {
#if defined(ZL_AVX2_KERNEL)
    case ResizeKernel::Avx2:
      return avx2_copy_rgbx<O>(src, pixels, dst);
#endif
    case ResizeKernel::Scalar:
      return copy_rgbx<ScalarKernel, O>(src, pixels, dst);
    default:
      return copy_rgbx<VectorKernel, O>(src, pixels, dst);
  }
}

Status check_target_size(ByteView jpeg, std::uint32_t width, std::uint32_t height) {
  if (width != 0 && height != 0) return {};
  auto src = decode_or_header(jpeg, PixelLayout::Rgb, nullptr);
  if (!src) return fail(src.error());
  return fail(fmt::format("图像缩放: zero size: {}x{} -> {}x{}", src->width, src->height, width, height));
}

// Resizes rows as the decoder hands them over: a horizontal pass per batch,
// straight into the output when the height stays, else into an intermediate
// picture that the vertical pass reads at the end.
template <PixelOut O>
class ResizeSink final : public RowSink {
 public:
  ResizeSink(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t>& out)
      : dw_(width), dh_(height), out_(out) {}

  void begin(std::uint32_t width, std::uint32_t height) override {
    sw_ = width;
    sh_ = height;
    out_.resize(std::size_t{dw_} * dh_ * out_bytes<O>);
    if (sw_ != dw_) {
      horizontal_ = axis_weights(sw_, dw_);
      prepare_horizontal(horizontal_, dw_);
    }
    // Rows wait here for the vertical pass: resized when the width changes.
    if (sh_ != dh_) held().resize(std::size_t{sw_ != dw_ ? dw_ : sw_} * sh_ * 4);
  }

  void rows(const std::uint8_t* rgbx, std::uint32_t first, std::uint32_t count) override {
    const bool vertical = sh_ != dh_;
    if (!vertical && sw_ == dw_)
      return copy_pixels<O>(rgbx, std::size_t{sw_} * count,
                            out_.data() + std::size_t{first} * dw_ * out_bytes<O>);
    if (!vertical)
      return horizontal<O>(horizontal_, rgbx, sw_, count,
                           out_.data() + std::size_t{first} * dw_ * out_bytes<O>, dw_);
    if (sw_ == dw_)
      return (void)std::memcpy(held().data() + std::size_t{first} * sw_ * 4, rgbx,
                               std::size_t{sw_} * count * 4);
    horizontal<PixelOut::Rgbx>(horizontal_, rgbx, sw_, count, held().data() + std::size_t{first} * dw_ * 4,
                               dw_);
  }

  void finish() override {
    if (sh_ != dh_) vertical<O>(axis_weights(sh_, dh_), held().data(), dw_, out_.data(), dh_);
  }

 private:
  // One per converter thread, reused from frame to frame.
  static std::vector<std::uint8_t>& held() {
    thread_local std::vector<std::uint8_t> rows;
    return rows;
  }

  const std::uint32_t dw_, dh_;
  std::vector<std::uint8_t>& out_;
  std::uint32_t sw_ = 0, sh_ = 0;
  AxisWeights horizontal_;
};

// Decodes and resizes to width x height (both at least 1) in one go.
template <PixelOut O>
Result<PictureSize> decode_resized(ByteView jpeg, std::uint32_t width, std::uint32_t height,
                                   std::vector<std::uint8_t>& out) {
  thread_local std::vector<std::uint8_t> batch;
  ResizeSink<O> sink(width, height, out);
  return decode_or_header(jpeg, PixelLayout::Rgbx, &batch, &sink);
}

}  // namespace

Status validate_mjpeg_frame(ByteView frame) {
  if (frame.empty()) return fail("MJPEG 为空");
  if (frame.size() < 2 || frame[0] != 0xFF || frame[1] != 0xD8) return fail("非 JPEG 数据");
  if (frame.size() < 4 || frame[frame.size() - 2] != 0xFF || frame[frame.size() - 1] != 0xD9)
    return fail("JPEG 缺少 EOI");
  if (frame.size() > MJPEG_MAX_FRAME_BYTES)
    return fail(fmt::format("MJPEG 超过协议上限: {} > {}", frame.size(), MJPEG_MAX_FRAME_BYTES));
  return {};
}

Result<PictureSize> read_jpeg_size(ByteView jpeg) {
  return decode_or_header(jpeg, PixelLayout::Rgb, nullptr);
}

Result<PictureSize> decode_jpeg_pixels(ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>& out) {
  return decode_or_header(jpeg, layout, &out);
}

std::vector<ResizeKernel> resize_kernels() {
  std::vector<ResizeKernel> out{ResizeKernel::Scalar};
#if defined(__SSE2__)
  out.push_back(ResizeKernel::Sse2);
#endif
  if (best_resize_kernel() == ResizeKernel::Avx2) out.push_back(ResizeKernel::Avx2);
  return out;
}

ResizeKernel resize_kernel() { return active_kernel().load(); }

void set_resize_kernel(std::optional<ResizeKernel> kernel) {
  active_kernel().store(kernel.value_or(best_resize_kernel()));
}

Result<std::vector<std::uint8_t>> resize_rgb(ByteView rgb, std::uint32_t src_width, std::uint32_t src_height,
                                             std::uint32_t dst_width, std::uint32_t dst_height) {
  const std::uint64_t need = pixel_bytes(src_width, src_height, 3);
  if (rgb.size() < need)
    return fail(fmt::format("缩放源缓冲: source buffer too small: {} < {}", rgb.size(), need));
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0)
    return fail(
        fmt::format("图像缩放: zero size: {}x{} -> {}x{}", src_width, src_height, dst_width, dst_height));
  std::vector<std::uint8_t> out;
  if (src_width == dst_width && src_height == dst_height) {
    out.assign(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(need));
    return out;
  }
  std::vector<std::uint8_t> rgbx(static_cast<std::size_t>(pixel_bytes(src_width, src_height, 4)));
  for (std::size_t i = 0, n = std::size_t{src_width} * src_height; i < n; ++i)
    std::memcpy(&rgbx[i * 4], &rgb[i * 3], 3);
  // The whole picture as one batch of rows.
  ResizeSink<PixelOut::Rgb> sink(dst_width, dst_height, out);
  sink.begin(src_width, src_height);
  sink.rows(rgbx.data(), 0, src_height);
  sink.finish();
  return out;
}

Result<std::vector<std::uint8_t>> jpeg_to_rgb888(ByteView jpeg, std::uint32_t width, std::uint32_t height) {
  if (auto s = check_jpeg_start(jpeg); !s) return fail(s.error());
  if (auto s = check_target_size(jpeg, width, height); !s) return fail(s.error());
  std::vector<std::uint8_t> out;
  if (auto size = decode_resized<PixelOut::Rgb>(jpeg, width, height, out); !size) return fail(size.error());
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (out.size() < need) return fail(fmt::format("RGB888 缓冲不足: {} < {}", out.size(), need));
  return out;
}

Status jpeg_to_rgb565(ByteView jpeg, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& out) {
  if (auto s = check_jpeg_start(jpeg); !s) return s;
  // Decoded as RGBX (the decoder's vector colour conversion) and packed here:
  // the same pixels as the decoder's own RGB565 output, without dithering.
  if (auto s = check_target_size(jpeg, width, height); !s) return s;
  if (auto size = decode_resized<PixelOut::Rgb565>(jpeg, width, height, out); !size)
    return fail(size.error());
  const std::uint64_t need = pixel_bytes(width, height, 2);
  if (out.size() < need) return fail(fmt::format("RGB565 缓冲不足: {} < {}", out.size(), need));
  return {};
}

void rgb888_to_rgb565_le(ByteView rgb, std::vector<std::uint8_t>& out) {
  const std::size_t pixels = rgb.size() / 3;
  out.resize(pixels * 2);
  const std::uint8_t* s = rgb.data();
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < pixels; ++i, s += 3, d += 2) {
    const std::uint16_t p = pack_rgb565(s[0], s[1], s[2]);
    std::memcpy(d, &p, 2);
  }
}

void swap_rb_in_place(std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) std::swap(bytes[i], bytes[i + 2]);
}

Status convert_rgb24_frame(ByteView frame, std::uint32_t width, std::uint32_t height, bool to_rgb565,
                           bool swap, std::vector<std::uint8_t>& out) {
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (frame.size() < need) return fail(fmt::format("RGB24 缓冲不足: {} < {}", frame.size(), need));
  const ByteView used = frame.first(static_cast<std::size_t>(need));
  if (to_rgb565) {
    rgb888_to_rgb565_le(used, out);
    const std::uint64_t want = pixel_bytes(width, height, 2);
    if (out.size() < want) return fail(fmt::format("RGB565 缓冲不足: {} < {}", out.size(), want));
    out.resize(static_cast<std::size_t>(want));
    return {};
  }
  out.assign(used.begin(), used.end());
  if (swap) swap_rb_in_place(out);
  return {};
}

namespace {

bool run_encode(JpegEncoder& e, ByteView frame, std::uint32_t width, std::uint32_t height, int quality) {
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.out, &e.out_size);
  e.cinfo.image_width = width;
  e.cinfo.image_height = height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.cinfo);  // YCbCr 4:2:0, baseline
  jpeg_set_quality(&e.cinfo, quality, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(frame.data()) + std::size_t{e.cinfo.next_scanline} * stride;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_rgb_jpeg(ByteView frame, std::uint32_t width, std::uint32_t height,
                                                  int quality) {
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (frame.size() < need) return fail(fmt::format("RGB24 预览编码缓冲不足: {} < {}", frame.size(), need));
  JpegEncoder e;
  if (!run_encode(e, frame, width, height, quality))
    return fail(fmt::format("预览 JPEG 编码失败: {}", e.err.message));
  return std::vector<std::uint8_t>(e.out, e.out + e.out_size);
}

Result<std::vector<std::uint8_t>> encode_preview_jpeg(ByteView frame, std::uint32_t width,
                                                      std::uint32_t height) {
  return encode_rgb_jpeg(frame, width, height, PREVIEW_JPEG_QUALITY);
}

}  // namespace zl
