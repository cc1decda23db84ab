// Events for a page that has stopped answering. At most a few hundred calls
// go out unanswered; the events after them wait here instead, in order, an
// event equal to one already waiting (same name, same payload) taking its
// place at the end; beyond the limit the oldest is let go that a later one
// of its name follows, so the last of each name stays. What waits goes out
// once the page answers again; a newly loaded page reads its state afresh,
// so a load drops it all. The toolkit keeps the count of calls in flight;
// this holds no toolkit state.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace zl {

// Unanswered event calls to a page before later events wait.
inline constexpr std::size_t EVENTS_IN_FLIGHT_LIMIT = 256;
// Events that may wait; older ones are dropped beyond it.
inline constexpr std::size_t EVENTS_WAITING_LIMIT = 256;

struct PageEvent {
  std::string name;
  std::string payload_json;
};

class EventBacklog {
 public:
  explicit EventBacklog(std::size_t limit = EVENTS_WAITING_LIMIT) : limit_(limit) {}

  // Whether an event may go out now, given the calls still unanswered:
  // only when none wait (order is kept) and the page keeps up.
  bool may_send(std::size_t in_flight) const {
    return waiting_.empty() && in_flight < EVENTS_IN_FLIGHT_LIMIT;
  }
  void hold(PageEvent event);
  // The next waiting event, oldest first, when the calls in flight leave room.
  std::optional<PageEvent> next(std::size_t in_flight);
  void clear();
  std::size_t size() const { return waiting_.size(); }
  // Events let go since the start: replaced by an equal one, or beyond the limit.
  std::size_t dropped() const { return dropped_; }

 private:
  static std::string key_of(const PageEvent& e);
  void drop_one();
  void forget(const PageEvent& e);
  void erase(std::list<PageEvent>::iterator it);

  std::size_t limit_;
  std::list<PageEvent> waiting_;
  std::unordered_map<std::string, std::list<PageEvent>::iterator> by_key_;
  std::unordered_map<std::string, std::size_t> count_by_name_;
  std::size_t dropped_ = 0;
};

}  // namespace zl
