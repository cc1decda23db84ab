// The command table: exact names, roads, one answer per call.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/lib.h"
#include "core/lib_commands.h"
#include "platform/desktop/ipc_router.h"
#include "system/install_paths.h"

namespace zl {
namespace {

// Collects the answers of one call; waits for background ones.
struct Answers {
  // Guards `got`, since an answer may arrive on a background thread while the test thread is
  // waiting.
  std::mutex mutex;
  std::condition_variable cv;
  // A list and not a single slot, so that a second answer to the same call stays visible and can
  // be counted.
  std::vector<InvokeAnswer> got;

  // The returned resolver keeps a bare pointer to this object. A test therefore has to wait for
  // its answers before the object goes out of scope, or a late background answer would write into
  // a dead one.
  std::shared_ptr<InvokeResolver> resolver() {
    return std::make_shared<InvokeResolver>([this](InvokeAnswer a) {
      // The lock is still held when notify_all runs, so the waiting thread cannot return and
      // destroy the condition variable in the middle of the notification.
      std::lock_guard<std::mutex> lock(mutex);
      got.push_back(std::move(a));
      cv.notify_all();
    });
  }
  // Returns at once if enough answers are already there, and false after ten seconds without them.
  // Extra answers also satisfy it, so a test that needs an exact count must check the size itself.
  bool wait(size_t n = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

// Builds a JSON call and attaches the resolver before the invocation is moved away. The returned
// bool tells whether the command was taken, not whether it succeeded: a call with refused
// arguments still returns true and reports the refusal through its answer.
bool dispatch(std::string command, std::string body, Answers& answers) {
  auto inv = make_invocation(std::move(command), std::move(body), "application/json", "", "");
  EXPECT_TRUE(inv.has_value());
  inv->resolver = answers.resolver();
  return dispatch_command(std::move(*inv));
}

TEST(CommandTable, SixtySevenNamesOnTheirRoads) {
  std::map<CommandRoad, int> per_road;
  std::set<std::string_view> names;
  // Names go into a set while roads are counted per entry. The four road counts add up to 40 + 1 +
  // 8 + 18 = 67, the size of the set, so a duplicated name would make the two disagree.
  for (const auto& e : command_table()) {
    ++per_road[e.road];
    names.insert(e.name);
    // Checks both directions: a background entry must carry a failure text, and an entry on
    // another road must not.
    EXPECT_EQ(e.road == CommandRoad::Background, !e.job_failure.empty()) << e.name;
  }
  EXPECT_EQ(names.size(), 67u);
  EXPECT_EQ(per_road[CommandRoad::Wrapper], 40);
  EXPECT_EQ(per_road[CommandRoad::Exit], 1);
  EXPECT_EQ(per_road[CommandRoad::Dispatcher], 8);
  EXPECT_EQ(per_road[CommandRoad::Background], 18);
}

TEST(CommandTable, EveryNameIsAnsweredExactlyOnce) {
  for (const auto& e : command_table()) {
    if (e.road == CommandRoad::Exit) continue;  // needs an application to leave
    Answers answers;
    // An empty object is enough: a command with required keys answers with a refusal, which counts
    // as an answer just like a result does.
    ASSERT_TRUE(dispatch(std::string(e.name), "{}", answers)) << e.name;
    ASSERT_TRUE(answers.wait()) << e.name;
    // wait() returns on the first answer, so this short pause gives a wrongly sent second one a
    // chance to arrive. The lock is then needed because a background thread could still be adding
    // to the list.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> lock(answers.mutex);
    EXPECT_EQ(answers.got.size(), 1u) << e.name;
  }
}

// Names are matched whole and by exact case, with no trimming: a trailing space or newline, a
// missing last letter or an empty name is enough to miss.
TEST(CommandTable, NearMissesAreNotCommands) {
  IpcRouter router;
  router.set_command_handler(dispatch_command);
  for (const char* name : {"Exit_app", "exit_app ", "exit_ap", "", "get_install_dir\n", "GET_INSTALL_DIR"}) {
    Answers answers;
    auto inv = make_invocation(name, "{}", "application/json", "", "");
    inv->resolver = answers.resolver();
    // This goes through the router because the "not found" answer is part of what is tested. There
    // is no wait afterwards: the answer has to be there when handle() returns.
    router.handle(std::move(*inv));
    ASSERT_EQ(answers.got.size(), 1u) << name;
    EXPECT_FALSE(answers.got[0].ok);
    EXPECT_EQ(answers.got[0].body, std::string("Command ") + name + " not found");
  }
}

TEST(CommandTable, FirstFailingKeyWins) {
  Answers answers;
  // Two things are wrong in this body: serialNumber is absent and width is a string. Only the
  // serialNumber refusal may be reported.
  ASSERT_TRUE(dispatch("tft_start_viewport_send", R"({"width":"x"})", answers));
  ASSERT_TRUE(answers.wait());
  EXPECT_EQ(
      answers.got[0].body,
      "invalid args `serialNumber` for command `tft_start_viewport_send`: command tft_start_viewport_send "
      "missing required key serialNumber");

  Answers background;
  // Here serialNumber is valid, so decoding gets as far as endpointOut, where 256 is one above the
  // largest u8. The refusal must arrive as a normal failed answer, without the job failure text
  // around it.
  ASSERT_TRUE(dispatch("write_to_winusb_device_by_serial_with_endpoint",
                       R"({"serialNumber":"A","endpointOut":256,"data":"x"})", background));
  ASSERT_TRUE(background.wait());
  EXPECT_FALSE(background.got[0].ok);
  EXPECT_EQ(background.got[0].body,
            "invalid args `endpointOut` for command `write_to_winusb_device_by_serial_with_endpoint`: "
            "invalid value: "
            "integer `256`, expected u8");
}

TEST(CommandTable, KeylessCommandsIgnoreTheBody) {
  // A raw payload with no named key makes keyed lookups fail, so success here shows that a command
  // without arguments never asks for one.
  auto inv =
      make_invocation("get_install_dir", std::string("\x00\x01", 2), "application/octet-stream", "", "");
  ASSERT_TRUE(inv.has_value());
  Answers answers;
  inv->resolver = answers.resolver();
  // Fixes the directory so that the expected answer does not depend on where the test runs. The
  // override outlives this test unless it is reset, hence the nullopt below.
  set_install_dir_override("/tmp");
  ASSERT_TRUE(dispatch_command(std::move(*inv)));
  ASSERT_TRUE(answers.wait());
  set_install_dir_override(std::nullopt);
  EXPECT_TRUE(answers.got[0].ok);
  // The answer body is JSON, so the path comes back inside quotes.
  EXPECT_EQ(answers.got[0].body, "\"/tmp\"");
}

// Throws without touching the resolver, so an answer can only come from the code that runs the
// job.
void throwing_job(Invocation&&) { throw std::runtime_error("boom"); }

TEST(CommandTable, AJobThatThrowsAnswersItsFailureText) {
  // A local entry that borrows a real command name but swaps in the throwing job. The {} in the
  // failure text is where the description of the failed task goes, which the test expects to begin
  // with "task " and to contain the exception's message.
  const CommandEntry entry{"connect_winusb_device_by_serial", CommandRoad::Background, throwing_job,
                           "连接任务失败: {}"};
  Answers answers;
  Invocation inv;
  inv.command = "connect_winusb_device_by_serial";
  inv.resolver = answers.resolver();
  spawn_async_command(entry, std::move(inv));
  ASSERT_TRUE(answers.wait());
  EXPECT_FALSE(answers.got[0].ok);
  EXPECT_TRUE(answers.got[0].body.starts_with("连接任务失败: task ")) << answers.got[0].body;
  EXPECT_NE(answers.got[0].body.find("boom"), std::string::npos);
}

TEST(CommandTable, BackgroundCallsRunSideBySide) {
  // Several background jobs in flight at once each get their own answer.
  constexpr int calls = 16;
  // All sixteen calls feed this one list, each through a resolver of its own, and the wait below
  // succeeds only when sixteen answers have come in.
  Answers answers;
  for (int i = 0; i < calls; ++i) {
    auto inv = make_invocation("connect_winusb_device_by_serial", R"({"serialNumber":"A"})",
                               "application/json", "", "");
    inv->resolver = answers.resolver();
    dispatch_command(std::move(*inv));
  }
  ASSERT_TRUE(answers.wait(calls));
}

// The imports copy whole files, hundreds of megabytes for a clip: they are
// served away from the thread that serves every other call, and answer from
// there once the file is complete.
TEST(CommandTable, ImportsAreServedOffTheCallersThread) {
  // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/zl_import_road_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  set_install_dir_override(dir);
  { std::ofstream(dir / "a.png") << "\x89PNG\r\n\x1a\n"; }
  // One source exists, holding just the PNG signature, and the other does not. Whether the import
  // succeeds is irrelevant: the resolver ignores the answer and records only the thread, so a
  // failed import has to be answered off the caller's thread as well.
  for (const auto& [command, body] :
       {std::pair{"tft_import_theme_asset", R"({"sourcePath":")" + (dir / "a.png").string() + R"("})"},
        std::pair{"tft_import_theme_pack", R"({"sourcePath":")" + (dir / "missing.qz").string() + R"("})"}}) {
    std::mutex mutex;
    std::condition_variable cv;
    // Empty until the answer arrives, which lets the wait tell "not yet answered" from any thread
    // id.
    std::optional<std::thread::id> answered_on;
    auto inv = make_invocation(command, body, "application/json", "", "");
    ASSERT_TRUE(inv.has_value());
    inv->resolver = std::make_shared<InvokeResolver>([&](InvokeAnswer) {
      std::lock_guard<std::mutex> lock(mutex);
      answered_on = std::this_thread::get_id();
      cv.notify_all();
    });
    ASSERT_TRUE(dispatch_command(std::move(*inv)));
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered_on.has_value(); }));
    EXPECT_NE(*answered_on, std::this_thread::get_id()) << command;
  }
  set_install_dir_override(std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(CommandTable, PathArgumentsRefuseANulByte) {
  // Each command that takes a path or a file name, with that key holding a
  // NUL byte and every other key valid: the call is refused at decoding and
  // nothing is written where the cut path would point.
  char pattern[] = "/tmp/zl_nul_paths_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path dir = pattern;
  set_install_dir_override(dir);
  const std::string d = dir.string();
  struct Case {
    const char* command;
    const char* key;
    std::string body;
  } cases[] = {
      {"read_install_file", "relativePath", R"({"relativePath":"config.json\u0000x"})"},
      {"write_install_file", "relativePath", R"({"relativePath":"a\u0000b","contents":"x"})"},
      {"export_app_logs_zip", "destPath", R"({"destPath":")" + d + R"(/x.zip\u0000.txt"})"},
      {"get_gif_frame_delays", "path", R"({"path":"1.gif\u0000","frameCount":2})"},
      {"tft_write_file_bytes", "destPath", R"({"destPath":")" + d + R"(/p.png\u0000","bytes":[1]})"},
      {"tft_import_theme_pack", "sourcePath", R"({"sourcePath":"/tmp/p.qz\u0000"})"},
      {"tft_export_theme_pack", "fileName",
       R"({"fileName":"user-1.png\u0000","widgets":[],"destPath":")" + d + R"(/p.qz"})"},
      {"tft_export_theme_pack", "destPath",
       R"({"fileName":"user-1.png","widgets":[],"destPath":")" + d + R"(/p.qz\u0000.txt"})"},
      {"tft_encrypt_theme_asset_for_bundle", "sourcePath",
       R"({"sourcePath":"/tmp/a.png\u0000","destFileName":"b.qz"})"},
      {"tft_encrypt_theme_asset_for_bundle", "destFileName",
       R"({"sourcePath":"/tmp/a.png","destFileName":"b.qz\u0000"})"},
      {"tft_theme_media_ext", "fileName", R"({"fileName":"user-1.mp4\u0000.png"})"},
      {"tft_delete_theme_asset", "fileName", R"({"fileName":"user-1.png\u0000"})"},
      {"tft_import_theme_asset", "sourcePath", R"({"sourcePath":"/tmp/a.png\u0000"})"},
      {"tft_read_theme_asset_bytes", "fileName", R"({"fileName":"1.png\u0000"})"},
      {"tft_resolve_theme_asset_path", "fileName", R"({"fileName":"1.png\u0000"})"},
      {"probe_media_file", "path", R"({"path":"/tmp/a.mp4\u0000"})"},
      {"prepare_mp4_for_playback", "path", R"({"path":"/tmp/a.mp4\u0000"})"},
      {"tft_start_native_mp4_send", "fileName", R"({"serialNumber":"S","fileName":"1.mp4\u0000"})"},
      {"tft_start_native_mp4_send", "playbackPath",
       R"({"serialNumber":"S","fileName":"1.mp4","playbackPath":"/tmp/a.mp4\u0000"})"},
      {"tft_switch_native_mp4", "fileName", R"({"serialNumber":"S","fileName":"1.mp4\u0000"})"},
      {"tft_switch_native_mp4", "playbackPath",
       R"({"serialNumber":"S","fileName":"1.mp4","playbackPath":"/tmp/a.mp4\u0000"})"},
  };
  for (const auto& c : cases) {
    Answers answers;
    ASSERT_TRUE(dispatch(c.command, c.body, answers)) << c.command;
    ASSERT_TRUE(answers.wait()) << c.command;
    EXPECT_FALSE(answers.got[0].ok) << c.command << " " << c.key;
    // The text names the key as well as the command, so a row fails if some other argument is
    // refused first. That is why the remaining keys in each body have to stay valid.
    EXPECT_EQ(
        answers.got[0].body,
        fmt::format(
            "invalid args `{}` for command `{}`: invalid value: a path with a NUL byte, expected a path",
            c.key, c.command));
  }
  // The same check on the binary road: the path in the header, the bytes raw.
  auto inv = make_invocation("tft_write_file_bytes", "\x89PNG", "application/octet-stream",
                             R"({"destPath":")" + d + R"(/p.png\u0000"})", "bytes");
  ASSERT_TRUE(inv.has_value()) << inv.error();
  Answers binary;
  inv->resolver = binary.resolver();
  ASSERT_TRUE(dispatch_command(std::move(*inv)));
  ASSERT_TRUE(binary.wait());
  EXPECT_EQ(
      binary.got[0].body,
      "invalid args `destPath` for command `tft_write_file_bytes`: invalid value: a path with a NUL byte, "
      "expected a path");

  set_install_dir_override(std::nullopt);
  // Several rows aim their destination into this directory, so a file such as p.png or x.zip here
  // would mean that a cut path had been used. The check has to come before the directory is
  // removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zl
