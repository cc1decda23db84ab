// Child processes: one utility for the whole back end. Always an argv vector
// (no shell), every descriptor of ours close-on-exec, both output pipes
// drained together so a chatty child never blocks, optional time-out after
// which the child is killed and reaped.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace zl {

struct SpawnOptions {
  // Absolute path, or a name looked up in PATH when search_path (our own
  // PATH, not one set through env). A relative path is taken after the chdir.
  std::filesystem::path program;
  std::vector<std::string> args;  // argv[1..]; argv[0] is the program
  std::optional<std::filesystem::path> cwd;
  // Extra or replaced environment entries ("NAME=value"); a bare "NAME"
  // removes the variable; the rest is inherited. Later entries win.
  std::vector<std::string> env;
  // run_process writes it to the child's stdin, then closes it; none:
  // /dev/null. ChildProcess::start only opens the pipe, it writes nothing.
  std::optional<std::string> stdin_data;
  bool pipe_stdin = false;     // ChildProcess::start: a stdin pipe even without stdin_data
  bool capture_stdout = true;  // false: child's stdout goes to /dev/null
  bool capture_stderr = true;
  bool search_path = false;
  // run_process only. When it passes the child's whole process group is
  // killed. Without it, a descendant that keeps our pipes open keeps
  // run_process waiting.
  std::optional<std::chrono::milliseconds> timeout;
};

struct SpawnOutput {
  int exit_code = -1;  // valid when !signaled
  bool signaled = false;
  int term_signal = 0;
  // The time-out passed and we killed the process group. The status fields
  // still say what happened to the child (it may have exited on its own while
  // a descendant held the output open); output may be cut short.
  bool timed_out = false;
  std::string stdout_data;
  std::string stderr_data;
  bool success() const { return !signaled && !timed_out && exit_code == 0; }
};

// Runs the program to completion, draining stdout and stderr together.
// Fails only when the child cannot be started (text "<message> (os error N)",
// e.g. a missing program or cwd).
Result<SpawnOutput> run_process(const SpawnOptions& options);

// A running child owned by the caller: killed and reaped on destruction
// unless already waited for. The child leads its own process group, so
// kill() and the destructor take its descendants down too. Not thread-safe.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts the child with pipes as the options ask; the caller reads/writes
  // the descriptors below (each O_CLOEXEC on our side) and must wait().
  static Result<ChildProcess> start(const SpawnOptions& options);

  int pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }    // -1 when not piped
  int stdout_fd() const { return stdout_fd_; }  // -1 when not captured
  int stderr_fd() const { return stderr_fd_; }

  void close_stdin();
  // Sends SIGKILL to the child's process group (no-op once reaped).
  void kill();
  // Reaps the child (blocking); answers the wait status fields of
  // SpawnOutput, again on later calls. The descriptors stay open so any
  // output still buffered in the pipes can be read.
  SpawnOutput wait();
  // Non-blocking check; true once the child has been reaped, and then `out`
  // gets the wait status fields.
  bool try_wait(SpawnOutput& out);

 private:
  friend Result<SpawnOutput> run_process(const SpawnOptions& options);
  void reset_fds();
  void record_status(int status);
  void fill_status(SpawnOutput& out) const;
  int pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = true;
  int exit_code_ = -1;
  bool signaled_ = false;
  int term_signal_ = 0;
};

}  // namespace zl
