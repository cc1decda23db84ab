/*
 * Queues jobs under one mutex, then either wakes an idle worker or starts a detached one. Workers
 * take jobs oldest first, run them with the mutex released, and leave after an idle spell.
 */
#include "common/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/logger.h"

namespace zl {
namespace {

constexpr int MAX_THREADS = 128;
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(10);

struct Pool {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: its threads are detached
  return *p;
}

void worker() {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    ++p.idle;
    bool got = p.ready.wait_for(lock, IDLE_TIMEOUT, [&] { return !p.jobs.empty(); });
    --p.idle;
    if (!got) break;
    auto job = std::move(p.jobs.front());
    p.jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      log_error("lumoracontrolhmi_lib", "blocking job failed: {}", e.what());
    } catch (...) {
      log_error("lumoracontrolhmi_lib", "blocking job failed");
    }
    lock.lock();
  }
  --p.threads;
}

}  // namespace

void run_blocking(std::function<void()> job) {
  Pool& p = pool();
  std::unique_lock<std::mutex> lock(p.mutex);
  p.jobs.push_back(std::move(job));
  // The new job is already counted in the queue, so the idle threads must cover all of it: with 1
  // idle and 2 queued, 1 > 1 fails and a thread is started. At the cap the job stays queued until
  // a worker comes back for it.
  if (p.idle > static_cast<int>(p.jobs.size()) - 1 || p.threads >= MAX_THREADS) {
    p.ready.notify_one();
    return;
  }
  ++p.threads;
  lock.unlock();
  std::thread(worker).detach();
}

int blocking_pool_threads() {
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.threads;
}

}  // namespace zl
