/*
 * Drives the web view recovery with a fake clock, window and application, so that pauses and time
 * limits pass at once. A reported failure is either ignored, logged, answered by a reload after a
 * short pause, or answered by starting the application again; a guard file with the time of the
 * last relaunch turns one that comes too early into a reload. Work happens on background threads,
 * so tests wait for a condition and use the clock's gate to hold a thread at its pause. The
 * closing tests cover the relaunch arguments and the choice of a bundled browser runtime.
 */
#include "shell/webview_recovery.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/spawn.h"
#include "fakes/log_capture.h"
#include "system/system_test_support.h"

namespace zl {
namespace {

namespace fs = std::filesystem;

using test::read_file;
using test::recorded_runs;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using test::write_recording_tool;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Time that moves only when someone sleeps; a closed gate holds sleepers.
class FakeClock : public Clock {
 public:
  // Reads an atomic and takes no lock, so time can be asked for while another thread is held at
  // the gate.
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(elapsed_ns_.load()));
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(START) +
                                                 std::chrono::nanoseconds(elapsed_ns_.load()));
  }
  // Returns as soon as the gate is open and moves the time by the full amount, so a 12 s limit
  // costs no real waiting. Waiting on the condition variable releases the mutex, which lets the
  // test open the gate or read the count meanwhile. The count covers finished sleeps, not those
  // still held.
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock<std::mutex> lock(mutex_);
    gate_cv_.wait(lock, [&] { return open_; });
    elapsed_ns_ += d.count();
    ++sleeps_;
  }
  void close_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    // Several threads may be held at once, and all of them have to go on.
    gate_cv_.notify_all();
  }
  int sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  // Wall-clock time in whole seconds with the fraction dropped, the form in which the guard file
  // stores it.
  std::int64_t seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(system_now().time_since_epoch()).count();
  }

  // An arbitrary but fixed wall-clock start, which lets the tests write guard times as offsets
  // from it.
  static constexpr std::int64_t START = 1'700'000'000;

 private:
  std::atomic<std::int64_t> elapsed_ns_{0};
  std::mutex mutex_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  int sleeps_ = 0;
};

class Window : public WindowHandle {
 public:
  std::string label() const override { return "main"; }
  Status show() override { return {}; }
  Status hide() override { return {}; }
  Status minimize() override { return {}; }
  Status unminimize() override { return {}; }
  Status set_focus() override { return {}; }
  Status set_focusable(bool) override { return {}; }
  Status set_always_on_top(bool) override { return {}; }
  Status start_dragging() override { return {}; }
  Result<bool> is_visible() override { return true; }
  Result<bool> is_minimized() override { return false; }
  Result<bool> is_focused() override { return true; }
  // The attempt is counted before it can be refused, so a test can tell a failed call from one
  // that was never made.
  Status reload() override {
    ++reloads;
    if (refuse) return fail("web view gone");
    return {};
  }
  Status eval(std::string) override { return {}; }
  Status terminate_web_process() override {
    ++terminations;
    if (refuse_terminate) return fail("no web process");
    return {};
  }
  // Reports success but never runs the callback, so no page answer arrives through this window.
  Status probe_page(std::function<void()>) override { return {}; }

  // These are atomic because the recovery's threads call the window while the test thread reads
  // the counts and sets the refusals.
  std::atomic<int> reloads{0};
  std::atomic<bool> refuse{false};
  std::atomic<int> terminations{0};
  std::atomic<bool> refuse_terminate{false};
};

class App : public AppHandle {
 public:
  Status emit(std::string_view, const Json&) override { return {}; }
  // Once the window is removed this gives null even for "main", which is how the tests stand in
  // for a closed window.
  std::shared_ptr<WindowHandle> get_window(std::string_view label) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (label != "main" || !has_window_) return nullptr;
    return window;
  }
  // Only records the code. The test process goes on, and the number of records tells how many
  // relaunches got as far as ending the application.
  void exit(int code) override {
    std::lock_guard<std::mutex> lock(mutex_);
    exits_.push_back(code);
  }
  // Runs the work at once on the calling thread, since the tests have no main loop. Window calls
  // can therefore come from a background thread.
  void run_on_main(std::function<void()> fn) override { fn(); }
  std::optional<std::filesystem::path> resource_dir() override { return std::nullopt; }
  std::string name() const override { return "ZEPHYRLINE"; }
  std::string version() const override { return "1.30.24"; }

  void remove_window() {
    std::lock_guard<std::mutex> lock(mutex_);
    has_window_ = false;
  }
  std::vector<int> exits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return exits_;
  }

  // Stays reachable for the test after remove_window, so its counters can still be read.
  std::shared_ptr<Window> window = std::make_shared<Window>();

 private:
  std::mutex mutex_;
  bool has_window_ = true;
  std::vector<int> exits_;
};

template <class Pred>
bool eventually(Pred pred) {
  // Uses real time, not the fake clock. The long limit costs nothing when the condition holds
  // early; it only bounds a failing test on a slow machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A last look catches a condition that became true during the final sleep.
  return pred();
}

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recovery keeps process-wide state, such as which messages were already logged, and an
    // earlier test must not leak into this one.
    reset_webview_recovery_for_test();
    write_recording_tool(exe_, record_, "exit 0");
    WebviewRecoveryHooks hooks;
    // The hooks refer to members of this fixture, so they have to be taken out again before it is
    // destroyed.
    hooks.clock = &clock_;
    hooks.executable = [this]() -> Result<fs::path> { return exe_; };
    hooks.arguments = [] {
      // The last two arguments imitate a process that was itself relaunched; a new relaunch must
      // replace that pair, not add a second one. The quoted text checks that arguments are passed
      // on without splitting or re-quoting.
      return std::vector<std::string>{"--minimized", "say \"hi\"", "--after-relaunch", "77"};
    };
    set_webview_recovery_hooks_for_test(hooks);
    app_ = std::make_shared<App>();
    install_webview_recovery(app_);
  }
  void TearDown() override {
    // The gate is opened first, because a thread still held at it could never finish and the waits
    // below would run into their limit.
    clock_.open_gate();
    // A reload or a hang watch still on its way finishes before the hooks go.
    eventually([] { return !webview_reload_pending_for_test() && webview_hang_watches_for_test() == 0; });
    // Every relaunched stand-in has written its record before the folder goes.
    eventually([&] {
      const std::string text = fs::exists(record_) ? read_file(record_) : std::string();
      return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) == app_->exits().size();
    });
    set_webview_recovery_hooks_for_test({});
    reset_webview_recovery_for_test();
  }
  // n reloads done and the cycle over.
  bool reloaded(int n) { return app_->window->reloads == n && !webview_reload_pending_for_test(); }
  // As the tests use them, kinds 1 and 3 lead to a reload, 0 and 6 to a relaunch, 2 only to a log
  // line, and 5 and 9 to nothing.
  void fail_kind(int kind) {
    const ProcessFailedArgs args{kind};
    on_process_failed(app_, &args);
  }
  // Lies below the configuration folder that config_ redirects, so the user's own file is never
  // touched. It holds seconds since the epoch as decimal text.
  fs::path guard() { return dir_.path() / "config/io.zephyrline/webview-relaunch-at"; }
  std::vector<std::string> messages(test::LogCapture& log) {
    std::vector<std::string> out;
    const std::string tag = std::string("[") + std::string(LOG_TARGET_WEBVIEW_RECOVERY) + "]";
    // Drops everything up to and including the tag, so the expected texts begin with the level and
    // do not depend on a time stamp.
    for (const auto& l : log.containing(tag)) out.push_back(l.substr(l.find(tag) + tag.size()));
    return out;
  }

  // The folder comes first because the members below build their paths from it. Members are
  // destroyed in reverse order, so it also goes last.
  TempDir dir_;
  fs::path exe_ = dir_.path() / "app";
  fs::path record_ = dir_.path() / "record";
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  FakeClock clock_;
  std::shared_ptr<App> app_;
};

TEST_F(RecoveryTest, KindsAndReasonsPickTheirReaction) {
  test::LogCapture log;
  fail_kind(5);
  fail_kind(9);
  on_process_failed(app_, nullptr);
  EXPECT_THAT(messages(log), IsEmpty());

  // Told twice, logged once: every message of this sort appears a single time until the state is
  // reset.
  fail_kind(2);
  fail_kind(2);
  EXPECT_THAT(messages(log), ElementsAre("[WARN] WebView2 渲染进程无响应，先记录，不刷新窗口"));

  // A reason that is not recognised is treated like an unreadable failure type: it is logged once
  // and no reload follows.
  on_web_process_terminated(app_, "main", "something new");
  on_web_process_terminated(app_, "main", "something else");
  EXPECT_EQ(messages(log).size(), 2u);
  EXPECT_EQ(messages(log)[1], "[WARN] WebView2 进程异常，但读不到失败类型");

  // Another window's web view is not watched.
  on_web_process_terminated(app_, "overlay", "crashed");
  int expected = 0;
  for (const char* reason : {"crashed", "exceeded memory limit", "terminated by api"}) {
    on_web_process_terminated(app_, "main", reason);
    ++expected;
    // Each cycle must be over before the next failure is reported, because a failure during a
    // pending reload is merged into it.
    EXPECT_TRUE(eventually([&] { return reloaded(expected); })) << reason;
  }
  fail_kind(3);
  EXPECT_TRUE(eventually([&] { return reloaded(4); }));
  EXPECT_EQ(clock_.sleeps(), 4);  // each after the 500 ms pause
  EXPECT_THAT(app_->exits(), IsEmpty());
}

TEST_F(RecoveryTest, NothingHappensBeforeInstallation) {
  // Undoes the installation from SetUp. The attempt below finds no window and must leave the
  // recovery switched off, so the two events after it start neither a reload nor a hang watch.
  reset_webview_recovery_for_test();
  auto bare = std::make_shared<App>();
  bare->remove_window();
  test::LogCapture log;
  install_webview_recovery(bare);
  EXPECT_THAT(messages(log), ElementsAre("[WARN] WebView 恢复未挂上：未找到主窗口"));
  on_web_process_terminated(app_, "main", "crashed");
  on_web_process_responsive(app_, "main", false);
  EXPECT_FALSE(webview_reload_pending_for_test());
  EXPECT_EQ(webview_hang_watches_for_test(), 0);
  // The failed attempt must not block a later one that does find a window.
  install_webview_recovery(app_);
  EXPECT_EQ(messages(log).back(), "[INFO] 已订阅 WebView2 进程异常，渲染进程退出后将重新加载窗口");
}

TEST_F(RecoveryTest, TwoExitsCloseTogetherGiveOneReload) {
  test::LogCapture log;
  // With the gate closed the first reload stays in its pause, so the second exit surely arrives
  // while one is pending. Without it the first cycle could finish early and the test would
  // sometimes see two reloads.
  clock_.close_gate();
  fail_kind(1);
  fail_kind(1);
  clock_.open_gate();
  ASSERT_TRUE(eventually([&] { return reloaded(1); }));
  fail_kind(1);
  ASSERT_TRUE(eventually([&] { return reloaded(2); }));
  // Two pauses for three exits: the merged pair shares one and the later exit has its own.
  EXPECT_EQ(clock_.sleeps(), 2);
  EXPECT_THAT(messages(log), ElementsAre("[ERROR] WebView2 渲染进程退出，将重新加载主窗口"));
}

TEST_F(RecoveryTest, BrowserExitRelaunchesWithTheArgumentsUnchanged) {
  test::LogCapture log;
  fail_kind(0);
  // A relaunch runs within the call itself, so the guard and the exit can be checked without
  // waiting.
  EXPECT_EQ(read_file(guard()), std::to_string(FakeClock::START));
  EXPECT_EQ(app_->exits(), std::vector<int>{0});
  // The detached run may still be writing its record.
  ASSERT_TRUE(eventually([&] { return read_file(record_).ends_with("\n"); }));
  // The old value 77 has been replaced by the id of this process, which the new one is to wait
  // for.
  EXPECT_THAT(recorded_runs(record_), ElementsAre(ElementsAre("--minimized", "say \"hi\"", "--after-relaunch",
                                                              std::to_string(::getpid()))));
  EXPECT_THAT(messages(log), ElementsAre("[ERROR] WebView2 浏览器或 GPU 进程退出，即将重启应用"));
  // The relaunch is under way: a GPU exit now changes nothing.
  fail_kind(6);
  EXPECT_EQ(app_->exits().size(), 1u);
}

TEST_F(RecoveryTest, TheGuardTurnsAnEarlyRelaunchIntoAReload) {
  // The guard file's content, given the current fake seconds.
  struct Case {
    std::function<std::string(std::int64_t)> content;
    bool relaunch;
  };
  // A relaunch needs a guard at least 20 seconds old: 10 and 19 seconds give a reload, 20 gives a
  // relaunch. A time in the future also blocks it. Leading space, a plus sign and a final newline
  // are accepted, while text that is no number, is negative, is too large or is empty counts as no
  // guard at all.
  const std::vector<Case> cases = {
      {[](std::int64_t now) { return std::to_string(now - 10); }, false},
      {[](std::int64_t now) { return std::to_string(now + 30); }, false},
      {[](std::int64_t now) { return " +" + std::to_string(now - 19) + "\n"; }, false},
      {[](std::int64_t now) { return std::to_string(now - 20); }, true},
      {[](std::int64_t) { return "abc"; }, true},
      {[](std::int64_t) { return "-5"; }, true},
      {[](std::int64_t) { return "99999999999999999999999"; }, true},
      {[](std::int64_t) { return ""; }, true},
  };
  for (const auto& c : cases) {
    // A relaunch under way makes later failures do nothing, so each case needs a fresh state.
    reset_webview_recovery_for_test();
    install_webview_recovery(app_);
    // Computed anew for each case, because every reload before it has moved the clock by half a
    // second.
    const std::string content = c.content(clock_.seconds());
    write_file(guard(), content);
    const int reloads = app_->window->reloads;
    const size_t exits = app_->exits().size();
    fail_kind(0);
    if (c.relaunch) {
      EXPECT_EQ(app_->exits().size(), exits + 1) << content;
      EXPECT_EQ(read_file(guard()), std::to_string(clock_.seconds()));
    } else {
      EXPECT_TRUE(eventually([&] { return reloaded(reloads + 1); })) << content;
      EXPECT_EQ(app_->exits().size(), exits);
      // A reload must leave the guard alone. Renewing it would push the next allowed relaunch
      // further away with each failure.
      EXPECT_EQ(read_file(guard()), content);
    }
  }
}

TEST_F(RecoveryTest, AGoneWindowReloadsEvery500msUntilTheGuardAllowsARelaunch) {
  // The guard is 5 seconds old at the start. With the window gone each reload turns into a
  // relaunch attempt, which the guard turns back into a reload; after 29 pauses its age is 19.5 s,
  // after 30 it is 20 s and the relaunch goes through.
  write_file(guard(), std::to_string(FakeClock::START - 5));
  app_->remove_window();
  fail_kind(1);
  ASSERT_TRUE(eventually([&] { return !app_->exits().empty(); }));
  // 15 seconds of guard left: 30 pauses of 500 ms, then the relaunch.
  EXPECT_EQ(clock_.sleeps(), 30);
  EXPECT_EQ(read_file(guard()), std::to_string(FakeClock::START + 15));
  EXPECT_EQ(app_->exits(), std::vector<int>{0});
}

TEST_F(RecoveryTest, AFailedReloadRelaunchesAndAFailedStartKeepsTheAppRunning) {
  test::LogCapture log;
  app_->window->refuse = true;
  // Starting a program that does not exist fails, which gives the system's "No such file" text
  // expected below.
  fs::remove(exe_);
  fail_kind(1);
  ASSERT_TRUE(eventually([&] { return messages(log).size() == 3; }));
  EXPECT_THAT(messages(log), ElementsAre("[ERROR] WebView2 渲染进程退出，将重新加载主窗口",
                                         "[ERROR] 重新加载主窗口失败: web view gone",
                                         "[ERROR] 安排应用重启失败: No such file or directory (os error 2)"));
  EXPECT_THAT(app_->exits(), IsEmpty());
  // The guard was written before the start failed; later exits reload.
  EXPECT_EQ(read_file(guard()), std::to_string(FakeClock::START + 0));
}

TEST_F(RecoveryTest, AnUnresponsiveWebProcessIsEndedOncePastTheLimit) {
  test::LogCapture log;
  auto watches_done = [] { return webview_hang_watches_for_test() == 0; };
  // Another window's web view is not watched.
  on_web_process_responsive(app_, "overlay", false);
  EXPECT_EQ(webview_hang_watches_for_test(), 0);

  // Answering again before the limit: nothing happens.
  clock_.close_gate();
  on_web_process_responsive(app_, "main", false);
  on_web_process_responsive(app_, "main", false);  // the same hang, told twice
  EXPECT_EQ(webview_hang_watches_for_test(), 1);
  on_web_process_responsive(app_, "main", true);
  clock_.open_gate();
  ASSERT_TRUE(eventually(watches_done));
  EXPECT_EQ(app_->window->terminations, 0);

  // Staying unresponsive: ended once, the limit after it stopped answering.
  auto start = clock_.now();
  on_web_process_responsive(app_, "main", false);
  ASSERT_TRUE(eventually(watches_done));
  EXPECT_EQ(app_->window->terminations, 1);
  // The sleeps of the watch must add up to exactly the limit; one step too many would show here.
  EXPECT_EQ(clock_.now() - start, WEB_PROCESS_HANG_LIMIT);
  // Having ended the process does not end the hang. A repeated report must not start a second
  // watch before the process is replaced or answers.
  on_web_process_responsive(app_, "main", false);  // still the same hang
  EXPECT_EQ(webview_hang_watches_for_test(), 0);
  // The web view reports the process ended: the window reloads.
  on_web_process_terminated(app_, "main", "terminated by api");
  ASSERT_TRUE(eventually([&] { return reloaded(1); }));

  // A later hang of the new process is handled again.
  on_web_process_responsive(app_, "main", true);
  start = clock_.now();
  on_web_process_responsive(app_, "main", false);
  ASSERT_TRUE(eventually(watches_done));
  EXPECT_EQ(app_->window->terminations, 2);
  on_web_process_terminated(app_, "main", "terminated by api");
  ASSERT_TRUE(eventually([&] { return reloaded(2); }));
  // From the first report to the reload: 12 s of hang limit and 0.5 s of pause, 12.5 s in all.
  EXPECT_EQ(clock_.now() - start, WEB_PROCESS_HANG_LIMIT + RELOAD_DELAY);

  // The Part's lines stay once-only.
  EXPECT_THAT(messages(log),
              ElementsAre("[WARN] WebView2 渲染进程无响应，先记录，不刷新窗口",
                          "[INFO] web process answers again after 0 ms",
                          "[WARN] web process unresponsive for 12 s: ending it so that the window reloads",
                          "[ERROR] WebView2 渲染进程退出，将重新加载主窗口",
                          "[WARN] web process unresponsive for 12 s: ending it so that the window reloads"));
  EXPECT_THAT(app_->exits(), IsEmpty());
}

TEST_F(RecoveryTest, AWebProcessThatCannotBeEndedIsReloaded) {
  app_->window->refuse_terminate = true;
  on_web_process_responsive(app_, "main", false);
  // No termination report comes in this test, so the reload has to follow directly from the
  // refused attempt.
  ASSERT_TRUE(eventually([&] { return reloaded(1); }));
  EXPECT_EQ(app_->window->terminations, 1);
  // No window at all: the application is started again.
  on_web_process_responsive(app_, "main", true);
  app_->remove_window();
  on_web_process_responsive(app_, "main", false);
  // No guard file exists in this test, so the relaunch is allowed at once.
  ASSERT_TRUE(eventually([&] { return !app_->exits().empty(); }));
}

TEST(RelaunchArguments, ThePredecessorArgumentIsTakenOut) {
  std::vector<std::string> args = {"a", "--after-relaunch", "123", "b", "--after-relaunch",
                                   "x", "--after-relaunch"};
  // The first value is returned, but every occurrence is removed: the second pair goes although
  // "x" is no process id, and so does the flag at the end that has no value.
  EXPECT_EQ(take_relaunch_predecessor(args), 123);
  EXPECT_THAT(args, ElementsAre("a", "b"));
  std::vector<std::string> none = {"--minimized"};
  EXPECT_EQ(take_relaunch_predecessor(none), std::nullopt);
  EXPECT_THAT(none, ElementsAre("--minimized"));
}

TEST(RelaunchArguments, WaitsUntilThePredecessorHasEnded) {
  SpawnOptions o;
  // cat runs until its input is closed, so the test decides when the process ends and needs no
  // timed sleep.
  o.program = "cat";
  o.search_path = true;
  o.pipe_stdin = true;
  o.capture_stdout = false;
  auto child = ChildProcess::start(o);
  ASSERT_TRUE(child);
  EXPECT_FALSE(wait_for_process_exit(child->pid(), std::chrono::milliseconds(50)));
  child->close_stdin();
  // The child has ended but has not been waited for yet, so its process entry still exists; this
  // state must count as ended too. After wait() the id is gone, and the last check covers that
  // case.
  EXPECT_TRUE(wait_for_process_exit(child->pid(), std::chrono::seconds(30)));
  child->wait();
  EXPECT_TRUE(wait_for_process_exit(child->pid(), std::chrono::seconds(30)));
}

class FixedRuntimeTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // The space in the folder name checks that the path reaches the permission tool as one argument.
  fs::path exe_dir_ = dir_.path() / "my app";
  fs::path runtime_ = exe_dir_ / "Microsoft.WebView2.FixedVersionRuntime.154.0.4258.37.x64";
  fs::path record_ = dir_.path() / "record";
  ScopedEnv root_{"SystemRoot", dir_.path().string()};
  ScopedEnv tmp_{"TMPDIR", dir_.path().string()};
  // Starts with the variable unset, so a value from the surrounding environment cannot pass for a
  // result.
  ScopedEnv var_{WEBVIEW2_BROWSER_FOLDER_ENV, std::nullopt};
};

TEST_F(FixedRuntimeTest, OnlyACompleteRuntimeFolderIsUsed) {
  write_recording_tool(dir_.path() / "system32/icacls.exe", record_, "exit 5");
  setup_webview2_fixed_runtime_in(exe_dir_);
  fs::create_directories(runtime_);
  setup_webview2_fixed_runtime_in(exe_dir_);  // no marker file
  fs::create_directory(runtime_ / "msedgewebview2.exe");
  setup_webview2_fixed_runtime_in(exe_dir_);  // marker is a folder
  // The marker goes first because fs::remove deletes a folder only when it is empty.
  fs::remove(runtime_ / "msedgewebview2.exe");
  fs::remove(runtime_);
  write_file(runtime_, "");
  setup_webview2_fixed_runtime_in(exe_dir_);  // a file in place of the folder
  // None of the four incomplete layouts may set the variable or run the permission tool.
  EXPECT_EQ(std::getenv(WEBVIEW2_BROWSER_FOLDER_ENV), nullptr);
  EXPECT_FALSE(fs::exists(record_));

  fs::remove(runtime_);
  write_file(runtime_ / "msedgewebview2.exe", "");
  setup_webview2_fixed_runtime_in(exe_dir_);
  ASSERT_NE(std::getenv(WEBVIEW2_BROWSER_FOLDER_ENV), nullptr);
  EXPECT_EQ(std::getenv(WEBVIEW2_BROWSER_FOLDER_ENV), runtime_.string());
  // Two separate runs, one per account group, in this order. Each grants read and execute rights
  // that files and subfolders inherit.
  EXPECT_THAT(recorded_runs(record_),
              ElementsAre(ElementsAre(runtime_.string(), "/grant", "*S-1-15-2-2:(OI)(CI)(RX)"),
                          ElementsAre(runtime_.string(), "/grant", "*S-1-15-2-1:(OI)(CI)(RX)")));
}

}  // namespace
}  // namespace zl
