/*
 * Tests turning start at logon on and off through a scheduled task, with shell scripts in place of
 * schtasks.exe and cmd.exe. The text tests cover account names, listings, identity and the task
 * XML on their own. The fixture sends SystemRoot, the temporary and config folders and the user's
 * identity into one temporary folder; its scripts record their arguments and answer as a test
 * tells them. Tests then compare the recorded calls in order, the log lines, the submitted
 * definition and the Run values. A test that makes a second pass removes the record first when it
 * needs to count from zero.
 */
#include "system/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "system/registry_store.h"
#include "system/system_tools.h"
#include "system_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::recorded_runs;
using test::ScopedEnv;
using test::sh_quote;
using test::TempDir;
using test::write_file;
using test::write_recording_tool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Runs = std::vector<std::vector<std::string>>;

// Surrounding spaces and letter case do not matter, and the account may carry a domain. The SID
// S-1-5-18 counts anywhere in the text. In "SYSTEM\bob" the word is merely the domain, so the
// account is an ordinary one.
TEST(AutostartText, SystemAccountsAndEscaping) {
  for (const char* name : {"SYSTEM", " system ", "NT AUTHORITY\\SYSTEM", "pc\\System", "x S-1-5-18 y"}) {
    EXPECT_TRUE(is_system_account(name)) << name;
  }
  for (const char* name : {"", "SYSTEMS", "bob", "SYSTEM\\bob", "nt authority\\network service"}) {
    EXPECT_FALSE(is_system_account(name)) << name;
  }
  // The ampersand of an existing "&amp;" is escaped again, giving "&amp;amp;": input is always
  // taken as plain text. Ampersands that the escaping itself adds are not escaped a second time.
  EXPECT_EQ(escape_xml(R"(a&b<c>"d"'e'&amp;)"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;&amp;amp;");
}

TEST(AutostartText, RunAsAccountFromAListing) {
  // No value means that no known label was found, while an empty string means that a label was
  // there with nothing after it. An empty label does not end the search: in the fourth row the
  // later filled one wins. Spaces and the CR at the end of a line are trimmed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Folder: \\\r\nTaskName: \\ZEPHYRLINE\r\nRun As User:   PC\\bob  \r\nSchedule: x", "PC\\bob"},
      {"Run As User:    \n运行方式: x", ""},
      {"要运行的任务: C:\\app.exe\n运行身份用户: PC\\li", "PC\\li"},
      {"运行用户:\n登录身份: PC\\wang", "PC\\wang"},
      {"作者: a\n运行身份: SYSTEM", "SYSTEM"},
      // A full-width colon does not split.
      {"运行身份：SYSTEM", std::nullopt},
      {"TaskName: x\nStatus: Ready", std::nullopt},
  };
  for (const auto& [listing, account] : cases) EXPECT_EQ(parse_run_as_account(listing), account) << listing;
}

TEST(AutostartText, IdentityFromTheEnvironment) {
  struct Case {
    std::optional<std::string> user, domain, computer;
    std::string user_name, user_id;
  };
  const std::vector<Case> cases = {
      {" bob ", std::nullopt, "PC", " bob ", "PC\\ bob "},
      {"bob", "pc", " PC ", "bob", "PC\\bob"},
      {"bob", "CORP", "PC", "bob", "CORP\\bob"},
      {"bob", " ", "PC", "bob", "PC\\bob"},
  };
  for (const auto& c : cases) {
    // Set for one row at a time; the three objects end with the loop body, before the next row
    // sets its own.
    ScopedEnv u("USERNAME", c.user), d("USERDOMAIN", c.domain), p("COMPUTERNAME", c.computer);
    const auto id = autostart_identity();
    EXPECT_EQ(id.user_name, c.user_name);
    EXPECT_EQ(id.user_id, c.user_id);
  }
  // A blank or SYSTEM name falls back to the process's own user.
  ScopedEnv p("COMPUTERNAME", "PC");
  for (const char* user : {"  ", "SYSTEM"}) {
    ScopedEnv u("USERNAME", user);
    const auto id = autostart_identity();
    EXPECT_FALSE(id.user_name.empty());
    // The process's real user is not known to the test, so it checks just that the name is a
    // different, non-system one.
    EXPECT_NE(id.user_name, user);
    EXPECT_FALSE(is_system_account(id.user_name));
  }
  // Without COMPUTERNAME the host name stands in.
  ScopedEnv u("USERNAME", "bob"), d("USERDOMAIN", std::nullopt), none("COMPUTERNAME", std::nullopt);
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if
  // gethostname fills all the space it is given.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(autostart_identity().user_id, std::string(host) + "\\bob");
}

// The text is built as a plain string and turned into UTF-16 by a separate call. The encoder's ten
// expected bytes are two for the byte-order mark, two for "A", two for "开" and four for the emoji.
// Their count is given because the text contains NUL bytes.
TEST(AutostartText, TaskDefinitionIsUtf16WithTheExactText) {
  // User, id and path all hold characters that XML reserves, so escaping is checked in each of the
  // three places.
  const std::string xml = build_task_xml("a&b", "PC\\a&b", "/opt/z<y>/app");
  // Compared byte for byte, so indentation, the order of elements and the missing line end after
  // the closing tag all count.
  const std::string expected = R"(<?xml version="1.0" encoding="UTF-16"?>
<Task version="1.4" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">
  <RegistrationInfo>
    <Author>a&amp;b</Author>
    <Description>ZEPHYRLINE 开机自启</Description>
    <URI>\ZEPHYRLINE</URI>
  </RegistrationInfo>
  <Triggers>
    <LogonTrigger>
      <Enabled>true</Enabled>
    </LogonTrigger>
  </Triggers>
  <Principals>
    <Principal id="Author">
      <UserId>PC\a&amp;b</UserId>
      <LogonType>InteractiveToken</LogonType>
      <RunLevel>HighestAvailable</RunLevel>
    </Principal>
  </Principals>
  <Settings>
    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>
    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>
    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>
    <AllowHardTerminate>false</AllowHardTerminate>
    <StartWhenAvailable>true</StartWhenAvailable>
    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>
    <AllowStartOnDemand>true</AllowStartOnDemand>
    <Enabled>true</Enabled>
    <Hidden>true</Hidden>
    <RunOnlyIfIdle>false</RunOnlyIfIdle>
    <WakeToRun>false</WakeToRun>
    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>
    <Priority>7</Priority>
    <IdleSettings>
      <StopOnIdleEnd>false</StopOnIdleEnd>
      <RestartOnIdle>false</RestartOnIdle>
    </IdleSettings>
  </Settings>
  <Actions Context="Author">
    <Exec>
      <Command>/opt/z&lt;y&gt;/app</Command>
    </Exec>
  </Actions>
</Task>)";
  EXPECT_EQ(xml, expected);
  // "开" is U+5F00; the emoji needs a surrogate pair.
  EXPECT_EQ(encode_utf16le_with_bom("A开\xF0\x9F\x98\x80"), std::string("\xFF\xFE"
                                                                        "A\0\x00\x5F\x3D\xD8\x00\xDE",
                                                                        10));
}

// A folder standing for the machine: system root with recording tools,
// temporary and config folders, and a fixed identity.
class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    // The task must start the running executable, which here is the test binary itself, so its
    // path is read from /proc.
    program_ = fs::read_symlink("/proc/self/exe").string();
  }

  // schtasks.exe answering by its arguments; `create` runs on /create after
  // the definition has been saved as task.xml.
  void schtasks(std::string_view query, std::string_view listing, std::string_view create = "exit 0",
                std::string_view del = "exit 0") {
    std::string body = "case \"$*\" in\n";
    // Must come before the plain query pattern: a listing call also starts with "/query ", and the
    // shell takes the first branch that matches.
    body += "  *'/fo LIST /v'*) " + std::string(listing) + ";;\n";
    body += "  '/query '*) " + std::string(query) + ";;\n";
    // In "/create /tn NAME /xml PATH /f" the fifth argument is the definition's path. It is copied
    // before the answer runs because enabling deletes the original, and the test could not read it
    // afterwards.
    body += "  '/create '*) cp \"$5\" " + sh_quote((dir_.path() / "task.xml").string()) + "; " +
            std::string(create) + ";;\n";
    body += "  '/delete '*) " + std::string(del) + ";;\n";
    // An unexpected command line gets its own exit code, 99, instead of passing for a normal
    // answer.
    body += "  *) exit 99;;\nesac";
    write_recording_tool(system32_ / "schtasks.exe", record_, body);
  }
  Runs runs() { return recorded_runs(record_); }
  // Cuts each line after the target tag but leaves the level in, so expected texts begin with
  // "[INFO]" or "[WARN]".
  std::vector<std::string> messages(test::LogCapture& log) {
    std::vector<std::string> out;
    const std::string tag = std::string("[") + std::string(LOG_TARGET_AUTOSTART) + "]";
    for (const auto& l : log.containing(tag)) out.push_back(l.substr(l.find(tag) + tag.size()));
    return out;
  }

  // Declared first because the paths and variables below are built from it. Members are destroyed
  // in reverse order, so the environment is released before this object goes.
  TempDir dir_;
  fs::path system32_ = dir_.path() / "system32";
  fs::path record_ = dir_.path() / "record";
  fs::path home_ = dir_.path() / "home";
  fs::path entry_ = dir_.path() / "config/autostart/ZEPHYRLINE.desktop";
  std::string program_;
  ScopedEnv root_{"SystemRoot", dir_.path().string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv home_env_{"HOME", home_.string()};
  // The spaces show where a name is trimmed and where it is not, and the ampersand tests the
  // escaping in the definition.
  ScopedEnv user_{"USERNAME", " a&b "};
  ScopedEnv domain_{"USERDOMAIN", std::nullopt};
  ScopedEnv computer_{"COMPUTERNAME", "PC"};
};

const std::vector<std::string> QUERY = {"/query", "/tn", "ZEPHYRLINE"};
const std::vector<std::string> LISTING = {"/query", "/tn", "ZEPHYRLINE", "/fo", "LIST", "/v"};
const std::vector<std::string> DELETE = {"/delete", "/tn", "ZEPHYRLINE", "/f"};

TEST_F(AutostartTest, CheckAsksSchtasksThenTheTaskCache) {
  struct Case {
    int exit_code;
    bool entry;
    bool expected;
  };
  // Exit code 0 settles the answer. After any other code tried here the desktop entry decides: 1
  // without an entry gives false, 5 with one gives true.
  for (const Case c : {Case{0, false, true}, Case{1, false, false}, Case{5, true, true}}) {
    std::error_code ec;
    // Clears the entry of the row before; the error code keeps a missing file from throwing.
    fs::remove(entry_, ec);
    if (c.entry) write_file(entry_, "[Desktop Entry]\n");
    schtasks("exit " + std::to_string(c.exit_code), "exit 1");
    test::LogCapture log;
    EXPECT_EQ(check_autostart(), c.expected) << c.exit_code;
    EXPECT_THAT(messages(log), IsEmpty());
  }
  // One plain query for each of the three rows, and no listing or cmd.exe call in between.
  EXPECT_EQ(runs(), Runs(3, QUERY));
}

TEST_F(AutostartTest, CheckFallsBackToCmdWhenSchtasksCannotStart) {
  // schtasks.exe is deliberately not created, so starting it fails and the check goes on to
  // cmd.exe.
  write_recording_tool(system32_ / "cmd.exe", record_, "exit 0");
  test::LogCapture log;
  EXPECT_TRUE(check_autostart());
  const std::string tool = (system32_ / "schtasks.exe").string();
  // The whole command reaches cmd.exe as one argument after /C, with the tool's path quoted inside
  // it.
  EXPECT_EQ(runs(), Runs({{"/C", "\"" + tool + "\" /query /tn ZEPHYRLINE"}}));
  EXPECT_THAT(messages(log),
              ElementsAre("[WARN] schtasks /query CreateProcess 失败（No such file or directory (os "
                          "error 2)），尝试 ShellExecute"));

  // With both tools gone the desktop entry is all that is left to ask, and an empty file is enough
  // for a yes.
  fs::remove(system32_ / "cmd.exe");
  test::LogCapture log2;
  EXPECT_FALSE(check_autostart());
  write_file(entry_, "");
  EXPECT_TRUE(check_autostart());
  // Each of the two checks logs two warnings, one for schtasks and one for cmd.exe.
  EXPECT_EQ(messages(log2).size(), 4u);
  EXPECT_EQ(messages(log2)[1],
            "[WARN] schtasks /query ShellExecute 不可用: No such file or directory (os error 2)");
}

TEST_F(AutostartTest, EnableRebuildsTheTaskAndRemovesTheRunValue) {
  ASSERT_TRUE(registry_write_value(RUN_KEY_PATH, "ZEPHYRLINE", "\"C:\\old.exe\""));
  // A second value under the same key shows that enabling removes its own entry and not the whole
  // key.
  ASSERT_TRUE(registry_write_value(RUN_KEY_PATH, "Other", "keep"));
  // The old task runs as someone else; the new one as the new UserId.
  write_file(dir_.path() / "account", "PC\\old");
  // The listing prints whatever the account file holds, and /create overwrites that file. So the
  // same query answers PC\old before the rebuild and the new account after it. Backslashes are
  // doubled once for C++ and once more for printf.
  schtasks("exit 0",
           "printf 'Folder: \\\\\\nRun As User:   %s\\n' \"$(cat " +
               sh_quote((dir_.path() / "account").string()) + ")\"",
           "printf 'PC\\\\ a&b ' > " + sh_quote((dir_.path() / "account").string()));
  test::LogCapture log;

  auto enabled = enable_autostart();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(*enabled);

  const std::string xml_path = (user_temp_dir() / "ZEPHYRLINE_autostart.xml").string();
  // The order is the contract: find the old task, read its account, delete it, create the new one,
  // then list again to see which account it really got.
  EXPECT_EQ(
      runs(),
      Runs({QUERY, LISTING, DELETE, {"/create", "/tn", "ZEPHYRLINE", "/xml", xml_path, "/f"}, LISTING}));
  EXPECT_FALSE(fs::exists(xml_path));
  // The copy made by the fake /create is exactly what was submitted, so encoding and escaping are
  // checked together.
  EXPECT_EQ(read_file(dir_.path() / "task.xml"),
            encode_utf16le_with_bom(build_task_xml(" a&b ", "PC\\ a&b ", program_)));
  // The first message shows the user id as built, with its trailing space. The second shows the
  // account as parsed from the listing, where the space has been trimmed.
  EXPECT_THAT(
      messages(log),
      ElementsAre("[INFO] 开机自启：将删除旧任务并重建（运行身份: PC\\old -> PC\\ a&b ）",
                  "[INFO] 开机自启：计划任务已创建。创建者:  a&b ，运行身份: PC\\ a&b，程序: " + program_));
  // Asked for in lower case, since value names are matched without regard to case.
  EXPECT_EQ(registry_read_value(RUN_KEY_PATH, "zephyrline").value(), std::nullopt);
  EXPECT_EQ(registry_read_value(RUN_KEY_PATH, "Other").value(), "keep");
}

TEST_F(AutostartTest, EnableOverASystemTaskAndWithoutAReadableAccount) {
  // This listing never changes, so the task still looks like SYSTEM's after it has been rebuilt,
  // which is what triggers the rollback. Using %s keeps printf from reading the backslash as an
  // escape.
  schtasks("exit 0", "printf '%s\\n' 'Run As User: NT AUTHORITY\\SYSTEM'");
  {
    test::LogCapture log;
    auto enabled = enable_autostart();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), "计划任务创建后仍以 SYSTEM 运行，已回滚。请用当前登录用户（非 SYSTEM）重试");
    EXPECT_EQ(messages(log),
              std::vector<std::string>{"[WARN] 开机自启：计划任务 ZEPHYRLINE 以 SYSTEM 运行，将删除并重建"});
    EXPECT_EQ(runs().back(), DELETE);  // rolled back
  }
  // Starts a new record, so the exact list of calls below covers the second run alone.
  fs::remove(record_);
  // The query finds no old task, so there is no listing or delete before /create. The listing
  // afterwards fails too, which does not undo the task; the message then names the UserId that was
  // asked for.
  schtasks("exit 1", "exit 1");
  test::LogCapture log;
  EXPECT_TRUE(enable_autostart());
  EXPECT_EQ(runs(), Runs({QUERY,
                          {"/create", "/tn", "ZEPHYRLINE", "/xml",
                           (user_temp_dir() / "ZEPHYRLINE_autostart.xml").string(), "/f"},
                          LISTING}));
  EXPECT_THAT(
      messages(log),
      ElementsAre("[INFO] 开机自启：计划任务已创建。创建者:  a&b ，UserId: PC\\ a&b ，程序: " + program_));
}

TEST_F(AutostartTest, EnableRejectionsAndTheCmdFallback) {
  const std::string tool = (system32_ / "schtasks.exe").string();
  const std::string xml = (user_temp_dir() / "ZEPHYRLINE_autostart.xml").string();
  // The definition's path is quoted inside the command, as the tool's is, because cmd.exe receives
  // one single string.
  const std::string fallback = "\"" + tool + "\" /create /tn ZEPHYRLINE /xml \"" + xml + "\" /f";
  struct Case {
    std::string create;
    std::optional<std::string> cmd;  // body of cmd.exe, none: absent
    std::string error;
  };
  // What schtasks wrote to its error stream becomes the message. When it wrote nothing, the
  // general text is used, whether cmd.exe fails as well or does not exist.
  const std::vector<Case> cases = {
      {"echo 'ERROR: Access is denied.' >&2; exit 1", "exit 1", "创建计划任务失败: ERROR: Access is denied."},
      {"exit 1", "exit 2", "创建计划任务失败（schtasks 退出非零）"},
      {"exit 1", std::nullopt, "创建计划任务失败（schtasks 退出非零）"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(record_, ec);
    // Removed for each row, so that the row without a cmd.exe does not find the one from the row
    // before.
    fs::remove(system32_ / "cmd.exe", ec);
    schtasks("exit 1", "exit 1", c.create);
    if (c.cmd) write_recording_tool(system32_ / "cmd.exe", record_, *c.cmd);
    auto enabled = enable_autostart();
    ASSERT_FALSE(enabled);
    EXPECT_EQ(enabled.error(), c.error);
    if (c.cmd) {
      // The last call shows that cmd.exe was tried after schtasks had failed.
      EXPECT_EQ(runs().back(), (std::vector<std::string>{"/C", fallback}));
    }
    // The temporary definition must go on the failure paths too.
    EXPECT_FALSE(fs::exists(xml));
  }

  // The fallback succeeding registers the task.
  fs::remove(record_);
  schtasks("exit 1", "exit 1", "exit 1");
  write_recording_tool(system32_ / "cmd.exe", record_, "exit 0");
  EXPECT_TRUE(enable_autostart());

  // schtasks missing: the start failure is the error.
  fs::remove(system32_ / "schtasks.exe");
  fs::remove(system32_ / "cmd.exe");
  EXPECT_EQ(enable_autostart().error(), "创建计划任务失败: No such file or directory (os error 2)");
}

TEST_F(AutostartTest, ASystemUserIdIsRejectedBeforeAnyTaskIsTouched) {
  schtasks("exit 0", "printf '%s\\n' 'Run As User: PC\\old'");
  ScopedEnv domain("USERDOMAIN", "S-1-5-18");
  EXPECT_EQ(enable_autostart().error(), "计划任务运行账户不能为 SYSTEM");
  // The script would have reported an existing task, so an empty record shows that the id is
  // checked before the first call.
  EXPECT_THAT(runs(), IsEmpty());
}

TEST_F(AutostartTest, DisableDeletesQuietlyAndAnswersFalse) {
  ASSERT_TRUE(registry_write_value(RUN_KEY_PATH, "ZEPHYRLINE", "x"));
  // The delete fails with an error text, yet nothing is logged and the answer is the same: a task
  // that is not there is no problem when disabling.
  schtasks("exit 1", "exit 1", "exit 0", "echo 'ERROR: not found' >&2; exit 1");
  test::LogCapture log;
  EXPECT_FALSE(disable_autostart());
  // Deletes straight away, without first asking whether the task exists.
  EXPECT_EQ(runs(), Runs({DELETE}));
  EXPECT_THAT(messages(log), IsEmpty());
  EXPECT_EQ(registry_read_value(RUN_KEY_PATH, "ZEPHYRLINE").value(), std::nullopt);

  // Without schtasks the deletion goes through cmd.exe.
  fs::remove(system32_ / "schtasks.exe");
  write_recording_tool(system32_ / "cmd.exe", record_, "exit 4");
  EXPECT_FALSE(disable_autostart());
  EXPECT_EQ(runs().back(), (std::vector<std::string>{"/C", "\"" + (system32_ / "schtasks.exe").string() +
                                                               "\" /delete /tn ZEPHYRLINE /f"}));
  // On this path a nonzero exit code is logged, but the answer stays false as before.
  EXPECT_EQ(messages(log).back(), "[WARN] schtasks /delete ShellExecute 退出码: 4");
}

TEST_F(AutostartTest, RegistryStoreKeepsOtherValuesAndRefusesADamagedFile) {
  EXPECT_TRUE(registry_delete_value(RUN_KEY_PATH, "ZEPHYRLINE"));  // nothing there: no error, no file
  EXPECT_FALSE(fs::exists(registry_store_path().value()));
  ASSERT_TRUE(registry_write_value(RUN_KEY_PATH, "A", "1"));
  // Key and value name differ from the first write in letter case alone, so this replaces the
  // value "1" instead of adding a second one.
  ASSERT_TRUE(
      registry_write_value(R"(hkey_current_user\software\microsoft\windows\currentversion\run)", "a", "2"));
  EXPECT_EQ(registry_read_value(RUN_KEY_PATH, "A").value(), "2");
  // The stored value is a number where the calls expect text. Both reading and deleting must then
  // fail and leave the bytes as they are, so that nothing in the file is lost to a rewrite.
  write_file(registry_store_path().value(), R"({"k": {"v": 1}})");
  EXPECT_FALSE(registry_read_value("k", "v"));
  EXPECT_FALSE(registry_delete_value("k", "v"));
  EXPECT_EQ(read_file(registry_store_path().value()), R"({"k": {"v": 1}})");
}

}  // namespace
}  // namespace zl
