#include "common/logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace zl {
namespace {

// Copy-on-write registry: a record takes a snapshot under the lock and works
// without it, so outputs may log or take other locks themselves.
struct Registry {
  LogFormatter formatter;
  std::vector<std::pair<int, LogOutput>> outputs;
};

struct Holder {
  std::mutex mutex;
  std::shared_ptr<const Registry> current = std::make_shared<Registry>();
  int next_id = 1;
};

Holder& holder() {
  static Holder* h = new Holder();  // never destroyed: threads may log during exit
  return *h;
}

std::shared_ptr<const Registry> snapshot() {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.current;
}

template <class Fn>
void update(Fn&& fn) {
  auto& h = holder();
  std::lock_guard<std::mutex> lock(h.mutex);
  auto next = std::make_shared<Registry>(*h.current);
  fn(*next, h.next_id);
  h.current = std::move(next);
}

std::atomic<int> g_threshold{static_cast<int>(LogLevel::Info)};

// Records being delivered right now, so a removed output is never called
// after remove_log_output returns (its owner may be gone by then).
std::atomic<int> g_in_flight{0};
thread_local int t_depth = 0;

}  // namespace

const char* log_level_word(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "INFO";
}

void set_log_threshold(LogLevel threshold) { g_threshold.store(static_cast<int>(threshold)); }
LogLevel log_threshold() { return static_cast<LogLevel>(g_threshold.load()); }
bool log_enabled(LogLevel level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

void set_log_formatter(LogFormatter formatter) {
  update([&](Registry& r, int&) { r.formatter = std::move(formatter); });
}

int add_log_output(LogOutput output) {
  int id = 0;
  update([&](Registry& r, int& next_id) {
    id = next_id++;
    r.outputs.emplace_back(id, std::move(output));
  });
  return id;
}

void remove_log_output(int id) {
  update([&](Registry& r, int&) { std::erase_if(r.outputs, [id](const auto& e) { return e.first == id; }); });
  // Deliveries that took the old registry may still call the output.
  while (g_in_flight.load() > t_depth) std::this_thread::yield();
}

void log_record(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  g_in_flight.fetch_add(1);
  ++t_depth;
  struct Leave {
    ~Leave() {
      --t_depth;
      g_in_flight.fetch_sub(1);
    }
  } leave;
  auto registry = snapshot();
  if (!registry->formatter) return;
  std::string line;
  try {
    line = registry->formatter(level, target, message);
  } catch (...) {
    return;
  }
  for (const auto& [id, sink] : registry->outputs) {
    try {
      sink(level, line);
    } catch (...) {
    }
  }
}

}  // namespace zl
