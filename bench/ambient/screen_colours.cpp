// The screen-colour sampler on its two roads, side by side on monitors of
// the same size: the X11 road under a private X server, and the portal road
// in a private GNOME Wayland session (headless mutter, PipeWire, the desktop
// portal, its dialog answered with a click). A fullscreen window changes its
// colours 10 times a second; the sampler runs as the page starts it (25 x 25
// cells, frequency 60: a 50 ms pause).
//
// For each road and size it reports
// - the CPU of the sampler's threads (the worker, and PipeWire's on the
//   portal road) as % of one core, while the page's 120 ms polling runs;
// - each change's latency to the grid: from the moment the window's paint
//   went to the display server until a 5 ms poll sees the new colour.
//
//   screen_colours [seconds] [x11|portal]   seconds of each measurement (20);
//                                           one road only when named
#include <dirent.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ambient/capture.h"
#include "common/logger.h"
#include "common/spawn.h"
#include "support/gnome_session.h"
#include "support/processes.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Size {
  std::uint32_t width, height;
};
constexpr Size SIZES[] = {{1280, 720}, {1920, 1080}};

// Left and right colours the window cycles through; each left colour differs
// from the one before it in every step.
struct Pair {
  const char* left;
  const char* right;
  zl::Rgb expect;
};
constexpr Pair PAIRS[] = {
    {"ff0000", "00ff00", {255, 0, 0}},
    {"0000ff", "ffff00", {0, 0, 255}},
    {"00ffff", "ff00ff", {0, 255, 255}},
    {"ffff00", "0000ff", {255, 255, 0}},
};
constexpr auto CHANGE_EVERY = 100ms;

pid_t tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// CPU ticks of this process's threads, leaving out the bench's own and the
// test session's.
long long sampler_ticks(const std::set<pid_t>& ours) {
  long long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  while (dirent* e = ::readdir(dir)) {
    const int id = std::atoi(e->d_name);
    if (id <= 0 || ours.contains(id)) continue;
    // The test session's own reader of the monitor, for its pictures.
    if (zl::bench::proc_file(static_cast<int>(::getpid()), fmt::format("task/{}/comm", id).c_str())
            .starts_with("zl-test"))
      continue;
    // The thread's own time (/proc/<tid>/stat would give the whole process's).
    const std::string stat =
        zl::bench::proc_file(static_cast<int>(::getpid()), fmt::format("task/{}/stat", id).c_str());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 0; i < 13 && fields >> field; ++i) {
      if (i == 11) utime = std::atoll(field.c_str());
      if (i == 12) stime = std::atoll(field.c_str());
    }
    total += utime + stime;
  }
  ::closedir(dir);
  return total;
}

// The window of known colours, driven through its standard input; each
// paint it reports is time-stamped.
class ColourWindow {
 public:
  bool start(const std::vector<std::string>& env) {
    zl::SpawnOptions o;
    o.program = ZL_WAYLAND_PROBE;
    o.args = {"colours", "--left", PAIRS[0].left, "--right", PAIRS[0].right};
    o.env = env;
    o.pipe_stdin = true;
    o.capture_stderr = false;
    auto child = zl::ChildProcess::start(o);
    if (!child) return false;
    child_ = std::move(*child);
    reader_ = std::thread([this] { read_lines(); });
    return true;
  }
  ~ColourWindow() {
    child_.kill();
    if (reader_.joinable()) reader_.join();
    child_.wait();
  }
  pid_t reader_tid() const { return reader_tid_.load(); }

  void show(std::size_t pair) {
    const std::string line = fmt::format("set {} {}\n", PAIRS[pair].left, PAIRS[pair].right);
    (void)::write(child_.stdin_fd(), line.data(), line.size());
  }
  // When the window last painted `left`, after `since`.
  std::optional<Clock::time_point> painted(const char* left, Clock::time_point since) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = paints_.rbegin(); it != paints_.rend(); ++it)
      if (it->second >= since && it->first == left) return it->second;
    return std::nullopt;
  }

 private:
  void read_lines() {
    reader_tid_ = tid();
    std::string pending;
    char buf[512];
    while (true) {
      const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      const auto now = Clock::now();
      pending.append(buf, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        char left[16] = {}, right[16] = {};
        unsigned long count = 0;
        if (std::sscanf(line.c_str(), "drawn %lu %6s %6s", &count, left, right) == 3) {
          std::lock_guard<std::mutex> lock(mutex_);
          paints_.emplace_back(left, now);
        }
      }
    }
  }
  zl::ChildProcess child_;
  std::thread reader_;
  std::atomic<pid_t> reader_tid_{0};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Clock::time_point>> paints_;
};

zl::Rgb left_cell() {
  auto snap = zl::get_screen_colors_snapshot();
  if (!snap || snap->colors.size() < 625) return {0, 0, 0};
  return snap->colors[12 * 25 + 3];
}

bool near(const zl::Rgb& a, const zl::Rgb& b) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(int{a[i]} - int{b[i]}) > 40) return false;
  return true;
}

template <class Ready>
bool wait_for(Ready ready, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Figures {
  double cpu_percent = -1;
  std::vector<double> latencies_ms;
  int missed = 0;
};

// Runs the sampler over the window's changes: first the CPU window, then
// the latency window.
Figures measure(ColourWindow& window, int seconds) {
  Figures f;
  std::set<pid_t> ours{static_cast<pid_t>(::getpid()), window.reader_tid()};
  const long hz = ::sysconf(_SC_CLK_TCK);

  // CPU: the changes and the page's polling only.
  std::size_t pair = 0;
  const auto cpu_start = Clock::now();
  const long long ticks0 = sampler_ticks(ours);
  auto next_change = cpu_start;
  auto next_poll = cpu_start;
  while (Clock::now() - cpu_start < std::chrono::seconds(seconds)) {
    const auto now = Clock::now();
    if (now >= next_change) {
      pair = (pair + 1) % std::size(PAIRS);
      window.show(pair);
      next_change += CHANGE_EVERY;
    }
    if (now >= next_poll) {
      (void)zl::get_screen_colors_snapshot();
      next_poll += 120ms;
    }
    std::this_thread::sleep_until(std::min(next_change, next_poll));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - cpu_start).count();
  f.cpu_percent =
      100.0 * static_cast<double>(sampler_ticks(ours) - ticks0) / static_cast<double>(hz) / elapsed;

  // Latency: one change every 100 ms, the grid polled every 5 ms.
  const auto lat_start = Clock::now();
  while (Clock::now() - lat_start < std::chrono::seconds(seconds)) {
    pair = (pair + 1) % std::size(PAIRS);
    const auto asked = Clock::now();
    window.show(pair);
    const auto deadline = asked + CHANGE_EVERY;
    std::optional<Clock::time_point> seen;
    while (Clock::now() < deadline + 400ms) {
      if (near(left_cell(), PAIRS[pair].expect)) {
        seen = Clock::now();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    const auto painted = window.painted(PAIRS[pair].left, asked);
    if (seen && painted)
      f.latencies_ms.push_back(std::chrono::duration<double, std::milli>(*seen - *painted).count());
    else
      ++f.missed;
    std::this_thread::sleep_until(std::max(deadline, Clock::now()));
  }
  return f;
}

void report(const char* road, const Size& size, const Figures& f) {
  std::vector<double> l = f.latencies_ms;
  std::sort(l.begin(), l.end());
  const auto pct = [&](double p) {
    return l.empty() ? -1.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * (l.size() - 1) + 0.5))];
  };
  std::printf(
      "%-7s %4ux%-4u  cpu %5.2f %% of a core   latency ms: median %5.1f  p90 %5.1f  max %5.1f  (%zu changes, "
      "%d missed)\n",
      road, size.width, size.height, f.cpu_percent, pct(0.5), pct(0.9), l.empty() ? -1.0 : l.back(), l.size(),
      f.missed);
  std::fflush(stdout);
}

bool start_sampling() {
  if (!zl::start_screen_capture_full(25, 25, 60)) return false;
  return true;
}

void stop_sampling() {
  (void)zl::stop_screen_capture_preview();
  wait_for(
      [] {
        auto s = zl::get_capture_status();
        return s && !s->worker_alive;
      },
      10s);
}

void run_x11(const Size& size, int seconds) {
  zl::test::Xvfb x(fmt::format("{}x{}x24", size.width, size.height));
  if (!x.ok()) {
    std::printf("x11     %ux%u  no X server: %s\n", size.width, size.height, x.error().c_str());
    return;
  }
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("XDG_SESSION_TYPE", "x11", 1);
  ColourWindow window;
  if (!window.start({"GDK_BACKEND=x11", "WAYLAND_DISPLAY"})) return;
  if (!start_sampling() || !wait_for([] { return near(left_cell(), PAIRS[0].expect); }, 30s)) {
    std::printf("x11     %ux%u  the grid never showed the window\n", size.width, size.height);
    stop_sampling();
    return;
  }
  report("x11", size, measure(window, seconds));
  stop_sampling();
}

void run_portal(const Size& size, int seconds) {
  std::string why;
  auto session = zl::test::DesktopSession::start(zl::test::Desktop::Gnome, {size.width, size.height, true}, &why);
  if (!session) {
    std::printf("portal  %ux%u  no GNOME session: %s\n", size.width, size.height, why.c_str());
    return;
  }
  session->enter();
  ColourWindow window;
  if (!window.start(session->env())) return;
  // The window first, fullscreen: mapped after the dialog it would cover it.
  const auto shown = session->wait_picture([](const zl::test::Picture& p) {
    return zl::test::near_colour(p.at(p.width / 4, p.height / 2), PAIRS[0].expect) &&
           zl::test::near_colour(p.at(2, 2), PAIRS[0].expect);
  });
  if (!shown) return;
  if (!start_sampling()) return;
  if (!session->answer_share_dialog(zl::test::DesktopSession::Button::Share)) {
    std::printf("portal  %ux%u  no screen-share dialog to answer\n", size.width, size.height);
    stop_sampling();
    return;
  }
  if (!wait_for([] { return near(left_cell(), PAIRS[0].expect); }, 30s)) {
    std::printf("portal  %ux%u  the grid never showed the window\n", size.width, size.height);
    stop_sampling();
    return;
  }
  report("portal", size, measure(window, seconds));
  stop_sampling();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
  // The sampler's own lines (which road, the dialog's answer) on stderr.
  zl::set_log_formatter([](zl::LogLevel, std::string_view target, std::string_view message) {
    return fmt::format("[{}] {}", target, message);
  });
  zl::add_log_output([](zl::LogLevel, std::string_view line) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
  });
  std::printf("screen colours: 25 x 25 cells, a 50 ms pause, the screen changing every 100 ms, %d s each\n",
              seconds);
  const std::string only = argc > 2 ? argv[2] : "";
  for (const Size& size : SIZES) {
    if (only.empty() || only == "x11") run_x11(size, seconds);
    if (only.empty() || only == "portal") run_portal(size, seconds);
  }
  return 0;
}
