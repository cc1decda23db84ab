// Real capture from the monitor of a private PulseAudio server's null sink.
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ambient/audio.h"
#include "ambient/pulse_server.h"
#include "fakes/log_capture.h"
#include "support/eventually.h"

// libpulse recycles packets and memory blocks through process-wide
// lock-free free lists; ThreadSanitizer cannot see those atomics in the
// uninstrumented library and takes a block reused by the next capture
// thread for a race. Each thread has its own loop, context and stream.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libpulsecommon\n"
         "called_from_lib:libpulse.so\n";
}

namespace zl {
namespace {

using namespace std::chrono_literals;

constexpr const char* ERROR_TAG = "[lumoracontrolhmi_lib::audio][ERROR] 音频捕获失败: ";

using test::eventually;

AudioData data() { return get_audio_data().value(); }

// Set before the first test, while no capture thread runs.
class PulseClientEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/zl_pulse_client_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    test::use_private_pulse_cookie(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::filesystem::path dir_;
};
const auto* const pulse_client_environment = ::testing::AddGlobalTestEnvironment(new PulseClientEnvironment);

// The current run has published: the reset ring of 16 zeros gave way to
// the run's own, which stays shorter for its first 15 blocks (~320 ms).
bool publishing() { return data().rhythm_pattern.size() < 16; }

class PulseCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PulseServer::available()) GTEST_SKIP() << "pulseaudio or paplay is not installed";
    AUDIO_STATE().reset_for_test();
    server_ = std::make_unique<test::PulseServer>();
    ASSERT_TRUE(server_->ok()) << server_->error();
    set_loopback_source(make_pulse_loopback_source(server_->address()));
  }
  void TearDown() override {
    (void)stop_audio_capture();
    AUDIO_STATE().reset_for_test();
    set_loopback_source(nullptr);
    server_.reset();
  }

  std::filesystem::path wav(const std::string& name, const std::vector<float>& samples) {
    const auto path = server_->dir() / name;
    EXPECT_TRUE(test::write_wav(path, samples, 48000, 1));
    return path;
  }

  std::unique_ptr<test::PulseServer> server_;
};

TEST_F(PulseCaptureTest, SineAt100HzLightsTheBass) {
  const auto file = wav("sine.wav", test::sine_wave(100, 3.0, 48000, 0.5f));
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually(publishing));
  auto player = server_->play(file);
  ASSERT_TRUE(player) << player.error();
  ASSERT_TRUE(eventually([] { return data().energy > 1.0f; }));

  // Block phases vary: average over a good part of the tone.
  double bass = 0, mid = 0, treble = 0;
  int n = 0;
  for (; n < 60; ++n) {
    const AudioData d = data();
    bass += d.bass_strength;
    mid += d.mid_strength;
    treble += d.treble_strength;
    std::this_thread::sleep_for(25ms);
  }
  player->wait();
  const std::string means = fmt::format("means: bass {} mid {} treble {}", bass / n, mid / n, treble / n);
  EXPECT_GT(bass, mid) << means;
  EXPECT_GT(bass, 20 * treble) << means;
  std::printf("%s\n", means.c_str());
  EXPECT_TRUE(data().running);
}

TEST_F(PulseCaptureTest, ClickTrackAt120BpmGivesATempoNear120) {
  const auto file = wav("clicks.wav", test::click_track(120, 7.0, 48000));
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually(publishing));
  auto player = server_->play(file);
  ASSERT_TRUE(player) << player.error();
  player->wait();
  const AudioData d = data();
  std::printf("tempo %g\n", d.tempo);
  EXPECT_NEAR(d.tempo, 120.0f, 6.0f);
}

TEST_F(PulseCaptureTest, StartStopAndRestart) {
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually(publishing));
  EXPECT_TRUE(data().running);
  EXPECT_TRUE(data().worker_alive);
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually(publishing));
  EXPECT_TRUE(data().worker_alive);
  EXPECT_EQ(stop_audio_capture(), "音频捕获已停止");
  const AudioData d = data();
  EXPECT_FALSE(d.running);
  EXPECT_FALSE(d.worker_alive);
  EXPECT_EQ(d.rhythm_pattern, std::vector<float>(16, 0.0f));
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
}

TEST_F(PulseCaptureTest, KillingTheServerEndsTheRunWithOneErrorLine) {
  test::LogCapture log;
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually(publishing));
  server_->kill();
  ASSERT_TRUE(eventually([] { return !data().worker_alive; }));
  EXPECT_FALSE(data().running);
  // Give a spinning or repeating thread the chance to show itself.
  std::this_thread::sleep_for(500ms);
  const auto lines = log.containing(ERROR_TAG);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("sound server connection lost"), std::string::npos) << lines[0];
  EXPECT_EQ(stop_audio_capture(), "音频捕获未运行");
}

TEST(AudioWithoutServer, StartAnswersAndTheFailureIsLogged) {
  AUDIO_STATE().reset_for_test();
  set_loopback_source(make_pulse_loopback_source("unix:/nonexistent/zl/native"));
  test::LogCapture log;
  ASSERT_EQ(start_audio_capture(), "音频捕获已启动");
  ASSERT_TRUE(eventually([] { return !data().worker_alive; }));
  EXPECT_FALSE(data().running);
  const auto lines = log.containing(ERROR_TAG);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot connect to the sound server"), std::string::npos) << lines[0];
  set_loopback_source(nullptr);
  AUDIO_STATE().reset_for_test();
}

}  // namespace
}  // namespace zl
