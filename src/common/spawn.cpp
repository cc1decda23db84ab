#include "common/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

extern char** environ;

namespace zl {
namespace {

using Clock = std::chrono::steady_clock;

// How long we keep draining after killing the group on time-out; only a
// descendant that left the group can hold the pipes open that long.
constexpr std::chrono::milliseconds kKillGrace{500};
constexpr std::size_t kReadChunk = 64 * 1024;

// Linux releases the descriptor even when close() reports EINTR, so never
// retry it.
void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueFd() { close_fd(fd_); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    close_fd(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Keeps pipe ends off 0..2: if our own stdio were closed, a pipe end could
// sit on a number the child's dup2 actions overwrite before using it.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > STDERR_FILENO) return true;
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

Result<Pipe> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_error_text());
  Pipe p{UniqueFd(ends[0]), UniqueFd(ends[1])};
  if (!lift_above_stdio(p.read) || !lift_above_stdio(p.write)) return fail(last_os_error_text());
  return p;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// RAII owners for the posix_spawn C objects.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// environ with the overrides applied. The strings are borrowed: from environ
// and from `overrides`, which must outlive the result.
std::vector<char*> build_env(const std::vector<std::string>& overrides) {
  std::unordered_set<std::string_view> names;
  std::vector<char*> added;
  // Walk backwards so the last entry for a name wins.
  for (auto it = overrides.rbegin(); it != overrides.rend(); ++it) {
    if (!names.insert(env_name(*it)).second) continue;
    if (it->find('=') != std::string::npos) added.push_back(const_cast<char*>(it->c_str()));
  }
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!names.contains(env_name(*e))) env.push_back(*e);
  }
  env.insert(env.end(), added.rbegin(), added.rend());
  env.push_back(nullptr);
  return env;
}

// Blocks SIGPIPE for this thread while we write to a child's stdin, so a
// child that exits early gives EPIPE instead of killing us. The process-wide
// disposition is left alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_mask_);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr); }

  // After EPIPE: swallow the SIGPIPE our write raised, but not one that was
  // already pending for someone else.
  void consume() {
    if (was_pending_) return;
    const timespec zero{};
    while (::sigtimedwait(&pipe_set_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_set_;
  sigset_t old_mask_;
  bool was_pending_ = false;
};

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

// Reads one chunk; closes the descriptor on EOF or a hard error.
void read_some(int& fd, std::string& sink) {
  char buf[kReadChunk];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    sink.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EAGAIN) {
    close_fd(fd);
  }
}

// Writes what the pipe takes now; closes the descriptor once everything is
// written or the child stopped reading.
void write_some(int& fd, std::string_view data, std::size_t& offset, SigpipeBlock& sigpipe) {
  while (offset < data.size()) {
    const ssize_t n = ::write(fd, data.data() + offset, data.size() - offset);
    if (n > 0) {
      offset += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n < 0 && errno == EPIPE) sigpipe.consume();
    break;
  }
  close_fd(fd);
}

// A child runs at the normal priority whatever ours is, as a priority class
// is not handed down to the processes one starts; on Linux a raised priority
// (a negative nice value, a real-time policy) would be, and a busy ffmpeg at
// the application's raised priority leaves the web view's page without CPU.
// Set after posix_spawn returned, a child that ran first had already started
// threads or processes at ours. So the spawn runs on a thread of its own
// marked SCHED_RESET_ON_FORK: the kernel resets a raised priority inside the
// fork, whatever ours is set to meanwhile, and keeps a lowered one (a
// positive nice value). Only a privileged thread may clear the mark, hence a
// thread that ends with the spawn rather than the caller.
void reset_priority_in_children() {
  const int policy = ::sched_getscheduler(0);
  sched_param param{};
  if (policy >= 0 && ::sched_getparam(0, &param) == 0 &&
      ::sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &param) == 0)
    return;
  // Refused (a filter on the call): at least leave a raised nice value,
  // which needs no right.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);  // this thread's
  if (ours < 0 && errno == 0) ::setpriority(PRIO_PROCESS, 0, 0);
}

// Runs spawn (a posix_spawn call, answering its result) as above; fails only
// when no thread can be started.
Result<int> spawn_at_normal_priority(const std::function<int()>& spawn) {
  int rc = 0;
  try {
    std::thread([&] {
      reset_priority_in_children();
      rc = spawn();
    }).join();
  } catch (const std::system_error& e) {
    return fail(os_error_text(e.code()));
  }
  return rc;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_code_(other.exit_code_),
      signaled_(other.signaled_),
      term_signal_(other.term_signal_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess old(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    exit_code_ = other.exit_code_;
    signaled_ = other.signaled_;
    term_signal_ = other.term_signal_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    kill();
    wait();
  }
  reset_fds();
}

Result<ChildProcess> ChildProcess::start(const SpawnOptions& options) {
  FileActions actions;
  Pipe in, out, err;

  if (options.stdin_data || options.pipe_stdin) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    in = std::move(*p);
    ::posix_spawn_file_actions_adddup2(actions.get(), in.read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  auto route_output = [&](bool capture, Pipe& pipe, int target) -> Status {
    if (!capture) {
      ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
      return {};
    }
    auto p = make_pipe();
    if (!p) return fail(p.error());
    pipe = std::move(*p);
    ::posix_spawn_file_actions_adddup2(actions.get(), pipe.write.get(), target);
    return {};
  };
  if (auto s = route_output(options.capture_stdout, out, STDOUT_FILENO); !s) return fail(s.error());
  if (auto s = route_output(options.capture_stderr, err, STDERR_FILENO); !s) return fail(s.error());

  std::string cwd;
  if (options.cwd) {
    cwd = options.cwd->string();
    ::posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());
  }
  // Our descriptors are all close-on-exec, but a library may have opened one
  // without it, racing with this spawn; the child gets stdio and nothing else.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  // Own process group so a time-out can kill the child's descendants too;
  // default signal mask and dispositions so nothing we block or ignore leaks
  // into the program.
  SpawnAttr attr;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  ::posix_spawnattr_setflags(attr.get(),
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  ::posix_spawnattr_setpgroup(attr.get(), 0);
  ::posix_spawnattr_setsigmask(attr.get(), &empty);
  ::posix_spawnattr_setsigdefault(attr.get(), &all);

  const std::string program = options.program.string();
  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> env;
  if (!options.env.empty()) env = build_env(options.env);
  char* const* envp = options.env.empty() ? environ : env.data();

  pid_t pid = -1;
  const auto rc = spawn_at_normal_priority([&] {
    return options.search_path
               ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp)
               : ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp);
  });
  if (!rc) return fail(rc.error());
  if (*rc != 0) return fail(os_error_text(*rc));

  ChildProcess child;
  child.pid_ = pid;
  child.reaped_ = false;
  child.stdin_fd_ = in.write.release();
  child.stdout_fd_ = out.read.release();
  child.stderr_fd_ = err.read.release();
  return child;  // the child's pipe ends close here, so EOF reaches us
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

void ChildProcess::kill() {
  if (reaped_) return;
  // Until reaped, the pid (and so the group id) cannot be reused. The direct
  // kill covers a child that moved itself to another group.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

void ChildProcess::record_status(int status) {
  reaped_ = true;
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    signaled_ = true;
    term_signal_ = WTERMSIG(status);
  }
}

void ChildProcess::fill_status(SpawnOutput& out) const {
  out.exit_code = exit_code_;
  out.signaled = signaled_;
  out.term_signal = term_signal_;
}

SpawnOutput ChildProcess::wait() {
  SpawnOutput out;
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      record_status(status);
    } else {
      reaped_ = true;  // ECHILD: reaped elsewhere (SIGCHLD ignored); status unknown
    }
  }
  fill_status(out);
  return out;
}

bool ChildProcess::try_wait(SpawnOutput& out) {
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r == pid_) {
      record_status(status);
    } else {
      reaped_ = true;
    }
  }
  fill_status(out);
  return true;
}

void ChildProcess::reset_fds() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  close_fd(stderr_fd_);
}

Result<SpawnOutput> run_process(const SpawnOptions& options) {
  auto started = ChildProcess::start(options);
  if (!started) return fail(started.error());
  ChildProcess& child = *started;

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  std::optional<Clock::time_point> grace_end;  // set once we have killed

  SpawnOutput result;
  const std::string_view input =
      options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  std::size_t written = 0;
  std::optional<SigpipeBlock> sigpipe;
  if (child.stdin_fd_ >= 0) {
    sigpipe.emplace();
    set_nonblocking(child.stdin_fd_);
    if (input.empty()) child.close_stdin();
  }
  if (child.stdout_fd_ >= 0) set_nonblocking(child.stdout_fd_);
  if (child.stderr_fd_ >= 0) set_nonblocking(child.stderr_fd_);

  auto time_out = [&] {
    child.kill();
    child.close_stdin();
    result.timed_out = true;
    grace_end = Clock::now() + kKillGrace;
  };

  // Drain until every pipe is closed: EOF means the child and any descendant
  // sharing the pipes are done writing.
  while (child.stdin_fd_ >= 0 || child.stdout_fd_ >= 0 || child.stderr_fd_ >= 0) {
    const auto now = Clock::now();
    int wait_ms = -1;
    if (grace_end) {
      if (now >= *grace_end) break;  // a descendant escaped the group; give up on it
      wait_ms = poll_timeout_ms(now, *grace_end);
    } else if (deadline) {
      if (now >= *deadline) {
        time_out();
        continue;
      }
      wait_ms = poll_timeout_ms(now, *deadline);
    }

    pollfd fds[3];
    nfds_t count = 0;
    int* owners[3];
    auto add = [&](int& fd, short events) {
      if (fd < 0) return;
      fds[count] = pollfd{fd, events, 0};
      owners[count++] = &fd;
    };
    add(child.stdin_fd_, POLLOUT);
    add(child.stdout_fd_, POLLIN);
    add(child.stderr_fd_, POLLIN);

    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait on the pipes; fall through to reaping
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      int& fd = *owners[i];
      if (&fd == &child.stdin_fd_) {
        write_some(fd, input, written, *sigpipe);
      } else {
        read_some(fd, &fd == &child.stdout_fd_ ? result.stdout_data : result.stderr_data);
      }
    }
  }
  child.reset_fds();

  // The pipes are closed but the child may still run; keep to the deadline.
  if (deadline && !result.timed_out) {
    const int pidfd = open_pidfd(child.pid_);
    auto step = std::chrono::milliseconds(1);
    SpawnOutput status;
    while (!child.try_wait(status)) {
      const auto now = Clock::now();
      if (now >= *deadline) {
        time_out();
        break;
      }
      int wait_ms = poll_timeout_ms(now, *deadline);
      if (pidfd >= 0) {
        pollfd pfd{pidfd, POLLIN, 0};
        ::poll(&pfd, 1, wait_ms);  // EINTR or not, the loop re-checks
      } else {
        // No pidfd (old kernel): back off up to 20 ms between checks.
        wait_ms = std::min(wait_ms, static_cast<int>(step.count()));
        step = std::min(step * 2, std::chrono::milliseconds(20));
        ::poll(nullptr, 0, wait_ms);
      }
    }
    if (pidfd >= 0) ::close(pidfd);
  }

  const SpawnOutput status = child.wait();
  result.exit_code = status.exit_code;
  result.signaled = status.signaled;
  result.term_signal = status.term_signal;
  return result;
}

}  // namespace zl
