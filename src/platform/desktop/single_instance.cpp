/*
 * Lets one process per lock file act as primary and hands later starts over to it. acquire() tries
 * a non-blocking flock: the winner binds a Unix socket and leaves a detached thread in serve(),
 * while a loser sends its arguments as JSON through send_message() and gets no instance object.
 * The lock alone decides the role; the socket only carries messages, so it may lag behind the lock
 * for a moment. Each connection holds one message, which ends when the sender closes it.
 */
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fs.h"
#include "common/json.h"
#include "common/logger.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr size_t MAX_MESSAGE = 1 << 20;

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // On Linux sun_path has 108 bytes: a path of 107 fits, one of 108 does not, because the last
  // byte must stay zero from the memset as the terminator.
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

Status send_message(const fs::path& socket_path, const SecondInstanceMessage& msg) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(last_os_error_text());
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(os_error_text(ENAMETOOLONG));
  // The primary may still be setting up its socket: try for a moment.
  for (int attempt = 0;; ++attempt) {
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    // Gives up after 51 connects with 50 waits of 20 ms between them, about one second in all.
    if (attempt >= 50) return fail(last_os_error_text());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Json j = Json::object();
  j["argv"] = msg.argv;
  j["cwd"] = utf8_lossy(msg.cwd);
  if (std::string token = checked_activation_token(msg.activation_token); !token.empty())
    j["activationToken"] = token;
  return write_fd_all(fd.get(), to_json_text(j));
}

void serve(int listen_fd, SingleInstance::Callback callback) {
  for (;;) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // socket closed
    }
    UniqueFd conn(c);
    // Only our own user may hand over a start.
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials at connect, so the peer cannot choose the uid it shows.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    std::string data;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      // Tested after the append, so data ends at most 4096 bytes over the limit.
      if (data.size() > MAX_MESSAGE) break;
    }
    auto parsed = parse_json(data);
    if (!parsed || !parsed->is_object()) continue;
    SecondInstanceMessage msg;
    try {
      for (const auto& a : parsed->value("argv", Json::array()))
        if (a.is_string()) msg.argv.push_back(a.get<std::string>());
      msg.cwd = parsed->value("cwd", std::string());
      if (auto t = parsed->find("activationToken"); t != parsed->end() && t->is_string())
        msg.activation_token = checked_activation_token(t->get<std::string>());
    } catch (...) {
      continue;
    }
    try {
      callback(std::move(msg));
    } catch (...) {
    }
  }
}

// Creates the folder and any missing parents, each private to the user.
Status ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that exists keeps the mode it has; 0700 goes only to those made here. With just /a
  // present, /a/b/c makes /a/b first, then /a/b/c.
  if (fs::is_directory(dir, ec)) return {};
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir)
    if (auto made = ensure_private_dir(parent); !made) return made;
  // EEXIST is accepted because another start may make the folder between the check above and this
  // call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_error_text());
  return {};
}

}  // namespace

std::string checked_activation_token(std::string_view token) {
  if (token.empty() || token.size() > MAX_ACTIVATION_TOKEN) return {};
  // Bytes from 0x80 up fail too: as a signed char they are negative and below 0x21, as an unsigned
  // one they are above 0x7e.
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return {};
  return std::string(token);
}

std::string activation_token_from_env() {
  // A value that fails the check counts as absent, so the second variable still gets its turn.
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"})
    if (const char* value = std::getenv(name))
      if (std::string token = checked_activation_token(value); !token.empty()) return token;
  return {};
}

Result<fs::path> SingleInstance::default_dir() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    struct stat st {};
    if (::stat(rt, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) return fs::path(rt);
  }
  return private_temp_dir();
}

Result<std::pair<SingleInstance::Role, std::unique_ptr<SingleInstance>>> SingleInstance::acquire(
    const fs::path& dir, const std::string& identifier, const SecondInstanceMessage& self,
    Callback callback) {
  const fs::path lock_path = dir / (identifier + ".lock");
  const fs::path socket_path = dir / (identifier + ".sock");
  if (auto made = ensure_private_dir(dir); !made) return fail(made.error());
  // Without O_CLOEXEC a program started from here would inherit the descriptor and could keep the
  // lock after this process has ended.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(last_os_error_text());
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(last_os_error_text());
    if (auto sent = send_message(socket_path, self); !sent) return fail(sent.error());
    return std::pair{Role::Secondary, std::unique_ptr<SingleInstance>()};
  }
  // We hold the lock: any socket file left is stale.
  ::unlink(socket_path.c_str());
  UniqueFd listen_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listen_fd) return fail(last_os_error_text());
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return fail(os_error_text(ENAMETOOLONG));
  // bind() creates the socket file under the umask, so 077 leaves it to the owner alone. The umask
  // belongs to the whole process and is put back at once.
  mode_t old = ::umask(077);
  int rc = ::bind(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(listen_fd.get(), 8) != 0) return fail(last_os_error_text());
  std::unique_ptr<SingleInstance> self_ptr(new SingleInstance());
  self_ptr->lock_fd_ = lock.release();
  self_ptr->listen_fd_ = listen_fd.release();
  self_ptr->socket_path_ = socket_path;
  int fd = self_ptr->listen_fd_;
  // The thread holds only the descriptor number and its own callback, not the object, so the
  // object may go first. Nothing joins it: what the callback refers to must outlive the object.
  std::thread([fd, callback = std::move(callback)] {
    try {
      serve(fd, callback);
    } catch (...) {
      log_error("lumoracontrolhmi_lib", "single-instance listener failed");
    }
  }).detach();
  return std::pair{Role::Primary, std::move(self_ptr)};
}

SingleInstance::~SingleInstance() {
  if (listen_fd_ >= 0) {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::unlink(socket_path_.c_str());
    // The listener thread may still use the descriptor; it is closed at exit.
  }
  // Released last: were the lock free before the unlink, a new primary could bind its socket and
  // have it removed here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace zl
