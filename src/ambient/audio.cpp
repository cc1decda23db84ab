#include "ambient/audio.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ambient/audio_analysis.h"
#include "common/logger.h"

namespace zl {
namespace {

using namespace std::chrono_literals;

constexpr auto RESTART_PAUSE = 100ms;
constexpr auto STOP_POLL_INTERVAL = 10ms;
constexpr int STOP_POLL_LOOKS = 100;
// The thread blocks on the stream, which wakes it for each fragment the
// server delivers (about every 10 ms while the device plays, silence
// included). A stop or a restart wakes it at once; with no audio at all it
// still looks at the record at the pace a stop looks for it.
constexpr auto STREAM_WAIT = STOP_POLL_INTERVAL;
constexpr std::size_t BLOCK_FRAMES = FFT_SIZE;

std::mutex& source_mutex() {
  static auto* mutex = new std::mutex;  // never destroyed: detached threads outlive main
  return *mutex;
}

std::shared_ptr<LoopbackSource>& source_slot() {
  static auto* slot = new std::shared_ptr<LoopbackSource>(make_pulse_loopback_source());
  return *slot;
}

// The streams of the running threads, so that a stop or a restart can cut
// their waits short. A thread takes its stream out before it closes it.
struct WaitingStreams {
  std::mutex mutex;
  std::vector<LoopbackStream*> streams;
};

WaitingStreams& waiting_streams() {
  static auto* w = new WaitingStreams;  // never destroyed: detached threads outlive main
  return *w;
}

void wake_waiting_streams() {
  WaitingStreams& w = waiting_streams();
  std::lock_guard<std::mutex> lock(w.mutex);
  for (LoopbackStream* s : w.streams) s->wake();
}

class WaitingStreamEntry {
 public:
  explicit WaitingStreamEntry(LoopbackStream& stream) : stream_(&stream) {
    WaitingStreams& w = waiting_streams();
    std::lock_guard<std::mutex> lock(w.mutex);
    w.streams.push_back(stream_);
  }
  ~WaitingStreamEntry() {
    WaitingStreams& w = waiting_streams();
    std::lock_guard<std::mutex> lock(w.mutex);
    std::erase(w.streams, stream_);
  }
  WaitingStreamEntry(const WaitingStreamEntry&) = delete;
  WaitingStreamEntry& operator=(const WaitingStreamEntry&) = delete;

 private:
  LoopbackStream* stream_;
};

std::atomic<std::uint64_t>& generation_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

// Whether this generation's analysis is still wanted; a poisoned record
// ends the thread.
Result<bool> still_wanted(std::uint64_t generation) {
  return AUDIO_STATE().with(
      [generation](AudioState& s) { return s.data.running && s.generation == generation; });
}

Status publish(const BlockAnalysis& a, std::uint64_t generation) {
  return AUDIO_STATE().with([&](AudioState& s) {
    // A stopped or superseded run must not write over the reset record.
    if (s.generation != generation || !s.data.running) return;
    AudioData& d = s.data;
    d.spectrum.assign(a.spectrum.begin(), a.spectrum.end());
    d.frequency_bands.assign(a.frequency_bands.begin(), a.frequency_bands.end());
    d.bass_strength = a.bass_strength;
    d.mid_strength = a.mid_strength;
    d.treble_strength = a.treble_strength;
    d.energy = a.energy;
    d.beat_strength = a.beat ? 1.0f : d.beat_strength * 0.9f;
    d.tempo = a.tempo;
    d.rhythm_pattern.assign(a.rhythm_pattern.begin(), a.rhythm_pattern.end());
  });
}

Json f32_array(const std::vector<float>& values) {
  Json out = Json::array();
  for (float v : values) out.push_back(json_f32(v));
  return out;
}

}  // namespace

Guarded<AudioState>& AUDIO_STATE() {
  static auto* state = new Guarded<AudioState>();  // never destroyed
  return *state;
}

std::atomic<bool>& AUDIO_ERROR_LOGGED() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t next_audio_generation() { return ++generation_counter(); }

void set_loopback_source(std::shared_ptr<LoopbackSource> source) {
  std::lock_guard<std::mutex> lock(source_mutex());
  source_slot() = source ? std::move(source) : make_pulse_loopback_source();
}

std::shared_ptr<LoopbackSource> loopback_source() {
  std::lock_guard<std::mutex> lock(source_mutex());
  return source_slot();
}

Json audio_data_to_json(const AudioData& d) {
  Json j = Json::object();
  j["running"] = d.running;
  j["worker_alive"] = d.worker_alive;
  j["spectrum"] = f32_array(d.spectrum);
  j["beat_strength"] = json_f32(d.beat_strength);
  j["tempo"] = json_f32(d.tempo);
  j["frequency_bands"] = f32_array(d.frequency_bands);
  j["bass_strength"] = json_f32(d.bass_strength);
  j["mid_strength"] = json_f32(d.mid_strength);
  j["treble_strength"] = json_f32(d.treble_strength);
  j["energy"] = json_f32(d.energy);
  j["rhythm_pattern"] = f32_array(d.rhythm_pattern);
  return j;
}

Result<std::string> start_audio_capture() {
  AUDIO_ERROR_LOGGED().store(false);
  auto restarting = AUDIO_STATE().with([](AudioState& s) {
    if (!s.data.running) return false;
    s.data = AudioData{};
    return true;
  });
  if (!restarting) return fail(restarting.error());
  if (*restarting) wake_waiting_streams();
  // Gives the running thread time to see the stop; one that misses it is
  // shut out by the new generation below.
  if (*restarting) real_clock().sleep_for(RESTART_PAUSE);

  const std::uint64_t generation = next_audio_generation();
  auto set = AUDIO_STATE().with([generation](AudioState& s) {
    s.data.running = true;
    s.data.worker_alive = true;
    s.generation = generation;
  });
  if (!set) return fail(set.error());

  try {
    std::thread(audio_thread_main, generation).detach();
  } catch (const std::system_error&) {
    // No thread will ever clear the flags: clear them here.
    (void)AUDIO_STATE().with([generation](AudioState& s) {
      if (s.generation != generation) return;
      s.data.running = false;
      s.data.worker_alive = false;
    });
    return fail(SPAWN_THREAD_FAILED_TEXT);
  }
  log_info(LOG_TARGET_AUDIO, "{}", AUDIO_STARTED_TEXT);
  return std::string(AUDIO_STARTED_TEXT);
}

Result<std::string> stop_audio_capture() {
  auto was_running = AUDIO_STATE().with([](AudioState& s) {
    if (!s.data.running) return false;
    s.data.running = false;
    return true;
  });
  if (!was_running) return fail(was_running.error());
  if (!*was_running) return std::string(AUDIO_NOT_RUNNING_TEXT);
  wake_waiting_streams();

  for (int looks = 1;; ++looks) {
    auto alive = AUDIO_STATE().with([](AudioState& s) { return s.data.worker_alive; });
    if (!alive || !*alive) break;
    if (looks >= STOP_POLL_LOOKS) {
      (void)AUDIO_STATE().with([](AudioState& s) {
        if (s.data.worker_alive) s.data = AudioData{};
      });
      break;
    }
    real_clock().sleep_for(STOP_POLL_INTERVAL);
  }
  (void)AUDIO_STATE().with([](AudioState& s) { s.data = AudioData{}; });
  log_info(LOG_TARGET_AUDIO, "{}", AUDIO_STOPPED_TEXT);
  return std::string(AUDIO_STOPPED_TEXT);
}

Result<std::vector<float>> get_audio_spectrum() {
  return AUDIO_STATE().with([](AudioState& s) { return s.data.spectrum; });
}

Result<AudioData> get_audio_data() {
  return AUDIO_STATE().with([](AudioState& s) { return s.data; });
}

Status run_audio_capture(LoopbackSource& source, Clock& clock, std::uint64_t generation) {
  auto opened = source.open_default_output();
  if (!opened) return fail(opened.error());
  LoopbackStream& stream = **opened;
  const WaitingStreamEntry waiting(stream);
  const LoopbackFormat format = stream.format();

  AudioAnalyzer analyzer(static_cast<float>(format.sample_rate) * static_cast<float>(format.channels));
  const std::size_t block_bytes = static_cast<std::size_t>(format.bytes_per_frame) * BLOCK_FRAMES;
  // 4-byte samples, channels interleaved as captured.
  const std::size_t block_samples = block_bytes / sizeof(float);
  std::vector<float> samples(block_samples);
  std::vector<std::uint8_t> queue;
  int packet_errors = 0;

  for (;;) {
    auto wanted = still_wanted(generation);
    if (!wanted) return fail(wanted.error());
    if (!*wanted) break;

    auto frames = stream.next_packet_size();
    if (!frames) {
      // A lost device fails here on every pass: pause, and give up with its
      // error rather than spin a core unreported.
      if (++packet_errors >= PACKET_ERROR_LIMIT) return fail(frames.error());
      clock.sleep_for(PACKET_ERROR_FIRST_PAUSE * (1 << (packet_errors - 1)));
      continue;
    }
    packet_errors = 0;
    if (auto r = stream.read_packet(*frames, queue); !r) return r;

    std::size_t head = 0;
    while (block_bytes > 0 && queue.size() - head >= block_bytes) {
      std::memcpy(samples.data(), queue.data() + head, block_bytes);
      head += block_bytes;
      if (auto analysed = analyzer.analyse(samples, clock.now())) {
        if (auto r = publish(*analysed, generation); !r) return r;
      }
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));

    // Whether audio came or not, the next pass looks at the record first.
    (void)stream.wait(STREAM_WAIT);
  }

  if (auto r = stream.stop(); !r) return r;
  (void)AUDIO_STATE().with([generation](AudioState& s) {
    if (s.generation == generation) s.data.worker_alive = false;
  });
  return {};
}

void audio_thread_main(std::uint64_t generation) {
  try {
    Status result;
    try {
      auto source = loopback_source();
      result = run_audio_capture(*source, real_clock(), generation);
    } catch (const std::exception& e) {
      result = fail(e.what());
    } catch (...) {
      result = fail("unknown failure");
    }
    if (result) return;
    // A thread of an earlier start reports nothing: the flag and the record
    // belong to the current start now.
    auto current = AUDIO_STATE().with([generation](AudioState& s) { return s.generation == generation; });
    if (current && !*current) return;
    if (!AUDIO_ERROR_LOGGED().exchange(true)) log_error(LOG_TARGET_AUDIO, "音频捕获失败: {}", result.error());
    (void)AUDIO_STATE().with([generation](AudioState& s) {
      if (s.generation != generation) return;
      s.data.running = false;
      s.data.worker_alive = false;
    });
  } catch (...) {
    // Nothing more to do: even the report failed.
  }
}

}  // namespace zl
