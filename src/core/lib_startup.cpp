// Process start: the emptied log, the plug-ins, the context built on its
// own large-stack thread, then the event loop.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "shell/webview_recovery.h"
#include "system/log.h"

namespace zl {
namespace {

constexpr size_t CONTEXT_THREAD_STACK_SIZE = 0x800000;

struct ContextThreadData {
  const EmbeddedAssetTable* table = nullptr;
  std::unique_ptr<AppContext> context;
  bool failed = false;
};

void* run_context_creation_thread(void* arg) {
  auto* data = static_cast<ContextThreadData*>(arg);
  try {
    data->context = std::make_unique<AppContext>(build_app_context(data->table));
  } catch (...) {
    data->failed = true;
  }
  return nullptr;
}

}  // namespace

int run_application(int argc, char** argv, const std::function<void(DesktopConfig&)>& adjust) {
  setup_webview2_fixed_runtime();
  // Preparation, in order: the emptied in-memory log, then the log plug-in.
  clear_log_buffer();
  init_logging();

  // The context is built on its own thread with a large stack and joined at once.
  ContextThreadData data;
  data.table = &embedded_asset_table();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK_SIZE);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_context_creation_thread, &data) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (data.failed || !data.context) {
    std::fputs("the generated application context panicked during creation\n", stderr);
    std::exit(101);
  }
  static AppContext* context = data.context.release();  // lives until the process ends
  static IpcRouter* router = new IpcRouter();
  router->set_capability_check([](std::string_view key, std::string_view label, bool local) {
    return context->capabilities.allows(key, label, local);
  });
  router->set_command_handler(dispatch_command);
  register_common_plugins(*router, *context);

  DesktopConfig config;
  config.context = context;
  config.router = router;
  config.setup = setup_application;
  config.on_run_event = on_app_exit;
  config.on_second_instance = [](const AppHandlePtr& app, std::vector<std::string> args, std::string cwd) {
    on_second_instance(app, args, cwd);
  };
  config.on_web_process_terminated = [](const AppHandlePtr& app, std::string label, std::string reason) {
    on_web_process_terminated(app, label, reason);
  };
  config.on_web_process_responsive = [](const AppHandlePtr& app, std::string label, bool responsive) {
    on_web_process_responsive(app, label, responsive);
  };
  config.on_page_loaded = [](const AppHandlePtr& app, std::string label) { on_page_loaded(app, label); };
  for (int i = 0; i < argc; ++i) config.argv.emplace_back(argv[i]);
  if (adjust) adjust(config);
  // A relaunch after a web view failure waits for its predecessor to leave.
  if (auto pid = take_relaunch_predecessor(config.argv))
    wait_for_process_exit(*pid, RELAUNCH_PREDECESSOR_WAIT);
  return run_desktop_app(std::move(config));
}

}  // namespace zl
