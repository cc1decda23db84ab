/*
 * Drives the command dispatcher and the second-start handler against fakes. The dispatch tests
 * send a command name and a raw body through make_invocation and the router, and read the single
 * InvokeAnswer that the resolver's callback collects. Their fixture points the install folder at a
 * fresh temporary directory, so file commands do real disk work there. That override and the exit
 * flag outlive a test, so the fixture puts both back. The second-start tests call
 * on_second_instance directly and compare the captured log lines and the fake's recorded calls.
 */
#include <gtest/gtest.h>

#include "fakes/fake_app.h"
#include "fakes/log_capture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "common/logger.h"
#include "core/lib.h"
#include "devices/winusb.h"
#include "system/install_paths.h"

namespace zl {
namespace {
using test::FakeApp;
using test::FakeWindow;
using test::LogCapture;
namespace fs = std::filesystem;

// Commands go through the real router with dispatch_command as the handler,
// their bodies built as the page sends them.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zl-dispatch-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so install_ can take the path only
    // after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    install_ = tmpl;
    set_install_dir_override(install_);
    router_.set_command_handler(dispatch_command);
  }
  void TearDown() override {
    set_install_dir_override(std::nullopt);
    fs::remove_all(install_);
    // The exit_app test leaves the flag set, and it also asserts that the flag is clear when it
    // begins.
    WINUSB_EXITING().store(false);
  }

  // Runs one command and returns its answer. A body that make_invocation refuses fails the test
  // and comes back as a failed answer holding the parse error.
  InvokeAnswer call(std::string command, std::string body,
                    std::string_view content_type = "application/json") {
    // Shared with the resolver's callback, which keeps its own reference and so can still write
    // here whenever it is answered or dropped.
    auto answers = std::make_shared<std::vector<InvokeAnswer>>();
    {
      // The inner scope ends the invocation before the answers are counted, because a resolver
      // dropped unanswered delivers an answer of its own.
      auto inv = make_invocation(std::move(command), std::move(body), content_type, "", "");
      EXPECT_TRUE(inv.has_value()) << inv.error();
      if (!inv) return {false, inv.error()};
      inv->app = app_;
      inv->resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) { answers->push_back(a); });
      router_.handle(std::move(*inv));
    }
    // One exactly: a command that answers twice fails here just as a silent one does.
    EXPECT_EQ(answers->size(), 1u);
    return answers->empty() ? InvokeAnswer{false, "<none>"} : answers->front();
  }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path install_;
  IpcRouter router_;
  std::shared_ptr<FakeApp> app_ = std::make_shared<FakeApp>();
};

TEST_F(DispatchTest, InstallFolderCommands) {
  InvokeAnswer dir = call("get_install_dir", "");
  EXPECT_TRUE(dir.ok);
  EXPECT_EQ(dir.body, Json(install_.string()).dump());

  InvokeAnswer wrote =
      call("write_install_file", R"({"relativePath":"cfg/a.json","contents":"h\u00e9 \"x\"\n"})");
  EXPECT_TRUE(wrote.ok) << wrote.body;
  EXPECT_EQ(wrote.body, "null");
  EXPECT_EQ(slurp(install_ / "cfg/a.json"), "h\u00e9 \"x\"\n");

  InvokeAnswer read = call("read_install_file", R"({"relativePath":"cfg/a.json"})");
  EXPECT_TRUE(read.ok) << read.body;
  // The answer is JSON text: the quotes and the newline are escaped again, while é stays as it is.
  EXPECT_EQ(read.body, R"("hé \"x\"\n")");

  // Error bodies are compared as bare text, without JSON quotes. The path a/../../x goes into a,
  // back out, then one level above the install folder.
  struct Case {
    const char* command;
    const char* body;
    const char* error;
  } errors[] = {
      {"read_install_file", R"({"relativePath":"missing.txt"})", "No such file or directory (os error 2)"},
      {"read_install_file", R"({"relativePath":"../x"})", "非法相对路径"},
      {"read_install_file", R"({"relativePath":""})", "路径不能为空"},
      {"write_install_file", R"({"relativePath":"a/../../x","contents":""})", "非法相对路径"},
  };
  for (const auto& c : errors) {
    InvokeAnswer a = call(c.command, c.body);
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_EQ(a.body, c.error) << c.body;
  }
}

TEST_F(DispatchTest, ArgumentErrors) {
  const std::string read = "invalid args `relativePath` for command `read_install_file`: ";
  const std::string write_path = "invalid args `relativePath` for command `write_install_file`: ";
  const std::string write_contents = "invalid args `contents` for command `write_install_file`: ";
  // Each error is the prefix naming the argument and command, then the cause. The key must match
  // exactly: relative_path counts as missing, just like an empty body.
  struct Case {
    const char* command;
    std::string body;
    const char* content_type;
    std::string error;
  } cases[] = {
      {"read_install_file", "", "application/json",
       read + "command read_install_file missing required key relativePath"},
      {"read_install_file", R"({"relative_path":"a"})", "application/json",
       read + "command read_install_file missing required key relativePath"},
      {"read_install_file", R"({"relativePath":5})", "application/json",
       read + "invalid type: integer `5`, expected a string"},
      {"read_install_file", R"({"relativePath":["a"]})", "application/json",
       read + "invalid type: sequence, expected a string"},
      {"read_install_file", "a.txt", "application/octet-stream",
       read + "command read_install_file expected a value for key relativePath but the IPC call used a bytes "
              "payload"},
      // The path is checked before the contents.
      {"write_install_file", R"({"contents":5})", "application/json",
       write_path + "command write_install_file missing required key relativePath"},
      {"write_install_file", R"({"relativePath":"x.txt"})", "application/json",
       write_contents + "command write_install_file missing required key contents"},
      {"write_install_file", R"({"relativePath":"x.txt","contents":null})", "application/json",
       write_contents + "invalid type: null, expected a string"},
      {"write_install_file", R"({"relativePath":"x.txt","contents":true})", "application/json",
       write_contents + "invalid type: boolean `true`, expected a string"},
  };
  for (const auto& c : cases) {
    InvokeAnswer a = call(c.command, c.body, c.content_type);
    EXPECT_FALSE(a.ok) << c.body;
    EXPECT_EQ(a.body, c.error) << c.body;
  }
  // Some write cases carry the valid path x.txt with bad contents, so a file created before the
  // contents were checked would show up here.
  EXPECT_TRUE(fs::is_empty(install_)) << "nothing written after an argument error";
}

TEST_F(DispatchTest, UnknownNamesAreDeclinedUnanswered) {
  auto answers = std::make_shared<std::vector<InvokeAnswer>>();
  {
    Invocation inv;
    inv.command = "no_such_command";
    inv.resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) { answers->push_back(a); });
    // The decline must leave inv intact despite the std::move: the next line still reads its
    // resolver.
    EXPECT_FALSE(dispatch_command(std::move(inv)));
    EXPECT_FALSE(inv.resolver->answered());
  }
  // Leaving the scope destroyed the unanswered resolver, and that alone produced this answer.
  ASSERT_EQ(answers->size(), 1u);
  EXPECT_EQ((*answers)[0].body, "command was dropped without an answer");

  // Through the router the decline becomes the not-found answer.
  for (const char* name : {"no_such_command", "GET_INSTALL_DIR", "plugin_app|version"}) {
    // The upper-case name shows that matching is case-sensitive.
    InvokeAnswer a = call(name, "{}");
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(a.body, std::string("Command ") + name + " not found");
  }
}

TEST_F(DispatchTest, ExitAppFlagsTheExitAndAsksTheLoopToEnd) {
  ASSERT_FALSE(WINUSB_EXITING().load());
  InvokeAnswer a = call("exit_app", "");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(WINUSB_EXITING().load());
  // Comparing the whole list proves a single exit request, with code 0.
  EXPECT_EQ(app_->exits, std::vector<int>{0});
}

struct SecondStartCase {
  std::vector<std::string> argv;
  std::string cwd;
  std::string shown;  // args=... cwd=... as logged
};

TEST(SecondInstance, LogsTheCommandLineAndBringsTheMainWindowForward) {
  const SecondStartCase cases[] = {
      {{"a", "b\\c"}, "C:\\Tools", R"(args=["a", "b\\c"] cwd="C:\\Tools")"},
      {{}, "", R"(args=[] cwd="")"},
      {{"say \"hi\"", "\u4e00 x"}, "/home/u", R"(args=["say \"hi\"", "一 x"] cwd="/home/u")"},
  };
  for (const auto& c : cases) {
    auto app = std::make_shared<FakeApp>();
    // Added before main, so code that took the first window instead of looking up the label would
    // fail.
    app->add_window("other");
    app->add_window("main");
    LogCapture capture;
    on_second_instance(app, c.argv, c.cwd);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(
        "[lumoracontrolhmi_lib][INFO] 检测到第二次启动，已交由单实例处理：聚焦主窗口；" + c.shown))
        << lines[0];
    // The full list is compared, so the order counts and no further window call may slip in.
    EXPECT_EQ(*app->calls, (std::vector<std::string>{"get_window main", "main.show", "main.unminimize",
                                                     "main.set_focus"}));
  }
}

TEST(SecondInstance, WarnsWhenThereIsNoMainWindow) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("other");
  LogCapture capture;
  on_second_instance(app, {"x"}, "/");
  auto lines = capture.lines();
  // The start is logged first and the warning second, so the command line is on record even when
  // no window can be focused.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(
      lines[0].ends_with(R"([INFO] 检测到第二次启动，已交由单实例处理：聚焦主窗口；args=["x"] cwd="/")"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[lumoracontrolhmi_lib][WARN] single-instance: 未找到 label=main 的窗口"))
      << lines[1];
  // The lookup is the only call: the window labelled other is not used in place of main.
  EXPECT_EQ(*app->calls, std::vector<std::string>{"get_window main"});
}

}  // namespace
}  // namespace zl
