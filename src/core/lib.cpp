// Start-up, set-up hook, second start and exit, and the command handler.
#include "core/lib.h"
#include "system/install_paths.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "ambient/audio.h"
#include "common/fs.h"
#include "common/logger.h"
#include "devices/device_topology.h"
#include "devices/hid.h"
#include "devices/power.h"
#include "devices/winusb.h"
#include "media/mp4_playback.h"
#include "media/tft_theme.h"
#include "platform/desktop/desktop.h"
#include "sensors/hwinfo.h"
#include "shell/context.h"
#include "shell/webview_recovery.h"
#include "system/app_config.h"
#include "system/log.h"
#include "system/process_priority.h"
#include "system/registry_store.h"
#include "tft/tft_sender.h"

namespace zl {
namespace fs = std::filesystem;

namespace {

// Writes a text the way the second-start line shows it: in double quotes,
// backslashes doubled and quotes escaped.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Whole-file writes that a crash or a kill cut short leave hidden
// temporaries beside their targets: removed at start, from our own folders
// only, and only those whose writer no longer runs.
void remove_abandoned_writes() {
  std::vector<fs::path> folders = media_cache_folders();
  if (auto dir = resolve_install_dir()) folders.push_back(*dir);
  if (auto themes = user_themes_dir()) folders.push_back(*themes);
  if (auto store = registry_store_path()) folders.push_back(store->parent_path());
  if (auto temp = private_temp_dir()) folders.push_back(*temp);
  std::size_t removed = 0;
  for (const auto& folder : folders) removed += remove_abandoned_part_files(folder);
  if (removed > 0) log_info(LOG_TARGET_LIB, "已清除上次未写完的临时文件 {} 个", removed);
}

}  // namespace

void on_second_instance(const AppHandlePtr& app, const std::vector<std::string>& argv,
                        const std::string& cwd) {
  std::string args = "[";
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) args += ", ";
    args += debug_quoted(argv[i]);
  }
  args += "]";
  log_info(LOG_TARGET_LIB, "检测到第二次启动，已交由单实例处理：聚焦主窗口；args={} cwd={}", args,
           debug_quoted(cwd));
  auto window = app->get_window(MAIN_WINDOW_LABEL);
  if (!window) {
    log_warn(LOG_TARGET_LIB, "single-instance: 未找到 label=main 的窗口");
    return;
  }
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
}

void on_app_exit(const AppHandlePtr&, RunEvent event) {
  if (event != RunEvent::Exit) return;
  shutdown_winusb_on_exit();
  (void)stop_audio_capture();  // its text is of no use on the way out
  shutdown_hwinfo();
}

void setup_application(const AppHandlePtr& app) {
  log_info(LOG_TARGET_LIB, "应用已启动（ZEPHYRLINE）");
  log_info(LOG_TARGET_LIB, "应用版本: {}", APP_VERSION);
  std::optional<fs::path> resource = app->resource_dir();
  std::optional<fs::path> builtin;
  if (resource) {
    std::error_code ec;
    fs::path candidate = *resource / "resources" / "cache";
    if (fs::is_directory(candidate, ec)) builtin = candidate;
  }
  if (builtin) {
    log_info(LOG_TARGET_LIB, "TFT 内置主题目录: {}", builtin->string());
    BUILTIN_THEME_DIR().set(*builtin);
  } else {
    log_warn(LOG_TARGET_LIB, "未能解析 TFT 内置主题目录 resources/cache");
  }
  if (resource) RESOURCE_DIR().set(*resource);
  // The user-themes folder is remembered once it proves writable; a failure
  // is left for the theme commands to report.
  if (auto dir = probe_dir_writable()) USER_THEMES_DIR().set(*dir);
  remove_abandoned_writes();

  init_app_config();
  if (auto config = read_app_config(); config && config->StartMinimized) {
    if (auto window = app->get_window(MAIN_WINDOW_LABEL)) {
      (void)window->hide();
      log_info(LOG_TARGET_LIB, "已按配置在启动时隐藏主窗口");
    }
  }
  apply_configured_priority();
  set_event_app_handle(app);
  install_device_topology(app);
  install_webview_recovery(app);

  // Two detached start-up threads: the device managers, and the sensors.
  auto& spawn = startup_thread_spawner();
  spawn(init_device_managers_thread);
  spawn([app] { start_hardware_collection_thread(app); });
}

std::function<void(std::function<void()>)>& startup_thread_spawner() {
  static std::function<void(std::function<void()>)> spawn = [](std::function<void()> body) {
    std::thread(std::move(body)).detach();
  };
  return spawn;
}

void init_device_managers_thread() {
  // A HID failure does not keep the WinUSB manager from starting.
  try {
    if (auto r = init_hid_manager(); !r)
      log_error(LOG_TARGET_LIB, "初始化 HID 管理器失败: {}", r.error());
    else
      log_info(LOG_TARGET_LIB, "HID 管理器初始化成功");
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_LIB, "初始化 HID 管理器失败: {}", e.what());
  }
  try {
    if (auto r = init_winusb_manager(); !r) {
      log_error(LOG_TARGET_LIB, "初始化 WinUSB 管理器失败: {}", r.error());
      return;
    }
    log_info(LOG_TARGET_LIB, "WinUSB 管理器初始化成功");
    start_power_listener();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_LIB, "初始化 WinUSB 管理器失败: {}", e.what());
  }
}

void start_hardware_collection_thread(AppHandlePtr handle) {
  try {
    if (auto r = start_hwinfo(handle); !r) log_warn(LOG_TARGET_LIB, "启动 HWiNFO 硬件采集失败: {}", r.error());
  } catch (const std::exception& e) {
    log_warn(LOG_TARGET_LIB, "启动 HWiNFO 硬件采集失败: {}", e.what());
  }
}

}  // namespace zl
