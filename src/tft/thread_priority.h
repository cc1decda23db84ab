// Raised priority for the threads that feed a TFT screen, so frames keep
// their pace while the machine is busy.
#pragma once

#include <string_view>

namespace zl {

inline constexpr std::string_view LOG_TARGET_THREAD_PRIORITY = "lumoracontrolhmi_lib::thread_priority::imp";

// Linux has no multimedia class scheduler: the guard only remembers whether
// a registration was made, so dropping it is always safe and mostly empty.
class MmcssGuard {
 public:
  MmcssGuard() = default;
  explicit MmcssGuard(bool registered) : registered_(registered) {}
  MmcssGuard(const MmcssGuard&) = delete;
  MmcssGuard& operator=(const MmcssGuard&) = delete;
  MmcssGuard(MmcssGuard&& other) noexcept : registered_(other.registered_) { other.registered_ = false; }
  MmcssGuard& operator=(MmcssGuard&&) = delete;
  ~MmcssGuard();

  bool registered() const { return registered_; }

 private:
  bool registered_ = false;
};

// Lifts the calling thread: its nice value to the highest level the process
// may take (THREAD_PRIORITY_HIGHEST), and SCHED_RR when ZL_TFT_SCHED_RR=1
// is set and allowed. Failures are logged at Debug and skipped.
MmcssGuard raise_worker_thread_priority();

// How far below the process's nice value a raised worker goes.
inline constexpr int THREAD_PRIORITY_HIGHEST_NICE_STEP = 2;

}  // namespace zl
