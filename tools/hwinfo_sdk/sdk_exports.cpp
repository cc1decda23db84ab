// The exported entry points. A build with ZL_SDK_OMIT_ORDINAL=<N> leaves
// that ordinal's export out, to exercise a caller's binding errors.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "hwinfo_sdk.h"
#include "sdk_model.h"

#ifndef ZL_SDK_OMIT_ORDINAL
// With the default 0 each `!= N` test below holds, so every ordinal is built. Setting it to 216
// drops that one function, while its row in kOrdinals stays.
#define ZL_SDK_OMIT_ORDINAL 0
#endif

// These asserts pin the record's binary layout: moving or resizing a field in the header stops the
// build. Neighbouring offsets bound each field, so unit has 48 - 16 = 32 bytes.
static_assert(sizeof(ZlSdkReading) == 464);
static_assert(offsetof(ZlSdkReading, present) == 0);
static_assert(offsetof(ZlSdkReading, value) == 8);
static_assert(offsetof(ZlSdkReading, unit) == 16);
static_assert(offsetof(ZlSdkReading, sensor_kind) == 48);
static_assert(offsetof(ZlSdkReading, sensor_name) == 60);
static_assert(offsetof(ZlSdkReading, sensor_name_alt) == 188);
static_assert(offsetof(ZlSdkReading, reading_code) == 316);
static_assert(offsetof(ZlSdkReading, core_index) == 320);
static_assert(offsetof(ZlSdkReading, thread_index) == 324);
static_assert(offsetof(ZlSdkReading, label) == 328);
static_assert(offsetof(ZlSdkReading, reading_subtype) == 460);

namespace {

using namespace zl_sdk;

// An ordinal's position here is its row in g_calls.
constexpr std::array<std::uint32_t, 7> kOrdinals = {594, 631, 197, 715, 453, 965, 216};
// Calls for sensor 256 and above reach only column 0.
constexpr int kCountedSensors = 256;

// Call counters: [ordinal slot][sensor index + 1]; column 0 counts every call.
std::array<std::array<std::atomic<std::uint64_t>, kCountedSensors + 1>, kOrdinals.size()> g_calls{};
// Flags of the latest init call, kept for zl_sdk_last_init_flags; init itself does not act on
// them.
std::atomic<std::uint32_t> g_init_flags{0};

// Sensor 3 raises columns 0 and 4; exports without a sensor pass -1 and raise column 0 alone.
// Relaxed order is enough because no other data is published through these counters.
void count(std::uint32_t ordinal, std::int32_t sensor) {
  for (std::size_t k = 0; k < kOrdinals.size(); ++k) {
    if (kOrdinals[k] != ordinal) continue;
    g_calls[k][0].fetch_add(1, std::memory_order_relaxed);
    if (sensor >= 0 && sensor < kCountedSensors)
      g_calls[k][static_cast<std::size_t>(sensor) + 1].fetch_add(1, std::memory_order_relaxed);
  }
}

struct State {
  // Created by the first init and kept, even when init fails, until ordinal 631 drops it.
  std::unique_ptr<Source> source;
  Model model;
  bool initialized = false;
};

// Never destroyed: a caller's thread may still be inside a call while the
// process exits. De-initialisation frees what it holds, so unloading the
// library leaves nothing behind.
State& state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  // Runs once, under the language's guard for local statics. Only the pointer is static, so no
  // State destructor is registered for exit.
  static State* s = new (storage) State();
  return *s;
}

// Null before a successful init, after de-initialisation and for an index out of range. The
// pointer leads into the model, so it must not be kept across a change to the sensor list.
const Sensor* sensor_at(std::int32_t index) {
  const State& s = state();
  if (!s.initialized || index < 0 || static_cast<std::size_t>(index) >= s.model.sensors.size())
    return nullptr;
  return &s.model.sensors[static_cast<std::size_t>(index)];
}

// Copies at most N bytes, adds no terminator and leaves the remaining bytes as they were, so the
// caller's record should arrive zeroed.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

}  // namespace

extern "C" {

#if ZL_SDK_OMIT_ORDINAL != 594
int32_t zl_sdk_ordinal_594(uint32_t flags) {
  count(594, -1);
  g_init_flags.store(flags);
  State& s = state();
  if (!s.source) {
    const char* fixture = std::getenv("ZL_HWINFO_FIXTURE");
    // An empty variable counts as unset. The environment is consulted only while no source is
    // held, so a new value takes effect after ordinal 631.
    s.source = fixture && *fixture ? make_fixture_source(fixture) : make_linux_source();
  }
  const std::int32_t result = s.source->init(s.model);
  s.initialized = result == 0;
  // Lets a caller read right after init, without calling ordinal 715 first.
  if (s.initialized) s.source->refresh(s.model);
  return result;
}
#endif

#if ZL_SDK_OMIT_ORDINAL != 631
void zl_sdk_ordinal_631(void) {
  count(631, -1);
  State& s = state();
  s.initialized = false;
  s.model = Model{};
  s.source.reset();
}
#endif

#if ZL_SDK_OMIT_ORDINAL != 197
int32_t zl_sdk_ordinal_197(void) {
  count(197, -1);
  const State& s = state();
  return s.initialized ? static_cast<int32_t>(s.model.sensors.size()) : 0;
}
#endif

#if ZL_SDK_OMIT_ORDINAL != 715
void zl_sdk_ordinal_715(void) {
  count(715, -1);
  State& s = state();
  // initialized implies a source: it is set only once one exists and cleared before the source is
  // released.
  if (s.initialized) s.source->refresh(s.model);
}
#endif

#if ZL_SDK_OMIT_ORDINAL != 453
void zl_sdk_ordinal_453(int32_t sensor_index) { count(453, sensor_index); }
#endif

#if ZL_SDK_OMIT_ORDINAL != 965
void zl_sdk_ordinal_965(int32_t sensor_index, char* buffer, uint32_t buffer_len) {
  count(965, sensor_index);
  const Sensor* sensor = sensor_at(sensor_index);
  // The buffer stays untouched here, and the zero test keeps buffer_len - 1 below from wrapping.
  if (!sensor || !buffer || buffer_len == 0) return;
  // Leaves room for the terminator: a 10-character name in an 8-byte buffer gives n = 7.
  const std::size_t n = sensor->name.size() < buffer_len ? sensor->name.size() : buffer_len - 1;
  std::memcpy(buffer, sensor->name.data(), n);
  buffer[n] = '\0';
}
#endif

#if ZL_SDK_OMIT_ORDINAL != 216
int32_t zl_sdk_ordinal_216(uint32_t reading_type, int32_t sensor_index, uint32_t reading_index,
                           ZlSdkReading* record) {
  count(216, sensor_index);
  const Sensor* sensor = sensor_at(sensor_index);
  if (!sensor || !record) return 0;
  const Reading* r = sensor->find(reading_type, reading_index);
  if (!r) return 0;
  // The reading exists but has no value now: the answer is still 1 and the record is left
  // unwritten, unlike the 0 for an unknown reading.
  if (!r->present) return 1;
  record->present = 1;
  record->value = r->value;
  put_text(record->unit, r->unit);
  // Kind 0, like an empty device text below, means the reading inherits the sensor's own.
  record->sensor_kind = r->kind ? r->kind : sensor->kind;
  put_text(record->sensor_name, r->device.empty() ? sensor->device : r->device);
  put_text(record->sensor_name_alt, r->device_alt.empty() ? sensor->device_alt : r->device_alt);
  record->reading_code = r->code;
  record->core_index = r->core;
  record->thread_index = r->thread;
  put_text(record->label, r->label);
  record->reading_subtype = r->subtype;
  return 1;
}
#endif

uint32_t zl_sdk_last_init_flags(void) { return g_init_flags.load(); }

// A negative sensor_index asks for the ordinal's total; an unknown ordinal or a sensor past the
// counted range gives 0.
uint64_t zl_sdk_call_count(uint32_t ordinal, int32_t sensor_index) {
  for (std::size_t k = 0; k < kOrdinals.size(); ++k) {
    if (kOrdinals[k] != ordinal) continue;
    if (sensor_index < 0) return g_calls[k][0].load();
    if (sensor_index < kCountedSensors) return g_calls[k][static_cast<std::size_t>(sensor_index) + 1].load();
  }
  return 0;
}

}  // extern "C"
