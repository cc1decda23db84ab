#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "system/install_paths.h"

namespace zl {
namespace {
namespace fs = std::filesystem;

// A fresh install folder for each test, with a sibling folder standing for
// everything outside it.
class InstallDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("zl-install-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    install_ = root_ / "app";
    outside_ = root_ / "outside";
    fs::create_directories(install_);
    fs::create_directories(outside_);
    set_install_dir_override(install_);
  }
  void TearDown() override {
    set_install_dir_override(std::nullopt);
    fs::remove_all(root_);
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root_, install_, outside_;
};

TEST_F(InstallDirTest, RelativePathRules) {
  struct Case {
    const char* input;
    const char* expected;  // relative result, or the error text
    bool ok;
  } cases[] = {
      {" /themes/a.json ", "themes/a.json", true},
      {"\\\\server\\share\\x.txt", "server/share/x.txt", true},
      {"./a/./b.txt", "a/b.txt", true},
      {"a//b\\\\c", "a/b/c", true},
      {"\u3000a.txt\u00a0", "a.txt", true},
      {"", "路径不能为空", false},
      {"   ", "路径不能为空", false},
      {"/\\/\\", "路径不能为空", false},
      {"a/../b", "非法相对路径", false},
      {"../a", "非法相对路径", false},
      {"..", "非法相对路径", false},
      {"C:\\x", "非法相对路径", false},
      {"C:x", "非法相对路径", false},
      {"/c:/x", "非法相对路径", false},
  };
  for (const auto& c : cases) {
    auto r = resolve_install_relative_path(c.input);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error();
      EXPECT_EQ(*r, install_ / c.expected) << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input;
      EXPECT_EQ(r.error(), c.expected) << c.input;
    }
  }
}

TEST_F(InstallDirTest, FoldersUnderTheInstallFolder) {
  EXPECT_EQ(*builtin_theme_cache_dir(), install_ / "resources" / "cache");
  EXPECT_EQ(*user_themes_dir(), install_ / "resources" / "user-themes");
  EXPECT_EQ(*get_install_dir(), install_.string());
  EXPECT_FALSE(fs::exists(install_ / "resources"));  // nothing is created
}

TEST(InstallDirReal, IsTheExecutablesFolder) {
  set_install_dir_override(std::nullopt);
  auto dir = resolve_install_dir();
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(*dir, fs::read_symlink("/proc/self/exe").parent_path());
}

TEST_F(InstallDirTest, WriteCreatesFoldersAndReplacesAtomically) {
  ASSERT_TRUE(write_install_file("logs/2024/x.txt", "first"));
  EXPECT_EQ(slurp(install_ / "logs/2024/x.txt"), "first");
  ASSERT_TRUE(write_install_file("logs/2024/x.txt", "\xEF\xBB\xBFsecond"));
  EXPECT_EQ(*read_install_file("/logs/2024/x.txt"), "\xEF\xBB\xBFsecond");  // the mark is kept
  EXPECT_FALSE(fs::exists(install_ / "logs/2024/x.txt.part"));
}

TEST_F(InstallDirTest, ReadErrors) {
  EXPECT_EQ(read_install_file("missing.txt").error(), "No such file or directory (os error 2)");
  std::ofstream(install_ / "bad.txt", std::ios::binary) << "ok\xFF\xFE";
  EXPECT_EQ(read_install_file("bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_install_file("").error(), "路径不能为空");
  EXPECT_EQ(write_install_file("a/../../x", "y").error(), "非法相对路径");
}

TEST_F(InstallDirTest, SymbolicLinksNeverLeadOutside) {
  std::ofstream(outside_ / "secret.txt") << "secret";
  fs::create_directory_symlink(outside_, install_ / "out");
  fs::create_symlink(outside_ / "secret.txt", install_ / "secret-link.txt");
  fs::create_symlink("/etc/passwd", install_ / "abs-link");

  for (const char* p : {"out/secret.txt", "secret-link.txt", "abs-link"}) {
    auto r = read_install_file(p);
    ASSERT_FALSE(r.has_value()) << p;
    EXPECT_EQ(r.error(), "非法相对路径") << p;
  }
  EXPECT_FALSE(write_install_file("out/new.txt", "x"));
  EXPECT_FALSE(write_install_file("out/deeper/new.txt", "x"));
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "deeper"));

  // Writing over a link replaces the link itself; the target stays untouched.
  ASSERT_TRUE(write_install_file("secret-link.txt", "mine"));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "secret");
  EXPECT_FALSE(fs::is_symlink(install_ / "secret-link.txt"));
  EXPECT_EQ(slurp(install_ / "secret-link.txt"), "mine");

  // A link that stays inside the folder is fine.
  fs::create_directories(install_ / "real");
  std::ofstream(install_ / "real" / "f.txt") << "inside";
  fs::create_directory_symlink("real", install_ / "alias");
  EXPECT_EQ(*read_install_file("alias/f.txt"), "inside");
}

TEST_F(InstallDirTest, WriteOntoAFolderFails) {
  fs::create_directories(install_ / "dir");
  auto r = write_install_file("dir", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  // A file where a folder is needed.
  std::ofstream(install_ / "plain") << "x";
  EXPECT_EQ(write_install_file("plain/child.txt", "x").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zl
