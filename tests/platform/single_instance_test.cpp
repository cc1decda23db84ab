#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "common/fs.h"
#include "platform/desktop/single_instance.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the primary's listener received. Shared with the callback, which
// runs on a detached thread that may outlive the test body.
struct Inbox {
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
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return messages.size() >= count; });
  }
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short, so the socket path fits in sockaddr_un.
    char tmpl[] = "/tmp/zl-si-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  using Acquired = std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>;
  Acquired acquire_ok(const SecondInstanceMessage& self, std::shared_ptr<Inbox> inbox, const fs::path& dir) {
    SingleInstance::Callback cb;
    if (inbox) cb = [inbox](SecondInstanceMessage m) { inbox->receive(std::move(m)); };
    auto r = SingleInstance::acquire(dir, "io.test", self, std::move(cb));
    EXPECT_TRUE(r.has_value()) << r.error();
    if (!r) return {SingleInstance::Role::Secondary, nullptr};
    return std::move(*r);
  }
  Acquired acquire_ok(const SecondInstanceMessage& self, std::shared_ptr<Inbox> inbox = nullptr) {
    return acquire_ok(self, std::move(inbox), dir_);
  }

  fs::path dir_;
};

void expect_message(const SecondInstanceMessage& got, const SecondInstanceMessage& want) {
  EXPECT_EQ(got.argv, want.argv);
  EXPECT_EQ(got.cwd, want.cwd);
}

TEST_F(SingleInstanceTest, LaterStartInTheSameProcessHandsOverItsCommandLine) {
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  ASSERT_NE(primary, nullptr);
  EXPECT_TRUE(fs::is_socket(dir_ / "io.test.sock"));
  EXPECT_TRUE(fs::exists(dir_ / "io.test.lock"));

  const SecondInstanceMessage second{{"zl", "--flag", "a b", "\"quoted\"\\", "\u00fc\u4e00", ""},
                                     "/work/\u00fc"};
  auto [role2, none] = acquire_ok(second);
  EXPECT_EQ(role2, SingleInstance::Role::Secondary);
  EXPECT_EQ(none, nullptr);

  ASSERT_TRUE(inbox->wait_for(1));
  std::lock_guard<std::mutex> lock(inbox->mutex);
  ASSERT_EQ(inbox->messages.size(), 1u);
  expect_message(inbox->messages[0], second);
  EXPECT_NE(inbox->threads[0], std::this_thread::get_id()) << "called on the listener thread";
}

TEST_F(SingleInstanceTest, LaterStartInAnotherProcessHandsOverItsCommandLine) {
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);

  for (int i = 0; i < 2; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto r = SingleInstance::acquire(dir_, "io.test", {{"child", std::to_string(i)}, "/child"}, {});
      ::_exit(!r ? 2 : r->first == SingleInstance::Role::Secondary ? 0 : 1);
    }
    int status = 0;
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

TEST_F(SingleInstanceTest, StaleSocketFileFromACrashIsReplaced) {
  std::ofstream(dir_ / "io.test.sock") << "left over";
  auto inbox = std::make_shared<Inbox>();
  auto [role, primary] = acquire_ok({{"zl"}, "/"}, inbox);
  ASSERT_EQ(role, SingleInstance::Role::Primary);
  EXPECT_EQ(acquire_ok({{"second"}, "/"}).first, SingleInstance::Role::Secondary);
  EXPECT_TRUE(inbox->wait_for(1));
}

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
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  auto r = SingleInstance::acquire(dir_, "io.test", {{"zl"}, "/"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().ends_with("(os error 2)") || r.error().ends_with("(os error 111)")) << r.error();
}

TEST_F(SingleInstanceTest, SocketPathTooLongIsAnError) {
  const fs::path dir = dir_ / std::string(120, 'd');
  fs::create_directories(dir);
  auto r = SingleInstance::acquire(dir, "io.test", {{"zl"}, "/"}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File name too long (os error 36)");
}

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
