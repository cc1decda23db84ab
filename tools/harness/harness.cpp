// zephyrline-harness: serves the embedded front end and the real back end
// over HTTP on the loopback interface, for browser tests.
//
//   GET  /...              the embedded front end (same table and rules as the app scheme)
//   POST /ipc/<command>    one invocation; 200 + JSON result, or 400 + rejection text
//   GET  /asset/<path>     the asset protocol (scope-checked local files, byte ranges)
//   WS   /events           events as {"event": name, "payload": value}
//
// With --frames-dir, what each simulated screen shows is kept there as a PNG;
// with --device-log, every write a simulated device accepted is a JSON line.
// zl_sim_plug and zl_sim_unplug plug simulated devices in and out while it
// runs; zl_sim_devices tells what each has received; zl_sim_sleep and
// zl_sim_wake stand for the system going to sleep and waking;
// zl_answer_dialog chooses what the page's file dialogs answer.
//
// Device layers are the fakes; everything above them is the production code.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/logger.h"
#include "core/lib.h"
#include "devices/device_topology.h"
#include "devices/power.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/desktop.h"
#include "platform/hid/sim_hid_lib.h"
#include "platform/usb/sim_usb_backend.h"
#include "shell/context.h"
#include "shell/embedded_assets.h"
#include "system/install_paths.h"
#include "system/log.h"
#include "tools/harness/sim_devices.h"

namespace zl {
namespace fs = std::filesystem;
namespace {

GThread* g_main_thread = nullptr;

gboolean run_boxed_call(gpointer data) {
  std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
  try {
    (*f)();
  } catch (...) {
  }
  return G_SOURCE_REMOVE;
}

void post_to_main(std::function<void()> fn) {
  if (g_thread_self() == g_main_thread) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed_call,
                             new std::function<void()>(std::move(fn)), nullptr);
}

// On a later turn of the main loop, even when called from it.
void post_to_main_later(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_boxed_call, new std::function<void()>(std::move(fn)), nullptr);
}

// Answers handed to the server whose bytes have not all gone out yet (main
// loop only). The loop ends only once they have, so the answer of the call
// that asked to exit reaches its caller.
struct UnwrittenAnswers {
  int count = 0;
  GMainLoop* quit_when_none = nullptr;
};
UnwrittenAnswers g_unwritten;

// A peer that stops reading holds the exit no longer than this.
constexpr guint ANSWER_WRITE_LIMIT_MS = 3000;

constexpr const char* ANSWERED_KEY = "zl-answered";
constexpr const char* FINISHED_KEY = "zl-finished";

void ipc_message_finished(SoupServerMessage* msg, gpointer) {
  g_object_set_data(G_OBJECT(msg), FINISHED_KEY, GINT_TO_POINTER(1));
  if (!g_object_get_data(G_OBJECT(msg), ANSWERED_KEY)) return;
  if (--g_unwritten.count == 0 && g_unwritten.quit_when_none) g_main_loop_quit(g_unwritten.quit_when_none);
}

// Counts an answer just set on msg until the server has written it (or the
// peer went away).
void track_answer(SoupServerMessage* msg) {
  if (g_object_get_data(G_OBJECT(msg), FINISHED_KEY)) return;
  g_object_set_data(G_OBJECT(msg), ANSWERED_KEY, GINT_TO_POINTER(1));
  ++g_unwritten.count;
}

void quit_once_answers_written(GMainLoop* loop) {
  if (g_unwritten.count == 0) {
    g_main_loop_quit(loop);
    return;
  }
  g_unwritten.quit_when_none = loop;
  g_timeout_add(
      ANSWER_WRITE_LIMIT_MS,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
}

// A window without a screen: it keeps the state the page's calls set.
class HeadlessWindow final : public WindowHandle {
 public:
  HeadlessWindow(std::string label, std::optional<DesktopKind> on_top_by_desktop)
      : label_(std::move(label)), on_top_by_desktop_(on_top_by_desktop) {}
  std::string label() const override { return label_; }
  Status show() override {
    visible_ = true;
    return {};
  }
  Status hide() override {
    visible_ = false;
    return {};
  }
  Status minimize() override {
    minimized_ = true;
    return {};
  }
  Status unminimize() override {
    minimized_ = false;
    return {};
  }
  Status set_focus() override {
    focused_ = true;
    return {};
  }
  Status set_focusable(bool) override { return {}; }
  Status set_always_on_top(bool) override { return {}; }
  std::optional<DesktopKind> desktop_decides_on_top() const override { return on_top_by_desktop_; }
  Status start_dragging() override { return {}; }
  Result<bool> is_visible() override { return visible_.load(); }
  Result<bool> is_minimized() override { return minimized_.load(); }
  Result<bool> is_focused() override { return focused_.load(); }
  Status reload() override { return {}; }
  Status eval(std::string) override { return fail("the harness has no page of its own"); }
  Status terminate_web_process() override { return fail("the harness has no page of its own"); }
  Status probe_page(std::function<void()>) override { return fail("the harness has no page of its own"); }

 private:
  std::string label_;
  std::optional<DesktopKind> on_top_by_desktop_;
  std::atomic<bool> visible_{true}, minimized_{false}, focused_{true};
};

class HeadlessApp final : public AppHandle, public std::enable_shared_from_this<HeadlessApp> {
 public:
  HeadlessApp(const AppContext& ctx, GMainLoop* loop, std::optional<DesktopKind> on_top_by_desktop) : ctx_(ctx), loop_(loop) {
    main_ = std::make_shared<HeadlessWindow>(MAIN_WINDOW_LABEL, on_top_by_desktop);
  }

  Status emit(std::string_view event, const Json& payload) override {
    std::string text = to_json_text(Json{{"event", std::string(event)}, {"payload", payload}});
    auto self = shared_from_this();
    post_to_main([self, text = std::move(text)] {
      for (SoupWebsocketConnection* c : self->sockets_)
        if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
          soup_websocket_connection_send_text(c, text.c_str());
    });
    return {};
  }
  std::shared_ptr<WindowHandle> get_window(std::string_view label) override {
    return label == MAIN_WINDOW_LABEL ? main_ : nullptr;
  }
  void exit(int code) override {
    auto self = shared_from_this();
    // A request, carried out on a later turn: a command that asks to exit
    // (exit_app) gives its answer first, and the loop ends only after that
    // answer has been written.
    post_to_main_later([self, code] {
      if (self->exiting_) return;
      self->exiting_ = true;
      self->exit_code_ = code;
      on_app_exit(self, RunEvent::ExitRequested);
      on_app_exit(self, RunEvent::Exit);
      quit_once_answers_written(self->loop_);
    });
  }
  void run_on_main(std::function<void()> fn) override { post_to_main(std::move(fn)); }
  std::optional<fs::path> resource_dir() override {
    auto dir = resolve_package_dir();
    if (!dir) return std::nullopt;
    return *dir;
  }
  std::string name() const override { return ctx_.product_name; }
  std::string version() const override { return ctx_.version; }

  void add_socket(SoupWebsocketConnection* c) {
    sockets_.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(c)));
    g_signal_connect(c, "closed", G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer self) {
                       auto* app = static_cast<HeadlessApp*>(self);
                       std::erase(app->sockets_, conn);
                       g_object_unref(conn);
                     }),
                     this);
  }
  int exit_code() const { return exit_code_; }

 private:
  const AppContext& ctx_;
  GMainLoop* loop_;
  std::shared_ptr<HeadlessWindow> main_;
  std::vector<SoupWebsocketConnection*> sockets_;
  bool exiting_ = false;
  int exit_code_ = 0;
};

struct Harness {
  AppContext context;
  IpcRouter router;
  std::shared_ptr<HeadlessApp> app;
  std::vector<fs::path> asset_roots;
  // The port listened on; requests must name it.
  unsigned port = 0;
  // The simulated layers, with --devices.
  std::shared_ptr<SimUsbBackend> bus;
  std::shared_ptr<SimHidLib> hid;
  // What the page's open and save dialogs answer (zl_answer_dialog); none:
  // cancelled.
  std::optional<std::string> open_answer;
  std::optional<std::string> save_answer;
};

std::string request_header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

void respond(SoupServerMessage* msg, int status, const char* content_type, std::string_view body) {
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  soup_server_message_set_response(msg, content_type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// Tells the client that the connection ends with this answer.
void close_after_answer(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Connection", "close");
}

// A call's body is refused by its declared length before it is read; one
// sent in chunks is gathered here instead of by the server, and let go of
// as soon as it passes the limit.
constexpr const char* CHUNKS_KEY = "zl-chunks";
constexpr const char* OVERSIZE_KEY = "zl-oversize";

void gather_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer) {
  auto* gathered = static_cast<std::string*>(g_object_get_data(G_OBJECT(msg), CHUNKS_KEY));
  if (!gathered) return;
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  if (gathered->size() + size > ipc_body_limit(request_header(msg, "Content-Type"))) {
    g_object_set_data(G_OBJECT(msg), OVERSIZE_KEY, GINT_TO_POINTER(1));
    g_object_set_data(G_OBJECT(msg), CHUNKS_KEY, nullptr);  // frees what was gathered
    return;
  }
  gathered->append(data, size);
}

void refuse_oversized_call(SoupServerMessage* msg, const char* path) {
  if (!path || !std::string_view(path).starts_with("/ipc/")) return;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  const std::string type = request_header(msg, "Content-Type");
  if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
    // A status set here answers at once: the body is never read, so the
    // connection ends with the answer.
    if (auto ok = check_ipc_body_size(
            static_cast<std::size_t>(soup_message_headers_get_content_length(headers)), type);
        !ok) {
      respond(msg, 413, "text/plain; charset=utf-8", ok.error());
      close_after_answer(msg);
    }
    return;
  }
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_object_set_data_full(G_OBJECT(msg), CHUNKS_KEY, new std::string(),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(gather_chunk), nullptr);
}

void handle_ipc(Harness& h, SoupServerMessage* msg, const char* path) {
  if (std::string_view(soup_server_message_get_method(msg)) != "POST") {
    respond(msg, 405, "text/plain; charset=utf-8", "use POST");
    return;
  }
  if (g_object_get_data(G_OBJECT(msg), OVERSIZE_KEY)) {
    respond(msg, 413, "text/plain; charset=utf-8",
            ipc_body_too_large_text(request_header(msg, "Content-Type")));
    return;
  }
  std::string command = percent_decode(std::string_view(path).substr(5));
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  std::string bytes;
  if (auto* gathered = static_cast<std::string*>(g_object_get_data(G_OBJECT(msg), CHUNKS_KEY))) {
    bytes = std::move(*gathered);
  } else if (body && body->length > 0) {
    GBytes* flat = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(flat, &size));
    bytes.assign(data, size);
    g_bytes_unref(flat);
  }
  auto inv = make_invocation(command, std::move(bytes), request_header(msg, "Content-Type"),
                             request_header(msg, "X-ZL-Args"), request_header(msg, "X-ZL-Binary-Key"));
  soup_server_message_pause(msg);
  g_object_ref(msg);
  g_signal_connect(msg, "finished", G_CALLBACK(ipc_message_finished), nullptr);
  auto resolver = std::make_shared<InvokeResolver>([msg](InvokeAnswer answer) {
    post_to_main([msg, answer = std::move(answer)] {
      if (answer.ok)
        respond(msg, 200, answer.binary ? "application/octet-stream" : "application/json", answer.body);
      else
        respond(msg, 400, "text/plain; charset=utf-8", answer.body);
      track_answer(msg);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    });
  });
  if (!inv) {
    resolver->reject(inv.error());
    return;
  }
  inv->window_label = MAIN_WINDOW_LABEL;
  inv->local = true;
  inv->app = h.app;
  inv->resolver = resolver;
  h.router.handle(std::move(*inv));
}

// A file is answered a piece at a time: the next piece is read once the
// last has gone out, so a clip of any size holds one piece in memory.
constexpr std::size_t ASSET_PIECE_BYTES = 256 * 1024;
constexpr const char* ASSET_STREAM_KEY = "zl-asset-stream";

struct AssetStream {
  AssetFileRange range;
  std::uint64_t appended = 0;
};

void append_asset_piece(SoupServerMessage* msg, gpointer) {
  auto* stream = static_cast<AssetStream*>(g_object_get_data(G_OBJECT(msg), ASSET_STREAM_KEY));
  if (!stream) return;
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (stream->appended >= stream->range.length) {
    soup_message_body_complete(body);
    return;
  }
  const std::size_t want = static_cast<std::size_t>(
      std::min<std::uint64_t>(ASSET_PIECE_BYTES, stream->range.length - stream->appended));
  auto* piece = static_cast<char*>(g_malloc(want));
  auto got = stream->range.read_at(stream->appended, piece, want);
  if (!got || *got == 0) {
    g_free(piece);
    // The file failed or shrank below the length already announced: the
    // connection ends short, so the peer sees a broken answer, not a whole one.
    log_warn(LOG_TARGET_LIB, "asset answer cut short after {} of {} bytes: {}", stream->appended,
             stream->range.length, got ? "the file shrank" : os_error_text(got.error()));
    if (GSocket* socket = soup_server_message_get_socket(msg)) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    g_object_set_data(G_OBJECT(msg), ASSET_STREAM_KEY, nullptr);
    soup_message_body_complete(body);
    return;
  }
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(piece), *got);
  stream->appended += *got;
}

void handle_asset(Harness& h, SoupServerMessage* msg, const char* path) {
  std::string file = percent_decode(std::string_view(path).substr(6));
  if (!file.starts_with('/')) file = "/" + file;
  AssetResponse res = serve_asset(file, h.asset_roots, request_header(msg, "Range"));
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  for (const auto& [k, v] : res.headers) soup_message_headers_replace(headers, k.c_str(), v.c_str());
  soup_server_message_set_status(msg, static_cast<guint>(res.status), nullptr);
  if (!res.file) {
    respond(msg, res.status, res.content_type.c_str(), res.body);
    return;
  }
  soup_message_headers_set_content_type(headers, res.content_type.c_str(), nullptr);
  soup_message_headers_set_content_length(headers, static_cast<goffset>(res.file->length));
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  // Pieces written are let go of.
  soup_message_body_set_accumulate(body, FALSE);
  g_object_set_data_full(G_OBJECT(msg), ASSET_STREAM_KEY, new AssetStream{std::move(*res.file), 0},
                         [](gpointer p) { delete static_cast<AssetStream*>(p); });
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(append_asset_piece), nullptr);
  append_asset_piece(msg, nullptr);
}

// Any page in a browser on this machine can send requests to 127.0.0.1,
// and a name of its own that resolves here (DNS rebinding) gets past the
// browser's same-origin rule. Only requests that name this harness as their
// host, and come from its own page or from no page at all (tests, scripts),
// are served.
bool is_own_request(const Harness& h, SoupServerMessage* msg) {
  const std::string host = request_header(msg, "Host");
  const std::string origin = request_header(msg, "Origin");
  const std::string own_hosts[] = {fmt::format("127.0.0.1:{}", h.port), fmt::format("localhost:{}", h.port)};
  bool host_ok = false, origin_ok = origin.empty();
  for (const auto& own : own_hosts) {
    host_ok = host_ok || host == own;
    origin_ok = origin_ok || origin == "http://" + own;
  }
  return host_ok && origin_ok;
}

// Runs once the headers are in, before the body is read or a handler
// (WebSocket upgrades included) sees the request.
void refuse_foreign_requests(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  if (is_own_request(*static_cast<Harness*>(data), msg)) return;
  respond(msg, 403, "text/plain; charset=utf-8", "requests to the harness must come from its own address");
  // The body is never read: the connection ends with the answer, or the
  // client's next request would land in that body.
  close_after_answer(msg);
}

// libsoup keeps a connection for a next request only behind a listener of
// its own; one handed to it (hand_connection_to_server) is closed after its
// answer. Every answer says so: otherwise an HTTP/1.1 client takes the
// connection as kept alive and may send its next call on it as it closes,
// and that call fails ("other side closed"). Runs once the handler has
// answered or paused the message (the early refusals, whose body is never
// read, say it themselves); a WebSocket keeps its connection.
void answer_closes_connection(SoupServerMessage* msg, gpointer) {
  if (soup_server_message_get_status(msg) == SOUP_STATUS_SWITCHING_PROTOCOLS) return;
  close_after_answer(msg);
}

void request_started(SoupServer*, SoupServerMessage* msg, gpointer) {
  // After the server's own got-body handler, which calls ours.
  g_signal_connect(msg, "got-body", G_CALLBACK(answer_closes_connection), nullptr);
}

// Once a request's headers are in: a foreign one is refused, and a call
// whose body is beyond the limits.
void early_request(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable* query,
                   gpointer data) {
  if (!is_own_request(*static_cast<Harness*>(data), msg))
    return refuse_foreign_requests(server, msg, path, query, data);
  refuse_oversized_call(msg, path);
}

void handle_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& h = *static_cast<Harness*>(data);
  std::string_view p = path ? path : "/";
  if (p.starts_with("/ipc/")) return handle_ipc(h, msg, path);
  if (p.starts_with("/asset/")) return handle_asset(h, msg, path);
  const char* method = soup_server_message_get_method(msg);
  if (std::string_view(method) != "GET" && std::string_view(method) != "HEAD") {
    respond(msg, 405, "text/plain; charset=utf-8", "method not allowed");
    return;
  }
  auto served = serve_app_asset(embedded_asset_table(), p, h.context.csp);
  if (!served) {
    respond(msg, 404, "text/plain; charset=utf-8", served.error());
    return;
  }
  if (served->csp)
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Security-Policy",
                                 served->csp->c_str());
  respond(msg, 200, served->content_type.c_str(), served->bytes);
}

// A command only the harness answers: echoes what it received of a binary
// argument, so browser tests can prove the frame road end to end.
void echo_bytes(Invocation&& inv) {
  std::string label = inv.args.is_object() && inv.args.contains("label") && inv.args["label"].is_string()
                          ? inv.args["label"].get<std::string>()
                          : std::string();
  std::uint32_t sum = 0;
  for (unsigned char c : inv.bytes) sum += c;
  log_info(LOG_TARGET_LIB, "zl_echo_bytes: {} 字节 ({})", inv.bytes.size(), label);
  inv.resolver->resolve(Json{{"label", label}, {"length", inv.bytes.size()}, {"checksum", sum}});
}

// ---- simulated devices coming and going ----

std::string text_arg(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_string() ? args[key].get<std::string>()
                                                                         : std::string();
}

// A row of the --devices file, plugged into the running bus.
Result<int> plug_new_device(Harness& h, const Json& row) {
  const std::string list = to_json_text(Json::array({row}));
  auto usb = parse_sim_device_list(list);
  if (!usb) return fail(usb.error());
  auto hid = parse_sim_hid_device_list(list);
  if (!hid) return fail(hid.error());
  for (auto& spec : *usb) h.bus->add_device(std::move(spec));
  for (auto& spec : *hid) h.hid->add_device(std::move(spec));
  return static_cast<int>(usb->size() + hid->size());
}

// Plugs (plug true) or unplugs every simulated device with the serial, of
// the kind when one is named; answers how many changed.
int set_plugged(Harness& h, const std::string& serial, const std::string& kind, bool plug) {
  int changed = 0;
  if (kind.empty() || kind == "winusb")
    for (auto& d : h.bus->devices()) {
      if (d->spec().serial_number != serial || d->attached() == plug) continue;
      plug ? d->replug() : d->unplug();
      ++changed;
    }
  if (kind.empty() || kind == "hid")
    for (auto& d : h.hid->devices()) {
      if (d->spec().serial_number != serial || d->attached() == plug) continue;
      plug ? d->replug() : d->unplug();
      ++changed;
    }
  return changed;
}

Result<int> sim_plug(Harness& h, const Json& args, bool plug) {
  if (!h.bus || !h.hid) return fail("the harness runs without --devices");
  if (plug && args.is_object() && args.contains("device")) return plug_new_device(h, args["device"]);
  const std::string serial = text_arg(args, "serial");
  const std::string kind = text_arg(args, "kind");
  if (serial.empty()) return fail("\"serial\" must be a non-empty string");
  if (!kind.empty() && kind != "winusb" && kind != "hid")
    return fail("\"kind\" must be \"winusb\" or \"hid\"");
  const int changed = set_plugged(h, serial, kind, plug);
  if (changed == 0)
    return fail(fmt::format("no {} simulated device with serial {}", plug ? "unplugged" : "plugged", serial));
  return changed;
}

// zl_sim_plug {serial, kind?} brings unplugged devices back; zl_sim_plug
// {device: {...}} adds a new one. zl_sim_unplug {serial, kind?} pulls them.
// Either way the system hears of a device change, as from udev.
void sim_plug_command(Harness& h, Invocation&& inv, bool plug) {
  auto changed = sim_plug(h, inv.args, plug);
  if (!changed) {
    inv.resolver->reject(changed.error());
    return;
  }
  log_info(LOG_TARGET_LIB, "{}: {} 个模拟设备", plug ? "zl_sim_plug" : "zl_sim_unplug", *changed);
  signal_topology_change();
  inv.resolver->resolve(Json(*changed));
}

// zl_sim_devices: what each simulated device has received so far, as
// counts and the last frame's header, so a long run can check delivery
// without a history of its own.
Json sim_device_rows(const Harness& h) {
  Json rows = Json::array();
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& d : h.bus->devices()) {
    const auto last = d->last_frame();
    rows.push_back(Json{{"kind", "winusb"},
                        {"serial", or_null(d->spec().serial_number)},
                        {"instancePath", d->instance_path()},
                        {"attached", d->attached()},
                        {"frames", d->frames_received()},
                        {"malformed", d->malformed_transfers()},
                        {"lastFrame", last ? Json{{"type", last->type},
                                                  {"width", last->width},
                                                  {"height", last->height},
                                                  {"sequence", last->sequence}}
                                           : Json(nullptr)}});
  }
  for (const auto& d : h.hid->devices())
    rows.push_back(Json{{"kind", "hid"},
                        {"serial", or_null(d->spec().serial_number)},
                        {"path", d->spec().path},
                        {"attached", d->attached()},
                        {"reports", d->written_total()},
                        {"featureReports", d->feature_reports_sent_total()}});
  return rows;
}

// Connections are accepted here and handed to the server, rather than by
// soup_server_listen_local: behind libsoup 3.2's own listener every accepted
// connection leaves a few hundred bytes of objects that are never freed, so
// a harness serving one connection per frame for hours grows without end.
// Handed over this way, each is freed once its answer is out.
gboolean hand_connection_to_server(GSocketService*, GSocketConnection* connection, GObject*,
                                   gpointer server) {
  // Small answers go out at once instead of waiting for the peer's ACK.
  g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  using AddressPtr = std::unique_ptr<GSocketAddress, decltype(&g_object_unref)>;
  AddressPtr local(g_socket_connection_get_local_address(connection, nullptr), g_object_unref);
  AddressPtr remote(g_socket_connection_get_remote_address(connection, nullptr), g_object_unref);
  GError* error = nullptr;
  if (!local || !remote ||
      !soup_server_accept_iostream(static_cast<SoupServer*>(server), G_IO_STREAM(connection), local.get(),
                                   remote.get(), &error)) {
    // The peer is gone already, or the server refused it: the service
    // drops the connection when this returns.
    if (error) g_error_free(error);
  }
  return TRUE;
}

// Listens on 127.0.0.1:port (0: any free port) for the server; answers the
// port taken. The service lives as long as the process.
Result<unsigned> listen_on_loopback(SoupServer* server, unsigned port) {
  GSocketService* service = g_socket_service_new();
  // GLib's backlog of 10 resets a burst of connections; the system's usual
  // one lets them wait their turn.
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), SOMAXCONN);
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* wanted = g_inet_socket_address_new(loopback, static_cast<guint16>(port));
  g_object_unref(loopback);
  GSocketAddress* bound = nullptr;
  GError* error = nullptr;
  const bool ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), wanted, G_SOCKET_TYPE_STREAM,
                                                G_SOCKET_PROTOCOL_TCP, nullptr, &bound, &error);
  g_object_unref(wanted);
  if (!ok) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    g_object_unref(service);
    return fail(std::move(text));
  }
  const unsigned taken = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_object_unref(bound);
  g_signal_connect(service, "incoming", G_CALLBACK(hand_connection_to_server), server);
  g_socket_service_start(service);
  return taken;
}

int usage() {
  std::fputs(
      "usage: zephyrline-harness [--port N] [--install-dir DIR] [--devices FILE] [--frames-dir DIR]\n"
      "                          [--device-log FILE] [--on-top-by-desktop[=gnome|kde|other]]\n"
      "  --port N          TCP port on 127.0.0.1 (0 or absent: any free port)\n"
      "  --install-dir DIR folder that stands for the install folder (config.json, resources)\n"
      "  --devices FILE    JSON array of simulated USB devices to put on the bus\n"
      "  --frames-dir DIR  keep each simulated screen's latest frame there as <serial>.png\n"
      "  --device-log FILE every write a simulated device accepted, one JSON line each\n"
      "  --on-top-by-desktop[=gnome|kde|other]  the window stands for one whose desktop\n"
      "                    decides always-on-top (a Wayland session) from its window menu:\n"
      "                    GNOME's (alone: the same), KDE Plasma's or another desktop's\n",
      stderr);
  return 2;
}

}  // namespace
}  // namespace zl

int main(int argc, char** argv) {
  using namespace zl;
  unsigned port = 0;
  std::optional<fs::path> install_dir;
  std::optional<fs::path> devices_file;
  std::optional<fs::path> frames_dir;
  std::optional<fs::path> device_log_file;
  std::shared_ptr<SimUsbBackend> sim_bus;
  std::shared_ptr<SimHidLib> sim_hid;
  std::optional<DesktopKind> on_top_by_desktop;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--on-top-by-desktop" || a == "--on-top-by-desktop=gnome") {
      on_top_by_desktop = DesktopKind::gnome;
    } else if (a == "--on-top-by-desktop=kde") {
      on_top_by_desktop = DesktopKind::kde;
    } else if (a == "--on-top-by-desktop=other") {
      on_top_by_desktop = DesktopKind::other;
    } else if (a == "--devices" && i + 1 < argc) {
      devices_file = argv[++i];
    } else if (a == "--frames-dir" && i + 1 < argc) {
      auto dir = prepare_frames_dir(argv[++i]);
      if (!dir) {
        std::fprintf(stderr, "zephyrline-harness: %s\n", dir.error().c_str());
        return 2;
      }
      frames_dir = *dir;
    } else if (a == "--device-log" && i + 1 < argc) {
      device_log_file = argv[++i];
    } else if ((a == "--port" || a == "--install-dir") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--port") {
        char* end = nullptr;
        unsigned long n = std::strtoul(v.c_str(), &end, 10);
        if (!end || *end || n > 65535) return usage();
        port = static_cast<unsigned>(n);
      } else {
        std::error_code ec;
        fs::path dir = fs::absolute(v, ec);
        if (ec || !fs::is_directory(dir)) {
          std::fprintf(stderr, "zephyrline-harness: not a folder: %s\n", v.c_str());
          return 2;
        }
        install_dir = dir;
      }
    } else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      return usage();
    }
  }

  if (frames_dir && !devices_file) {
    std::fprintf(stderr, "zephyrline-harness: --frames-dir needs --devices (the screens it saves)\n");
    return 2;
  }
  if (device_log_file && !devices_file) {
    std::fprintf(stderr, "zephyrline-harness: --device-log needs --devices (the devices it watches)\n");
    return 2;
  }

  clear_log_buffer();
  init_logging();
  if (install_dir) set_install_dir_override(*install_dir);
  if (devices_file) {
    // Screens and HID devices on simulated layers, under the production device code.
    auto sim = install_sim_devices({*devices_file, frames_dir, device_log_file});
    if (!sim) {
      std::fprintf(stderr, "zephyrline-harness: %s\n", sim.error().c_str());
      return 2;
    }
    sim_bus = sim->bus;
    sim_hid = sim->hid;
  }
  g_main_thread = g_thread_self();

  static Harness h;
  h.context = build_app_context(&embedded_asset_table());
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  h.app = std::make_shared<HeadlessApp>(h.context, loop, on_top_by_desktop);
  h.router.set_capability_check([](std::string_view key, std::string_view label, bool local) {
    return h.context.capabilities.allows(key, label, local);
  });
  h.router.set_command_handler(dispatch_command);
  register_common_plugins(h.router, h.context);
  register_window_plugins(
      h.router, [](std::string_view label) { return h.app->get_window(label); }, h.context.main_window.title);
  h.router.register_extra_command("zl_echo_bytes", echo_bytes);
  // The dialogs answer what a test chose, as a user would in the window; a
  // save answer becomes a place the exports may write to, as there.
  register_dialog_plugins(h.router, [](FileDialogKind kind, const Json&, FileDialogDone done) {
    done(kind == FileDialogKind::Save ? h.save_answer : h.open_answer);
  });
  h.router.register_extra_command("zl_answer_dialog", [](Invocation&& inv) {
    const Json& a = inv.args;
    const bool known_kind =
        a.is_object() && a.contains("kind") && (a["kind"] == "open" || a["kind"] == "save");
    const bool has_path =
        a.is_object() && a.contains("path") && (a["path"].is_string() || a["path"].is_null());
    if (!known_kind || !has_path) {
      inv.resolver->reject(R"(zl_answer_dialog takes {"kind": "open" or "save", "path": a path or null})");
      return;
    }
    std::optional<std::string> path;
    if (a["path"].is_string()) path = a["path"].get<std::string>();
    (a["kind"] == "save" ? h.save_answer : h.open_answer) = std::move(path);
    inv.resolver->resolve(nullptr);
  });
  h.bus = sim_bus;
  h.hid = sim_hid;
  h.router.register_extra_command("zl_sim_plug",
                                  [](Invocation&& inv) { sim_plug_command(h, std::move(inv), true); });
  h.router.register_extra_command("zl_sim_unplug",
                                  [](Invocation&& inv) { sim_plug_command(h, std::move(inv), false); });
  h.router.register_extra_command("zl_sim_devices", [](Invocation&& inv) {
    if (!h.bus || !h.hid)
      inv.resolver->reject("the harness runs without --devices");
    else
      inv.resolver->resolve(sim_device_rows(h));
  });
  // The same steps as logind's sleep and wake signals take.
  h.router.register_extra_command("zl_sim_sleep", [](Invocation&& inv) {
    on_system_suspend();
    inv.resolver->resolve(nullptr);
  });
  h.router.register_extra_command("zl_sim_wake", [](Invocation&& inv) {
    on_system_resume();
    inv.resolver->resolve(nullptr);
  });
  AssetScopeFolders folders{h.app->resource_dir(), h.app->resource_dir(), h.context.identifier};
  h.asset_roots = resolve_asset_scope(h.context.asset_scope, folders);

  std::weak_ptr<HeadlessApp> weak = h.app;
  add_log_output([weak](LogLevel level, std::string_view line) {
    static thread_local bool inside = false;
    if (inside) return;
    inside = true;
    if (auto app = weak.lock())
      (void)app->emit("log://log", Json{{"message", std::string(line)}, {"level", log_event_level(level)}});
    inside = false;
  });

  SoupServer* server = soup_server_new("server-header", "zephyrline-harness", nullptr);
  soup_server_add_websocket_handler(
      server, "/events", nullptr, nullptr,
      [](SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer) {
        h.app->add_socket(conn);
      },
      nullptr, nullptr);
  soup_server_add_handler(server, nullptr, handle_request, &h, nullptr);
  g_signal_connect(server, "request-started", G_CALLBACK(request_started), nullptr);
  // Early handlers pair with the handler of the same path: one for each.
  soup_server_add_early_handler(server, nullptr, early_request, &h, nullptr);
  soup_server_add_early_handler(server, "/events", refuse_foreign_requests, &h, nullptr);
  auto listening = listen_on_loopback(server, port);
  if (!listening) {
    std::fprintf(stderr, "zephyrline-harness: cannot listen: %s\n", listening.error().c_str());
    return 1;
  }
  port = *listening;
  h.port = port;
  // The set-up hook runs before anyone is told the harness is ready.
  setup_application(h.app);
  std::printf("zephyrline-harness listening on http://127.0.0.1:%u/\n", port);
  std::fflush(stdout);

  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          h.app->exit(0);
          return G_SOURCE_CONTINUE;
        },
        nullptr);

  g_main_loop_run(loop);
  // What the devices were sent is in the device log and the frames folder
  // before anyone reads them after the exit.
  if (sim_bus) flush_sim_devices();
  // As the application does: detached workers outlive the loop, so no static
  // destructors run under them.
  std::fflush(nullptr);
  std::_Exit(h.app->exit_code());
}
