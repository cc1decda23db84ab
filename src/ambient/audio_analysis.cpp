/*
 * Turns blocks of interleaved loopback samples into band levels, energy, beats, tempo and a rhythm
 * pattern. Each accepted block is windowed and transformed, the magnitudes of each band are
 * reduced to one level, and that level is normalised against the band's own recent history. The
 * sum of the two lowest normalised bands then feeds the beat detector, whose verdict enters the
 * rhythm ring and the tempo. Histories live in the analyser and carry over from block to block, so
 * one analyser must get its blocks in time order.
 */
#include "ambient/audio_analysis.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <numbers>

namespace zl {
namespace {

struct BandSpec {
  float lo_hz, hi_hz, decay, threshold_multiplier;
};

constexpr BandSpec BAND_SPECS[BAND_COUNT] = {
    {20, 60, 0.6f, 1.5f},       {60, 250, 0.7f, 1.3f},       {250, 500, 0.8f, 1.2f},
    {500, 2000, 0.85f, 1.1f},   {2000, 4000, 0.9f, 1.0f},    {4000, 8000, 0.92f, 0.9f},
    {8000, 16000, 0.95f, 0.8f}, {16000, 20000, 0.98f, 0.7f},
};

// Float to index the way a saturating cast does it: NaN and negatives give
// 0, so an odd stream format can never make an index out of range.
std::size_t to_index(float x) {
  if (!(x > 0.0f)) return 0;
  // The maximum rounds up to 2^32 as a float, so whatever passes this test is below 2^32 and the
  // cast is defined.
  if (x >= static_cast<float>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::size_t>(x);
}

// FFTW's planner is not thread-safe; a restart can run two analysers at once.
std::mutex& planner_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: detached threads outlive main
  return *mutex;
}

}  // namespace

float FrequencyBand::update(float raw) {
  value = raw;
  // The new level joins the history first, so it is part of the mean it is compared with.
  history.push_back(raw);
  if (history.size() > BAND_HISTORY_LEN) history.pop_front();
  if (history.size() >= BAND_NORMALISE_FROM) {
    float sum = 0;
    for (float h : history) sum += h;
    const float mean = sum / static_cast<float>(history.size());
    const float thr = mean * threshold_multiplier;
    // With mean 0.4 and multiplier 1.5 the threshold is 0.6: a level of 0.8 becomes 0.2 / 0.4 =
    // 0.5, one of 0.5 is just decayed. The floor of 0.1 keeps the divisor positive once the
    // threshold passes 0.9.
    if (raw > thr)
      value = (raw - thr) / std::max(1.0f - thr, 0.1f);
    else
      value = decay * raw;
  }
  return value;
}

std::array<FrequencyBand, BAND_COUNT> make_frequency_bands() {
  std::array<FrequencyBand, BAND_COUNT> bands;
  for (std::size_t i = 0; i < BAND_COUNT; ++i) {
    bands[i].lo_hz = BAND_SPECS[i].lo_hz;
    bands[i].hi_hz = BAND_SPECS[i].hi_hz;
    bands[i].decay = BAND_SPECS[i].decay;
    bands[i].threshold_multiplier = BAND_SPECS[i].threshold_multiplier;
  }
  return bands;
}

std::pair<std::size_t, std::size_t> band_bins(const FrequencyBand& band, float bw) {
  const std::size_t start = to_index(std::floor(band.lo_hz / bw));
  // Just the end is clamped: a band wholly past the last magnitude keeps start > end and so reads
  // as empty. For bw 187.5 the 60-250 band gives 0 to 1; neighbouring bands can share a bin.
  const std::size_t end = std::min(to_index(std::floor(band.hi_hz / bw)), FFT_MAGNITUDES - 1);
  return {start, end};
}

bool BeatDetector::detect(float bass, AudioTime now) {
  energy_history.push_back(bass);
  if (energy_history.size() > ENERGY_HISTORY_LEN) energy_history.pop_front();
  // Until 20 sums are held the threshold stays 0, so any positive bass is a beat if the interval
  // allows it.
  if (energy_history.size() >= BEAT_THRESHOLD_FROM) {
    const float n = static_cast<float>(energy_history.size());
    float sum = 0;
    for (float e : energy_history) sum += e;
    const float mean = sum / n;
    float sq = 0;
    for (float e : energy_history) sq += (e - mean) * (e - mean);
    // Mean plus 1.2 standard deviations: mean 2 and deviation 0.5 need a bass above 2.6. Steady
    // sound lowers the bar, uneven sound raises it.
    threshold = mean + 1.2f * std::sqrt(sq / n);
  }
  // The interval runs from the last accepted beat; a peak rejected for coming too soon does not
  // restart it.
  const bool beat = bass > threshold && (!last_beat || now - *last_beat >= min_beat_interval);
  if (beat) {
    beat_times.push_back(now);
    if (beat_times.size() > BEAT_HISTORY_LEN) beat_times.pop_front();
    last_beat = now;
  }
  return beat;
}

float BeatDetector::tempo() const {
  if (beat_times.size() < 2) return 0;
  // The intervals sum to last - first; their mean is cut to whole
  // nanoseconds, then to whole milliseconds.
  const auto total =
      std::chrono::duration_cast<std::chrono::nanoseconds>(beat_times.back() - beat_times.front());
  // Five beats spanning 2 s have four intervals of 500 ms, which gives 120 beats per minute.
  const auto mean_ns = total.count() / static_cast<std::int64_t>(beat_times.size() - 1);
  const std::int64_t ms = mean_ns / 1'000'000;
  // Beats less than a millisecond apart on average would divide by zero below.
  if (ms <= 0) return 0;
  return 60000.0f / static_cast<float>(ms);
}

struct Fft::Impl {
  float* in = nullptr;
  fftwf_complex* out = nullptr;
  fftwf_plan plan = nullptr;
};

Fft::Fft() : impl_(std::make_unique<Impl>()) {
  std::lock_guard<std::mutex> lock(planner_mutex());
  impl_->in = fftwf_alloc_real(FFT_SIZE);
  impl_->out = fftwf_alloc_complex(FFT_SIZE / 2 + 1);
  if (impl_->in != nullptr && impl_->out != nullptr)
    impl_->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(FFT_SIZE), impl_->in, impl_->out, FFTW_ESTIMATE);
  // The destructor does not run when the constructor throws, so the buffers are freed here.
  if (impl_->plan == nullptr) {
    fftwf_free(impl_->in);
    fftwf_free(impl_->out);
    throw std::bad_alloc();
  }
}

Fft::~Fft() {
  // Destroying a plan touches the planner's shared state too, hence the same lock as in the
  // constructor.
  std::lock_guard<std::mutex> lock(planner_mutex());
  fftwf_destroy_plan(impl_->plan);
  fftwf_free(impl_->in);
  fftwf_free(impl_->out);
}

void Fft::magnitudes(std::span<const float> input, std::span<float> mag) {
  std::copy_n(input.begin(), FFT_SIZE, impl_->in);
  // Executing a plan is thread-safe in FFTW, and each object has its own buffers, so no lock is
  // taken.
  fftwf_execute(impl_->plan);
  // The transform yields FFT_SIZE / 2 + 1 values; the last one is left out.
  for (std::size_t k = 0; k < FFT_MAGNITUDES; ++k) {
    const float re = impl_->out[k][0], im = impl_->out[k][1];
    mag[k] = std::sqrt(re * re + im * im);
  }
}

AudioAnalyzer::AudioAnalyzer(float rate_ch)
    : bw_(rate_ch / static_cast<float>(FFT_MAGNITUDES)), bands_(make_frequency_bands()) {
  for (std::size_t b = 0; b < BAND_COUNT; ++b) bins_[b] = band_bins(bands_[b], bw_);
  for (std::size_t i = 0; i < FFT_SIZE; ++i)
    window_[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) /
                                         static_cast<float>(FFT_SIZE - 1)));
}

std::optional<BlockAnalysis> AudioAnalyzer::analyse(std::span<const float> samples, AudioTime now) {
  if (samples.size() < FFT_SIZE) return std::nullopt;
  // The spectrum sees the first FFT_SIZE samples, while the energy below covers the whole block.
  for (std::size_t i = 0; i < FFT_SIZE; ++i) windowed_[i] = samples[i] * window_[i];
  fft_.magnitudes(windowed_, mag_);

  BlockAnalysis out;
  for (std::size_t b = 0; b < BAND_COUNT; ++b) {
    const auto [start, end] = bins_[b];
    float raw = 0;
    // An empty band still feeds a 0 into its history, so all bands fill at the same pace.
    if (end >= start) {
      float sum = 0;
      for (std::size_t k = start; k <= end; ++k) sum += mag_[k] * mag_[k];
      raw = std::sqrt(sum / static_cast<float>(end - start + 1));
    }
    out.spectrum[b] = bands_[b].update(raw);
  }

  float sq = 0;
  for (float s : samples) sq += s * s;
  // Root of the plain sum, not of the mean: a longer block of equal loudness gives a larger value.
  out.energy = std::sqrt(sq);

  const auto& v = out.spectrum;
  // Works on the normalised levels, so it must follow the band loop; the tempo read further down
  // then includes a beat found here.
  out.beat = beats_.detect(v[0] + v[1], now);
  rhythm_.push_back(out.beat ? 1.0f : 0.0f);
  if (rhythm_.size() > RHYTHM_PATTERN_LEN) rhythm_.pop_front();

  std::copy_n(mag_.begin(), FREQUENCY_BAND_VALUES, out.frequency_bands.begin());
  out.bass_strength = (v[0] + v[1]) * 0.5f;
  out.mid_strength = (v[2] + v[3]) * 0.5f;
  out.treble_strength = (v[4] + v[5] + v[6] + v[7]) * 0.25f;
  out.tempo = beats_.tempo();
  out.rhythm_pattern.assign(rhythm_.begin(), rhythm_.end());
  return out;
}

}  // namespace zl
