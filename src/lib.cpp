// Start-up, set-up hook, second start and exit, and the command handler.
#include "lib.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "app_config.h"
#include "common/logger.h"
#include "context.h"
#include "log.h"
#include "platform/desktop/desktop.h"
#include "process_priority.h"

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

}  // namespace

std::atomic<bool>& WINUSB_EXITING() {
  static std::atomic<bool> flag{false};
  return flag;
}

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
  // Device, audio and sensor services are shut down here, in that order, as
  // each of them lands.
  log_trace(LOG_TARGET_LIB, "exit event");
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

  init_app_config();
  if (auto config = read_app_config(); config && config->StartMinimized) {
    if (auto window = app->get_window(MAIN_WINDOW_LABEL)) {
      (void)window->hide();
      log_info(LOG_TARGET_LIB, "已按配置在启动时隐藏主窗口");
    }
  }
  apply_configured_priority();
}

}  // namespace zl
