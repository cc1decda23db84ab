// Back-end cost of one command call through the request handler that both
// the app scheme and the harness use: decode, route, serve, answer.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/lib.h"
#include "platform/desktop/invoke.h"
#include "platform/desktop/ipc_router.h"
#include "shell/context.h"
#include "system/install_paths.h"

namespace {

zl::IpcRouter& router() {
  static zl::IpcRouter* r = [] {
    auto* r = new zl::IpcRouter();
    r->set_command_handler(zl::dispatch_command);
    // Stands for the frame commands: takes the bytes and answers null.
    r->register_extra_command("bench_frame", [](zl::Invocation&& inv) {
      benchmark::DoNotOptimize(inv.bytes.data());
      inv.resolver->resolve(nullptr);
    });
    zl::set_install_dir_override(std::filesystem::temp_directory_path());
    return r;
  }();
  return *r;
}

void call(std::string command, std::string body, std::string_view type, std::string_view args,
          std::string_view key) {
  auto inv = zl::make_invocation(std::move(command), std::move(body), type, args, key);
  std::string answer;
  inv->resolver =
      std::make_shared<zl::InvokeResolver>([&](zl::InvokeAnswer a) { answer = std::move(a.body); });
  router().handle(std::move(*inv));
  benchmark::DoNotOptimize(answer);
}

void BM_InvokeSmallJson(benchmark::State& state) {
  for (auto _ : state) call("get_install_dir", "{}", "application/json", "", "");
}
BENCHMARK(BM_InvokeSmallJson);

void BM_InvokeBinaryFrame(benchmark::State& state) {
  const std::string frame(614'400, '\x5a');
  for (auto _ : state) {
    // The body arrives as a fresh buffer per request, as from the scheme.
    std::string body = frame;
    call("bench_frame", std::move(body), "application/octet-stream", "%7B%22serialNumber%22%3A%22A1%22%7D",
         "frame");
  }
  state.SetBytesProcessed(state.iterations() * 614'400);
}
BENCHMARK(BM_InvokeBinaryFrame);

}  // namespace
