// A command call as the page's bridge sends it: any name (the table's names
// are picked by number, so the decoding of each is reached), any body, any
// content type and the two binary-argument headers, built into an
// invocation and routed exactly as the IPC does. Every call must be
// answered exactly once, and soon; a path argument never reaches a
// service with a NUL byte (the stand-in services below check).
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "core/lib.h"
#include "core/lib_args.h"
#include "core/lib_commands.h"
#include "fakes/fake_app.h"
#include "fuzz_input.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/ipc_router.h"
#include "shell/context.h"

namespace {

struct Answers {
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
  zl::InvokeAnswer last;
};

zl::IpcRouter& router() {
  static zl::IpcRouter* r = [] {
    auto* router = new zl::IpcRouter();
    router->set_command_handler(zl::dispatch_command);
    router->set_capability_check([](std::string_view, std::string_view, bool) { return true; });
    static auto app = std::make_shared<zl::test::FakeApp>();
    app->add_window(zl::MAIN_WINDOW_LABEL);
    zl::register_window_plugins(
        *router, [](std::string_view label) { return app->get_window(label); }, "ZEPHYRLINE");
    // No opener pattern: an opened address never leaves the process.
    static zl::AppContext context;
    context.product_name = "ZEPHYRLINE";
    context.version = "1.0.0";
    zl::register_common_plugins(*router, context);
    zl::set_log_threshold(zl::LogLevel::Error);
    return router;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zl::fuzz::Input in(data, size);
  const auto table = zl::command_table();
  const std::uint8_t pick = in.u8();
  std::string command = pick < table.size() ? std::string(table[pick].name) : std::string(in.text());
  const std::string content_type(in.text());
  const std::string args_header(in.text());
  const std::string key_header(in.text());
  std::string body(in.rest());

  auto inv = zl::make_invocation(command, std::move(body), content_type, args_header, key_header);
  if (!inv) {
    if (!inv.error().starts_with("invalid IPC arguments: ")) std::abort();
    return 0;
  }
  auto answers = std::make_shared<Answers>();
  inv->resolver = std::make_shared<zl::InvokeResolver>([answers](zl::InvokeAnswer a) {
    std::lock_guard<std::mutex> lock(answers->mutex);
    ++answers->count;
    answers->last = std::move(a);
    answers->cv.notify_all();
  });
  router().handle(std::move(*inv));

  std::unique_lock<std::mutex> lock(answers->mutex);
  if (!answers->cv.wait_for(lock, std::chrono::seconds(10), [&] { return answers->count > 0; })) std::abort();
  if (answers->count != 1) std::abort();
  return 0;
}
