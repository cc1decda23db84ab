// The GTK + WebKitGTK application: main loop, schemes, invocation, events,
// plug-ins, single instance and the exit road.
#include <glib-unix.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/gtk.internal.h"
#include "platform/desktop/single_instance.h"
#include "shell/embedded_assets.h"
#include "system/install_paths.h"

namespace zl::gtk {
namespace fs = std::filesystem;

// Runs before the page's own scripts and gives them one frozen object that they cannot replace.
// Listeners are kept per event under ids drawn from one counter, so an id is unique across events.
// dispatch walks a copy of the callbacks, so one may unlisten while an event is being delivered,
// and a callback that throws does not keep the others from running. shown does nothing where the
// message handler is absent.
const char* const IPC_BOOTSTRAP_SCRIPT = R"JS((function () {
  if (window.__ZEPHYRLINE_IPC__) return;
  var listeners = new Map();
  var next = 1;
  Object.defineProperty(window, '__ZEPHYRLINE_IPC__', {
    value: Object.freeze({
      base: 'zl://localhost/ipc/',
      listen: function (event, cb) {
        var id = next++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, cb);
        return id;
      },
      unlisten: function (event, id) {
        var m = listeners.get(event);
        if (m) m.delete(id);
      },
      dispatch: function (event, payload) {
        var m = listeners.get(event);
        if (!m) return;
        Array.from(m.values()).forEach(function (cb) {
          try { cb(payload); } catch (e) { console.error(e); }
        });
      },
      shown: function () {
        var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zlPageShown;
        if (h) h.postMessage(0);
      }
    }),
    writable: false,
    configurable: false
  });
})();)JS";

namespace {

const char* const APP_SCHEME = "zl";
const char* const ASSET_SCHEME = "asset";
// Null until run() stores the calling thread, so on_main_thread() answers false for everyone
// before that.
GThread* g_main_thread = nullptr;

// A heap box that carries a std::function through GLib's untyped data pointer; run_main_call takes
// ownership of it.
struct MainCall {
  std::function<void()> fn;
};

gboolean run_main_call(gpointer data) {
  // Owns the box from here on, so it is freed on a throw as well. The callers therefore pass no
  // destroy function to GLib.
  std::unique_ptr<MainCall> call(static_cast<MainCall*>(data));
  try {
    // An exception must not travel through GLib's C frames, so a failing task is logged and the
    // loop goes on.
    call->fn();
  } catch (const std::exception& e) {
    log_error(LOG_TARGET_LIB, "main loop task failed: {}", e.what());
  } catch (...) {
    log_error(LOG_TARGET_LIB, "main loop task failed");
  }
  // Runs the task once; continuing the source would call again with a freed box.
  return G_SOURCE_REMOVE;
}

// The stream's bytes, or none once it holds more than limit: the rest is
// left unread.
std::optional<std::string> read_stream(GInputStream* stream, std::size_t limit) {
  std::string out;
  if (!stream) return out;
  char buf[65536];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    // Checked before appending, so out never grows past the limit. With a limit of 100000, a first
    // piece of 65536 is kept and a second of the same size would make 131072, so the answer is
    // none.
    if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ResponseSpec {
  int status = 200;
  std::string reason = "OK";
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // In place of body: a stream of stream_length bytes.
  GObjectPtr<GInputStream> stream;
  gint64 stream_length = -1;
};

// Finishes a scheme request; main thread only.
void finish_request(WebKitURISchemeRequest* request, ResponseSpec spec) {
  // Takes the stream out of the spec; it is released when this function returns, after the
  // response has taken its own reference.
  GObjectPtr<GInputStream> stream = std::move(spec.stream);
  gint64 length = spec.stream_length;
  if (!stream) {
    // The body moves to a heap string that the GBytes owns and deletes, because WebKit may read
    // the stream after this function has returned. The memory stream holds its own reference, so
    // the local one is dropped below.
    auto* bytes = new std::string(std::move(spec.body));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    stream.reset(g_memory_input_stream_new_from_bytes(gbytes));
    length = static_cast<gint64>(g_bytes_get_size(gbytes));
    g_bytes_unref(gbytes);
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream.get(), length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(spec.status), spec.reason.c_str());
  if (!spec.content_type.empty())
    webkit_uri_scheme_response_set_content_type(response, spec.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : spec.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  // With headers of its own, the page's fetch() sees only these: the type
  // goes in too, or a byte answer cannot be told from a JSON one.
  if (!spec.content_type.empty() && !soup_message_headers_get_one(headers, "Content-Type"))
    soup_message_headers_append(headers, "Content-Type", spec.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// The default window icon, given to every window without one of its own:
// each shipped icon file in the resource folder that loads, one per size.
// Without any the windows have no icon and the application runs on.
void set_default_window_icon(const std::optional<fs::path>& resources,
                             const std::vector<std::string>& files) {
  std::vector<GObjectPtr<GdkPixbuf>> images;
  if (resources)
    for (const auto& file : files)
      if (GdkPixbuf* image = gdk_pixbuf_new_from_file((*resources / file).c_str(), nullptr))
        images.emplace_back(image);
  if (images.empty()) {
    log_warn(LOG_TARGET_LIB, "no default window icon: none of the icon files loads from {}",
             resources ? resources->string() : std::string("(no resource folder)"));
    return;
  }
  GList* list = nullptr;
  // The list only borrows the pointers. The images vector holds the references until the function
  // returns, and g_list_free frees just the list nodes.
  for (auto& image : images) list = g_list_append(list, image.get());
  gtk_window_set_default_icon_list(list);  // takes its own references
  g_list_free(list);
}

// A missing header and an empty one both come back as an empty string.
std::string header(SoupMessageHeaders* headers, const char* name) {
  if (!headers) return {};
  const char* v = soup_message_headers_get_one(headers, name);
  return v ? v : "";
}

}  // namespace

GtkApp::GtkApp(DesktopConfig config) : config_(std::move(config)) {}

bool GtkApp::on_main_thread() { return g_main_thread == g_thread_self(); }

// On the main thread fn has finished when this returns, and what it throws reaches the caller.
// From another thread the call may return before fn has run, and run_main_call logs what it
// throws. Code must not count on a result being there, nor capture references to its own locals.
void GtkApp::run_on_main(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call, new MainCall{std::move(fn)},
                             nullptr);
}

Status GtkApp::emit(std::string_view event, const Json& payload) {
  // JSON text is valid UTF-8 (bad bytes are replaced when written), as a
  // string argument for the page must be; event names are our own ASCII.
  std::string name = utf8_lossy(event);
  // Turned into text before the hop to the main loop, so the caller's payload need not outlive
  // this call.
  std::string payload_json = to_json_text(payload);
  // The task holds a shared reference, so the application cannot be destroyed while an event still
  // waits in the loop.
  auto self = shared_from_this();
  // The window list is walked inside the task, on the main loop. The success answered below only
  // says that the event was handed on, not that a page received it.
  run_on_main([self, name = std::move(name), payload_json = std::move(payload_json)] {
    for (auto& w : self->windows_)
      if (w->shows_app_content()) w->dispatch_event(name, payload_json);
  });
  return {};
}

std::shared_ptr<WindowHandle> GtkApp::get_window(std::string_view label) {
  for (auto& w : windows_)
    if (w->label() == label) return w;
  return nullptr;
}

// Tells which window a scheme request came from; null when the view belongs to none of them.
std::shared_ptr<GtkWindowImpl> GtkApp::window_for_view(WebKitWebView* view) {
  for (auto& w : windows_)
    if (w->view() == view) return w;
  return nullptr;
}

std::optional<fs::path> GtkApp::resource_dir() {
  auto dir = resolve_package_dir();
  if (!dir) return std::nullopt;
  return *dir;
}

// The configuration holds a plain pointer to the context, which must therefore outlive the
// application.
std::string GtkApp::name() const { return config_.context->product_name; }
std::string GtkApp::version() const { return config_.context->version; }

void GtkApp::exit(int code) {
  auto self = shared_from_this();
  run_on_main([self, code] {
    // Only the first exit counts: after exit(3), a later exit(0) from a signal changes neither the
    // code nor runs the callbacks again.
    if (self->exiting_.exchange(true)) return;
    self->exit_code_ = code;
    self->finish_exit();
  });
}

// Both run events are delivered while the loop and the windows still exist. The log output goes
// next, so later lines are no longer sent to the page, and quitting the loop lets run() return.
void GtkApp::finish_exit() {
  auto self = shared_from_this();
  if (config_.on_run_event) {
    config_.on_run_event(self, RunEvent::ExitRequested);
    config_.on_run_event(self, RunEvent::Exit);
  }
  if (log_output_id_) remove_log_output(log_output_id_);
  gtk_main_quit();
}

void GtkApp::window_focus_changed(GtkWindowImpl& window, bool focused) {
  // A window showing something other than the application's content reports no focus change to the
  // page.
  if (window.shows_app_content())
    (void)emit("window://focus", Json{{"label", window.label()}, {"focused", focused}});
}

void GtkApp::web_process_terminated(GtkWindowImpl& window, std::string reason) {
  log_warn(LOG_TARGET_LIB, "web content process of window {} ended: {}", window.label(), reason);
  if (config_.on_web_process_terminated)
    config_.on_web_process_terminated(shared_from_this(), window.label(), reason);
}

void GtkApp::web_process_responsive(GtkWindowImpl& window, bool responsive) {
  if (config_.on_web_process_responsive)
    config_.on_web_process_responsive(shared_from_this(), window.label(), responsive);
}

void GtkApp::on_page_shown_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self) {
  // The windows share one content manager, and only the main window has a
  // page: each window takes it as its own.
  for (const auto& window : static_cast<GtkApp*>(self)->windows_) window->page_shown();
}

void GtkApp::page_loaded(GtkWindowImpl& window) {
  if (config_.on_page_loaded) config_.on_page_loaded(shared_from_this(), window.label());
}

// Serves two kinds of request on one scheme: paths below /ipc/ are commands for the router,
// answered now or later, and other paths are front end files answered before this returns. WebKit
// calls it on the main thread with the application as data.
void GtkApp::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);

  if (path.starts_with("/ipc/")) {
    if (!method || std::string_view(method) != "POST") {
      finish_request(request, {405, "Method Not Allowed", "text/plain; charset=utf-8", {}, "use POST"});
      return;
    }
    // Drops the five characters of "/ipc/" and decodes the rest, so "/ipc/a%20b" calls the command
    // "a b".
    std::string command = percent_decode(std::string_view(path).substr(5));
    const std::string content_type = header(req_headers, "Content-Type");
    // The limit depends on the content type, so that header has to be read before the body.
    const std::size_t limit = ipc_body_limit(content_type);
    GObjectPtr<GInputStream> body_stream(webkit_uri_scheme_request_get_http_body(request));
    auto body = read_stream(body_stream.get(), limit);
    if (!body) {
      // Refused before it is held, and before anything is called.
      finish_request(request, {413,
                               "Payload Too Large",
                               "text/plain; charset=utf-8",
                               {{"Cache-Control", "no-store"}},
                               ipc_body_too_large_text(content_type)});
      return;
    }
    auto inv = make_invocation(command, std::move(*body), content_type, header(req_headers, "X-ZL-Args"),
                               header(req_headers, "X-ZL-Binary-Key"));
    // A command may answer long after this handler has returned, so the request is kept alive here
    // and released once finished. The responder must run exactly once: a second run would finish
    // and release the request twice.
    g_object_ref(request);
    auto responder = [request](InvokeAnswer answer) {
      auto finish = [request, answer = std::move(answer)]() mutable {
        ResponseSpec spec;
        spec.status = answer.ok ? 200 : 400;
        spec.reason = answer.ok ? "OK" : "Bad Request";
        // The type tells the page how to read the answer: plain text for an error, raw bytes for a
        // binary result, JSON otherwise.
        spec.content_type = !answer.ok      ? "text/plain; charset=utf-8"
                            : answer.binary ? "application/octet-stream"
                                            : "application/json";
        spec.body = std::move(answer.body);
        spec.headers.emplace_back("Cache-Control", "no-store");
        finish_request(request, std::move(spec));
        g_object_unref(request);
      };
      // A command may answer from any thread, but a request may only be finished on the main one,
      // so other threads queue the same step.
      if (on_main_thread()) {
        finish();
      } else {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_main_call,
                                   new MainCall{std::move(finish)}, nullptr);
      }
    };
    auto resolver = std::make_shared<InvokeResolver>(std::move(responder));
    // A malformed call is rejected through the resolver, so the page gets the same kind of 400
    // answer as from a failing command, and the extra reference is released on the same road.
    if (!inv) {
      resolver->reject(inv.error());
      return;
    }
    // Label and locality come from the web view that made the request, not from anything the page
    // sent. An unknown view gives an empty label and counts as not local.
    auto window = app->window_for_view(webkit_uri_scheme_request_get_web_view(request));
    inv->window_label = window ? window->label() : std::string();
    inv->local = window && window->shows_app_content();
    inv->app = app->shared_from_this();
    inv->resolver = resolver;
    // The invocation takes the resolver with it; from here on the answer is the router's matter.
    app->config_.router->handle(std::move(*inv));
    return;
  }

  const EmbeddedAssetTable* table = app->config_.context->assets;
  if (!table) {
    finish_request(request, {500, "Internal Server Error", "text/plain", {}, "no front end embedded"});
    return;
  }
  // The served file may bring a content security policy, which is sent as a header only when there
  // is one.
  auto served = serve_app_asset(*table, path, app->config_.context->csp);
  if (!served) {
    finish_request(request, {404, "Not Found", "text/plain; charset=utf-8", {}, served.error()});
    return;
  }
  ResponseSpec spec;
  spec.content_type = served->content_type;
  if (served->csp) spec.headers.emplace_back("Content-Security-Policy", *served->csp);
  spec.body = std::move(served->bytes);
  finish_request(request, std::move(spec));
}

void GtkApp::on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<GtkApp*>(data);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = percent_decode(raw_path ? raw_path : "");
  SoupMessageHeaders* req_headers = webkit_uri_scheme_request_get_http_headers(request);
  // The path is decoded first, so the scope check sees the real file name: "/home/u/a%20b.png" is
  // judged and opened as "/home/u/a b.png".
  AssetResponse res = serve_asset(path, app->asset_roots_, header(req_headers, "Range"));
  ResponseSpec spec{res.status, res.reason, res.content_type, {}, std::move(res.body), {}, -1};
  if (res.file) {
    // The length has to be read before the next line moves the file into the stream. Without a
    // file, the -1 stays and finish_request sends the body text instead.
    spec.stream_length = static_cast<gint64>(res.file->length);
    spec.stream.reset(asset_stream_new(std::move(*res.file)));
  }
  for (auto& [k, v] : res.headers) spec.headers.emplace_back(k, v);
  spec.headers.emplace_back("Access-Control-Allow-Origin", "zl://localhost");
  finish_request(request, std::move(spec));
}

// Has to run before the first page loads. Both handlers receive this as a bare pointer, so the
// application must outlive the requests of this context.
void GtkApp::register_schemes(WebKitWebContext* context) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {APP_SCHEME, ASSET_SCHEME}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, APP_SCHEME, on_app_scheme, this, nullptr);
  webkit_web_context_register_uri_scheme(context, ASSET_SCHEME, on_asset_scheme, this, nullptr);
}

void GtkApp::register_dialog_plugins() {
  // The options come from the page, so each is used only when present and of the expected type;
  // anything else is ignored rather than refused.
  auto run_chooser = [this](FileDialogKind kind, const Json& options, FileDialogDone done) {
    const GtkFileChooserAction action =
        kind == FileDialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = options.is_object() && options.contains("title") && options["title"].is_string()
                            ? options["title"].get<std::string>()
                            : std::string();
    // The dialog belongs to the main window when there is one; otherwise it stands alone.
    auto main = std::static_pointer_cast<GtkWindowImpl>(get_window(MAIN_WINDOW_LABEL));
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), main ? GTK_WINDOW(main->widget()) : nullptr, action, nullptr, nullptr);
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (options.is_object() && options.contains("defaultPath") && options["defaultPath"].is_string()) {
      // "/home/u/out.mp4" opens the dialog in /home/u and, when saving, proposes the name
      // "out.mp4". A bare file name leaves the folder to the toolkit.
      fs::path def(options["defaultPath"].get<std::string>());
      if (def.has_parent_path()) gtk_file_chooser_set_current_folder(fc, def.parent_path().c_str());
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE)
        gtk_file_chooser_set_current_name(fc, def.filename().c_str());
    }
    if (options.is_object() && options.contains("filters") && options["filters"].is_array()) {
      for (const auto& f : options["filters"]) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (f.contains("name") && f["name"].is_string())
          gtk_file_filter_set_name(filter, f["name"].get<std::string>().c_str());
        // Extensions come without a dot: "png" becomes the pattern "*.png".
        if (f.contains("extensions") && f["extensions"].is_array())
          for (const auto& e : f["extensions"])
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        // The chooser takes ownership of the filter, so it is not released here.
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    // Blocks this call in a nested main loop until the user decides, while events, timers and
    // other requests keep running. State read before this line may have changed after it.
    gint res = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    std::optional<std::string> chosen;
    if (res == GTK_RESPONSE_ACCEPT) {
      // The toolkit allocates the name, so it is copied and freed; it can be null for a choice
      // that is no local file. Then, as after a cancel, chosen stays empty.
      char* file = gtk_file_chooser_get_filename(fc);
      if (file) chosen = std::string(file);
      g_free(file);
    }
    // The chooser is released before done runs, which gets its own copy of the path.
    g_object_unref(chooser);
    done(std::move(chosen));
  };
  // The qualifier is needed: inside this class the plain name finds the member function and not
  // the free one.
  zl::register_dialog_plugins(*config_.router, run_chooser);
}

// Builds what the pages depend on before the page itself: names and icon, web context with its
// schemes, shared scripts, asset roots, and last the window, whose load may send requests at once.
void GtkApp::create_windows() {
  const AppContext& ctx = *config_.context;
  // Set before any window exists, since GTK takes the windows' class and application id from the
  // program name.
  g_set_prgname(ctx.identifier.c_str());
  g_set_application_name(ctx.product_name.c_str());
  set_default_window_icon(resource_dir(), ctx.bundle_icons);
  // A persistent profile: the page keeps its local storage between runs.
  const char* data_home = g_get_user_data_dir();
  const char* cache_home = g_get_user_cache_dir();
  std::string data_dir = fmt::format("{}/{}/webview", data_home, ctx.identifier);
  std::string cache_dir = fmt::format("{}/{}/webview", cache_home, ctx.identifier);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  // The data manager can only be given while the context is constructed. The context keeps its own
  // reference, so the local one is dropped right after.
  web_context_.reset(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data_manager, nullptr)));
  g_object_unref(data_manager);
  register_schemes(web_context_.get());

  content_.reset(webkit_user_content_manager_new());
  webkit_user_content_manager_register_script_message_handler(content_.get(), PAGE_SHOWN_HANDLER);
  // The signal's detail is the handler's name, so only messages posted to that handler arrive.
  g_signal_connect(content_.get(), (std::string("script-message-received::") + PAGE_SHOWN_HANDLER).c_str(),
                   G_CALLBACK(on_page_shown_message), this);
  WebKitUserScript* script =
      webkit_user_script_new(IPC_BOOTSTRAP_SCRIPT, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), script);
  webkit_user_script_unref(script);
  // Scripts run in the order they were added, so these can rely on the IPC object being there.
  for (const std::string& source : config_.page_scripts) {
    WebKitUserScript* extra =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_.get(), extra);
    webkit_user_script_unref(extra);
  }

  AssetScopeFolders folders;
  folders.resource_dir = resource_dir();
  // The executable's folder and the resource folder are one here, so "$EXE" and "$RESOURCE"
  // patterns resolve to the same root.
  folders.exe_dir = resource_dir();
  folders.identifier = ctx.identifier;
  asset_roots_ = resolve_asset_scope(ctx.asset_scope, folders);

  if (ctx.main_window.create) {
    auto window = std::make_shared<GtkWindowImpl>(*this, ctx.main_window, web_context_.get(), content_.get());
    // Listed before it loads, so that window_for_view already knows the view when the page's first
    // command comes in.
    windows_.push_back(window);
    window->load(std::string("zl://localhost/") + ctx.main_window.url);
  }
}

int GtkApp::run() {
  // Must come first: until the thread is stored, on_main_thread() is false even here and direct
  // calls would be taken for foreign ones.
  g_main_thread = g_thread_self();
  // The plug-ins are on the router before any window exists, so a page's first command finds them.
  // The lookup asks for the window at each call, not once at registration.
  register_window_plugins(
      *config_.router, [this](std::string_view label) { return get_window(label); },
      config_.context->main_window.title);
  register_dialog_plugins();
  register_tray_plugins(*config_.router);

  // The log output holds only a weak reference, so it does not keep the application alive.
  log_output_id_ = add_log_event_output(weak_from_this());

  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // GLib calls this from the main loop and not inside the signal handler, so ordinary code may
    // run. The source stays installed, so a second signal during exit meets the exiting_ check
    // instead of ending the process abruptly.
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          static_cast<GtkApp*>(data)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  create_windows();
  // The callback walks the window list when the tray host leaves, so it reaches the windows that
  // exist at that moment.
  watch_tray_host([this] {
    for (auto& w : windows_) w->tray_host_left();
  });
  auto self = shared_from_this();
  run_on_main([self] {});
  // Ready and then setup run once the loop is turning, with the windows already built. An exit
  // asked for in setup therefore finds a running loop to quit.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<GtkApp*>(data);
        auto handle = app->shared_from_this();
        if (app->config_.on_run_event) app->config_.on_run_event(handle, RunEvent::Ready);
        if (app->config_.setup) app->config_.setup(handle);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  // Blocks until finish_exit quits the loop; the exit code has been stored by then.
  gtk_main();
  return exit_code_;
}

}  // namespace zl::gtk

namespace zl {
namespace fs = std::filesystem;

// Answers 1 when no display can be opened and 0 for a second start; otherwise the code the
// application left with.
int run_desktop_app(DesktopConfig config) {
  // The web view paints on the CPU unless ZEPHYRLINE_GPU asks for GL (see
  // gtk.window.cpp), and nothing else here draws with GL: spare GDK its probe
  // of the display's GL visuals at start, which loads the GL driver and
  // creates a context per visual (a sixth of a second of CPU on a display
  // without a GPU). Set before any thread of ours starts; a user's own
  // GDK_GL stays.
  if (!g_getenv("ZEPHYRLINE_GPU")) g_setenv("GDK_GL", "disable", FALSE);
  // The page's script engine without its top compiler tier: the page's heavy
  // work (decoding, drawing, encoding) is the engine's native code, and what
  // that tier compiled for the page's own script kept the web process growing
  // for its first ten minutes or so of panels opened and closed, for no
  // measurable CPU saved. The web process inherits this from us; a user's own
  // setting stays.
  g_setenv("JSC_useFTLJIT", "0", FALSE);
  // Declared before app, so it is destroyed after this function's reference to the application.
  std::unique_ptr<SingleInstance> instance;
  std::shared_ptr<gtk::GtkApp> app;
  // Second starts arrive before the app may exist; they wait in this slot.
  auto pending = std::make_shared<std::weak_ptr<gtk::GtkApp>>();
  if (config.single_instance) {
    auto dir = SingleInstance::default_dir();
    if (!dir) {
      log_warn(LOG_TARGET_LIB, "single instance check skipped: {}", dir.error());
    } else {
      SecondInstanceMessage self;
      self.argv = config.argv;
      std::error_code ec;
      // A working folder that cannot be read gives an empty path instead of an exception.
      self.cwd = fs::current_path(ec).string();
      // Read here: a second start leaves before GTK would have read it.
      self.activation_token = activation_token_from_env();
      auto acquired =
          SingleInstance::acquire(*dir, config.context->identifier, self, [pending](SecondInstanceMessage m) {
            // The callback holds only a weak reference, so a second start that arrives while the
            // application goes away does not revive it.
            auto app = pending->lock();
            if (!app) return;
            // Window calls belong on the main loop, whatever thread the message came in on. The
            // task keeps the application alive until it has run.
            app->run_on_main([app, m = std::move(m)]() mutable {
              // The callback's focus call presents the window with the
              // launcher's token (it runs right here, on the main loop).
              app->set_activation_token(std::move(m.activation_token));
              if (app->config().on_second_instance)
                app->config().on_second_instance(app, std::move(m.argv), std::move(m.cwd));
              // The token belongs to this one start, so it is cleared before any later focus call
              // could use it.
              app->set_activation_token({});
            });
          });
      if (!acquired) {
        // A failing check does not stop the start; the application then runs without
        // single-instance handling.
        log_warn(LOG_TARGET_LIB, "single instance check failed: {}", acquired.error());
      } else if (acquired->first == SingleInstance::Role::Secondary) {
        // Leaves before GTK is initialised, so a second start needs no display of its own.
        return 0;
      } else {
        instance = std::move(acquired->second);
      }
    }
  }
  int argc = 0;
  // Unlike gtk_init, this returns when no display opens, so the message and the exit code are
  // chosen here.
  if (!gtk_init_check(&argc, nullptr)) {
    std::fputs("cannot open a display: set DISPLAY or start under xvfb-run\n", stderr);
    return 1;
  }
  // shared_from_this() works only on an object owned by a shared_ptr, hence make_shared. The
  // configuration is moved away here and must not be read below; filling the slot lets second
  // starts reach the application.
  app = std::make_shared<gtk::GtkApp>(std::move(config));
  *pending = app;
  return app->run();
}

}  // namespace zl
