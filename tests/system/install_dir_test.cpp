/*
 * Checks how a relative path is resolved inside the install folder, which folder counts as the
 * install folder, and which reads and writes there succeed or are refused. The fixture builds a
 * temporary tree for each test and points the lookups at its app folder through
 * set_install_dir_override, which stays in force until it is set to nullopt. Results are compared
 * with what the file system itself shows. Error texts are compared in full, so a change of wording
 * fails here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/fs.h"
#include "common/text.h"
#include "system/install_paths.h"
#include "system/system_test_support.h"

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
    // A run that broke off may have left a tree under the same name; on a missing path remove_all
    // does nothing and raises no error.
    fs::remove_all(root_);
    install_ = root_ / "app";
    outside_ = root_ / "outside";
    fs::create_directories(install_);
    fs::create_directories(outside_);
    set_install_dir_override(install_);
  }
  void TearDown() override {
    // Cleared before the tree goes, so no later test in this process resolves into a removed
    // folder.
    set_install_dir_override(std::nullopt);
    fs::remove_all(root_);
  }
  // Binary mode keeps bytes such as a byte order mark as they are. A file that cannot be opened
  // comes back as an empty string, not as an error.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path root_, install_, outside_;
};

// Both slashes separate, and empty and single-dot parts drop out, so "./a/./b.txt" becomes
// a/b.txt. Unicode blanks at the ends are trimmed. A ".." part is refused even where the result
// would stay inside, as in "a/../b", and so is a drive letter, also behind a leading slash.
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
      // r.error() is evaluated only if the assertion fails, so it is not called on a result that
      // holds a value.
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
  EXPECT_EQ(*resolve_package_dir(), *dir);
}

TEST_F(InstallDirTest, OverrideStandsForBothFolders) {
  EXPECT_EQ(*resolve_package_dir(), install_);
  // The temporary stream closes at the end of the statement, so the marker is on disk before the
  // next call. Even with it, the override decides.
  std::ofstream(install_ / INSTALLED_COPY_MARKER) << "x";
  EXPECT_EQ(*resolve_install_dir(), install_);
}

// An installed copy keeps what it writes in the user's data folder, by the
// XDG rules; a build tree (no marker) keeps everything beside the executable.
TEST_F(InstallDirTest, InstalledCopyWritesToTheUsersDataFolder) {
  using test::ScopedEnv;
  const fs::path home = root_ / "home", xdg = root_ / "xdg";
  fs::create_directories(home);
  struct Case {
    const char* what;
    bool marker;
    std::optional<std::string> xdg_data_home, home;
    std::optional<fs::path> expected;  // none: the install folder is unresolved
  } cases[] = {
      {"build tree", false, xdg.string(), home.string(), install_},
      {"XDG_DATA_HOME", true, xdg.string(), home.string(), xdg / "zephyrline"},
      {"relative XDG_DATA_HOME is ignored", true, "rel/data", home.string(),
       home / ".local/share/zephyrline"},
      {"HOME alone", true, std::nullopt, home.string(), home / ".local/share/zephyrline"},
      {"neither", true, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows start without a data folder, so finding one proves that this call made it; otherwise
    // "HOME alone" would find the folder left by the row before it.
    fs::remove_all(xdg);
    fs::remove_all(home / ".local");
    fs::remove(install_ / INSTALLED_COPY_MARKER);
    if (c.marker) std::ofstream(install_ / INSTALLED_COPY_MARKER) << "x";
    ScopedEnv data_env("XDG_DATA_HOME", c.xdg_data_home), home_env("HOME", c.home);
    auto dir = install_dir_for_package(install_);
    if (!c.expected) {
      ASSERT_FALSE(dir.has_value());
      EXPECT_EQ(dir.error(), INSTALL_DIR_UNRESOLVED);
      continue;
    }
    ASSERT_TRUE(dir.has_value()) << dir.error();
    EXPECT_EQ(*dir, *c.expected);
    ASSERT_TRUE(fs::is_directory(*dir));
    if (c.marker) {
      // A new data folder is open to its owner alone, mode 0700. The build tree row is exempt
      // because the fixture made that folder.
      EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);
    }
  }
  // A folder by the marker's name marks nothing.
  fs::remove(install_ / INSTALLED_COPY_MARKER);
  fs::create_directories(install_ / INSTALLED_COPY_MARKER);
  EXPECT_EQ(*install_dir_for_package(install_), install_);
}

TEST_F(InstallDirTest, WriteCreatesFoldersAndReplacesAtomically) {
  ASSERT_TRUE(write_install_file("logs/2024/x.txt", "first"));
  EXPECT_EQ(slurp(install_ / "logs/2024/x.txt"), "first");
  ASSERT_TRUE(write_install_file("logs/2024/x.txt", "\xEF\xBB\xBFsecond"));
  EXPECT_EQ(*read_install_file("/logs/2024/x.txt"), "\xEF\xBB\xBFsecond");  // the mark is kept
  // A write that left its temporary file behind would show as a second entry here.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(install_ / "logs/2024"))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"x.txt"});
}

TEST_F(InstallDirTest, ReadErrors) {
  EXPECT_EQ(read_install_file("missing.txt").error(), "No such file or directory (os error 2)");
  std::ofstream(install_ / "bad.txt", std::ios::binary) << "ok\xFF\xFE";
  EXPECT_EQ(read_install_file("bad.txt").error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_install_file("").error(), "路径不能为空");
  EXPECT_EQ(write_install_file("a/../../x", "y").error(), "非法相对路径");
}

// Covers a linked folder, a linked file and a link with an absolute target. These names all pass
// the text rules for relative paths, so the check has to look at the place they resolve to.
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
  // Folders are created on the way to a file, so the check has to come before the first of them;
  // otherwise "deeper" would appear outside even though the write fails.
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

// What ships with the program is never replaced or added to; the rest of
// the install folder stays writable.
TEST_F(InstallDirTest, WritesNeverTouchWhatShips) {
  std::ofstream(outside_ / "x") << "x";
  for (const char* f : {"resources/cache/1.png", "resources/HWINFO/sensors.so", "resources/system32/cmd.exe",
                        "resources/ffmpeg/ffmpeg.exe"}) {
    fs::create_directories((install_ / f).parent_path());
    std::ofstream(install_ / f) << "shipped";
  }
  // Gives a shipped folder a second name, so a check on the spelling of the path alone would let
  // alias/1.png through.
  fs::create_directory_symlink("resources/cache", install_ / "alias");
  // The running program itself, when it lies in the install folder.
  std::error_code ec;
  // The plain link call may not follow /proc/self/exe and then fails across file systems, so the
  // second try names the binary itself. That can fail too if the temporary folder is on another
  // file system; the executable's case is then left out.
  fs::create_hard_link("/proc/self/exe", install_ / "zephyrline", ec);
  if (ec) fs::create_hard_link(fs::read_symlink("/proc/self/exe"), install_ / "zephyrline", ec);
  const bool exe_linked = !ec;

  for (const char* p :
       {"resources/cache/1.png", "resources/cache/new.png", "resources/HWINFO/sensors.so",
        "resources/system32/sub/new.txt", "resources/ffmpeg/ffmpeg.exe", " alias/1.png ", "zephyrline"}) {
    if (std::string_view(p) == "zephyrline" && !exe_linked) continue;
    auto r = write_install_file(p, "hostile");
    ASSERT_FALSE(r) << p;
    // The message quotes the path as the caller gave it, with only the blanks trimmed: "
    // alias/1.png " is reported as alias/1.png, not as resources/cache/1.png.
    EXPECT_EQ(r.error(), std::string("不能改写随程序提供的文件: ") + std::string(trim_unicode_whitespace(p)));
  }
  EXPECT_EQ(slurp(install_ / "resources/cache/1.png"), "shipped");
  EXPECT_EQ(slurp(install_ / "resources/HWINFO/sensors.so"), "shipped");
  EXPECT_FALSE(fs::exists(install_ / "resources/cache/new.png"));
  EXPECT_FALSE(fs::exists(install_ / "resources/system32/sub"));
  if (exe_linked) {
    // Compares device and inode, so a new file renamed over the link would be noticed.
    EXPECT_TRUE(fs::equivalent(install_ / "zephyrline", "/proc/self/exe"));
  }

  EXPECT_TRUE(write_install_file("resources/themes.json", "{}"));
  EXPECT_TRUE(write_install_file("resources/user-themes/notes.txt", "mine"));
}

// Two kinds of blocked path give different errors: EISDIR (21) when the target itself is a folder,
// ENOTDIR (20) when a parent is a plain file.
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
