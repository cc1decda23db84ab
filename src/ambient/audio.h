// The audio analyser: loopback capture of what the default output device
// plays, turned into band levels, beats and tempo for the lighting modes.
// One shared record (AUDIO_STATE), four commands, one detached analysis
// thread per start.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/json.h"
#include "platform/pulse/loopback.h"

namespace zl {

inline constexpr std::string_view LOG_TARGET_AUDIO = "lumoracontrolhmi_lib::audio";

inline constexpr const char* AUDIO_STARTED_TEXT = "音频捕获已启动";
inline constexpr const char* AUDIO_STOPPED_TEXT = "音频捕获已停止";
inline constexpr const char* AUDIO_NOT_RUNNING_TEXT = "音频捕获未运行";
inline constexpr const char* SPAWN_THREAD_FAILED_TEXT = "failed to spawn thread";

struct AudioData {
  bool running = false;
  bool worker_alive = false;
  std::vector<float> spectrum = std::vector<float>(8, 0.0f);
  float beat_strength = 0;
  float tempo = 0;
  std::vector<float> frequency_bands = std::vector<float>(32, 0.0f);
  float bass_strength = 0;
  float mid_strength = 0;
  float treble_strength = 0;
  float energy = 0;
  std::vector<float> rhythm_pattern = std::vector<float>(16, 0.0f);
};

// The record and the generation of the start it belongs to. A thread only
// acts on the record while its own generation is current, so a thread left
// over from an earlier start can neither publish into nor clear the flags
// of a newer one.
struct AudioState {
  AudioData data;
  std::uint64_t generation = 0;
};

Guarded<AudioState>& AUDIO_STATE();
std::atomic<bool>& AUDIO_ERROR_LOGGED();

// A generation number never handed out before.
std::uint64_t next_audio_generation();

Json audio_data_to_json(const AudioData& data);

// Commands of the front end; the exit path calls stop_audio_capture too.
Result<std::string> start_audio_capture();
Result<std::string> stop_audio_capture();
Result<std::vector<float>> get_audio_spectrum();
Result<AudioData> get_audio_data();

// Body of the analysis thread of one start.
void audio_thread_main(std::uint64_t generation);

// Captures from `source` and analyses until the record stops wanting this
// generation. Ends with the audio system's error, if any.
Status run_audio_capture(LoopbackSource& source, Clock& clock, std::uint64_t generation);

// Consecutive failures to size the next packet are waited out with a
// doubling pause from PACKET_ERROR_FIRST_PAUSE; the PACKET_ERROR_LIMIT-th
// one ends the thread with its error (a lost device).
inline constexpr int PACKET_ERROR_LIMIT = 6;
inline constexpr std::chrono::milliseconds PACKET_ERROR_FIRST_PAUSE{10};

// The capture layer used by new threads; null restores PulseAudio.
void set_loopback_source(std::shared_ptr<LoopbackSource> source);
std::shared_ptr<LoopbackSource> loopback_source();

}  // namespace zl
