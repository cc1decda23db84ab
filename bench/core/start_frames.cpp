// The first seconds of a start, recorded and checked frame by frame: the real
// application under its own X server, each start with a fresh home and
// install folder, its theme and language stored beforehand and the sensors
// read from the desktop fixture (readings that stay put, so that whatever
// changes twice is the page's doing). ffmpeg grabs the window at 20 frames a
// second from before the spawn.
//
// What is checked, frame by frame:
// - background and panels: the mean grey of each 100 x 100 px tile; a tile
//   that has come within 2 grey levels of its look in the last frame must
//   not move 4 or more from it again;
// - texts: the same for each 10 x 10 px cell, 3 and 24 levels (a glyph laid
//   out anew or gone moves a cell by far more);
// - fonts: on every animation frame the page lists each text on screen whose
//   font's faces are not all in (it would be drawn in a fallback font).
// Key frames go to a contact sheet per start, and the top of the window at
// the first paint and at the end, full size, to compare the title bar's and
// the sidebar's texts by eye.
//
//   start_frames [seconds] [--themes dark,light] [--languages de-De,ar-Sa,zh-Hans] [--out DIR]
//     seconds  the length of each recording from the spawn (7; longer when
//              the background's bitmaps came later than 2 s before its end)
//     --out    where the pictures go (/tmp/zl-shots-flicker)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/json.h"
#include "common/spawn.h"
#include "core/lib.h"
#include "platform/desktop/desktop.h"
#include "shell/context.h"
#include "support/build_tree.h"
#include "support/screen_frames.h"
#include "support/xvfb.h"
#include "system/install_paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int RATE = 20;
constexpr int SCREEN_W = 1920, SCREEN_H = 1080;
const char* const REPORT_COMMAND = "zl_start_frames";

// Runs before the page's own scripts: the paint, the first readings, the
// bitmaps' arrival and, on every animation frame, each text on screen whose font is not all in (and
// every half second how many frames were checked). Reports to the
// application, which prints each report.
const char* const PAGE_SCRIPT = R"JS((() => {
  const base = window.__ZEPHYRLINE_IPC__ && window.__ZEPHYRLINE_IPC__.base;
  if (!base) return;
  const send = (body) =>
    fetch(base + 'zl_start_frames', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    }).catch(() => {});
  const epoch = (t) => performance.timeOrigin + t;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries())
      if (e.name === 'first-contentful-paint') send({ mark: 'paint', at: epoch(e.startTime) });
  }).observe({ type: 'paint', buffered: true });
  const root = document.documentElement;
  let bitmaps = false;
  new MutationObserver(() => {
    if (bitmaps || !root.style.getPropertyValue('--hy-shell-raster')) return;
    bitmaps = true;
    send({ mark: 'bitmaps', at: epoch(performance.now()) });
  }).observe(root, { attributes: true, attributeFilter: ['style'] });
  // The first sensor answer, and the frame after it: the readings on the page.
  const fetched = window.fetch.bind(window);
  let answered = false;
  window.fetch = async (input, init) => {
    const res = await fetched(input, init);
    const url = typeof input === 'string' ? input : input.url;
    if (!answered && res.ok && url.endsWith('/get_hardware_sensor_data')) {
      answered = true;
      requestAnimationFrame(() => setTimeout(() => send({ mark: 'readings', at: epoch(performance.now()) })));
    }
    return res;
  };
  // Whether a text would be drawn in a fallback font: a face of its first
  // family, of the weight the style's matching picks, whose ranges hold one
  // of its characters, is not in yet. (The engine's fonts.check() passes
  // faces still loading, so the faces' own status is read.)
  const ranges = new Map();
  const rangesOf = (face) => {
    if (!ranges.has(face))
      ranges.set(
        face,
        face.unicodeRange.split(',').map((r) => {
          const [a, b] = r.trim().replace(/^U\+/i, '').split('-');
          return [parseInt(a.replace(/\?/g, '0'), 16), parseInt((b || a).replace(/\?/g, 'F'), 16)];
        }),
      );
    return ranges.get(face);
  };
  const pickWeight = (want, have) => {
    if (have.includes(want)) return want;
    const up = have.filter((w) => w >= want).sort((a, b) => a - b);
    const down = have.filter((w) => w < want).sort((a, b) => b - a);
    if (want >= 400 && want <= 500 && up.length && up[0] <= 500) return up[0];
    return want <= 500 ? (down[0] ?? up[0]) : (up[0] ?? down[0]);
  };
  const unquote = (name) => name.trim().replace(/^["']|["']$/g, '');
  const fallback = (style, text) => {
    const family = unquote(style.fontFamily.split(',')[0]);
    const faces = [...document.fonts].filter((f) => unquote(f.family) === family && f.style === 'normal');
    if (!faces.length) return false;
    const weight = pickWeight(Number(style.fontWeight), [...new Set(faces.map((f) => Number(f.weight)))]);
    const codes = [...text].map((c) => c.codePointAt(0));
    return faces.some(
      (f) =>
        Number(f.weight) === weight &&
        f.status !== 'loaded' &&
        codes.some((c) => rangesOf(f).some(([lo, hi]) => c >= lo && c <= hi)),
    );
  };
  const late = new Set();
  let frames = 0;
  setInterval(() => send({ mark: 'checked', frames }), 500);
  const check = () => {
    if (document.body) {
      frames++;
      const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        const text = n.data.trim();
        const el = n.parentElement;
        if (!text || !el || late.has(text)) continue;
        const box = el.getBoundingClientRect();
        const style = getComputedStyle(el);
        if (!box.width || !box.height || style.visibility === 'hidden') continue;
        const font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
        if (!fallback(style, text)) continue;
        late.add(text);
        send({ mark: 'late', text: text.slice(0, 60), font, at: epoch(performance.now()) });
      }
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
})();)JS";

double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The child: the application itself, printing each report of the page as a
// line of JSON, until it is ended.
int one_run(char* argv0, const fs::path& install, const std::string& theme) {
  zl::set_install_dir_override(install);
  static std::string stored_theme = theme;
  char* args[] = {argv0, nullptr};
  return zl::run_application(1, args, [](zl::DesktopConfig& config) {
    config.single_instance = false;
    // The theme as a user who chose it has it stored.
    config.page_scripts.push_back(
        "try{localStorage.getItem('SettingStore')||localStorage.setItem('SettingStore',JSON.stringify({"
        "themeMode:'" +
        stored_theme + "'}))}catch(e){}");
    config.page_scripts.push_back(PAGE_SCRIPT);
    config.router->register_extra_command(REPORT_COMMAND, [](zl::Invocation&& inv) {
      std::printf("%s\n", inv.args.dump().c_str());
      std::fflush(stdout);
      if (inv.resolver) inv.resolver->resolve(zl::Json(nullptr));
    });
  });
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

bool run(const std::vector<std::string>& args) {
  zl::SpawnOptions o;
  o.program = args.front();
  o.search_path = true;
  o.args.assign(args.begin() + 1, args.end());
  o.timeout = 120s;
  auto r = zl::run_process(o);
  if (!r || !r->success())
    std::fprintf(stderr, "%s failed: %s\n", args.front().c_str(),
                 r ? r->stderr_data.c_str() : r.error().c_str());
  return r && r->success();
}

// What went back in one start: frames, and per frame the units that left
// their settled look and by how much at most.
struct Regressions {
  std::map<size_t, std::pair<size_t, double>> by_frame;  // frame -> (units, largest offset)
  std::map<size_t, zl::test::CellBox> where;             // frame -> the cells it covers
};

// The units (tiles of `tile` cells) that `judged` keeps, each against its
// look in the last frame.
Regressions regressions(const std::vector<zl::test::CellFrame>& frames, int cols,
                        const zl::test::CellBox& box, int tile, double near, double away,
                        const std::vector<bool>& judged) {
  std::vector<std::vector<double>> by_frame;
  for (const auto& f : frames) by_frame.push_back(zl::test::tile_means(f, cols, box, tile));
  const int tiles_across = box.cols / tile;
  Regressions out;
  for (const auto& r : zl::test::went_back(by_frame, near, away)) {
    if (!judged[r.tile]) continue;
    auto& [units, largest] = out.by_frame[r.frame];
    ++units;
    largest = std::max(largest, std::abs(r.off));
    const int c0 = box.col + static_cast<int>(r.tile) % tiles_across * tile;
    const int r0 = box.row + static_cast<int>(r.tile) / tiles_across * tile;
    auto& b = out.where[r.frame];
    if (b.empty()) {
      b = {c0, r0, tile, tile};
    } else {
      const int c1 = std::max(b.col + b.cols, c0 + tile), r1 = std::max(b.row + b.rows, r0 + tile);
      b.col = std::min(b.col, c0);
      b.row = std::min(b.row, r0);
      b.cols = c1 - b.col;
      b.rows = r1 - b.row;
    }
  }
  return out;
}

// Cells holding an edge (a glyph's stroke, a line, a panel's border): at
// least `contrast` grey levels from one of their eight neighbours.
std::vector<bool> edge_cells(const zl::test::CellFrame& frame, int cols, int rows, int contrast) {
  std::vector<bool> out(frame.grey.size(), false);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) {
      const int v = frame.grey[static_cast<size_t>(r * cols + c)];
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int rr = r + dr, cc = c + dc;
          if (rr < 0 || cc < 0 || rr >= rows || cc >= cols) continue;
          if (std::abs(v - frame.grey[static_cast<size_t>(rr * cols + cc)]) >= contrast)
            out[static_cast<size_t>(r * cols + c)] = true;
        }
    }
  return out;
}

// One recorded start; prints what it found and leaves its pictures in `out`.
bool record_start(const zl::test::Xvfb& x, const fs::path& resources, const fs::path& fixture,
                  const std::string& language, const std::string& theme, int seconds, const fs::path& out) {
  char pattern[] = "/tmp/zl_start_frames_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return false;
  const fs::path home = pattern;
  fs::create_directories(home / "install");
  fs::create_directory_symlink(resources, home / "install" / "resources");
  if (const fs::path icons = resources.parent_path() / "icons"; fs::is_directory(icons))
    fs::create_directory_symlink(icons, home / "install" / "icons");
  const zl::Json config{{"Language", language}, {"ProcessPriority", "high"}, {"StartMinimized", false}};
  (void)zl::atomic_write_file(home / "install" / "config.json", config.dump());
  const std::string name = language + "-" + theme;

  // The window's place: centred on the screen, at its fixed size.
  const zl::MainWindowSettings window;
  const int ww = static_cast<int>(window.width), wh = static_cast<int>(window.height);
  const fs::path kept = home / "screen.nut";
  zl::test::ScreenFrames grab(x.display(), {(SCREEN_W - ww) / 2, (SCREEN_H - wh) / 2, ww, wh}, RATE, kept);
  if (!grab.error().empty() || !grab.wait_for_count(1, 60s)) {
    std::fprintf(stderr, "%s: no frames: %s\n", name.c_str(), grab.error().c_str());
    return false;
  }
  const double spawned = epoch_ms();
  zl::SpawnOptions opts;
  opts.program = "/proc/self/exe";
  opts.args = {"--one", (home / "install").string(), theme};
  opts.env = {"HOME=" + home.string(),
              "XDG_CONFIG_HOME=" + (home / "c").string(),
              "XDG_DATA_HOME=" + (home / "d").string(),
              "XDG_CACHE_HOME=" + (home / "k").string(),
              "ZL_HWINFO_FIXTURE=" + fixture.string(),
              "DISPLAY=" + x.display()};
  opts.capture_stderr = false;
  auto child = zl::ChildProcess::start(opts);
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), child.error().c_str());
    return false;
  }
  std::mutex lock;
  std::map<std::string, zl::Json> marks;
  std::vector<zl::Json> late;
  std::thread reader([&, fd = child->stdout_fd()] {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        auto j = zl::Json::parse(pending.substr(0, end), nullptr, false);
        if (!j.is_object()) continue;
        std::lock_guard<std::mutex> g(lock);
        const std::string mark = j.value("mark", "");
        if (mark == "late") late.push_back(j);
        if (mark != "late" && (mark == "checked" || !marks.count(mark))) marks[mark] = j;
      }
    }
  });
  const auto since = [&](const char* mark) -> std::optional<double> {
    std::lock_guard<std::mutex> g(lock);
    auto it = marks.find(mark);
    if (it == marks.end() || !it->second.contains("at")) return std::nullopt;
    return (it->second["at"].get<double>() - spawned) / 1000.0;
  };
  // The first seconds of the start; on a machine so slow that the bitmaps
  // came late, on until two seconds after them (at most 30 s), so that the
  // last frame is the settled look.
  const auto now_s = [&] { return (epoch_ms() - spawned) / 1000.0; };
  while (now_s() < seconds || (now_s() < 30 && (!since("bitmaps") || now_s() < *since("bitmaps") + 2)))
    std::this_thread::sleep_for(50ms);
  std::vector<zl::test::CellFrame> frames = grab.stop();
  ::kill(child->pid(), SIGTERM);
  zl::SpawnOutput status;
  for (int i = 0; i < 200 && !child->try_wait(status); ++i) std::this_thread::sleep_for(50ms);
  child->kill();
  child->wait();
  reader.join();
  const double recorded = (frames.back().at_ms - spawned) / 1000.0;

  // Frames from the spawn to the end of the recording; the one before the spawn as the start.
  size_t first = 0;
  while (first + 1 < frames.size() && frames[first + 1].at_ms < spawned) ++first;
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(first));
  const size_t offset = first;  // index of frames[0] in the kept file
  const int cols = grab.cols();
  const zl::test::CellBox all{0, 0, cols, grab.rows()};
  size_t painted = frames.size();
  for (size_t i = 0; i < frames.size() && painted == frames.size(); ++i)
    if (*std::max_element(frames[i].grey.begin(), frames[i].grey.end()) >= 3) painted = i;
  const auto at_s = [&](size_t i) { return (frames[i].at_ms - spawned) / 1000.0; };

  // Before the first paint the window is black, a look no later frame goes back to.
  const std::vector<zl::test::CellFrame> shown(frames.begin() + static_cast<std::ptrdiff_t>(painted),
                                               frames.end());
  // Background and panels in the tiles where nothing but them shows at the
  // end; texts and lines in the cells that hold an edge at the end (a cell
  // a placeholder passed through and the reading left empty is no text).
  constexpr int TILE = 100 / zl::test::FRAME_CELL;
  std::vector<bool> quiet;
  for (double spread : zl::test::tile_spreads(shown.back(), cols, all, TILE)) quiet.push_back(spread <= 8);
  const std::vector<bool> edges = edge_cells(shown.back(), cols, grab.rows(), 12);
  // Texts are judged once the readings are in and their gauges have moved
  // (0.4 s): before, placeholders give way to readings, a change of text and
  // no flicker.
  size_t readings = frames.size();
  if (auto r = since("readings"))
    for (size_t i = painted; i < frames.size() && readings == frames.size(); ++i)
      if (at_s(i) > *r + 0.5) readings = i;
  const std::vector<zl::test::CellFrame> read(frames.begin() + static_cast<std::ptrdiff_t>(readings),
                                              frames.end());
  Regressions tiles = regressions(shown, cols, all, TILE, 2, 4, quiet);
  Regressions cells = read.empty() ? Regressions{} : regressions(read, cols, all, 1, 3, 24, edges);
  for (auto [r, from] : {std::pair{&tiles, painted}, std::pair{&cells, readings}}) {
    Regressions moved;
    for (const auto& [f, v] : r->by_frame) moved.by_frame[f + from] = v;
    for (const auto& [f, b] : r->where) moved.where[f + from] = b;
    *r = std::move(moved);
  }
  const zl::Json checked = marks.count("checked") ? marks["checked"] : zl::Json::object();

  std::printf("%s: %zu frames over %.1f s", name.c_str(), frames.size(), recorded);
  if (painted < frames.size()) std::printf(", first painted frame at %.2f s", at_s(painted));
  if (auto p = since("paint")) std::printf(" (the page's first paint %.2f s)", *p);
  if (auto r = since("readings")) std::printf(", readings %.2f s", *r);
  if (auto b = since("bitmaps")) std::printf(", background bitmaps put in at %.2f s", *b);
  std::printf(
      "\n  background and panels (%zu quiet tiles of 100 px, settled within 2 levels, then 4 or more off): "
      "%s\n",
      static_cast<size_t>(std::count(quiet.begin(), quiet.end(), true)),
      tiles.by_frame.empty() ? "no tile went back" : "");
  const auto list = [&](const Regressions& r, const char* unit) {
    for (const auto& [f, v] : r.by_frame) {
      const auto& b = r.where.at(f);
      std::printf("    %.2f s: %zu %s, up to %.0f levels off, in x %d-%d y %d-%d\n", at_s(f), v.first, unit,
                  v.second, b.col * zl::test::FRAME_CELL, (b.col + b.cols) * zl::test::FRAME_CELL,
                  b.row * zl::test::FRAME_CELL, (b.row + b.rows) * zl::test::FRAME_CELL);
    }
  };
  list(tiles, "tiles");
  std::printf(
      "  texts and lines from 0.5 s after the readings on (%zu cells of 10 px with an edge, settled within 3 "
      "levels, "
      "then 24 "
      "or more off): %s\n",
      static_cast<size_t>(std::count(edges.begin(), edges.end(), true)),
      read.empty()             ? "no readings seen"
      : cells.by_frame.empty() ? "no cell went back"
                               : "");
  list(cells, "cells");
  if (!checked.contains("frames")) {
    std::printf("  fonts: the page never reported\n");
  } else {
    std::printf("  fonts (%d animation frames checked): %s\n", checked.value("frames", 0),
                late.empty() ? "every text on screen had its font's faces in" : "");
    for (const auto& t : late)
      std::printf("    %.2f s: \"%s\" (%s) before its faces were in\n",
                  (t.value("at", 0.0) - spawned) / 1000.0, t.value("text", "").c_str(),
                  t.value("font", "").c_str());
  }

  // Key frames: the first painted one, the first with the readings, the
  // first after the bitmaps, those that went back (ten at most), the last.
  std::vector<std::pair<size_t, std::string>> keys;
  if (painted < frames.size()) keys.push_back({painted, "first paint"});
  if (readings < frames.size()) keys.push_back({readings, "readings"});
  if (auto b = since("bitmaps"))
    for (size_t i = 0; i < frames.size(); ++i)
      if (at_s(i) > *b) {
        keys.push_back({i, "bitmaps in"});
        break;
      }
  for (const auto* r : {&tiles, &cells})
    for (const auto& [f, v] : r->by_frame)
      if (keys.size() < 10) keys.push_back({f, "went back"});
  keys.push_back({frames.size() - 1, "last"});
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.first == b.first; }),
             keys.end());
  std::string select;
  for (const auto& [i, what] : keys)
    select += (select.empty() ? "" : "+") + fmt::format("eq(n\\,{})", i + offset);
  const fs::path shots = home / "shots";
  fs::create_directories(shots);
  bool pictures = run({"ffmpeg", "-v", "error", "-i", kept.string(), "-vf", "select=" + select, "-fps_mode",
                       "passthrough", (shots / "k%02d.png").string()});
  if (pictures) {
    std::vector<std::string> sheet = {"montage", "-font", "DejaVu-Sans", "-pointsize",
                                      "18",      "-fill", "white"};
    for (size_t k = 0; k < keys.size(); ++k) {
      sheet.insert(sheet.end(), {"-label", fmt::format("{:.2f} s {}", at_s(keys[k].first), keys[k].second),
                                 (shots / fmt::format("k{:02d}.png", k + 1)).string()});
    }
    sheet.insert(sheet.end(), {"-tile", "3x", "-geometry", "720x450+4+4", "-background", "#303030",
                               (out / (name + "-sheet.png")).string()});
    pictures = run(sheet);
    // The title bar and the sidebar's entries at the first paint over the last frame, full size.
    if (pictures && painted < frames.size())
      pictures =
          run({"convert", (shots / "k01.png").string(), "-crop", fmt::format("{}x330+0+0", ww), "+repage",
               (shots / fmt::format("k{:02d}.png", keys.size())).string(), "-crop",
               fmt::format("{}x330+0+0", ww), "+repage", "-append", (out / (name + "-top.png")).string()});
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return pictures && painted < frames.size() && tiles.by_frame.empty() && !read.empty() &&
         cells.by_frame.empty() && checked.contains("frames") && late.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--one") {
    const int code = one_run(argv[0], argv[2], argv[3]);
    std::fflush(nullptr);
    std::_Exit(code);
  }
  int seconds = 7;
  std::vector<std::string> themes = {"dark", "light"};
  std::vector<std::string> languages = {"de-De", "ar-Sa", "zh-Hans"};
  fs::path out = "/tmp/zl-shots-flicker";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--themes" && i + 1 < argc) {
      themes = split(argv[++i]);
    } else if (a == "--languages" && i + 1 < argc) {
      languages = split(argv[++i]);
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      seconds = std::max(2, std::atoi(argv[i]));
    }
  }
  fs::create_directories(out);
  const auto resources = zl::bench::above_program("resources/HWINFO");
  const auto fixture = zl::bench::above_program("tests/fixtures/hwinfo/desktop.json");
  if (!resources || !fixture) {
    std::fprintf(stderr, "start_frames: no resources/HWINFO or tests/fixtures/hwinfo above the program\n");
    return 1;
  }
  zl::test::Xvfb x;
  if (!x.ok()) {
    std::fprintf(stderr, "start_frames: %s\n", x.error().c_str());
    return 1;
  }
  int clean = 0, all = 0;
  for (const auto& theme : themes)
    for (const auto& language : languages) {
      ++all;
      clean += record_start(x, resources->parent_path(), *fixture, language, theme, seconds, out);
      std::fflush(stdout);
    }
  std::printf("%d of %d starts with no frame going back and every text in its font; pictures in %s\n", clean,
              all, out.c_str());
  return clean == all ? 0 : 1;
}
