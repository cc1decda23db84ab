// Send sessions end to end over the simulated bus: the commands, the
// converter and the sender run as in production, and the tests look at what
// the simulated screen received.
#include "tft/tft_sender.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/logger.h"
#include "devices/winusb.h"
#include "fakes/fake_app.h"
#include "fakes/fake_usb.h"
#include "fakes/log_capture.h"
#include "platform/usb/sim_usb_backend.h"
#include "system/app_config.h"
#include "system/install_paths.h"
#include "system/process_priority.h"
#include "tft/tft_image.h"
#include "tft/tft_test_support.h"

namespace zl {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The last segment matches the serial number that SetUp gives the simulated device.
constexpr const char* KEY = "USB\\VID_33C3&PID_3064\\TFT0001";

// Stands in for the process priority. It remembers every class that was set, in order, and reads
// back the latest one, so a test can check both the final class and how often it was changed. The
// mutex lets session threads and the test use it at once.
class FakePriorityBackend : public PriorityBackend {
 public:
  int set_priority_class(std::uint32_t priority_class) override {
    std::lock_guard<std::mutex> lock(mutex);
    history.push_back(priority_class);
    current = priority_class;
    return 0;
  }
  std::uint32_t get_priority_class() override {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  // Returns a copy made under the lock, so a comparison is not disturbed by a later call.
  std::vector<std::uint32_t> sets() {
    std::lock_guard<std::mutex> lock(mutex);
    return history;
  }
  std::mutex mutex;
  std::uint32_t current = NORMAL_PRIORITY_CLASS;
  std::vector<std::uint32_t> history;
};

// Real time, ten times faster: each pause sleeps a tenth and is recorded.
class FastClock final : public Clock {
 public:
  // The skew is the part of past pauses that was not really slept. Adding it makes session time
  // look as if each pause had run in full.
  std::chrono::steady_clock::time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::steady_clock::now() + skew_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  // A pause of 300 ms sleeps 30 ms and adds 270 ms to the skew, so now() moves by about 300 ms.
  // Taking d - d / 10 instead of nine tenths keeps the two parts adding up to d exactly after
  // integer rounding. The sleep happens before the lock is taken, otherwise now() and count()
  // would block for its whole length.
  void sleep_for(std::chrono::nanoseconds d) override {
    std::this_thread::sleep_for(d / 10);
    std::lock_guard<std::mutex> lock(mutex_);
    skew_ += d - d / 10;
    // Pauses are kept in whole milliseconds, rounded down, and count() looks for an exact match.
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  int count(long ms) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(std::count(sleeps_.begin(), sleeps_.end(), ms));
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds skew_{0};
  std::vector<long> sleeps_;
};

// Polls by the real steady clock, never by a session clock, so the limit also runs out while a
// stepped clock stands still. The predicate may be called many times and may store what it saw. It
// gets one last call after the deadline, so a result that arrives during the final sleep still
// counts.
template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Gives each test its own install directory, simulated bus with one screen, fake app and clocks.
// The code under test reaches them through process-wide settings, so SetUp installs them all and
// TearDown has to undo them before the next test.
class TftSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zl_tft_XXXXXX";
    // mkdtemp writes the final name into the buffer, so the pattern has to be a writable array and
    // not a pointer to a literal.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    set_install_dir_override(root_);
    set_priority_backend(priority_);
    reset_tft_sender_for_test();
    reset_winusb_for_test();
    set_usb_backend(bus_);
    // Recovery pauses are recorded, not slept.
    set_winusb_clock(&winusb_clock_, std::chrono::hours(1));
    // The sender gets a plain pointer to a member of this fixture, so no session thread may still
    // use it once the fixture is destroyed. A test that wants the stepped clock sets it before its
    // first start.
    set_tft_clock(&clock_);
    set_event_app_handle(app_);
    SimUsbDeviceSpec spec;
    spec.serial_number = "TFT0001";
    device_ = bus_->add_device(spec);
  }
  void TearDown() override {
    stepped_.release();  // lets the session threads run to their stop
    // The sender is reset first, while the bus, the clocks and the priority backend it works with
    // are still in place.
    reset_tft_sender_for_test();
    reset_winusb_for_test();
    set_usb_backend(nullptr);
    set_priority_backend(nullptr);
    set_install_dir_override(std::nullopt);
    // With an error code, a directory that can't be removed does not throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  Status start(std::string serial, std::optional<std::uint32_t> w, std::optional<std::uint32_t> h,
               std::optional<std::uint32_t> format, std::optional<bool> bgr = std::nullopt) {
    return tft_start_viewport_send(app_, serial, std::nullopt, w, h, format, bgr);
  }
  // Waits for the newest frame to have this type and size. Older frames are not searched. The
  // optional length tells apart payloads whose size matters, for example 128 bytes for 8 x 8
  // pixels of two bytes.
  std::optional<SimFrame> frame_with(std::uint32_t type, std::uint32_t w, std::uint32_t h,
                                     std::optional<std::size_t> length = std::nullopt) {
    std::optional<SimFrame> got;
    wait_for([&] {
      got = device_->last_frame();
      return got && got->type == type && got->width == w && got->height == h &&
             (!length || got->payload.size() == *length);
    });
    return got;
  }
  // Counts the events and also checks that each carries the device key. Used inside wait_for, the
  // key check runs again on every poll.
  int io_error_events() {
    int n = 0;
    for (auto& [name, payload] : app_->events())
      if (name == "winusb-io-error") {
        EXPECT_EQ(payload, Json(KEY));
        ++n;
      }
    return n;
  }
  // Copies the shared pointer while the table is locked, so the state stays alive after the lock
  // is gone even if the session is removed. An unknown key and a table that can't be locked both
  // give null.
  std::shared_ptr<NativeMp4State> native_of(const std::string& key) {
    return SEND_SESSIONS()
        .with([&](std::map<std::string, TftSendSession>& s) {
          return s.count(key) ? s.at(key).native : nullptr;
        })
        .value_or(nullptr);
  }
  // Takes the config pointer out under the table's lock and reads the input only after that lock
  // is released. An empty result means no session for the key or an unreadable input, which is how
  // the tests check that a session is gone.
  std::optional<ViewportInput> input_of(const std::string& key) {
    auto config = SEND_SESSIONS()
                      .with([&](std::map<std::string, TftSendSession>& s) {
                        return s.count(key) ? s.at(key).config : nullptr;
                      })
                      .value_or(nullptr);
    if (!config) return std::nullopt;
    auto in = read_viewport_input(*config);
    return in ? std::optional(*in) : std::nullopt;
  }

  std::filesystem::path root_;
  std::shared_ptr<FakePriorityBackend> priority_ = std::make_shared<FakePriorityBackend>();
  std::shared_ptr<SimUsbBackend> bus_ = std::make_shared<SimUsbBackend>();
  std::shared_ptr<SimUsbDevice> device_;
  std::shared_ptr<test::FakeApp> app_ = std::make_shared<test::FakeApp>();
  test::RecordingClock winusb_clock_;
  FastClock clock_;
  test::SteppedClock stepped_;
  test::LogCapture logs_;
};

// ---- wire format ----

TEST(TftWireFormat, HeaderAndWriteLimits) {
  // The header is 32 bytes with little-endian fields: 480 is 0x01E0 and goes out as E0 01 00 00,
  // and 460,800 is 0x00070800 and goes out as 00 08 07 00. Format 0 is written as 1, the type that
  // the simulated screen reports for RGB565 frames. The sequence number 7 follows the length, and
  // eight zero bytes fill the rest.
  const auto h = tft_frame_header(0, 480, 480, 460'800, 7);
  EXPECT_THAT(h, ElementsAre(0xEE, 0xFF, 0xC0, 0xA1, 1, 0, 0, 0, 0xE0, 1, 0, 0, 0xE0, 1, 0, 0, 0x00, 0x08,
                             0x07, 0x00, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0));
  // The limit is the largest payload plus the 32 header bytes: 480 * 480 * 2 + 32 = 460,832, and
  // for three bytes a pixel 320 * 240 * 3 + 32 = 230,432. The JPEG format gets 0x40000 + 32 here.
  // A product too large for 64 bits stops at the maximum instead of wrapping to a small limit.
  EXPECT_EQ(frame_write_limit(0, 480, 480), 460'832u);
  EXPECT_EQ(frame_write_limit(1, 320, 240), 230'432u);
  EXPECT_EQ(frame_write_limit(2, 480, 480), 0x40020u);
  EXPECT_EQ(frame_write_limit(1, 0xFFFFFFFF, 0xFFFFFFFF), UINT64_MAX);
}

// A missing side becomes 480, a zero side becomes 1, and an unknown format such as 4 becomes
// RGB565. A size that is too large is not clamped: both sides fall back to 480.
TEST(TftSessions, RequestDefaultsAndLimits) {
  struct Case {
    std::optional<std::uint32_t> w, h, format;
    std::uint32_t want_w, want_h;
    TftPixelFormat want_format;
  };
  const auto R565 = TftPixelFormat::Rgb565, R888 = TftPixelFormat::Rgb888, JPG = TftPixelFormat::Jpeg;
  // Both raw formats end at the same byte count: 960 * 960 * 2 and 800 * 768 * 3 are each
  // 1,843,200, and one more column is refused. JPEG is limited by side instead, since 2049 x 1
  // fails while 2048 x 2048 passes. The last row guards the multiplication: in 32 bits, 0xFFFFFFFF
  // squared would wrap to 1 and pass.
  const std::vector<Case> cases = {
      {{}, {}, {}, 480, 480, R565},  {0, 0, 0, 1, 1, R565},
      {10, 20, 4, 10, 20, R565},     {10, 20, 2, 10, 20, R888},
      {10, 20, 3, 10, 20, JPG},      {960, 960, 1, 960, 960, R565},
      {961, 960, 1, 480, 480, R565}, {800, 768, 2, 800, 768, R888},
      {801, 768, 2, 480, 480, R888}, {2048, 2048, 3, 2048, 2048, JPG},
      {2049, 1, 3, 480, 480, JPG},   {0xFFFFFFFF, 0xFFFFFFFF, 1, 480, 480, R565},
  };
  for (const auto& c : cases) {
    auto r = normalize_viewport_request(c.w, c.h, c.format, std::nullopt);
    EXPECT_EQ(r.width, c.want_w);
    EXPECT_EQ(r.height, c.want_h);
    EXPECT_EQ(r.format, c.want_format);
    EXPECT_FALSE(r.rgb888_bgr);
  }
  // The byte order is kept as asked even when the format falls back to RGB565.
  EXPECT_TRUE(normalize_viewport_request({}, {}, {}, true).rgb888_bgr);
}

TEST(TftSessions, OverlayFileName) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // The name holds the time in nanoseconds, XORed with the second argument shifted left by 32
  // bits. 1.7e18 is 0x17979cfe362a0000, and 0x9cfe ^ 0x1234 gives the 8eca in the middle.
  EXPECT_EQ(overlay_file_name(t, 0x1234), "vrdk_tft_wid_17978eca362a0000.raw");
  // A time before the epoch counts as zero, so the name never shows a negative number.
  EXPECT_EQ(overlay_file_name(std::chrono::system_clock::time_point(std::chrono::seconds(-5)), 0),
            "vrdk_tft_wid_0.raw");
}

// ---- what the screen shows ----

TEST_F(TftSessionTest, JpegPostIsStretchedOntoAnRgb565Screen) {
  // The blanks around the key are trimmed, so the post below finds this session by the bare key.
  ASSERT_TRUE(start(" " + std::string(KEY) + " ", 480, 480, 1));
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, test::gradient_jpeg(640, 480)));
  auto frame = frame_with(1, 480, 480);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->payload.size(), 460'800u);
  // JPEG coding, scaling and the reduction to 16 bits all lose a little, so the pixels are
  // compared with a tolerance and not byte for byte.
  auto d = test::distance_from_gradient(frame->payload, 480, 480, 2);
  EXPECT_LT(d.mean, 3.0);
  EXPECT_LT(d.max, 24);
}

TEST_F(TftSessionTest, JpegPostOntoRgb888ScreensInBothByteOrders) {
  for (bool bgr : {false, true}) {
    ASSERT_TRUE(start(KEY, 320, 240, 2, bgr));
    ASSERT_TRUE(tft_set_viewport_jpeg(KEY, test::gradient_jpeg(200, 300)));
    // The reconfigured session shows the next post; wait for this one.
    std::optional<SimFrame> frame;
    // The frame header doesn't tell the byte order, and in the second pass the last frame of the
    // first has the same type and size. Only comparing the pixels shows that the new order has
    // arrived.
    ASSERT_TRUE(wait_for([&] {
      frame = device_->last_frame();
      if (!frame || frame->type != 2 || frame->payload.size() != 230'400) return false;
      return test::distance_from_gradient(frame->payload, 320, 240, 3, bgr).mean < 3.0;
    })) << "bgr="
        << bgr;
    auto d = test::distance_from_gradient(frame->payload, 320, 240, 3, bgr);
    EXPECT_LT(d.max, 24);
    // Ends the session so that the next pass starts a new one.
    ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  }
}

TEST_F(TftSessionTest, JpegSessionSendsThePostUnchangedAndRefusesBadOnes) {
  ASSERT_TRUE(start(KEY, 640, 480, 3));
  const Bytes jpeg = test::gradient_jpeg(640, 480);
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, jpeg));
  auto frame = frame_with(3, 640, 480);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, jpeg);

  // No end marker: reported with the validator's text, never written.
  Bytes cut(jpeg.begin(), jpeg.end() - 2);
  // The post itself succeeds because the bytes are checked later, on a session thread. The refusal
  // is therefore visible only in the log.
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, cut));
  ASSERT_TRUE(wait_for([&] { return logs_.has("JPEG 缺少 EOI"); }));
  EXPECT_TRUE(logs_.has("TFT 后台下发失败 serial=" + std::string(KEY) + ": JPEG 缺少 EOI"));
  // The valid picture may have been repeated any number of times by now, so every frame is checked
  // against its hash rather than counting frames.
  for (const auto& f : device_->frames()) EXPECT_EQ(f.payload_hash, sim_fnv1a(jpeg));

  // A raw post into a JPEG session.
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(640 * 480 * 2, 1)));
  EXPECT_TRUE(wait_for([&] { return logs_.has("MJPEG 会话不接受 RGB565 直传"); }));
}

TEST_F(TftSessionTest, RawPostsSendExactlyOneFrame) {
  ASSERT_TRUE(start(KEY, 480, 480, 1));
  // One byte short of 480 * 480 * 2. The post is accepted, the session refuses it, and nothing
  // reaches the screen.
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(460'799, 5)));
  ASSERT_TRUE(wait_for([&] { return logs_.has("RGB565 直传缓冲不足: 460799 < 460800"); }));
  EXPECT_FALSE(device_->last_frame());

  // Longer than a frame: the frame's bytes go out, the header stays true.
  Bytes longer(500'000, 9);
  // A different first byte shows that the payload starts at the beginning of the buffer; with
  // equal bytes throughout, a shifted copy would look the same.
  longer[0] = 1;
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, longer));
  auto frame = frame_with(1, 480, 480);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->payload, Bytes(longer.begin(), longer.begin() + 460'800));
  EXPECT_EQ(device_->malformed_transfers(), 0);

  // RGB888 raw posts are not swapped.
  ASSERT_TRUE(start(KEY, 2, 1, 2, true));
  // The session was started with the BGR flag, yet the six bytes of these two pixels arrive in the
  // order they were posted.
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes{1, 2, 3, 4, 5, 6}));
  frame = frame_with(2, 2, 1);
  ASSERT_TRUE(frame);
  EXPECT_THAT(frame->payload, ElementsAre(1, 2, 3, 4, 5, 6));
}

// ---- pacing ----

TEST_F(TftSessionTest, UnchangedFrameIsResentWithConsecutiveSequenceNumbers) {
  // The session clock moves 1 ms at a time, once the sender and the
  // converter both wait on it: each write lands at an exact session time.
  test::SteppedClock& clock = stepped_;
  set_tft_clock(&clock);
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(128, 3)));
  // The post is written at once, with no move of the clock.
  ASSERT_TRUE(wait_for([&] { return device_->frames_received() == 1; }));
  std::vector<test::SteppedClock::TimePoint> writes{clock.now()};
  // Four writes need about 301 steps of 1 ms. The bound of 1000 ends the loop if repeats stop
  // coming.
  for (int step = 0; step < 1000 && writes.size() < 4; ++step) {
    // Once both threads are paused no write is under way, so new frames can be stamped with the
    // current session time before it moves.
    ASSERT_TRUE(clock.wait_for_pauses(2)) << "step " << step;
    while (writes.size() < device_->frames_received()) writes.push_back(clock.now());
    clock.advance(1ms);
  }
  ASSERT_EQ(writes.size(), 4u);
  // The first repeat once more than 100 ms passed (the first 1 ms step past
  // it), the next ones 100 ms after it was due.
  EXPECT_EQ(writes[1] - writes[0], 101ms);
  // Repeats are due at 100, 200 and 300 ms after the first write and land at 101, 201 and 301.
  // Counting from the actual write instead would add 1 ms of drift to each one.
  for (std::size_t i = 2; i < writes.size(); ++i) EXPECT_EQ(writes[i] - writes[i - 1], 100ms) << i;
  // Sequence numbers start at 1, and a repeat takes a new number although its bytes are the same.
  auto frames = device_->frames();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].payload_hash, frames[0].payload_hash);
  }
}

TEST(TftSessions, KeepAlivePaceStaysWithinWhatScreensTake) {
  // The pace is held between 10 and 100 ms, and no pace means 100. The largest value checks that
  // the conversion to a signed duration can't turn it negative.
  const std::vector<std::pair<std::optional<std::uint64_t>, long>> cases = {
      {std::nullopt, 100}, {0, 10}, {5, 10}, {33, 33}, {100, 100}, {101, 100}, {UINT64_MAX, 100}};
  for (const auto& [asked, want] : cases)
    EXPECT_EQ(keep_alive_pace(asked).count(), want) << (asked ? std::to_string(*asked) : "none");
}

TEST_F(TftSessionTest, AStillFrameIsRepeatedAtThePacePostedWithItAndNothingWakesBetween) {
  test::SteppedClock& clock = stepped_;
  set_tft_clock(&clock);
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  // Each write is stamped with the session time it landed at; the clock
  // moves 1 ms at a time once the sender and the converter both wait.
  std::vector<test::SteppedClock::TimePoint> writes;
  // Advances session time until the given total of writes has been stamped. The clock is not moved
  // after the last one, so it still shows that write's time when the next step of the test begins.
  const auto follow = [&](std::size_t count) {
    for (int step = 0; step < 1000 && writes.size() < count; ++step) {
      ASSERT_TRUE(clock.wait_for_pauses(2)) << "step " << step;
      while (writes.size() < device_->frames_received()) writes.push_back(clock.now());
      if (writes.size() < count) clock.advance(1ms);
    }
    ASSERT_EQ(writes.size(), count);
  };
  // A post is taken and written at once, with no move of the clock.
  const Bytes jpeg = test::gradient_jpeg(8, 8);
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, jpeg, 33));
  ASSERT_TRUE(wait_for([&] { return device_->frames_received() == 1; }));
  writes.push_back(clock.now());
  follow(4);
  // The first repeat once more than 33 ms passed (the first 1 ms step past
  // it), the next ones 33 ms after it was due.
  EXPECT_EQ(writes[1] - writes[0], 34ms);
  for (std::size_t i = 2; i < 4; ++i) EXPECT_EQ(writes[i] - writes[i - 1], 33ms) << i;
  // Between two writes the sender sleeps until the next one is due (the
  // repeats stay on their 33 ms steps from the first write): one pause that
  // ends then, not a look every few milliseconds.
  ASSERT_TRUE(clock.wait_for_pauses(2, writes[0] + 4 * 33ms + 1ns)) << clock.waiting();

  // A post without a pace: written at once, then repeated every 100 ms as
  // before.
  const auto posted_at = clock.now();
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(128, 7)));
  ASSERT_TRUE(wait_for([&] { return device_->frames_received() == 5; }));
  writes.push_back(clock.now());
  EXPECT_EQ(writes.back(), posted_at);
  follow(7);
  // The new post restarts the schedule from its own write and drops the old 33 ms pace.
  EXPECT_EQ(writes[5] - writes[4], 101ms);
  EXPECT_EQ(writes[6] - writes[5], 100ms);

  // The repeats are the frame's own bytes, with the sequence going on.
  auto frames = device_->frames();
  ASSERT_EQ(frames.size(), 7u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i + 1);
    EXPECT_EQ(frames[i].payload_hash, frames[i < 4 ? 0 : 4].payload_hash) << i;
  }
  EXPECT_EQ(frames[4].payload_hash, sim_fnv1a(Bytes(128, 7)));
}

TEST_F(TftSessionTest, PostsWaitingBehindNativePlaybackAreCoalesced) {
  ASSERT_TRUE(start(KEY, 4, 4, 1));
  auto native = native_of(KEY);
  ASSERT_TRUE(native);
  // Setting the flag directly makes the session behave as during native playback, with no video
  // needed. Viewport posts are held back while it is set.
  native->active.store(true);
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(32, i)));
  // Every accepted post raises the generation by one, including those that are replaced before
  // they are sent.
  EXPECT_EQ(input_of(KEY)->input_generation, 5u);
  // Leaves time for a wrong write to show up before the screen is checked for silence.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(device_->frames().empty());
  ASSERT_TRUE(tft_stop_native_mp4_send(KEY));
  auto frame = frame_with(1, 4, 4);
  ASSERT_TRUE(frame);
  // Only the fifth post may appear, also in repeats: the four before it were overwritten while
  // waiting.
  for (const auto& f : device_->frames()) EXPECT_EQ(f.payload_hash, sim_fnv1a(Bytes(32, 5)));
}

TEST_F(TftSessionTest, SameJpegIsDecodedOnceAndAgainAfterAResize) {
  ASSERT_TRUE(start(KEY, 16, 16, 1));
  const Bytes jpeg = test::gradient_jpeg(32, 32);
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, jpeg));
  ASSERT_TRUE(frame_with(1, 16, 16));
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, jpeg));
  // Reconfigures the running session to a smaller size. The same JPEG bytes then have to be
  // converted again, since a result remembered by its bytes alone would still have the 512 bytes
  // of 16 x 16 pixels instead of 128.
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  ASSERT_TRUE(tft_set_viewport_jpeg(KEY, jpeg));
  auto frame = frame_with(1, 8, 8, 128);
  ASSERT_TRUE(frame);
  EXPECT_LT(test::distance_from_gradient(frame->payload, 8, 8, 2).mean, 8.0);
}

// ---- failures ----

TEST_F(TftSessionTest, OneIoErrorEventPerRunOfDeviceGoneFailures) {
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(128, 1)));
  ASSERT_TRUE(wait_for([&] { return !device_->frames().empty(); }));

  device_->unplug();
  // Waiting for four of the session's 300 ms pauses lets failures repeat before the counts are
  // checked, so a single event and log line show that later ones were kept quiet.
  ASSERT_TRUE(wait_for([&] { return clock_.count(300) >= 4; }));
  EXPECT_EQ(io_error_events(), 1);
  EXPECT_EQ(logs_.containing("TFT 后台下发失败 serial=").size(), 1u);

  // Back again: sending resumes by itself and a new run is reported anew.
  device_->replug();
  const auto before = device_->frames_received();
  // Two more frames prove that sending works again. That success ends the run of failures, which
  // is what allows the next unplug to be reported.
  ASSERT_TRUE(wait_for([&] { return device_->frames_received() > before + 1; }));
  device_->unplug();
  ASSERT_TRUE(wait_for([&] { return io_error_events() == 2; }));
  EXPECT_EQ(logs_.containing("TFT 后台下发失败 serial=").size(), 2u);
}

TEST_F(TftSessionTest, StopEndsTheSenderWhileAWriteIsInRecovery) {
  set_winusb_clock(nullptr);  // real recovery pauses: seconds without the stop flag
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, Bytes(128, 1)));
  ASSERT_TRUE(wait_for([&] { return !device_->frames().empty(); }));
  device_->unplug();
  // The real back-offs alone take about 9 s; a loaded or sanitized run more.
  ASSERT_TRUE(wait_for([&] { return io_error_events() == 1; }, 30s));
  ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  EXPECT_FALSE(input_of(KEY));
}

// ---- sessions and the process priority ----

TEST_F(TftSessionTest, KeysPriorityAndCounter) {
  EXPECT_EQ(start("  ", 1, 1, 1).error(), "设备 key 为空");
  // The interface suffix is not part of the session key, so this start and the next one, with
  // blanks around the key, share a session and the counter stays at 1.
  ASSERT_TRUE(start(std::string(KEY) + "&MI_00", 8, 8, 1));
  ASSERT_TRUE(start(" " + std::string(KEY) + "\t", 4, 2, 2, true));  // same session, reconfigured
  EXPECT_EQ(SESSION_COUNTER().with([](std::uint64_t& n) { return n; }).value(), 1u);
  auto in = input_of(KEY);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->width, 4u);
  EXPECT_EQ(in->format, TftPixelFormat::Rgb888);
  EXPECT_TRUE(in->rgb888_bgr);

  const std::string lower = "usb\\vid_33c3&pid_3064\\tft0001";
  ASSERT_TRUE(start(lower, 8, 8, 1));  // letter case makes another session
  EXPECT_EQ(SESSION_COUNTER().with([](std::uint64_t& n) { return n; }).value(), 2u);
  // Lifted once (configured high, no lift), re-applied at reconfiguration.
  const auto sets_after_starts = priority_->sets().size();

  // Posting without a session or with nothing changes nothing.
  ASSERT_TRUE(tft_set_viewport_jpeg("NOPE", Bytes{1}));
  ASSERT_TRUE(tft_set_viewport_rgb565(KEY, {}));
  ASSERT_TRUE(tft_set_viewport_rgb565("", Bytes{1}));
  // The post to an unknown key, the empty post and the post to an empty key all returned success,
  // but none of them touched this session's input.
  EXPECT_EQ(input_of(KEY)->input_generation, 0u);

  ASSERT_TRUE(tft_stop_viewport_send(app_, KEY));
  EXPECT_EQ(priority_->sets().size(), sets_after_starts);  // one session left
  ASSERT_TRUE(tft_stop_viewport_send(app_, lower));
  // The priority is set again only when the last session stops, once for the whole process.
  EXPECT_EQ(priority_->sets().size(), sets_after_starts + 1);
  EXPECT_EQ(SESSION_COUNTER().with([](std::uint64_t& n) { return n; }).value(), 0u);
  ASSERT_TRUE(tft_stop_viewport_send(app_, "NOPE"));  // no session: still fine
}

TEST_F(TftSessionTest, StartRaisesANormalPriorityOnceAndBlankStopEndsAll) {
  // With a normal priority configured, the first start sets the configured class and then raises
  // it. The second session adds no further change.
  ASSERT_TRUE(write_app_config(AppConfig{"en", "normal", true}));
  ASSERT_TRUE(start(KEY, 8, 8, 1));
  ASSERT_TRUE(start("OTHER", 8, 8, 1));
  EXPECT_THAT(priority_->sets(), ElementsAre(NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS));
  // A blank key means all sessions when stopping, although it is an error when starting.
  ASSERT_TRUE(tft_stop_viewport_send(app_, " \t"));
  EXPECT_TRUE(logs_.has("已停止 2 个 TFT 下发会话"));
  EXPECT_THAT(priority_->sets(),
              ElementsAre(NORMAL_PRIORITY_CLASS, ABOVE_NORMAL_PRIORITY_CLASS, NORMAL_PRIORITY_CLASS));
  EXPECT_FALSE(input_of(KEY));

  // Nothing left: no line, no priority change.
  stop_all_send_sessions(app_);
  EXPECT_EQ(logs_.containing("TFT 下发会话").size(), 1u);
  EXPECT_EQ(priority_->sets().size(), 3u);
}

TEST_F(TftSessionTest, RefusedThreadLeavesNoSessionAndNoCount) {
  // A session needs two threads. Failing the second is the harder case, because the first is
  // already running and has to be ended before the start returns its error.
  for (int fail_at : {1, 2}) {
    // The counter is shared with the starter by value, because the starter stays installed after
    // this pass of the loop has ended.
    auto calls = std::make_shared<std::atomic<int>>(0);
    set_tft_thread_starter([calls, fail_at](std::function<void()> body) {
      if (++*calls == fail_at)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(body));
    });
    EXPECT_EQ(start(KEY, 8, 8, 1).error(), "failed to spawn thread") << fail_at;
    EXPECT_FALSE(input_of(KEY));
    EXPECT_EQ(SESSION_COUNTER().with([](std::uint64_t& n) { return n; }).value(), 0u);
  }
  set_tft_thread_starter(nullptr);
  // The same key can be started again, so the failed attempts left nothing behind that blocks it.
  ASSERT_TRUE(start(KEY, 8, 8, 1));
}

TEST_F(TftSessionTest, PoisonedSessionTable) {
  // Simulates a task that failed while holding the table. Calls that return a status must hand
  // back the lock error, while stop_all_send_sessions returns none and can only log it.
  SEND_SESSIONS().poison_for_test();
  const std::string text = "lock: poisoned lock: another task failed inside";
  EXPECT_EQ(start(KEY, 8, 8, 1).error(), text);
  EXPECT_EQ(tft_stop_viewport_send(app_, KEY).error(), text);
  EXPECT_EQ(tft_set_viewport_jpeg(KEY, Bytes{1}).error(), text);
  EXPECT_EQ(tft_set_viewport_rgb565(KEY, Bytes{1}).error(), text);
  stop_all_send_sessions(app_);
  EXPECT_TRUE(logs_.has("TFT 停止全部会话 lock 失败: poisoned lock: another task failed inside"));
  // Makes the table usable again for TearDown and the tests that follow.
  SEND_SESSIONS().reset_for_test();
}

// ---- events ----

std::atomic<int> g_topology_signals{0};

TEST_F(TftSessionTest, ResumeEventOnlyWithAStoredHandle) {
  // The counter lives at namespace scope, so the signal can stay installed after this test without
  // pointing at a dead local. It is cleared here because it outlives each run.
  g_topology_signals = 0;
  set_topology_change_signal([] { ++g_topology_signals; });
  // Removes the handle that SetUp stored. Without one, a resume neither emits the event nor
  // signals a topology change.
  EVENT_APP_HANDLE().reset_for_test();
  on_system_resumed();
  EXPECT_TRUE(app_->events().empty());
  EXPECT_EQ(g_topology_signals.load(), 0);

  set_event_app_handle(app_);
  on_system_resumed();
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "tft-system-resumed");
  EXPECT_TRUE(app_->events()[0].second.is_null());
  EXPECT_EQ(g_topology_signals.load(), 1);
}

}  // namespace
}  // namespace zl
