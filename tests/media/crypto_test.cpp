/*
 * Checks the scrambled container format and the small name helpers that go with it. A container is
 * the marker "VRDK", one version byte and the payload XORed with a repeating 4-byte key. Encoding
 * is compared with that definition byte by byte, then decoded again, and a stored fixture pins the
 * result across builds. The name tests are plain tables of input and expected pieces.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "common/fs.h"
#include "media/theme_asset_crypto.h"

namespace zl {
namespace {
namespace fs = std::filesystem;

// The same seed gives the same bytes with any standard library, since the standard fixes the
// output of mt19937, so a failure can be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

TEST(ScrambledContainer, RoundTripsAndMatchesTheBytewiseDefinition) {
  const auto key = asset_scramble_key();
  // Lengths around the 4-byte key period and the 8-byte fast path, and a
  // large buffer.
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, (1 << 20) + 3}) {
    SCOPED_TRACE(n);
    std::string plain = random_bytes(n, static_cast<unsigned>(n));
    std::string box = encode_scrambled_asset(plain);
    // Five header bytes come before the payload: an empty input gives a box of 5 bytes.
    ASSERT_EQ(box.size(), n + 5);
    EXPECT_EQ(box.substr(0, 4), "VRDK");
    EXPECT_EQ(box[4], '\x01');
    for (size_t i = 0; i < n; ++i) {
      // The key position counts from the start of the payload, not of the box: box[5] and box[9]
      // both use key[0].
      auto expected = static_cast<std::uint8_t>(static_cast<std::uint8_t>(plain[i]) ^ key[i % 4]);
      ASSERT_EQ(static_cast<std::uint8_t>(box[5 + i]), expected) << "offset " << i;
    }
    auto back = decode_scrambled_asset(box);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, plain);
  }
}

TEST(ScrambledContainer, DecodeErrors) {
  // "VRDK" alone fails as not a container because the version byte is absent. The version is
  // printed as an unsigned number, so \xff reads 255 and not -1. Explicit lengths are needed where
  // a literal holds a NUL.
  const struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "不是有效的加密主题素材"},
      {"VRD", "不是有效的加密主题素材"},
      {"VRDK", "不是有效的加密主题素材"},
      {std::string("vrdk\x01xyz", 7), "不是有效的加密主题素材"},
      {std::string("VRDK\x02payload", 11), "不支持的加密版本: 2"},
      {std::string("VRDK\x00", 5), "不支持的加密版本: 0"},
      {std::string("VRDK\xff", 5), "不支持的加密版本: 255"},
  };
  for (const auto& c : cases) {
    auto r = decode_scrambled_asset(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
  // A header with nothing behind it is valid and decodes to an empty string.
  auto empty = decode_scrambled_asset(std::string("VRDK\x01", 5));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

// Written by an earlier build with the project's key: every build must still
// read it, and write it the same way.
TEST(ScrambledContainer, ReadsTheFileOfAnEarlierBuild) {
  // The second piece starts with a NUL, so without its length of 6 it would be empty.
  const std::string plain =
      std::string("ZEPHYRLINE scrambled fixture v1\n") + std::string("\x00\x01\x7f\x80\xfe\xff", 6);
  auto stored = read_file_bytes(fs::path(ZL_MEDIA_TEST_DATA) / "fixture_v1.qz");
  ASSERT_TRUE(stored) << stored.error();
  auto decoded = decode_scrambled_asset(*stored);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, plain);
  // Comparing whole files works because encoding depends on nothing but the input and the key.
  EXPECT_EQ(encode_scrambled_asset(plain), *stored);
}

// Case and a trailing space are ignored, but the dot is required.
TEST(ThemeNames, Mp4Names) {
  EXPECT_TRUE(name_is_mp4("clip.MP4 "));
  EXPECT_TRUE(name_is_mp4(".mp4"));
  EXPECT_FALSE(name_is_mp4("clip.mp4x"));
  EXPECT_FALSE(name_is_mp4("mp4"));
}

TEST(ThemeNames, PathPieces) {
  // nullopt and "" differ for the extension: ".bashrc" has none, while "name." has an empty one.
  const struct {
    std::string_view path;
    std::optional<std::string_view> name, stem, ext;
  } cases[] = {
      {"a/b/clip.mp4", "clip.mp4", "clip", "mp4"},
      {"clip.tar.gz", "clip.tar.gz", "clip.tar", "gz"},
      {"dir/", "dir", "dir", std::nullopt},
      {"dir/.", "dir", "dir", std::nullopt},
      {".bashrc", ".bashrc", ".bashrc", std::nullopt},
      {"name.", "name.", "name", ""},
      {" 1.png ", " 1.png ", " 1", "png "},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"/", std::nullopt, std::nullopt, std::nullopt},
      {"a/..", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_file_name(c.path), c.name);
    EXPECT_EQ(path_file_stem(c.path), c.stem);
    EXPECT_EQ(path_extension(c.path), c.ext);
  }
}

}  // namespace
}  // namespace zl
