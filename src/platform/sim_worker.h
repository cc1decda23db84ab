// Where the simulated devices do their own work: parsing what a screen was
// sent, checking and hashing its frames, logging every write. A device's
// write hands that work over here and returns as a real bulk write returns
// once the bytes are on the bus, so the application's threads carry none of
// it and the benches can tell the two apart (the thread is "sim-devices").
//
// One thread takes the jobs in the order they were posted, so what the
// devices saw, and the device log's lines, keep the order of the writes.
// Memory is bounded by bytes: a writer waits in reserve() while more than
// SIM_WORKER_PENDING_LIMIT bytes are waiting (nothing is ever dropped).
// The worker lives as long as the process: detached device threads may post
// to it until the very end.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace zl {

inline constexpr std::size_t SIM_WORKER_PENDING_LIMIT = std::size_t{64} << 20;

class SimWorker {
 public:
  // The job is told when it was posted: the moment of the write.
  using Job = std::function<void(std::chrono::steady_clock::time_point posted)>;

  // The process's worker, started on first use and never stopped.
  static SimWorker& shared() {
    static SimWorker* worker = new SimWorker();
    return *worker;
  }

  // Waits while the jobs waiting hold too many bytes, then counts `bytes` as
  // theirs until a post() hands them on. A single write larger than the
  // limit waits for an empty queue instead.
  void reserve(std::size_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto room = [&] { return pending_bytes_ == 0 || pending_bytes_ + bytes <= SIM_WORKER_PENDING_LIMIT; };
    if (!on_worker_thread() && !room()) {
      ++writers_waiting_;
      room_.wait(lock, room);
      --writers_waiting_;
    }
    pending_bytes_ += bytes;
  }
  // Queues a job, never waiting; `reserved` bytes (from reserve()) are freed
  // when it has run.
  void post(Job job, std::size_t reserved = 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back({std::move(job), reserved, std::chrono::steady_clock::now()});
      ++posted_;
    }
    work_.notify_one();
  }
  // Waits until every job posted before the call has run (at once on the
  // worker's own thread).
  void drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (on_worker_thread()) return;
    const std::uint64_t target = posted_;
    done_cv_.wait(lock, [&] { return done_ >= target; });
  }
  bool on_worker_thread() const { return std::this_thread::get_id() == thread_id_; }
  // Writers waiting in reserve() for room.
  int writers_waiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writers_waiting_;
  }

 private:
  struct Entry {
    Job job;
    std::size_t reserved;
    std::chrono::steady_clock::time_point posted;
  };

  SimWorker() {
    std::thread thread([this] { run(); });
    thread_id_ = thread.get_id();
    thread.detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "sim-devices");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      Entry entry = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      entry.job(entry.posted);
      entry.job = nullptr;  // what it holds goes before the count says it ran
      lock.lock();
      pending_bytes_ -= entry.reserved;
      ++done_;
      room_.notify_all();
      done_cv_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::condition_variable done_cv_;
  std::deque<Entry> jobs_;
  std::size_t pending_bytes_ = 0;
  int writers_waiting_ = 0;
  std::uint64_t posted_ = 0;
  std::uint64_t done_ = 0;
  std::thread::id thread_id_;
};

}  // namespace zl
