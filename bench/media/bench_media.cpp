// Theme clip transcoding: a 10 s 1080p clip to 480 x 480 through the cache
// (entry lock, progress file and its reader thread, events, the atomic
// commit) against the same ffmpeg command run by hand. Wall time is the
// benchmark's real time; ffmpeg's CPU comes from the children's usage.
// Also the frame delays of a GIF bomb: 120 frames of 7000 x 7000 pixels.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/spawn.h"
#include "fakes/fake_app.h"
#include "media/gif_support.h"
#include "media/mp4_playback.h"
#include "system/install_paths.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t TARGET = 480;

struct Setup {
  fs::path root;
  fs::path clip;
  std::shared_ptr<zl::test::FakeApp> app;
};

bool run_ffmpeg(std::vector<std::string> args) {
  zl::SpawnOptions opt;
  opt.program = "/usr/bin/ffmpeg";
  opt.args = std::move(args);
  auto run = zl::run_process(opt);
  if (!run || !run->success()) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", run ? run->stderr_data.c_str() : run.error().c_str());
    return false;
  }
  return true;
}

const Setup& setup() {
  static const Setup s = [] {
    Setup s;
    char tmpl[] = "/tmp/zl-bench-media-XXXXXX";
    s.root = ::mkdtemp(tmpl);
    static fs::path cleanup = s.root;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(cleanup, ec);
    });
    const fs::path tools = s.root / "install" / "resources" / "ffmpeg";
    fs::create_directories(tools);
    fs::create_symlink("/usr/bin/ffmpeg", tools / "ffmpeg.exe");
    fs::create_symlink("/usr/bin/ffprobe", tools / "ffprobe.exe");
    zl::set_install_dir_override(s.root / "install");
    s.app = std::make_shared<zl::test::FakeApp>(s.root / "install");
    s.clip = s.root / "clip-1080p.mp4";
    // Moving, detailed content so the decoder and scaler do real work.
    if (!run_ffmpeg({"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=s=1920x1080:r=30:d=10", "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt",
                     "yuv420p", s.clip.string()}))
      std::exit(1);
    return s;
  }();
  return s;
}

double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void report(benchmark::State& state, double child_cpu, double own_cpu) {
  const auto n = static_cast<double>(state.iterations());
  state.counters["ffmpeg_cpu_s"] = child_cpu / n;
  state.counters["own_cpu_s"] = own_cpu / n;
}

void BM_TranscodeThroughCache(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path entry = s.root / "cache" / "entry.mp4";
  fs::create_directories(entry.parent_path());
  double child = 0, own = 0;
  for (auto _ : state) {
    const double c0 = children_cpu_seconds(), o0 = own_cpu_seconds();
    auto out = zl::transcode_into_cache(s.app, s.clip, entry, 10'000'000, TARGET, TARGET);
    child += children_cpu_seconds() - c0;
    own += own_cpu_seconds() - o0;
    if (!out) state.SkipWithError(out.error().c_str());
    state.PauseTiming();
    fs::remove(entry);
    state.ResumeTiming();
  }
  report(state, child, own);
}
BENCHMARK(BM_TranscodeThroughCache)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// What a person would type: the same encoder settings and filter graph.
void BM_TranscodeByHand(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path out = s.root / "by-hand.mp4";
  const std::string graph = zl::transcode_filter_graph(TARGET, TARGET);
  double child = 0, own = 0;
  for (auto _ : state) {
    const double c0 = children_cpu_seconds(), o0 = own_cpu_seconds();
    const bool ok = run_ffmpeg({"-hide_banner",  "-nostdin", "-y",        "-loglevel",  "error",     "-i",
                                s.clip.string(), "-an",      "-c:v",      "libx264",    "-vf",       graph,
                                "-preset",       "fast",     "-crf",      "12",         "-threads",  "0",
                                "-profile:v",    "high",     "-movflags", "+faststart", out.string()});
    child += children_cpu_seconds() - c0;
    own += own_cpu_seconds() - o0;
    if (!ok) state.SkipWithError("ffmpeg failed");
  }
  report(state, child, own);
}
BENCHMARK(BM_TranscodeByHand)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The delays of 120 frames of 7000 x 7000 pixels (about 4 MB of file): read
// without decoding a pixel.
void BM_GifBombDelays(benchmark::State& state) {
  static const std::string bomb = zl::gif_test::gif_bomb(120, 7000);
  for (auto _ : state) {
    auto delays = zl::decode_gif_delays(bomb);
    if (!delays || delays->size() != 120) state.SkipWithError("delays not read");
    benchmark::DoNotOptimize(delays);
  }
  state.counters["file_MB"] = static_cast<double>(bomb.size()) / 1e6;
}
BENCHMARK(BM_GifBombDelays)->Unit(benchmark::kMillisecond);

}  // namespace
