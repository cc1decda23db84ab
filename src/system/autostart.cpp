/*
 * Turns start at logon on and off by running schtasks, and falls back to running it through cmd
 * when the direct run gives no result. Enabling works out who the task is for, builds an XML
 * definition, writes it as UTF-16 to a private temporary file, deletes an existing task, registers
 * the new one and reads back the account it runs as. That account is checked against the system
 * account both before registration and after it, and a task found under it afterwards is deleted
 * again. Queries also look at the autostart entry on disk, so a task can be found even when
 * schtasks reports none. Nothing is cached here: each call asks the environment, schtasks and the
 * disk anew.
 */
#include "system/autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/logger.h"
#include "common/text.h"
#include "system/registry_store.h"
#include "system/system_tools.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view TARGET = LOG_TARGET_AUTOSTART;

// An environment variable that is set and is valid text.
std::optional<std::string> env_text(const char* name) {
  // Text that is not valid UTF-8 counts as unset, so callers take their fallback instead of
  // carrying broken bytes into the XML.
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The user of the process's security context, as GetUserNameW gives it.
std::optional<std::string> process_user_name() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system names no limit; 16384 bytes are used then. The strings pw
  // points to live in this buffer, so the name is copied out before it goes away.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both have to be
  // tested.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  if (found->pw_name == nullptr || !is_valid_utf8(found->pw_name)) return std::nullopt;
  return std::string(found->pw_name);
}

// The variable wins whenever it is set: if it is blank or not valid UTF-8 the answer is empty, and
// the host name is not tried. An empty answer is also how a failed host name lookup reads.
std::string computer_name() {
  if (const char* v = std::getenv("COMPUTERNAME")) {
    return is_valid_utf8(v) ? std::string(trim_unicode_whitespace(v)) : std::string();
  }
  // The array starts zeroed and gethostname is given one byte less than its size, so the last byte
  // stays zero and a cut-off name still ends properly.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || !is_valid_utf8(host)) return {};
  return std::string(trim_unicode_whitespace(host));
}

}  // namespace

// Matches the bare name, any domain's SYSTEM, and text holding the SID S-1-5-18, ignoring ASCII
// case and outer blanks. " nt authority\system " and "PC1\System" match; "MYSYSTEM" does not,
// because the suffix test includes the backslash.
bool is_system_account(std::string_view name) {
  const std::string upper = ascii_upper(trim_unicode_whitespace(name));
  return upper == R"(NT AUTHORITY\SYSTEM)" || upper == "SYSTEM" || upper.ends_with(R"(\SYSTEM)") ||
         upper.find("S-1-5-18") != std::string::npos;
}

// One pass over the bytes, so an ampersand it has written is not escaped again. Apply it once per
// value: "&lt;" passed in comes out as "&amp;lt;". Working by byte is sound for UTF-8, since bytes
// of multi-byte characters are all 0x80 or above and cannot equal one of the five marks.
std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

AutostartIdentity autostart_identity() {
  AutostartIdentity id;
  auto env_user = env_text("USERNAME");
  if (env_user && !is_blank(*env_user) && !is_system_account(*env_user)) {
    id.user_name = *env_user;  // as read, blanks and all
  } else {
    // Reached when USERNAME is unset, invalid, blank or a system account; the user database is
    // asked next. If that names a system account too, a fixed name takes its place.
    id.user_name = process_user_name().value_or("Unknown");
    if (is_system_account(id.user_name)) id.user_name = "QZ";
  }
  const auto domain_env = env_text("USERDOMAIN");
  const std::string domain = domain_env ? std::string(trim_unicode_whitespace(*domain_env)) : std::string();
  const std::string computer = computer_name();
  // A domain equal to the computer name means a local account, and the computer's own spelling is
  // used. For user alice on PC1, USERDOMAIN "pc1" gives "PC1\alice" and "CORP" gives "CORP\alice".
  if (!domain.empty() && !ascii_iequals(domain, computer)) {
    id.user_id = domain + "\\" + id.user_name;
  } else {
    id.user_id = computer + "\\" + id.user_name;
  }
  return id;
}

std::string build_task_xml(std::string_view user_name, std::string_view user_id, std::string_view program) {
  // The first line declares UTF-16, so this text has to pass through encode_utf16le_with_bom
  // before it is written. The Principal id and the Actions Context must stay the same word, since
  // that is what ties the command to the account. An ExecutionTimeLimit of PT0S means the program
  // is not stopped for running long.
  std::vector<std::string> lines = {
      R"(<?xml version="1.0" encoding="UTF-16"?>)",
      fmt::format(R"(<Task version="1.4" xmlns="{}">)", TASK_XML_NAMESPACE),
      "  <RegistrationInfo>",
      fmt::format("    <Author>{}</Author>", escape_xml(user_name)),
      fmt::format("    <Description>{} 开机自启</Description>", AUTOSTART_TASK_NAME),
      fmt::format("    <URI>\\{}</URI>", AUTOSTART_TASK_NAME),
      "  </RegistrationInfo>",
      "  <Triggers>",
      "    <LogonTrigger>",
      "      <Enabled>true</Enabled>",
      "    </LogonTrigger>",
      "  </Triggers>",
      "  <Principals>",
      R"(    <Principal id="Author">)",
      fmt::format("      <UserId>{}</UserId>", escape_xml(user_id)),
      "      <LogonType>InteractiveToken</LogonType>",
      "      <RunLevel>HighestAvailable</RunLevel>",
      "    </Principal>",
      "  </Principals>",
      "  <Settings>",
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>",
      "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
      "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>",
      "    <AllowHardTerminate>false</AllowHardTerminate>",
      "    <StartWhenAvailable>true</StartWhenAvailable>",
      "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>",
      "    <AllowStartOnDemand>true</AllowStartOnDemand>",
      "    <Enabled>true</Enabled>",
      "    <Hidden>true</Hidden>",
      "    <RunOnlyIfIdle>false</RunOnlyIfIdle>",
      "    <WakeToRun>false</WakeToRun>",
      "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
      "    <Priority>7</Priority>",
      "    <IdleSettings>",
      "      <StopOnIdleEnd>false</StopOnIdleEnd>",
      "      <RestartOnIdle>false</RestartOnIdle>",
      "    </IdleSettings>",
      "  </Settings>",
      R"(  <Actions Context="Author">)",
      "    <Exec>",
      fmt::format("      <Command>{}</Command>", escape_xml(program)),
      "    </Exec>",
      "  </Actions>",
      "</Task>",
  };
  std::string text;
  // Breaks go between lines only, so the text does not end with one.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

// ASCII text gains a zero byte per character ("A" becomes 41 00), so the result must be handled by
// its size and not as a C string.
std::string encode_utf16le_with_bom(std::string_view utf8) {
  const std::string text = utf8_lossy(utf8);
  std::string out = "\xFF\xFE";
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>((u >> 8) & 0xFF));
  };
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<std::uint8_t>(text[i]);
    // The lead byte alone gives the length, and the following bytes are read without a bounds
    // check. This relies on utf8_lossy returning well-formed UTF-8.
    const size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
    std::uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
    i += len;
    // Code points past 0xFFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its upper
    // bits 0x3D give D83D and its lower ten bits 0x200 give DE00, written as 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

// Answers the first line that names an account, in an English or a Chinese listing. Trimming each
// line also drops the CR of a CRLF break.
std::optional<std::string> parse_run_as_account(std::string_view listing) {
  constexpr std::string_view RUN_AS_PREFIX = "Run As User:";
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = trim_unicode_whitespace(listing.substr(start, end - start));
    // For a last line without a break, end is the listing's size, so start moves one past it and
    // the loop stops.
    start = end + 1;
    // An English label settles the search even when its value is empty, and the caller then gets
    // an empty string; the Chinese labels below pass over empty values and read on.
    if (line.starts_with(RUN_AS_PREFIX))
      return std::string(trim_unicode_whitespace(line.substr(RUN_AS_PREFIX.size())));
    // Splitting at the first colon keeps any later colon inside the value.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_unicode_whitespace(line.substr(0, colon));
    const std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
    // Both words must occur, in either order and with other text around them, so wording such as
    // "作为用户运行" is matched.
    const bool contains_run_user =
        key.find("运行") != std::string_view::npos && key.find("用户") != std::string_view::npos;
    if (contains_run_user || key.find("登录身份") != std::string_view::npos) {
      if (!value.empty()) return std::string(value);
      continue;
    }
    if (key.find("运行身份") != std::string_view::npos && !value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Result<fs::path> autostart_entry_path(std::string_view task_name) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  // A relative or empty XDG_CONFIG_HOME is ignored, as the XDG rules ask. With HOME=/home/alice
  // and the task name ZEPHYRLINE the answer is /home/alice/.config/autostart/ZEPHYRLINE.desktop.
  if (xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    base = fs::path(home) / ".config";
  } else {
    return fail("no autostart folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
  }
  return base / "autostart" / (std::string(task_name) + ".desktop");
}

bool task_in_task_cache() {
  auto path = autostart_entry_path(AUTOSTART_TASK_NAME);
  if (!path) {
    log_warn(TARGET, "读取计划任务缓存注册表失败（忽略）: {}", path.error());
    return false;
  }
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) return true;
  // Saved at once, because later calls may overwrite errno before it is logged.
  const int err = errno;
  if (err == ENOENT || err == ENOTDIR) return false;  // the not-found family
  log_warn(TARGET, "读取计划任务缓存注册表失败（忽略）: {}", os_error_text(err));
  return false;
}

bool check_autostart() {
  auto run = run_captured(schtasks_path(), {"/query", "/tn", AUTOSTART_TASK_NAME}, SCHTASKS_TIMEOUT);
  // A non-zero exit alone does not prove the task absent, so the entry on disk has the last word.
  // The cmd route is tried only when the direct run gave no result at all.
  if (run) return run->exit_code == 0 || task_in_task_cache();
  log_warn(TARGET, "schtasks /query CreateProcess 失败（{}），尝试 ShellExecute", run.error());
  auto code =
      run_via_cmd(schtasks_path(), user_temp_dir(), fmt::format("/query /tn {}", AUTOSTART_TASK_NAME));
  if (code) return *code == 0 || task_in_task_cache();
  log_warn(TARGET, "schtasks /query ShellExecute 不可用: {}", code.error());
  return task_in_task_cache();
}

std::optional<std::string> query_task_run_as() {
  auto run = run_captured(schtasks_path(), {"/query", "/tn", AUTOSTART_TASK_NAME, "/fo", "LIST", "/v"},
                          SCHTASKS_TIMEOUT);
  // No task, a failed run and a listing without an account all read as none, so callers cannot
  // tell them apart.
  if (!run || run->exit_code != 0) return std::nullopt;
  return parse_run_as_account(decode_command_output(run->stdout_data, run->stderr_data));
}

void delete_autostart_task() {
  auto run = run_captured(schtasks_path(), {"/delete", "/tn", AUTOSTART_TASK_NAME, "/f"}, SCHTASKS_TIMEOUT);
  // Any exit code ends the work here; only a run without a result goes on to cmd. Failures are
  // logged and not returned.
  if (run) return;  // a missing task is no error
  log_warn(TARGET, "schtasks /delete CreateProcess 失败 ({}), 尝试 ShellExecuteExW", run.error());
  auto code =
      run_via_cmd(schtasks_path(), user_temp_dir(), fmt::format("/delete /tn {} /f", AUTOSTART_TASK_NAME));
  if (!code) {
    log_warn(TARGET, "schtasks /delete ShellExecute: {}", code.error());
  } else if (*code != 0) {
    log_warn(TARGET, "schtasks /delete ShellExecute 退出码: {}", *code);
  }
}

bool create_task_via_cmd(const std::string& xml_path) {
  // The path is quoted because this route passes one command line, where a blank would split it;
  // run_captured takes separate arguments instead.
  auto code = run_via_cmd(schtasks_path(), user_temp_dir(),
                          fmt::format("/create /tn {} /xml \"{}\" /f", AUTOSTART_TASK_NAME, xml_path));
  if (!code) {
    log_warn(TARGET, "{}", code.error());
    return false;
  }
  if (*code != 0) {
    log_warn(TARGET, "schtasks /create /xml ShellExecute 退出码: {}", *code);
    return false;
  }
  return true;
}

// The result is dropped, so a failure here does not stop enabling or disabling.
void remove_legacy_run_value() { (void)registry_delete_value(RUN_KEY_PATH, AUTOSTART_TASK_NAME); }

namespace {

// The task definition goes into our private temporary folder under a fixed
// name: a shared folder would let another user plant a link or a file there.
Result<fs::path> write_task_xml(const std::string& xml) {
  auto dir = private_temp_dir();
  if (!dir) return fail(dir.error());
  fs::path path = *dir / (std::string(AUTOSTART_TASK_NAME) + AUTOSTART_XML_SUFFIX);
  if (auto w = atomic_write_file(path, encode_utf16le_with_bom(xml), 0600); !w) return fail(w.error());
  return path;
}

// Registers the task from the written definition; an error text when
// neither schtasks nor the cmd.exe fallback did.
Status register_task(const std::string& xml_path) {
  auto run = run_captured(schtasks_path(), {"/create", "/tn", AUTOSTART_TASK_NAME, "/xml", xml_path, "/f"},
                          SCHTASKS_TIMEOUT);
  // Both kinds of failure, no result and a non-zero exit, get one try through cmd. If that fails
  // too, the error returned is from the direct run; the fallback's own is only logged.
  if (!run) {
    log_warn(TARGET, "schtasks /create /xml CreateProcess 失败 ({}), 尝试 ShellExecuteExW", run.error());
    if (create_task_via_cmd(xml_path)) return {};
    return fail(fmt::format("创建计划任务失败: {}", run.error()));
  }
  if (run->exit_code == 0) return {};
  const std::string decoded = decode_command_output(run->stdout_data, run->stderr_data);
  log_warn(TARGET, "schtasks /create /xml 退出非零: {}", decoded);
  if (create_task_via_cmd(xml_path)) return {};
  if (decoded.empty()) return fail("创建计划任务失败（schtasks 退出非零）");
  return fail(fmt::format("创建计划任务失败: {}", decoded));
}

}  // namespace

Result<bool> enable_autostart() {
  remove_legacy_run_value();
  const AutostartIdentity id = autostart_identity();

  // Everything that can reject is settled before an old task is touched, so
  // a rejected call leaves a working task in place.
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("获取程序路径失败: {}", os_error_text(ec)));
  const std::string program = utf8_lossy(exe.native());
  // Tests the joined id, so the domain part is covered as well as the name.
  if (is_system_account(id.user_id)) return fail("计划任务运行账户不能为 SYSTEM");
  auto xml_path = write_task_xml(build_task_xml(id.user_name, id.user_id, program));
  if (!xml_path) return fail(fmt::format("写入计划任务 XML 失败: {}", xml_path.error()));

  if (check_autostart()) {
    auto account = query_task_run_as();
    if (account && is_system_account(*account)) {
      log_warn(TARGET, "开机自启：计划任务 {} 以 SYSTEM 运行，将删除并重建", AUTOSTART_TASK_NAME);
    } else if (account) {
      log_info(TARGET, "开机自启：将删除旧任务并重建（运行身份: {} -> {}）", *account, id.user_id);
    }
    // Runs for every task found, even when its account could not be read.
    delete_autostart_task();
  }

  const std::string xml_text = utf8_lossy(xml_path->native());
  auto registered = register_task(xml_text);
  ::unlink(xml_path->c_str());
  if (!registered) return fail(registered.error());

  auto account = query_task_run_as();
  // An account that cannot be read back still counts as success, since registration itself has
  // succeeded.
  if (!account) {
    log_info(TARGET, "开机自启：计划任务已创建。创建者: {}，UserId: {}，程序: {}", id.user_name, id.user_id,
             program);
    return true;
  }
  // Deleting before the error return keeps a rejected call from leaving a task that runs as
  // SYSTEM.
  if (is_system_account(*account)) {
    delete_autostart_task();
    return fail("计划任务创建后仍以 SYSTEM 运行，已回滚。请用当前登录用户（非 SYSTEM）重试");
  }
  log_info(TARGET, "开机自启：计划任务已创建。创建者: {}，运行身份: {}，程序: {}", id.user_name, *account,
           program);
  return true;
}

// The false returned says nothing about the outcome: a failure of either step does not reach the
// caller.
bool disable_autostart() {
  delete_autostart_task();
  remove_legacy_run_value();
  return false;
}

}  // namespace zl
