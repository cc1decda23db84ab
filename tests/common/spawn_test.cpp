/*
 * Starts real shells and small system tools and checks status, captured output, time-outs,
 * inherited descriptors and clean-up. One group of tests makes a single call that runs the child
 * to its end; the other holds a child object to work with its pipes, pid and lifetime directly.
 * Scripts write their pids into a scratch folder, and the tests then look those up in /proc to see
 * whether anything survived, which ties them to Linux. Some tests change state of the whole
 * process, such as environment variables or the alarm timer, and restore it before they end.
 */
#include "common/spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zl {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr std::size_t kMiB = 1024 * 1024;

// Only program and arguments are set. Capture keeps its default, which is on for both streams, so
// tests switch it off where they don't want it.
SpawnOptions shell(std::string script) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  return o;
}

// ASSERT cannot be used in a function that returns a value. A failed start is therefore recorded,
// and an empty output lets the caller's own checks go on without touching a missing result.
SpawnOutput run_ok(const SpawnOptions& o) {
  auto r = run_process(o);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(SpawnOutput{});
}

// State letter from /proc/<pid>/stat; nullopt once the process is reaped.
std::optional<char> proc_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The second field is the program name in parentheses and may itself contain spaces or `)`.
  // Searching from the end finds the real closing one: in `12 (a) b) S 1` the state is two
  // characters after the last parenthesis.
  const auto paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return std::nullopt;
  return line[paren + 2];
}

// A killed grandchild is reparented; whoever adopts it may reap late or never.
bool eventually_dead(int pid) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto s = proc_state(pid);
    // A zombie has already ended and merely waits to be collected, so it counts as dead.
    if (!s || *s == 'Z') return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Owns a fresh folder for the life of the object and deletes it with its contents. A test that
// starts a child should declare it before the child, so the folder goes last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zl-spawn-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code remove_all reports failure through it instead of throwing from the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  int read_pid(const std::string& name) const {
    std::ifstream in(path_ / name);
    // Stays -1 when the file is missing or empty, which the callers' checks for a positive pid
    // catch.
    int pid = -1;
    in >> pid;
    return pid;
  }

 private:
  std::filesystem::path path_;
};

// fd number -> link target, from `ls -l /proc/self/fd`.
std::map<int, std::string> parse_fd_listing(const std::string& listing) {
  std::map<int, std::string> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    // For `... 00:00 3 -> /dev/null` this finds the blank before the 3, giving descriptor 3; the
    // target begins after the four characters of the arrow. Lines without an arrow, such as the
    // total, were skipped above.
    const auto name_start = line.rfind(' ', arrow - 1) + 1;
    fds[std::stoi(line.substr(name_start, arrow - name_start))] = line.substr(arrow + 4);
  }
  return fds;
}

// Only stdio, plus the directory handle ls opens to list /proc/self/fd.
void expect_only_stdio(const std::string& listing) {
  const auto fds = parse_fd_listing(listing);
  // A failed ASSERT leaves only this helper, not the calling test, so callers must check again
  // before relying on an entry.
  ASSERT_TRUE(fds.contains(0) && fds.contains(1) && fds.contains(2)) << listing;
  for (const auto& [fd, target] : fds) {
    if (fd > 2) {
      EXPECT_THAT(target, StartsWith("/proc/")) << "leaked fd " << fd << "\n" << listing;
    }
  }
}

// Gives a, h, o and so on through all 26 letters, and i / 251 shifts that cycle every 251 bytes.
// Lost or reordered blocks can then be noticed, which a constant fill would hide.
std::string patterned(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(SpawnRun, ExitStatusAndCapturedOutput) {
  struct Case {
    const char* script;
    bool capture_stdout;
    bool capture_stderr;
    int exit_code;
    int term_signal;  // 0: exited normally
    const char* out;
    const char* err;
  };
  // A child ended by a signal has exit code -1 and the signal number instead, and what it printed
  // before dying is still delivered. A stream that is not captured comes back empty.
  const Case cases[] = {
      {"true", true, true, 0, 0, "", ""},
      {"exit 7", true, true, 7, 0, "", ""},
      {"printf out; printf err >&2", true, true, 0, 0, "out", "err"},
      {"printf out; printf err >&2; exit 3", false, true, 3, 0, "", "err"},
      {"printf out; printf err >&2", true, false, 0, 0, "out", ""},
      {"printf partial; kill -TERM $$", true, true, -1, SIGTERM, "partial", ""},
  };
  // With a time-out the final wait takes a different path than without.
  for (const auto timeout : {std::optional<std::chrono::milliseconds>{}, std::optional{60'000ms}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << c.script << (timeout ? " (with time-out)" : ""));
      auto o = shell(c.script);
      o.capture_stdout = c.capture_stdout;
      o.capture_stderr = c.capture_stderr;
      o.timeout = timeout;
      const auto r = run_ok(o);
      EXPECT_EQ(r.exit_code, c.exit_code);
      EXPECT_EQ(r.signaled, c.term_signal != 0);
      EXPECT_EQ(r.term_signal, c.term_signal);
      EXPECT_FALSE(r.timed_out);
      EXPECT_EQ(r.success(), c.exit_code == 0 && c.term_signal == 0);
      EXPECT_EQ(r.stdout_data, c.out);
      EXPECT_EQ(r.stderr_data, c.err);
    }
  }
}

// A raised priority of ours (a negative nice value) is not handed down: the
// child starts at the normal one; a lowered one is, as before.
TEST(SpawnRun, ChildrenStartAtTheNormalPriority) {
  struct Case {
    int ours;
    const char* child;
  };
  for (const Case c : {Case{-5, "0\n"}, Case{3, "3\n"}}) {
    SCOPED_TRACE(c.ours);
    std::string seen;
    bool permitted = true;
    // Nice values are per thread: a thread of its own leaves the others alone.
    std::thread([&] {
      if (::setpriority(PRIO_PROCESS, 0, c.ours) != 0) {
        // A negative nice value needs a privilege. The thread only records the refusal, because
        // GTEST_SKIP returns from the function it stands in and would end just the lambda.
        permitted = false;
        return;
      }
      seen = run_ok(shell("nice")).stdout_data;
    }).join();
    if (!permitted) GTEST_SKIP() << "this process may not raise its priority";
    EXPECT_EQ(seen, c.child);
  }
}

TEST(SpawnRun, UnusedStdioIsDevNull) {
  auto o = shell("readlink /proc/self/fd/0 /proc/self/fd/2");
  o.capture_stderr = false;
  EXPECT_EQ(run_ok(o).stdout_data, "/dev/null\n/dev/null\n");

  // Redirections apply from left to right: descriptor 3 copies the original stdout before stdout
  // is sent to stderr, so the answer arrives through the captured stderr.
  o = shell("readlink /proc/self/fd/3 3>&1 >&2");  // fd 3 keeps the original stdout
  o.capture_stdout = false;
  EXPECT_EQ(run_ok(o).stderr_data, "/dev/null\n");
}

// Each order blocks a reader that drains one pipe to EOF before the other.
TEST(SpawnRun, LargeOutputOnBothPipesDoesNotDeadlock) {
  // A pipe holds 64 KiB by default on Linux, so a child writing 1 MiB stalls until somebody reads
  // that very pipe. Both therefore have to be drained as data arrives.
  for (const char* script : {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2",
                             "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero"}) {
    SCOPED_TRACE(script);
    auto o = shell(script);
    o.timeout = 60s;  // a deadlock fails the test instead of hanging it
    const auto r = run_ok(o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.stdout_data.size(), kMiB);
    EXPECT_EQ(r.stderr_data.size(), kMiB);
  }
}

TEST(SpawnRun, StdinRoundTripThroughCat) {
  // With size 0 the child must still see end of input at once. With 1 MiB, cat answers while input
  // is still being sent, so writing everything before reading would fill both pipes and hang.
  for (const std::size_t size : {std::size_t{0}, kMiB}) {
    SpawnOptions o;
    o.program = "/bin/cat";
    o.stdin_data = patterned(size);
    o.timeout = 60s;
    const auto r = run_ok(o);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.stdout_data.size(), size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(r.stdout_data == *o.stdin_data);
  }
}

// Writing to a child that stopped reading must give EPIPE, not kill us, and
// leave this thread's signal state as it was.
TEST(SpawnRun, ChildIgnoringStdinDoesNotRaiseSigpipe) {
  sigset_t mask_before, mask_after, pending;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_before), 0);
  // The first script closes its input but lives on for a moment; the second is gone at once.
  for (const char* script : {"exec 0<&-; sleep 0.2", "exit 0"}) {
    SCOPED_TRACE(script);
    auto o = shell(script);
    // Four MiB do not fit into the pipe, so the writer is bound to meet the closed end. Input left
    // unread is not a failure of the run.
    o.stdin_data = std::string(4 * kMiB, 'x');
    const auto r = run_ok(o);
    EXPECT_TRUE(r.success());
  }
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &mask_after), 0);
  EXPECT_EQ(sigismember(&mask_after, SIGPIPE), sigismember(&mask_before, SIGPIPE));
  // A SIGPIPE that was blocked but never consumed would still be pending here and would strike as
  // soon as somebody unblocked it.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(SpawnRun, TimeOutKillsAndReapsTheProcessGroup) {
  struct Case {
    const char* name;
    const char* script;  // writes its pid to "pid", a background child's to "bg"
    bool capture;
    bool child_killed;  // false: the child exited itself, the grandchild held the pipes
  };
  // `exec` keeps the shell's pid, so the pid written is that of the sleep. A background sleep
  // inherits the output pipes, so killing the direct child alone would leave them open. In the
  // last case the shell has long exited with 0, yet the run lasts until the time-out; the status
  // stays 0, and timed_out is what makes success() false.
  const Case cases[] = {
      {"piped", "echo $$ > pid; exec sleep 300", true, true},
      {"no pipes", "echo $$ > pid; exec sleep 300", false, true},
      {"grandchild", "sleep 300 & echo $! > bg; echo $$ > pid; sleep 300", true, true},
      {"exited, grandchild holds pipes", "sleep 300 & echo $! > bg; echo $$ > pid; exit 0", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto o = shell(c.script);
    o.cwd = dir.path();
    o.capture_stdout = o.capture_stderr = c.capture;
    // Room for the shell to start and write its pid on a loaded machine.
    o.timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_ok(o);
    // Back at the time-out, long before the sleeps would end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 120s);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.success());
    if (c.child_killed) {
      EXPECT_TRUE(r.signaled);
      EXPECT_EQ(r.term_signal, SIGKILL);
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_FALSE(r.signaled);
    }
    const int pid = dir.read_pid("pid");
    ASSERT_GT(pid, 0);
    // No entry at all is required here: a zombie would still show state Z, meaning that nobody
    // waited for it.
    EXPECT_EQ(proc_state(pid), std::nullopt) << "child not reaped";
    if (std::filesystem::exists(dir.path() / "bg")) {
      const int bg = dir.read_pid("bg");
      ASSERT_GT(bg, 0);
      EXPECT_TRUE(eventually_dead(bg)) << "grandchild survived";
    }
  }
}

// A program or folder that cannot be used must surface as an error of the start itself, not as a
// child with an odd exit code. Both entry points have to give the same text.
TEST(SpawnRun, StartFailuresAreOsErrors) {
  struct Case {
    const char* name;
    const char* program;
    bool search_path;
    const char* cwd;
  };
  const Case cases[] = {
      {"absolute path", "/nonexistent/zl-no-such-program", false, nullptr},
      {"PATH lookup", "zl-no-such-program", true, nullptr},
      {"missing cwd", "/bin/true", false, "/nonexistent/zl-no-such-dir"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o;
    o.program = c.program;
    o.search_path = c.search_path;
    if (c.cwd) o.cwd = c.cwd;
    const auto r = run_process(o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
    const auto child = ChildProcess::start(o);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
  }
}

TEST(SpawnRun, SearchPathFindsProgram) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "printf found"};
  o.search_path = true;
  EXPECT_EQ(run_ok(o).stdout_data, "found");
}

TEST(SpawnRun, CwdAndEnvironmentApplied) {
  TempDir dir;
  ASSERT_EQ(::setenv("ZL_SPAWN_GONE", "inherited", 1), 0);
  ASSERT_EQ(::setenv("ZL_SPAWN_KEPT", "inherited", 1), 0);
  // `${ZL_SPAWN_GONE-unset}` prints `unset` only if the variable does not exist; an empty one
  // would print nothing. The count of HOME lines shows whether the entry was replaced or merely
  // added a second time.
  auto o = shell(
      "pwd -P; printf '%s|%s|%s|%s\\n' \"$ZL_SPAWN_NEW\" \"$HOME\" \"${ZL_SPAWN_GONE-unset}\" "
      "\"$ZL_SPAWN_KEPT\";"
      "env | grep -c '^HOME='");
  o.cwd = dir.path();
  // Entries are applied over the inherited environment. A later entry for the same name wins, the
  // name ends at the first `=`, so the value `a b=c` stays whole, and a name without `=` removes
  // the variable.
  o.env = {"ZL_SPAWN_NEW=first", "HOME=/zl/home", "ZL_SPAWN_NEW=a b=c", "ZL_SPAWN_GONE"};
  const auto r = run_ok(o);
  ::unsetenv("ZL_SPAWN_GONE");
  ::unsetenv("ZL_SPAWN_KEPT");
  EXPECT_TRUE(r.success()) << r.stderr_data;
  // `pwd -P` resolves links, so the expected path has to be made canonical too.
  EXPECT_EQ(r.stdout_data,
            std::filesystem::canonical(dir.path()).string() + "\na b=c|/zl/home|unset|inherited\n1\n");
}

TEST(SpawnFds, OurPipeEndsAreCloseOnExec) {
  SpawnOptions o;
  o.program = "/bin/cat";
  o.pipe_stdin = true;
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child.has_value()) << child.error();
  for (const int fd : {child->stdin_fd(), child->stdout_fd(), child->stderr_fd()}) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  // cat runs until its input ends; waiting with our end still open would never return.
  child->close_stdin();
  EXPECT_TRUE(child->wait().exit_code == 0);
}

// Even a descriptor someone else opened without O_CLOEXEC stays out.
TEST(SpawnFds, ChildGetsOnlyStdio) {
  // This descriptor would survive exec by itself, so the launcher has to keep it out; the pipe
  // below is marked close-on-exec.
  const int plain = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);

  SpawnOptions o;
  o.program = "/bin/ls";
  o.args = {"-l", "/proc/self/fd"};
  o.env = {"LC_ALL=C"};
  o.stdin_data = "";
  const auto r = run_ok(o);
  EXPECT_TRUE(r.success()) << r.stderr_data;
  expect_only_stdio(r.stdout_data);

  ::close(plain);
  ::close(held[0]);
  ::close(held[1]);
}

// Each child is spawned while the other's pipes are open in this process.
TEST(SpawnFds, ConcurrentChildrenDoNotInheritEachOthersPipes) {
  // Neither worker goes on until both children have been started. Each shell then sits in `read
  // line` until it gets its line, so both sets of pipes exist together before any listing is made.
  std::latch both_started(2);
  std::string listings[2];
  auto worker = [&](std::string& listing) {
    auto o = shell("read line; exec ls -l /proc/self/fd");
    o.env = {"LC_ALL=C"};
    o.pipe_stdin = true;
    auto child = ChildProcess::start(o);
    // Comes before the check for a failed start, since a worker that returned without arriving
    // would leave the other one waiting forever.
    both_started.arrive_and_wait();
    if (!child) return;
    (void)!::write(child->stdin_fd(), "go\n", 3);
    child->close_stdin();
    char buf[4096];
    ssize_t n;
    // Reads until the child closes its output, so the listing is complete before the wait.
    while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0)
      listing.append(buf, static_cast<std::size_t>(n));
    child->wait();
  };
  std::thread a(worker, std::ref(listings[0]));
  std::thread b(worker, std::ref(listings[1]));
  a.join();
  b.join();
  for (const auto& listing : listings) expect_only_stdio(listing);
  const auto fds_a = parse_fd_listing(listings[0]);
  const auto fds_b = parse_fd_listing(listings[1]);
  ASSERT_TRUE(fds_a.contains(0) && fds_b.contains(0));
  EXPECT_THAT(fds_a.at(0), StartsWith("pipe:"));
  // The link target of a pipe carries its inode number, so different targets mean different pipes.
  EXPECT_NE(fds_a.at(0), fds_b.at(0));
}

TEST(SpawnChild, WaitTryWaitAndMove) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  o.capture_stdout = o.capture_stderr = false;
  auto started = ChildProcess::start(o);
  ASSERT_TRUE(started.has_value()) << started.error();
  ChildProcess a = std::move(*started);
  // Without capture or piped input there is nothing to hold, and the accessors answer -1.
  EXPECT_EQ(a.stdin_fd(), -1);
  EXPECT_EQ(a.stdout_fd(), -1);
  EXPECT_EQ(a.stderr_fd(), -1);
  SpawnOutput out;
  EXPECT_FALSE(a.try_wait(out));

  ChildProcess b(std::move(a));
  // The moved-from object gives up the pid, so its destruction cannot kill or collect the child
  // that `b` now owns.
  EXPECT_EQ(a.pid(), -1);
  EXPECT_GT(b.pid(), 0);
  b.kill();
  out = b.wait();
  EXPECT_TRUE(out.signaled);
  EXPECT_EQ(out.term_signal, SIGKILL);
  EXPECT_EQ(proc_state(b.pid()), std::nullopt);
  // Later calls answer the recorded status.
  SpawnOutput again;
  EXPECT_TRUE(b.try_wait(again));
  EXPECT_EQ(again.term_signal, SIGKILL);
  EXPECT_EQ(b.wait().term_signal, SIGKILL);
}

// Waiting leaves the pipe open and its data in place. This suits output that fits into the pipe; a
// child with more to write would block, as nobody reads meanwhile.
TEST(SpawnChild, OutputReadableAfterWait) {
  auto started = ChildProcess::start(shell("printf done"));
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(started->wait().exit_code, 0);
  char buf[16];
  const ssize_t n = ::read(started->stdout_fd(), buf, sizeof buf);
  // A failed read returns -1; clamping it to 0 gives a plain mismatch instead of a huge string
  // length.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "done");
}

TEST(SpawnChild, DestructionKillsAndReapsGroup) {
  TempDir dir;
  // The final `wait` keeps the shell alive beside its background child, so both are running when
  // the object is destroyed.
  auto o = shell("sleep 30 & echo $! > bg; echo $$ > pid; wait");
  o.cwd = dir.path();
  int pid = -1;
  {
    auto child = ChildProcess::start(o);
    ASSERT_TRUE(child.has_value()) << child.error();
    pid = child->pid();
    // Waits up to 1000 × 5 ms, about five seconds. The script writes `bg` first, so once `pid`
    // exists the other file is complete.
    for (int i = 0; i < 1000 && !std::filesystem::exists(dir.path() / "pid"); ++i)
      std::this_thread::sleep_for(5ms);
  }
  // Destruction waits for the direct child, so this can be checked at once; the grandchild is
  // collected by someone else and needs polling.
  EXPECT_EQ(proc_state(pid), std::nullopt);
  EXPECT_TRUE(eventually_dead(dir.read_pid("bg")));

  // Move-assigning over a running child disposes of the old one.
  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto first = ChildProcess::start(sleeper);
  auto second = ChildProcess::start(sleeper);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // Both pids are noted now because the move changes what the objects report.
  const int first_pid = first->pid();
  const int second_pid = second->pid();
  *first = std::move(*second);
  EXPECT_EQ(proc_state(first_pid), std::nullopt);
  EXPECT_EQ(first->pid(), second_pid);
}

// Does nothing, but has to be a real handler: an ignored signal would not interrupt any call.
extern "C" void ignore_alarm(int) {}

// A signal handler without SA_RESTART interrupts every blocking call we make.
TEST(SpawnRun, SurvivesInterruptedSystemCalls) {
  struct sigaction action {};
  struct sigaction previous {};
  action.sa_handler = ignore_alarm;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  // Fires first after 1000 microseconds and then every millisecond. Forked children do not inherit
  // the timer, so only this process is disturbed.
  itimerval every_ms{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  // Three runs cover the different places to block: moving data through pipes, waiting without a
  // limit, and waiting with a deadline.
  SpawnOptions cat;
  cat.program = "/bin/cat";
  cat.stdin_data = patterned(kMiB);
  cat.timeout = 60s;
  const auto echoed = run_ok(cat);

  SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"0.3"};
  sleeper.capture_stdout = sleeper.capture_stderr = false;
  const auto blocking_wait = run_ok(sleeper);
  sleeper.timeout = 60s;
  const auto deadline_wait = run_ok(sleeper);

  // The timer stops before the old handler returns, as the default action of SIGALRM would end the
  // process. For the same reason the handler was installed before the timer started.
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_TRUE(echoed.success());
  EXPECT_TRUE(echoed.stdout_data == *cat.stdin_data);
  EXPECT_TRUE(blocking_wait.success());
  EXPECT_TRUE(deadline_wait.success());
}

}  // namespace
}  // namespace zl
