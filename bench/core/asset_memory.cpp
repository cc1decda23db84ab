// The asset protocol's memory with a large file: a clip of SIZE MiB asked
// for whole, without a range, on two roads.
//   - the harness (a process of its own, over HTTP): its peak resident
//     memory (VmHWM) before and after the answer;
//   - the real window under a private X server, the page reading the answer
//     through fetch() a piece at a time and letting each go: the peak of the
//     application's process (which serves the scheme) before and after, and
//     that of the web engine's helper processes.
//
//   asset_memory [size_mb] [harness]   the clip's size (300); the harness to
//                                      measure (the one built beside this)
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/processes.h"
#include "support/window_bench.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace fs = std::filesystem;

namespace {

constexpr int LOAD_SECONDS = 8;

double mib(long long kib) { return static_cast<double>(kib) / 1024.0; }

// Peak resident memory in KiB; 0 when the process is gone.
long long hwm_kib(int pid) {
  const std::string status = zl::bench::proc_file(pid, "status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 6);
}

// GET path from 127.0.0.1:port; the bytes received after the headers, each
// read let go of. -1 when the connection fails.
long long http_get_discard(int port, const std::string& path) {
  zl::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!sock || ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  const std::string request =
      fmt::format("GET /asset{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  if (!zl::write_fd_all(sock.get(), request)) return -1;
  std::string head;
  long long body = 0;
  bool in_body = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(sock.get(), buf, sizeof buf);
    if (n <= 0) break;
    if (in_body) {
      body += n;
      continue;
    }
    head.append(buf, static_cast<std::size_t>(n));
    if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
      in_body = true;
      body = static_cast<long long>(head.size() - end - 4);
      std::printf("harness: %s\n", head.substr(0, head.find("\r\n")).c_str());
    }
  }
  return body;
}

int harness_road(const fs::path& harness, const fs::path& clip) {
  zl::SpawnOptions opts;
  opts.program = harness;
  opts.args = {"--port", "0", "--install-dir", clip.parent_path().string()};
  opts.capture_stderr = false;
  auto child = zl::ChildProcess::start(opts);
  if (!child) {
    std::fprintf(stderr, "asset_memory: cannot start %s: %s\n", harness.c_str(), child.error().c_str());
    return 1;
  }
  std::string out;
  std::smatch m;
  const std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)/");
  char buf[4096];
  while (!std::regex_search(out, m, listening)) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "asset_memory: the harness ended before listening\n");
      return 1;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  const int port = std::stoi(m[1]);
  const long long before = hwm_kib(child->pid());
  const auto started = std::chrono::steady_clock::now();
  const long long got = http_get_discard(port, clip.string());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long long after = hwm_kib(child->pid());
  std::printf(
      "harness: %lld bytes in %.1f s; peak resident memory %.1f MiB before the request, %.1f MiB after\n",
      got, seconds, mib(before), mib(after));
  std::fflush(stdout);
  child->kill();
  child->wait();
  return got < 0 ? 1 : 0;
}

// The page's side: the clip read through fetch(), each piece let go of.
std::string page_script(const std::string& url) {
  return fmt::format(R"JS((async () => {{
  const r = {{}}
  const started = performance.now()
  try {{
    const res = await fetch({})
    r.status = res.status
    const reader = res.body.getReader()
    let bytes = 0
    for (;;) {{
      const {{ done, value }} = await reader.read()
      if (done) break
      bytes += value.byteLength
    }}
    r.bytes = bytes
  }} catch (e) {{ r.error = String(e) }}
  r.ms = performance.now() - started
  await fetch('zl://localhost/ipc/zl_bench_report', {{ method: 'POST', headers: {{ 'Content-Type': 'application/json' }}, body: JSON.stringify(r) }})
}})())JS",
                     zl::to_json_text(zl::Json(url)));
}

int window_road(const fs::path& clip) {
  static long long before = 0;
  const std::string url = "asset://localhost" + clip.string();
  return zl::bench::run_window_road(
      "asset_memory", LOAD_SECONDS,
      [](const fs::path&, zl::bench::WindowBench& bench) {
        bench.router.register_extra_command("zl_bench_report", [&bench](zl::Invocation&& inv) {
          const zl::Json& r = inv.args;
          const long long after = hwm_kib(::getpid());
          std::printf(
              "window: %s, %.0f bytes in %.1f s; application's peak resident memory %.1f MiB before, %.1f "
              "MiB "
              "after\n",
              r.contains("error") ? r["error"].get<std::string>().c_str()
                                  : fmt::format("status {}", r.value("status", 0)).c_str(),
              r.value("bytes", 0.0), r.value("ms", 0.0) / 1000.0, mib(before), mib(after));
          for (int pid : zl::bench::descendants()) {
            std::string cmd = zl::bench::cmdline(pid);
            std::replace(cmd.begin(), cmd.end(), '\0', ' ');
            std::printf("window: helper %s: peak resident memory %.1f MiB\n",
                        fs::path(cmd.substr(0, cmd.find(' '))).filename().c_str(), mib(hwm_kib(pid)));
          }
          std::fflush(stdout);
          inv.resolver->resolve(nullptr);
          if (bench.app) bench.app->exit(0);
        });
      },
      [url](zl::AppHandlePtr app) {
        before = hwm_kib(::getpid());
        if (auto window = app->get_window("main")) (void)window->eval(page_script(url));
      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--window") {
    const int code = window_road(argv[2]);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  const long size_mb = argc > 1 ? std::clamp(std::atol(argv[1]), 1L, 4096L) : 300;
  const fs::path harness =
      argc > 2 ? fs::path(argv[2])
               : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "zephyrline-harness";
  char pattern[] = "/tmp/zl_asset_memory_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path folder = pattern;
  const fs::path clip = folder / "clip.mp4";
  zl::bench::write_clip_shaped_file(clip, size_mb);
  std::printf("asset_memory: a clip of %ld MiB, asked for whole\n", size_mb);
  std::fflush(stdout);
  int failures = harness_road(harness, clip);

  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "asset_memory: %s\n", x.error().c_str());
    ++failures;
  } else {
    if (!zl::bench::run_in_fresh_home("asset_memory", {"--window", clip.string()},
                                      std::chrono::seconds(LOAD_SECONDS + 120 + size_mb / 10))) {
      std::fprintf(stderr, "asset_memory: the window road failed\n");
      ++failures;
    }
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  return failures ? 1 : 0;
}
