// Writes the seed corpus of every fuzz target into OUT/<target>/: small
// valid inputs of each kind, made with the project's own writers where it
// has them (settings, scrambled container, theme packs) and libjpeg for
// pictures, framed as the targets read them (fuzz_input.h).
//
//   fuzz_make_seeds OUT
#include <cstdio>
// After <cstdio>: the libjpeg header uses FILE and size_t unannounced.
#include <jpeglib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "devices/hid.h"
#include "fuzz_input.h"
#include "media/tft_theme_pack.h"
#include "media/theme_asset_crypto.h"
#include "sensors/hardware_info.h"
#include "system/app_config.h"

namespace fs = std::filesystem;
using zl::fuzz::Output;

namespace {

// Set once in main, before the first seed is written.
fs::path g_out;

// Makes the target's folder when needed and replaces a seed of the same name, so two seeds of one
// target must not share a name. Names must hold no slash, since only the target's own folder is
// created.
void put(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path dir = g_out / std::string(target);
  fs::create_directories(dir);
  std::ofstream f(dir / std::string(name), std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state and the write then does nothing, so this one
  // check covers both. The exception ends the run in main.
  if (!f) throw std::runtime_error("cannot write seed " + std::string(target) + "/" + std::string(name));
}

// ---- pictures ----

struct JpegKind {
  // Also used as the seed's file name.
  const char* name;
  int width, height, components;
  int h_samp;  // luma sampling of 2 = 4:2:0, 1 = 4:4:4
  bool progressive;
  // 0 writes no restart markers; 1 puts a restart after each row of blocks.
  int restart_rows;
  bool exif;
};

// Encodes a computed pattern in memory, so every run gives the same pixels. The calls follow
// libjpeg's order: error handler, create, destination, defaults, changes to the defaults, start,
// markers, rows, finish.
std::string make_jpeg(const JpegKind& k) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // Must be set before the create call, which can already report errors. The standard handler ends
  // the process on a fatal error, which is why no result is checked below.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer and size 0, libjpeg allocates the memory itself and may replace it as the
  // picture grows. The caller has to free it.
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(k.width);
  c.image_height = static_cast<JDIMENSION>(k.height);
  c.input_components = k.components;
  c.in_color_space = k.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Needs the input colour space set above, and overwrites the quality, sampling and scan
  // settings, so all changes to those come after it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 70, TRUE);
  if (k.components == 3) {
    // Only the first component is changed; the two chroma components keep a factor of 1. A factor
    // of 2 therefore stores chroma at half the width and height. A grey picture has a single
    // component and is left alone.
    c.comp_info[0].h_samp_factor = k.h_samp;
    c.comp_info[0].v_samp_factor = k.h_samp;
  }
  if (k.progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = k.restart_rows;
  jpeg_start_compress(&c, TRUE);
  // Extra markers are accepted only between the start call and the first row.
  if (k.exif) {
    // The text holds zero bytes, so its length comes from sizeof, less the closing zero that the
    // compiler adds. A strlen would stop after the first four characters.
    static const char exif[] = "Exif\0\0II*\0\x08\0\0\0\0\0";
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif), sizeof exif - 1);
  }
  std::vector<unsigned char> row(static_cast<std::size_t>(k.width * k.components));
  // The library advances next_scanline with each row written, which is what ends the loop.
  while (c.next_scanline < c.image_height) {
    for (int x = 0; x < k.width * k.components; ++x)
      row[static_cast<std::size_t>(x)] =
          static_cast<unsigned char>((x * 7 + static_cast<int>(c.next_scanline) * 13) & 0xFF);
    // The pattern changes along both axes: byte 3 of row 2 is 3 * 7 + 2 * 13 = 47. Larger sums
    // wrap at 256.
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  // Buffer and size are final only after this call, so the copy comes after it.
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buffer), size);
  jpeg_destroy_compress(&c);
  // Destroying the compressor does not release the memory destination's buffer.
  std::free(buffer);
  return out;
}

// Other code relies on the positions: entry 0 is the sample JPEG for media and commands, entry 1
// goes to the GIF target, and jpeg_seeds pairs each entry with a size at the same index. An added
// kind needs an added size there. The 33x17 picture fills no whole number of 16x16 blocks, so its
// edge blocks are padded.
const JpegKind JPEG_KINDS[] = {
    {"baseline420", 16, 16, 3, 2, false, 0, false}, {"baseline444", 8, 8, 3, 1, false, 0, false},
    {"odd_size", 33, 17, 3, 2, false, 0, false},    {"gray", 12, 9, 1, 1, false, 0, false},
    {"progressive", 24, 16, 3, 2, true, 0, false},  {"restarts", 32, 32, 3, 2, false, 1, true},
};

// A GIF of one-pixel frames, each with its delay in hundredths (none for
// the old 87a form), looping for ever when asked.
std::string make_gif(const std::vector<int>& delays, bool loop, bool old = false) {
  std::string g = old ? "GIF87a" : "GIF89a";
  // The explicit lengths here and below matter: the pieces hold zero bytes, and a string built
  // from the bare literal would stop at the first.
  g += std::string("\x01\x00\x01\x00\x80\x00\x00", 7);  // 1x1, 2-colour global table
  g += std::string("\x00\x00\x00\xff\xff\xff", 6);
  // A loop count of zero means for ever. The length is 3 bytes of header, 11 of name and 5 of
  // data, 19 in all.
  if (loop) g += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
  for (int d : delays) {
    // The 87a form has no control block, and so no place for a delay.
    if (!old) {
      g += std::string("\x21\xf9\x04\x00", 4);
      // Low byte first: a delay of 300 is stored as 0x2C, 0x01.
      g += static_cast<char>(d & 0xFF);
      g += static_cast<char>((d >> 8) & 0xFF);
      g += std::string("\x00\x00", 2);
    }
    g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    // Codes are three bits wide and packed from the low end: 4 for clear, 0 for the index, 5 for
    // the end. That gives 4 + 0 * 8 + 5 * 64 = 324, or 0x144, stored as 0x44, 0x01.
    g += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, index 0, end
  }
  g += '\x3b';
  return g;
}

// A 1x1 RGB picture.
std::string png_bytes() {
  static const unsigned char png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                                      0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01,
                                      0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x77, 0x53, 0xde, 0x00, 0x00, 0x00,
                                      0x0c, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00,
                                      0x00, 0x03, 0x01, 0x01, 0x00, 0xc9, 0xfe, 0x92, 0xef, 0x00, 0x00, 0x00,
                                      0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is that of the array, as the data holds zero bytes.
  return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

// Three boxes of 24, 8 and 16 bytes, each led by its own big-endian size, 48 bytes in all. There
// is no moov box, so the file describes no track. A changed box needs both its size field and the
// length argument changed. The literals are split after the size because the f of ftyp and free
// would otherwise be read as a further hex digit of the escape.
std::string mp4_bytes() {
  std::string m(
      "\0\0\0\x18"
      "ftypisom\0\0\x02\0isomiso2",
      24);
  m += std::string(
      "\0\0\0\x08"
      "free",
      8);
  m += std::string(
      "\0\0\0\x10"
      "mdat\0\0\0\0\0\0\0\0",
      16);
  return m;
}

// ---- per target ----

void json_seeds() {
  // The set covers the edges of a JSON reader: the largest unsigned 64-bit number, a 30-digit
  // number beyond it, minus zero, a surrogate pair, deep nesting, a bare string, a byte order mark
  // and a duplicate key. Both readers get the same documents, so the strict one also sees those it
  // may refuse.
  const char* docs[] = {
      R"({"Language":"zh-Hans","ProcessPriority":"normal","StartMinimized":false})",
      R"({"a":[1,-2,3.5,1e10,-0.0,18446744073709551615],"b":{"c":null,"d":true,"e":"\u00e9\ud83d\ude00\n"}})",
      R"([[[[[[[[{"deep":[[[]]]}]]]]]]]])",
      R"({"serialNumber":"ABC123","data":[0,1,255],"crop":{"scale":1.5,"offsetX":-0.25,"offsetY":0}})",
      R"({"v":1,"kind":"lumora-tft-theme-pack","name":"demo","crop":null,"widgets":[{"id":"w1","type":"text"}],"mediaExt":"png"})",
      R"("just a string")",
      "123456789012345678901234567890",
      "\xEF\xBB\xBF{}",
      R"({"a":1,"a":2})",
  };
  int n = 0;
  for (const char* d : docs) {
    put("json_strict", "doc" + std::to_string(n), d);
    put("json_lenient", "doc" + std::to_string(n), d);
    ++n;
  }
}

void settings_seeds() {
  zl::AppConfig config = zl::default_app_config();
  put("settings_file", "default", zl::serialize_app_config(config));
  // The same object is changed and written again, so the second seed differs from the first in
  // values, not in layout.
  config.Language = "en";
  config.ProcessPriority = "high";
  config.StartMinimized = true;
  put("settings_file", "changed", zl::serialize_app_config(config));
  // Written by hand to give whitespace and line breaks between the fields.
  put("settings_file", "pretty",
      "{\n  \"Language\": \"zh-Hans\",\n  \"ProcessPriority\": \"normal\",\n"
      "  \"StartMinimized\": true\n}\n");
  // The values in field order without names, then an object that lacks two of the fields.
  put("settings_file", "array", R"(["en","normal",false])");
  put("settings_file", "missing_field", R"({"Language":"en"})");
}

// The first member serves both as a part of the seed names and as the media extension in a pack's
// configuration, so it has to fit the bytes beside it.
std::vector<std::pair<std::string, std::string>> media_samples() {
  return {{"png", png_bytes()},
          {"jpg", make_jpeg(JPEG_KINDS[0])},
          {"gif", make_gif({10, 20, 0}, true)},
          {"mp4", mp4_bytes()}};
}

void container_seeds() {
  for (const auto& [ext, bytes] : media_samples()) {
    put("theme_container", "scrambled_" + ext, zl::encode_scrambled_asset(bytes));
    put("theme_container", "plain_" + ext, bytes);
  }
  // An empty body gives a container that is the header alone, the shortest one that can be
  // unscrambled.
  put("theme_container", "scrambled_empty", zl::encode_scrambled_asset(""));
}

void pack_seeds() {
  // The second widget has no colour, so a missing optional field is seen too.
  const zl::Json widgets = zl::Json::parse(
      R"([{"id":"a1","kind":"cpu_temp","style":"progress-02","x":0.23,"y":0.91,"size":28,"color":"#ffffff"},)"
      R"({"id":"b2","kind":"time","style":"text","x":0.88,"y":0.92,"size":28}])");
  for (const auto& [ext, media] : media_samples()) {
    zl::ThemePackMeta meta;
    meta.kind = std::string(zl::THEME_PACK_KIND);
    meta.name = "seed " + ext;
    meta.crop = zl::Json::parse(R"({"scale":1.2,"offsetX":0.1,"offsetY":-0.1})");
    // The video pack gets an empty list, so both a filled and an empty widget list occur.
    meta.widgets = ext == "mp4" ? zl::Json::array() : widgets;
    meta.media_ext = ext;
    auto body = zl::build_theme_pack_body(meta, media);
    // A pack the writer turns down stops the run, so no seed is silently left out.
    if (!body) throw std::runtime_error(body.error());
    // First byte: below 0x80 the body is scrambled into a pack file by the
    // target, from 0x80 the rest is the file itself.
    put("theme_pack", "pack_" + ext, std::string(1, '\0') + *body);
    // The target uses these bytes as the file without scrambling them, so the scrambling is done
    // here.
    put("theme_pack", "file_" + ext, std::string(1, '\x80') + zl::encode_scrambled_asset(*body));
  }
  // The older layout: no magic, the length first; the config as an array.
  const std::string config = R"([1,"lumora-tft-theme-pack",null,null,[],"gif"])";
  // The leading zero is the target's first byte and not a part of the pack: it asks for the body
  // to be scrambled.
  std::string old(1, '\0');
  // The length is 32 bits, low byte first: this configuration has 46 characters, giving 0x2E, 0,
  // 0, 0.
  for (int i = 0; i < 4; ++i) old.push_back(static_cast<char>((config.size() >> (8 * i)) & 0xFF));
  put("theme_pack", "old_layout", old + config + make_gif({5}, false));
}

void gif_seeds() {
  // One count byte, then the picture without a length, as the target takes the rest of the input.
  // The count must stay below 0xFF, which the target reads as the sign of a 32-bit count.
  auto framed = [](std::uint8_t frames, std::string_view picture) {
    Output o;
    o.u8(frames).bytes(picture);
    return o.str();
  };
  // With a count of 0 the target makes no check on the length of the list.
  put("gif_delays", "three_frames", framed(0, make_gif({10, 20, 30}, true)));
  // Two delays padded to eight; the next seed cuts four delays to one.
  put("gif_delays", "padded", framed(8, make_gif({7, 0}, false)));
  put("gif_delays", "cut", framed(1, make_gif({4, 4, 4, 4}, true)));
  put("gif_delays", "gif87a", framed(2, make_gif({0, 0}, false, true)));
  // Neither this picture nor the next is a GIF, so the readers also meet a foreign signature.
  put("gif_delays", "png", framed(3, png_bytes()));
  put("gif_delays", "jpeg", framed(0, make_jpeg(JPEG_KINDS[1])));
  Output wide;
  // Built without the helper, since the 32-bit count has to stand between the 0xFF and the
  // picture: 100000 is stored as A0 86 01 00.
  wide.u8(0xFF).u32(100000).bytes(make_gif({3}, false));
  put("gif_delays", "wide_count", wide.str());
}

void jpeg_seeds() {
  // One pair for each picture kind, taken by position. Widths have to stay below 16384, because
  // bits 14 and 15 of the same number carry the decoding choice: the second seed holds 15 + 16384
  // = 16399.
  const std::uint16_t sizes[][2] = {{319, 239}, {15, 15}, {479, 799}, {0, 0}, {63, 31}, {127, 127}};
  int n = 0;
  for (const JpegKind& k : JPEG_KINDS) {
    Output o;
    // The top bits of the width pick the decoding: each seed another.
    o.u16(static_cast<std::uint16_t>(sizes[n][0] | (n % 4) << 14)).u16(sizes[n][1]).bytes(make_jpeg(k));
    put("jpeg_frames", k.name, o.str());
    ++n;
  }
}

void asset_seeds() {
  // The target's clip has 1000 bytes, so "900-" and "-100" both mean its last 100, and "2000-3000"
  // starts past its end. "5-1" runs backwards. The paths include an encoded slash, a link leading
  // out of the scope, a climb out of it, an empty file and a missing one.
  const std::pair<const char*, const char*> cases[] = {
      {"", "media/clip.mp4"},
      {"bytes=0-99", "media/clip.mp4"},
      {"bytes=900-", "media%2Fclip.mp4"},
      {"bytes=-100", "media/clip.mp4"},
      {"bytes=2000-3000", "media/clip.mp4"},
      {"bytes=0-0", "empty.json"},
      {"", "media/link.txt"},
      {"", "..%2Foutside.txt"},
      {"bytes=5-1", "media/missing.mp4"},
  };
  int n = 0;
  for (const auto& [range, path] : cases) {
    Output o;
    // The range carries a length; the path comes last and takes the rest.
    o.text(range).bytes(path);
    put("asset_protocol", "request" + std::to_string(n++), o.str());
  }
}

void ipc_seeds() {
  // The body is a std::string because some calls send binary data with zero bytes; the other
  // fields are plain text.
  struct Call {
    const char* command;
    const char* content_type;
    const char* args_header;
    const char* key_header;
    std::string body;
  };
  const std::string jpeg = make_jpeg(JPEG_KINDS[0]);
  const Call calls[] = {
      {"read_install_file", "application/json", "", "", R"({"relativePath":"config.json"})"},
      {"write_install_file", "application/json", "", "", R"({"relativePath":"a\u0000b","contents":"x"})"},
      {"export_app_logs_zip", "application/json", "", "", R"({"destPath":"/tmp/x.zip\u0000.txt"})"},
      {"set_process_priority", "application/json", "", "", R"({"priority":"high"})"},
      {"write_locale_config", "application/json", "", "", R"({"language":"en"})"},
      {"write_start_minimized", "application/json", "", "", R"({"enabled":true})"},
      {"get_gif_frame_delays", "application/json", "", "", R"({"path":"1.gif","frameCount":4})"},
      {"connect_winusb_device_by_serial", "application/json", "", "", R"({"serialNumber":"ABC123"})"},
      {"write_to_winusb_device_by_serial_with_endpoint", "application/json", "", "",
       R"({"serialNumber":"ABC123","endpointOut":2,"data":[1,2,3]})"},
      {"read_from_hid_device_by_serial", "application/json", "", "",
       R"({"serialNumber":"H1","bufSize":64,"timeoutMs":100})"},
      {"get_hid_feature_report_by_serial", "application/json", "", "",
       R"({"serialNumber":"H1","reportId":1,"bufSize":65})"},
      {"tft_export_theme_pack", "application/json", "", "",
       R"({"fileName":"user-1.png","name":"n","crop":{"scale":1,"offsetX":0,"offsetY":0},"widgets":[],"destPath":"/tmp/p.qz","targetWidth":640,"targetHeight":480})"},
      {"tft_start_native_mp4_send", "application/json", "", "",
       R"({"serialNumber":"S","fileName":"user-1.mp4","paintRotate":90,"fps":20,"width":640,"height":480,"imageFormat":1,"rgb888Bgr":false,"intervalMs":50,"crop":null,"playbackPath":"/tmp/a.mp4"})"},
      {"tft_set_native_mp4_widget_patches", "application/json", "", "",
       R"({"serialNumber":"S","patches":[{"x":1,"y":2,"width":1,"height":1,"rgba":[1,2,3,4]}]})"},
      {"tft_set_native_mp4_crop", "application/json", "", "",
       R"({"serialNumber":"S","crop":{"scale":2,"offsetX":0.5,"offsetY":-0.5}})"},
      {"start_screen_capture_full", "application/json", "", "", R"({"rows":4,"cols":6,"frequency":30})"},
      {"tft_set_viewport_jpeg", "application/octet-stream", R"({"serialNumber":"S"})", "jpeg", jpeg},
      {"write_to_hid_device_by_serial", "application/octet-stream", "%7B%22serialNumber%22%3A%22H1%22%7D",
       "data", std::string("\x00\x01\x02\x03", 4)},
      {"tft_write_file_bytes", "application/octet-stream", R"({"destPath":"/tmp/p.png"})", "bytes",
       png_bytes()},
      {"plugin:path|resolve_directory", "application/json", "", "",
       R"({"directory":"AppData","path":"a/b"})"},
      {"plugin:log|log", "application/json", "", "", R"({"level":4,"message":"m","location":"x.js:1"})"},
      {"plugin:window|set_always_on_top", "application/json", "", "", R"({"label":"main","value":true})"},
      {"plugin:opener|open_url", "application/json", "", "", R"({"url":"https://example.invalid/"})"},
      {"get_hardware_sensor_data", "", "", "", ""},
  };
  int n = 0;
  for (const Call& c : calls) {
    Output o;
    // 0xFF picks no table entry: the name follows as text.
    o.u8(0xFF).text(c.command).text(c.content_type).text(c.args_header).text(c.key_header).bytes(c.body);
    // The number keeps names apart should a command be listed twice.
    put("ipc_command", "call" + std::to_string(n++) + "_" + c.command, o.str());
  }
  // The table's entries by number, each with an empty object; a number past
  // the table's end reads a name instead, which is as good a seed.
  for (int pick = 0; pick < 80; ++pick) {
    Output o;
    o.u8(static_cast<std::uint8_t>(pick)).text("application/json").text("").text("").bytes("{}");
    put("ipc_command", "entry" + std::to_string(pick), o.str());
  }
}

// The HID library as the target reads it: init, the interface list, the
// two scans, a serial, then operations.
void hid_seeds() {
  // Writes one entry in the order in which the target's library reads it. The first set flag
  // selects the known vendor id, so no id follows it; each later flag announces the string after
  // it.
  auto device = [](Output& o, std::string_view serial, std::uint16_t usage_page, std::uint16_t usage) {
    o.text("/dev/hidraw0").flag(true).u16(0x1001).flag(true).text(serial).flag(true).text("Maker");
    o.flag(true).text("Lights").u16(usage_page).u16(usage).u32(0);
  };
  Output a;
  // Three bytes: init succeeds, enumerate succeeds, two entries follow.
  a.u8(0).u8(0).u8(2);
  device(a, "H1", 0xFF00, 0x01);
  device(a, "KB", zl::HID_KEYBOARD_USAGE_PAGE, zl::HID_KEYBOARD_USAGE);
  // One flag for each of the two scans, then the serial that the operations start with.
  a.flag(false).flag(false).text("H1");
  a.u8(0).text("H1").u8(1);                                       // connect, open succeeds
  // The length is given because the data begins with a zero byte. The answer is a success with a
  // count of 4, all bytes written.
  a.u8(1).text(std::string("\x00\xd0\x01\x02", 4)).u8(1).u32(4);  // write
  a.u8(2).u16(64).u32(100).text("\x01\x02\x03").u8(1).u32(3);     // read
  // 65 bytes are wanted and 100000 reported; the target aborts if more than 65 come back.
  a.u8(3).u8(1).u32(65).text("\x01\x10\x20").u8(1).u32(100000);   // feature report, count too large
  a.u8(4).text("\x01\x02").u8(0).text("broken pipe");             // send feature report fails
  // The input ends here, so an enumeration in the last scan reads zeros and finds no devices.
  a.u8(5).u8(6).flag(true);                                       // disconnect, rescan
  put("hid_answers", "session", a.str());
  Output b;
  b.u8(0).u8(0).u8(1);
  device(b, "H2", 0xFF00, 0x01);
  // The first scan's flag is set and a failing enumeration follows; the second scan's flag is
  // clear.
  b.flag(true).u8(0xFF).text("enumerate failed").flag(false).text("H2");
  // A connect whose open fails, a second connect that succeeds, then a write that fails.
  b.u8(0).text("H2").u8(0).text("open failed").u8(0).text("H2").u8(1).u8(1).text("x").u8(0).text("gone");
  put("hid_answers", "failures", b.str());
  // The single byte makes init fail, so the target goes straight to its final reset.
  put("hid_answers", "init_fails", std::string(1, '\xff'));
}

// The USB layer as the target reads it: the device list, then operations
// (0 connect, 1 write, 2 disconnect, 3 list, 4 key texts); a key is a
// listed device by number or a text after a number past the list.
void winusb_seeds() {
  // One enumeration of two devices: the first with all strings and the winusb driver, the second
  // with no strings and another driver.
  auto list = [](Output& o, const char* serial) {
    o.u8(0).u8(2);
    o.u16(0x1d6b)
        .u16(0x0106)
        .u8(3)
        .flag(true)
        .text("Maker")
        .flag(true)
        .text("Screen 3.5")
        .flag(true)
        .text(serial);
    // The first flag has the instance path built from the ids, the serial and this text; the
    // second selects the winusb driver.
    o.flag(true).text("1-2").flag(true);
    // Three clear flags leave out the strings, the fourth takes the path as written, and the last
    // two choose a driver name other than winusb.
    o.u16(0x1d6b)
        .u16(0x0107)
        .u8(4)
        .flag(false)
        .flag(false)
        .flag(false)
        .flag(false)
        .text("1-3.1")
        .flag(false)
        .flag(true);
    o.text("usbhid");
  };
  Output a;
  list(a, "ABC123");
  a.u8(0).u8(0);
  // The list is written again behind the connect, so an enumeration made while connecting finds
  // the same two devices.
  list(a, "ABC123");
  a.u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);  // open, claim, endpoint, probe writes succeed
  a.u8(1).u8(0).flag(true).text("\xd0\xc0\xc0\xa1\x05").u8(0).u8(0);
  a.u8(1).u8(0).flag(false).u8(0x81).text("frame").u8(0x81).u8(0).u8(0).u8(0);  // a stall, then recovery
  a.u8(2).u8(0).u8(3).u8(0).u8(0).u8(4).text("usb\\vid_1d6b&pid_0106\\abc123").text("\\\\?\\usb#vid");
  put("winusb_answers", "session", a.str());
  Output b;
  // The backslash in the serial also ends up in the arguments for the instance path, where it is
  // the separator.
  list(b, "bad\\serial");
  // Only two paths are recorded at this point, so 9 is past the list and the key is read as a
  // text.
  b.u8(0).u8(9).text("USB\\VID_1D6B&PID_0106\\1-2").u8(0).u8(1);
  b.u8(0xFF).u8(0xFE).u32(10).u32(4).u8(0xFF).text("device gone");
  b.u8(1).u8(1).flag(true).text("x").u8(0xFE).u32(1).u32(0);
  put("winusb_answers", "failures", b.str());
  put("winusb_answers", "enumerate_fails", std::string("\xff\x05\x00no bus", 8));
}

// The sensor library: the count, then names (tag 0) and readings (tag 1).
void hwinfo_seeds() {
  // A text field: the bytes, cut to the field, NUL-padded.
  auto field = [](char* to, std::size_t size, std::string_view text) {
    // A longer text is cut, and one that fills the field leaves no closing zero. The padding of a
    // shorter text comes from the record being zeroed beforehand.
    std::memcpy(to, text.data(), std::min(size, text.size()));
  };
  auto record = [&field](double value, const char* unit, std::uint32_t kind, const char* sensor,
                         const char* label, std::uint32_t code = 0, std::uint32_t core = 0,
                         std::uint32_t thread = 0) {
    // Zeroing the whole record also clears its padding, so the bytes written below are the same on
    // every run.
    zl::HwinfoReading r{};
    r.present = 1;
    r.value = value;
    field(r.unit, sizeof r.unit, unit);
    r.sensor_kind = kind;
    field(r.sensor_name, sizeof r.sensor_name, sensor);
    field(r.sensor_name_alt, sizeof r.sensor_name_alt, sensor);
    r.reading_code = code;
    r.core_index = core;
    r.thread_index = thread;
    field(r.label, sizeof r.label, label);
    // Trailing zero bytes left off: the target zero-fills the record.
    std::string bytes(reinterpret_cast<const char*>(&r), sizeof r);
    // The search always finds a byte, since present is 1; the length is therefore never derived
    // from a failed search.
    return bytes.substr(0, bytes.find_last_not_of('\0') + 1);
  };
  auto name = [](Output& o, std::uint8_t sensor, std::string_view text) { o.u8(0).u8(sensor).text(text); };
  auto reading = [](Output& o, std::uint8_t sensor, std::uint16_t index, std::uint8_t type,
                    std::string_view rec) { o.u8(1).u8(sensor).u16(index).u8(type).u8(1).text(rec); };
  Output a;
  // Six names follow, numbered 0 to 5, and the readings refer to them by these numbers.
  a.u8(6 | 0x40);  // and a second snapshot
  name(a, 0, "System: ASUS ROG STRIX B650E-F GAMING WIFI");
  name(a, 1, "CPU [#0]: AMD Ryzen 7 7700X: Enhanced");
  name(a, 2, "GPU [#0]: NVIDIA GeForce RTX 4070: ");
  name(a, 3, "S.M.A.R.T.: Samsung SSD 990 PRO 2TB (S6Z2NJ0W)");
  name(a, 4, "Operating System: Microsoft Windows 11 Pro 64-bit");
  name(a, 5, "Memory Timings");
  // Two seeds over the same sensors, each below the target's size bound.
  Output g;
  // Copied before any reading is added to the first seed, so both start with the same count and
  // names and then go separate ways.
  g.bytes(a.str());
  reading(a, 0, 0, 8, record(1, "", zl::SENSOR_KIND_BOARD, "ASUS ROG STRIX B650E-F GAMING WIFI", "Board"));
  // The degree sign is apart from the C because C is a hex digit and would be taken into the
  // escape.
  reading(a, 1, 0, 1,
          record(48.5,
                 "\xC2\xB0"
                 "C",
                 zl::SENSOR_KIND_CPU, "AMD Ryzen 7 7700X", "CPU (Tctl/Tdie)"));
  // This reading and the next share code and core and differ in thread, index and value: two
  // threads of one core.
  reading(a, 1, 1, 7, record(12, "%", zl::SENSOR_KIND_CPU, "AMD Ryzen 7 7700X", "Core 0 T0 Usage", 12, 0, 0));
  reading(a, 1, 2, 7, record(9, "%", zl::SENSOR_KIND_CPU, "AMD Ryzen 7 7700X", "Core 0 T1 Usage", 12, 0, 1));
  reading(a, 1, 0, 6, record(5400, "MHz", zl::SENSOR_KIND_CPU, "AMD Ryzen 7 7700X", "Core 0 Clock", 11, 0));
  reading(a, 1, 0, 8, record(8, "", zl::SENSOR_KIND_CPU, "AMD Ryzen 7 7700X", "Number of cores"));
  reading(g, 2, 0, 1,
          record(41,
                 "\xC2\xB0"
                 "C",
                 zl::SENSOR_KIND_GPU, "NVIDIA GeForce RTX 4070", "GPU Temperature"));
  reading(g, 2, 0, 7, record(33, "%", zl::SENSOR_KIND_GPU, "NVIDIA GeForce RTX 4070", "GPU Core Load"));
  reading(g, 2, 0, 3, record(1200, "RPM", zl::SENSOR_KIND_GPU, "NVIDIA GeForce RTX 4070", "GPU Fan1"));
  reading(g, 3, 0, 1,
          record(38,
                 "\xC2\xB0"
                 "C",
                 zl::SENSOR_KIND_DRIVE, "Samsung SSD 990 PRO 2TB", "Drive Temperature"));
  reading(g, 3, 0, 8, record(1907729, "MB", zl::SENSOR_KIND_DRIVE, "Samsung SSD 990 PRO 2TB", "Total Size"));
  reading(g, 4, 0, 8, record(22631, "", zl::SENSOR_KIND_OS, "Microsoft Windows 11 Pro", "OS Build"));
  reading(g, 5, 0, 8, record(32768, "MB", zl::SENSOR_KIND_MEMORY, "DDR5-6000 Kingston", "Total Memory"));
  reading(g, 5, 0, 7, record(41, "%", zl::SENSOR_KIND_MEMORY, "DDR5-6000 Kingston", "Physical Memory Load"));
  put("hwinfo_records", "machine_cpu_board", a.str());
  put("hwinfo_records", "machine_gpu_drive_os", g.str());
  Output b;
  // Two sensors are announced but only the first gets a name; a reading for the second still
  // follows.
  b.u8(2);
  name(b, 0, std::string(300, 'N'));
  // All bits set: a number field of this kind is not a number, and the text fields have no closing
  // zero.
  reading(b, 0, 1023, 8, std::string(464, '\xff'));
  reading(b, 1, 5, 3, record(-1, "RPM", 0, "Nuvoton NCT6799D", "Pump"));
  put("hwinfo_records", "odd_records", b.str());
  // Counts past the walk's bound: fuzz/regressions/hwinfo_records.
}

}  // namespace

int main(int argc, char** argv) {
  // The output folder is required and there is no default, so a bare call writes nothing.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  // File system errors and the exceptions thrown above all end up in the handler below. Seeds
  // already written stay in place, so a failed run leaves a partial corpus and exits with 1.
  try {
    json_seeds();
    settings_seeds();
    container_seeds();
    pack_seeds();
    gif_seeds();
    jpeg_seeds();
    asset_seeds();
    ipc_seeds();
    hid_seeds();
    winusb_seeds();
    hwinfo_seeds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
