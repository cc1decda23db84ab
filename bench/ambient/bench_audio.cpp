// Audio analysis per block, and the CPU the capture thread takes while a
// private PulseAudio server plays into its null sink.
#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "../../tests/ambient/pulse_server.h"
#include "ambient/audio.h"
#include "ambient/audio_analysis.h"

namespace {

using namespace std::chrono_literals;

std::vector<float> noisy_block(std::size_t samples) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> out(samples);
  for (float& s : out) s = dist(rng);
  return out;
}

void BM_Fft1024(benchmark::State& state) {
  zl::Fft fft;
  const auto in = noisy_block(zl::FFT_SIZE);
  std::vector<float> mag(zl::FFT_MAGNITUDES);
  for (auto _ : state) {
    fft.magnitudes(in, mag);
    benchmark::DoNotOptimize(mag.data());
  }
}
BENCHMARK(BM_Fft1024);

// One 48 kHz stereo block (2048 samples); 46.9 of them make a second.
void BM_AnalyseBlock(benchmark::State& state) {
  zl::AudioAnalyzer analyzer(96000);
  const auto block = noisy_block(2048);
  auto now = zl::AudioTime{};
  for (auto _ : state) {
    now += 21333us;
    auto r = analyzer.analyse(block, now);
    benchmark::DoNotOptimize(r);
  }
  state.counters["blocks_per_s_of_audio"] = 48000.0 / 1024;
}
BENCHMARK(BM_AnalyseBlock);

std::set<int> thread_ids() {
  std::set<int> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') out.insert(std::stoi(e->d_name));
  ::closedir(dir);
  return out;
}

// Nanoseconds the thread has run (schedstat's first field).
std::uint64_t thread_cpu_ns(int tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

enum class Playback { Silence, Tone, Music };

// Share of one core the analysis thread takes over `seconds` of playback: a
// 220 Hz tone, or the tone with a click track, or the null sink's silence.
void capture_thread_cpu(benchmark::State& state, Playback playback) {
  if (!zl::test::PulseServer::available()) {
    state.SkipWithError("pulseaudio or paplay is not installed");
    return;
  }
  zl::test::PulseServer server;
  if (!server.ok()) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  zl::test::use_private_pulse_cookie(server.dir());
  constexpr double seconds = 4.0;
  std::vector<float> sound = zl::test::sine_wave(220, seconds + 1, 48000, 0.3f);
  if (playback == Playback::Music) {
    const auto clicks = zl::test::click_track(120, seconds + 1, 48000);
    for (std::size_t i = 0; i < sound.size(); ++i) sound[i] += clicks[i];
  }
  const auto wav = server.dir() / "sound.wav";
  zl::test::write_wav(wav, sound, 48000, 1);
  zl::set_loopback_source(zl::make_pulse_loopback_source(server.address()));

  for (auto _ : state) {
    const auto before = thread_ids();
    (void)zl::start_audio_capture();
    std::this_thread::sleep_for(300ms);
    int worker = 0;
    for (int tid : thread_ids())
      if (!before.count(tid)) worker = tid;
    if (worker == 0) {
      state.SkipWithError("analysis thread not found");
      break;
    }
    zl::Result<zl::ChildProcess> player = zl::fail("not playing");
    if (playback != Playback::Silence) player = server.play(wav);
    std::this_thread::sleep_for(300ms);
    const std::uint64_t cpu0 = thread_cpu_ns(worker);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 1));
    const std::uint64_t cpu1 = thread_cpu_ns(worker);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(wall);
    state.counters["thread_cpu_percent"] = 100.0 * static_cast<double>(cpu1 - cpu0) / 1e9 / wall;
    if (player) player->wait();
    (void)zl::stop_audio_capture();
  }
  zl::set_loopback_source(nullptr);
}

void BM_CaptureThreadCpuPlaying(benchmark::State& state) { capture_thread_cpu(state, Playback::Music); }
void BM_CaptureThreadCpuTone(benchmark::State& state) { capture_thread_cpu(state, Playback::Tone); }
void BM_CaptureThreadCpuSilence(benchmark::State& state) { capture_thread_cpu(state, Playback::Silence); }
BENCHMARK(BM_CaptureThreadCpuPlaying)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureThreadCpuTone)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureThreadCpuSilence)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reference for the numbers above: a thread that does nothing but sleep
// 1 ms at a time, the cadence at which the capture loop once polled its
// stream. On a busy virtual machine each wake-up alone costs tens of
// microseconds; the loop now sleeps in the stream's poll until the server
// delivers (about every 10 ms), so that cost is what remains.
void BM_SleepLoop1msReference(benchmark::State& state) {
  for (auto _ : state) {
    rusage r0{}, r1{};
    ::getrusage(RUSAGE_THREAD, &r0);
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < 2s) std::this_thread::sleep_for(1ms);
    ::getrusage(RUSAGE_THREAD, &r1);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto sec = [](const rusage& r) {
      return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    state.SetIterationTime(wall);
    state.counters["thread_cpu_percent"] = 100.0 * (sec(r1) - sec(r0)) / wall;
  }
}
BENCHMARK(BM_SleepLoop1msReference)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
