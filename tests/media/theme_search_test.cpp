/*
 * Checks which file a theme name, path or file URL leads to, and which error comes back when there
 * is none. The tests plant files in a throw-away install folder, resolve a name through one helper
 * that reduces the opened file to its path, and compare that path. Together they fix the order of
 * the search: a scrambled clip before a plain one, the built-in folder before the resource cache,
 * and user names in the user folder alone. The last test also changes the working folder, which
 * the whole process shares, and has to put it back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "tft/tft_image.h"
#include "theme_test_support.h"

namespace zl {
namespace {
using namespace theme_test;

// Where the search found a name's file.
Result<fs::path> resolve_theme_asset_file(std::string_view name) {
  auto found = open_theme_asset_file(name);
  if (!found) return fail(found.error());
  // found is a local about to go away, so its path can be moved out instead of copied.
  return std::move(found->path);
}

class ThemeSearch : public ThemeTest {
 protected:
  void SetUp() override {
    // The base has to run first: it sets the install folder that builtin_dir() is built from, and
    // it resets the cell filled on the next line.
    ThemeTest::SetUp();
    BUILTIN_THEME_DIR().set(builtin_dir());
  }
};

TEST_F(ThemeSearch, ScrambledClipIsPreferredUnderItsPackName) {
  // The content is not a real scrambled clip. The search goes by names and does not look inside.
  write_file(builtin_dir() / "1.qz", "scrambled");
  auto only_qz = resolve_theme_asset_file("1.mp4");
  ASSERT_TRUE(only_qz) << only_qz.error();
  EXPECT_EQ(*only_qz, builtin_dir() / "1.qz");

  write_file(builtin_dir() / "1.mp4", "plain");
  // With both files present the ".qz" one wins. value_or("") turns a failed search into an empty
  // path, which cannot match.
  EXPECT_EQ(resolve_theme_asset_file("1.mp4").value_or(""), builtin_dir() / "1.qz");

  write_file(builtin_dir() / "Clip.qz", "scrambled");
  // The extension is matched whatever its case, while the stem keeps its own: "Clip.MP4" leads to
  // "Clip.qz".
  EXPECT_EQ(resolve_theme_asset_file("Clip.MP4").value_or(""), builtin_dir() / "Clip.qz");
}

// No files are needed, since the function only builds names. It appends to out, so the second call
// keeps the first one's two entries.
TEST(ThemeSearchCandidates, OnlyClipsGetAPackCandidate) {
  std::vector<fs::path> out;
  theme_asset_name_candidates(out, "/d", "Clip.MP4");
  theme_asset_name_candidates(out, "/e", "1.png");
  EXPECT_EQ(out, (std::vector<fs::path>{"/d/Clip.qz", "/d/Clip.MP4", "/e/1.png"}));
}

TEST_F(ThemeSearch, PathsAndFileUrls) {
  fs::path picture = root_ / "pictures" / "p.png";
  write_file(picture, "x");
  EXPECT_EQ(resolve_theme_asset_file(picture.string()).value_or(""), picture);
  // The path starts with a slash, so this form has three slashes in a row, a URL with an empty
  // host.
  EXPECT_EQ(resolve_theme_asset_file(" file://" + picture.string() + " ").value_or(""), picture);
  EXPECT_EQ(resolve_theme_asset_file("file:" + picture.string()).value_or(""), picture);

  // A missing absolute path is looked for by its file name.
  write_file(builtin_dir() / "moved.png", "x");
  EXPECT_EQ(resolve_theme_asset_file((root_ / "gone" / "moved.png").string()).value_or(""),
            builtin_dir() / "moved.png");
}

TEST_F(ThemeSearch, FolderOrderAndErrors) {
  // The resource folder's two caches and the install folder follow the
  // built-in folder.
  fs::path resource = root_ / "res";
  RESOURCE_DIR().set(resource);
  write_file(resource / "cache" / "a.png", "resource cache");
  // This folder is also builtin_dir(), so one file serves both places, and removing it below
  // leaves only the resource cache.
  write_file(install_ / "resources" / "cache" / "a.png", "install cache");
  EXPECT_EQ(resolve_theme_asset_file("a.png").value_or(""),
            builtin_dir() / "a.png");  // builtin == install here
  fs::remove(builtin_dir() / "a.png");
  EXPECT_EQ(resolve_theme_asset_file("a.png").value_or(""), resource / "cache" / "a.png");

  EXPECT_EQ(resolve_theme_asset_file("").error(), "无效的主题路径: ");
  // The last part is "..", which names no file, so the answer is an invalid path and not a missing
  // picture.
  EXPECT_EQ(resolve_theme_asset_file("a/..").error(), "无效的主题路径: a/..");
  EXPECT_EQ(resolve_theme_asset_file("nowhere.png").error(), "找不到主题图像: nowhere.png");
}

TEST_F(ThemeSearch, UserNamesStayInTheUserFolder) {
  write_file(builtin_dir() / "user-1.png", "builtin look-alike");
  // A user name gets its own error text and no fallback, even with a file of that name in the
  // built-in folder.
  auto r = resolve_theme_asset_file("user-1.png");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到用户主题: user-1.png");
  write_file(user_dir() / "user-1.png", "user file");
  EXPECT_EQ(resolve_theme_asset_file("user-1.png").value_or(""), user_dir() / "user-1.png");
}

TEST_F(ThemeSearch, DevelopmentFoldersOnlyInDevelopmentBuilds) {
  fs::path resource = root_ / "res";
  RESOURCE_DIR().set(resource);
  // The built-in and install folders are the same path here and it is listed twice. The resource
  // folders do not exist, so the list is not filtered by existence.
  const std::vector<fs::path> shipped = {builtin_dir(), resource / "resources" / "cache", resource / "cache",
                                         install_ / "resources" / "cache"};
  EXPECT_EQ(theme_asset_search_dirs(false), shipped);

  fs::path deep = root_ / "a" / "b" / "c";
  fs::create_directories(deep);
  fs::path old_cwd = fs::current_path();
  fs::current_path(deep);
  auto dev = theme_asset_search_dirs(true);
  // Restored before any check, because a failed ASSERT returns at once and would leave the process
  // in a folder that TearDown removes.
  fs::current_path(old_cwd);
  ASSERT_GT(dev.size(), shipped.size() + 2);
  EXPECT_EQ(dev[0], builtin_dir());
  EXPECT_EQ(dev[1].filename(), "cache");
  EXPECT_EQ(dev[2], dev_source_images_dir());
  // Starting at the working folder's parent, at most 20 of them.
  EXPECT_EQ(dev[6], root_ / "a" / "b" / "resources" / "cache");
  EXPECT_EQ(dev[7], root_ / "a" / "resources" / "cache");
  // Six entries come before the climb, and at most 20 parents follow.
  EXPECT_LE(dev.size(), 6u + 20u);

  if (theme_dev_search_enabled()) GTEST_SKIP() << "development build searches above the working folder";
  // A shipped build ignores a theme file planted above the working folder.
  write_file(root_ / "a" / "resources" / "cache" / "planted.png", "x");
  fs::current_path(deep);
  auto planted = resolve_theme_asset_file("planted.png");
  fs::current_path(old_cwd);
  EXPECT_FALSE(planted);
}

}  // namespace
}  // namespace zl
