#include "platform/desktop/event_backlog.h"

namespace zl {

std::string EventBacklog::key_of(const PageEvent& e) {
  std::string key;
  key.reserve(e.name.size() + 1 + e.payload_json.size());
  key.append(e.name).push_back('\0');
  key.append(e.payload_json);
  return key;
}

void EventBacklog::hold(PageEvent event) {
  std::string key = key_of(event);
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // The later one stands for both: a state that came back (focus in, out
    // and in again) ends where it ended.
    waiting_.erase(it->second);
    by_key_.erase(it);
    ++dropped_;
  }
  waiting_.push_back(std::move(event));
  by_key_.emplace(std::move(key), std::prev(waiting_.end()));
  while (waiting_.size() > limit_) {
    by_key_.erase(key_of(waiting_.front()));
    waiting_.pop_front();
    ++dropped_;
  }
}

std::optional<PageEvent> EventBacklog::next(std::size_t in_flight) {
  if (waiting_.empty() || in_flight >= EVENTS_IN_FLIGHT_LIMIT) return std::nullopt;
  PageEvent event = std::move(waiting_.front());
  waiting_.pop_front();
  by_key_.erase(key_of(event));
  return event;
}

void EventBacklog::clear() {
  dropped_ += waiting_.size();
  waiting_.clear();
  by_key_.clear();
}

}  // namespace zl
