// The set-up hook: its log lines, folders, settings and start-minimised.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/lib.h"
#include "fakes/fake_app.h"
#include "fakes/log_capture.h"
#include "system/app_config.h"
#include "system/install_paths.h"
#include "system/process_priority.h"

namespace zl {
namespace {
namespace fs = std::filesystem;

// Keeps priority changes away from the real process and records each one in order, so a test can
// check both the value and the number of calls.
class RecordingPriority : public PriorityBackend {
 public:
  int set_priority_class(std::uint32_t c) override {
    applied.push_back(c);
    current = c;
    return 0;
  }
  std::uint32_t get_priority_class() override { return current; }
  std::vector<std::uint32_t> applied;
  std::uint32_t current = 0x20;
};

// Gives setup_application an empty install folder, a recorded priority and an app with a main
// window. The hooks it replaces are global, so TearDown has to undo them.
class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zl-setup-" + std::to_string(::getpid()));
    // The process id keeps parallel runs apart, but ids are reused, so leftovers of an earlier run
    // are cleared.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_install_dir_override(dir_);
    priority_ = std::make_shared<RecordingPriority>();
    set_priority_backend(priority_);
    // Both holders outlive a test; without the reset a folder found by the previous one could
    // satisfy the checks.
    BUILTIN_THEME_DIR().reset_for_test();
    RESOURCE_DIR().reset_for_test();
    // Runs start-up work inline, so its log lines are there when setup_application returns and the
    // checks need no waiting.
    startup_thread_spawner() = [](std::function<void()> body) { body(); };
    app_ = std::make_shared<test::FakeApp>(dir_);
    app_->add_window(MAIN_WINDOW_LABEL);
  }
  void TearDown() override {
    set_priority_backend(nullptr);
    // Puts back spawning on a detached thread.
    startup_thread_spawner() = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    set_install_dir_override(std::nullopt);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::shared_ptr<RecordingPriority> priority_;
  std::shared_ptr<test::FakeApp> app_;
};

TEST_F(SetupTest, FirstStartLogsFindsFoldersAndCreatesSettings) {
  test::LogCapture log;
  setup_application(app_);
  auto lines = log.lines();
  // Fatal, since the next checks index into lines.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("[lumoracontrolhmi_lib][INFO] 应用已启动（ZEPHYRLINE）"), std::string::npos);
  EXPECT_NE(lines[1].find("[lumoracontrolhmi_lib][INFO] 应用版本: 1.30.24"), std::string::npos);
  EXPECT_TRUE(log.has("[WARN] 未能解析 TFT 内置主题目录 resources/cache"));
  EXPECT_FALSE(BUILTIN_THEME_DIR().get().has_value());
  EXPECT_EQ(RESOURCE_DIR().get(), dir_);
  // The folder began empty, so setup itself wrote this file.
  EXPECT_EQ(fs::file_size(dir_ / "config.json"), 83u);
  EXPECT_EQ(priority_->applied, std::vector<std::uint32_t>{0x80});  // the default, high
  EXPECT_TRUE(std::find(app_->calls->begin(), app_->calls->end(), "main.hide") == app_->calls->end());
  // The start-up threads: the WinUSB manager comes up; the sensor library
  // is missing from this install folder, which is only a warning.
  EXPECT_TRUE(log.has("[INFO] WinUSB 管理器初始化成功"));
  EXPECT_TRUE(log.has("[WARN] 启动 HWiNFO 硬件采集失败: "));
}

TEST_F(SetupTest, BuiltInFolderAndStartMinimised) {
  // Has to exist before setup runs, which looks for it then.
  fs::create_directories(dir_ / "resources" / "cache");
  ASSERT_TRUE(write_app_config(AppConfig{"en", "normal", true}));
  test::LogCapture log;
  setup_application(app_);
  EXPECT_EQ(BUILTIN_THEME_DIR().get(), dir_ / "resources" / "cache");
  EXPECT_TRUE(log.has("[INFO] TFT 内置主题目录: " + (dir_ / "resources" / "cache").string()));
  EXPECT_TRUE(log.has("[INFO] 已按配置在启动时隐藏主窗口"));
  EXPECT_TRUE(std::find(app_->calls->begin(), app_->calls->end(), "main.hide") != app_->calls->end());
  // The recorder already reports 0x20, so this also shows that the configured class is applied
  // even when it is the current one.
  EXPECT_EQ(priority_->applied, std::vector<std::uint32_t>{0x20});
}

TEST_F(SetupTest, StartMinimisedWithoutAMainWindowDoesNothing) {
  ASSERT_TRUE(write_app_config(AppConfig{"en", "high", true}));
  // Built without add_window, unlike the fixture's app_. The setting is on, so only the missing
  // window can explain the absent log line.
  auto bare = std::make_shared<test::FakeApp>(dir_);
  test::LogCapture log;
  setup_application(bare);
  EXPECT_FALSE(log.has("已按配置在启动时隐藏主窗口"));
}

}  // namespace
}  // namespace zl
