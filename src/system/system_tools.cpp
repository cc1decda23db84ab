/*
 * Locates command-line tools under a system root, runs them with a time limit and turns their
 * results into exit codes and text. Captured, waited and cmd.exe runs go through one spawn helper
 * and one exit-code mapping; run_powershell builds on the captured run, while a detached start
 * bypasses both because nobody waits for its result. The environment is read again on each path
 * lookup, so a changed root applies from the next call. Decoding is a separate step: callers pass
 * captured bytes to it when they need a message.
 */
#include "system/system_tools.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "common/text.h"
#include "shell/context.h"
#include "system/install_paths.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

const char* env_or_null(const char* name) { return std::getenv(name); }

std::uint32_t exit_code_of(const SpawnOutput& out) {
  // Tested first, because a run stopped at its limit may also count as ended by a signal. Signal 9
  // alone gives 128 + 9 = 137; 258 lies above any Linux exit status (at most 255), so a time-out
  // stays distinct.
  if (out.timed_out) return TOOL_TIMED_OUT_EXIT_CODE;
  if (out.signaled) return 128u + static_cast<std::uint32_t>(out.term_signal);
  return static_cast<std::uint32_t>(out.exit_code);
}

Result<SpawnOutput> run_tool(const fs::path& program, const std::vector<std::string>& args,
                             const fs::path& cwd, bool capture, std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = cwd;
  options.capture_stdout = capture;
  options.capture_stderr = capture;
  options.timeout = timeout;
  return run_process(options);
}

// The charset of the user's locale, as the environment sets it; the
// process itself may still run in the C locale.
std::string locale_charset() {
  // A separate locale object leaves the process's own locale unchanged. It is null when the
  // environment names a locale that is not installed; the empty name then makes
  // decode_command_output_in skip the conversion.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (loc == static_cast<locale_t>(nullptr)) return {};
  // Copied before freelocale, since the returned text may belong to the locale object.
  std::string name = ::nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  return name;
}

// UTF-8, or plain ASCII (the C locale: no charset chosen), which UTF-8
// decoding covers.
bool decodes_as_utf8(const std::string& charset) {
  const std::string upper = ascii_upper(charset);
  return upper == "UTF-8" || upper == "UTF8" || upper == "ANSI_X3.4-1968" || upper == "ASCII";
}

// Converts bytes from charset to UTF-8, each undecodable byte becoming
// U+FFFD. Empty when the charset is unknown.
std::optional<std::string> convert_to_utf8(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  // iconv_open signals failure with -1, not null, so this test must come before the owner takes
  // the handle.
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::unique_ptr<void, int (*)(iconv_t)> owner(cd, &::iconv_close);
  std::string out;
  // iconv wants a non-const pointer that it can advance, hence the copy.
  std::string in(bytes);
  char* src = in.data();
  size_t left = in.size();
  char buf[4096];
  // Each round empties buf into out, then looks at the result. A full buffer (E2BIG) just goes
  // round again, as src and left have already moved: 5000 ASCII bytes take two rounds, 4096 and
  // 904.
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    const size_t rc = ::iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // EILSEQ or a truncated sequence at the end: replace one byte, go on.
    out.append("\xEF\xBF\xBD");
    // iconv stops at the bad byte, so without this step the loop would never end. Bytes 41 FF 42,
    // where FF starts no character, become "A", U+FFFD, "B". The call below resets the converter
    // so that the next byte starts afresh.
    ++src;
    --left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Some converters hold back a last character until they see what follows; a call without input
  // makes them release it.
  char* dst = buf;
  size_t room = sizeof buf;
  ::iconv(cd, nullptr, nullptr, &dst, &room);
  out.append(buf, static_cast<size_t>(dst - buf));
  return out;
}

}  // namespace

fs::path system_root_dir() {
  if (const char* v = env_or_null("SystemRoot")) return simplify_verbatim_path(fs::path(v));
  if (const char* v = env_or_null("WINDIR")) return simplify_verbatim_path(fs::path(v));
  // The stand-ins ship beside the executable. Without that folder the tools
  // resolve to a relative path and simply fail to start.
  auto package = resolve_package_dir();
  return simplify_verbatim_path(package ? *package / "resources" : fs::path("resources"));
}

// With SystemRoot=/opt/r this gives /opt/r/system32/icacls.exe. The file is not looked for here,
// so a missing tool shows up when the start fails.
fs::path icacls_path() { return system_root_dir() / SYSTEM32_DIR_NAME / "icacls.exe"; }
fs::path schtasks_path() { return system_root_dir() / SYSTEM32_DIR_NAME / "schtasks.exe"; }
fs::path cmd_path() { return system_root_dir() / SYSTEM32_DIR_NAME / "cmd.exe"; }
fs::path powershell_path() {
  return system_root_dir() / SYSTEM32_DIR_NAME / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

fs::path user_temp_dir() {
  if (auto dir = private_temp_dir()) return *dir;
  std::error_code ec;
  fs::path shared = fs::temp_directory_path(ec);
  // The error_code form does not throw, so callers get a folder even when the configured one is
  // unusable.
  return ec ? fs::path("/tmp") : shared;
}

Result<fs::path> roaming_app_data_dir() {
  // Only absolute bases count, as the XDG rules say.
  const char* xdg = env_or_null("XDG_CONFIG_HOME");
  // An empty or relative value falls through to HOME: "conf" with HOME=/home/u gives the folder
  // under /home/u/.config.
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / APP_IDENTIFIER;
  const char* home = env_or_null("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".config" / APP_IDENTIFIER;
  return fail("no application data folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
}

Result<CapturedRun> run_captured(const fs::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  auto out = run_tool(program, args, user_temp_dir(), true, timeout);
  if (!out) return fail(out.error());
  CapturedRun run;
  run.exit_code = exit_code_of(*out);
  run.timed_out = out->timed_out;
  run.stdout_data = std::move(out->stdout_data);
  run.stderr_data = std::move(out->stderr_data);
  // A time-out is a successful result here: the output gathered so far is kept, and the note
  // starts on its own line. The seconds are cut, so a limit of 1500 ms reads as 1 s.
  if (run.timed_out) {
    if (!run.stderr_data.empty() && run.stderr_data.back() != '\n') run.stderr_data.push_back('\n');
    run.stderr_data += fmt::format("{} did not finish within {} s and was stopped", program.string(),
                                   std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
  }
  return run;
}

Result<std::uint32_t> run_waited(const fs::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout) {
  auto out = run_tool(program, args, user_temp_dir(), false, timeout);
  if (!out) return fail(out.error());
  // A time-out is visible to the caller just as TOOL_TIMED_OUT_EXIT_CODE.
  return exit_code_of(*out);
}

Status start_detached(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd) {
  SpawnOptions options;
  options.program = program;
  options.args = args;
  options.cwd = cwd;
  options.capture_stdout = false;
  options.capture_stderr = false;
  auto started = ChildProcess::start(options);
  if (!started) return fail(started.error());
  // A ChildProcess kills its child when destroyed; this one is only reaped.
  auto* child = new ChildProcess(std::move(*started));
  try {
    std::thread([child] {
      // The thread owns the object. Deleting it after wait() means that its destructor has no
      // running child left to kill.
      child->wait();
      delete child;
    }).detach();
  } catch (...) {
    // No reaper thread: leave the child be (a zombie once it ends) rather
    // than kill it.
  }
  return {};
}

std::optional<std::string> run_powershell(std::string_view script) {
  auto run = run_captured(
      powershell_path(),
      {"-NoProfile", "-NonInteractive", "-WindowStyle", "Hidden", "-Command", std::string(script)},
      POWERSHELL_TIMEOUT);
  // A failed start, a time-out (258) and a non-zero exit look the same to the caller, as does
  // blank output below.
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string text(trim_unicode_whitespace(utf8_lossy(run->stdout_data)));
  if (text.empty()) return std::nullopt;
  return text;
}

Result<std::uint32_t> run_via_cmd(const fs::path& tool, const fs::path& cwd, std::string_view argument_text) {
  // The quotes keep a tool path with blanks together, but argument_text is pasted in as it stands,
  // so the caller must have quoted it. "/a b/t.exe" with "/x 1" gives "\"/a b/t.exe\" /x 1".
  std::string command = fmt::format("\"{}\" {}", tool.string(), argument_text);
  auto out = run_tool(cmd_path(), {"/C", std::move(command)}, cwd, false, CMD_TIMEOUT);
  if (!out) return fail(out.error());
  return exit_code_of(*out);
}

std::string decode_command_output_in(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                     const std::string& charset) {
  std::string bytes;
  if (stderr_bytes.empty()) {
    bytes = stdout_bytes;
  } else {
    bytes = stderr_bytes;
    if (!stdout_bytes.empty()) {
      bytes.push_back('\n');
      bytes.append(stdout_bytes);
    }
  }
  if (bytes.empty()) return {};
  // UTF-8 is tried before the charset. Text that already holds U+FFFD is not accepted here, so
  // that the charset gets its chance.
  if (is_valid_utf8(bytes)) {
    std::string_view trimmed = trim_unicode_whitespace(bytes);
    if (!trimmed.empty() && trimmed.find("\xEF\xBF\xBD") == std::string_view::npos)
      return std::string(trimmed);
  }
  // With CP936, bytes D6 D0 are not valid UTF-8 and convert to 中. An unknown charset yields
  // nothing and falls to the lossy decoding below.
  if (!charset.empty() && !decodes_as_utf8(charset)) {
    if (auto converted = convert_to_utf8(bytes, charset)) {
      return std::string(trim_unicode_whitespace(utf8_lossy(*converted)));
    }
  }
  return std::string(trim_unicode_whitespace(utf8_lossy(bytes)));
}

std::string decode_command_output(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  return decode_command_output_in(stdout_bytes, stderr_bytes, locale_charset());
}

fs::path simplify_verbatim_path(const fs::path& path) {
  const std::string text = utf8_lossy(path.native());
  constexpr std::string_view UNC_PREFIX = R"(\\?\UNC\)";
  constexpr std::string_view PLAIN_PREFIX = R"(\\?\)";
  // The longer prefix must be tested first, since it also begins with the plain one: \\?\UNC\srv\s
  // would otherwise become UNC\srv\s.
  if (text.starts_with(UNC_PREFIX)) return fs::path(R"(\\)" + text.substr(UNC_PREFIX.size()));
  if (text.starts_with(PLAIN_PREFIX)) return fs::path(text.substr(PLAIN_PREFIX.size()));
  // Returns the path itself rather than text, so bytes that are not UTF-8 survive.
  return path;
}

}  // namespace zl
