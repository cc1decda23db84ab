/*
 * Locates theme asset files on disk and converts pictures for a TFT screen: JPEG or RGB24 into
 * RGB888 or little-endian RGB565, and RGB24 back into a small preview JPEG. Lookup gathers
 * candidate paths in priority order and returns the first one that is a regular file. Pictures
 * pass through libjpeg, whose fatal errors jump back into run_decode or run_encode and come out as
 * failed results. When the decoded size differs from the wanted one, a fixed-point resizer works
 * on the RGB888 pixels before any packing to RGB565. The conversions keep no state between calls;
 * some fill a caller's vector so that its memory can be reused.
 */
#include "tft_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include <fmt/format.h>

#include "common/text.h"
#include "lib.h"
#include "tft_theme.h"
#include "theme_asset_crypto.h"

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

// stat follows symbolic links, so a link to a regular file counts; a missing path or a folder
// gives false.
bool is_plain_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

fs::path dev_source_dir() { return fs::path(ZL_DEV_SOURCE_DIR); }

}  // namespace

// Appends the names to try in one folder, best first: "clip.mp4" yields "clip.qz" and then
// "clip.mp4", other names only themselves. The extension test ignores ASCII case.
void theme_asset_name_candidates(std::vector<fs::path>& out, fs::path folder, std::string_view file_name) {
  if (ascii_lower(file_name).ends_with(".mp4"))
    out.push_back(folder / fmt::format("{}.qz", file_name.substr(0, file_name.size() - 4)));
  // The folder may be moved from only here, after the .qz path has been built from it.
  out.push_back(std::move(folder) / std::string(file_name));
}

bool theme_dev_search_enabled() { return ZL_DEV_SEARCH != 0; }

fs::path dev_source_images_dir() { return dev_source_dir() / "frontend" / "src" / "assets" / "images"; }

// The order is the priority, because resolve_theme_asset_file takes the first hit: a file in the
// built-in theme folder hides one of the same name in the folders after it.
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
  if (auto install = resolve_install_dir()) dirs.push_back(*install / "resources" / "cache");
  // Folders above the working directory only help a developer running from
  // the build tree; a shipped program must not pick up whatever lies there.
  if (dev_search) {
    // The error_code form does not throw; if the working directory cannot be read, the walk
    // upwards is skipped and the folders gathered so far still count.
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (!ec) {
      // Starts at the parent: from /a/b/c the walk adds the cache folders under /a/b, /a and /,
      // then stops because the root is its own parent.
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

// Names starting with "user-" are settled by resolve_user_theme_file alone, with no fallback to
// the asset folders. Other names are tried as a path first and then by file name in the search
// folders.
Result<fs::path> resolve_theme_asset_file(std::string_view name) {
  if (name.starts_with("user-")) return resolve_user_theme_file(name);

  std::string_view trimmed = trim_unicode_whitespace(name);
  std::string direct(trimmed);
  if (trimmed.size() >= 5 && trimmed.starts_with("file:")) {
    std::string_view rest = trimmed.substr(5);
    size_t slashes = 0;
    while (slashes < rest.size() && rest[slashes] == '/') ++slashes;
    // A file URL names an absolute path here: keep one slash of those dropped.
    direct = (slashes > 0 ? "/" : "") + std::string(rest.substr(slashes));
  }
  if (!direct.empty() && is_plain_regular_file(direct)) return fs::path(direct);

  auto file_name = path_file_name(name);
  if (!file_name) return fail(fmt::format("无效的主题路径: {}", name));
  // Both names for one folder come before the next folder's, so folder priority outweighs the
  // preference for .qz.
  std::vector<fs::path> candidates;
  for (auto& dir : theme_asset_search_dirs())
    theme_asset_name_candidates(candidates, std::move(dir), *file_name);
  for (const auto& candidate : candidates)
    if (is_plain_regular_file(candidate)) return candidate;
  return fail(fmt::format("{}{}", THEME_ASSET_NOT_FOUND_PREFIX, name));
}

// ---- frame conversions ----

namespace {

// libjpeg reports fatal errors through error_exit; ours jumps back to the
// caller's setjmp with the library's message instead of ending the process.
struct JpegErrorManager {
  // Must stay the first member: jpeg_error_exit receives a pointer to this part and casts it to
  // the whole struct.
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg relies on error_exit not returning. The message is formatted into the manager before the
// jump, so the caller can still read it afterwards.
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
  // Set once libjpeg has built its state, so the destructor does not destroy a struct whose
  // creation failed.
  bool created = false;
  JpegDecoder() {
    // jpeg_std_error fills in the whole table, so the two overrides have to follow it.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_exit;
    err.pub.output_message = jpeg_silent_output;
  }
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
  // cinfo.err points into this same object; a copy would keep pointing at the original's error
  // manager.
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
};

struct JpegEncoder {
  jpeg_compress_struct cinfo{};
  JpegErrorManager err;
  bool created = false;
  // Starting as null makes jpeg_mem_dest allocate the buffer. jpeg_destroy_compress does not
  // release it, hence the separate free in the destructor.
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

// The step under way when a decode fails; decode_or_header picks the error text by it.
enum class DecodeStage { Header, Size, Decode };

// Returns false with the stage and message when libjpeg failed.
bool run_decode(JpegDecoder& d, ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>* out,
                volatile DecodeStage& stage, PictureSize& size, char* own_error, std::size_t own_error_len) {
  // A libjpeg failure further down returns here a second time with a nonzero value. The stage is
  // volatile so that the last one written before the failing call is what the caller reads.
  if (setjmp(d.err.jump)) return false;
  stage = DecodeStage::Header;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  // The bytes are not copied, so the view must stay valid until decoding ends. Empty input is a
  // libjpeg error and is reported as a header failure.
  jpeg_mem_src(&d.cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&d.cinfo, TRUE) != JPEG_HEADER_OK) {
    std::snprintf(own_error, own_error_len, "no image in the JPEG data");
    return false;
  }
  size = {d.cinfo.image_width, d.cinfo.image_height};
  // Without an output vector only the header is wanted, and the size comes from it.
  if (!out) return true;

  stage = DecodeStage::Size;
  // These settings belong between jpeg_read_header, which resets them to defaults, and
  // jpeg_start_decompress, which acts on them. Plain upsampling and the fast DCT trade some
  // quality for speed; dithering off keeps flat colours free of a pattern in RGB565.
  d.cinfo.out_color_space = layout == PixelLayout::Rgb565 ? JCS_RGB565 : JCS_RGB;
  d.cinfo.do_fancy_upsampling = FALSE;
  d.cinfo.dct_method = JDCT_IFAST;
  d.cinfo.dither_mode = JDITHER_NONE;
  // Fills output_width and output_height ahead of the decode, so the buffer can be sized first.
  jpeg_calc_output_dimensions(&d.cinfo);
  const std::uint64_t bpp = layout == PixelLayout::Rgb565 ? 2 : 3;
  // Computed in 64 bits so that large header values cannot wrap. A 480 x 480 picture needs 1440
  // bytes a row and 691,200 in all as RGB, or 960 and 460,800 as RGB565.
  const std::uint64_t stride = std::uint64_t{d.cinfo.output_width} * bpp;
  const std::uint64_t need = stride * d.cinfo.output_height;

  stage = DecodeStage::Decode;
  // Checked before the buffer grows, since a tiny file can declare enormous dimensions.
  if (std::uint64_t{d.cinfo.output_width} * d.cinfo.output_height > JPEG_MAX_DECODE_PIXELS) {
    std::snprintf(own_error, own_error_len, "image too large: %ux%u", d.cinfo.output_width,
                  d.cinfo.output_height);
    return false;
  }
  // Only grows here, so a reused vector of the right size is neither reallocated nor cleared; a
  // longer one is cut after the decode. If decoding fails midway, the vector may hold partial
  // rows.
  if (out->size() < need) out->resize(static_cast<std::size_t>(need), 0);
  jpeg_start_decompress(&d.cinfo);
  std::uint8_t* base = out->data();
  // A memory source does not suspend: when data runs out libjpeg supplies an end marker, so
  // output_scanline keeps advancing and the loop ends on truncated input too.
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = base + static_cast<std::size_t>(d.cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
  }
  jpeg_finish_decompress(&d.cinfo);
  out->resize(static_cast<std::size_t>(need));
  size = {d.cinfo.output_width, d.cinfo.output_height};
  return true;
}

// Looks at the two start bytes only; damage further in shows up when libjpeg reads the data.
Status check_jpeg_start(ByteView jpeg) {
  if (jpeg.empty()) return fail("JPEG 为空");
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return fail("非 JPEG 数据");
  return {};
}

// The decoder lives in this frame, not in run_decode, so its destructor still runs normally after
// a jump out of libjpeg.
Result<PictureSize> decode_or_header(ByteView jpeg, PixelLayout layout, std::vector<std::uint8_t>* out) {
  JpegDecoder d;
  volatile DecodeStage stage = DecodeStage::Header;
  PictureSize size;
  char own_error[96] = {};
  if (run_decode(d, jpeg, layout, out, stage, size, own_error, sizeof own_error)) return size;
  // own_error is filled when run_decode itself refuses the picture; libjpeg's message is empty in
  // that case.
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
constexpr int WEIGHT_BITS = 22;

// Weights lie in rows of `taps`: output i reads count[i] source samples from first[i] on, with
// weights starting at i * taps. Unused places at a row's end stay 0.
struct AxisWeights {
  int taps = 0;
  std::vector<std::uint32_t> first;   // first source index per output index
  std::vector<std::uint32_t> count;   // taps used per output index
  std::vector<std::int32_t> weights;  // taps per output index
};

// Tent filter: 1 at the centre, falling to 0 at distance 1.
double triangle(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}

// Both sizes must be nonzero, which resize_rgb checks. Shrinking widens the tent by the scale so
// that skipped pixels still contribute; enlarging keeps radius 1, plain linear interpolation. For
// 4 to 2, support is 2 and taps 5; output 0 has its centre at 1.0 and reads sources 0 to 2 with
// raw weights 0.75, 0.75 and 0.25, normalised to 3/7, 3/7 and 1/7.
AxisWeights axis_weights(std::uint32_t in, std::uint32_t out) {
  AxisWeights a;
  const double scale = static_cast<double>(in) / out;
  const double filter_scale = std::max(scale, 1.0);
  const double support = 1.0 * filter_scale;
  a.taps = static_cast<int>(std::ceil(support)) * 2 + 1;
  a.first.resize(out);
  a.count.resize(out);
  a.weights.assign(std::size_t{out} * static_cast<std::size_t>(a.taps), 0);
  std::vector<double> w(static_cast<std::size_t>(a.taps));
  for (std::uint32_t i = 0; i < out; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(center - support + 0.5, 0.0));
    // The window is cut at the picture's edge, so first + count stays within the source.
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(center + support + 0.5), in);
    const std::int64_t n = std::min<std::int64_t>(hi - lo, a.taps);
    double total = 0;
    for (std::int64_t k = 0; k < n; ++k) {
      w[static_cast<std::size_t>(k)] = triangle((static_cast<double>(k + lo) - center + 0.5) / filter_scale);
      total += w[static_cast<std::size_t>(k)];
    }
    a.first[i] = static_cast<std::uint32_t>(lo);
    a.count[i] = static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0));
    for (std::int64_t k = 0; k < n; ++k) {
      // Dividing by the actual total keeps brightness even where the edge cut the window. For 2 to
      // 4, output 0 has the single raw weight 0.75, which becomes 1.
      const double v = total > 0 ? w[static_cast<std::size_t>(k)] / total : 0;
      a.weights[std::size_t{i} * static_cast<std::size_t>(a.taps) + static_cast<std::size_t>(k)] =
          static_cast<std::int32_t>(std::lround(v * (1 << WEIGHT_BITS)));
    }
  }
  return a;
}

// Weights are non-negative and sum to 2^22, so 8-bit sums fit in 32 bits.
inline std::uint8_t clamp_fixed(std::int32_t v) {
  // Adding half a unit, 2^21, before the shift rounds to nearest instead of down.
  v = (v + (std::int32_t{1} << (WEIGHT_BITS - 1))) >> WEIGHT_BITS;
  return static_cast<std::uint8_t>(std::clamp<std::int32_t>(v, 0, 255));
}

// Rows are tightly packed, three bytes a pixel. One weight table serves all rows, and source and
// destination must not overlap.
void resize_horizontal(const std::uint8_t* src, std::uint32_t sw, std::uint32_t h, std::uint8_t* dst,
                       std::uint32_t dw) {
  const AxisWeights a = axis_weights(sw, dw);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t{y} * sw * 3;
    std::uint8_t* o = dst + std::size_t{y} * dw * 3;
    for (std::uint32_t x = 0; x < dw; ++x) {
      const std::int32_t* w = &a.weights[std::size_t{x} * static_cast<std::size_t>(a.taps)];
      const std::uint8_t* p = row + std::size_t{a.first[x]} * 3;
      std::int32_t r = 0, g = 0, b = 0;
      for (std::uint32_t k = 0; k < a.count[x]; ++k, p += 3) {
        r += w[k] * p[0];
        g += w[k] * p[1];
        b += w[k] * p[2];
      }
      o[0] = clamp_fixed(r);
      o[1] = clamp_fixed(g);
      o[2] = clamp_fixed(b);
      o += 3;
    }
  }
}

// Each output byte blends the bytes at the same offset in neighbouring rows, so the three channels
// need no separate handling.
void resize_vertical(const std::uint8_t* src, std::uint32_t w, std::uint32_t sh, std::uint8_t* dst,
                     std::uint32_t dh) {
  const AxisWeights a = axis_weights(sh, dh);
  const std::size_t stride = std::size_t{w} * 3;
  for (std::uint32_t y = 0; y < dh; ++y) {
    const std::int32_t* wt = &a.weights[std::size_t{y} * static_cast<std::size_t>(a.taps)];
    const std::uint8_t* base = src + std::size_t{a.first[y]} * stride;
    std::uint8_t* o = dst + std::size_t{y} * stride;
    for (std::size_t i = 0; i < stride; ++i) {
      std::int32_t acc = 0;
      const std::uint8_t* p = base + i;
      for (std::uint32_t k = 0; k < a.count[y]; ++k, p += stride) acc += wt[k] * *p;
      o[i] = clamp_fixed(acc);
    }
  }
}

}  // namespace

// Checks markers and size without decoding. The end marker must be the last two bytes, so trailing
// padding is refused; a frame of exactly MJPEG_MAX_FRAME_BYTES passes.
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

// Stretches to the target size without keeping the aspect ratio. Bytes beyond the source picture
// are ignored.
Result<std::vector<std::uint8_t>> resize_rgb(ByteView rgb, std::uint32_t src_width, std::uint32_t src_height,
                                             std::uint32_t dst_width, std::uint32_t dst_height) {
  const std::uint64_t need = pixel_bytes(src_width, src_height, 3);
  if (rgb.size() < need)
    return fail(fmt::format("缩放源缓冲: source buffer too small: {} < {}", rgb.size(), need));
  if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0)
    return fail(
        fmt::format("图像缩放: zero size: {}x{} -> {}x{}", src_width, src_height, dst_width, dst_height));
  std::vector<std::uint8_t> out(static_cast<std::size_t>(pixel_bytes(dst_width, dst_height, 3)));
  if (src_width == dst_width && src_height == dst_height) {
    std::memcpy(out.data(), rgb.data(), out.size());
    return out;
  }
  // One pass per axis that changes; the unchanged axis is not touched.
  if (src_height == dst_height) {
    resize_horizontal(rgb.data(), src_width, src_height, out.data(), dst_width);
  } else if (src_width == dst_width) {
    resize_vertical(rgb.data(), src_width, src_height, out.data(), dst_height);
  } else {
    // The width is changed first, so the intermediate has the new width and the old height: 800 x
    // 600 to 480 x 480 goes through 480 x 600, or 864,000 bytes.
    std::vector<std::uint8_t> mid(static_cast<std::size_t>(pixel_bytes(dst_width, src_height, 3)));
    resize_horizontal(rgb.data(), src_width, src_height, mid.data(), dst_width);
    resize_vertical(mid.data(), dst_width, src_height, out.data(), dst_height);
  }
  return out;
}

Result<std::vector<std::uint8_t>> jpeg_to_rgb888(ByteView jpeg, std::uint32_t width, std::uint32_t height) {
  if (auto s = check_jpeg_start(jpeg); !s) return fail(s.error());
  std::vector<std::uint8_t> pixels;
  auto size = decode_jpeg_pixels(jpeg, PixelLayout::Rgb, pixels);
  if (!size) return fail(size.error());
  if (size->width != width || size->height != height) {
    auto resized = resize_rgb(pixels, size->width, size->height, width, height);
    if (!resized) return fail(resized.error());
    pixels = std::move(*resized);
  }
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (pixels.size() < need) return fail(fmt::format("RGB888 缓冲不足: {} < {}", pixels.size(), need));
  return pixels;
}

Status jpeg_to_rgb565(ByteView jpeg, std::uint32_t width, std::uint32_t height,
                      std::vector<std::uint8_t>& out) {
  if (auto s = check_jpeg_start(jpeg); !s) return s;
  // The header is read first to choose the path: a matching size lets libjpeg write RGB565
  // straight into `out`, while any other goes through RGB888, the only layout the resizer handles.
  auto size = read_jpeg_size(jpeg);
  if (!size) return fail(size.error());
  if (size->width == width && size->height == height) {
    auto direct = decode_jpeg_pixels(jpeg, PixelLayout::Rgb565, out);
    if (!direct) return fail(direct.error());
  } else {
    std::vector<std::uint8_t> pixels;
    auto decoded = decode_jpeg_pixels(jpeg, PixelLayout::Rgb, pixels);
    if (!decoded) return fail(decoded.error());
    auto resized = resize_rgb(pixels, decoded->width, decoded->height, width, height);
    if (!resized) return fail(resized.error());
    rgb888_to_rgb565_le(*resized, out);
  }
  const std::uint64_t need = pixel_bytes(width, height, 2);
  if (out.size() < need) return fail(fmt::format("RGB565 缓冲不足: {} < {}", out.size(), need));
  return {};
}

// `out` must not be the storage behind `rgb`, because it is resized before the pixels are read.
// One or two leftover bytes at the end are dropped.
void rgb888_to_rgb565_le(ByteView rgb, std::vector<std::uint8_t>& out) {
  const std::size_t pixels = rgb.size() / 3;
  out.resize(pixels * 2);
  const std::uint8_t* s = rgb.data();
  std::uint8_t* d = out.data();
  for (std::size_t i = 0; i < pixels; ++i, s += 3, d += 2) {
    // Low byte first: green's lower three bits and blue, then red and green's upper three. RGB
    // (200, 100, 50) gives 0x26, 0xCB, the value 0xCB26.
    d[0] = static_cast<std::uint8_t>((((s[1] >> 2) & 7) << 5) | (s[2] >> 3));
    d[1] = static_cast<std::uint8_t>((s[0] & 0xF8) | (s[1] >> 5));
  }
}

void swap_rb_in_place(std::span<std::uint8_t> bytes) {
  // Comparing i + 3 with the size avoids an unsigned wrap on spans under three bytes; an
  // incomplete last pixel is left as it is.
  for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) std::swap(bytes[i], bytes[i + 2]);
}

Status convert_rgb24_frame(ByteView frame, std::uint32_t width, std::uint32_t height, bool to_rgb565,
                           bool swap, std::vector<std::uint8_t>& out) {
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (frame.size() < need) return fail(fmt::format("RGB24 缓冲不足: {} < {}", frame.size(), need));
  // Cuts off anything past width x height, so the output length depends on the dimensions alone.
  // `swap` acts only on the 24-bit path.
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

bool run_encode(JpegEncoder& e, ByteView frame, std::uint32_t width, std::uint32_t height) {
  if (setjmp(e.err.jump)) return false;
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.out, &e.out_size);
  e.cinfo.image_width = width;
  e.cinfo.image_height = height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space set beforehand, and resets the quantisation tables, so the quality call
  // has to come after it.
  jpeg_set_defaults(&e.cinfo);  // YCbCr 4:2:0, baseline
  jpeg_set_quality(&e.cinfo, PREVIEW_JPEG_QUALITY, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (e.cinfo.next_scanline < e.cinfo.image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<std::uint8_t*>(frame.data()) + std::size_t{e.cinfo.next_scanline} * stride;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  // Writes the final buffer address and length back to e.out and e.out_size; they describe the
  // whole picture only from here on.
  jpeg_finish_compress(&e.cinfo);
  return true;
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_preview_jpeg(ByteView frame, std::uint32_t width,
                                                      std::uint32_t height) {
  // A zero width or height passes this test with nothing needed and is then refused by libjpeg as
  // an empty image.
  const std::uint64_t need = pixel_bytes(width, height, 3);
  if (frame.size() < need) return fail(fmt::format("RGB24 预览编码缓冲不足: {} < {}", frame.size(), need));
  JpegEncoder e;
  if (!run_encode(e, frame, width, height)) return fail(fmt::format("预览 JPEG 编码失败: {}", e.err.message));
  // Copied out because the encoder frees its buffer on return.
  return std::vector<std::uint8_t>(e.out, e.out + e.out_size);
}

}  // namespace zl
