// Theme packs: body reading, export and import round trips, and the import's
// error texts on hand-made broken packs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common/save_choices.h"
#include "media/tft_theme.h"
#include "media/tft_theme_pack.h"
#include "media_support.h"

namespace zl::media_test {
namespace {

// The shift and mask take the lowest byte first whatever the host's byte order: 262145 is
// 0x00040001 and becomes 01 00 04 00.
std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// Made on first use: every test of this program is a process of its own,
// and most never need it.
const std::string& png() {
  // A local static is filled by the first call and lives until the program ends, so the returned
  // reference stays valid in every test.
  static const std::string picture = theme_test::sample_media().at("png");
  return picture;
}

// The arguments are pasted in as raw text, not escaped, so a case can pass broken JSON or a
// version spelled "1.0". Text in extra follows mediaExt and has to bring its own leading comma.
// With the defaults the result is 68 bytes long and has no name or crop.
std::string config(const std::string& extra = "", const std::string& widgets = "[]",
                   const std::string& kind = "lumora-tft-theme-pack", const std::string& v = "1") {
  return R"({"v":)" + v + R"(,"kind":")" + kind + R"(","widgets":)" + widgets + R"(,"mediaExt":"png")" +
         extra + "}";
}
// Layout: four-letter mark, config length in 4 bytes, config, then media up to the end. The media
// has no length of its own, so it starts at 8 + cfg.size() and a wrong config length would shift
// it.
std::string body(const std::string& cfg, const std::string& media = png()) {
  return "VTPK" + le32(static_cast<std::uint32_t>(cfg.size())) + cfg + media;
}
std::string wrapped(const char* reason) { return wrap_theme_pack_error(reason); }

// Several bodies break more than one rule, so the expected text also pins which check comes first.
// Kind "x" with version "2" must report the kind, not the version.
TEST(ThemePackBodyTest, ChecksInOrder) {
  std::string objects64 = "[";
  for (int i = 0; i < 64; ++i) objects64 += (i ? ",{}" : "{}");
  // Copied before the closing bracket is added to objects64 below. Swapping the two steps would
  // put the 65th object after the end of the array.
  const std::string objects65 = objects64.substr(0, objects64.size()) + ",{}]";
  objects64 += "]";
  // Nesting this deep would exhaust the stack of a parser that recurses without a limit. The
  // parser must answer with an ordinary error instead.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 262145 is one byte over the largest config length, and 100 points past the end of a two-byte
  // config. Version 2 is a readable number and gets its own message, while 1.0 is not an integer
  // and counts as an unparsable config. The bytes FF D8 FF E0 open a JPEG, which contradicts the
  // declared png.
  const std::pair<std::string, std::string> cases[] = {
      {"VTPK" + le32(0) + "x", wrapped("元数据无效或已损坏")},
      {"VTPK" + le32(262145) + std::string(262145, ' ') + "x", wrapped("元数据无效或已损坏")},
      {"VTPK" + le32(100) + "{}", wrapped("元数据无效或已损坏")},
      {body("{"), wrapped("无法解析配置")},
      {body(config("", "[]", "lumora-tft-theme-pack ")), wrapped("标识不匹配")},
      {body(config("", "[]", "x", "2")), wrapped("标识不匹配")},
      {body(config("", "[]", "lumora-tft-theme-pack", "2")), "不支持的主题包版本: 2"},
      {body(config("", "[]", "lumora-tft-theme-pack", "1.0")), wrapped("无法解析配置")},
      {body(config("", "null")), wrapped("控件配置无效")},
      {body(config("", "{}")), wrapped("控件配置无效")},
      {body(config("", "[1]")), wrapped("控件配置无效")},
      {body(config("", objects65)), wrapped("控件数量超限")},
      {body(R"({"v":1,"kind":"lumora-tft-theme-pack","mediaExt":"png"})"), wrapped("无法解析配置")},
      {body(config(R"(,"v":1)")), wrapped("无法解析配置")},
      {body(config(R"(,"crop":)" + deep)), wrapped("无法解析配置")},
      {body(config() + " x"), wrapped("无法解析配置")},
      {body(config(), ""), wrapped("缺少素材")},
      {body(config(), "\xFF\xD8\xFF\xE0"), wrapped("素材内容与声明格式不符")},
      {body(R"({"v":1,"kind":"lumora-tft-theme-pack","widgets":[],"mediaExt":"bmp"})"),
       "不支持的素材格式: .bmp"},
  };
  // The failure text is cut to 120 bytes because some bodies hold hundreds of thousands of
  // characters.
  for (const auto& [b, want] : cases) {
    auto parsed = parse_theme_pack_body(b);
    ASSERT_FALSE(parsed) << b.substr(0, 120);
    EXPECT_EQ(parsed.error(), want) << b.substr(0, 120);
  }

  // Accepted variants: exactly 64 widgets, a config padded with white space inside its counted
  // length, a body without the "VTPK" mark, and a config given as an array whose values go by
  // position. The extension may have a leading dot and upper case letters.
  const std::pair<std::string, std::string> good[] = {
      {body(config("", objects64)), "64 widgets"},
      {body(config() + " \t\r\n"), "white space after the config"},
      {le32(static_cast<std::uint32_t>(config().size())) + config() + png(), "legacy layout"},
      {body(R"([1,"lumora-tft-theme-pack",null,null,[],".PNG"])"), "array form"},
  };
  // Comparing the media shows that the config length was applied correctly: one byte off would cut
  // into the picture or leave config text in front of it.
  for (const auto& [b, what] : good) {
    auto parsed = parse_theme_pack_body(b);
    ASSERT_TRUE(parsed) << what << ": " << parsed.error();
    EXPECT_EQ(parsed->media, png()) << what;
  }
  // The largest config passes the length check.
  std::string big = config(R"(,"crop":")" + std::string(262144 - config().size() - 10, 'a') + "\"");
  // The added text is 9 bytes before the filler and 1 after it, hence the 10 above: 68 + 9 +
  // 262066 + 1 = 262144.
  ASSERT_EQ(big.size(), 262144u);
  EXPECT_TRUE(parse_theme_pack_body(body(big)));
}

using ThemePack = MediaTest;

TEST_F(ThemePack, ExportThenImportGivesTheSameTheme) {
  auto stored = write_new_user_theme_file("png", png());
  ASSERT_TRUE(stored) << stored.error();
  const Json crop = {{"scale", 1.5}, {"offsetX", -3}, {"offsetY", 0}};
  const Json widgets = Json::array({{{"type", "clock"}, {"x", 10}}, Json::object()});
  // The upper case extension is deliberate: a pack may end in ".QZ" when the chosen path does.
  const fs::path dest = root_ / "out" / "deep" / "theme.QZ";
  fs::create_directories(dest.parent_path());
  // Needed before the export, which refuses a destination that was not remembered as a save
  // choice.
  remember_save_choice(dest.string());
  // The blanks around the stored name must be trimmed, and a theme name of blanks only must be
  // written as null.
  ASSERT_TRUE(tft_export_theme_pack(app_, " " + *stored + " ", std::string("  "), crop, widgets,
                                    dest.string(), std::nullopt, std::nullopt));

  auto file = read_file_bytes(dest);
  ASSERT_TRUE(file);
  auto plain = decode_scrambled_asset(*file);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(plain->starts_with("VTPK"));
  // Only the two low length bytes are read, enough for a config below 65536 bytes. This one is 152
  // bytes, so byte 4 is 0x98. Without the cast a signed char would make it negative and spoil the
  // OR.
  const std::string cfg = plain->substr(
      8, static_cast<unsigned char>((*plain)[4]) | (static_cast<unsigned char>((*plain)[5]) << 8));
  // Compared as text, so key order, number spelling and the absence of white space are fixed too,
  // not just the values.
  EXPECT_EQ(
      cfg,
      R"({"v":1,"kind":"lumora-tft-theme-pack","name":null,"crop":{"scale":1.5,"offsetX":-3,"offsetY":0},"widgets":[{"type":"clock","x":10},{}],"mediaExt":"png"})");

  // A named export, imported back.
  ASSERT_TRUE(
      tft_export_theme_pack(app_, *stored, std::string(" Blue "), crop, widgets, dest.string(), 1, 1));
  // The import trims blanks and line ends around the path. Getting "Blue" back also shows that one
  // save choice serves two exports and that the second replaced the first file.
  auto entry = tft_import_theme_pack("  " + dest.string() + "\n");
  ASSERT_TRUE(entry) << entry.error();
  const std::string name = (*entry)["fileName"];
  EXPECT_TRUE(name.starts_with("user-") && name.ends_with(".qz")) << name;
  EXPECT_EQ((*entry)["mediaExt"], "png");
  EXPECT_EQ((*entry)["name"], "Blue");
  EXPECT_EQ((*entry)["crop"], crop);
  EXPECT_EQ((*entry)["widgets"], widgets);
  auto saved = read_file_bytes(user_dir() / name);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->starts_with("VRDK"));
  // The picture returns unchanged although the export was given the size 1 by 1.
  EXPECT_EQ(decode_scrambled_asset(*saved).value_or(""), png());
}

TEST_F(ThemePack, ExportOfAClipCarriesThePreparedClip) {
  const fs::path clip = clip_odd_mpeg4();
  auto stored = write_new_user_theme_file("mp4", theme_test::read_file(clip));
  ASSERT_TRUE(stored) << stored.error();
  const fs::path dest = root_ / "clip.qz";
  remember_save_choice(dest.string());
  // The export is asked for 161 by 120, and the summary below expects 160 by 120: yuv420p stores
  // colour at half size both ways and needs even sides.
  ASSERT_TRUE(
      tft_export_theme_pack(app_, *stored, std::nullopt, nullptr, Json::array(), dest.string(), 161, 120));
  auto entry = tft_import_theme_pack(dest.string());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["mediaExt"], "mp4");
  EXPECT_TRUE((*entry)["crop"].is_null());
  const fs::path out = root_ / "imported.mp4";
  // The imported file is stored scrambled, so it is decoded into a plain file that can be probed.
  // A failed decode leaves an empty file, which cannot match the summary.
  write_file(
      out, decode_scrambled_asset(theme_test::read_file(user_dir() / (*entry)["fileName"].get<std::string>()))
               .value_or(""));
  EXPECT_EQ(video_stream_summary(out), "h264,160,120,yuv420p,30/1");
}

TEST_F(ThemePack, ImportRefusesBrokenPacks) {
  auto stored = write_new_user_theme_file("png", png());
  ASSERT_TRUE(stored);
  // The export does not count widgets; the import does.
  Json many = Json::array();
  // 100 is over the import's limit of 64, so this export succeeds and still yields a pack that the
  // import refuses.
  for (int i = 0; i < 100; ++i) many.push_back(Json::object());
  const fs::path too_many = root_ / "many.qz";
  remember_save_choice(too_many.string());
  ASSERT_TRUE(tft_export_theme_pack(app_, *stored, std::nullopt, nullptr, many, too_many.string(),
                                    std::nullopt, std::nullopt));
  const fs::path good_as_bin = root_ / "good.bin";
  // The same bytes under another extension: the answer must name the extension, not the widget
  // count, so the name is checked before the content.
  fs::copy_file(too_many, good_as_bin);

  std::string v2 = encode_scrambled_asset(body(config()));
  // Byte 4 is the first one after the four-letter mark. The mark stays intact, so the failure is
  // reported as a decoding error and not as a missing header.
  v2[4] = 2;
  // Each case is a file name, its bytes and the expected error. An empty name stands for the pack
  // with too many widgets. Empty bytes mean the loop writes nothing, because the file is made
  // elsewhere in this test or has to be missing. The 15 and 16 byte files sit on both sides of the
  // shortest length that gets as far as the header check.
  const std::pair<std::pair<std::string, std::string>, std::string> cases[] = {
      {{"missing.qz", ""}, "所选主题包不存在或不可读"},
      {{"", ""}, wrapped("控件数量超限")},
      {{"good.bin", ""}, wrapped("扩展名须为 .qz")},
      {{"short.qz", std::string(15, 'V')}, wrapped("文件过短或已损坏")},
      {{"plain.qz", std::string(16, 'x')}, wrapped("缺少有效加密头，可能仅修改了后缀")},
      {{"v2.qz", v2}, wrapped("解密失败，文件可能被篡改")},
      {{"zero.qz", encode_scrambled_asset("VTPK" + le32(0) + "abc")}, wrapped("元数据无效或已损坏")},
      {{"nomedia.qz", encode_scrambled_asset(body(config(), ""))}, wrapped("缺少素材")},
      {{"badcfg.qz", encode_scrambled_asset(body("{\"v\":1"))}, wrapped("无法解析配置")},
      {{"huge.qz", ""}, wrapped("文件过大")},
      // Never waits for a writer, never reads a file that says it is empty
      // but never ends.
      {{"fifo.qz", ""}, "所选主题包不存在或不可读"},
      {{"proc.qz", ""}, wrapped("缺少有效加密头，可能仅修改了后缀")},
  };
  // Opening a pipe for reading normally blocks until a writer appears, so a careless import would
  // hang here instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "fifo.qz").c_str(), 0600), 0);
  // The expected error is the missing header, not a file that is too short, so the import has to
  // judge the bytes it reads and not the reported size.
  fs::create_symlink("/proc/self/pagemap", root_ / "proc.qz");
  // Larger than any pack is allowed to be (sparse: nothing is written).
  const fs::path huge = root_ / "huge.qz";
  // These bytes have no valid header either. Expecting the size error shows that the size is
  // checked first.
  write_file(huge, std::string(16, 'x'));
  fs::resize_file(huge, THEME_PACK_MAX_FILE_BYTES + 1);
  for (const auto& [file, want] : cases) {
    const auto& [fname, bytes] = file;
    fs::path path = fname.empty() ? too_many : root_ / fname;
    if (!bytes.empty()) write_file(path, bytes);
    auto got = tft_import_theme_pack(path.string());
    ASSERT_FALSE(got) << fname;
    EXPECT_EQ(got.error(), want) << fname;
  }
  // Nothing but the one stored theme is in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(user_dir()), fs::directory_iterator()), 1);
}

// The media goes to its file a piece at a time: a pack of several pieces,
// whose media starts at an offset the key's period does not divide, comes
// back byte for byte.
TEST_F(ThemePack, ImportStreamsTheMediaIntoItsFile) {
  std::string media = png();
  // The product wraps at 32 bits and its top byte is kept: 0, 0x9e, 0x3c and so on. A lost,
  // repeated or swapped piece would therefore show in the comparison.
  for (std::uint32_t i = 0; media.size() < 300'001; ++i)
    media.push_back(static_cast<char>((i * 2654435761u) >> 24));
  const std::string cfg = config(R"(,"name":"odd")");
  // The config is 81 bytes, so the media starts at 89, which leaves 1 when divided by 4. The check
  // stops the test if an edit to config() makes the offset even out.
  ASSERT_NE((8 + cfg.size()) % 4, 0u);
  const fs::path pack = root_ / "streamed.qz";
  write_file(pack, encode_scrambled_asset(body(cfg, media)));
  auto entry = tft_import_theme_pack(pack.string());
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ((*entry)["name"], "odd");
  auto saved = read_file_bytes(user_dir() / (*entry)["fileName"].get<std::string>());
  ASSERT_TRUE(saved);
  EXPECT_EQ(decode_scrambled_asset(*saved).value_or(""), media);

  // Exported again from its scrambled file, a piece at a time too.
  const fs::path again = root_ / "again.qz";
  remember_save_choice(again.string());
  ASSERT_TRUE(tft_export_theme_pack(app_, (*entry)["fileName"].get<std::string>(), std::string("odd"),
                                    nullptr, Json::array(), again.string(), std::nullopt, std::nullopt));
  // The config is written anew, with a null crop and the exporter's key order, so it differs from
  // cfg. Only the media has to be the same bytes.
  EXPECT_EQ(
      decode_scrambled_asset(theme_test::read_file(again)).value_or(""),
      body(R"({"v":1,"kind":"lumora-tft-theme-pack","name":"odd","crop":null,"widgets":[],"mediaExt":"png"})",
           media));
}

// A pack is written only where the save dialog answered (or there with
// ".qz" added, as the page names it), never anywhere else, and no folder is
// made for it.
TEST_F(ThemePack, ExportWritesOnlyWhereTheUserChose) {
  auto stored = write_new_user_theme_file("png", png());
  ASSERT_TRUE(stored);
  fs::create_directories(root_ / "chosen");
  // Chosen without an extension: this allows "Night.qz" but not "Night" itself.
  remember_save_choice((root_ / "chosen" / "Night").string());
  remember_save_choice((root_ / "chosen" / "Day.QZ").string());
  // The folder "gone" is never created, so this choice is valid but cannot be written.
  remember_save_choice((root_ / "gone" / "x.qz").string());
  remember_save_choice((root_ / "chosen" / "log.zip").string());
  remember_save_choice("relative.qz");  // a dialog answers absolute paths only
  write_file(root_ / "profile", "keep me");
  const struct {
    fs::path dest;
    bool written;
  } cases[] = {
      {root_ / "chosen" / "Night.qz", true},
      {root_ / "chosen" / "Day.QZ", true},
      {root_ / "chosen" / "Night", false},     // a pack ends ".qz"
      {root_ / "chosen" / "Night.QZ", false},  // the page adds ".qz" in lower case
      {root_ / "chosen" / "log.zip", false},
      {root_ / "chosen" / "other.qz", false},
      {root_ / "profile", false},
      {"relative.qz", false},
  };
  for (const auto& c : cases) {
    // The destination is passed with blanks around it, and the error below must quote it without
    // them.
    auto r = tft_export_theme_pack(app_, *stored, std::nullopt, nullptr, Json::array(),
                                   " " + c.dest.string() + " ", std::nullopt, std::nullopt);
    EXPECT_EQ(r.has_value(), c.written) << c.dest;
    if (!c.written) {
      EXPECT_EQ(r.error(), "只能导出到保存对话框中选择的位置: " + c.dest.string());
      // The profile file existed before the export, so it is left out here and its content is
      // compared after the loop.
      EXPECT_FALSE(fs::exists(c.dest) && c.dest != root_ / "profile") << c.dest;
    }
  }
  EXPECT_EQ(theme_test::read_file(root_ / "profile"), "keep me");
  // A chosen place in a folder that went away fails; the folder is not made.
  auto gone = tft_export_theme_pack(app_, *stored, std::nullopt, nullptr, Json::array(),
                                    (root_ / "gone" / "x.qz").string(), std::nullopt, std::nullopt);
  ASSERT_FALSE(gone);
  // A different message from the refusals above: the place was accepted and the write itself
  // failed.
  EXPECT_TRUE(gone.error().starts_with("写入主题包失败: ")) << gone.error();
  EXPECT_FALSE(fs::exists(root_ / "gone"));
}

}  // namespace
}  // namespace zl::media_test
