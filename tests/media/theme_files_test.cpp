/*
 * Runs the theme file operations on a temporary folder tree: import, deletion, telling the media
 * kind, reading, resolving a name to a path, writing pack previews and packing clips for the
 * bundle. The tests plant files, call an operation and then compare both its answer and what is on
 * disk, because a refusal must also leave the files alone. USER_THEMES_DIR() and
 * BUILTIN_THEME_DIR() hold folders that outlast a single call, so it matters when a test fills
 * them. Errors are mostly matched by their full wording, which tells one refusal from another.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include "media/tft_theme.h"
#include "media/theme_asset_crypto.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;

class ThemeFiles : public ThemeTest {};

TEST_F(ThemeFiles, ProbeCreatesTheFolderAndLeavesNoProbeFile) {
  auto dir = probe_dir_writable();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, user_dir());
  EXPECT_TRUE(fs::is_directory(user_dir()));
  EXPECT_FALSE(fs::exists(user_dir() / ".write_probe"));

  // The probe hands back the folder without filling the cell; user_themes_dir_checked() is the
  // call that does.
  EXPECT_FALSE(USER_THEMES_DIR().get());
  auto checked = user_themes_dir_checked();
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(USER_THEMES_DIR().get(), user_dir());
  // Once filled the cell keeps its folder.
  remember_user_themes_dir("/elsewhere");
  EXPECT_EQ(*user_themes_dir_checked(), user_dir());
}

TEST_F(ThemeFiles, ProbeReportsAnUnusableFolder) {
  // With a file in place of the parent, nothing can be created below it. The error is "not a
  // directory" and not a refused access, so the general text is expected and not the permission
  // marker.
  write_file(install_ / "resources", "a file where the folder should be");
  auto dir = probe_dir_writable();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "主题目录不可用（not a directory）");
}

TEST(ThemeDirErrorText, PermissionIsTheMarker) {
  // Both codes for a refused access give one fixed marker in place of a sentence, so it can be
  // told apart from the readable texts below.
  EXPECT_EQ(theme_dir_error_text(EACCES), "NO_WRITE_PERMISSION");
  EXPECT_EQ(theme_dir_error_text(EPERM), "NO_WRITE_PERMISSION");
  EXPECT_EQ(theme_dir_error_text(ENOENT), "主题目录不可用（entity not found）");
  EXPECT_EQ(theme_dir_error_text(EEXIST), "主题目录不可用（entity already exists）");
  // Linux's error 5 is an I/O error, not a refused access.
  EXPECT_EQ(theme_dir_error_text(EIO), "主题目录不可用（uncategorized error）");
}

TEST_F(ThemeFiles, ImportNamesTheFileByItsContent) {
  const auto& media = sample_media();
  const struct {
    std::string source_name;
    std::string content_kind;
    // The content decides, with one exception: jpg and jpeg are the same kind, so the source's
    // spelling is kept in lower case. clip.JPEG is stored as .jpeg, whereas a GIF called
    // still.jpeg is stored as .gif.
    std::string stored_ext;
  } cases[] = {
      {"Photo.JPG", "jpg", "jpg"}, {"clip.JPEG", "jpg", "jpeg"}, {"still.png", "png", "png"},
      {"anim.gif", "gif", "gif"},  {"movie.MP4", "mp4", "mp4"},  {"mislabelled.gif", "png", "png"},
      {"X.GiF", "png", "png"},     {"still.jpeg", "gif", "gif"}, {"a.b.mp4", "mp4", "mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source_name);
    fs::path src = root_ / "src" / c.source_name;
    write_file(src, media.at(c.content_kind));
    // Blanks and a newline around the path are trimmed before the file is opened.
    auto name = tft_import_theme_asset("  " + src.string() + "\n");
    ASSERT_TRUE(name) << name.error();
    EXPECT_TRUE(name->starts_with("user-"));
    EXPECT_TRUE(name->ends_with("." + c.stored_ext)) << *name;
    // Takes out what lies between "user-" (5 characters) and the dot with the extension. For
    // user-1000.png that is 13 - 5 - 3 - 1 = 4 characters.
    std::string digits = name->substr(5, name->size() - 5 - c.stored_ext.size() - 1);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *name;
    // An import stores the source's bytes unchanged; it does not scramble them.
    EXPECT_EQ(read_file(user_dir() / *name), media.at(c.content_kind));
  }
  // Importing also fills the cell with the user folder.
  EXPECT_EQ(USER_THEMES_DIR().get(), user_dir());
}

TEST_F(ThemeFiles, ImportRefusals) {
  const auto& media = sample_media();
  const std::string png = media.at("png");
  const std::string unsupported_content = "文件内容不是支持的图片或视频（支持 png/jpg/jpeg/gif/mp4）";
  // The extension is checked first, whatever the file holds.
  write_file(root_ / "a.webp", "RIFF....WEBP");
  write_file(root_ / "png.webp", png);
  write_file(root_ / "b.WEBP", png);
  write_file(root_ / "noext", "plain text");
  write_file(root_ / "gif_noext", media.at("gif"));
  // The leading dot makes this a name without an extension, while "dotted." below has an extension
  // that is just the dot. That is why the two get different errors.
  write_file(root_ / ".png", png);
  write_file(root_ / "video.bin", media.at("mp4"));
  write_file(root_ / "dotted.", png);
  // The byte 0xff is not valid UTF-8, so this extension cannot be quoted in a message and counts
  // as not recognised.
  write_file(root_ / std::string("bad.\xff"), png);
  // A supported extension over content that is none of the kinds.
  write_file(root_ / "fake.png", "not a picture at all");
  write_file(root_ / "Photo.JPG", "some notes, not a photo");
  write_file(root_ / "empty.gif", "");
  // Eight bytes are too few: an MP4 is recognised by its first twelve.
  write_file(root_ / "short.mp4", media.at("mp4").substr(0, 8));
  // A folder with a fitting name gets the same error as a missing file.
  fs::create_directories(root_ / "folder.png");
  const struct {
    std::string source;
    std::string error;
  } cases[] = {
      {"a.webp", "不支持的格式: .webp（支持 png/jpg/jpeg/gif/mp4）"},
      {"png.webp", "不支持的格式: .webp（支持 png/jpg/jpeg/gif/mp4）"},
      {"b.WEBP", "不支持的格式: .webp（支持 png/jpg/jpeg/gif/mp4）"},
      {"noext", "无法识别文件扩展名"},
      {"gif_noext", "无法识别文件扩展名"},
      {".png", "无法识别文件扩展名"},
      {"video.bin", "不支持的格式: .bin（支持 png/jpg/jpeg/gif/mp4）"},
      {"dotted.", "不支持的格式: .（支持 png/jpg/jpeg/gif/mp4）"},
      {"bad.\xff", "无法识别文件扩展名"},
      {"fake.png", unsupported_content},
      {"Photo.JPG", unsupported_content},
      {"empty.gif", unsupported_content},
      {"short.mp4", unsupported_content},
      {"missing.png", "所选文件不存在或不可读"},
      {"folder.png", "所选文件不存在或不可读"},
  };
  for (const auto& c : cases) {
    auto r = tft_import_theme_asset((root_ / c.source).string());
    ASSERT_FALSE(r) << c.source;
    EXPECT_EQ(r.error(), c.error) << c.source;
  }
  EXPECT_EQ(tft_import_theme_asset("   ").error(), "所选文件不存在或不可读");
  std::error_code ec;
  // With an error code is_empty() returns false for a missing folder instead of throwing, so the
  // second half covers the case that no refusal created one.
  EXPECT_TRUE(fs::is_empty(user_dir(), ec) || !fs::exists(user_dir()));
}

TEST_F(ThemeFiles, ImportsInTheSameMillisecondGetTheirOwnFiles) {
  ASSERT_TRUE(probe_dir_writable());
  write_file(user_dir() / "user-1000.png", "first");
  // 1000 is the number to start from. It is taken, so the next one is tried and the existing file
  // is left alone. The callback writes the content through the open descriptor and returns 0 or an
  // errno value.
  auto next = store_new_user_theme_file(user_dir(), "png", 1000,
                                        [](int fd) { return ::write(fd, "second", 6) == 6 ? 0 : EIO; });
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "user-1001.png");
  EXPECT_EQ(read_file(user_dir() / "user-1000.png"), "first");
  EXPECT_EQ(read_file(user_dir() / "user-1001.png"), "second");

  // Many at once: every import reports its own name and keeps its bytes.
  const auto& media = sample_media();
  std::vector<std::pair<fs::path, std::string>> sources;
  for (int i = 0; i < 8; ++i) {
    // Each source is the same PNG with its own tail, from one "a" up to eight times "h", so bytes
    // that end up under another import's name are noticed.
    std::string bytes = media.at("png") + std::string(static_cast<size_t>(i + 1), static_cast<char>('a' + i));
    sources.emplace_back(root_ / ("s" + std::to_string(i) + ".png"), bytes);
    write_file(sources.back().first, bytes);
  }
  // Sized before the threads start: each writes to its own slot, and no slot moves.
  std::vector<std::string> names(sources.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < sources.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = tft_import_theme_asset(sources[i].first.string());
      // A failed import leaves its error in the slot, where the comparisons after the joins show
      // it.
      names[i] = r ? *r : "error: " + r.error();
    });
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(read_file(user_dir() / names[i]), sources[i].second);
}

TEST_F(ThemeFiles, NewUserFileForPackMedia) {
  auto name = write_new_user_theme_file("qz", encode_scrambled_asset("media"));
  ASSERT_TRUE(name) << name.error();
  EXPECT_TRUE(name->starts_with("user-") && name->ends_with(".qz"));
  // The caller scrambles the content beforehand and the file gets it as given, so decoding once
  // returns the media.
  EXPECT_EQ(*decode_scrambled_asset(read_file(user_dir() / *name)), "media");
  EXPECT_TRUE(user_asset_file_name().starts_with("user-"));
}

TEST_F(ThemeFiles, DeleteOnlyUserFilesInsideTheFolder) {
  write_file(user_dir() / "user-2.png", "x");
  write_file(install_ / "resources" / "x.png", "outside");
  // Blanks around the name are trimmed. The prefix is case-sensitive and needs its dash, and a
  // backslash is refused like a slash although it is an ordinary character in a file name here.
  // Deleting a file that does not exist succeeds, so a repeated request does no harm.
  const struct {
    std::string name;
    std::optional<std::string> error;
  } cases[] = {
      {"user-1.png", std::nullopt},  // missing: nothing to do
      {" user-2.png ", std::nullopt},
      {"demo.png", "只能删除用户导入的主题"},
      {"USER-1.png", "只能删除用户导入的主题"},
      {"user", "只能删除用户导入的主题"},
      {"user-../x.png", "非法主题文件名"},
      {"user-a\\b.png", "非法主题文件名"},
      {"user-a/b.png", "非法主题文件名"},
  };
  for (const auto& c : cases) {
    auto r = tft_delete_theme_asset(c.name);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    }
  }
  EXPECT_FALSE(fs::exists(user_dir() / "user-2.png"));
  EXPECT_TRUE(fs::exists(install_ / "resources" / "x.png"));
}

// A clock that does not wait: sleep_for() notes the pause in milliseconds and returns at once,
// which lets the retry test check the waiting times without spending them. Both now() calls stay
// at the epoch, so no time seems to pass.
class RecordingClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::vector<long> sleeps;
};

TEST_F(ThemeFiles, DeleteRetriesWithGrowingPauses) {
  fs::path file = user_dir() / "user-3.png";
  write_file(file, "x");
  RecordingClock clock;
  int calls = 0;
  // Takes the place of unlink() and keeps its contract: -1 with the reason in errno.
  auto busy = [&](const char*) {
    ++calls;
    errno = EBUSY;
    return -1;
  };
  auto r = remove_theme_file_with_retries(file, clock, busy);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "主题目录不可用（resource busy）");
  EXPECT_EQ(calls, 8);
  // Eight attempts have seven pauses between them, starting at 80 ms and growing by 40 each time,
  // 1400 ms in total. There is no pause after the last failure.
  EXPECT_EQ(clock.sleeps, (std::vector<long>{80, 120, 160, 200, 240, 280, 320}));

  // Gone meanwhile (another delete won the race): success, no waiting.
  RecordingClock quiet;
  auto raced = [&](const char* p) {
    ::unlink(p);
    // Set after the real unlink(), which may change errno itself.
    errno = ENOENT;
    return -1;
  };
  EXPECT_TRUE(remove_theme_file_with_retries(file, quiet, raced));
  EXPECT_TRUE(quiet.sleeps.empty());
}

TEST_F(ThemeFiles, UserNamesNeverLeaveTheUserFolder) {
  // Real files stand outside the user folder, and the refusals have to come from the name alone:
  // the error is the one for illegal names, not a failed read.
  write_file(install_ / "secret.png", "outside the user folder");
  write_file(install_ / "resources" / "user-x" / "secret.qz", encode_scrambled_asset("GIF89a"));
  ASSERT_TRUE(probe_dir_writable());
  // "user-.." has no separator at all and is refused as well, so looking for slashes would not be
  // enough.
  for (std::string name : {"user-../../secret.png", "user-..", "user-x/../../../secret.png"}) {
    SCOPED_TRACE(name);
    auto read = tft_read_theme_asset_bytes(name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "非法主题文件名");
    auto resolved = tft_resolve_theme_asset_path(name, false);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error(), "非法主题文件名");
  }
  // Telling the kind of a .qz file means opening it, so the name is checked here too before the
  // read.
  auto kind = tft_theme_media_ext("user-../user-x/secret.qz");
  ASSERT_FALSE(kind);
  EXPECT_EQ(kind.error(), "非法主题文件名");
}

TEST_F(ThemeFiles, MediaKindOfNames) {
  write_file(user_dir() / "user-5.qz", encode_scrambled_asset("GIF89a......"));
  // The length is given because the zero byte would otherwise end the literal early.
  write_file(user_dir() / "user-6.qz", encode_scrambled_asset(std::string("\xFF\xD8\xFF\x00", 4)));
  // Three bytes are fewer than the six of a GIF signature, so the kind stays unknown although the
  // container itself decodes.
  write_file(user_dir() / "user-7.qz", encode_scrambled_asset("GIF"));
  write_file(user_dir() / "user-8.qz", "not a container");
  // A .qz name hides its kind, so the decoded content has to be read, unless a second extension
  // inside the name already tells it. Plain names are answered from their extension without a
  // file, and there "jpeg" stays "jpeg", whereas the same kind found by content is called "jpg".
  const struct {
    std::string name;
    std::string answer;  // a kind, or the error text
    bool ok;
  } cases[] = {
      {"user-5.qz", "gif", true},
      {"user-5.mp4.qz", "mp4", true},  // never read: no such file
      {"user-6.qz", "jpg", true},
      {"user-7.qz", "无法识别加密主题素材类型", false},
      {"user-8.qz", "不是有效的加密主题素材", false},
      {"user-9.qz", "读取主题素材失败: No such file or directory (os error 2)", false},
      {"a.JPEG", "jpeg", true},
      {" clip.Mp4 ", "mp4", true},
      {"noext", "无法识别主题素材扩展名", false},
      {"a.bmp", "不支持的素材格式: .bmp", false},
  };
  for (const auto& c : cases) {
    auto r = tft_theme_media_ext(c.name);
    // Compared first, because `answer` holds either a kind or an error text and does not say
    // which.
    ASSERT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), c.answer) << c.name;
  }
}

TEST(MediaExt, Normalize) {
  // Blanks and leading dots are stripped and the rest is put in lower case.
  for (std::string_view in : {" .PNG", "..png", "png", "Png"})
    EXPECT_EQ(normalize_media_ext(in).value_or(""), "png");
  EXPECT_EQ(normalize_media_ext("JPEG").value_or(""), "jpeg");
  // The error quotes the extension without its leading dots but in the caller's case: " .BMP " is
  // reported as .BMP. For "..." nothing is left and a bare dot remains.
  EXPECT_EQ(normalize_media_ext("bmp").error(), "不支持的素材格式: .bmp");
  EXPECT_EQ(normalize_media_ext("...").error(), "不支持的素材格式: .");
  EXPECT_EQ(normalize_media_ext(" .BMP ").error(), "不支持的素材格式: .BMP");
}

TEST(MediaExt, ContentSignatures) {
  EXPECT_TRUE(media_bytes_match_ext("\x89PNG", "png"));
  // One byte short of the four-byte signature. Input that ends early has to be turned down without
  // reading past its end.
  EXPECT_FALSE(media_bytes_match_ext("\x89PN", "png"));
  EXPECT_TRUE(media_bytes_match_ext("\xFF\xD8\xFF", "jpeg"));
  EXPECT_TRUE(media_bytes_match_ext("GIF87a", "gif"));
  EXPECT_FALSE(media_bytes_match_ext("GIF88a", "gif"));
  // The big-endian size that opens an MP4 box. It starts with zero bytes, so without the explicit
  // length the string would be empty.
  const std::string box_header("\0\0\0\x18", 4);
  EXPECT_TRUE(media_bytes_match_ext(box_header + "ftypisom", "mp4"));
  // Eleven bytes: the four-letter brand after "ftyp" has to be complete.
  EXPECT_FALSE(media_bytes_match_ext(box_header + "ftypiso", "mp4"));
  // A true PNG signature does not help an extension outside the supported kinds.
  EXPECT_FALSE(media_bytes_match_ext("\x89PNG", "webp"));
}

TEST_F(ThemeFiles, WriteFileBytesOnlyWritesThePreviewOfAnExportedPack) {
  // Anything else is refused and left alone.
  fs::path elsewhere = root_ / "out" / "deep" / "file.bin";
  EXPECT_EQ(tft_write_file_bytes(elsewhere.string(), "x").error(), WRITE_ONLY_PACK_PREVIEW_TEXT);
  // A refused write does not create the missing parent folders either.
  EXPECT_FALSE(fs::exists(elsewhere.parent_path()));
  EXPECT_EQ(tft_write_file_bytes("   ", "x").error(), "目标路径为空");

  fs::path pack = root_ / "exports" / "Night.QZ";
  fs::create_directories(pack.parent_path());
  // Noting a pack permits one file beside it, with the same stem and .jpg. Night.QZ opens
  // Night.jpg, but neither Night.png nor the pack itself. The pack is not on disk in this test, so
  // the note goes by path alone.
  note_exported_pack(pack);
  const fs::path preview = root_ / "exports" / "Night.jpg";
  // The path is trimmed, and the content is written by its length, so the leading zero byte
  // survives.
  ASSERT_TRUE(tft_write_file_bytes(" " + preview.string() + " ", std::string("\0\1\2", 3)));
  EXPECT_EQ(read_file(preview), std::string("\0\1\2", 3));
  EXPECT_EQ(tft_write_file_bytes((root_ / "exports" / "Night.png").string(), "x").error(),
            WRITE_ONLY_PACK_PREVIEW_TEXT);
  EXPECT_EQ(tft_write_file_bytes((root_ / "exports" / "Night.QZ").string(), "x").error(),
            WRITE_ONLY_PACK_PREVIEW_TEXT);

  // A preview where a folder stands fails as a write, and the folder stays.
  fs::path blocked = root_ / "blocked.qz";
  note_exported_pack(blocked);
  fs::create_directories(root_ / "blocked.jpg");
  auto onto_dir = tft_write_file_bytes((root_ / "blocked.jpg").string(), "x");
  ASSERT_FALSE(onto_dir);
  EXPECT_TRUE(onto_dir.error().starts_with("写入文件失败: ")) << onto_dir.error();
}

TEST_F(ThemeFiles, EncryptForBundle) {
  const std::string clip = std::string("\0\0\0\x18", 4) + "ftypisom clip bytes";
  fs::path src = root_ / "clip.mp4";
  write_file(src, clip);
  auto out_dir = bundle_output_dir();
  ASSERT_TRUE(out_dir);
  // A lower-case .mp4 at the end is replaced by .qz; with other spellings .qz is appended. So
  // 12.mp4 becomes 12.qz, but 1.MP4 becomes 1.MP4.qz.
  const struct {
    std::string dest;
    std::string out_name;
  } good[] = {{"12.mp4", "12.qz"}, {" 1.MP4 ", "1.MP4.qz"}, {"1.2.mp4", "1.2.qz"}};
  for (const auto& c : good) {
    auto r = tft_encrypt_theme_asset_for_bundle(src.string(), c.dest);
    ASSERT_TRUE(r) << c.dest << ": " << r.error();
    EXPECT_EQ(*r, (*out_dir / c.out_name).string());
    EXPECT_EQ(*decode_scrambled_asset(read_file(*out_dir / c.out_name)), clip);
    fs::remove(*out_dir / c.out_name);
  }
  // The source is a valid clip in these calls, so the target name alone causes the refusal:
  // letters in the stem, another extension, no stem, or a slash that would lead into another
  // folder.
  for (std::string dest : {"theme.mp4", "1.mov", "", ".mp4", "1/2.mp4"}) {
    auto r = tft_encrypt_theme_asset_for_bundle(src.string(), dest);
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error(), "目标文件名须为内置主题格式，如 1.mp4");
  }
  EXPECT_EQ(tft_encrypt_theme_asset_for_bundle((root_ / "none.mp4").string(), "1.mp4").error(),
            "源文件不存在或不可读");
}

TEST_F(ThemeFiles, EncryptForBundleTakesOnlyClipsAndReplacesNothing) {
  const std::string clip = std::string("\0\0\0\x18", 4) + "ftypisom clip bytes";
  // Anything but a plain MP4 is no built-in clip, whatever its name.
  const std::pair<const char*, std::string> foreign[] = {
      {"passwd.mp4", "root:x:0:0:root:/root:/bin/bash\n"},
      {"picture.mp4", "\x89PNG\r\n\x1a\n"},
      {"scrambled.mp4", encode_scrambled_asset(clip)},
  };
  // The third row holds a true clip that is already scrambled. Scrambling it again would leave a
  // reader, who decodes once, with scrambled bytes.
  for (const auto& [name, bytes] : foreign) {
    write_file(root_ / name, bytes);
    EXPECT_EQ(tft_encrypt_theme_asset_for_bundle((root_ / name).string(), "7.mp4").error(),
              BUNDLE_SOURCE_NOT_MP4_TEXT)
        << name;
  }
  auto out_dir = bundle_output_dir();
  ASSERT_TRUE(out_dir);
  // All three attempts aimed at this name, and none of them may leave a file.
  EXPECT_FALSE(fs::exists(*out_dir / "7.qz"));

  // A shipped clip stays as it is, in the output folder and in the built-in
  // folder found at start; a link there is not written through either.
  write_file(root_ / "clip.mp4", clip);
  write_file(*out_dir / "1.qz", "shipped");
  fs::path builtin = root_ / "shipped";
  write_file(builtin / "2.qz", "shipped too");
  // Existing clips are looked for in this folder as well as in the output folder, so 2.mp4 is
  // refused although the output folder has no 2.qz.
  BUILTIN_THEME_DIR().set(builtin);
  // The link's target does not exist. A check that follows links would call 3.qz free, and an
  // ordinary write would then create the file it points to.
  fs::create_symlink(root_ / "elsewhere", *out_dir / "3.qz");
  const std::pair<const char*, fs::path> taken[] = {
      {"1.mp4", *out_dir / "1.qz"}, {"2.mp4", builtin / "2.qz"}, {"3.mp4", *out_dir / "3.qz"}};
  for (const auto& [dest, existing] : taken)
    EXPECT_EQ(tft_encrypt_theme_asset_for_bundle((root_ / "clip.mp4").string(), dest).error(),
              BUNDLE_TARGET_EXISTS_PREFIX + existing.string())
        << dest;
  EXPECT_EQ(read_file(*out_dir / "1.qz"), "shipped");
  EXPECT_EQ(read_file(builtin / "2.qz"), "shipped too");
  EXPECT_FALSE(fs::exists(root_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(*out_dir / "2.qz"));
}

TEST_F(ThemeFiles, ReadAndResolveThemeAssets) {
  write_file(user_dir() / "user-7.qz", "plain, not a container");
  write_file(user_dir() / "user-7.png", encode_scrambled_asset("decoded png"));
  write_file(user_dir() / "user-8.qz", encode_scrambled_asset("GIF89a anim"));
  write_file(builtin_dir() / "1.qz", encode_scrambled_asset("builtin clip"));
  write_file(builtin_dir() / "1.png", "\x89PNG builtin picture");
  BUILTIN_THEME_DIR().set(builtin_dir());

  // user-7.png beside it would decode, but a request for the .qz name is not answered with it.
  EXPECT_EQ(tft_read_theme_asset_bytes("user-7.qz").error(), "不是有效的加密主题素材");
  // Content and not extension decides about decoding: this .png holds a container and comes out
  // decoded, while 1.png is plain and is returned as it is.
  EXPECT_EQ(tft_read_theme_asset_bytes("user-7.png").value_or(""), "decoded png");
  EXPECT_EQ(tft_read_theme_asset_bytes("user-6.png").error(), "找不到用户主题: user-6.png");
  // There is no 1.mp4 on disk. A built-in clip is stored as .qz, and the reader maps the name to
  // it.
  EXPECT_EQ(tft_read_theme_asset_bytes("1.mp4").value_or(""), "builtin clip");
  EXPECT_EQ(tft_read_theme_asset_bytes("1.png").value_or(""), "\x89PNG builtin picture");

  // Without the flag as with true: a plain copy; with false: the file itself.
  auto copy = tft_resolve_theme_asset_path("user-8.qz", std::nullopt);
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(fs::path(*copy).parent_path(), cache_dir());
  EXPECT_EQ(read_file(*copy), "GIF89a anim");
  EXPECT_EQ(tft_resolve_theme_asset_path("user-8.qz", true).value_or(""), *copy);
  // The copy is removed first, so the folder's absence below proves that resolving with false
  // makes no new one.
  fs::remove_all(cache_dir());
  EXPECT_EQ(tft_resolve_theme_asset_path("user-8.qz", false).value_or(""),
            (user_dir() / "user-8.qz").string());
  EXPECT_FALSE(fs::exists(cache_dir()));

  // The capital extension still leads to 1.qz.
  auto clip = tft_resolve_theme_asset_path("1.MP4", std::nullopt);
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(fs::path(*clip).parent_path(), cache_dir());
  EXPECT_EQ(read_file(*clip), "builtin clip");
  EXPECT_EQ(tft_resolve_theme_asset_path("1.mp4", false).value_or(""), (builtin_dir() / "1.qz").string());
  // A plain file needs no decoded copy, so its own path is returned even with true.
  EXPECT_EQ(tft_resolve_theme_asset_path("1.png", true).value_or(""), (builtin_dir() / "1.png").string());
}

}  // namespace
}  // namespace zl
