/*
 * Exercises file helpers against real files, pipes and links, then a lock wrapper and text helpers
 * on plain values. Most file tests build a scratch folder named after the process id, so
 * concurrent runs stay apart, and wipe it first in case an earlier process with that id left one.
 * They act through the helpers, then compare the complete set of remaining names, which exposes a
 * stray temporary as readily as a missing file. Writing, committing and sweeping all meet in one
 * naming scheme for temporaries, which carries the writer's pid.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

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
  // The long content goes first: writing over it in place without truncating would leave "short"
  // followed by 99,995 old bytes.
  ASSERT_TRUE(atomic_write_file(file, std::string(100'000, 'a')));
  ASSERT_TRUE(atomic_write_file(file, "short"));
  EXPECT_EQ(*read_file_bytes(file), "short");
  // A folder in the way: the error comes back and nothing is left behind.
  fs::create_directories(dir / "taken");
  EXPECT_FALSE(atomic_write_file(dir / "taken", "x"));
  // directory_iterator also reports dot files, so a hidden temporary would show up here.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"config.json", "taken"}));
  fs::remove_all(dir);
}

// The temporaries of whole-file writes: recognised by their form alone, and
// swept only when their writer no longer runs, never a file of anyone else.
TEST(PartFile, TemporariesAreRecognisedAndOnlyAbandonedOnesSwept) {
  // Accepted form: a dot, a non-empty target name, a dot, a positive pid, a dash, a number, then
  // `.part`. The target may contain dots itself, so the pid has to be found from the end:
  // `.a.b.c.42-1.part` belongs to pid 42.
  const struct {
    const char* name;
    std::optional<pid_t> writer;
  } names[] = {
      {".config.json.123-0.part", 123},
      {".user-1.png.9-17.part", 9},
      {".a.b.c.42-1.part", 42},
      {"config.json.part", {}},
      {".config.json.part", {}},
      {".x.12.part", {}},
      {".x.12-.part", {}},
      {"..-1-2.part", {}},
      {".x.1-2.partial", {}},
      {".x.0-1.part", {}},
      {".x.a1-2.part", {}},
      {"user-1.png", {}},
  };
  for (const auto& n : names) EXPECT_EQ(part_file_writer(n.name), n.writer) << n.name;

  fs::path dir = fs::temp_directory_path() / ("zl-sweep-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // This yields a pid known to have ended. The child leaves by _exit so that it runs none of the
  // parent's exit handlers, and it must be waited for, because a zombie still occupies its pid.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto put = [&](const std::string& name) { ASSERT_TRUE(atomic_write_file(dir / name, "x")); };
  const std::string abandoned = fmt::format(".user-1.png.{}-0.part", gone);
  // The parent process serves as another writer that is still alive.
  const std::string running = fmt::format(".user-2.png.{}-0.part", ::getppid());
  const std::string own = fmt::format(".user-3.png.{}-0.part", ::getpid());
  for (const auto& name : {abandoned, running, own, std::string("movie.part"), std::string(".notes.part"),
                           std::string("user-1.png")})
    put(name);
  // Its name fits and its writer is gone, but it is a folder, so the sweep must leave it and count
  // only the one file.
  fs::create_directories(dir / fmt::format(".folder.{}-1.part", gone));

  EXPECT_EQ(remove_abandoned_part_files(dir), 1u);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{running, own, "movie.part", ".notes.part", "user-1.png",
                                         fmt::format(".folder.{}-1.part", gone)}));
  fs::remove_all(dir);
}

TEST(PartFile, CommitNewNeverReplacesAndAFailedWriteLeavesNothing) {
  fs::path dir = fs::temp_directory_path() / ("zl-partfile-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ASSERT_TRUE(atomic_write_file(dir / "taken", "first"));
  {
    auto file = PartFile::create(dir / "taken");
    ASSERT_TRUE(file);
    ASSERT_EQ(::write(file->fd(), "second", 6), 6);
    // A refused commit keeps the written data, so the same object can be committed again under a
    // free name.
    EXPECT_EQ(file->commit_new("taken"), EEXIST);
    EXPECT_EQ(file->commit_new("free"), 0);
  }
  EXPECT_EQ(*read_file_bytes(dir / "taken"), "first");
  EXPECT_EQ(*read_file_bytes(dir / "free"), "second");
  {
    auto dropped = PartFile::create(dir / "dropped");  // never committed
    ASSERT_TRUE(dropped);
  }
  // Both objects are destroyed by now, so their clean-up has to show in this listing.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"taken", "free"}));
  fs::remove_all(dir);
}

TEST(PrivateTempDir, IsOursAndClosed) {
  auto dir = private_temp_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  struct stat st {};
  // lstat does not follow a link, so a link to a folder would fail the next check.
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  auto a = create_private_temp_file("t_", ".txt");
  auto b = create_private_temp_file("t_", ".txt");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(a->path.parent_path(), *dir);
  // Without close-on-exec, a program started later would inherit the open file.
  int flags = ::fcntl(a->fd.get(), F_GETFD);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  fs::remove(a->path);
  fs::remove(b->path);
}

// The planted link leads to a real folder of the same user, so a check that follows links would
// accept it. The base folder must also be looked up on each call: a path remembered from an
// earlier test would succeed here.
TEST(PrivateTempDir, RefusesALinkPlantedInItsPlace) {
  fs::path base = fs::temp_directory_path() / ("zl-tmpbase-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "elsewhere");
  fs::create_directory_symlink(base / "elsewhere", base / ("zephyrline-" + std::to_string(::getuid())));
  const char* old = std::getenv("TMPDIR");
  // Copied because setenv may invalidate the pointer from getenv; afterwards `old` only tells
  // whether the variable was set.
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

// Files named from outside: one open that never blocks and answers only a
// regular file, and reads that stop at their limit whatever the file claims.
TEST(OutsideFile, OpensOnlyRegularFilesAndNeverBlocks) {
  fs::path dir = fs::temp_directory_path() / ("zl-outside-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "folder");
  {
    std::FILE* f = std::fopen((dir / "plain").c_str(), "wb");
    std::fputs("plain bytes", f);
    std::fclose(f);
  }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "plain", dir / "link");
  fs::create_symlink("../plain", dir / "folder" / "up");
  // This link leaves the folder and comes straight back; passing through the parent is already
  // refused below.
  fs::create_symlink("../folder", dir / "folder" / "self");
  const struct {
    fs::path path;
    int error;  // 0: opens
  } cases[] = {
      {dir / "plain", 0},
      {dir / "fifo", NOT_REGULAR_FILE},  // a writer never comes: must not wait for one
      {dir / "folder", NOT_REGULAR_FILE},
      {"/dev/zero", NOT_REGULAR_FILE},
      {dir / "link", ELOOP},  // the last component is never a link
      {dir / "missing", ENOENT},
  };
  for (const auto& c : cases) {
    auto opened = open_regular_file(c.path);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error) << c.path;
  }
  auto plain = open_regular_file(dir / "plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*read_head(plain->fd.get(), 5), "plain");
  // Starts at byte 0 again despite the read before it, and a limit above the 11 bytes present
  // simply returns them all.
  EXPECT_EQ(*read_head(plain->fd.get(), 100), "plain bytes");

  // Inside a folder: links that stay inside are followed, nothing leads out.
  UniqueFd folder(::open((dir / "folder").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  {
    std::FILE* f = std::fopen((dir / "folder" / "in").c_str(), "wb");
    std::fputs("in", f);
    std::fclose(f);
  }
  fs::create_symlink("in", dir / "folder" / "alias");
  EXPECT_TRUE(open_regular_file_beneath(folder.get(), "alias"));
  // Four ways out: a link, a dot-dot path, an absolute path, and a link that only passes outside.
  for (const char* out : {"up", "../plain", "/etc/passwd", "self/in"}) {
    auto opened = open_regular_file_beneath(folder.get(), out);
    ASSERT_FALSE(opened) << out;
    EXPECT_EQ(opened.error(), EXDEV) << out;
  }
  fs::remove_all(dir);
}

TEST(OutsideFile, ReadsStopAtTheirLimit) {
  fs::path file = fs::temp_directory_path() / ("zl-capped-" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    std::fputs("0123456789", f);
    std::fclose(f);
  }
  auto opened = open_regular_file(file);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*read_capped(opened->fd.get(), 10), "0123456789");
  // The limit is inclusive: ten bytes pass at 10 and fail at 9. An over-long file gives an error,
  // never a shortened result.
  EXPECT_EQ(read_capped(opened->fd.get(), 9).error(), READ_LIMIT_PASSED);
  fs::remove(file);
  // A /proc file says its size is 0 and goes on far beyond any limit.
  auto pagemap = open_regular_file("/proc/self/pagemap");
  ASSERT_TRUE(pagemap);
  // A limit checked against this size alone would let the file through, so the bytes actually read
  // must be counted.
  EXPECT_EQ(pagemap->st.st_size, 0);
  EXPECT_EQ(read_capped(pagemap->fd.get(), 1 << 20).error(), READ_LIMIT_PASSED);
  EXPECT_EQ(read_limit_text(1 << 20), "文件超过 1048576 字节的上限");
}

TEST(Guarded, PoisonsWhenAHolderThrows) {
  Guarded<int> g;
  EXPECT_EQ(*g.with([](int& v) { return ++v; }), 1);
  // The exception reaches the caller unchanged; the poisoning shows on the next call, which
  // returns an error instead of the value.
  EXPECT_THROW((void)g.with([](int&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto r = g.with([](int& v) { return v; });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "poisoned lock: another task failed inside");
}

// U+3000, U+00A0, U+2009 and U+0085 count as white space, while the zero-width U+200B does not. An
// invalid byte such as 0xFF is kept, and the space after it still goes.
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
