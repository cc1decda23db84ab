// The capture worker against a scripted layer: start-up failures, mode
// changes, lost access, counted failures and the switch to the copy road,
// with the worker's log lines. Time runs on a fake clock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/capture.h"
#include "common/json.h"
#include "fakes/log_capture.h"

namespace zl {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

using K = GrabErrorKind;

constexpr Rgb BLACK{0, 0, 0};
constexpr DisplayMode HD60{1920, 1080, 60};
constexpr DisplayMode HD144{1920, 1080, 144};
constexpr DisplayMode QHD144{2560, 1440, 144};

GrabStatus err(K kind, std::string text = "scripted") {
  return std::unexpected(GrabError{kind, std::move(text)});
}

// What the layer answers, step by step, and what the worker asked of it.
// When a road's script runs out the layer stops sampling, so every run ends.
struct Script {
  std::mutex mutex;
  bool adapter = true;
  bool output = true;
  // The mode once modes runs out. A popped mode is stored here too, so the frames that follow take
  // its size.
  DisplayMode mode = HD60;
  // An empty entry is a failed query and leaves mode as it was.
  std::deque<std::optional<DisplayMode>> modes;  // answers before `mode`
  std::deque<GrabStatus> creations;              // then success
  std::deque<GrabStatus> acquisitions;           // then stop
  std::deque<GrabStatus> reads;                  // then success
  ScreenSize copy_size{1920, 1080};
  std::optional<CopySetupStep> copy_setup_failure;
  std::deque<bool> copies;       // then stop
  std::uint32_t copy_lines = 0;  // 0: the full height
  std::vector<std::string> calls;
  bool throw_on_open = false;
  // A layer that lends its images: one step per pass, then stop.
  struct Lend {
    Rgb colour;
    bool changed = true;
    // Written to the capture state during this pass, after the worker has begun it, so the new row
    // count shows in the next pass.
    std::optional<std::uint32_t> rows_from_next_pass;
  };
  bool lending = false;
  std::deque<Lend> lends;
  // The published grid as each lend call finds it, which is the result of the passes before it.
  std::vector<std::vector<Rgb>> published_before_lend;
};

// Frames are a solid colour that tells their size apart.
Rgb colour_for(std::uint32_t width) { return width == 2560 ? Rgb{0, 0, 220} : Rgb{220, 0, 0}; }

// Writes whole pixels in blue, green, red, alpha order from an Rgb that holds red first. A
// remainder of fewer than four bytes is left alone.
void fill_frame(std::span<std::uint8_t> out, Rgb c) {
  for (std::size_t i = 0; i + 3 < out.size(); i += 4) {
    out[i] = c[2];
    out[i + 1] = c[1];
    out[i + 2] = c[0];
    out[i + 3] = 255;
  }
}

// Plays the script to the worker. When acquisitions, lends or copies run out, the call stops the
// capture itself and still reports success, so the worker finishes that pass before it sees the
// stop.
class ScriptedGrabber final : public ScreenGrabber {
 public:
  explicit ScriptedGrabber(std::shared_ptr<Script> script) : s_(std::move(script)) {}

  bool open_adapter() override {
    if (s_->throw_on_open) throw std::runtime_error("scripted failure");
    return record("adapter"), s_->adapter;
  }
  bool open_output() override { return record("output"), s_->output; }
  std::optional<DisplayMode> display_mode() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // The worker queries the mode more than once per pass, and each query uses up one entry, so a
    // test's list must follow the order of the queries.
    if (s_->modes.empty()) return s_->mode;
    auto m = s_->modes.front();
    s_->modes.pop_front();
    if (m) s_->mode = *m;
    return m;
  }
  GrabStatus create_duplication() override {
    record("create");
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (s_->creations.empty()) return {};
    auto r = s_->creations.front();
    s_->creations.pop_front();
    return r;
  }
  GrabStatus acquire_frame() override {
    record("acquire");
    std::unique_lock<std::mutex> lock(s_->mutex);
    if (s_->acquisitions.empty()) {
      // Stopping takes the capture state's lock, so the script's lock is let go first and the two
      // are not held together.
      lock.unlock();
      (void)stop_screen_capture_preview();
      // Success here gives one more full pass: a script of three frames yields four reads and four
      // pauses.
      return {};
    }
    auto r = s_->acquisitions.front();
    s_->acquisitions.pop_front();
    return r;
  }
  GrabStatus read_frame(std::vector<std::uint8_t>& buffer) override {
    record("read");
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->reads.empty()) {
      auto r = s_->reads.front();
      s_->reads.pop_front();
      if (!r) return r;
    }
    // The size comes from the mode set by the last query, so a frame after a change to 2560x1440
    // is larger and has the other colour.
    buffer.resize(std::size_t{s_->mode.width} * s_->mode.height * 4);
    fill_frame(buffer, colour_for(s_->mode.width));
    return {};
  }
  std::optional<GrabStatus> lend_frame(const FrameUse& use) override {
    // No value tells the worker that this layer does not lend, and it goes on to read_frame.
    if (!s_->lending) return std::nullopt;
    record("lend");
    // Copied before the script's lock is taken, again to keep the two locks apart. A poisoned
    // state counts as an empty grid.
    const auto colours = CAPTURE_STATE().with([](CaptureState& s) { return s.colors; });
    std::unique_lock<std::mutex> lock(s_->mutex);
    s_->published_before_lend.push_back(colours.value_or(std::vector<Rgb>{}));
    if (s_->lends.empty()) {
      lock.unlock();
      (void)stop_screen_capture_preview();
      return GrabStatus{};
    }
    const Script::Lend step = s_->lends.front();
    s_->lends.pop_front();
    // The code below enters the capture state, and the callback belongs to the worker, so neither
    // runs under the script's lock.
    lock.unlock();
    if (step.rows_from_next_pass)
      (void)CAPTURE_STATE().with([&](CaptureState& s) { s.rows = *step.rows_from_next_pass; });
    // Rows 16 bytes apart beyond their pixels, the padding bright.
    constexpr std::uint32_t W = 64, H = 480, STRIDE = W * 4 + 16;
    // A row is 64 * 4 = 256 bytes of pixels in 272. The rest keeps 0xee, so sampling with the
    // wrong row distance would mix it into the colours and fail the comparison.
    std::vector<std::uint8_t> image(std::size_t{STRIDE} * H, 0xee);
    for (std::uint32_t y = 0; y < H; ++y)
      fill_frame(std::span(image).subspan(std::size_t{y} * STRIDE, W * 4), step.colour);
    use(image, W, H, STRIDE, step.changed);
    return GrabStatus{};
  }
  ScreenSize screen_size() override { return s_->copy_size; }
  std::expected<void, CopySetupStep> begin_copy(std::uint32_t, std::uint32_t) override {
    record("begin_copy");
    if (s_->copy_setup_failure) return std::unexpected(*s_->copy_setup_failure);
    return {};
  }
  bool copy_screen() override {
    record("copy");
    std::unique_lock<std::mutex> lock(s_->mutex);
    if (s_->copies.empty()) {
      lock.unlock();
      (void)stop_screen_capture_preview();
      return true;
    }
    bool ok = s_->copies.front();
    s_->copies.pop_front();
    return ok;
  }
  std::uint32_t read_copy(std::span<std::uint8_t> out) override {
    record("read_copy");
    // The buffer is filled whatever line count is returned, so only the count can make the worker
    // drop the frame. Green sets the copy road apart from the red and blue frames.
    fill_frame(out, Rgb{0, 200, 0});
    return s_->copy_lines != 0 ? s_->copy_lines : s_->copy_size.height;
  }
  void end_copy() override { record("end_copy"); }

 private:
  // Takes the script's lock, which is not recursive, so it must be called before the caller locks
  // it.
  void record(const char* call) {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->calls.emplace_back(call);
  }
  std::shared_ptr<Script> s_;
};

// Records every pause; never waits.
class FakeClock final : public Clock {
 public:
  // Time stands still, so the length of a pass can never shorten a pause: an interval of 50 is
  // recorded as 50.
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard<std::mutex> lock(mutex);
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::vector<long long> taken() {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses;
  }
  std::mutex mutex;
  std::vector<long long> pauses;
};

std::vector<std::string> messages(test::LogCapture& log, const char* level) {
  const std::string tag = fmt::format("[{}][{}] ", LOG_TARGET_CAPTURE, level);
  std::vector<std::string> out;
  for (const auto& line : log.lines())
    if (auto at = line.find(tag); at != std::string::npos) out.push_back(line.substr(at + tag.size()));
  return out;
}

CaptureState state() {
  return *CAPTURE_STATE().with([](CaptureState& s) { return s; });
}

long count(const std::vector<std::string>& calls, const std::string& name) {
  return std::count(calls.begin(), calls.end(), name);
}

// Runs the worker against a fresh script. Some tests call SetUp again half-way: it resets the
// capture state, clears the pauses and binds the factory to a new script, so that runs do not
// inherit leftovers.
class CaptureLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    CAPTURE_STATE().reset_for_test();
    script = std::make_shared<Script>();
    // The lambda holds its own reference to this script. Assigning a new one to the member later
    // would not reach the worker until the factory is set again.
    set_screen_grabber_factory([s = script] { return std::make_unique<ScriptedGrabber>(s); });
    clock.pauses.clear();
    set_capture_clock(&clock);
  }
  void TearDown() override {
    set_screen_grabber_factory({});
    set_capture_clock(nullptr);
    set_capture_thread_spawner({});
    CAPTURE_STATE().reset_for_test();
  }
  // Runs the worker on this thread as a start would have created it.
  void run(std::uint32_t rows = 2, std::uint32_t cols = 2, std::uint64_t interval = 50,
           bool border_only = false) {
    (void)CAPTURE_STATE().with([&](CaptureState& s) {
      s.rows = rows;
      s.cols = cols;
      s.interval_ms = interval;
      s.border_only = border_only;
      s.running = true;
      s.worker_alive = true;
    });
    // Returns when the worker ends. The grid is not sized here as a start would do, so after a
    // reset colors is empty until a pass publishes.
    capture_thread_main();
  }
  std::shared_ptr<Script> script;
  FakeClock clock;
};

TEST_F(CaptureLoop, SamplesEachFrameAndPausesTheInterval) {
  script->acquisitions = {GrabStatus{}, GrabStatus{}, GrabStatus{}};
  test::LogCapture log;
  run(2, 2, 50);
  EXPECT_THAT(messages(log, "INFO"),
              ElementsAre("显示模式: 1920x1080@60Hz", "屏幕捕获 API (D3D11) 初始化成功", "停止屏幕捕获"));
  EXPECT_THAT(messages(log, "WARN"), IsEmpty());
  // Three frames and the one read while the script stopped sampling.
  EXPECT_THAT(clock.taken(), ElementsAre(50, 50, 50, 50));
  const CaptureState s = state();
  EXPECT_EQ(s.colors, std::vector<Rgb>(4, colour_for(1920)));
  EXPECT_FALSE(s.worker_alive);
  EXPECT_EQ(count(script->calls, "create"), 1);
  EXPECT_EQ(count(script->calls, "begin_copy"), 0);
}

// A layer that holds its images lends them: sampled where they lie (its
// row padding never read), nothing read or copied; an image that did not
// change keeps its grid until the settings change.
TEST_F(CaptureLoop, ALentImageIsSampledWhereItLiesAndAnUnchangedOneKeepsItsGrid) {
  constexpr Rgb RED{220, 0, 0}, BLUE{0, 0, 220};
  script->lending = true;
  // Pass 1 publishes red. Pass 2 lends blue marked unchanged, so red stays. Pass 3 does the same
  // while raising rows to 3. Pass 4 is still marked unchanged, but the grid is now 3 * 2 = 6
  // cells, so the image is sampled again and turns blue.
  script->lends = {{RED, true}, {BLUE, false}, {BLUE, false, 3}, {BLUE, false}};
  // One acquisition for each of the four lends and one for the call that finds lends empty and
  // stops the capture.
  script->acquisitions = std::deque<GrabStatus>(5, GrabStatus{});
  run(2, 2, 50);
  EXPECT_EQ(count(script->calls, "read"), 0);
  const std::vector<Rgb> red(4, RED);
  EXPECT_THAT(script->published_before_lend,
              ElementsAre(IsEmpty(), red, red, red, std::vector<Rgb>(6, BLUE)));
  EXPECT_EQ(state().colors, std::vector<Rgb>(6, BLUE));
}

TEST_F(CaptureLoop, StartUpFailuresWithoutAnAdapterOrOutputEndTheWorker) {
  struct Case {
    bool adapter, output;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {false,
       true,
       {"无法获取显示适配器（索引0）",
        "可能原因：1) 没有可用的显示适配器 2) 显卡驱动未正确安装 3) 系统不支持 DirectX"}},
      {true,
       false,
       {"无法获取显示器输出（索引0）", "可能原因：1) 显示器未连接 2) 显示配置异常 3) 多显示器配置问题"}},
  };
  for (const Case& c : cases) {
    script->adapter = c.adapter;
    script->output = c.output;
    script->calls.clear();
    test::LogCapture log;
    run();
    EXPECT_EQ(messages(log, "ERROR"), c.errors);
    // running stays true because nobody stopped the capture; only the worker's flag falls.
    EXPECT_EQ(Json(*get_capture_status()).dump(), "[true,false,null]");
    // No copy road on this path.
    EXPECT_EQ(count(script->calls, "begin_copy"), 0);
    EXPECT_EQ(count(script->calls, "create"), 0);
  }
}

TEST_F(CaptureLoop, AFailedCreationNamesItsKindAndCopiesInstead) {
  const std::pair<K, const char*> cases[] = {
      {K::Unsupported, "显卡或驱动不支持 Desktop Duplication API，建议更新显卡驱动"},
      {K::NotCurrentlyAvailable,
       "Desktop Duplication API 当前不可用，可能被其他应用占用（如 OBS、Xbox Game Bar、远程桌面等）"},
      {K::AccessDenied, "访问被拒绝，检查安全软件设置或 Windows 隐私设置（设置 > 隐私 > 屏幕录制）"},
      {K::InvalidArg, "参数错误，可能是显示配置问题，建议检查显示设置或重启显示驱动"},
      {K::Other, "未知错误，建议更新显卡驱动或重启电脑"},
  };
  for (const auto& [kind, hint] : cases) {
    script->creations = {err(kind)};
    // One good copy; the next call finds the list empty and ends the run.
    script->copies = {true};
    script->calls.clear();
    test::LogCapture log;
    run(1, 1, 40);
    EXPECT_THAT(messages(log, "ERROR"), ElementsAre("D3D11 屏幕捕获 API 初始化失败", hint));
    EXPECT_THAT(messages(log, "INFO"),
                ElementsAre("显示模式: 1920x1080@60Hz", "切换到 GDI BitBlt 屏幕捕获模式",
                            "GDI BitBlt 屏幕捕获初始化成功，分辨率: 1920x1080", "停止屏幕捕获"));
    EXPECT_EQ(state().colors, std::vector<Rgb>{(Rgb{0, 200, 0})});
    EXPECT_FALSE(state().worker_alive);
  }
}

TEST_F(CaptureLoop, AModeChangeReinitialisesAndTheNextFrameHasTheNewSize) {
  // start-up log, last_mode, pass 1, pass 1's frame size, pass 2's check.
  script->modes = {HD60, HD60, HD60, HD60, QHD144};
  // Pass 1 uses the first; pass 2 sees the new mode and re-initialises without acquiring; pass 3
  // uses the second, and pass 4 stops the capture. That makes three pauses for four passes.
  script->acquisitions = {GrabStatus{}, GrabStatus{}};
  test::LogCapture log;
  run(1, 1);
  EXPECT_THAT(messages(log, "WARN"),
              ElementsAre("检测到显示模式变化: 1920x1080@60Hz -> 2560x1440@144Hz，重新初始化 D3D11"));
  EXPECT_THAT(messages(log, "INFO"), Contains("D3D11 重新初始化成功"));
  EXPECT_EQ(count(script->calls, "create"), 2);
  EXPECT_EQ(state().colors, std::vector<Rgb>{colour_for(2560)});
  // The re-initialising pass does not pause.
  EXPECT_THAT(clock.taken(), ElementsAre(50, 50, 50));
}

TEST_F(CaptureLoop, ARefreshChangeAloneReinitialisesButAMissingModeNever) {
  // Start-up log, last mode, then pass 1, which differs from it only in the refresh rate.
  script->modes = {HD60, HD60, HD144};
  script->acquisitions = {GrabStatus{}};
  test::LogCapture log;
  run(1, 1);
  EXPECT_THAT(messages(log, "WARN"),
              ElementsAre("检测到显示模式变化: 1920x1080@60Hz -> 1920x1080@144Hz，重新初始化 D3D11"));
  EXPECT_EQ(count(script->calls, "create"), 2);

  // A failed query: no change in that pass nor in the next, whose last
  // mode is none.
  SetUp();
  // The third answer is pass 1's check and the fourth its frame size. Pass 2 reads 2560x1440 but
  // has no last mode to compare with, so the worker takes the new size without a second creation.
  script->modes = {HD60, HD60, std::nullopt, QHD144, QHD144, QHD144};
  script->acquisitions = {GrabStatus{}, GrabStatus{}};
  test::LogCapture quiet;
  run(1, 1);
  EXPECT_THAT(messages(quiet, "WARN"), IsEmpty());
  EXPECT_EQ(count(script->calls, "create"), 1);
}

TEST_F(CaptureLoop, AFailedReinitialisationAfterAModeChangeCopiesInstead) {
  script->modes = {HD60, HD60, QHD144};
  script->creations = {GrabStatus{}, err(K::Unsupported, "gone")};
  script->copies = {true};
  test::LogCapture log;
  run(1, 1);
  EXPECT_THAT(messages(log, "ERROR"), ElementsAre("显示模式变化后重新初始化 D3D11 失败: gone，切换到 GDI"));
  EXPECT_THAT(messages(log, "INFO"), Contains("D3D11 捕获失败，切换到 GDI BitBlt 屏幕捕获模式"));
  EXPECT_EQ(count(script->calls, "begin_copy"), 1);
}

TEST_F(CaptureLoop, ThreeFailedPassesInARowSwitchToCopies) {
  struct Case {
    const char* name;
    std::vector<GrabStatus> acquisitions;
    std::vector<GrabStatus> reads;
    std::vector<std::string> warns;
    std::vector<std::string> errors;
  };
  // One count covers failed acquisitions and failed reads. Only the first failure of a run warns,
  // and the ERROR names the step that failed last. In the mix, a1, r1 and r2 make three, so a good
  // acquisition alone does not reset the count; neither does a time-out.
  const std::vector<Case> cases = {
      {"acquisitions",
       {err(K::Other, "a1"), err(K::Other, "a2"), err(K::Other, "a3")},
       {},
       {"获取屏幕帧失败: a1"},
       {"D3D11 获取屏幕帧连续失败 3 次，切换到 GDI"}},
      {"reads",
       {GrabStatus{}, GrabStatus{}, GrabStatus{}},
       {err(K::Other, "r1"), err(K::Other, "r2"), err(K::Other, "r3")},
       {"读取纹理数据失败: r1"},
       {"D3D11 纹理读取连续失败 3 次，切换到 GDI"}},
      {"a mix",
       {err(K::Other, "a1"), GrabStatus{}, GrabStatus{}},
       {err(K::Other, "r1"), err(K::Other, "r2")},
       {"获取屏幕帧失败: a1"},
       {"D3D11 纹理读取连续失败 3 次，切换到 GDI"}},
      // Time-outs never count.
      {"time-outs between",
       {err(K::Other, "a1"), err(K::WaitTimeout), err(K::WaitTimeout), err(K::Other, "a2"),
        err(K::WaitTimeout), err(K::Other, "a3")},
       {},
       {"获取屏幕帧失败: a1"},
       {"D3D11 获取屏幕帧连续失败 3 次，切换到 GDI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // No copies are scripted, so the first copy ends the run, with a single pause.
    script->acquisitions.assign(c.acquisitions.begin(), c.acquisitions.end());
    script->reads.assign(c.reads.begin(), c.reads.end());
    test::LogCapture log;
    run(1, 1);
    EXPECT_EQ(messages(log, "WARN"), c.warns);
    EXPECT_EQ(messages(log, "ERROR"), c.errors);
    EXPECT_THAT(messages(log, "INFO"), Contains("D3D11 捕获失败，切换到 GDI BitBlt 屏幕捕获模式"));
    EXPECT_EQ(count(script->calls, "begin_copy"), 1);
    // Failed passes run back to back: the one pause is the copy road's.
    EXPECT_THAT(clock.taken(), ElementsAre(50));
  }
}

TEST_F(CaptureLoop, ASuccessfulReadResetsTheCount) {
  // In the first run the good frame sets the count back, so the failure after it is number 1 and
  // not 3. In the second, two failures and a time-out stay at 2.
  const std::vector<std::vector<GrabStatus>> runs = {
      {err(K::Other, "1"), err(K::Other, "2"), GrabStatus{}, err(K::Other, "3")},
      {err(K::Other, "1"), err(K::WaitTimeout), err(K::Other, "2")},
  };
  for (const auto& acquisitions : runs) {
    SetUp();
    script->acquisitions.assign(acquisitions.begin(), acquisitions.end());
    test::LogCapture log;
    run(1, 1);
    EXPECT_THAT(messages(log, "ERROR"), IsEmpty());
    EXPECT_EQ(count(script->calls, "begin_copy"), 0);
    EXPECT_FALSE(state().worker_alive);
  }
}

TEST_F(CaptureLoop, LostAccessReinitialisesOrCopiesAtOnce) {
  // The lost access is warned about once, then a second creation restores the road and the next
  // frame is read from it.
  script->acquisitions = {err(K::AccessLost, "lost"), GrabStatus{}};
  test::LogCapture log;
  run(1, 1);
  EXPECT_THAT(messages(log, "WARN"), ElementsAre("获取屏幕帧失败: lost"));
  EXPECT_THAT(messages(log, "INFO"), Contains("D3D11 重新初始化成功"));
  EXPECT_EQ(count(script->calls, "create"), 2);
  EXPECT_EQ(count(script->calls, "begin_copy"), 0);

  // A failed re-initialisation switches on the first failure.
  SetUp();
  script->acquisitions = {err(K::AccessLost, "lost")};
  // Success at start-up, failure on the retry: one lost access is then enough, with no count to
  // three.
  script->creations = {GrabStatus{}, err(K::Other)};
  script->copies = {true};
  test::LogCapture failing;
  run(1, 1);
  EXPECT_THAT(messages(failing, "ERROR"), ElementsAre("D3D11 重新初始化失败，切换到 GDI"));
  EXPECT_THAT(messages(failing, "INFO"), Contains("D3D11 捕获失败，切换到 GDI BitBlt 屏幕捕获模式"));
  EXPECT_EQ(count(script->calls, "begin_copy"), 1);
}

TEST_F(CaptureLoop, InvalidArgumentsReinitialiseOnlyOnTheFirstFailure) {
  // First failure of the kind: re-initialise; the hint tells whether the mode moved.
  struct Case {
    std::deque<std::optional<DisplayMode>> modes;
    const char* warn;
  };
  // The fourth answer is taken after the failure and compared with the last mode: HD60 again gives
  // the first warning, QHD144 the second. No mode-change warning may follow in the next pass, so
  // the worker has to take over the new mode.
  const Case cases[] = {
      {{HD60, HD60, HD60, HD60}, "纹理创建失败（参数错误），尝试重新初始化"},
      {{HD60, HD60, HD60, QHD144, QHD144}, "显示模式已变化，尝试重新初始化 D3D11"},
  };
  for (const Case& c : cases) {
    SetUp();
    script->modes = c.modes;
    script->acquisitions = {err(K::InvalidArg, "bad")};
    test::LogCapture log;
    run(1, 1);
    EXPECT_THAT(messages(log, "WARN"), ElementsAre("获取屏幕帧失败: bad", c.warn));
    EXPECT_THAT(messages(log, "INFO"), Contains("D3D11 重新初始化成功"));
    EXPECT_EQ(count(script->calls, "create"), 2);
  }

  // Later in a run of failures it counts like any other.
  SetUp();
  // The third failure would be a reason to re-initialise had it come first. Here the count is
  // already at 2, so the worker switches to copies, and the start-up creation remains the only
  // one.
  script->acquisitions = {err(K::Other, "a"), err(K::Other, "b"), err(K::TextureCreate, "c")};
  script->copies = {true};
  test::LogCapture log;
  run(1, 1);
  EXPECT_EQ(count(script->calls, "create"), 1);
  EXPECT_THAT(messages(log, "ERROR"), ElementsAre("D3D11 获取屏幕帧连续失败 3 次，切换到 GDI"));

  // A failed re-initialisation switches at once.
  SetUp();
  script->acquisitions = {err(K::TextureCreate, "c")};
  script->creations = {GrabStatus{}, err(K::Other)};
  script->copies = {true};
  test::LogCapture failing;
  run(1, 1);
  EXPECT_THAT(messages(failing, "ERROR"), ElementsAre("D3D11 重新初始化失败，切换到 GDI"));
  EXPECT_EQ(count(script->calls, "begin_copy"), 1);
}

TEST_F(CaptureLoop, CopyRoadPausesAfterFailuresAndSkipsShortReads) {
  script->creations = {err(K::Unsupported)};
  // Three scripted passes and the one that stops the capture make four pauses of 30.
  script->copies = {false, true, false};
  test::LogCapture log;
  run(1, 1, 30);
  EXPECT_THAT(messages(log, "WARN"), ElementsAre("BitBlt 捕获失败", "BitBlt 捕获失败"));
  // Every pass pauses, the failed ones too.
  EXPECT_THAT(clock.taken(), ElementsAre(30, 30, 30, 30));
  EXPECT_EQ(state().colors, std::vector<Rgb>{(Rgb{0, 200, 0})});
  EXPECT_FALSE(state().worker_alive);
  EXPECT_EQ(count(script->calls, "end_copy"), 1);

  // A copy that delivers fewer lines than the screen's height is skipped.
  SetUp();
  script->creations = {err(K::Unsupported)};
  script->copies = {true, true};
  // One line short of 1080. The buffer is filled all the same, so an empty grid shows that the
  // worker goes by the count.
  script->copy_lines = 1079;
  run(1, 1);
  EXPECT_TRUE(state().colors.empty());
}

TEST_F(CaptureLoop, CopyRoadSetUpFailuresEndTheWorker) {
  struct Case {
    ScreenSize size;
    std::optional<CopySetupStep> step;
    const char* error;
  };
  // A width of 0 has its own message and needs no failing step; the other rows fail inside
  // begin_copy.
  const Case cases[] = {
      {{0, 1080}, std::nullopt, "无法获取屏幕尺寸，GDI 捕获失败"},
      {{1920, 1080}, CopySetupStep::ScreenDc, "无法获取屏幕 DC，GDI 捕获失败"},
      {{1920, 1080}, CopySetupStep::CompatibleDc, "无法创建兼容 DC，GDI 捕获失败"},
      {{1920, 1080}, CopySetupStep::Bitmap, "无法创建位图，GDI 捕获失败"},
  };
  for (const Case& c : cases) {
    SetUp();
    script->creations = {err(K::Unsupported)};
    script->copy_size = c.size;
    script->copy_setup_failure = c.step;
    test::LogCapture log;
    run(1, 1);
    EXPECT_EQ(messages(log, "ERROR").back(), c.error);
    EXPECT_EQ(Json(*get_capture_status()).dump(), "[true,false,null]");
    EXPECT_EQ(count(script->calls, "copy"), 0);
  }
}

TEST_F(CaptureLoop, AWorkerThatThrowsStillClearsItsFlag) {
  // The exception leaves open_adapter inside the worker. If worker_alive stayed set, later starts
  // would count on a worker that is gone.
  script->throw_on_open = true;
  test::LogCapture log;
  run();
  EXPECT_FALSE(state().worker_alive);
  EXPECT_THAT(messages(log, "ERROR"), ElementsAre("屏幕捕获线程异常结束: scripted failure"));
}

// Pauses block until the test lets the worker go on, so a real worker
// thread can be stepped pass by pass.
class StepClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Announced before the wait, so a test blocked in step or wait_for_pause wakes once the worker
    // is in its pause.
    ++waiting_;
    changed_.notify_all();
    // A permit is used up by one pause; open_ lets later pauses through without any.
    changed_.wait(lock, [&] { return permits_ > 0 || open_; });
    if (permits_ > 0) --permits_;
    --waiting_;
    ++passed_;
  }
  // Waits until the worker is in a pause, then lets it through once.
  void step() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
    // Giving the permit alone would not do: when step returns, the worker has left the old pause,
    // so a wait_for_pause after it can only be met by the next one, and the pass between is
    // complete.
    const int target = passed_ + 1;
    ++permits_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return passed_ >= target; });
  }
  // A worker in its pause has published its pass, so the grid can be compared without a race.
  void wait_for_pause() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  // Lets the worker run to its end once the test no longer steps it.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0, permits_ = 0, passed_ = 0;
  bool open_ = false;
};

TEST_F(CaptureLoop, OneWorkerThreadTakesLiveSettingsAndEndsAfterAStop) {
  StepClock steps;
  set_capture_clock(&steps);
  // Far more frames than the test steps through, so the script does not stop the capture first.
  script->acquisitions.assign(1000, GrabStatus{});
  ASSERT_TRUE(start_screen_capture_full(3, 3, 60));
  steps.wait_for_pause();
  EXPECT_EQ(state().colors, std::vector<Rgb>(9, colour_for(1920)));
  EXPECT_FALSE(state().border_only);

  // A preview start while the worker lives: no second worker; the next pass
  // samples only the border cells.
  ASSERT_TRUE(start_screen_capture_preview(3, 3, 120));
  steps.step();
  steps.wait_for_pause();
  const Rgb c = colour_for(1920);
  // Cell 4 is the centre of the 3x3 grid. It was red after the full pass and is black now, so the
  // preview pass wrote the grid afresh.
  EXPECT_EQ(state().colors, (std::vector<Rgb>{c, c, c, c, BLACK, c, c, c, c}));
  EXPECT_EQ(count(script->calls, "adapter"), 1);

  ASSERT_TRUE(stop_screen_capture_preview());
  // The worker is held in its pause and has not seen the stop, so it still counts as alive.
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,true,null]");
  steps.open();
  for (int i = 0; i < 500 && state().worker_alive; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Json(*get_capture_status()).dump(), "[false,false,null]");
  EXPECT_EQ(count(script->calls, "adapter"), 1);
  // The clock is local to this test and must be detached before it goes.
  set_capture_clock(nullptr);
}

// A road that asks the person (the screen-cast portal) ends the worker on a
// refusal, a missing service, an ended stream or a stop during the question:
// one line at the kind's level, wherever it comes, never the copy road and
// never another creation (which would ask again).
TEST_F(CaptureLoop, ErrorsOfAnAskingRoadEndTheWorkerWithOneLine) {
  struct Kind {
    K kind;
    const char* level;
  };
  const Kind kinds[] = {
      {K::Declined, "WARN"}, {K::Unavailable, "ERROR"}, {K::Ended, "WARN"}, {K::Interrupted, "INFO"}};
  enum class Where { Creation, Acquisition, Read, ModeChange, LostAccess };
  for (const Kind& k : kinds) {
    for (Where where :
         {Where::Creation, Where::Acquisition, Where::Read, Where::ModeChange, Where::LostAccess}) {
      SCOPED_TRACE(testing::Message() << k.level << " at " << static_cast<int>(where));
      SetUp();
      script->acquisitions = {GrabStatus{}, GrabStatus{}};
      // The number of create calls to expect, the failed one included.
      int creations = 1;
      switch (where) {
        case Where::Creation:
          script->creations = {err(k.kind, "road text")};
          break;
        case Where::Acquisition:
          // One good frame comes first, so the error meets a worker that is already sampling.
          script->acquisitions = {GrabStatus{}, err(k.kind, "road text"), GrabStatus{}};
          break;
        case Where::Read:
          script->reads = {GrabStatus{}, err(k.kind, "road text")};
          break;
        case Where::ModeChange:
          // As in the mode-change test, pass 2 sees the new mode; here the second creation fails.
          script->modes = {HD60, HD60, HD60, HD60, QHD144};
          script->creations = {GrabStatus{}, err(k.kind, "road text")};
          creations = 2;
          break;
        case Where::LostAccess:
          script->acquisitions = {err(K::AccessLost, "lost"), GrabStatus{}};
          script->creations = {GrabStatus{}, err(k.kind, "road text")};
          creations = 2;
          break;
      }
      test::LogCapture log;
      run(1, 1);
      EXPECT_THAT(messages(log, k.level), Contains("road text"));
      std::size_t lines = 0;
      for (const char* level : {"WARN", "ERROR", "INFO"})
        for (const auto& m : messages(log, level)) lines += m == "road text";
      EXPECT_EQ(lines, 1u);
      EXPECT_THAT(messages(log, "ERROR"), Not(Contains(testing::HasSubstr("GDI"))));
      EXPECT_THAT(messages(log, "INFO"), Not(Contains(testing::HasSubstr("GDI"))));
      EXPECT_EQ(count(script->calls, "begin_copy"), 0);
      EXPECT_EQ(count(script->calls, "create"), creations);
      EXPECT_FALSE(state().worker_alive);
      // The worker ended on its own: the capture is still wanted.
      EXPECT_TRUE(state().running);
    }
  }
}

}  // namespace
}  // namespace zl
