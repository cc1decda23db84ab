#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/desktop/asset_protocol.h"

namespace zl {
namespace {
namespace fs = std::filesystem;

// The bytes an answer streams, read in small pieces as a server would.
std::string body_of(const AssetResponse& res) {
  if (!res.file) return res.body;
  std::string out;
  char piece[7];
  for (;;) {
    auto got = res.file->read_at(out.size(), piece, sizeof piece);
    if (!got || *got == 0) return out;
    out.append(piece, *got);
  }
}

constexpr const char* SCOPE_ENV[] = {
    "HOME",           "TMPDIR",        "XDG_DESKTOP_DIR", "XDG_DOCUMENTS_DIR", "XDG_DOWNLOAD_DIR",
    "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};

const std::vector<std::string> APP_SCOPE = {"$DESKTOP/**",  "$DOCUMENT/**", "$DOWNLOAD/**",     "$HOME/**",
                                            "$TEMP/**",     "$CACHE/**",    "$LOCALAPPDATA/**", "$APPDATA/**",
                                            "$APPCACHE/**", "$RESOURCE/**", "$EXE/**"};

// A private folder per test (canonical, so /tmp links do not blur paths) and
// the scope variables cleared, restored afterwards.
class AssetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : SCOPE_ENV) {
      const char* v = std::getenv(name);
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name);
    }
    std::string tmpl = (fs::temp_directory_path() / "zl-asset-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }
  // The answer for a file in the test's folder.
  AssetResponse serve(const fs::path& p, std::string_view range) {
    return serve_asset(p.string(), {root_}, range);
  }
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AssetTest, ScopeFoldersFollowTheEnvironment) {
  const fs::path home = root_ / "home", tmp = root_ / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("TMPDIR", tmp.c_str(), 1);
  AssetScopeFolders folders{root_ / "res", root_ / "exe", "io.zephyrline"};

  EXPECT_EQ(resolve_asset_scope(APP_SCOPE, folders),
            (std::vector<fs::path>{home / "Desktop", home / "Documents", home / "Downloads", home, tmp,
                                   home / ".cache", home / ".local/share", home / ".config",
                                   home / ".cache/io.zephyrline", root_ / "res", root_ / "exe"}));

  // XDG variables win over the folders under HOME.
  ::setenv("XDG_CACHE_HOME", (root_ / "c").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "cfg").c_str(), 1);
  ::setenv("XDG_DOWNLOAD_DIR", (root_ / "dl").c_str(), 1);
  EXPECT_EQ(resolve_asset_scope({"$CACHE/**", "$APPCACHE/**", "$APPDATA/**", "$DOWNLOAD/**"}, folders),
            (std::vector<fs::path>{root_ / "c", root_ / "c/io.zephyrline", root_ / "cfg", root_ / "dl"}));
}

TEST_F(AssetTest, FoldersThatCannotBeHadAreSkipped) {
  ::setenv("HOME", "relative/home", 1);  // not absolute: unusable
  AssetScopeFolders folders{std::nullopt, root_, "id"};
  // TMPDIR unset falls back to /tmp; odd patterns are skipped.
  EXPECT_EQ(resolve_asset_scope(APP_SCOPE, folders),
            (std::vector<fs::path>{fs::weakly_canonical("/tmp"), root_}));
  EXPECT_EQ(resolve_asset_scope({"$FOO/**", "$HOME", "$EXE/*", (root_ / "x/**").string()}, folders),
            std::vector<fs::path>{root_ / "x"});
}

TEST_F(AssetTest, LinkedHomeResolvesToItsRealFolder) {
  fs::create_directories(root_ / "real-home");
  fs::create_directory_symlink(root_ / "real-home", root_ / "home-link");
  write(root_ / "real-home/video.mp4", "v");
  ::setenv("HOME", (root_ / "home-link").c_str(), 1);
  auto roots = resolve_asset_scope({"$HOME/**"}, {});
  ASSERT_EQ(roots, std::vector<fs::path>{root_ / "real-home"});
  auto opened = open_asset_file((root_ / "home-link/video.mp4").string(), roots);
  ASSERT_TRUE(opened.has_value()) << opened.error().body;
  EXPECT_EQ(opened->real, root_ / "real-home/video.mp4");
}

TEST_F(AssetTest, ScopeCheck) {
  const fs::path in = root_ / "in", out = root_ / "out";
  write(in / "a.txt", "a");
  write(in / "sub/b.txt", "b");
  write(out / "secret.txt", "s");
  write(root_ / "inside-not/c.txt", "c");  // shares the root's name as a prefix
  fs::create_symlink(out / "secret.txt", in / "link-out");
  fs::create_symlink("sub/b.txt", in / "link-in");
  fs::create_symlink(in / "sub/b.txt", in / "link-in-absolute");
  fs::create_directory_symlink(out, in / "dir-out");
  fs::create_directory_symlink(in / "sub", in / "dir-in");
  const std::vector<fs::path> roots = {in};

  struct Case {
    fs::path requested;
    std::optional<fs::path> real;  // empty: refused
  } cases[] = {
      {in / "a.txt", in / "a.txt"},
      {in / "sub/b.txt", in / "sub/b.txt"},
      {in / "link-in", in / "sub/b.txt"},
      {in / "link-in-absolute", in / "sub/b.txt"},
      {in / "dir-in/b.txt", in / "sub/b.txt"},
      {in / "sub/./b.txt", in / "sub/b.txt"},
      {"in/a.txt", std::nullopt},
      {in / "sub/../a.txt", std::nullopt},
      {in / "..", std::nullopt},
      {out / "secret.txt", std::nullopt},
      {in / "link-out", std::nullopt},
      {in / "dir-out/secret.txt", std::nullopt},
      {root_ / "inside-not/c.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = open_asset_file(c.requested.string(), roots);
    if (c.real) {
      ASSERT_TRUE(r.has_value()) << c.requested << ": " << r.error().body;
      EXPECT_EQ(r->real, *c.real) << c.requested;
    } else {
      ASSERT_FALSE(r.has_value()) << c.requested << " gave " << r->real;
      EXPECT_EQ(r.error().status, 403) << c.requested;
      EXPECT_EQ(r.error().body, "asset protocol not configured to allow the path: " + c.requested.string());
    }
  }
  auto missing = open_asset_file((in / "missing.txt").string(), roots);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 403);
  EXPECT_EQ(missing.error().body, "No such file or directory (os error 2)");
  EXPECT_FALSE(open_asset_file((in / "a.txt").string(), {}).has_value());
  // A root written with a trailing separator holds the same paths.
  EXPECT_TRUE(open_asset_file((in / "a.txt").string(), {in / ""}).has_value());
  EXPECT_TRUE(open_asset_file((in / "a.txt").string(), {"/"}).has_value());
}

// What is not a regular file is answered at once and never read: a FIFO
// with no writer (an open for reading would wait for one), a device, a
// socket, a folder; a /proc file is a regular file of size 0 whose bytes
// are no media.
TEST_F(AssetTest, WhatIsNotAFileIsAnsweredAtOnce) {
  ASSERT_EQ(::mkfifo((root_ / "fifo.mp4").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ / "zero.mp4");
  fs::create_symlink("/proc/self/status", root_ / "status.mp4");
  fs::create_directory(root_ / "folder.mp4");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (root_ / "sock.mp4").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    std::vector<fs::path> roots;
    int status;
    std::string body;
  } cases[] = {
      {"fifo.mp4", {root_}, 404, "not a file"},
      {"folder.mp4", {root_}, 404, "not a file"},
      {"sock.mp4", {root_}, 404, "not a file"},
      // Through a link the real location decides: outside the scope.
      {"zero.mp4",
       {root_},
       403,
       "asset protocol not configured to allow the path: " + (root_ / "zero.mp4").string()},
      {"status.mp4",
       {root_},
       403,
       "asset protocol not configured to allow the path: " + (root_ / "status.mp4").string()},
      // With the scope holding them, still not served.
      {"zero.mp4", {root_, "/dev"}, 404, "not a file"},
      {"status.mp4",
       {root_, "/proc"},
       403,
       "asset protocol serves media files only: " + fs::canonical("/proc/self/status").string()},
  };
  for (const auto& c : cases) {
    for (const char* range : {"", "bytes=0-"}) {
      AssetResponse res = serve_asset((root_ / c.name).string(), c.roots, range);
      EXPECT_EQ(res.status, c.status) << c.name;
      EXPECT_EQ(res.body, c.body) << c.name;
      EXPECT_FALSE(res.file.has_value()) << c.name;
      EXPECT_FALSE(res.headers.contains("Content-Range")) << c.name;
    }
  }
  ::close(sock);
}

TEST_F(AssetTest, ServesWholeFilesAndByteRanges) {
  const fs::path file = root_ / "clip.mp4";
  write(file, "0123ftyp89ab");  // an MP4's box type at offset 4 makes it media
  struct Case {
    const char* range;
    int status;
    std::string body;
    const char* content_range;  // nullptr: header absent
  } cases[] = {
      {"", 200, "0123ftyp89ab", nullptr},
      {"bytes=2-5", 206, "23ft", "bytes 2-5/12"},
      {" bytes=2-5 ", 206, "23ft", "bytes 2-5/12"},
      {"bytes=0-0", 206, "0", "bytes 0-0/12"},
      {"bytes=11-11", 206, "b", "bytes 11-11/12"},
      {"bytes=9-", 206, "9ab", "bytes 9-11/12"},
      {"bytes=5-100", 206, "typ89ab", "bytes 5-11/12"},
      {"bytes=-3", 206, "9ab", "bytes 9-11/12"},
      {"bytes=-20", 206, "0123ftyp89ab", "bytes 0-11/12"},
      {"bytes=12-", 416, "", "bytes */12"},
      {"bytes=12-14", 416, "", "bytes */12"},
      {"bytes=-0", 416, "", "bytes */12"},
      // Malformed or unsupported ranges are ignored: the whole file.
      {"bytes=1-2,4-5", 200, "0123ftyp89ab", nullptr},
      {"items=1-2", 200, "0123ftyp89ab", nullptr},
      {"bytes=x-3", 200, "0123ftyp89ab", nullptr},
      {"bytes=1x-3", 200, "0123ftyp89ab", nullptr},
      {"bytes=1-3x", 200, "0123ftyp89ab", nullptr},
      {"bytes=-3x", 200, "0123ftyp89ab", nullptr},
      {"bytes=-", 200, "0123ftyp89ab", nullptr},
      {"bytes=3", 200, "0123ftyp89ab", nullptr},
  };
  for (const auto& c : cases) {
    AssetResponse res = serve(file, c.range);
    EXPECT_EQ(res.status, c.status) << c.range;
    EXPECT_EQ(body_of(res), c.body) << c.range;
    EXPECT_EQ(res.content_type, "video/mp4") << c.range;
    EXPECT_EQ(res.headers["Accept-Ranges"], "bytes") << c.range;
    EXPECT_EQ(res.headers.contains("Content-Range"), c.content_range != nullptr) << c.range;
    if (c.content_range) {
      EXPECT_EQ(res.headers["Content-Range"], c.content_range) << c.range;
    }
  }
}

TEST_F(AssetTest, LargeAndEmptyFiles) {
  std::string big(300'001, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  big.replace(0, 4, "\x89PNG");
  write(root_ / "big.bin", big);
  AssetResponse whole = serve(root_ / "big.bin", "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(body_of(whole) == big);
  AssetResponse part = serve(root_ / "big.bin", "bytes=65530-200000");
  EXPECT_EQ(part.status, 206);
  ASSERT_TRUE(part.file.has_value());
  EXPECT_EQ(part.file->length, 200000u - 65530u + 1u);
  EXPECT_TRUE(body_of(part) == big.substr(65530, 200000 - 65530 + 1));
  EXPECT_EQ(part.headers["Content-Range"], "bytes 65530-200000/300001");
  // A file that shrinks while served ends early; it is never padded.
  fs::resize_file(root_ / "big.bin", 100000);
  EXPECT_EQ(body_of(part).size(), 100000u - 65530u);
}

TEST_F(AssetTest, OnlyMediaIsServed) {
  // Whatever the name: the first bytes decide.
  const std::string box("\0\0\0\x18", 4);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  } cases[] = {
      {"a.png", "\x89PNG\r\n", 200},
      {"a.jpg", "\xFF\xD8\xFF\xE0", 200},
      {"a.gif", "GIF89a....", 200},
      {"a.mp4", box + "ftypisom", 200},
      {"id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----", 403},
      {"key.png", "-----BEGIN OPENSSH PRIVATE KEY-----", 403},
      {"empty.mp4", "", 403},
      {"short.gif", "GIF8", 403},
      {"scrambled.qz", "VRDK\x01....", 403},
  };
  for (const auto& c : cases) {
    write(root_ / c.name, c.bytes);
    for (const char* range : {"", "bytes=0-"}) {
      AssetResponse res = serve(root_ / c.name, range);
      EXPECT_EQ(res.status, c.status == 200 && *range ? 206 : c.status) << c.name << " " << range;
      if (c.status == 403) {
        EXPECT_EQ(res.body, "asset protocol serves media files only: " + (root_ / c.name).string()) << c.name;
        EXPECT_FALSE(res.headers.contains("Content-Range")) << c.name;
        EXPECT_FALSE(res.file.has_value()) << c.name;
      } else {
        EXPECT_EQ(body_of(res), c.bytes) << c.name;
      }
    }
  }
}

TEST(AssetContentType, ByExtension) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp4", "video/mp4"},
      {"A.MP4", "video/mp4"},
      {"x.webm", "video/webm"},
      {"x.jpeg", "image/jpeg"},
      {"x.JPG", "image/jpeg"},
      {"x.svg", "image/svg+xml"},
      {"x.woff2", "font/woff2"},
      {"x.mp3", "audio/mpeg"},
      {"dir.mp4/x", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {".mp4", "application/octet-stream"},
      {"x.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace zl
