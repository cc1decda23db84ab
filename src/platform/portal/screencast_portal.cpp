/*
 * Opens a monitor-sharing session with the desktop portal over a D-Bus connection of its own and
 * hands out the PipeWire node and descriptor to read it from. ScreenCastSession::open connects,
 * checks what the portal offers, then runs CreateSession, SelectSources and Start in that order;
 * each step goes through one helper that pairs the call with its later Response signal. Signals
 * land on a private main context that runs only while a method here iterates it, so the flags they
 * set need no lock but are only as fresh as the last iteration. A token file can carry the
 * permission to the next run, and a process-wide flag stops asking for that once it has failed.
 */
#include "platform/portal/screencast_portal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/glib_handles.h"

namespace zl::portal {
namespace {

// Signals subscribed inside the scope are delivered on `context`.
class ContextScope {
 public:
  // GDBus remembers the thread-default context at the moment of subscribing, so the scope need
  // only cover the subscribe call, not the wait. Push and pop must pair on the same thread; a copy
  // would pop twice, hence no copying.
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";
constexpr const char* SESSION_INTERFACE = "org.freedesktop.portal.Session";
// How long the dialog's wait sleeps between looks at the caller's wish.
constexpr int DIALOG_TICK_MS = 100;
// Far below the usual call time-out, since closing happens on the way out and its result is not
// used.
constexpr int CLOSE_TIMEOUT_MS = 3000;
// Four tries have three pauses between them, so the retries add 3 x 500 ms = 1.5 s to the time the
// requests themselves take.
constexpr int CREATE_SESSION_TRIES = 4;
constexpr int CREATE_SESSION_PAUSE_MS = 500;
constexpr std::size_t MAX_TOKEN_LENGTH = 1024;

// Shared by the whole process: set when a request that asked for persistence failed after the
// session's creation, and read by later opens so that they leave persistence out from the start.
std::atomic<bool> g_persist_refused{false};

std::string gerror_text(const GError* error) {
  return error != nullptr && error->message != nullptr ? std::string(error->message)
                                                       : std::string("unknown error");
}

// Gives the D-Bus error name, such as org.freedesktop.DBus.Error.ServiceUnknown, or an empty
// string for errors raised locally, such as a time-out. GLib returns a newly allocated name, so it
// is copied and freed here.
std::string remote_error_name(const GError* error) {
  if (error == nullptr || !g_dbus_error_is_remote_error(error)) return {};
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

// The counter separates requests within the process and the random salt separates processes. The
// first token looks like zl1_0000beef: letters, digits and underscores only, because it becomes an
// element of a D-Bus object path.
std::string next_handle_token() {
  static std::atomic<std::uint32_t> counter{0};
  static const std::uint32_t salt = std::random_device{}();
  return fmt::format("zl{}_{:08x}", counter.fetch_add(1) + 1, salt);
}

// The session bus's address without ever starting a bus (GLib's own look-up
// may launch one through the X server).
std::optional<std::string> session_bus_address() {
  // An address set in the environment wins, and an empty variable counts as unset.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
    const std::string socket = std::string(runtime) + "/bus";
    // Only an existing socket is accepted. With XDG_RUNTIME_DIR=/run/user/1000 the result is
    // unix:path=/run/user/1000/bus; a missing entry or a plain file there means no address.
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> dict_u32(GVariant* dict, const char* key) {
  guint32 value = 0;
  // The lookup fails for a missing key and also for a value of another type, so a malformed
  // property reads like an absent one.
  if (dict != nullptr && g_variant_lookup(dict, key, "u", &value)) return value;
  return std::nullopt;
}

}  // namespace

// Keeps a person's refusal (1) apart from other failures: Cancelled is never asked again by open,
// while any code above 1 becomes a failure that may be retried.
Response response_from_code(std::uint32_t code) {
  switch (code) {
    case 0:
      return Response::Success;
    case 1:
      return Response::Cancelled;
    default:
      return Response::Other;
  }
}

bool is_wayland_session(const char* wayland_display, const char* session_type) {
  // A non-empty WAYLAND_DISPLAY decides alone, even when the session type says x11; the type is
  // consulted only when the display is unset or empty.
  if (wayland_display != nullptr && *wayland_display != '\0') return true;
  return session_type != nullptr && std::string_view(session_type) == "wayland";
}

bool is_wayland_session() {
  return is_wayland_session(std::getenv("WAYLAND_DISPLAY"), std::getenv("XDG_SESSION_TYPE"));
}

std::optional<std::string> read_restore_token(const std::filesystem::path& file) {
  // A regular file only, never waited on (a FIFO put in its place would
  // hold the capture worker for good), and no larger than a token.
  auto opened = open_regular_file(file);
  if (!opened) return std::nullopt;
  // Two bytes over the limit, 1026 in all, leave room for a line end after a token of full length;
  // the length is checked again after trimming.
  auto bytes = read_capped(opened->fd.get(), MAX_TOKEN_LENGTH + 2);
  if (!bytes) return std::nullopt;
  std::string token = std::move(*bytes);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  if (token.empty() || token.size() > MAX_TOKEN_LENGTH) return std::nullopt;
  // Tokens are printable ASCII (the portals hand out UUIDs).
  const bool printable = std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7f; });
  if (!printable) return std::nullopt;
  return token;
}

// An empty token deletes the stored one. Removing a file that does not exist sets no error, so
// that case returns true as well.
bool write_restore_token(const std::filesystem::path& file, std::string_view token) {
  if (token.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return !ec;
  }
  // The token stands for a granted permission, so only the owner may read the file. The line end
  // added here is trimmed again by read_restore_token.
  return atomic_write_file(file, std::string(token) + "\n", 0600).has_value();
}

// Predicts the object path the portal will use for a request, so its Response can be subscribed to
// beforehand. For the bus name :1.42 and the token zl1_0000beef it gives
// /org/freedesktop/portal/desktop/request/1_42/zl1_0000beef.
std::string request_path(std::string_view unique_name, std::string_view token) {
  std::string sender(unique_name);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  std::replace(sender.begin(), sender.end(), '.', '_');
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

bool persistence_refused() { return g_persist_refused.load(); }
void reset_persistence_refused() { g_persist_refused.store(false); }

// ---- the session ----

struct ScreenCastSession::Impl {
  // Private to the session, so waiting here never runs the callbacks of another main loop in the
  // program.
  GMainContextPtr context{g_main_context_new()};
  GObjectPtr<GDBusConnection> bus;
  std::string unique_name;
  // Stays 0 when the portal reports no version, which connect treats as a missing ScreenCast
  // interface.
  std::uint32_t version = 0;
  std::uint32_t source_types = 0;
  std::uint32_t cursor_modes = 0;
  std::chrono::milliseconds timeout{15000};

  // Empty means there is no session to close; close_session relies on this to do nothing when
  // called again.
  std::string session_path;
  guint closed_subscription = 0;
  guint owner_subscription = 0;
  guint backend_subscription = 0;
  bool closed = false;
  // Set when the portal's bus name loses its owner. It stays set until open clears it for a second
  // attempt, and meanwhile the session counts as closed.
  bool portal_gone = false;
  // A desktop back end of the portal that left the bus (crashed) since the
  // current request was made; the portal itself then never answers it.
  std::string backend_lost;
  // The method whose request failed last.
  std::string failed_method;
  bool persistent = false;

  // The subscriptions hold a raw pointer to this object, so they are dropped before its members
  // go. The session is closed first, while the bus is still there to carry the call.
  ~Impl() {
    close_session();
    if (owner_subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), owner_subscription);
    if (backend_subscription != 0) g_dbus_connection_signal_unsubscribe(bus.get(), backend_subscription);
  }

  std::expected<void, PortalError> connect(std::chrono::milliseconds call_timeout) {
    timeout = call_timeout;
    const auto address = session_bus_address();
    if (!address)
      return std::unexpected(
          PortalError{FailureKind::Unavailable, "没有会话总线（DBUS_SESSION_BUS_ADDRESS 未设置）"});
    // Connected on our context so that a bus that never answers the
    // handshake cannot hold the worker.
    struct Pending {
      // Lives on the stack of connect and is written by the asynchronous callback, so connect must
      // not return before done is set.
      bool done = false;
      GDBusConnection* connection = nullptr;
      GError* error = nullptr;
    } pending;
    GObjectPtr<GCancellable> cancel(g_cancellable_new());
    {
      ContextScope scope(context.get());
      g_dbus_connection_new_for_address(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel.get(),
          [](GObject*, GAsyncResult* result, gpointer data) {
            auto* p = static_cast<Pending*>(data);
            p->connection = g_dbus_connection_new_for_address_finish(result, &p->error);
            p->done = true;
          },
          &pending);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Past the deadline the loop cancels but keeps iterating, because the callback still has to
    // run and report the cancellation. Leaving at the deadline would let it write into a dead
    // stack frame.
    while (!pending.done) {
      if (std::chrono::steady_clock::now() >= deadline) g_cancellable_cancel(cancel.get());
      iterate(DIALOG_TICK_MS);
    }
    bus.reset(pending.connection);
    GErrorPtr error(pending.error);
    if (!bus)
      return std::unexpected(PortalError{FailureKind::Unavailable,
                                         fmt::format("无法连接会话总线: {}", gerror_text(error.get()))});
    // With exit-on-close, losing the bus would end the whole process with SIGTERM; here it should
    // cost no more than the screen share.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    unique_name = g_dbus_connection_get_unique_name(bus.get());

    {
      ContextScope scope(context.get());
      // The portal's name is passed as the first-argument filter, so changes of other names on the
      // bus do not reach the callback.
      owner_subscription = g_dbus_connection_signal_subscribe(
          bus.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
          "/org/freedesktop/DBus", PORTAL_BUS_NAME, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_owner_changed, this,
          nullptr);
    }

    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", SCREENCAST_INTERFACE), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(timeout.count()), nullptr, &raw));
    error.reset(raw);
    if (!reply) {
      // Three failures get a text of their own: no portal on the bus, no answer in time (15000 ms
      // reads as 15 seconds), and anything else, which is reported as a missing interface along
      // with the bus's message.
      const std::string name = remote_error_name(error.get());
      if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
          name == "org.freedesktop.DBus.Error.NameHasNoOwner")
        return std::unexpected(
            PortalError{FailureKind::Unavailable, fmt::format("会话总线上没有桌面门户 {}", PORTAL_BUS_NAME)});
      if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
        return std::unexpected(PortalError{FailureKind::Unavailable,
                                           fmt::format("桌面门户 {} 秒内没有应答", timeout.count() / 1000)});
      return std::unexpected(
          PortalError{FailureKind::Unavailable,
                      fmt::format("桌面门户没有 ScreenCast 接口: {}", gerror_text(error.get()))});
    }
    GVariant* props = g_variant_get_child_value(reply.get(), 0);
    // The child value comes with a reference of its own, which this handle releases; props stays
    // valid until the end of the method.
    GVariantPtr owned(props);
    version = dict_u32(props, "version").value_or(0);
    source_types = dict_u32(props, "AvailableSourceTypes").value_or(0);
    cursor_modes = dict_u32(props, "AvailableCursorModes").value_or(0);
    if (version == 0)
      return std::unexpected(PortalError{FailureKind::Unavailable, "桌面门户没有 ScreenCast 接口"});
    // The source types are a bit mask, so a portal offering monitors and windows passes and one
    // offering only windows does not. A missing property reads as 0 and fails too.
    if ((source_types & SOURCE_TYPE_MONITOR) == 0)
      return std::unexpected(PortalError{FailureKind::Unavailable, "桌面门户不提供显示器共享"});
    return {};
  }

  // The name a NameOwnerChanged signal says lost its owner, or null.
  static const gchar* name_lost(GVariant* parameters) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)"))) return nullptr;
    const gchar* name = nullptr;
    const gchar* old_owner = nullptr;
    const gchar* new_owner = nullptr;
    // The strings are borrowed from the signal's parameters, so the returned name must be copied
    // if it is to outlive the callback. An empty new owner means the name was lost; a direct
    // handover to another owner returns null.
    g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
    return new_owner == nullptr || *new_owner == '\0' ? name : nullptr;
  }

  static void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, gpointer data) {
    if (name_lost(parameters) != nullptr) static_cast<Impl*>(data)->portal_gone = true;
  }

  static void on_backend_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer data) {
    if (const gchar* name = name_lost(parameters)) static_cast<Impl*>(data)->backend_lost = name;
  }

  static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                        gpointer data) {
    static_cast<Impl*>(data)->closed = true;
  }

  struct ResponseWait {
    bool received = false;
    // Starts as a code that response_from_code maps to Other, so an unset answer can never pass
    // for success.
    std::uint32_t code = 2;
    GVariantPtr results;
  };

  static void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    auto* wait = static_cast<ResponseWait*>(data);
    // A signal of another shape is ignored and the wait goes on; g_variant_get needs the exact
    // type to unpack safely.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    guint32 code = 2;
    GVariant* results = nullptr;
    g_variant_get(parameters, "(u@a{sv})", &code, &results);
    wait->code = code;
    // The @ format hands over a new reference, which the handle now owns. received is set last,
    // and it is what ends the loop in request.
    wait->results.reset(results);
    wait->received = true;
  }

  // One look at the bus: waits at most `ms` for something to dispatch.
  void iterate(int ms) {
    // The blocking iteration below returns once any source has been dispatched; this timer makes
    // sure that one will be. It can therefore return well before `ms`, which is why callers check
    // a deadline of their own instead of counting calls.
    GSource* tick = g_timeout_source_new(static_cast<guint>(ms));
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, context.get());
    g_main_context_iteration(context.get(), TRUE);
    // The iteration may have ended because of a signal, with the timer still attached; without
    // this, unused timers would pile up in the context.
    g_source_destroy(tick);
    g_source_unref(tick);
  }

  void dispatch_pending() {
    // Never blocks, and stops after 64 rounds so that a steady flow of signals cannot hold the
    // caller.
    for (int i = 0; i < 64 && g_main_context_iteration(context.get(), FALSE); ++i) {
    }
  }

  // Calls a portal method that answers with a Request object, then waits
  // for its Response. `options` gains the handle_token and `arguments` puts
  // it into the call's parameters. Without `keep_waiting` the response must
  // come within the call time-out.
  std::expected<GVariantPtr, PortalError> request(const char* method,
                                                  const std::function<GVariant*(GVariant*)>& arguments,
                                                  GVariantBuilder* options,
                                                  const std::function<bool()>* keep_waiting) {
    const std::string token = next_handle_token();
    // Noted before the call and cleared only on success, so after a failure open can tell which
    // step went wrong.
    failed_method = method;
    g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    std::string path = request_path(unique_name, token);
    ResponseWait wait;
    guint subscription = 0;
    const auto subscribe = [&](const std::string& object) {
      ContextScope scope(context.get());
      return g_dbus_connection_signal_subscribe(bus.get(), PORTAL_BUS_NAME, REQUEST_INTERFACE, "Response",
                                                object.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                &Impl::on_response, &wait, nullptr);
    };
    // Subscribed before the call, so a quick Response is never missed.
    subscription = subscribe(path);
    // Holds the address of the id, not its value, so a later re-subscription is the one dropped.
    // It is declared after `wait` and so destroyed before it, which ends the subscription while
    // the callback's target still exists.
    struct Unsubscribe {
      GDBusConnection* bus;
      guint* id;
      ~Unsubscribe() {
        if (*id != 0) g_dbus_connection_signal_unsubscribe(bus, *id);
      }
    } unsubscribe{bus.get(), &subscription};
    // Ending the builder uses it up, and the resulting floating value is taken over by the call's
    // parameters. Each request therefore needs a freshly initialised builder.
    GVariant* parameters = arguments(g_variant_builder_end(options));
    dispatch_pending();
    backend_lost.clear();

    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, SCREENCAST_INTERFACE, method, parameters,
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(timeout.count()), nullptr, &raw));
    GErrorPtr error(raw);
    if (!reply)
      return std::unexpected(
          PortalError{FailureKind::Failed, fmt::format("{} 调用失败: {}", method, gerror_text(error.get()))});
    const gchar* handle = nullptr;
    g_variant_get(reply.get(), "(&o)", &handle);
    if (path != handle) {
      // Portals older than handle_token choose their own path.
      g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
      path = handle;
      subscription = subscribe(path);
    }

    // The clock starts anew after the call's own reply, so a request without keep_waiting can take
    // up to about twice the time-out: 30 s with 15 s.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!wait.received) {
      if (portal_gone)
        return std::unexpected(
            PortalError{FailureKind::Failed, fmt::format("{} 等待中桌面门户退出", method)});
      // A non-null pointer means a person is being asked, so no deadline applies. If the function
      // it points to is empty, the wait ends only with a Response or when the portal leaves the
      // bus.
      if (keep_waiting != nullptr) {
        if (*keep_waiting && !(*keep_waiting)()) {
          // Closing the Request object withdraws the dialog, so it does not stay on the screen
          // once nobody waits for its answer.
          call_close(path.c_str(), REQUEST_INTERFACE);
          return std::unexpected(PortalError{FailureKind::Interrupted, "等待屏幕共享确认时已停止"});
        }
      } else if (std::chrono::steady_clock::now() >= deadline) {
        call_close(path.c_str(), REQUEST_INTERFACE);
        return std::unexpected(PortalError{
            FailureKind::Failed, fmt::format("{} 在 {} 秒内没有应答", method, timeout.count() / 1000)});
      }
      iterate(DIALOG_TICK_MS);
    }
    switch (response_from_code(wait.code)) {
      case Response::Success:
        failed_method.clear();
        return std::move(wait.results);
      case Response::Cancelled:
        return std::unexpected(PortalError{FailureKind::Declined, "用户在屏幕共享对话框中选择了取消"});
      case Response::Other:
        break;
    }
    return std::unexpected(
        PortalError{FailureKind::Failed, fmt::format("{} 被桌面门户拒绝（应答 {}）", method, wait.code)});
  }

  void call_close(const char* object, const char* interface) {
    // A null error pointer and an unused reply: an object that is already gone is no problem for
    // the caller, who waits 3 s at most.
    GVariantPtr ignored(g_dbus_connection_call_sync(bus.get(), PORTAL_BUS_NAME, object, interface, "Close",
                                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                    CLOSE_TIMEOUT_MS, nullptr, nullptr));
  }

  void close_session() {
    if (session_path.empty()) return;
    // Unsubscribed before the Close call, so the end of this session cannot mark a following one
    // as closed.
    if (closed_subscription != 0) {
      g_dbus_connection_signal_unsubscribe(bus.get(), closed_subscription);
      closed_subscription = 0;
    }
    // After a Closed signal or the loss of the portal there is no session object left to call, and
    // trying would only cost time.
    if (!closed && !portal_gone) call_close(session_path.c_str(), SESSION_INTERFACE);
    session_path.clear();
  }

  // CreateSession, SelectSources and Start; the monitor on success.
  std::expected<SharedMonitor, PortalError> ask(const SessionRequest& req, bool persist) {
    // A second attempt on the same connection must not leave the first one's session open, and its
    // closed flag must not carry over to the new session.
    close_session();
    closed = false;
    persistent = persist;

    // A back end that is still closing a session, or was just started again
    // after it went away, refuses new ones for a moment: a few tries.
    std::expected<GVariantPtr, PortalError> created;
    for (int attempt = 1;; ++attempt) {
      // Built inside the loop because request consumes the builder, and so that each try has a
      // session token of its own.
      GVariantBuilder create;
      g_variant_builder_init(&create, G_VARIANT_TYPE_VARDICT);
      const std::string session_token = next_handle_token();
      g_variant_builder_add(&create, "{sv}", "session_handle_token",
                            g_variant_new_string(session_token.c_str()));
      created = request(
          "CreateSession", [](GVariant* opts) { return g_variant_new("(@a{sv})", opts); }, &create, nullptr);
      // Only a plain failure is tried again. The other kinds would come out the same, and the
      // fourth failure is passed on to the caller.
      if (created || created.error().kind != FailureKind::Failed || attempt == CREATE_SESSION_TRIES) break;
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(CREATE_SESSION_PAUSE_MS);
      while (std::chrono::steady_clock::now() < until) iterate(DIALOG_TICK_MS);
    }
    if (!created) return std::unexpected(created.error());
    const gchar* handle = nullptr;
    // The handle may come as a string or as an object path; both are accepted. It is borrowed from
    // `created`, so session_path takes a copy.
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->get(), "session_handle", "&o", &handle))
      return std::unexpected(PortalError{FailureKind::Failed, "CreateSession 没有给出会话"});
    // GLib requires a valid path both for the subscription and for the "o" arguments below, so a
    // bad one has to be stopped here.
    if (!g_variant_is_object_path(handle))
      return std::unexpected(PortalError{FailureKind::Failed, "CreateSession 给出的会话路径无效"});
    session_path = handle;
    {
      ContextScope scope(context.get());
      closed_subscription = g_dbus_connection_signal_subscribe(
          bus.get(), PORTAL_BUS_NAME, SESSION_INTERFACE, "Closed", session_path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_closed, this, nullptr);
    }

    GVariantBuilder select;
    g_variant_builder_init(&select, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&select, "{sv}", "types", g_variant_new_uint32(SOURCE_TYPE_MONITOR));
    g_variant_builder_add(&select, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    // The mode is requested only when the portal lists it; with no cursor modes reported the
    // option is left out and the portal's own default applies.
    if ((cursor_modes & CURSOR_MODE_HIDDEN) != 0)
      g_variant_builder_add(&select, "{sv}", "cursor_mode", g_variant_new_uint32(CURSOR_MODE_HIDDEN));
    if (persist) {
      g_variant_builder_add(&select, "{sv}", "persist_mode", g_variant_new_uint32(PERSIST_UNTIL_REVOKED));
      // Without a usable token the permission is still asked to be kept; there is just no earlier
      // one to restore.
      if (auto token = read_restore_token(req.token_file))
        g_variant_builder_add(&select, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
    }
    auto selected = request(
        "SelectSources",
        [this](GVariant* opts) { return g_variant_new("(o@a{sv})", session_path.c_str(), opts); }, &select,
        nullptr);
    if (!selected) return std::unexpected(selected.error());

    GVariantBuilder start;
    g_variant_builder_init(&start, G_VARIANT_TYPE_VARDICT);
    // The only step that may show the dialog, so the only one given the caller's keep_waiting in
    // place of a deadline.
    auto started = request(
        "Start",
        [this](GVariant* opts) { return g_variant_new("(os@a{sv})", session_path.c_str(), "", opts); },
        &start, &req.keep_waiting);
    if (!started) return std::unexpected(started.error());

    SharedMonitor monitor;
    GVariant* streams = g_variant_lookup_value(started->get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    GVariantPtr owned_streams(streams);
    if (streams == nullptr || g_variant_n_children(streams) == 0)
      return std::unexpected(PortalError{FailureKind::Failed, "Start 没有给出视频流"});
    // Several sources were ruled out in SelectSources, so only the first stream is read.
    GVariant* first = g_variant_get_child_value(streams, 0);
    GVariantPtr owned_first(first);
    guint32 node = 0;
    GVariant* props = nullptr;
    g_variant_get(first, "(u@a{sv})", &node, &props);
    GVariantPtr owned_props(props);
    monitor.node_id = node;
    gint32 w = 0, h = 0;
    // The size is optional. It is taken only when both sides are positive, since a negative value
    // would turn into a huge unsigned one.
    if (g_variant_lookup(props, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
      monitor.width = static_cast<std::uint32_t>(w);
      monitor.height = static_cast<std::uint32_t>(h);
    }
    if (persist) {
      const gchar* token = nullptr;
      // A token in the answer replaces the stored one for the next run; without one the file stays
      // as it was. The write's result is not checked, so a failed write does not cost the session.
      if (g_variant_lookup(started->get(), "restore_token", "&s", &token))
        write_restore_token(req.token_file, token);
    }
    return monitor;
  }
};

std::expected<std::unique_ptr<ScreenCastSession>, PortalError> ScreenCastSession::open(
    const SessionRequest& request) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = impl->connect(request.call_timeout); !connected)
    return std::unexpected(connected.error());
  // Persistence needs a place for the token, a portal new enough for it, and no earlier refusal in
  // this process.
  const bool persist =
      !request.token_file.empty() && impl->version >= PERSIST_MIN_VERSION && !g_persist_refused.load();
  auto monitor = impl->ask(request, persist);
  std::string persist_failure;
  // Declined and Interrupted stop here, so a person who said no sees no second dialog. If
  // SelectSources fails with persistence on, the second ask leaves it out; if CreateSession has
  // failed four times, the second ask keeps it and may try four times more.
  if (!monitor && monitor.error().kind == FailureKind::Failed) {
    // Asked once more. A failure at the steps that carry the persistence
    // (some back ends fail, or crash, when asked to keep the permission) is
    // asked without it, and persistence is not asked again in this process;
    // a session refused at its creation (a back end still closing the
    // previous one) is asked as before.
    const bool persistence_step = persist && impl->failed_method != "CreateSession";
    if (persistence_step) {
      g_persist_refused.store(true);
      persist_failure = monitor.error().text;
      if (request.on_persist_failure) request.on_persist_failure(persist_failure);
    }
    // Otherwise the loss noted in the first attempt would end every wait of the second at once,
    // even with the portal back on the bus.
    impl->portal_gone = false;
    monitor = impl->ask(request, persist && !persistence_step);
  }
  if (!monitor) return std::unexpected(monitor.error());
  std::unique_ptr<ScreenCastSession> session(new ScreenCastSession(std::move(impl)));
  session->monitor_ = *monitor;
  session->persist_failure_ = std::move(persist_failure);
  return session;
}

ScreenCastSession::ScreenCastSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenCastSession::~ScreenCastSession() = default;

std::uint32_t ScreenCastSession::portal_version() const { return impl_->version; }
bool ScreenCastSession::persistent() const { return impl_->persistent; }

// Can be called again on the same session for a new connection to PipeWire. The session must still
// be open; a closed one gives the Closed kind, which tells the caller to drop it and not just
// report a failed call.
std::expected<UniqueFd, PortalError> ScreenCastSession::open_pipewire_remote() {
  if (closed()) return std::unexpected(PortalError{FailureKind::Closed, "屏幕共享会话已被桌面关闭"});
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GUnixFDList* raw_fds = nullptr;
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      impl_->bus.get(), PORTAL_BUS_NAME, PORTAL_OBJECT_PATH, SCREENCAST_INTERFACE, "OpenPipeWireRemote",
      g_variant_new("(oa{sv})", impl_->session_path.c_str(), &options), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<int>(impl_->timeout.count()), nullptr, &raw_fds, nullptr, &raw));
  GObjectPtr<GUnixFDList> fds(raw_fds);
  GErrorPtr error(raw);
  if (!reply)
    return std::unexpected(PortalError{
        FailureKind::Failed, fmt::format("OpenPipeWireRemote 调用失败: {}", gerror_text(error.get()))});
  gint32 index = -1;
  g_variant_get(reply.get(), "(h)", &index);
  // The reply carries an index into the descriptor list sent along with it, not a descriptor, so
  // it is checked against the list's length first.
  if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get()))
    return std::unexpected(PortalError{FailureKind::Failed, "OpenPipeWireRemote 没有给出描述符"});
  raw = nullptr;
  const int fd = g_unix_fd_list_get(fds.get(), index, &raw);  // a close-on-exec copy
  error.reset(raw);
  if (fd < 0)
    return std::unexpected(PortalError{
        FailureKind::Failed, fmt::format("OpenPipeWireRemote 描述符无效: {}", gerror_text(error.get()))});
  // The caller owns this descriptor; the list closes its own when it is released on return.
  return UniqueFd(fd);
}

bool ScreenCastSession::closed() {
  // Nothing else runs the context while the session is idle, so a Closed signal would stay queued
  // and unseen without this.
  impl_->dispatch_pending();
  return impl_->closed || impl_->portal_gone;
}

}  // namespace zl::portal
