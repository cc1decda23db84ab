/*
 * Tests the on-disk cache of descrambled theme media. materialize_theme_asset() takes a source
 * path and a display name and returns a path that can be played: the source itself when it is
 * plain, or a copy in the cache folder when it is scrambled. A copy's name is built from the stem,
 * the source's size and its modification time in nanoseconds, so a changed source leads to a new
 * name. The tests therefore set modification times by hand and swap the bytes behind unchanged
 * metadata to see whether the source was read again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "media/theme_asset_crypto.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;

// The struct starts zeroed, so a file that cannot be examined gives time zero.
struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// Changes the bytes but keeps size and modification time: a cache that
// reads the source again would notice.
void rewrite_keeping_metadata(const fs::path& p, std::string_view bytes) {
  // Taken before the write, which would move the time. The size is kept only if the caller passes
  // as many bytes as the file already has.
  struct timespec t = mtime_of(p);
  write_file(p, bytes);
  struct timespec times[2] = {t, t};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Sets access and modification time alike, to the nanosecond, so that the expected cache names can
// be written out in full.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code a folder that does not exist gives an empty list instead of an exception.
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  return out;
}

class DescrambledCache : public ThemeTest {};

TEST_F(DescrambledCache, BuiltinClipIsCopiedOnceAndReusedWithoutReading) {
  fs::path src = builtin_dir() / "1.qz";
  const std::string clip = "....ftypisom-clip-bytes";
  write_file(src, encode_scrambled_asset(clip));
  set_mtime(src, 1'700'000'000, 123'456'700);

  auto first = materialize_theme_asset(src, "1.mp4");
  ASSERT_TRUE(first) << first.error();
  // The size in the name is that of the scrambled source, header included: 23 clip bytes plus 5
  // give "1_28_1700000000123456700.mp4".
  const std::string size = std::to_string(clip.size() + 5);
  EXPECT_EQ(*first, cache_dir() / ("1_" + size + "_1700000000123456700.mp4"));
  EXPECT_EQ(read_file(*first), clip);

  // The new bytes carry no VRDK marker, so a second read of the source could not produce the old
  // clip again.
  rewrite_keeping_metadata(src, std::string(clip.size() + 5, 'x'));
  auto second = materialize_theme_asset(src, "1.mp4");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_file(*second), clip);
}

TEST_F(DescrambledCache, ChangedSourceGetsANewCopy) {
  fs::path src = builtin_dir() / "1.qz";
  write_file(src, encode_scrambled_asset("old clip"));
  set_mtime(src, 1'700'000'000, 0);
  auto old_copy = materialize_theme_asset(src, "1.mp4");
  ASSERT_TRUE(old_copy) << old_copy.error();

  write_file(src, encode_scrambled_asset("new clip"));  // same size, new time
  // Both clips are 8 bytes long, so only the time tells the two sources apart; one second more is
  // enough for a new name.
  set_mtime(src, 1'700'000'001, 0);
  auto new_copy = materialize_theme_asset(src, "1.mp4");
  ASSERT_TRUE(new_copy) << new_copy.error();
  EXPECT_NE(*new_copy, *old_copy);
  EXPECT_EQ(read_file(*new_copy), "new clip");
  // The older copy stays in place, so a player that still has its path can go on using it.
  EXPECT_EQ(read_file(*old_copy), "old clip");
}

TEST_F(DescrambledCache, UserFileWithoutMediaExtensionIsNamedByContent) {
  fs::path src = user_dir() / "user-12.qz";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
  write_file(src, encode_scrambled_asset(png));
  set_mtime(src, 1'600'000'000, 5);

  auto first = materialize_theme_asset(src, "user-12.qz");
  ASSERT_TRUE(first) << first.error();
  // 15 picture bytes plus 5 make the size 20, and the nanosecond part 5 is padded to nine digits,
  // giving "user-12_20_1600000000000000005.png".
  EXPECT_EQ(first->filename(), "user-12_" + std::to_string(png.size() + 5) + "_1600000000000000005.png");
  // Found again through the list of kinds, without reading the source.
  rewrite_keeping_metadata(src, std::string(png.size() + 5, 'x'));
  auto second = materialize_theme_asset(src, "user-12.qz");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first);

  // With the kind in the name, the name decides.
  fs::path named = user_dir() / "user-13.mp4.qz";
  // The bytes match no known signature, so .mp4 here comes from the name once .qz is taken off.
  write_file(named, encode_scrambled_asset("clip"));
  auto by_name = materialize_theme_asset(named, "user-13.mp4.qz");
  ASSERT_TRUE(by_name) << by_name.error();
  EXPECT_TRUE(by_name->filename().string().starts_with("user-13_")) << *by_name;
  EXPECT_EQ(by_name->extension(), ".mp4");
}

TEST_F(DescrambledCache, PlainFilesAndTheBuiltinMp4Rule) {
  fs::path elsewhere = root_ / "media" / "clip.mp4";
  write_file(elsewhere, "plain clip");
  auto same = materialize_theme_asset(elsewhere, "clip.mp4");
  ASSERT_TRUE(same) << same.error();
  // The source path comes back unchanged: a plain file needs no copy.
  EXPECT_EQ(*same, elsewhere);

  // Three bytes cannot hold a header: plain, even when they spell "VRD".
  fs::path tiny = root_ / "media" / "tiny.bin";
  write_file(tiny, "VRD");
  EXPECT_EQ(materialize_theme_asset(tiny, "tiny.bin").value_or(""), tiny);

  // A plain clip in the built-in folder is refused (any case, any slash).
  fs::path builtin_plain = root_ / "App" / "Resources" / "Cache" / "1.mp4";
  write_file(builtin_plain, "plain clip");
  // The refusal goes by the name argument: the same file passes below when it is called "1.png",
  // although its path still ends in .mp4.
  auto refused = materialize_theme_asset(builtin_plain, "1.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "生产环境内置 MP4 主题须为 VRDK 加密格式");
  // Reading through an already open file keeps the same rule, with a message that also names the
  // .qz ending.
  auto refused_read = read_theme_asset_plain(builtin_plain, *open_regular_file(builtin_plain), "1.mp4");
  ASSERT_FALSE(refused_read);
  EXPECT_EQ(refused_read.error(), "生产环境内置 MP4 主题须为 VRDK 加密格式（.qz）");
  // A picture there is fine.
  EXPECT_TRUE(materialize_theme_asset(builtin_plain, "1.png"));
}

TEST_F(DescrambledCache, EmptyCopyIsReplacedAndBadVersionWritesNothing) {
  fs::path src = builtin_dir() / "2.qz";
  write_file(src, encode_scrambled_asset("clip two"));
  set_mtime(src, 1'700'000'000, 0);
  fs::path expected = cache_dir() / ("2_" + std::to_string(8 + 5) + "_1700000000000000000.mp4");
  ASSERT_TRUE(private_temp_dir());
  // Plants an empty file under the exact name the next call will look for. An entry counts as
  // usable only if it has content, so this one must be filled.
  write_file(expected, "");
  auto copy = materialize_theme_asset(src, "2.mp4");
  ASSERT_TRUE(copy) << copy.error();
  EXPECT_EQ(*copy, expected);
  EXPECT_EQ(read_file(expected), "clip two");

  fs::path bad = builtin_dir() / "3.qz";
  // Marker and length are fine here; only version 2 stops the decoding.
  write_file(bad, std::string("VRDK\x02zzzz", 9));
  auto r = materialize_theme_asset(bad, "3.mp4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "不支持的加密版本: 2");
  // Any leftover from the failed call would start with the stem "3".
  for (const auto& f : files_in(cache_dir())) EXPECT_FALSE(f.string().starts_with("3_")) << f;

  auto missing = materialize_theme_asset(builtin_dir() / "none.qz", "none.mp4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("读取主题素材信息失败: No such file or directory"))
      << missing.error();
}

TEST_F(DescrambledCache, ConcurrentReadersOnlyEverSeeWholeCopies) {
  fs::path src = builtin_dir() / "big.qz";
  std::string clip(3 << 20, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values before repeating.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 7);
  for (int round = 0; round < 4; ++round) {
    write_file(src, encode_scrambled_asset(clip));
    // Without a new time, rounds after the first would find the finished copy and the threads
    // would no longer race to make it.
    set_mtime(src, 1'700'000'000 + round, 0);  // a new entry every round
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and no lock is needed.
    std::vector<std::string> seen(8);
    for (size_t t = 0; t < seen.size(); ++t) {
      // t is captured by value because the loop goes on changing it; the rest can be references
      // because every thread is joined within the round.
      threads.emplace_back([&, t] {
        auto p = materialize_theme_asset(src, "big.mp4");
        seen[t] = p ? read_file(*p) : "error: " + p.error();
      });
    }
    for (auto& th : threads) th.join();
    // Compared with == inside ASSERT_TRUE so that a failure prints 40 characters and not two
    // strings of 3 MiB.
    for (const auto& s : seen) ASSERT_TRUE(s == clip) << "round " << round << ": " << s.substr(0, 40);
  }
  // A ".part" file left here would be an unfinished copy that was neither renamed nor removed.
  for (const auto& f : files_in(cache_dir())) EXPECT_FALSE(f.string().ends_with(".part")) << f;
}

TEST_F(DescrambledCache, LivesInThePrivateTemporaryFolder) {
  fs::path src = builtin_dir() / "1.qz";
  write_file(src, encode_scrambled_asset("clip"));
  auto copy = materialize_theme_asset(src, "1.mp4");
  ASSERT_TRUE(copy) << copy.error();
  auto priv = private_temp_dir();
  ASSERT_TRUE(priv);
  EXPECT_EQ(copy->parent_path(), *priv / "vrdk_tft_theme_dec");
  struct stat st {};
  ASSERT_EQ(::stat(priv->c_str(), &st), 0);
  // The mask keeps the permission bits only; 0700 means that no one but the owner can list or open
  // the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The ending .qz is removed first, in any case. If a media ending remains it wins and the content
// does not matter; otherwise the first bytes choose png, jpg or gif, with mp4 as the fallback.
// Folders are dropped, and an empty name becomes "theme.bin".
TEST(DescrambledCacheNames, OutputNames) {
  const std::string png = std::string("\x89PNG", 4);
  const struct {
    std::string_view name;
    std::string plain;
    std::string out;
  } cases[] = {
      {"user-12.mp4.qz", "", "user-12.mp4"},
      {"USER-12.GIF.QZ", "", "USER-12.GIF"},
      {"user-12.qz", png, "user-12.png"},
      {"user-12.qz", "\xFF\xD8\xFF", "user-12.jpg"},
      {"user-12.qz", "GIF87a", "user-12.gif"},
      {"user-12.qz", "anything", "user-12.mp4"},
      {"dir/1.MP4", "", "1.MP4"},
      {"pack.qz", "", "pack.mp4"},
      {"pic.png", "", "pic.png"},
      {"", "", "theme.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_output_name(c.name, c.plain), c.out) << c.name;

  // The time is a count of nanoseconds held in 128 bits and printed in decimal.
  EXPECT_EQ(decrypted_cache_name("/c", "1.mp4", 1234, static_cast<U128>(1'700'000'000'123'456'700ULL)),
            fs::path("/c/1_1234_1700000000123456700.mp4"));
  // A name without an ending gets .mp4 here too.
  EXPECT_EQ(decrypted_cache_name("/c", "noext", 1, 0), fs::path("/c/noext_1_0.mp4"));
  // Beyond 64 bits.
  EXPECT_EQ(decrypted_cache_name("/c", "a.png", 1, static_cast<U128>(1) << 64),
            fs::path("/c/a_1_18446744073709551616.png"));
}

TEST(DescrambledCacheNames, BuiltinCachePaths) {
  // Folder names are compared without regard to case, and something must follow
  // "resources/cache/". The match is on whole path components, so "my-resources" does not count.
  EXPECT_TRUE(is_builtin_cache_path("/opt/zl/resources/cache/1.qz"));
  EXPECT_TRUE(is_builtin_cache_path("/App/Resources/CACHE/1.mp4"));
  EXPECT_FALSE(is_builtin_cache_path("/opt/zl/resources/cache"));
  EXPECT_FALSE(is_builtin_cache_path("/opt/zl/resources/user-themes/1.mp4"));
  EXPECT_FALSE(is_builtin_cache_path("/opt/zl/my-resources/cache/1.mp4"));
}

}  // namespace
}  // namespace zl
