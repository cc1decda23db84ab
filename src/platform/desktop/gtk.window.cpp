// A top-level GTK window with its web view.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/logger.h"
#include "platform/desktop/gtk.internal.h"

// gdkconfig.h (through gtk.h) says whether GDK was built with Wayland.
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace zl::gtk {
namespace {
// Tells our one-shot map handler apart from the window's other handlers.
char minimise_on_map_tag = 0;
}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkApp& app, const MainWindowSettings& s, WebKitWebContext* context,
                             WebKitUserContentManager* content)
    : app_(app),
      label_(s.label),
      design_width_(static_cast<int>(s.width)),
      design_height_(static_cast<int>(s.height)) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), s.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), s.decorations);
#ifdef GDK_WINDOWING_WAYLAND
  // A compositor that draws title bars itself (KWin, through its
  // server-decoration protocol) gives one to every window that does not say
  // it draws its own; the page draws ours, so the window says so.
  if (!s.decorations)
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                       GdkWindow* window = gtk_widget_get_window(widget);
                       if (window != nullptr && GDK_IS_WAYLAND_WINDOW(window))
                         gdk_wayland_window_announce_csd(window);
                     }),
                     nullptr);
#endif
  gtk_window_set_resizable(GTK_WINDOW(window_), s.resizable);
  if (s.center) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(window_), s.always_on_top);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), s.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), s.focus);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), s.skip_taskbar);
  if (!s.maximizable) gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_NORMAL);

  if (s.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, rgba);
    gtk_widget_set_app_paintable(window_, TRUE);
  }

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("ZEPHYRLINE_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  // The pages change a few numbers a second: painting them on the CPU costs a
  // fraction of compositing through GL, which on a display without a GPU
  // (software GL) costs whole cores. ZEPHYRLINE_GPU=1 turns compositing on.
  webkit_settings_set_hardware_acceleration_policy(settings, g_getenv("ZEPHYRLINE_GPU")
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              g_getenv("ZEPHYRLINE_CONSOLE") != nullptr);
  if (s.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  // The cover takes the pointer too: a click on the old picture must not
  // land on the unseen page loading under it.
  cover_ = gtk_drawing_area_new();
  gtk_widget_set_can_focus(cover_, TRUE);
  g_signal_connect(cover_, "draw", G_CALLBACK(on_cover_draw), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_);
  cover_spinner_ = gtk_spinner_new();
  gtk_widget_set_size_request(cover_spinner_, 24, 24);
  // In the middle of the title bar, which is empty there in either direction.
  gtk_widget_set_halign(cover_spinner_, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(cover_spinner_, GTK_ALIGN_START);
  gtk_widget_set_margin_top(cover_spinner_, 18);
  {
    // The shell's accent, which stands out on its dark and light backgrounds.
    GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), "spinner { color: #a855f7; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(cover_spinner_),
                                   GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), cover_spinner_);
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  // Sized for the monitor it opens on; whichever monitor it shows on later
  // is checked when the window is configured, entered or the monitors change.
  fit_to(start_monitor(gtk_widget_get_display(window_)), s.center);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(view_, "enter-notify-event", G_CALLBACK(on_pointer_enter), this);
  monitors_changed_ = g_signal_connect_swapped(gtk_widget_get_screen(window_), "monitors-changed",
                                               G_CALLBACK(on_monitors_changed), this);

  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_show(overlay_);
  if (s.visible) {
    gtk_widget_show(window_);
    visible_ = true;
  }
}

GtkWindowImpl::~GtkWindowImpl() {
  if (refit_) g_source_remove(refit_);
  if (monitors_changed_) g_signal_handler_disconnect(gtk_widget_get_screen(window_), monitors_changed_);
}

GdkMonitor* GtkWindowImpl::start_monitor(GdkDisplay* display) {
  // Where GTK centres a new window: the monitor under the pointer (which a
  // Wayland client does not know; the compositor places the window there).
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* at = gdk_display_get_monitor_at_point(display, x, y)) return at;
    }
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_monitor(display, 0);
}

void GtkWindowImpl::fit_to(GdkMonitor* monitor, bool centre) {
  GdkRectangle area{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  const ScreenRect work{area.x, area.y, area.width, area.height};
  if (monitor == fitted_monitor_.get() && work == fitted_area_) return;
  fitted_monitor_.reset(monitor ? GDK_MONITOR(g_object_ref(monitor)) : nullptr);
  fitted_area_ = work;
  // A Wayland client cannot place its window: the desktop does.
  const WindowFit fit = fit_window(design_width_, design_height_, work, on_wayland());
  GtkWindow* window = GTK_WINDOW(window_);
  // With resizing off the window keeps its minimum, which is its size.
  gtk_widget_set_size_request(window_, fit.placed.width, fit.placed.height);
  gtk_window_set_default_size(window, fit.placed.width, fit.placed.height);
  gtk_window_resize(window, fit.placed.width, fit.placed.height);
  // The page still lays out at its own size in CSS pixels; the web view
  // paints its text and shapes at the zoomed size (sharp) and maps the
  // pointer back through the same zoom.
  webkit_web_view_set_zoom_level(view_, fit.zoom);
  GdkRectangle geometry{0, 0, 0, 0};
  if (monitor) gdk_monitor_get_geometry(monitor, &geometry);
  if (centre && monitor) {
    gtk_window_move(window, fit.placed.x, fit.placed.y);
  } else if (gtk_widget_get_mapped(window_)) {
    // On a monitor of another size: moved no further than onto its work
    // area (where the desktop lets a window place itself).
    int x = 0, y = 0;
    gtk_window_get_position(window, &x, &y);
    const int nx = std::clamp(x, work.x, std::max(work.x, work.x + work.width - fit.placed.width));
    const int ny = std::clamp(y, work.y, std::max(work.y, work.y + work.height - fit.placed.height));
    if (nx != x || ny != y) gtk_window_move(window, nx, ny);
  }
  log_info(LOG_TARGET_LIB, "window {} fits the monitor {}x{}{:+d}{:+d} (work area {}x{}{:+d}{:+d}): {}",
           label_, geometry.width, geometry.height, geometry.x, geometry.y, work.width, work.height, work.x,
           work.y, describe(fit));
}

void GtkWindowImpl::refit_soon() {
  // Once the window stands still: a window being dragged across monitors
  // changes size when it is put down, not under the pointer.
  if (refit_) g_source_remove(refit_);
  refit_ = g_timeout_add(REFIT_DELAY_MS, on_refit, this);
}

gboolean GtkWindowImpl::on_refit(gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->refit_ = 0;
  GdkWindow* gdk = gtk_widget_get_window(w->window_);
  if (gdk && gtk_widget_get_mapped(w->window_))
    if (GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(w->window_), gdk))
      w->fit_to(monitor, false);
  return G_SOURCE_REMOVE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkWindowImpl*>(self)->refit_soon();
  return FALSE;
}

gboolean GtkWindowImpl::on_pointer_enter(GtkWidget*, GdkEvent*, gpointer self) {
  // A Wayland client learns of no move: after a drag the pointer comes back
  // into the window.
  static_cast<GtkWindowImpl*>(self)->refit_soon();
  return FALSE;
}

void GtkWindowImpl::on_monitors_changed(gpointer self) { static_cast<GtkWindowImpl*>(self)->refit_soon(); }

void GtkWindowImpl::on_main(std::function<void(GtkWindowImpl&)> fn) {
  // Window calls may come from worker threads; they never wait for the loop.
  auto self = shared_from_this();
  app_.run_on_main([self, fn = std::move(fn)] { fn(*self); });
}

Status GtkWindowImpl::show() {
  on_main([](GtkWindowImpl& w) {
    gtk_widget_show(w.window_);
    w.visible_ = true;
    w.hidden_to_tray_ = false;
  });
  return {};
}

Status GtkWindowImpl::hide() {
  on_main([](GtkWindowImpl& w) { w.hide_now(); });
  return {};
}

void GtkWindowImpl::hide_now() {
  if (!tray_shows_hidden_windows()) {
    // Nothing on this desktop could show a hidden window again: it stays in
    // the taskbar, the overview and Alt+Tab, minimised.
    log_info(LOG_TARGET_LIB, "window {}: no tray host, minimised instead of hidden", label_);
    minimize_now();
    return;
  }
  gtk_widget_hide(window_);
  visible_ = false;
  hidden_to_tray_ = true;
}

void GtkWindowImpl::minimize_now() {
  gtk_window_iconify(GTK_WINDOW(window_));
  iconified_ = true;
  // A hidden window is shown minimised; GTK asks for that once it is mapped.
  if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);
  visible_ = true;
  hidden_to_tray_ = false;
  // Not every desktop reports the state back (Wayland does not).
  minimized_ = true;
}

void GtkWindowImpl::tray_host_left() {
  if (!hidden_to_tray_) return;
  log_info(LOG_TARGET_LIB, "window {}: the tray host left, shown minimised", label_);
  // A window mapped once before comes back unminimised when asked before it
  // is mapped again (Wayland): it is minimised as soon as it is mapped.
  g_signal_connect(window_, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     g_signal_handlers_disconnect_matched(widget, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                                          reinterpret_cast<gpointer>(&minimise_on_map_tag));
                     gtk_window_iconify(GTK_WINDOW(widget));
                     return FALSE;
                   }),
                   reinterpret_cast<gpointer>(&minimise_on_map_tag));
  minimize_now();
}

Status GtkWindowImpl::minimize() {
  on_main([](GtkWindowImpl& w) {
    gtk_window_iconify(GTK_WINDOW(w.window_));
    w.iconified_ = true;
    w.minimized_ = true;
  });
  return {};
}

Status GtkWindowImpl::unminimize() {
  on_main([](GtkWindowImpl& w) {
    gtk_window_deiconify(GTK_WINDOW(w.window_));
    w.minimized_ = false;
  });
  return {};
}

Status GtkWindowImpl::set_focus() {
  on_main([](GtkWindowImpl& w) { w.present(w.app_.take_activation_token()); });
  return {};
}

void GtkWindowImpl::present(const std::string& token) {
  GtkWindow* window = GTK_WINDOW(window_);
#ifdef GDK_WINDOWING_WAYLAND
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (GDK_IS_WAYLAND_DISPLAY(display)) {
    // A Wayland window comes to the front only with a launcher's token; GDK
    // hands the one set here to the compositor with the next focus request.
    // Without one GDK makes its own, and the compositor at most marks the
    // window as asking for attention.
    if (!token.empty()) {
      gdk_wayland_display_set_startup_notification_id(display, token.c_str());
    } else if (iconified_ && gtk_widget_get_visible(window_)) {
      // Without a token the compositor leaves a minimised window minimised,
      // and a client has no request to restore it: mapped anew, it is a new
      // window, which the desktop shows.
      gtk_window_deiconify(window);
      gtk_widget_hide(window_);
      gtk_widget_show(window_);
    }
    iconified_ = false;
    gtk_window_present(window);
    return;
  }
#endif
  // X11: the startup id carries the launch's time, which focus stealing
  // prevention compares.
  if (!token.empty()) gtk_window_set_startup_id(window, token.c_str());
  gtk_window_present(window);
}

Status GtkWindowImpl::set_focusable(bool focusable) {
  on_main([focusable](GtkWindowImpl& w) { gtk_window_set_accept_focus(GTK_WINDOW(w.window_), focusable); });
  return {};
}

Status GtkWindowImpl::set_always_on_top(bool on_top) {
  on_main([on_top](GtkWindowImpl& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on_top); });
  return {};
}

bool GtkWindowImpl::on_wayland() const {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window_));
#else
  return false;
#endif
}

std::optional<DesktopKind> GtkWindowImpl::desktop_decides_on_top() const {
  // GTK 3 has no Wayland request for it (keep-above does nothing there),
  // and neither mutter nor KWin offers one to clients.
  if (!on_wayland()) return std::nullopt;
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop_kind(desktop ? desktop : "");
}

Status GtkWindowImpl::start_dragging() {
  on_main([](GtkWindowImpl& w) {
    log_info(LOG_TARGET_LIB, "window {} follows the pointer", w.label_);
    const GdkEventButton* press = w.last_press_ ? &w.last_press_->button : nullptr;
    gtk_window_begin_move_drag(GTK_WINDOW(w.window_), press ? static_cast<int>(press->button) : 1,
                               press ? static_cast<int>(press->x_root) : 0,
                               press ? static_cast<int>(press->y_root) : 0,
                               press ? press->time : GDK_CURRENT_TIME);
    if (!press) return;
    // The desktop moves the window from here on and keeps the button's
    // release. The page, still waiting for it, would take the next press
    // for a second button of the same pointer (a move, not a press) and
    // its title bar would not drag again: it gets the release now, where
    // the button went down.
    GdkEvent* release = gdk_event_copy(w.last_press_.get());
    release->type = GDK_BUTTON_RELEASE;
    if (press->button >= 1 && press->button <= 5)
      release->button.state |= static_cast<guint>(GDK_BUTTON1_MASK) << (press->button - 1);
    gtk_widget_event(GTK_WIDGET(w.view_), release);
    gdk_event_free(release);
  });
  return {};
}

Status GtkWindowImpl::reload() {
  on_main([](GtkWindowImpl& w) { webkit_web_view_reload(w.view_); });
  return {};
}

Status GtkWindowImpl::terminate_web_process() {
  on_main([](GtkWindowImpl& w) { webkit_web_view_terminate_web_process(w.view_); });
  return {};
}

Status GtkWindowImpl::eval(std::string script) {
  on_main([script = std::move(script)](GtkWindowImpl& w) { w.eval_script(script); });
  return {};
}

// The sign of life: one fixed function body, which the web process compiles
// once (a script of its own each time would grow it, as events did).
const char* const PROBE_BODY = "return 0;";

namespace {

struct ProbeCall {
  std::function<void()> answered;
};

}  // namespace

Status GtkWindowImpl::probe_page(std::function<void()> answered) {
  on_main([answered = std::move(answered)](GtkWindowImpl& w) mutable {
    webkit_web_view_call_async_javascript_function(w.view_, PROBE_BODY, -1, nullptr, nullptr, nullptr,
                                                   nullptr, on_probe_answered,
                                                   new ProbeCall{std::move(answered)});
  });
  return {};
}

void GtkWindowImpl::on_probe_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ProbeCall> call(static_cast<ProbeCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  // An error is no answer: the page's thread did not run the call (its
  // process ended, or the page went).
  if (error) {
    g_error_free(error);
    return;
  }
  call->answered();
}

void GtkWindowImpl::load(const std::string& uri) { webkit_web_view_load_uri(view_, uri.c_str()); }

void GtkWindowImpl::eval_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Every event runs this one function body, the event and its payload given
// as arguments. A script of its own per event would be parsed and compiled
// anew each time, and the web process keeps growing on those (a screen's
// playback sends several events a second for as long as it plays).
const char* const DISPATCH_BODY =
    "var ipc = window.__ZEPHYRLINE_IPC__; if (ipc) ipc.dispatch(event, JSON.parse(payload));";

namespace {

// One event call on its way: which window, and for which of its pages.
struct EventCall {
  std::weak_ptr<GtkWindowImpl> window;
  std::uint64_t page;
};

}  // namespace

void GtkWindowImpl::dispatch_event(const std::string& event, const std::string& payload_json) {
  // A page that does not answer gets no more calls than the limit: the
  // others wait, coalesced and bounded, instead of piling up in the web
  // view's queues for as long as it hangs.
  if (responsive_ && waiting_.may_send(in_flight_)) {
    call_dispatch({event, payload_json});
  } else {
    waiting_.hold({event, payload_json});
  }
}

void GtkWindowImpl::call_dispatch(const PageEvent& event) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "event", "s", event.name.c_str());
  g_variant_dict_insert(&args, "payload", "s", event.payload_json.c_str());
  // The web view does not sink a floating dictionary: it is sunk here and let
  // go after the call, or every event leaks its arguments.
  GVariant* values = g_variant_ref_sink(g_variant_dict_end(&args));
  ++in_flight_;
  webkit_web_view_call_async_javascript_function(view_, DISPATCH_BODY, -1, values, nullptr, nullptr, nullptr,
                                                 on_event_answered, new EventCall{weak_from_this(), page_});
  g_variant_unref(values);
}

void GtkWindowImpl::on_event_answered(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EventCall> call(static_cast<EventCall*>(data));
  GError* error = nullptr;
  if (JSCValue* value =
          webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
    g_object_unref(value);
  if (error) g_error_free(error);
  auto w = call->window.lock();
  if (!w || w->page_ != call->page) return;  // meant for a page that is gone
  if (w->in_flight_ > 0) --w->in_flight_;
  w->send_waiting();
}

void GtkWindowImpl::send_waiting() {
  if (!responsive_) return;
  while (auto event = waiting_.next(in_flight_)) call_dispatch(*event);
}

void GtkWindowImpl::page_changed() {
  ++page_;
  in_flight_ = 0;
  waiting_.clear();
  page_shown_ = false;
}

void GtkWindowImpl::page_shown() {
  page_shown_ = true;
  if (!last_picture_) return;
  log_info(LOG_TARGET_LIB, "window {} shows its reloaded page", label_);
  uncover();
}

void GtkWindowImpl::cover_with_last_picture() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Nothing worth keeping: a page not shown yet, a window not on screen
  // (hidden in the tray, minimised), or a cover up already (its picture is
  // the last good one).
  if (last_picture_ || !page_shown_ || !gdk || !gdk_window_is_viewable(gdk)) return;
  const int width = gdk_window_get_width(gdk);
  const int height = gdk_window_get_height(gdk);
  if (width < 1 || height < 1) return;
  // A window with an alpha channel is drawn off screen by the X server (as
  // under a compositor), so this reads the window's own pixels, parts under
  // other windows included.
  CairoSurfacePtr picture(
      gdk_window_create_similar_image_surface(gdk, CAIRO_FORMAT_ARGB32, width, height, 0));
  cairo_t* cr = cairo_create(picture.get());
  gdk_cairo_set_source_window(cr, gdk, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
  cairo_destroy(cr);
  if (!ok) return;
  last_picture_ = std::move(picture);
  gtk_widget_show(cover_);
  gtk_widget_show(cover_spinner_);
  gtk_spinner_start(GTK_SPINNER(cover_spinner_));
  gtk_widget_grab_focus(cover_);
  cover_limit_ = g_timeout_add(RELOAD_COVER_LIMIT_MS, on_cover_limit, this);
}

void GtkWindowImpl::uncover() {
  if (!last_picture_) return;
  if (cover_limit_) g_source_remove(cover_limit_);
  cover_limit_ = 0;
  gtk_spinner_stop(GTK_SPINNER(cover_spinner_));
  gtk_widget_hide(cover_spinner_);
  gtk_widget_hide(cover_);
  last_picture_.reset();
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

gboolean GtkWindowImpl::on_cover_draw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->last_picture_) return FALSE;
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(widget, w->window_, 0, 0, &x, &y);
  // As it was, transparent corners included.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, w->last_picture_.get(), -x, -y);
  cairo_paint(cr);
  return TRUE;
}

gboolean GtkWindowImpl::on_cover_limit(gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->cover_limit_ = 0;
  log_warn(LOG_TARGET_LIB, "the reloaded page of window {} never said it was shown; showing it as it is",
           w->label_);
  w->uncover();
  return G_SOURCE_REMOVE;
}

bool GtkWindowImpl::shows_app_content() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && g_str_has_prefix(uri, "zl://localhost/");
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // Closing only hides the window (hide_now); the application leaves through
  // its quit road.
  static_cast<GtkWindowImpl*>(self)->hide_now();
  return TRUE;
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->focused_ = true;
  // Focused, so no longer minimised (Wayland never says so otherwise).
  w->iconified_ = false;
  // Perhaps on another monitor since (Wayland tells of no move).
  w->refit_soon();
  w->app_.window_focus_changed(*w, true);
  return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->focused_ = false;
  w->app_.window_focus_changed(*w, false);
  return FALSE;
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

gboolean GtkWindowImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->last_press_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  return FALSE;
}

gboolean GtkWindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                         WebKitPolicyDecisionType type, gpointer self) {
  // Responses (what a loaded address turned out to be) keep the defaults.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* w = static_cast<GtkWindowImpl*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string uri = raw ? raw : "";
  const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  const bool link_clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  switch (decide_navigation(uri, new_window, link_clicked, w->app_.config().context->capabilities)) {
    case NavigationVerdict::Load:
      webkit_policy_decision_use(decision);
      return TRUE;
    case NavigationVerdict::OpenOnDesktop:
      webkit_policy_decision_ignore(decision);
      if (Status opened = open_url_on_desktop(uri); !opened)
        log_warn(LOG_TARGET_LIB, "cannot open {} on the desktop: {}", uri, opened.error());
      return TRUE;
    case NavigationVerdict::Refuse:
      break;
  }
  webkit_policy_decision_ignore(decision);
  log_warn(LOG_TARGET_LIB, "navigation refused: {}", uri);
  return TRUE;
}

void GtkWindowImpl::on_responsive_changed(GObject*, GParamSpec*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->responsive_ = webkit_web_view_get_is_web_process_responsive(w->view_);
  w->send_waiting();
  w->app_.web_process_responsive(*w, w->responsive_);
}

void GtkWindowImpl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has replaced the old one: it reads its state afresh, and
  // its process has just answered.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<GtkWindowImpl*>(self);
  w->page_changed();
  w->responsive_ = true;
  w->app_.page_loaded(*w);
}

void GtkWindowImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                              gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  // The window still shows the ended page's last picture: the web view
  // repaints only once the next page is on its way.
  w->cover_with_last_picture();
  w->page_changed();
  const char* text = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                     : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded memory limit"
                                                                          : "terminated by api";
  w->app_.web_process_terminated(*w, text);
}

}  // namespace zl::gtk
