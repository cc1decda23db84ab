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
    erase(it->second);
    ++dropped_;
  }
  ++count_by_name_[event.name];
  waiting_.push_back(std::move(event));
  by_key_.emplace(std::move(key), std::prev(waiting_.end()));
  if (waiting_.size() > limit_) drop_one();
}

void EventBacklog::drop_one() {
  // The oldest that a later event of its name follows: the last of each
  // name tells where that state ended (a conversion's final progress under
  // a flood of sync events), so it stays while anything else can go.
  auto victim = waiting_.begin();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it)
    if (count_by_name_[it->name] > 1) {
      victim = it;
      break;
    }
  erase(victim);
  ++dropped_;
}

void EventBacklog::forget(const PageEvent& e) {
  by_key_.erase(key_of(e));
  if (auto n = count_by_name_.find(e.name); n != count_by_name_.end() && --n->second == 0)
    count_by_name_.erase(n);
}

void EventBacklog::erase(std::list<PageEvent>::iterator it) {
  forget(*it);
  waiting_.erase(it);
}

std::optional<PageEvent> EventBacklog::next(std::size_t in_flight) {
  if (waiting_.empty() || in_flight >= EVENTS_IN_FLIGHT_LIMIT) return std::nullopt;
  forget(waiting_.front());
  PageEvent event = std::move(waiting_.front());
  waiting_.pop_front();
  return event;
}

void EventBacklog::clear() {
  dropped_ += waiting_.size();
  waiting_.clear();
  by_key_.clear();
  count_by_name_.clear();
}

}  // namespace zl
