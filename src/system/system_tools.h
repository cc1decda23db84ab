// The system-tool runner: finds the system's command-line tools under the
// system root (never through PATH), runs them with an argument vector in the
// user's temporary folder, turns their output into text, and strips
// verbatim path prefixes.
//
// Where the tools live on Linux. The system root is "SystemRoot", else
// "WINDIR" (a variable that is set is used as it stands, even when empty),
// else the package folder's "resources" folder. Below the root, the tools
// keep their system file names in a lower-case "system32" folder:
//   <root>/system32/icacls.exe, schtasks.exe, cmd.exe
//   <root>/system32/WindowsPowerShell/v1.0/powershell.exe
// The build puts our stand-ins exactly there (build/<preset>/resources), so
// a plain start finds them, and tests point "SystemRoot" at recording tools.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

// A stuck tool must not freeze its caller: every captured or waited run
// ends after its time-out, the tool's process group killed.
inline constexpr std::chrono::seconds SCHTASKS_TIMEOUT{30};
inline constexpr std::chrono::seconds CMD_TIMEOUT{30};
inline constexpr std::chrono::seconds ICACLS_TIMEOUT{60};
inline constexpr std::chrono::seconds POWERSHELL_TIMEOUT{30};

// Exit code reported for a run that hit its time-out (the system's
// WAIT_TIMEOUT); a child ended by a signal reports 128 + the signal.
inline constexpr std::uint32_t TOOL_TIMED_OUT_EXIT_CODE = 258;

inline constexpr std::string_view SYSTEM32_DIR_NAME = "system32";

std::filesystem::path system_root_dir();
std::filesystem::path icacls_path();
std::filesystem::path schtasks_path();
std::filesystem::path cmd_path();
std::filesystem::path powershell_path();

// The user's own temporary folder (the private 0700 one), the working folder
// of every tool run; the shared temporary folder when that cannot be had.
std::filesystem::path user_temp_dir();

// The user's roaming application-data folder joined with the application
// identifier: $XDG_CONFIG_HOME/io.zephyrline, else ~/.config/io.zephyrline.
// Not created here.
Result<std::filesystem::path> roaming_app_data_dir();

struct CapturedRun {
  std::uint32_t exit_code = 0;
  std::string stdout_data;
  std::string stderr_data;
  bool timed_out = false;
};

// Standard input from the null device, both outputs captured. Fails only
// when the program cannot be started ("<message> (os error N)"). A time-out
// gives TOOL_TIMED_OUT_EXIT_CODE and a line saying so at the end of the
// error output.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout);

// Outputs to the null device (the application has no console to show them).
Result<std::uint32_t> run_waited(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout);

// Starts the program and does not wait; it is reaped in the background and
// never killed by us, so it outlives the application.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& cwd);

// powershell.exe -NoProfile -NonInteractive -WindowStyle Hidden -Command
// <script>: the trimmed standard output of a run that exited with 0, or
// nothing. Logs nothing.
std::optional<std::string> run_powershell(std::string_view script);

// cmd.exe /C "<tool>" <argument text>, a waited run in cwd: the exit code of
// cmd.exe, or the start failure text. The command text travels as one
// argument; our cmd.exe splits it by the C runtime rules and runs no shell.
Result<std::uint32_t> run_via_cmd(const std::filesystem::path& tool, const std::filesystem::path& cwd,
                                  std::string_view argument_text);

// One text for messages from a captured run's outputs: standard error, then
// standard output after a line feed; UTF-8 when it is clean UTF-8, else in
// the user's locale charset (the system's ANSI code page), trimmed.
std::string decode_command_output(std::string_view stdout_bytes, std::string_view stderr_bytes);
// The same with the charset named (an iconv name such as "CP936").
std::string decode_command_output_in(std::string_view stdout_bytes, std::string_view stderr_bytes,
                                     const std::string& charset);

// "\\?\UNC\server\share" -> "\\server\share", "\\?\C:\x" -> "C:\x";
// anything else unchanged.
std::filesystem::path simplify_verbatim_path(const std::filesystem::path& path);

}  // namespace zl
