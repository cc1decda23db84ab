/*
 * Follows a priority key from the user's input through parsing to the backend and into
 * config.json, and back from the file at start-up, during TFT sessions and in log reports.
 * PriorityTest swaps in a fake backend, puts config.json in a temporary folder and captures the
 * log lines, so each step can be seen apart. The class is set before the file is written, so a
 * refused change leaves the stored value alone. The last test runs the Linux backend on the test
 * process's own threads and returns them to normal at the end.
 */
#include "system/process_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/fs.h"
#include "common/logger.h"
#include "system/app_config.h"
#include "system/install_paths.h"

namespace zl {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the class in memory; can be told to refuse changes.
class FakePriorityBackend : public PriorityBackend {
 public:
  // Refused calls are counted too, so sets == 0 proves that no change was even tried. A refusal
  // hands back the errno value in refuse and leaves the class as it was.
  int set_priority_class(std::uint32_t priority_class) override {
    ++sets;
    if (refuse != 0) return refuse;
    current = priority_class;
    return 0;
  }
  std::uint32_t get_priority_class() override { return current; }

  std::atomic<std::uint32_t> current{NORMAL_PRIORITY_CLASS};
  std::atomic<int> refuse{0};
  std::atomic<int> sets{0};
};

// The install folder override, the backend and the log output are process-wide, so TearDown has to
// undo each of them.
class PriorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp fills in the XXXXXX in place.
    char pattern[] = "/tmp/zl_priority_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    set_install_dir_override(root_);
    set_priority_backend(backend_);
    log_id_ = add_log_output([this](LogLevel level, std::string_view line) {
      // Keeps the lines of one log target and only the text behind the tag, so the expected
      // messages need no timestamp.
      const std::string tag = fmt::format("[{}][{}] ", LOG_TARGET_APP_CONFIG, log_level_word(level));
      const auto at = line.find(tag);
      if (at == std::string_view::npos) return;
      std::lock_guard<std::mutex> lock(log_mutex_);
      lines_.emplace_back(level, std::string(line.substr(at + tag.size())));
    });
  }
  void TearDown() override {
    // The output holds this, so it is removed before the fixture is destroyed.
    remove_log_output(log_id_);
    set_priority_backend(nullptr);
    set_install_dir_override(std::nullopt);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::vector<std::string> logs(LogLevel level) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    std::vector<std::string> out;
    for (const auto& [l, message] : lines_) {
      if (l == level) out.push_back(message);
    }
    return out;
  }
  void clear_logs() {
    std::lock_guard<std::mutex> lock(log_mutex_);
    lines_.clear();
  }

  fs::path config_path() const { return root_ / "config.json"; }
  // Empty if the file cannot be read, so comparing two calls also notices a file that was created
  // in between.
  std::optional<std::string> config_bytes() const {
    auto bytes = read_file_bytes(config_path());
    return bytes ? std::optional<std::string>(*bytes) : std::nullopt;
  }
  // Stores the text unparsed, so invalid and retired values can be planted. "en" and true differ
  // from the defaults, which shows whether a later write keeps the other fields. A failed ASSERT
  // leaves only this helper, not the test.
  void store_priority(std::string_view priority) const {
    ASSERT_TRUE(write_app_config(AppConfig{"en", std::string(priority), true}));
  }

  fs::path root_;
  std::shared_ptr<FakePriorityBackend> backend_ = std::make_shared<FakePriorityBackend>();
  int log_id_ = 0;
  std::mutex log_mutex_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

// Parsing trims, lowercases and turns dashes into underscores; E3 80 80 is the ideographic space
// in UTF-8. The retired keys idle and below_normal become normal. Errors quote the trimmed input
// in its own case: " Fast\n" is named as Fast.
TEST(ProcessPriorityParse, NormalisesKeysAndNamesTheTrimmedInput) {
  const std::pair<std::string, std::string> cases[] = {
      {" Above-Normal ", "above_normal"},
      {"\xE3\x80\x80HIGH\t", "high"},
      {"normal", "normal"},
      {"idle", "normal"},
      {"Below-Normal", "normal"},
      {"below_normal", "normal"},
      {" realtime ", "无效的进程优先级: realtime（允许: normal, above_normal, high）"},
      {" Fast\n", "无效的进程优先级: Fast（允许: normal, above_normal, high）"},
      {"above normal", "无效的进程优先级: above normal（允许: normal, above_normal, high）"},
      {"", "无效的进程优先级: （允许: normal, above_normal, high）"},
  };
  for (const auto& [input, expected] : cases) {
    auto key = parse_process_priority(input);
    EXPECT_EQ(key ? *key : key.error(), expected) << input;
  }

  EXPECT_EQ(priority_class_for_key("normal"), NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(priority_class_for_key("above_normal"), ABOVE_NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(priority_class_for_key("high"), HIGH_PRIORITY_CLASS);
  // priority_class_for_key expects a key that parse_process_priority has already normalised, so
  // "High" and even the retired "idle" are unknown here.
  for (const char* other : {"High", "idle", ""}) {
    EXPECT_EQ(priority_class_for_key(other).error(), UNKNOWN_PRIORITY_KEY_TEXT) << other;
  }
}

TEST_F(PriorityTest, SetProcessPriorityAppliesThenStores) {
  // No file yet: the defaults plus the new key.
  auto answer = set_process_priority(" Above-Normal ");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "above_normal");
  EXPECT_EQ(backend_->current, ABOVE_NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(*read_app_config(), (AppConfig{"zh-Hans", "above_normal", false}));
  EXPECT_THAT(
      logs(LogLevel::Info),
      ElementsAre("进程优先级已设置为 above_normal（Windows 优先级类 0x00008000，已写入 config.json）"));

  store_priority("high");
  ASSERT_EQ(set_process_priority("idle"), "normal");
  EXPECT_EQ(backend_->current, NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(*read_app_config(), (AppConfig{"en", "normal", true}));
}

TEST_F(PriorityTest, SetProcessPriorityRejectionsChangeNothing) {
  store_priority("high");
  const auto before = config_bytes();

  auto bad = set_process_priority("realtime");
  ASSERT_FALSE(bad);
  const std::string parse_error = "无效的进程优先级: realtime（允许: normal, above_normal, high）";
  EXPECT_EQ(bad.error(), parse_error);
  EXPECT_THAT(logs(LogLevel::Warn), ElementsAre("set_process_priority 参数无效: " + parse_error));
  EXPECT_EQ(backend_->sets, 0);

  backend_->refuse = EACCES;
  auto refused = set_process_priority("normal");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "SetPriorityClass 失败 GetLastError=13");
  EXPECT_THAT(logs(LogLevel::Error), ElementsAre("SetPriorityClass 失败 GetLastError=13"));
  EXPECT_EQ(backend_->current, NORMAL_PRIORITY_CLASS);
  // Still holds high, byte for byte: the refusal came before the write.
  EXPECT_EQ(config_bytes(), before);
}

TEST_F(PriorityTest, ReadProcessPriorityMigratesOnlyRetiredValues) {
  struct Case {
    std::optional<std::string> stored;
    std::string answer;
    std::optional<std::string> stored_after;  // nothing: no file
    std::vector<std::string> infos, warns;
  };
  const std::string fast_error = "无效的进程优先级: fast（允许: normal, above_normal, high）";
  // The file is rewritten only for retired keys: " HIGH " is understood but keeps its blanks, and
  // "fast" stays although high is answered. The migration message quotes the raw value, which is
  // why " idle" shows two spaces.
  const Case cases[] = {
      {std::nullopt, "high", std::nullopt, {}, {}},
      {" HIGH ", "high", " HIGH ", {}, {}},
      {"Below-Normal",
       "normal",
       "normal",
       {"已将已废弃的进程优先级 Below-Normal 迁移为 normal 并写入 config.json"},
       {}},
      {" idle", "normal", "normal", {"已将已废弃的进程优先级  idle 迁移为 normal 并写入 config.json"}, {}},
      {"fast", "high", "fast", {}, {"read_process_priority: 磁盘值无效 (" + fast_error + "), 使用 high"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no file>"));
    fs::remove(config_path());
    if (c.stored) store_priority(*c.stored);
    // Cleared after the set-up, so only lines from the call under test are compared.
    clear_logs();
    EXPECT_EQ(read_process_priority(), c.answer);
    auto after = read_app_config();
    EXPECT_EQ(after ? std::optional<std::string>(after->ProcessPriority) : std::nullopt, c.stored_after);
    EXPECT_EQ(logs(LogLevel::Info), c.infos);
    EXPECT_EQ(logs(LogLevel::Warn), c.warns);
    EXPECT_EQ(backend_->sets, 0);
  }
}

TEST_F(PriorityTest, ApplyConfiguredPriorityFallsBackToHigh) {
  apply_configured_priority();  // no file
  EXPECT_EQ(backend_->current, HIGH_PRIORITY_CLASS);
  EXPECT_FALSE(fs::exists(config_path()));

  store_priority("normal");
  apply_configured_priority();
  EXPECT_EQ(backend_->current, NORMAL_PRIORITY_CLASS);

  store_priority("fast");
  apply_configured_priority();
  EXPECT_EQ(backend_->current, HIGH_PRIORITY_CLASS);
  EXPECT_EQ(read_app_config()->ProcessPriority, "fast");
  EXPECT_THAT(
      logs(LogLevel::Warn),
      ElementsAre("config.json 中 ProcessPriority 无效 (无效的进程优先级: fast（允许: normal, above_normal, "
                  "high）), 使用 high"));

  store_priority("idle");
  clear_logs();
  apply_configured_priority();
  EXPECT_EQ(backend_->current, NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(read_app_config()->ProcessPriority, "normal");
  EXPECT_THAT(logs(LogLevel::Info),
              ElementsAre("已将已废弃的进程优先级 idle 迁移为 normal 并写入 config.json"));

  // A refused change is logged twice (the error itself, then the caller's
  // warning) and leaves the class as it was.
  backend_->refuse = EPERM;
  store_priority("above_normal");
  clear_logs();
  apply_configured_priority();
  EXPECT_EQ(backend_->current, NORMAL_PRIORITY_CLASS);
  EXPECT_THAT(logs(LogLevel::Error), ElementsAre("SetPriorityClass 失败 GetLastError=1"));
  EXPECT_THAT(logs(LogLevel::Warn),
              ElementsAre("启动时应用进程优先级失败: SetPriorityClass 失败 GetLastError=1"));

  // With no file it is the default that fails to apply, and the warning has its own wording.
  fs::remove(config_path());
  clear_logs();
  apply_configured_priority();
  EXPECT_THAT(logs(LogLevel::Warn),
              ElementsAre("启动时应用默认进程优先级 high 失败: SetPriorityClass 失败 GetLastError=1"));
}

TEST_F(PriorityTest, TftRaisesOnlyFromNormalUntilTheStoredValueIsApplied) {
  const std::string lift = "TFT 下发已临时提升进程优先级: normal → above_normal";
  struct Case {
    std::string stored;
    std::uint32_t during, after;
  };
  const Case cases[] = {
      {"normal", ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS},
      {"above_normal", ABOVE_NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS},
      {"high", HIGH_PRIORITY_CLASS, HIGH_PRIORITY_CLASS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    store_priority(c.stored);
    clear_logs();
    // The class is left over from the row before: the last row enters with above_normal yet
    // expects high. Raising therefore puts the stored class in force itself and lifts only a
    // normal one.
    raise_priority_for_tft();  // first session starts
    EXPECT_EQ(backend_->current, c.during);
    EXPECT_EQ(logs(LogLevel::Info),
              c.stored == "normal" ? std::vector<std::string>{lift} : std::vector<std::string>{});
    apply_configured_priority();  // last session ends
    EXPECT_EQ(backend_->current, c.after);
  }

  // A failed query (0) is no normal class.
  class Blind : public FakePriorityBackend {
    // Setting still works through the base class, so current shows the stored normal while the
    // query reports failure; without a known class no lift follows.
    std::uint32_t get_priority_class() override { return 0; }
  };
  auto blind = std::make_shared<Blind>();
  set_priority_backend(blind);
  store_priority("normal");
  raise_priority_for_tft();
  EXPECT_EQ(blind->current, NORMAL_PRIORITY_CLASS);
}

TEST_F(PriorityTest, NotifyWebviewLogAttachedReportsTheStoredValue) {
  struct Case {
    std::optional<std::string> stored;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "进程优先级: high（默认，无 config.json）"},
      {"Above-Normal", "当前进程优先级: above_normal（Windows class=0x00008000，启动时已应用）"},
      {"idle", "当前进程优先级: normal（Windows class=0x00000020，启动时已应用）"},
      {"junk", "当前进程优先级: high（Windows class=0x00000080，启动时已应用）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<no file>"));
    fs::remove(config_path());
    if (c.stored) store_priority(*c.stored);
    const auto before = config_bytes();
    clear_logs();
    ASSERT_TRUE(notify_webview_log_attached());
    EXPECT_THAT(logs(LogLevel::Info), ElementsAre(c.line));
    EXPECT_THAT(logs(LogLevel::Warn), IsEmpty());
    EXPECT_EQ(config_bytes(), before);  // reports only: no migration, no repair
  }
  EXPECT_EQ(backend_->sets, 0);
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// On Linux a thread id makes getpriority answer for that one thread. It returns -1 both as a nice
// value and on error, and only errno tells them apart, hence the reset.
int nice_of(pid_t tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

TEST(LinuxPriorityBackendTest, AppliesTheNiceValueToEveryThread) {
  // A second thread that stays alive while the class changes.
  std::mutex mutex;
  std::condition_variable cv;
  pid_t other = 0;
  bool release = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    other = current_tid();
    cv.notify_all();
    // Waiting gives up the mutex, which lets the main thread read other. The predicate guards
    // against waking without a release.
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return other != 0; });
  }
  // Has to run before the thread object is destroyed, as a std::thread that is still joinable then
  // ends the process.
  const auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      release = true;
    }
    cv.notify_all();
    worker.join();
  };

  LinuxPriorityBackend backend;
  // Presumes that the test process was started at nice 0.
  EXPECT_EQ(backend.get_priority_class(), NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(backend.set_priority_class(0x40), EINVAL);  // a class we never set

  // Lowering nice values needs a privilege on Linux, so a refusal is an accepted outcome and skips
  // the rest.
  const int code = backend.set_priority_class(ABOVE_NORMAL_PRIORITY_CLASS);
  if (code == EACCES || code == EPERM) {
    // Without the privilege to raise priority: refused, nothing changed.
    EXPECT_EQ(backend.get_priority_class(), NORMAL_PRIORITY_CLASS);
    EXPECT_EQ(nice_of(current_tid()), 0);
    finish();
    GTEST_SKIP() << "no privilege to lower nice values";
  }
  ASSERT_EQ(code, 0);
  EXPECT_EQ(backend.get_priority_class(), ABOVE_NORMAL_PRIORITY_CLASS);
  // Classes map to nice values: above normal to -5, high to -10, normal to 0.
  EXPECT_EQ(nice_of(current_tid()), -5);
  EXPECT_EQ(nice_of(other), -5);

  ASSERT_EQ(backend.set_priority_class(HIGH_PRIORITY_CLASS), 0);
  EXPECT_EQ(nice_of(other), -10);

  // Going back to 0 needs no privilege and leaves the process as it was for later tests.
  ASSERT_EQ(backend.set_priority_class(NORMAL_PRIORITY_CLASS), 0);
  EXPECT_EQ(backend.get_priority_class(), NORMAL_PRIORITY_CLASS);
  EXPECT_EQ(nice_of(current_tid()), 0);
  EXPECT_EQ(nice_of(other), 0);
  finish();
}

}  // namespace
}  // namespace zl
