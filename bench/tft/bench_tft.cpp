// TFT streaming hot paths: the converter's decodes against a bare libjpeg
// decode, a frame post through the command handler (binary body against a
// JSON array), and a session sending 640 x 480 RGB565 at 60 fps to a
// simulated screen.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "core/lib.h"
#include "devices/winusb.h"
#include "platform/desktop/invoke.h"
#include "platform/usb/sim_usb_backend.h"
#include "system/install_paths.h"
#include "tft/tft_image.h"
#include "tft/tft_sender.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Paints a deterministic gradient and returns it as JPEG, so every run decodes the same content.
// The size_t casts keep the buffer size and the pixel offset out of 32-bit arithmetic.
Bytes picture(std::uint32_t w, std::uint32_t h) {
  Bytes rgb(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &rgb[(std::size_t{y} * w + x) * 3];
      // The scaled channels stop just short of 255: at x = 639 and w = 640, 639 * 255 / 640 gives
      // 254. Blue needs the mask because x ^ y can pass a byte: 300 ^ 5 is 297, kept as 41.
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
    }
  return zl::encode_preview_jpeg(rgb, w, h).value();
}

// Encoded on first use and kept for the process, so the bare decode and the converter work on
// identical bytes.
const Bytes& jpeg_640x480() {
  static const Bytes j = picture(640, 480);
  return j;
}
const Bytes& jpeg_480x480() {
  static const Bytes j = picture(480, 480);
  return j;
}

// libjpeg with its defaults, RGB out: the baseline the converter is held to.
void bare_decode(const Bytes& jpeg, Bytes& out) {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr err{};
  // The error manager has to be in place before the decompressor is created, because creation
  // already reports through it. The standard manager exits the process on a fatal error, which is
  // why the calls below have no failure path.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  // The output dimensions are only final after jpeg_start_decompress. For 640 x 480 in RGB the
  // stride is 1920 bytes and the buffer 921,600.
  const std::size_t stride = std::size_t{cinfo.output_width} * cinfo.output_components;
  out.resize(stride * cinfo.output_height);
  // jpeg_read_scanlines advances output_scanline itself, so the row pointer is worked out afresh
  // on each pass. All rows must be read before jpeg_finish_decompress, which otherwise raises an
  // error.
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + cinfo.output_scanline * stride;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
}

void BM_BareLibjpegDecode640x480(benchmark::State& state) {
  // Declared outside the loop so that its capacity is reused; only the first decode pays for the
  // allocation.
  Bytes out;
  for (auto _ : state) {
    bare_decode(jpeg_640x480(), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareLibjpegDecode640x480)->Unit(benchmark::kMillisecond);

void BM_BareLibjpegDecode480x480(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    bare_decode(jpeg_480x480(), out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareLibjpegDecode480x480)->Unit(benchmark::kMillisecond);

void BM_ConvertResize640x480ToRgb565_480x480(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    if (!zl::jpeg_to_rgb565(jpeg_640x480(), 480, 480, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvertResize640x480ToRgb565_480x480)->Unit(benchmark::kMillisecond);

// The same resize through each kernel this machine runs (0 plain, 1 SSE2,
// 2 AVX2), the wider the faster.
void BM_ConvertResizeByKernel(benchmark::State& state) {
  const auto kernel = static_cast<zl::ResizeKernel>(state.range(0));
  const auto kernels = zl::resize_kernels();
  // Checked before the kernel is forced, since the set depends on the processor. SkipWithError
  // does not leave the function, hence the explicit return.
  if (std::find(kernels.begin(), kernels.end(), kernel) == kernels.end()) {
    state.SkipWithError("kernel not available here");
    return;
  }
  zl::set_resize_kernel(kernel);
  Bytes out;
  for (auto _ : state) {
    if (!zl::jpeg_to_rgb565(jpeg_640x480(), 480, 480, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  // Drops the forced choice, so benchmarks run later in this process are not tied to the last
  // kernel tried here.
  zl::set_resize_kernel(std::nullopt);
}
BENCHMARK(BM_ConvertResizeByKernel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ConvertSameSizeRgb565Direct480x480(benchmark::State& state) {
  Bytes out;
  for (auto _ : state) {
    if (!zl::jpeg_to_rgb565(jpeg_480x480(), 480, 480, out)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ConvertSameSizeRgb565Direct480x480)->Unit(benchmark::kMillisecond);

// The two roads against the bare decode, interleaved frame by frame so that
// a busy machine slows both alike; the counters are CPU-time ratios.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Five clock readings bound four back-to-back decodes, and each conversion is compared with the
// bare decode of the same picture.
void BM_ConverterAgainstBareDecode(benchmark::State& state) {
  Bytes bare, out;
  double bare_wide = 0, bare_square = 0, resize = 0, same = 0;
  for (auto _ : state) {
    double t0 = thread_cpu_seconds();
    bare_decode(jpeg_640x480(), bare);
    double t1 = thread_cpu_seconds();
    if (!zl::jpeg_to_rgb565(jpeg_640x480(), 480, 480, out)) state.SkipWithError("decode failed");
    double t2 = thread_cpu_seconds();
    bare_decode(jpeg_480x480(), bare);
    double t3 = thread_cpu_seconds();
    if (!zl::jpeg_to_rgb565(jpeg_480x480(), 480, 480, out)) state.SkipWithError("decode failed");
    double t4 = thread_cpu_seconds();
    bare_wide += t1 - t0;
    resize += t2 - t1;
    bare_square += t3 - t2;
    same += t4 - t3;
    benchmark::DoNotOptimize(out.data());
  }
  // Dividing the sums rather than averaging per-frame ratios keeps one odd frame from dominating.
  // A total of 6 ms of resizing against 4 ms of bare decoding reads 1.5; 1.0 would mean no extra
  // cost.
  state.counters["resize_vs_bare"] = resize / bare_wide;
  state.counters["same_size_vs_bare"] = same / bare_square;
}
BENCHMARK(BM_ConverterAgainstBareDecode)->Unit(benchmark::kMillisecond)->MinTime(3);

// ---- frame ingest through the command handler ----

constexpr const char* BENCH_KEY = "USB\\VID_33C3&PID_3064\\BENCH0001";

// The static initialiser runs its lambda once per process, so both ingest benchmarks share one
// session and neither pays for opening it inside its loop.
void ensure_session() {
  static bool started = [] {
    zl::set_install_dir_override(std::filesystem::temp_directory_path());
    // No device behind it: the sender idles on failures, the post path is
    // what is measured.
    (void)zl::start_send_session(nullptr, BENCH_KEY, 640, 480, zl::TftPixelFormat::Rgb565, false);
    return true;
  }();
  (void)started;
}

// Takes the body by value so the caller can move it in without another copy. The resolver holds a
// reference to the local answer, which ties this helper to commands that are answered before
// dispatch returns.
void post(std::string body, std::string_view type, std::string_view args, std::string_view key) {
  auto inv = zl::make_invocation("tft_set_viewport_rgb565", std::move(body), type, args, key);
  std::string answer;
  inv->resolver =
      std::make_shared<zl::InvokeResolver>([&](zl::InvokeAnswer a) { answer = std::move(a.body); });
  zl::dispatch_command(std::move(*inv));
  benchmark::DoNotOptimize(answer);
}

void BM_IngestRgb565Binary(benchmark::State& state) {
  ensure_session();
  const std::string frame(614'400, '\x5a');
  for (auto _ : state) {
    // The body is consumed by each post, so a fresh copy is made every time. The JSON benchmark
    // copies its body too, so both timings include that step.
    std::string body = frame;
    // Percent-decoded, the arguments are a JSON object whose serialNumber unescapes to BENCH_KEY.
    // The last argument names the parameter that the raw body fills, the same rgb565 member the
    // JSON form spells out.
    post(std::move(body), "application/octet-stream",
         "%7B%22serialNumber%22%3A%22USB%5C%5CVID_33C3%26PID_3064%5C%5CBENCH0001%22%7D", "rgb565");
  }
  state.SetBytesProcessed(state.iterations() * 614'400);
}
BENCHMARK(BM_IngestRgb565Binary)->Unit(benchmark::kMicrosecond);

void BM_IngestRgb565JsonArray(benchmark::State& state) {
  ensure_session();
  // Builds the same frame as text: 90 is 0x5a, and 614,400 values with their commas take 1,843,199
  // characters, about three times the binary body.
  std::string json = R"({"serialNumber":"USB\\VID_33C3&PID_3064\\BENCH0001","rgb565":[)";
  for (int i = 0; i < 614'400; ++i) json += i ? ",90" : "90";
  json += "]}";
  for (auto _ : state) {
    std::string body = json;
    post(std::move(body), "application/json", "", "");
  }
  // Counts the 614,400 frame bytes and not the longer text, so the throughput compares directly
  // with the binary road.
  state.SetBytesProcessed(state.iterations() * 614'400);
}
BENCHMARK(BM_IngestRgb565JsonArray)->Unit(benchmark::kMicrosecond);

// ---- sustained sending ----

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Posts a new 640 x 480 RGB565 frame every 1/60 s for one second per
// iteration; reports the CPU of every thread but the posting one (sender,
// converter and the simulated screen that parses each frame) as a share of
// one core, and the frames the screen completed per second.
void BM_Sender60FpsRgb565(benchmark::State& state) {
  // The simulated bus and its device must be installed before the session starts, and the device's
  // serial number must match the end of the key.
  zl::reset_winusb_for_test();
  auto bus = std::make_shared<zl::SimUsbBackend>();
  zl::SimUsbDeviceSpec spec;
  spec.serial_number = "FPS0001";
  auto device = bus->add_device(spec);
  zl::set_usb_backend(bus);
  const std::string key = "USB\\VID_33C3&PID_3064\\FPS0001";
  if (!zl::start_send_session(nullptr, key, 640, 480, zl::TftPixelFormat::Rgb565, false)) {
    state.SkipWithError("no session");
    return;
  }
  // Four frames filled with 0, 1, 2 and 3 are posted in rotation, so two consecutive posts never
  // carry the same picture.
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 4; ++i) frames.emplace_back(614'400, i);
  double share = 0, fps = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Empties the device's record so that the frame count below covers this round alone.
    device->clear_history();
    const double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID), self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 60; ++n) {
      (void)zl::tft_set_viewport_rgb565(key, frames[static_cast<std::size_t>(n) % frames.size()]);
      // Deadlines are counted from the start of the round, so a slow post does not push back the
      // later ones. The sixtieth falls at 16,667 * 60 = 1,000,020 microseconds.
      std::this_thread::sleep_until(start + std::chrono::microseconds(16'667 * (n + 1)));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Process time less this thread's own time leaves the work of the other threads. With 0.30 s
    // for the process and 0.05 s here over one second, the share is 0.25.
    const double others =
        (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0) - (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self0);
    share += others / wall;
    fps += static_cast<double>(device->frames().size()) / wall;
    ++rounds;
  }
  state.counters["cpu_share_of_core"] = share / rounds;
  state.counters["screen_fps"] = fps / rounds;
  // Sessions are stopped while the simulated bus is still installed, and only then is the backend
  // taken away.
  zl::stop_all_send_sessions(nullptr);
  zl::set_usb_backend(nullptr);
}
// The posting thread mostly sleeps, so its CPU time would say little about a round; real time is
// reported, over a fixed three rounds.
BENCHMARK(BM_Sender60FpsRgb565)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
