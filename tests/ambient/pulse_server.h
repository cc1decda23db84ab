// A private PulseAudio server with one null sink as the default output, for
// tests and benchmarks that capture real audio. Everything it writes lives
// in its own temporary folder, removed with it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/spawn.h"

namespace zl::test {

inline bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// 16-bit PCM WAV of interleaved samples in [-1, 1].
inline bool write_wav(const std::filesystem::path& path, const std::vector<float>& samples,
                      std::uint32_t rate, std::uint16_t channels) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  const auto u16 = [&](std::uint16_t v) {
    out.put(static_cast<char>(v & 0xFF));
    out.put(static_cast<char>(v >> 8));
  };
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(data_bytes);
  for (float s : samples) {
    const float c = std::clamp(s, -1.0f, 1.0f);
    u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(c * 32767.0f))));
  }
  return static_cast<bool>(out);
}

inline std::vector<float> sine_wave(double hz, double seconds, std::uint32_t rate, float amplitude) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] =
        amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  return out;
}

// Low bursts (50 ms of 60 Hz) `60 / bpm` seconds apart, digital silence
// between them. Long enough that the spectrum, which sees only the first
// half of each stereo block, always catches one.
inline std::vector<float> click_track(double bpm, double seconds, std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate), 0.0f);
  const auto interval = static_cast<std::size_t>(60.0 / bpm * rate);
  const auto burst = static_cast<std::size_t>(0.050 * rate);
  const auto fade = static_cast<std::size_t>(0.005 * rate);
  for (std::size_t at = rate / 4; at + burst < out.size(); at += interval)
    for (std::size_t i = 0; i < burst; ++i) {
      const double edge =
          std::min({1.0, static_cast<double>(i) / fade, static_cast<double>(burst - i) / fade});
      out[at + i] = 0.8f * static_cast<float>(edge * std::sin(2.0 * std::numbers::pi * 60.0 * i / rate));
    }
  return out;
}

// Points this process's PulseAudio client at a cookie file of its own, so
// tests leave the user's folder alone (a client creates ~/.config/pulse/cookie
// otherwise). Call before any capture thread exists.
inline void use_private_pulse_cookie(const std::filesystem::path& dir) {
  ::setenv("PULSE_COOKIE", (dir / "client-cookie").c_str(), 1);
}

class PulseServer {
 public:
  static constexpr const char* SINK = "zl_null";

  static bool available() { return program_on_path("pulseaudio") && program_on_path("paplay"); }

  explicit PulseServer(std::uint32_t rate = 48000, std::uint32_t channels = 2) {
    char pattern[] = "/tmp/zl_pulse_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    std::filesystem::create_directories(dir_ / "run");
    ::chmod((dir_ / "run").c_str(), 0700);
    {
      std::ofstream pa(dir_ / "server.pa");
      pa << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << (dir_ / "native").string()
         << "\n"
         << "load-module module-null-sink sink_name=" << SINK << " rate=" << rate << " channels=" << channels
         << " format=float32le\n"
         << "set-default-sink " << SINK << "\n";
    }
    SpawnOptions opts;
    opts.program = "pulseaudio";
    opts.search_path = true;
    // -n: only our script; no pid file so that servers of parallel tests
    // never meet; root needs nothing more than a private HOME and runtime dir.
    // A server whose test process died leaves two minutes after its last
    // client (on a loaded machine the test may take a while to connect).
    opts.args = {"-n",
                 "-F",
                 (dir_ / "server.pa").string(),
                 "--daemonize=no",
                 "--exit-idle-time=120",
                 "--use-pid-file=no",
                 "--system=false",
                 "--log-level=notice",
                 "--log-target=file:" + (dir_ / "server.log").string()};
    opts.env = server_env();
    opts.capture_stdout = false;
    opts.capture_stderr = false;
    auto child = ChildProcess::start(opts);
    if (!child) {
      error_ = child.error();
      return;
    }
    server_ = std::move(*child);
    // Limits for a loaded machine: they bound a failure, they pace nothing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      SpawnOutput status;
      if (server_.try_wait(status)) {
        error_ = "pulseaudio ended: " + read_log();
        return;
      }
      SpawnOptions probe;
      probe.program = "pactl";
      probe.search_path = true;
      probe.args = {"info"};
      probe.env = client_env();
      probe.timeout = std::chrono::seconds(20);
      if (auto out = run_process(probe); out && out->success()) {
        ready_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "pulseaudio did not answer: " + read_log();
  }

  ~PulseServer() {
    kill();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ok() const { return ready_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string address() const { return "unix:" + (dir_ / "native").string(); }

  // Starts paplay on the file into the null sink.
  Result<ChildProcess> play(const std::filesystem::path& wav) const {
    SpawnOptions opts;
    opts.program = "paplay";
    opts.search_path = true;
    opts.args = {"-d", SINK, wav.string()};
    opts.env = client_env();
    opts.capture_stdout = false;
    opts.capture_stderr = false;
    return ChildProcess::start(opts);
  }

  // Ends the server at once, as a crash would.
  void kill() {
    if (server_.pid() > 0) {
      server_.kill();
      server_.wait();
    }
  }

 private:
  std::vector<std::string> server_env() const {
    const std::string d = dir_.string();
    return {"HOME=" + d,
            "XDG_RUNTIME_DIR=" + d + "/run",
            "PULSE_RUNTIME_PATH=" + d + "/run",
            "PULSE_STATE_PATH=" + d + "/state",
            "XDG_CONFIG_HOME=" + d + "/config",
            "DBUS_SESSION_BUS_ADDRESS",
            "DISPLAY",
            "PULSE_COOKIE",
            "PULSE_SERVER"};
  }
  std::vector<std::string> client_env() const {
    auto env = server_env();
    env.back() = "PULSE_SERVER=" + address();
    return env;
  }
  std::string read_log() const {
    std::ifstream in(dir_ / "server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  ChildProcess server_;
  bool ready_ = false;
  std::string error_;
};

}  // namespace zl::test
