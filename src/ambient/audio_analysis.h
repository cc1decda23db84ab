// Block analysis of the loopback audio: Hann window, 1024-point spectrum,
// eight history-normalised bands, energy, beats, tempo and the rhythm ring.
// Pure: time comes in as an argument, nothing here touches AUDIO_STATE.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace zl {

inline constexpr std::size_t FFT_SIZE = 1024;
inline constexpr std::size_t FFT_MAGNITUDES = FFT_SIZE / 2;
inline constexpr std::size_t BAND_COUNT = 8;
inline constexpr std::size_t FREQUENCY_BAND_VALUES = 32;
inline constexpr std::size_t BAND_HISTORY_LEN = 50;
inline constexpr std::size_t ENERGY_HISTORY_LEN = 100;
inline constexpr std::size_t BEAT_HISTORY_LEN = 20;
inline constexpr std::size_t RHYTHM_PATTERN_LEN = 16;
inline constexpr std::chrono::milliseconds MIN_BEAT_INTERVAL{100};
// Bands normalise against their history once it holds this many levels.
inline constexpr std::size_t BAND_NORMALISE_FROM = 11;
// The beat threshold follows the history once it holds this many sums.
inline constexpr std::size_t BEAT_THRESHOLD_FROM = 20;

using AudioTime = std::chrono::steady_clock::time_point;

struct FrequencyBand {
  float lo_hz = 0;
  float hi_hz = 0;
  float value = 0;
  float decay = 0;
  float threshold_multiplier = 0;
  std::deque<float> history;

  // Takes the block's raw level, remembers it and sets `value`.
  float update(float raw);
};

// The eight bands, fresh.
std::array<FrequencyBand, BAND_COUNT> make_frequency_bands();

// Inclusive magnitude indices [first, second] of a band for bin width bw;
// first > second means the band is empty.
std::pair<std::size_t, std::size_t> band_bins(const FrequencyBand& band, float bw);

struct BeatDetector {
  std::deque<float> energy_history;
  std::deque<AudioTime> beat_times;
  float threshold = 0;
  std::chrono::nanoseconds min_beat_interval = MIN_BEAT_INTERVAL;
  std::optional<AudioTime> last_beat;

  // Feeds one block's bass sum; true when the block is a beat.
  bool detect(float bass, AudioTime now);
  // Beats per minute from the remembered beats, 0 with fewer than two.
  float tempo() const;
};

// Forward transform of FFT_SIZE real points; answers the first
// FFT_MAGNITUDES magnitudes, unscaled. Keeps its plan and buffers.
class Fft {
 public:
  Fft();
  ~Fft();
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  // `input` holds FFT_SIZE samples; `mag` receives FFT_MAGNITUDES values.
  void magnitudes(std::span<const float> input, std::span<float> mag);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct BlockAnalysis {
  std::array<float, BAND_COUNT> spectrum{};
  std::array<float, FREQUENCY_BAND_VALUES> frequency_bands{};
  float bass_strength = 0;
  float mid_strength = 0;
  float treble_strength = 0;
  float energy = 0;
  bool beat = false;
  float tempo = 0;
  std::vector<float> rhythm_pattern;
};

// The state of one run of the analysis thread.
class AudioAnalyzer {
 public:
  // rate_ch: sample rate times channel count.
  explicit AudioAnalyzer(float rate_ch);

  // Analyses one block of interleaved samples taken at `now`; a block of
  // fewer than FFT_SIZE samples is dropped (nothing).
  std::optional<BlockAnalysis> analyse(std::span<const float> samples, AudioTime now);

  float bin_width() const { return bw_; }
  const std::array<FrequencyBand, BAND_COUNT>& bands() const { return bands_; }
  const BeatDetector& beat_detector() const { return beats_; }

 private:
  float bw_;
  std::array<FrequencyBand, BAND_COUNT> bands_;
  std::array<std::pair<std::size_t, std::size_t>, BAND_COUNT> bins_;
  BeatDetector beats_;
  std::deque<float> rhythm_;
  Fft fft_;
  std::array<float, FFT_SIZE> window_;
  std::array<float, FFT_SIZE> windowed_{};
  std::array<float, FFT_MAGNITUDES> mag_{};
};

}  // namespace zl
