/*
 * Checks how tool paths are found, how paths and tool output are cleaned up, and how tools are
 * run, timed out and detached. The path and decoding tests call the functions directly with tables
 * of inputs. The run tests point SystemRoot at a private folder, write a shell script where the
 * lookup expects the tool, run it, and then compare the result and the arguments the script
 * recorded. The script must be in place before the call. The record file grows over the runs of
 * one test, so the checks pick its first or last entry.
 */
#include "system/system_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/install_paths.h"
#include "system_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

using test::recorded_runs;
using test::ScopedEnv;
using test::TempDir;
using test::write_recording_tool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SystemToolPaths, RootComesFromSystemRootThenWindirThenTheInstallFolder) {
  TempDir install;
  // This setting isn't tied to a scope as ScopedEnv is, so the last line of the test has to clear
  // it.
  set_install_dir_override(install.path());
  struct Case {
    std::optional<std::string> system_root, windir;
    std::string schtasks;
  };
  // An empty SystemRoot doesn't fall through to WINDIR; joined with system32 it gives a relative
  // path.
  const std::vector<Case> cases = {
      {"/d/Win", "/e/W", "/d/Win/system32/schtasks.exe"},
      {std::nullopt, "/e/W", "/e/W/system32/schtasks.exe"},
      {std::nullopt, std::nullopt, (install.path() / "resources/system32/schtasks.exe").string()},
      // A variable that is set counts even when empty.
      {"", "/e/W", "system32/schtasks.exe"},
  };
  for (const auto& c : cases) {
    // Both variables are restored at the end of each pass, so no row sees the values of the row
    // before.
    ScopedEnv a("SystemRoot", c.system_root);
    ScopedEnv b("WINDIR", c.windir);
    EXPECT_EQ(schtasks_path().string(), c.schtasks);
  }
  ScopedEnv root("SystemRoot", "/r");
  EXPECT_EQ(icacls_path(), "/r/system32/icacls.exe");
  EXPECT_EQ(cmd_path(), "/r/system32/cmd.exe");
  EXPECT_EQ(powershell_path(), "/r/system32/WindowsPowerShell/v1.0/powershell.exe");
  // EXPECT failures don't leave the function, so this reset is reached even after a mismatch
  // above.
  set_install_dir_override(std::nullopt);
}

TEST(SimplifyVerbatimPath, StripsOnlyTheExactPrefixes) {
  // The UNC form begins with the short prefix too, so it has to be recognised first; its prefix
  // turns into two backslashes. The match is case-sensitive: lower-case unc loses just the short
  // prefix. Without its closing backslash the prefix is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(\\?\C:\Program Files\App)", R"(C:\Program Files\App)"},
      {R"(\\?\UNC\server\share\dir)", R"(\\server\share\dir)"},
      {R"(\\?\unc\server\share)", R"(unc\server\share)"},
      {R"(C:\dir)", R"(C:\dir)"},
      {R"(\\?)", R"(\\?)"},
      {"/usr/lib/app", "/usr/lib/app"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(simplify_verbatim_path(in).string(), out) << in;
  // Undecodable bytes outside a prefix leave the path as it was.
  EXPECT_EQ(simplify_verbatim_path("/a/\xff").string(), "/a/\xff");
}

TEST(DecodeCommandOutput, JoinsErrorFirstAndTrims) {
  // The first parameter is stdout and the second stderr, yet the stderr text leads the result.
  EXPECT_EQ(decode_command_output("def", "abc"), "abc\ndef");
  EXPECT_EQ(decode_command_output("  ok\r\n", ""), "ok");
  EXPECT_EQ(decode_command_output("", ""), "");
  EXPECT_EQ(decode_command_output("", " \n"), "");
}

TEST(DecodeCommandOutput, FallsBackToTheLocaleCharset) {
  const std::string gbk = "\xd6\xd0\xce\xc4";  // "中文" in code page 936
  // These bytes aren't valid UTF-8, which is what sends them through the given charset.
  EXPECT_EQ(decode_command_output_in(gbk, "", "CP936"), "中文");
  // Valid UTF-8 holding U+FFFD goes through the charset too: in CP936 its
  // bytes are other characters, not the replacement character.
  EXPECT_NE(decode_command_output_in("a\xEF\xBF\xBD", "", "CP936"), "a\xEF\xBF\xBD");
  // A UTF-8 locale, or none usable: invalid bytes become U+FFFD.
  EXPECT_EQ(decode_command_output_in(gbk, "", "UTF-8"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  // An unknown charset name isn't an error: readable characters stay and just the invalid byte is
  // replaced.
  EXPECT_EQ(decode_command_output_in("x\xff", "", "NO-SUCH-CHARSET"), "x\xEF\xBF\xBD");
}

class ToolRunTest : public ::testing::Test {
 protected:
  // Declared first because the paths and variables below are built from it.
  TempDir dir_;
  // Matches what the lookup derives from SystemRoot below, so a script written here is the one the
  // path functions return.
  fs::path system32_ = dir_.path() / "system32";
  fs::path record_ = dir_.path() / "record";
  ScopedEnv root_{"SystemRoot", dir_.path().string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
};

TEST_F(ToolRunTest, PowershellGetsItsArgumentsAndOnlyACleanSuccessCounts) {
  const fs::path ps = system32_ / "WindowsPowerShell/v1.0/powershell.exe";
  struct Case {
    std::string body;
    std::optional<std::string> result;
  };
  // Covers, in order: stdout is trimmed and stderr ignored; a non-zero exit discards the output;
  // blank output counts as no result; the invalid byte, octal 377, becomes U+FFFD.
  const std::vector<Case> cases = {
      {R"(printf '  [1,2]\n\n'; echo noise >&2)", "[1,2]"},
      {"printf 'result'; exit 1", std::nullopt},
      {"printf '\\n  \\n'", std::nullopt},
      {"printf 'ok\\377'", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    write_recording_tool(ps, record_, c.body);
    EXPECT_EQ(run_powershell("Get-Thing | Out \"x\""), c.result) << c.body;
  }
  // The command with its spaces, pipe and quotes must arrive as a single last argument.
  EXPECT_THAT(recorded_runs(record_)[0], ElementsAre("-NoProfile", "-NonInteractive", "-WindowStyle",
                                                     "Hidden", "-Command", "Get-Thing | Out \"x\""));
  // With the tool gone, a failure to start gives the same nullopt as a failed run.
  fs::remove(ps);
  EXPECT_EQ(run_powershell("x"), std::nullopt);
}

TEST_F(ToolRunTest, RunsInTheUsersTemporaryFolder) {
  write_recording_tool(system32_ / "schtasks.exe", record_, "pwd");
  auto run = run_captured(schtasks_path(), {"/query"}, SCHTASKS_TIMEOUT);
  ASSERT_TRUE(run) << run.error();
  // pwd ends its output with a line feed, which the decoding trims before the paths are compared.
  EXPECT_EQ(fs::path(decode_command_output(run->stdout_data, "")), user_temp_dir());
  EXPECT_EQ(user_temp_dir().parent_path(), dir_.path());
}

TEST_F(ToolRunTest, AStuckToolIsStoppedAtItsTimeOut) {
  // exec replaces the shell with sleep, so the process being stopped is the sleeping one and not a
  // parent that would leave it behind.
  write_recording_tool(system32_ / "schtasks.exe", record_, "echo started; exec sleep 600");
  auto run = run_captured(schtasks_path(), {}, std::chrono::milliseconds(200));
  // A time-out is reported inside a valid result, not as a start error.
  ASSERT_TRUE(run) << run.error();
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, TOOL_TIMED_OUT_EXIT_CODE);
  EXPECT_THAT(decode_command_output(run->stdout_data, run->stderr_data), HasSubstr("was stopped"));

  write_recording_tool(system32_ / "icacls.exe", record_, "exec sleep 600");
  EXPECT_EQ(run_waited(icacls_path(), {}, std::chrono::milliseconds(200)), TOOL_TIMED_OUT_EXIT_CODE);
}

TEST_F(ToolRunTest, StartFailuresAndExitCodes) {
  // No script has been written yet, so the start itself fails and the system's error text is
  // returned.
  auto missing = run_captured(schtasks_path(), {}, SCHTASKS_TIMEOUT);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Both echo calls end with a line feed. Joining "err\n" and "out\n" with another one and
  // trimming the end gives "err", an empty line and "out".
  write_recording_tool(system32_ / "schtasks.exe", record_, "echo out; echo err >&2; exit 3");
  auto run = run_captured(schtasks_path(), {"a b", ""}, SCHTASKS_TIMEOUT);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3u);
  // Each output keeps its own line end.
  EXPECT_EQ(decode_command_output(run->stdout_data, run->stderr_data), "err\n\nout");
  // The recorder ends each argument with a separator, so an empty last argument can still be told
  // from a missing one.
  EXPECT_THAT(recorded_runs(record_).back(), ElementsAre("a b", ""));

  // The script kills itself; death by a signal is reported as 128 plus the signal number, here
  // 137.
  write_recording_tool(system32_ / "schtasks.exe", record_, "kill -9 $$");
  EXPECT_EQ(run_captured(schtasks_path(), {}, SCHTASKS_TIMEOUT)->exit_code, 128u + 9u);
}

TEST_F(ToolRunTest, RunViaCmdPassesOneCommandText) {
  write_recording_tool(system32_ / "cmd.exe", record_, "exit 7");
  // cmd must receive exactly two arguments: /C and one text, made of the quoted program path and
  // the argument text with its own quotes unchanged.
  auto code = run_via_cmd(schtasks_path(), dir_.path(), "/create /tn T /xml \"/a b/c.xml\" /f");
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 7u);
  EXPECT_THAT(recorded_runs(record_)[0],
              ElementsAre("/C", "\"" + schtasks_path().string() + "\" /create /tn T /xml \"/a b/c.xml\" /f"));
  fs::remove(system32_ / "cmd.exe");
  // A cmd that can't be started gives no value, which keeps it distinct from a tool's exit code.
  EXPECT_FALSE(run_via_cmd(schtasks_path(), dir_.path(), "/query"));
}

TEST_F(ToolRunTest, DetachedStartRunsToItsEnd) {
  const fs::path marker = dir_.path() / "done";
  write_recording_tool(dir_.path() / "tool", record_, "sleep 0.2; touch " + test::sh_quote(marker.string()));
  ASSERT_TRUE(start_detached(dir_.path() / "tool", {"x"}, dir_.path()));
  // The call returns without waiting for the tool, so this polls for up to 1000 x 10 ms = 10 s. It
  // also keeps the temporary folder alive until the tool is done.
  for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(start_detached(dir_.path() / "missing", {}, dir_.path()));
}

}  // namespace
}  // namespace zl
