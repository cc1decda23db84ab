#include "tft/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/logger.h"

namespace zl {
namespace {

bool sched_rr_wanted() {
  const char* v = std::getenv("ZL_TFT_SCHED_RR");
  return v && std::string_view(v) == "1";
}

// Nice is per thread on Linux (setpriority on the thread id). Going below
// the process's value needs CAP_SYS_NICE or RLIMIT_NICE; without either the
// thread stays where it is, as a refused SetThreadPriority would.
bool set_thread_highest() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int process_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  if (process_nice == -1 && errno != 0) return false;
  const int target = process_nice - THREAD_PRIORITY_HIGHEST_NICE_STEP;
  return ::setpriority(PRIO_PROCESS, tid, target) == 0;
}

bool set_thread_round_robin() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  return ::sched_setscheduler(0, SCHED_RR, &param) == 0;
}

}  // namespace

MmcssGuard::~MmcssGuard() = default;

MmcssGuard raise_worker_thread_priority() {
  if (!set_thread_highest())
    log_debug(LOG_TARGET_THREAD_PRIORITY, "SetThreadPriority(THREAD_PRIORITY_HIGHEST) 失败");
  // The "Pro Audio" registration has no Linux counterpart unless real-time
  // scheduling is asked for and allowed.
  if (!sched_rr_wanted()) return MmcssGuard{};
  if (set_thread_round_robin()) {
    log_debug(LOG_TARGET_THREAD_PRIORITY, "TFT/USB 工作线程已启用 MMCSS Pro Audio");
    return MmcssGuard{true};
  }
  log_debug(LOG_TARGET_THREAD_PRIORITY, "MMCSS AvSetMmThreadCharacteristicsW(Pro Audio) 失败");
  return MmcssGuard{};
}

}  // namespace zl
