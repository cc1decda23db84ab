// What the real web view offers the theme pipeline, checked in the real
// window under a private X server: decoders, off-screen canvases, idle
// callbacks, the asset scheme's reads, and an H.264 frame decoded by the
// video decoder (the page plays clips that way, never through a media
// element) and drawn into a canvas that can still be read back and encoded
// (not tainted).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace zl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Hands the page's JSON from the zl_report handler to the thread that waits for it. The mutex
// guards value, and changed is signalled after each store.
struct Report {
  std::mutex mutex;
  std::condition_variable changed;
  // Starts as null, so value.is_object() stays false until the page has posted its result object;
  // the waiting thread uses exactly that as its test.
  Json value;
};

// Runs in the page: each facility the themes rely on, and one clip drawn.
constexpr const char* PROBE = R"JS(
(async () => {
  if (window.__probing) return
  window.__probing = true
  const r = {}
  const within = (p, ms, what) => Promise.race([p, new Promise((_, rej) => setTimeout(() => rej(what + ': no answer'), ms))])
  r.imageDecoder = typeof ImageDecoder !== 'undefined'
  r.offscreenCanvas = typeof OffscreenCanvas !== 'undefined'
  r.offscreenJpeg = false
  if (r.offscreenCanvas) {
    try {
      const oc = new OffscreenCanvas(16, 16)
      oc.getContext('2d').fillRect(0, 0, 16, 16)
      r.offscreenJpeg = (await oc.convertToBlob({ type: 'image/jpeg', quality: 0.66 })).size > 0
    } catch (e) { r.offscreenJpegError = String(e) }
  }
  r.createImageBitmap = typeof createImageBitmap !== 'undefined'
  r.worker = typeof Worker !== 'undefined'
  r.requestIdleCallback = typeof requestIdleCallback !== 'undefined'
  r.videoDecoder = typeof VideoDecoder !== 'undefined'
  // One key frame (Annex B), decoded and drawn.
  try {
    r.fetchBytes = (await (await fetch(CLIP_URL)).arrayBuffer()).byteLength
    const bytes = Uint8Array.from(FRAME_HEX.match(/../g), (h) => parseInt(h, 16))
    const config = { codec: 'avc1.42E01E', codedWidth: 64, codedHeight: 48 }
    r.h264 = (await VideoDecoder.isConfigSupported(config)).supported
    let frame = null
    const decoder = new VideoDecoder({ output: (f) => (frame ? f.close() : (frame = f)), error: (e) => (r.decodeError = String(e)) })
    decoder.configure(config)
    decoder.decode(new EncodedVideoChunk({ type: 'key', timestamp: 0, data: bytes }))
    await within(decoder.flush(), 8000, 'flush')
    decoder.close()
    const c = document.createElement('canvas')
    c.width = frame.displayWidth
    c.height = frame.displayHeight
    const g = c.getContext('2d')
    g.drawImage(frame, 0, 0)
    const out = { size: [frame.displayWidth, frame.displayHeight] }
    frame.close()
    out.pixel = Array.from(g.getImageData(8, 8, 1, 1).data.slice(0, 3))
    out.jpeg = await new Promise((res) => c.toBlob((b) => res(b ? b.size : 0), 'image/jpeg', 0.66))
    r.decoded = out
  } catch (e) { r.decoded = { error: String(e) } }
  // A FIFO in the scope is answered at once; were it waited on, the window
  // would stop and nothing below would report.
  try { r.fifo = await within(fetch(FIFO_URL).then((res) => res.status), 10000, 'fifo') } catch (e) { r.fifo = String(e) }
  try {
    // A file of many reads comes whole, and a range of it is exactly its bytes.
    const big = new Uint8Array(await (await fetch(BIG_URL)).arrayBuffer())
    const part = await fetch(BIG_URL, { headers: { Range: 'bytes=300000-799999' } })
    const partBytes = new Uint8Array(await part.arrayBuffer())
    const want = big.subarray(300000, 800000)
    r.big = { length: big.length, sum: big.reduce((s, b) => (s * 31 + b) >>> 0, 0), rangeStatus: part.status,
              rangeSame: partBytes.length === want.length && partBytes.every((b, i) => b === want[i]) }
  } catch (e) { r.big = { error: String(e) } }
  await fetch('zl://localhost/ipc/zl_report', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(r) })
})()
)JS";

TEST(DesktopWebView, ThemeMediaFacilities) {
  test::Xvfb x;
  ASSERT_TRUE(x.ok()) << x.error();
  // The process id keeps simultaneous runs apart, and the removal below clears what an earlier
  // process with the same id may have left.
  fs::path home = fs::temp_directory_path() / ("zl-webview-media-" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "resources" / "user-themes");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  set_install_dir_override(home);

  // A red H.264 clip, as a transcoded theme would be, and its first frame alone.
  const fs::path clip = home / "resources" / "user-themes" / "probe.mp4";
  // Kept outside user-themes because the page never fetches it: its bytes go into the script as
  // hex.
  const fs::path frame = home / "probe.h264";
  // Both ffmpeg runs share these options; the second replaces only args, so the program and the 60
  // s timeout carry over.
  SpawnOptions ff;
  ff.program = "/usr/bin/ffmpeg";
  ff.args = {"-v",   "error",   "-f",       "lavfi",   "-i", "color=c=red:s=64x48:r=30:d=2",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", "-y", "file:" + clip.string()};
  ff.timeout = 60s;
  auto made = run_process(ff);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());
  // A raw h264 stream has Annex B start codes and no MP4 container, so the page can hand the bytes
  // to the decoder as one chunk. The baseline profile and the 64x48 size match the config the
  // probe passes to VideoDecoder.
  ff.args = {"-v",        "error",   "-f",   "lavfi",   "-i",         "color=c=red:s=64x48",
             "-frames:v", "1",       "-c:v", "libx264", "-profile:v", "baseline",
             "-pix_fmt",  "yuv420p", "-f",   "h264",    "-y",         "file:" + frame.string()};
  made = run_process(ff);
  ASSERT_TRUE(made && made->success()) << (made ? made->stderr_data : made.error());
  const fs::path fifo = home / "resources" / "user-themes" / "fifo.mp4";
  // Nothing ever opens the FIFO for writing, so a plain blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Media by its first bytes, then a pattern: the web view reads it in a few
  // hundred pieces.
  const fs::path big = home / "resources" / "user-themes" / "big.mp4";
  // The odd length means the last piece is a short one for any even read size.
  std::string big_bytes(3'000'001, '\0');
  // i * 7 alone repeats every 256 bytes, so a swapped or repeated block could go unnoticed; i /
  // 4099 shifts the pattern by one every 4099 bytes. Offset 8192 thus holds 1, where i * 7 alone
  // would give 0 as at offset 0.
  for (std::size_t i = 0; i < big_bytes.size(); ++i) big_bytes[i] = static_cast<char>(i * 7 + i / 4099);
  // Four bytes replace four, so the length holds. This must come before the sum, which has to
  // cover the bytes as written.
  big_bytes.replace(4, 4, "ftyp");
  std::uint32_t big_sum = 0;
  // Wraps modulo 2^32 just as the page's >>> 0 does. The bytes must be unsigned, since the page
  // sums Uint8Array values from 0 to 255.
  for (unsigned char b : big_bytes) big_sum = big_sum * 31 + b;
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // page asks for it.
  std::ofstream(big, std::ios::binary) << big_bytes;

  // Static, so the handlers and the detached thread can use these without capturing them and they
  // outlive the test body.
  static Report report;
  static AppContext context = build_app_context(&embedded_asset_table());
  static IpcRouter router;
  router.set_capability_check([](std::string_view key, std::string_view label, bool local) {
    return context.capabilities.allows(key, label, local);
  });
  router.set_command_handler(dispatch_command);
  // Receives the POST that ends the probe. The value is stored under the lock, the waiter is woken
  // after the lock is released, and resolving with null lets the page's fetch finish.
  router.register_extra_command("zl_report", [](Invocation&& inv) {
    {
      std::lock_guard<std::mutex> lock(report.mutex);
      report.value = inv.args;
    }
    report.changed.notify_all();
    inv.resolver->resolve(nullptr);
  });

  std::string probe = PROBE;
  const std::string url = "'asset://localhost" + clip.string() + "'";
  // Replaces each occurrence; it ends only because the inserted URL does not itself contain the
  // placeholder. The quotes in url make it a JavaScript string literal.
  for (auto at = probe.find("CLIP_URL"); at != std::string::npos; at = probe.find("CLIP_URL"))
    probe.replace(at, 8, url);
  {
    std::ifstream in(frame, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string hex;
    // High half first, as the page's parseInt on pairs expects: 0xe5 becomes "e5". With a signed
    // char, bytes from 0x80 up would give a negative index.
    for (unsigned char c : raw) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    probe.replace(probe.find("FRAME_HEX"), 9, "'" + hex + "'");
  }
  probe.replace(probe.find("FIFO_URL"), 8, "'asset://localhost" + fifo.string() + "'");
  // The script names this one twice, for the whole read and for the range, hence the loop.
  for (auto at = probe.find("BIG_URL"); at != std::string::npos; at = probe.find("BIG_URL"))
    probe.replace(at, 7, "'asset://localhost" + big.string() + "'");

  std::atomic<bool> reported{false};
  DesktopConfig config;
  config.context = &context;
  config.router = &router;
  config.single_instance = false;
  config.setup = [&](AppHandlePtr app) {
    // Waiting happens on its own thread so that setup returns and the window can run. The script
    // is copied in; reported is a reference, last written before the SIGTERM that ends the run.
    std::thread([app, probe, &reported] {
      auto window = app->get_window(MAIN_WINDOW_LABEL);
      // Started once the page is ready; it reports when every check has ended.
      for (int i = 0; i < 90 && !reported; ++i) {
        (void)window->eval("document.body.dataset.ready === '1' && " + probe);
        // Taken after eval and released while waiting, so the handler can store the report. Each
        // round waits up to 1 s and then evaluates the script again; window.__probing keeps a
        // repeat from starting a second probe.
        std::unique_lock<std::mutex> lock(report.mutex);
        reported = report.changed.wait_for(lock, 1s, [] { return report.value.is_object(); });
      }
      ::kill(::getpid(), SIGTERM);
    }).detach();
  };
  // Blocks until the thread's SIGTERM, which is sent after 90 silent rounds too, so a page that
  // never reports fails at the next check instead of hanging.
  EXPECT_EQ(run_desktop_app(std::move(config)), 0);
  ASSERT_TRUE(reported) << "the page never reported";
  const Json& r = report.value;
  // imageDecoder and requestIdleCallback are only printed here; no expectation below depends on
  // them.
  std::cerr << "web view facilities: " << r.dump() << "\n";
  EXPECT_EQ(r.value("offscreenCanvas", false), true);
  EXPECT_EQ(r.value("offscreenJpeg", false), true);
  EXPECT_EQ(r.value("createImageBitmap", false), true);
  EXPECT_EQ(r.value("worker", false), true);
  EXPECT_EQ(r.value("fetchBytes", 0), static_cast<int>(fs::file_size(clip)));
  // A timeout arrives as a string and a missing key as null, so neither can equal 404.
  EXPECT_EQ(r.value("fifo", Json()), 404) << r.dump();
  const Json big_report = r.value("big", Json::object());
  EXPECT_EQ(big_report.value("length", 0), static_cast<int>(big_bytes.size())) << r.dump();
  // The default is unsigned so that the sum is read as unsigned: it can exceed what an int holds.
  EXPECT_EQ(big_report.value("sum", 0u), big_sum);
  EXPECT_EQ(big_report.value("rangeStatus", 0), 206);
  // Range ends are inclusive: 300000-799999 is 500000 bytes, the same as subarray(300000, 800000).
  EXPECT_EQ(big_report.value("rangeSame", false), true);
  EXPECT_EQ(r.value("videoDecoder", false), true);
  EXPECT_EQ(r.value("h264", false), true) << r.dump();
  const Json decoded = r.value("decoded", Json::object());
  EXPECT_FALSE(decoded.contains("error")) << r.dump();
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(decoded.value("size", Json::array()), (Json{64, 48}));
  // Red, within the codec's rounding; reading pixels back proves the canvas is clean.
  ASSERT_TRUE(decoded.contains("pixel")) << r.dump();
  EXPECT_GT(decoded["pixel"][0].get<int>(), 200);
  EXPECT_LT(decoded["pixel"][1].get<int>(), 60);
  // The page reports 0 when toBlob yields no blob, so a failed encoding fails here.
  EXPECT_GT(decoded.value("jpeg", 0), 0);
  // The override is not tied to this test's scope, so it is cleared before the folder it names is
  // removed.
  set_install_dir_override(std::nullopt);
  fs::remove_all(home);
}

}  // namespace
}  // namespace zl
