// The analysis thread and the commands, over a scripted capture layer.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ambient/audio.h"
#include "ambient/scripted_source.h"
#include "fakes/log_capture.h"
#include "support/eventually.h"

namespace zl {
namespace {

using namespace std::chrono_literals;
using test::packet;
using test::read_error;
using test::size_error;
using ::testing::Each;
using ::testing::ElementsAre;

// Checks block cutting, error handling and the start/stop commands by playing scripts and reading
// back the published record. Some tests call run_script(), which runs the capture loop on the test
// thread with a fake clock and ends it from the idle hook. Others use the start and stop commands
// with a real thread and poll the record until it shows the expected state. Both ways work on the
// process-wide AUDIO_STATE() record, so the fixture resets it around each test. The number of
// rhythm entries serves as the count of published blocks.
constexpr const char* ERROR_TAG = "[lumoracontrolhmi_lib::audio][ERROR] 音频捕获失败: ";
constexpr const char* INFO_TAG = "[lumoracontrolhmi_lib::audio][INFO] ";

using test::eventually;

AudioData data() { return get_audio_data().value(); }

class AudioWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record outlives a single test, so what an earlier one left must go before the new source
    // is installed.
    AUDIO_STATE().reset_for_test();
    source_ = std::make_shared<test::ScriptedSource>();
    set_loopback_source(source_);
  }
  void TearDown() override {
    // Comes first because a test that stopped early may leave a thread inside the gate, and such a
    // thread cannot end before it is woken.
    source_->release();
    AUDIO_STATE().reset_for_test();
    set_loopback_source(nullptr);
  }

  // Marks the record as wanted by a fresh generation, as a start does.
  std::uint64_t begin_run() {
    const auto generation = next_audio_generation();
    (void)AUDIO_STATE().with([generation](AudioState& s) {
      // Flags and generation change inside one with() call, so no other user of the record sees a
      // half-made start.
      s.data.running = true;
      s.data.worker_alive = true;
      s.generation = generation;
    });
    return generation;
  }
  // A run on the test thread that ends when its script is used up.
  Status run_script(test::FakeClock& clock) {
    // Runs inside the stream's wait, on this same thread. Clearing `running` is what ends the
    // loop; without the hook an idle stream would go on waiting and the call would not return.
    source_->on_idle = [] { (void)AUDIO_STATE().with([](AudioState& s) { s.data.running = false; }); };
    // begin_run() is an argument, so the record is marked before the loop's first look at it.
    return run_audio_capture(*source_, clock, begin_run());
  }

  std::shared_ptr<test::ScriptedSource> source_;
};

TEST_F(AudioWorkerTest, BlocksAreCutFromUnevenPacketsAndPublished) {
  // 48 kHz stereo: a block is 1024 frames, 8192 bytes, 2048 samples.
  auto sine = test::stereo_sine(100, 2048, 48000, 0.5f);
  // Block 3 is silent in its first half (all the spectrum sees) and loud
  // in its second (which the energy counts too).
  std::vector<float> third(2048, 0.0f);
  // The first 1024 of the 2048 samples stay zero, which is 512 stereo frames.
  std::fill(third.begin() + 1024, third.end(), 0.5f);
  sine.insert(sine.end(), third.begin(), third.end());
  // Positions count samples, not frames; all the cuts used are even, so no stereo frame is split.
  const auto piece = [&](std::size_t from, std::size_t to) {
    return packet(std::vector<float>(sine.begin() + static_cast<std::ptrdiff_t>(from),
                                     sine.begin() + static_cast<std::ptrdiff_t>(to)));
  };
  // Pieces of 1400, 1600 and 3144 samples. The second completes block 1 (3000 - 2048 leaves 952),
  // and the third brings the rest to 4096, exactly blocks 2 and 3.
  source_->scripts = {{piece(0, 1400), piece(1400, 3000), piece(3000, 6144)}};
  test::FakeClock clock;

  ASSERT_TRUE(run_script(clock));
  const AudioData d = data();
  EXPECT_FALSE(d.worker_alive);
  EXPECT_EQ(source_->stops, 1);
  // One beat, then two blocks at the same instant: no beat, strength decays.
  EXPECT_THAT(d.rhythm_pattern, ElementsAre(1, 0, 0));
  // 0.9 x 0.9, one decay for each of the two blocks after the beat.
  EXPECT_FLOAT_EQ(d.beat_strength, 0.81f);
  EXPECT_THAT(d.spectrum, Each(0.0f));
  EXPECT_EQ(d.frequency_bands.size(), 32u);
  // The silent half adds nothing; 1024 samples of 0.5 squared sum to 256, whose root is 16.
  EXPECT_FLOAT_EQ(d.energy, std::sqrt(1024 * 0.25f));
}

TEST_F(AudioWorkerTest, PacketSizeErrorsBackOffAndALostDeviceEndsTheRun) {
  // A device that is gone fails the same way on every pass.
  source_->scripts = {std::deque<test::Step>(PACKET_ERROR_LIMIT, size_error("device invalidated"))};
  test::FakeClock clock;
  const Status r = run_script(clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "device invalidated");
  // No further size query follows the failure that reaches the limit.
  EXPECT_EQ(source_->size_calls, PACKET_ERROR_LIMIT);
  // The pause doubles each time. The sleeps add up to 310 ms but take no real time, since the fake
  // clock just records them.
  EXPECT_THAT(clock.sleeps, ElementsAre(10ms, 20ms, 40ms, 80ms, 160ms));
  // A run that ends on this error does not call stop() on its stream.
  EXPECT_EQ(source_->stops, 0);
}

TEST_F(AudioWorkerTest, AFewPacketSizeErrorsAreWaitedOut) {
  // Two failures, a good packet, one failure, a good packet. Each packet of 2048 samples is one
  // whole block, hence two rhythm entries at the end.
  source_->scripts = {{size_error("busy"), size_error("busy"), packet(std::vector<float>(2048, 0.25f)),
                       size_error("busy"), packet(std::vector<float>(2048, 0.25f))}};
  test::FakeClock clock;
  ASSERT_TRUE(run_script(clock));
  // The count starts again after a good pass.
  EXPECT_EQ(clock.sleeps.at(0), 10ms);
  EXPECT_EQ(clock.sleeps.at(1), 20ms);
  EXPECT_EQ(clock.sleeps.at(2), 10ms);
  EXPECT_EQ(data().rhythm_pattern.size(), 2u);
}

TEST_F(AudioWorkerTest, FailuresOfTheAudioSystemEndTheRunWithTheirText) {
  struct Case {
    const char* name;
    std::string open_error;
    std::deque<test::Step> script;
    std::string stop_error;
    std::string expected;
    int stops;
  };
  // The rows fail at different depths: with no stream opened, in the middle of reading, and in the
  // final stop() of a run that otherwise went well. The last one still counts a stop.
  const Case cases[] = {
      {"set-up", "no default output device", {}, "", "no default output device", 0},
      // A read error leaves the stream unstopped.
      {"read", "", {packet(std::vector<float>(2048, 0.1f)), read_error("read failed")}, "", "read failed", 0},
      {"stop", "", {}, "stop failed", "stop failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source brings counters at zero and makes the next stream number 1, the one that plays
    // the first script. It need not be installed globally, because run_script() passes it
    // directly.
    source_ = std::make_shared<test::ScriptedSource>();
    source_->open_error = c.open_error;
    source_->stop_error = c.stop_error;
    source_->scripts = {c.script};
    test::FakeClock clock;
    const Status r = run_script(clock);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_EQ(source_->stops, c.stops);
  }
}

TEST_F(AudioWorkerTest, FramesNarrowerThanFourBytesNeverPublish) {
  // 2 bytes per frame: a block holds 512 samples, fewer than the transform needs.
  source_->format = {1, 48000, 2};
  // 8192 bytes, enough for four blocks of 1024 frames x 2 bytes, so a lack of data is not why
  // nothing is published.
  source_->scripts = {{packet(std::vector<float>(2048, 0.5f))}};
  test::FakeClock clock;
  ASSERT_TRUE(run_script(clock));
  // Sixteen zeros are the record's starting value; a published block would have replaced them with
  // a shorter list.
  EXPECT_EQ(data().rhythm_pattern, std::vector<float>(16, 0.0f));
}

TEST_F(AudioWorkerTest, CommandsBeforeAnyStart) {
  test::LogCapture log;
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
  // A stop with nothing to stop leaves no line in the log either.
  EXPECT_FALSE(log.has("lumoracontrolhmi_lib::audio"));
  EXPECT_EQ(get_audio_spectrum(), std::vector<float>(8, 0.0f));
  // Builds the JSON text of n zeros: 2 gives [0.0,0.0].
  const auto zeros = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += i == 0 ? "0.0" : ",0.0";
    return out + "]";
  };
  // Compared as text, so the order of the keys and the form of the numbers are fixed along with
  // the values.
  EXPECT_EQ(to_json_text(audio_data_to_json(data())),
            "{\"running\":false,\"worker_alive\":false,\"spectrum\":" + zeros(8) +
                ",\"beat_strength\":0.0,\"tempo\":0.0,\"frequency_bands\":" + zeros(32) +
                ",\"bass_strength\":0.0,\"mid_strength\":0.0,\"treble_strength\":0.0,\"energy\":0.0,"
                "\"rhythm_pattern\":" +
                zeros(16) + "}");
}

TEST(AudioJson, SinglePrecisionAndNonFiniteNumbers) {
  AudioData d;
  d.running = true;
  // JSON has no form for NaN or infinity, so both must come out as null.
  d.energy = std::numeric_limits<float>::quiet_NaN();
  d.tempo = std::numeric_limits<float>::infinity();
  // Widened to double, 0.1f would print as 0.10000000149011612; the text has to keep the short
  // form.
  d.beat_strength = 0.1f;
  d.rhythm_pattern = {1};
  const Json j = audio_data_to_json(d);
  const std::string text = to_json_text(j);
  EXPECT_NE(text.find("\"beat_strength\":0.1,\"tempo\":null,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"energy\":null,\"rhythm_pattern\":[1.0]}"), std::string::npos) << text;
  std::vector<std::string> keys;
  // Walks the object in its own order, which must match the order listed below.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys,
              ElementsAre("running", "worker_alive", "spectrum", "beat_strength", "tempo", "frequency_bands",
                          "bass_strength", "mid_strength", "treble_strength", "energy", "rhythm_pattern"));
}

TEST_F(AudioWorkerTest, StartThenStop) {
  source_->scripts = {{packet(test::stereo_sine(100, 1024, 48000, 0.5f))}};
  test::LogCapture log;
  EXPECT_EQ(start_audio_capture(), "音频捕获已启动");
  EXPECT_TRUE(log.has(std::string(INFO_TAG) + "音频捕获已启动"));
  // A fresh record has 16 entries, so a size of 1 means that one block was published. No idle hook
  // is set, so the run then stays alive on an empty script.
  ASSERT_TRUE(eventually([] { return data().rhythm_pattern.size() == 1; }));
  AudioData d = data();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.worker_alive);
  EXPECT_GT(d.energy, 0);

  EXPECT_EQ(stop_audio_capture(), "音频捕获已停止");
  // The stop came back after the thread had stopped its stream.
  EXPECT_EQ(source_->stops, 1);
  EXPECT_TRUE(log.has(std::string(INFO_TAG) + "音频捕获已停止"));
  // Comparing JSON texts covers all the published fields at once: a stop puts the record back to
  // its defaults.
  EXPECT_EQ(to_json_text(audio_data_to_json(data())), to_json_text(audio_data_to_json(AudioData{})));
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
}

TEST_F(AudioWorkerTest, RestartBeginsAFreshRecord) {
  const auto block = packet(test::stereo_sine(100, 1024, 48000, 0.5f));
  // Three blocks for the first stream and one for the second, so the entry count tells which run
  // filled the record.
  source_->scripts = {{block, block, block}, {block}};
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually([] { return data().rhythm_pattern.size() == 3; }));
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  // The first run had already reached 3, so a size of 1 must come from the second script.
  ASSERT_TRUE(eventually([] { return data().rhythm_pattern.size() == 1; }));
  EXPECT_EQ(source_->opens, 2);
  // The one stop belongs to the first stream; the second is still open.
  EXPECT_EQ(source_->stops, 1);
  const AudioData d = data();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.worker_alive);
}

TEST_F(AudioWorkerTest, AThreadThatMissesTheRestartPauseLeavesTheNewRunAlone) {
  // The first thread is held inside its first wait for longer than the
  // 100 ms pause and would fail on its next read.
  source_->scripts = {{packet(std::vector<float>(2048, 0.25f)), read_error("stale read")}};
  // Set before the start, otherwise the thread could pass its first wait unheld.
  source_->hold(1);
  test::LogCapture log;
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  // The restart must find the thread already inside the gate, or it might end in time and the case
  // would not arise.
  ASSERT_TRUE(eventually([&] { return source_->is_holding(); }));
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  // The gate compares stream numbers, so holding stream 1 does not block stream 2.
  ASSERT_TRUE(eventually([&] { return source_->opens == 2; }));
  source_->release();

  // It ends quietly: no report, and the new run keeps its flags.
  ASSERT_TRUE(eventually([&] { return source_->stops == 1; }));
  // There is no event to wait for when nothing should happen, so the old thread gets a moment in
  // which a wrong report or a cleared flag would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(log.has(ERROR_TAG));
  const AudioData d = data();
  EXPECT_TRUE(d.running);
  EXPECT_TRUE(d.worker_alive);
}

TEST_F(AudioWorkerTest, EachStartReportsItsFailureOnce) {
  source_->open_error = "no default output device";
  test::LogCapture log;
  for (int start = 1; start <= 2; ++start) {
    // The start reports success although the open will fail; the failure shows up later in the log
    // and the record.
    ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
    ASSERT_TRUE(eventually([] { return !data().worker_alive; }));
    EXPECT_FALSE(data().running);
    // Relies on the report being written before `worker_alive` is cleared. One line after the
    // first start and two after the second means one for each.
    EXPECT_EQ(log.containing(std::string(ERROR_TAG) + "no default output device").size(),
              static_cast<std::size_t>(start));
  }
  // A failed run is not running: nothing to stop.
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
}

TEST_F(AudioWorkerTest, FailedRunKeepsWhatItPublished) {
  source_->scripts = {{packet(std::vector<float>(2048, 0.25f)), read_error("gone")}};
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually([] { return !data().running; }));
  const AudioData d = data();
  EXPECT_FALSE(d.worker_alive);
  EXPECT_EQ(d.rhythm_pattern.size(), 1u);
  // 2048 samples of 0.25 squared sum to 128, so the energy is about 11.31.
  EXPECT_FLOAT_EQ(d.energy, std::sqrt(2048 * 0.0625f));
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
  // Unlike the stop of a live run, a stop that finds nothing running must not wipe the record.
  EXPECT_EQ(data().rhythm_pattern.size(), 1u);
}

TEST_F(AudioWorkerTest, PoisonedRecordFailsEveryCommand) {
  AUDIO_STATE().poison_for_test();
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(start_audio_capture().error(), poisoned);
  EXPECT_EQ(stop_audio_capture().error(), poisoned);
  EXPECT_EQ(get_audio_spectrum().error(), poisoned);
  EXPECT_EQ(get_audio_data().error(), poisoned);
  // The start fails on the record before it reaches the audio source.
  EXPECT_EQ(source_->opens, 0);
}

TEST_F(AudioWorkerTest, StopGivesUpOnAStuckThreadAfterAboutASecond) {
  source_->hold(1);
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually([&] { return source_->is_holding(); }));
  EXPECT_EQ(stop_audio_capture(), "音频捕获已停止");
  // The record gives the thread up while it still sits in the gate, which the stop count of 0
  // confirms.
  EXPECT_FALSE(data().worker_alive);
  EXPECT_EQ(source_->stops, 0);
  // Released, it sees the stop at its next look and ends.
  source_->release();
  ASSERT_TRUE(eventually([&] { return source_->stops == 1; }));
  // The thread that ends late must not write anything into the cleared record.
  EXPECT_EQ(to_json_text(audio_data_to_json(data())), to_json_text(audio_data_to_json(AudioData{})));
}

}  // namespace
}  // namespace zl
