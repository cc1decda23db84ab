// Our stand-ins of the system tools, run for real through the runner from
// the build's resources folder.
#include <sys/stat.h>

#include <glib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/log_capture.h"
#include "shell/webview_recovery.h"
#include "system/autostart.h"
#include "system/system_tools.h"
#include "system_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using ::testing::HasSubstr;

// The PowerShell tool answers this command, while Get-Process is refused further down. The
// property order here is also the key order in the JSON the last test expects.
constexpr const char* MEMORY_MODULE_SCRIPT =
    "(Get-CimInstance Win32_PhysicalMemory | Select-Object Manufacturer,PartNumber | ConvertTo-Json "
    "-Compress)";

class StandinTest : public ::testing::Test {
 protected:
  // The members below are built before SetUp runs, so schtasks_path() already resolves through the
  // changed SystemRoot. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    fs::create_directories(dir_.path() / "home");
    ASSERT_TRUE(fs::exists(schtasks_path())) << "stand-ins not built: " << schtasks_path();
  }
  // Must stay the first member: the variables below take their values from its path. Destruction
  // runs in reverse, so the environment is restored before the folder is deleted.
  TempDir dir_;
  ScopedEnv root_{"SystemRoot", ZL_RESOURCES_DIR};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  // Autostart entries land below this folder, which keeps the tests away from the user's own
  // desktop entries.
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").string()};
  ScopedEnv user_{"USERNAME", "tester"};
  // Without a domain the account name is built from the computer name, giving PC\tester in the
  // round trip.
  ScopedEnv domain_{"USERDOMAIN", std::nullopt};
  ScopedEnv computer_{"COMPUTERNAME", "PC"};
};

// The program a desktop session would start for the entry.
std::optional<std::string> entry_program(const fs::path& entry) {
  // Gives nullopt when the file doesn't load, has no Exec key, can't be parsed as a shell command
  // or holds more than one word.
  GKeyFile* kf = g_key_file_new();
  std::optional<std::string> program;
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    // Requiring exactly one word also checks quoting: a program path with an unquoted space would
    // split into two words and be rejected.
    if (exec != nullptr && g_shell_parse_argv(exec, &argc, &argv, nullptr) && argc == 1) program = argv[0];
    // Both free functions accept null, so a missing Exec key needs no branch of its own.
    g_strfreev(argv);
    g_free(exec);
  }
  g_key_file_free(kf);
  return program;
}

TEST_F(StandinTest, StartAtLogonRoundTrip) {
  const fs::path entry = dir_.path() / "config/autostart/ZEPHYRLINE.desktop";
  // The entry has to start the running program, which here is the test binary itself.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_FALSE(check_autostart());

  auto enabled = enable_autostart();
  // The streamed error() is evaluated only when the assertion fails, so it isn't read from a
  // successful result.
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(entry_program(entry), program);
  EXPECT_THAT(read_file(entry), HasSubstr("X-GNOME-Autostart-enabled=true\n"));
  EXPECT_TRUE(check_autostart());
  EXPECT_EQ(query_task_run_as(), "PC\\tester");
  // Asks the task tool directly, through cmd, as a second witness beside check_autostart(): exit
  // code 0 while the task exists, 1 after its removal.
  EXPECT_EQ(run_via_cmd(schtasks_path(), user_temp_dir(), "/query /tn ZEPHYRLINE"), 0u);

  // Created after the first enable, so the messages looked for come from the second call, which
  // finds a task already there and replaces it.
  test::LogCapture log;
  ASSERT_TRUE(enable_autostart());
  EXPECT_TRUE(log.has("开机自启：将删除旧任务并重建（运行身份: PC\\tester -> PC\\tester）"));
  EXPECT_TRUE(log.has("开机自启：计划任务已创建。创建者: tester，运行身份: PC\\tester，程序: " + program));

  // False is the expected result of a successful removal here: the entry file is gone and the
  // query fails afterwards.
  EXPECT_FALSE(disable_autostart());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(check_autostart());
  EXPECT_EQ(run_via_cmd(schtasks_path(), user_temp_dir(), "/query /tn ZEPHYRLINE"), 1u);
}

TEST_F(StandinTest, ToolsRefuseWhatTheyDoNotServe) {
  const fs::path utf8_xml = dir_.path() / "task.xml";
  write_file(utf8_xml, "<Task><Triggers><LogonTrigger/></Triggers></Task>");
  const fs::path folder = dir_.path() / "folder";
  fs::create_directory(folder);
  // Several rows sit close to calls that are served. The icacls rows differ from the accepted
  // grant in the runtime folder test by the verb, or by the account and the right.
  const std::vector<std::pair<fs::path, std::vector<std::string>>> cases = {
      {schtasks_path(), {"/run", "/tn", "ZEPHYRLINE"}},
      {schtasks_path(), {"/query", "/tn", "../../etc/passwd"}},
      {schtasks_path(), {"/delete", "/tn", "ZEPHYRLINE"}},
      {schtasks_path(), {"/create", "/tn", "ZEPHYRLINE", "/xml", utf8_xml.string(), "/f"}},
      {icacls_path(), {folder.string(), "/deny", "*S-1-15-2-2:(OI)(CI)(RX)"}},
      {icacls_path(), {folder.string(), "/grant", "*S-1-1-0:(OI)(CI)(F)"}},
      {cmd_path(), {"/K", "x"}},
      {cmd_path(), {"/C", "ping 127.0.0.1 -n 3 >nul & start \"\" \"/bin/true\""}},
      {cmd_path(), {"/C", "\"/bin/sh\" -c id"}},
      {cmd_path(), {"/C", "start \"\" relative-program"}},
      {powershell_path(), {"-NoProfile", "-Command", "Get-Process"}},
  };
  for (const auto& [tool, args] : cases) {
    auto run = run_captured(tool, args, std::chrono::seconds(30));
    // A refusal is still a completed run: the result must hold a value, and the refusal shows in
    // the exit code and in the text on stderr.
    ASSERT_TRUE(run) << run.error();
    EXPECT_NE(run->exit_code, 0u) << tool << " " << args[0];
    EXPECT_FALSE(run->stderr_data.empty()) << tool << " " << args[0];
  }
  // The refused /create must not leave even an empty autostart folder behind.
  EXPECT_FALSE(fs::exists(dir_.path() / "config/autostart"));
}

TEST_F(StandinTest, CmdStartsAProgramDetached) {
  const fs::path marker = dir_.path() / "started";
  // The empty quotes after start are the window title, so /bin/sh is the program. The word after
  // the sh -c text becomes $0, which is why the marker ends up holding "x" and a line feed.
  auto run = run_captured(
      cmd_path(), {"/C", "start \"\" \"/bin/sh\" -c \"echo \\\"$0\\\" > '" + marker.string() + "'\" x"},
      std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0u) << run->stderr_data;
  // cmd may return before the started program has written its file, so this polls for up to 3000 x
  // 5 ms = 15 s. read_file gives an empty string while the file is missing.
  for (int i = 0; i < 3000 && read_file(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_file(marker), "x\n");
}

TEST_F(StandinTest, RuntimeFolderIsOpenedForReadingOnce) {
  const fs::path exe_dir = dir_.path() / "my app";
  const fs::path runtime = exe_dir / "Microsoft.WebView2.FixedVersionRuntime.154.0.4258.37.x64";
  const fs::path secret = dir_.path() / "secret";
  write_file(runtime / "msedgewebview2.exe", "", 0700);
  write_file(runtime / "sub/data.pak", "", 0600);
  write_file(secret, "", 0600);
  fs::create_symlink(secret, runtime / "sub/link");
  // write_file creates parent folders with a mode that depends on the umask, so both folders get
  // an explicit 0700 to make the later change visible.
  fs::permissions(runtime / "sub", fs::perms(0700));
  fs::permissions(runtime, fs::perms(0700));
  // Also puts the variable back at the end of the test, whatever the setup call does to it.
  ScopedEnv var(WEBVIEW2_BROWSER_FOLDER_ENV, std::nullopt);

  setup_webview2_fixed_runtime_in(exe_dir);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  // Others gain reading, and gain execution only where the owner had it: 0700 becomes 0755 and
  // 0600 becomes 0644.
  EXPECT_EQ(mode(runtime), 0755u);
  EXPECT_EQ(mode(runtime / "msedgewebview2.exe"), 0755u);
  EXPECT_EQ(mode(runtime / "sub"), 0755u);
  EXPECT_EQ(mode(runtime / "sub/data.pak"), 0644u);
  EXPECT_EQ(mode(secret), 0600u);  // links are not followed

  // A second grant finds nothing to change.
  struct stat before {};
  ::stat((runtime / "sub/data.pak").c_str(), &before);
  auto run = run_captured(icacls_path(), {runtime.string(), "/grant", "*S-1-15-2-1:(OI)(CI)(RX)"},
                          std::chrono::seconds(30));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0u);
  // The four are the runtime folder, its executable, sub and data.pak. The symbolic link isn't
  // counted.
  EXPECT_THAT(run->stdout_data, HasSubstr("Successfully processed 4 files; Failed processing 0 files"));
  struct stat after {};
  ::stat((runtime / "sub/data.pak").c_str(), &after);
  // A chmod updates the change time even when the mode stays the same, so equal times show that
  // the file wasn't touched.
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
}

// One SMBIOS memory device (type 17) structure with its strings.
std::string memory_device(unsigned size, unsigned char manufacturer, unsigned char part,
                          const std::vector<std::string>& strings) {
  std::string s(0x28, '\0');
  s[0] = 17;
  s[1] = 0x28;
  // The size is stored low byte first: 8192 is 0x2000, giving the bytes 0x00 and 0x20.
  s[0x0C] = static_cast<char>(size & 0xFF);
  s[0x0D] = static_cast<char>(size >> 8);
  // These two bytes are 1-based indexes into the strings behind the structure; 0 means that there
  // is no string.
  s[0x17] = static_cast<char>(manufacturer);
  s[0x1A] = static_cast<char>(part);
  for (const auto& t : strings) s += t + std::string(1, '\0');
  // The string area ends with an extra zero byte. Without strings it must still be two zeros, so
  // one is added here and one below.
  if (strings.empty()) s.push_back('\0');
  s.push_back('\0');
  return s;
}

TEST_F(StandinTest, PowershellListsTheMemoryModules) {
  const fs::path entries = dir_.path() / "dmi";
  ScopedEnv dmi("ZL_DMI_ENTRIES_DIR", entries.string());
  fs::create_directories(entries);
  EXPECT_EQ(run_powershell(MEMORY_MODULE_SCRIPT), "[]");

  // Part index 3 skips "123" and picks the third string, whose trailing spaces must survive into
  // the JSON.
  write_file(entries / "17-0/raw", memory_device(8192, 1, 3, {"Samsung", "123", "M378A1K43CB2-CTD    "}));
  // Size 0 marks an empty slot, which is left out of the list.
  write_file(entries / "17-1/raw", memory_device(0, 1, 2, {"Empty", "Slot"}));
  write_file(entries / "4-0/raw",
             std::string("\x04\x1A", 2) + std::string(0x18, '\0') + std::string(2, '\0'));
  // The type 4 structure is passed over too, so one module remains, and a single item is printed
  // as a bare object instead of an array.
  EXPECT_EQ(run_powershell(MEMORY_MODULE_SCRIPT),
            R"({"Manufacturer":"Samsung","PartNumber":"M378A1K43CB2-CTD    "})");

  // Written before 17-2 but expected after it: entries are ordered by number, whereas text order
  // would put 17-10 first. The invalid byte 0xFF comes out as U+FFFD.
  write_file(entries / "17-10/raw", memory_device(16384, 0, 1, {"KF3200C16D4/16GX\xff"}));
  // Size 0xFFFF still counts as a fitted module, and part index 0 gives an empty PartNumber.
  write_file(entries / "17-2/raw", memory_device(0xFFFF, 1, 0, {"Kingston"}));
  EXPECT_EQ(run_powershell(MEMORY_MODULE_SCRIPT),
            "[{\"Manufacturer\":\"Samsung\",\"PartNumber\":\"M378A1K43CB2-CTD    \"},"
            "{\"Manufacturer\":\"Kingston\",\"PartNumber\":\"\"},"
            "{\"Manufacturer\":\"\",\"PartNumber\":\"KF3200C16D4/16GX\xEF\xBF\xBD\"}]");
}

}  // namespace
}  // namespace zl
