// cmd.exe stand-in for the two command texts the application gives it after
// /C, split by the C runtime rules (no shell, no variables, no redirection):
//   "<tool beside this cmd.exe>" <args>   runs the tool, answers its exit code
//   start "<title>" "<program>" <args>   starts the program detached, answers 0
// A command text with & | < > or ^ outside quotes is refused.
#include <limits.h>
#include <spawn.h>
#include <stdlib.h>

#include "standin.h"

extern char** environ;

namespace {

using namespace zl::standin;

struct Token {
  std::string text;
  bool quoted = false;
};

int refuse(std::string_view message) {
  print_err(message);
  print_err("\n");
  return 1;
}

// Splits like the Microsoft C runtime: blanks separate, double quotes group,
// backslashes escape a quote only when they stand right before one.
std::optional<std::vector<Token>> split(std::string_view text, std::string& problem) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    Token t;
    bool in_quotes = false;
    while (i < text.size()) {
      const char c = text[i];
      if (!in_quotes && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t n = 0;
        while (i < text.size() && text[i] == '\\') {
          ++n;
          ++i;
        }
        if (i < text.size() && text[i] == '"') {
          t.text.append(n / 2, '\\');
          if (n % 2 == 1) {
            t.text.push_back('"');
            ++i;
          }
        } else {
          t.text.append(n, '\\');
        }
        continue;
      }
      if (c == '"') {
        t.quoted = true;
        if (in_quotes && i + 1 < text.size() && text[i + 1] == '"') {
          t.text.push_back('"');
          i += 2;
          continue;
        }
        in_quotes = !in_quotes;
        ++i;
        continue;
      }
      if (!in_quotes && (c == '&' || c == '|' || c == '<' || c == '>' || c == '^')) {
        problem = std::string("this cmd.exe runs one program: '") + c + "' outside quotes is not supported.";
        return std::nullopt;
      }
      t.text.push_back(c);
      ++i;
    }
    tokens.push_back(std::move(t));
  }
  return tokens;
}

std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::vector<char*> argv_of(std::vector<Token>& tokens, size_t from) {
  std::vector<char*> argv;
  for (size_t i = from; i < tokens.size(); ++i) argv.push_back(tokens[i].text.data());
  argv.push_back(nullptr);
  return argv;
}

int spawn_failed(const std::string& program, int rc) {
  return refuse("'" + program + "' could not be started: " + errno_text(rc));
}

// start: a new session, so the program outlives us and our caller's group.
int run_start(std::vector<Token>& tokens) {
  size_t at = 1;
  if (at < tokens.size() && tokens[at].quoted) ++at;  // the window title
  if (at >= tokens.size()) return refuse("start needs a program.");
  const std::string& program = tokens[at].text;
  if (program.empty() || program[0] != '/') return refuse("start needs the program's absolute path here.");
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  auto argv = argv_of(tokens, at);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return spawn_failed(program, rc);
  return 0;
}

// A tool beside this cmd.exe, in our process group so a caller's time-out
// ends both.
int run_tool(std::vector<Token>& tokens) {
  const std::string& program = tokens[0].text;
  const std::string self = real_path("/proc/self/exe");
  const std::string target = real_path(program);
  if (program.empty() || program[0] != '/' || target.empty() || folder_of(target) != folder_of(self)) {
    return refuse("'" + program + "' is not a tool beside this cmd.exe; nothing else is run here.");
  }
  auto argv = argv_of(tokens, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return spawn_failed(program, rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return refuse("lost the child: " + errno_text(errno));
  }
  return exit_status_of(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !ascii_iequals(argv[1], "/C"))
    return refuse("this cmd.exe only runs: cmd.exe /C <command>");
  // cmd.exe reads the rest of its command line as one text.
  std::string command = argv[2];
  for (int i = 3; i < argc; ++i) command.append(" ").append(argv[i]);
  std::string problem;
  auto tokens = split(command, problem);
  if (!tokens) return refuse(problem);
  if (tokens->empty()) return refuse("no command given after /C.");
  if (!(*tokens)[0].quoted && ascii_iequals((*tokens)[0].text, "start")) return run_start(*tokens);
  return run_tool(*tokens);
}
