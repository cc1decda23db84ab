/*
 * Exercises the hand-over between a first start and later ones with real lock files, Unix sockets,
 * threads and a forked child, in a fresh temporary folder for each fixture test. The first acquire
 * takes the lock and listens; a later one finds the lock held, sends its command line over the
 * socket and ends as secondary. Messages arrive on another thread, so tests wait on an Inbox
 * before they read it under its mutex. The activation token checks and the choice of the default
 * folder are tested as well.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include "common/fs.h"
#include "platform/desktop/single_instance.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the primary's listener received. Shared with the callback, which
// runs on a detached thread that may outlive the test body.
struct Inbox {
  // Guards both vectors. They are filled together in receive(), so entry i of threads is the
  // thread that delivered entry i of messages.
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<SecondInstanceMessage> messages;
  std::vector<std::thread::id> threads;

  void receive(SecondInstanceMessage m) {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(std::move(m));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool wait_for(size_t count) {
    // The predicate is checked before the first wait, so messages that came earlier count too. It
    // asks for at least count and gives false after ten seconds; a test that needs an exact number
    // must compare the size itself.
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short, so the socket path fits in sockaddr_un.
    char tmpl[] = "/tmp/zl-si-XXXXXX";
    // mkdtemp replaces the six X characters in place, which is why the template is a writable
    // array and not a pointer to a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Acquired = std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>;
  // The caller must keep the returned pointer as long as it wants to stay primary, since
  // destroying it releases the lock and removes the socket. Without an inbox the callback stays
  // empty, which suits starts that are expected to be secondary.
  Acquired acquire_ok(const SecondInstanceMessage& self, std::shared_ptr<Inbox> inbox, const fs::path& dir) {
    SingleInstance::Callback cb;
    if (inbox) cb = [inbox](SecondInstanceMessage m) { inbox->receive(std::move(m)); };
    auto r = SingleInstance::acquire(dir, "io.test", self, std::move(cb));
    EXPECT_TRUE(r.has_value()) << r.error();
    // The expectation above has already failed the test. This value only keeps the caller from
    // reading a missing result, and a caller that asserts Primary stops there.
    if (!r) return {SingleInstance::Role::Secondary, nullptr};
    return std::move(*r);
  }
  Acquired acquire_ok(const SecondInstanceMessage& self, std::shared_ptr<Inbox> inbox = nullptr) {
    return acquire_ok(self, std::move(inbox), dir_);
  }

  fs::path dir_;
};

// Compares field by field, so a failure names the part that was changed on the way.
void expect_message(const SecondInstanceMessage& got, const SecondInstanceMessage& want) {
  EXPECT_EQ(got.argv, want.argv);
  EXPECT_EQ(got.cwd, want.cwd);
  EXPECT_EQ(got.activation_token, want.activation_token);
}

// Writes raw bytes to the primary's socket, as another build of the
// application (or anything of the same user) might.
void send_raw(const fs::path& socket_path, const std::string& bytes) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // An ASSERT in a helper leaves only the helper. The test goes on, and its next wait_for would
  // time out because no message was sent.
  ASSERT_TRUE(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays NUL-terminated. The
  // temporary folder's name is short enough not to be cut.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(write_fd_all(fd.get(), bytes));
}

// An implausible token becomes an empty string and is never shortened or repaired:
// MAX_ACTIVATION_TOKEN characters pass unchanged, one more gives "". Blanks, control characters,
// DEL and non-ASCII letters are refused in the same way.
TEST(ActivationToken, OnlyPlausibleTokensAreTaken) {
  const std::string longest(MAX_ACTIVATION_TOKEN, 'a');
  const struct {
    std::string in, out;
  } cases[] = {
      {"c1f3b2a0-77e4-4f0e-9d51-0a6f0b7e5c11", "c1f3b2a0-77e4-4f0e-9d51-0a6f0b7e5c11"},
      {"launcher-1234-host-zephyrline-0_TIME98765", "launcher-1234-host-zephyrline-0_TIME98765"},
      {longest, longest},
      {longest + "a", ""},
      {"", ""},
      {"with space", ""},
      {"tab\there", ""},
      {"new\nline", ""},
      {std::string("nul\0x", 5), ""},
      {"\x7f", ""},
      {"\u00fc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(checked_activation_token(c.in), c.out) << c.in;
}

// The second variable is used when the first is unset, and also when its value is implausible:
// "bad token" with "id_TIME5" gives "id_TIME5".
TEST(ActivationToken, FromTheEnvironmentThePortableNameFirst) {
  const char* names[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
  std::optional<std::string> saved[2];
  for (int i = 0; i < 2; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  const struct {
    const char* xdg;
    const char* startup;
    std::string want;
  } cases[] = {
      {nullptr, nullptr, ""},
      {"tok-1", nullptr, "tok-1"},
      {nullptr, "id_TIME5", "id_TIME5"},
      {"tok-1", "id_TIME5", "tok-1"},
      {"bad token", "id_TIME5", "id_TIME5"},
      {"bad token", nullptr, ""},
  };
  // Only EXPECT is used in this loop, so the restore loop below runs even after a failed case. An
  // ASSERT would return early and leave the variables changed for later tests.
  for (const auto& c : cases) {
    for (int i = 0; i < 2; ++i) {
      const char* v = i == 0 ? c.xdg : c.startup;
      if (v)
        ::setenv(names[i], v, 1);
      else
        ::unsetenv(names[i]);
    }
    EXPECT_EQ(activation_token_from_env(), c.want)
        << (c.xdg ? c.xdg : "-") << " / " << (c.startup ? c.startup : "-");
  }
  for (int i = 0; i < 2; ++i) {
    if (saved[i])
      ::setenv(names[i], saved[i]->c_str(), 1);
    else
      ::unsetenv(names[i]);
  }
}

// A bad token costs only the token: wrong length, wrong type or a NUL inside still delivers argv
// and cwd, with the token empty.
TEST_F(SingleInstanceTest, ActivationTokenTravelsWithTheStartAndOlderMessagesStillArrive) {
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);

  SecondInstanceMessage with_token{{"zl"}, "/home", "c1f3b2a0-77e4"};
  EXPECT_EQ(acquire_ok(with_token).first, SingleInstance::Role::Secondary);
  // A token the sender should not have sent is dropped, not the start.
  EXPECT_EQ(acquire_ok({{"zl"}, "/home", "two words"}).first, SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox->wait_for(2));
  // An older build's message has no token; anything else of the same user
  // may send a hostile one.
  send_raw(dir_ / "io.test.sock", R"({"argv":["old"],"cwd":"/old"})");
  // Waiting after each raw message fixes the order in the inbox. send_raw returns once the bytes
  // are written, not when they are handled, and the checks below go by index.
  ASSERT_TRUE(inbox->wait_for(3));
  // The raw string keeps the backslash, so the sender transmits a JSON escape, and the NUL appears
  // only once the receiver has decoded it.
  send_raw(dir_ / "io.test.sock", R"({"argv":["odd"],"cwd":"/odd","activationToken":"a\u0000b"})");
  ASSERT_TRUE(inbox->wait_for(4));
  send_raw(dir_ / "io.test.sock", R"({"argv":["long"],"cwd":"/","activationToken":")" +
                                      std::string(MAX_ACTIVATION_TOKEN + 1, 'x') + "\"}");
  ASSERT_TRUE(inbox->wait_for(5));
  send_raw(dir_ / "io.test.sock", R"({"argv":["num"],"cwd":"/","activationToken":42})");
  ASSERT_TRUE(inbox->wait_for(6));

  std::lock_guard<std::mutex> lock(inbox->mutex);
  expect_message(inbox->messages[0], with_token);
  expect_message(inbox->messages[1], {{"zl"}, "/home", ""});
  expect_message(inbox->messages[2], {{"old"}, "/old", ""});
  expect_message(inbox->messages[3], {{"odd"}, "/odd", ""});
  expect_message(inbox->messages[4], {{"long"}, "/", ""});
  expect_message(inbox->messages[5], {{"num"}, "/", ""});
}

TEST_F(SingleInstanceTest, LaterStartInTheSameProcessHandsOverItsCommandLine) {
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(fs::is_socket(dir_ / "io.test.sock"));
  EXPECT_TRUE(fs::exists(dir_ / "io.test.lock"));

  // Spaces, quotes, a backslash, non-ASCII letters and an empty last argument would each be
  // damaged by joining and splitting a command line; they must arrive as separate, unchanged
  // entries.
  const SecondInstanceMessage second{{"zl", "--flag", "a b", "\"quoted\"\\", "\u00fc\u4e00", ""},
                                     "/work/\u00fc"};
  auto [role2, none] = acquire_ok(second);
  EXPECT_EQ(role2, SingleInstance::Role::Secondary);
  EXPECT_EQ(none, nullptr);

  ASSERT_TRUE(inbox->wait_for(1));
  std::lock_guard<std::mutex> lock(inbox->mutex);
  ASSERT_EQ(inbox->messages.size(), 1u);
  expect_message(inbox->messages[0], second);
  // The callback does not run on the thread that called acquire, so whatever it touches needs its
  // own locking, as Inbox has.
  EXPECT_NE(inbox->threads[0], std::this_thread::get_id()) << "called on the listener thread";
}

TEST_F(SingleInstanceTest, LaterStartInAnotherProcessHandsOverItsCommandLine) {
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);

  for (int i = 0; i < 2; ++i) {
    // The child gets a copy of the calling thread only. The primary's listener goes on in the
    // parent and is the one that takes the message.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child reports through its exit code and leaves with _exit, which skips destructors and
      // exit handlers. A normal return would run the rest of the tests a second time and delete
      // the folder the parent is using.
      auto r = SingleInstance::acquire(dir_, "io.test", {{"child", std::to_string(i)}, "/child"}, {});
      ::_exit(!r ? 2 : r->first == SingleInstance::Role::Secondary ? 0 : 1);
    }
    int status = 0;
    // Waiting for each child before the next fork keeps the messages in the order 0, 1 that is
    // checked below.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: child became primary, 2: child failed";
  }
  ASSERT_TRUE(inbox->wait_for(2));
  std::lock_guard<std::mutex> lock(inbox->mutex);
  ASSERT_EQ(inbox->messages.size(), 2u);
  expect_message(inbox->messages[0], {{"child", "0"}, "/child"});
  expect_message(inbox->messages[1], {{"child", "1"}, "/child"});
}

// The inner scope destroys the first primary, which must free the lock and remove the socket. The
// third start then has to reach the new primary, so the old inbox stays empty.
TEST_F(SingleInstanceTest, ReleasedLockGoesToTheNextStart) {
  auto old_inbox = std::make_shared<Inbox>();
  {
    auto [role, primary] = acquire_ok({{"first"}, "/"}, old_inbox);
    ASSERT_EQ(role, SingleInstance::Role::Primary);
  }
  EXPECT_FALSE(fs::exists(dir_ / "io.test.sock")) << "socket removed with the primary";

  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"again"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_EQ(acquire_ok({{"third"}, "/x"}).first, SingleInstance::Role::Secondary);
  ASSERT_TRUE(inbox->wait_for(1));
  std::lock_guard<std::mutex> lock(old_inbox->mutex);
  EXPECT_TRUE(old_inbox->messages.empty());
}

// bind() fails when its path already exists, so the new primary has to remove the left-over file
// first. Holding the lock is what decides the role, not the presence of this file.
TEST_F(SingleInstanceTest, StaleSocketFileFromACrashIsReplaced) {
  std::ofstream(dir_ / "io.test.sock") << "left over";
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_EQ(acquire_ok({{"second"}, "/"}).first, SingleInstance::Role::Secondary);
  EXPECT_TRUE(inbox->wait_for(1));
}

// Two levels are missing, so parents must be created as well. The mode is compared exactly: no
// access for group or others.
TEST_F(SingleInstanceTest, MissingFolderIsCreatedPrivate) {
  const fs::path dir = dir_ / "run" / "zl";
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, nullptr, dir);
  EXPECT_EQ(role, SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, LockHeldWithoutAListenerIsAnError) {
  // Another holder of the lock that never listens: the hand-over cannot
  // happen, so this start must not report itself as secondary.
  UniqueFd held(::open((dir_ / "io.test.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(held);
  // A flock belongs to the open file description, so this lock blocks the acquire below although
  // both are in the same process.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto r = SingleInstance::acquire(dir_, "io.test", {{"zl"}, "/"}, {});
  ASSERT_FALSE(r.has_value());
  // On Linux 2 is ENOENT, no socket file at all, and 111 is ECONNREFUSED, a socket file on which
  // nobody listens.
  EXPECT_TRUE(r.error().ends_with("(os error 2)") || r.error().ends_with("(os error 111)")) << r.error();
}

TEST_F(SingleInstanceTest, SocketPathTooLongIsAnError) {
  // 120 characters are a legal file name, so the folder can be created, but they alone exceed the
  // 108 bytes that sun_path has on Linux. Error 36 is ENAMETOOLONG.
  const fs::path dir = dir_ / std::string(120, 'd');
  fs::create_directories(dir);
  auto r = SingleInstance::acquire(dir, "io.test", {{"zl"}, "/"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File name too long (os error 36)");
}

// The variable counts only when it holds an absolute path to an existing folder. Unset, empty,
// relative, a plain file or a missing path all lead to private_temp_dir().
TEST_F(SingleInstanceTest, DefaultFolderPrefersAUsableRuntimeDir) {
  // Restores the variable however the test ends.
  struct Restore {
    std::optional<std::string> value;
    ~Restore() {
      if (value)
        ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
      else
        ::unsetenv("XDG_RUNTIME_DIR");
    }
  } restore{std::getenv("XDG_RUNTIME_DIR") ? std::optional<std::string>(std::getenv("XDG_RUNTIME_DIR"))
                                           : std::nullopt};
  auto fallback = private_temp_dir();
  ASSERT_TRUE(fallback.has_value());
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    std::optional<std::string> value;
    fs::path expected;
  } cases[] = {
      {dir_.string(), dir_},
      {std::nullopt, *fallback},
      {"", *fallback},
      {"relative/dir", *fallback},
      {(dir_ / "file").string(), *fallback},
      {(dir_ / "missing").string(), *fallback},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("XDG_RUNTIME_DIR", c.value->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
    auto d = SingleInstance::default_dir();
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_EQ(*d, c.expected) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace zl
