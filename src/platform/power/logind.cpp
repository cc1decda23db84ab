/*
 * Turns two logind signals into power and session messages on the thread that calls run(). That
 * call connects to the system bus, subscribes to both signals, takes a delay lock and then loops
 * until the bus fails. Each signal reaches on_signal, which passes it through a deliver_ function
 * to the caller's sink, then drops the lock when something is starting or takes it again when it
 * is over. The sink must finish its work before it returns, because the lock goes right after.
 */
#include "platform/power/logind.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zl {
namespace {

constexpr const char* LOGIND_SERVICE = "org.freedesktop.login1";
constexpr const char* LOGIND_PATH = "/org/freedesktop/login1";
constexpr const char* LOGIND_MANAGER = "org.freedesktop.login1.Manager";

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};

struct SlotDeleter {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes what was held before storing the new descriptor; with no argument it just empties the
  // holder, which for the inhibitor is what releases the lock.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes sd-bus's negative errno, so -13 reads as the text for error 13 followed by "(os error
// 13)".
std::string bus_error_text(int rc) { return fmt::format("{} (os error {})", std::strerror(-rc), -rc); }

class LogindSource final : public PowerSignalSource {
 public:
  Status run(const std::function<void()>& ready, const PowerMessageSink& deliver) override {
    sd_bus* raw = nullptr;
    if (int rc = sd_bus_open_system(&raw); rc < 0) return fail(bus_error_text(rc));
    bus_.reset(raw);
    deliver_ = &deliver;
    // Subscribed before the lock is taken and ready() runs, so a signal arriving meanwhile is
    // queued for the loop.
    for (const char* member : {"PrepareForSleep", "PrepareForShutdown"}) {
      sd_bus_slot* slot = nullptr;
      int rc = sd_bus_match_signal(bus_.get(), &slot, LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, member,
                                   &LogindSource::on_signal, this);
      if (rc < 0) return fail(bus_error_text(rc));
      slots_.emplace_back(slot);
    }
    take_inhibitor();
    ready();
    for (;;) {
      int rc = sd_bus_process(bus_.get(), nullptr);
      if (rc < 0) return fail(bus_error_text(rc));
      // More messages may already be queued, so waiting starts only once a pass finds nothing to
      // do.
      if (rc > 0) continue;
      rc = sd_bus_wait(bus_.get(), UINT64_MAX);
      if (rc < 0 && rc != -EINTR) return fail(bus_error_text(rc));
    }
  }

 private:
  // A delay lock: logind waits (up to its own limit) until it is let go.
  // Without one, the handling still runs but may lose the race.
  void take_inhibitor() {
    // Keeps one lock at most when a signal reports an end without a start before it.
    if (inhibitor_.valid()) return;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int rc =
        sd_bus_call_method(bus_.get(), LOGIND_SERVICE, LOGIND_PATH, LOGIND_MANAGER, "Inhibit", &error, &reply,
                           "ssss", "sleep:shutdown", "ZEPHYRLINE", "Turning the screens off", "delay");
    if (rc >= 0) {
      // The message owns this descriptor and closes it when unreferenced, hence the duplicate,
      // numbered 3 or above to stay clear of the standard streams.
      int fd = -1;
      if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0)
        inhibitor_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }

  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<LogindSource*>(userdata);
    int start = 0;
    // An unreadable signal delivers nothing and leaves the lock as it was.
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    const std::string member = sd_bus_message_get_member(m) ? sd_bus_message_get_member(m) : "";
    if (member == "PrepareForSleep")
      deliver_prepare_for_sleep(start != 0, *self->deliver_);
    else
      deliver_prepare_for_shutdown(start != 0, *self->deliver_);
    // Handled: let the machine go on; back from sleep: hold it again.
    if (start)
      self->inhibitor_.reset();
    else
      self->take_inhibitor();
    return 0;
  }

  std::unique_ptr<sd_bus, BusDeleter> bus_;
  std::vector<std::unique_ptr<sd_bus_slot, SlotDeleter>> slots_;
  // Borrowed from run()'s argument, so valid only while run() is active.
  const PowerMessageSink* deliver_ = nullptr;
  Fd inhibitor_;
};

}  // namespace

std::unique_ptr<PowerSignalSource> make_logind_source() { return std::make_unique<LogindSource>(); }

void deliver_prepare_for_sleep(bool start, const PowerMessageSink& deliver) {
  deliver(WM_POWERBROADCAST, start ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC);
}

void deliver_prepare_for_shutdown(bool start, const PowerMessageSink& deliver) {
  // The sink returns nothing, so the query cannot stop the end message that follows it.
  if (start) {
    deliver(WM_QUERYENDSESSION, 0);
    deliver(WM_ENDSESSION, 1);
  } else {
    deliver(WM_ENDSESSION, 0);
  }
}

}  // namespace zl
