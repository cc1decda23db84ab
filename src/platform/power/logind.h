// Power and session-end signals from logind over the system bus:
// PrepareForSleep and PrepareForShutdown, delivered as the power and
// session messages the power handling dispatches. While it listens it holds
// a delay inhibitor, so the blanking before sleep or shut-down finishes
// before the machine goes down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "common/error.h"

namespace zl {

inline constexpr std::uint32_t WM_QUERYENDSESSION = 0x0011;
inline constexpr std::uint32_t WM_ENDSESSION = 0x0016;
inline constexpr std::uint32_t WM_POWERBROADCAST = 0x0218;
inline constexpr std::uintptr_t PBT_APMSUSPEND = 4;
inline constexpr std::uintptr_t PBT_APMRESUMESUSPEND = 7;
inline constexpr std::uintptr_t PBT_APMRESUMEAUTOMATIC = 18;

using PowerMessageSink = std::function<void(std::uint32_t message, std::uintptr_t wparam)>;

class PowerSignalSource {
 public:
  virtual ~PowerSignalSource() = default;
  // Calls deliver for each signal on the calling thread, returning only
  // when it cannot listen (any more); ready() runs once listening started.
  virtual Status run(const std::function<void()>& ready, const PowerMessageSink& deliver) = 0;
};

std::unique_ptr<PowerSignalSource> make_logind_source();

// How one logind signal reads as messages: sleep → suspend; wake → resume;
// shut-down → query and end of session; a cancelled shut-down → the end
// of session with wparam 0.
void deliver_prepare_for_sleep(bool start, const PowerMessageSink& deliver);
void deliver_prepare_for_shutdown(bool start, const PowerMessageSink& deliver);

}  // namespace zl
