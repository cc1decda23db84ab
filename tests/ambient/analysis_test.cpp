#include "ambient/audio_analysis.h"

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zl {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Bins = std::vector<std::pair<std::size_t, std::size_t>>;

AudioTime at(std::chrono::nanoseconds d) { return AudioTime{} + d; }

std::vector<float> tone(double cycles_per_block, std::size_t n, float amplitude) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = amplitude * static_cast<float>(std::cos(2.0 * std::numbers::pi * cycles_per_block *
                                                     static_cast<double>(i) / 1024));
  return out;
}

TEST(AudioBands, BinRangesFollowTheStreamRate) {
  struct Case {
    float rate_ch;
    float bw;
    Bins bins;
  };
  const Case cases[] = {
      // 48 kHz stereo.
      {96000, 187.5f, {{0, 0}, {0, 1}, {1, 2}, {2, 10}, {10, 21}, {21, 42}, {42, 85}, {85, 106}}},
      // 44.1 kHz stereo: band 0 is bin 0 alone.
      {88200, 172.265625f, {{0, 0}, {0, 1}, {1, 2}, {2, 11}, {11, 23}, {23, 46}, {46, 92}, {92, 116}}},
      // 8 kHz mono: the two top bands lie above the last bin and stay empty.
      {8000,
       15.625f,
       {{1, 3}, {3, 16}, {16, 32}, {32, 128}, {128, 256}, {256, 511}, {512, 511}, {1024, 511}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate_ch);
    AudioAnalyzer analyzer(c.rate_ch);
    EXPECT_FLOAT_EQ(analyzer.bin_width(), c.bw);
    Bins got;
    for (const auto& band : analyzer.bands()) got.push_back(band_bins(band, analyzer.bin_width()));
    EXPECT_EQ(got, c.bins);
  }

  // An empty band reads 0 however loud the block.
  AudioAnalyzer narrow(8000);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> noise(-1, 1);
  std::vector<float> block(1024);
  for (float& s : block) s = noise(rng);
  const auto a = narrow.analyse(block, at(0ms));
  ASSERT_TRUE(a);
  EXPECT_GT(a->spectrum[5], 0);
  EXPECT_EQ(a->spectrum[6], 0);
  EXPECT_EQ(a->spectrum[7], 0);
}

TEST(AudioBands, LevelsNormaliseAgainstTheirHistoryFromTheEleventhBlock) {
  // Band 1: decay 0.7, threshold multiplier 1.3.
  auto band = make_frequency_bands()[1];
  for (int i = 0; i < 10; ++i) EXPECT_FLOAT_EQ(band.update(1.0f), 1.0f) << "block " << i;
  // Mean 1, threshold 1.3: not above, so decayed.
  EXPECT_FLOAT_EQ(band.update(1.0f), 0.7f);
  // Mean 16/12, threshold 1.7333 (above 0.9): the divisor is 0.1.
  EXPECT_NEAR(band.update(5.0f), (5.0f - 1.3f * 16 / 12) / 0.1f, 1e-3);

  // A threshold below 0.9 divides by 1 - threshold.
  auto quiet = make_frequency_bands()[1];
  for (int i = 0; i < 10; ++i) quiet.update(0.1f);
  const float thr = 1.3f * 1.5f / 11;
  EXPECT_NEAR(quiet.update(0.5f), (0.5f - thr) / (1 - thr), 1e-5);

  // The history keeps the last 50 levels.
  auto band7 = make_frequency_bands()[7];
  for (int i = 0; i < 60; ++i) band7.update(static_cast<float>(i));
  ASSERT_EQ(band7.history.size(), BAND_HISTORY_LEN);
  EXPECT_EQ(band7.history.front(), 10.0f);
  EXPECT_EQ(band7.history.back(), 59.0f);
}

TEST(AudioBeats, RefractoryTimeAndEarlyZeroThreshold) {
  BeatDetector d;
  // Silence is never a beat: 0 is not above a threshold of 0.
  EXPECT_FALSE(d.detect(0.0f, at(0ms)));
  // Below 20 sums the threshold stays 0: any bass is a beat, one per 100 ms.
  EXPECT_TRUE(d.detect(0.01f, at(1000ms)));
  EXPECT_FALSE(d.detect(5.0f, at(1099ms)));
  EXPECT_TRUE(d.detect(0.01f, at(1100ms)));
  EXPECT_FALSE(d.detect(5.0f, at(1199ms)));
  EXPECT_TRUE(d.detect(5.0f, at(1200ms)));
  EXPECT_THAT(d.beat_times, ElementsAre(at(1000ms), at(1100ms), at(1200ms)));
  EXPECT_EQ(d.threshold, 0.0f);
}

TEST(AudioBeats, ThresholdIsMeanPlusOnePointTwoDeviations) {
  BeatDetector d;
  for (int i = 0; i < 19; ++i) d.detect(1.0f, at(std::chrono::seconds(i)));
  EXPECT_EQ(d.threshold, 0.0f);
  // Twenty sums: mean 1.1, population deviation sqrt(0.19).
  EXPECT_TRUE(d.detect(3.0f, at(20s)));
  EXPECT_NEAR(d.threshold, 1.1f + 1.2f * std::sqrt(0.19f), 1e-5);
  EXPECT_FALSE(d.detect(1.5f, at(21s)));
  // The history holds the last 100 sums.
  for (int i = 0; i < 150; ++i) d.detect(2.0f, at(std::chrono::seconds(30 + i)));
  EXPECT_EQ(d.energy_history.size(), ENERGY_HISTORY_LEN);
}

TEST(AudioBeats, TempoFromTheMeanBeatInterval) {
  struct Case {
    std::chrono::microseconds interval;
    int beats;
    float tempo;
  };
  const Case cases[] = {
      {500ms, 1, 0.0f},
      {500ms, 5, 120.0f},
      // 333.6 ms counts as 333 ms.
      {333600us, 6, 60000.0f / 333},
      // Only the last 20 beats count.
      {250ms, 30, 240.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.beats);
    BeatDetector d;
    // Rising sums stay above the threshold once it follows the history.
    for (int i = 0; i < c.beats; ++i)
      ASSERT_TRUE(d.detect(1.0f + static_cast<float>(i), at(5s + c.interval * i))) << i;
    EXPECT_LE(d.beat_times.size(), BEAT_HISTORY_LEN);
    EXPECT_FLOAT_EQ(d.tempo(), c.tempo);
  }
}

TEST(AudioAnalyzer, RhythmRingKeepsTheLastSixteenBlocksOldestFirst) {
  AudioAnalyzer a(96000);
  const auto block = tone(1, 2048, 0.5f);
  std::vector<float> rhythm;
  // 50 ms apart with a zero threshold: every other block is a beat.
  for (int i = 0; i < 3; ++i) rhythm = a.analyse(block, at(50ms * i))->rhythm_pattern;
  EXPECT_THAT(rhythm, ElementsAre(1, 0, 1));
  // From block 20 the threshold follows the history and lies above the
  // steady (decayed) bass sum: no beat.
  for (int i = 3; i < 20; ++i) rhythm = a.analyse(block, at(50ms * i))->rhythm_pattern;
  EXPECT_THAT(rhythm, ElementsAreArray(std::vector<float>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0}));
}

TEST(AudioAnalyzer, BlockValues) {
  AudioAnalyzer a(48000);
  // Too short: dropped without touching any state.
  EXPECT_FALSE(a.analyse(std::vector<float>(1023, 0.5f), at(0ms)));

  // A tone at exactly bin 2 (inside band 1) over the first 1024 samples,
  // silence after: the spectrum sees the tone, the energy every sample.
  auto block = tone(2, 1024, 0.5f);
  block.resize(2048, 0.0f);
  block[2047] = 3.0f;
  const auto r = a.analyse(block, at(0ms));
  ASSERT_TRUE(r);
  // Hann over the block: the peak is amplitude * N / 4.
  const float peak = 0.5f * 1024 / 4;
  EXPECT_NEAR(r->frequency_bands[2], peak, peak * 0.01f);
  EXPECT_LT(r->frequency_bands[20], peak * 1e-3f);
  float sq = 0;
  for (float s : block) sq += s * s;
  EXPECT_FLOAT_EQ(r->energy, std::sqrt(sq));
  EXPECT_FLOAT_EQ(r->bass_strength, (r->spectrum[0] + r->spectrum[1]) * 0.5f);
  EXPECT_FLOAT_EQ(r->mid_strength, (r->spectrum[2] + r->spectrum[3]) * 0.5f);
  EXPECT_FLOAT_EQ(r->treble_strength,
                  (r->spectrum[4] + r->spectrum[5] + r->spectrum[6] + r->spectrum[7]) * 0.25f);
  EXPECT_THAT(r->rhythm_pattern, ElementsAre(1));
  EXPECT_EQ(r->tempo, 0);

  // Silence: everything reads 0 and no beat.
  const auto s = a.analyse(std::vector<float>(1024, 0.0f), at(500ms));
  ASSERT_TRUE(s);
  EXPECT_THAT(s->spectrum, ::testing::Each(0.0f));
  EXPECT_EQ(s->energy, 0);
  EXPECT_FALSE(s->beat);
}

TEST(AudioFft, MatchesANaiveDft) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> x(FFT_SIZE);
  for (float& v : x) v = dist(rng);
  std::vector<float> mag(FFT_MAGNITUDES);
  Fft fft;
  fft.magnitudes(x, mag);
  double worst = 0, peak = 0;
  for (std::size_t k = 0; k < FFT_MAGNITUDES; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < FFT_SIZE; ++n)
      sum += static_cast<double>(x[n]) *
             std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * n % FFT_SIZE) / FFT_SIZE);
    worst = std::max(worst, std::abs(std::abs(sum) - mag[k]));
    peak = std::max(peak, std::abs(sum));
  }
  EXPECT_LT(worst, peak * 1e-5);
}

}  // namespace
}  // namespace zl
