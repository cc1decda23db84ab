#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/error.h"
#include "common/fs.h"
#include "common/guarded.h"
#include "common/text.h"

namespace zl {
namespace {
namespace fs = std::filesystem;

TEST(OsErrorText, HasMessageAndCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoPartFile) {
  fs::path dir = fs::temp_directory_path() / ("zl-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path file = dir / "config.json";
  ASSERT_TRUE(atomic_write_file(file, std::string(100'000, 'a')));
  ASSERT_TRUE(atomic_write_file(file, "short"));
  EXPECT_EQ(*read_file_bytes(file), "short");
  EXPECT_FALSE(fs::exists(dir / "config.json.part"));
  // A folder in the way: the error comes back and nothing is left behind.
  fs::create_directories(dir / "taken");
  EXPECT_FALSE(atomic_write_file(dir / "taken", "x"));
  EXPECT_FALSE(fs::exists(dir / "taken.part"));
  fs::remove_all(dir);
}

TEST(PrivateTempDir, IsOursAndClosed) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  auto a = create_private_temp_file("t_", ".txt");
  auto b = create_private_temp_file("t_", ".txt");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), *dir);
  int flags = ::fcntl(a->fd.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  fs::remove(a->path);
  fs::remove(b->path);
}

TEST(PrivateTempDir, RefusesALinkPlantedInItsPlace) {
  fs::path base = fs::temp_directory_path() / ("zl-tmpbase-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / ("zephyrline-" + std::to_string(::getuid())));
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", base.c_str(), 1);
  auto dir = private_temp_dir();
  if (old)
    ::setenv("TMPDIR", saved.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
  EXPECT_FALSE(dir.has_value());
  fs::remove_all(base);
}

TEST(Guarded, PoisonsWhenAHolderThrows) {
  Guarded<int> g;
  EXPECT_EQ(*g.with([](int& v) { return ++v; }), 1);
  EXPECT_THROW((void)g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto r = g.with([](int& v) { return v; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"}, {"\t\r\n x\v\f", "x"}, {"\u3000\u00a0x\u2009\u0085", "x"}, {"\u200bx", "\u200bx"},
      {"", ""},           {"\xff ", "\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_whitespace(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \u3000 "));
  EXPECT_EQ(ascii_upper("ab\xc3\xa9z"), "AB\xc3\xa9Z");
  EXPECT_TRUE(ascii_iequals("Mp4", "mP4"));
}

}  // namespace
}  // namespace zl
