// Shared between the GTK implementation files only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/app.h"
#include "platform/desktop/asset_protocol.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/event_backlog.h"
#include "platform/desktop/window_fit.h"
#include "platform/glib_handles.h"

namespace zl::gtk {

struct CairoSurfaceDeleter {
  void operator()(cairo_surface_t* s) const {
    if (s) cairo_surface_destroy(s);
  }
};
using CairoSurfacePtr = std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter>;

// How long the window's last picture may cover a page that is coming back
// after its web process ended, if that page never says it is shown.
inline constexpr guint RELOAD_COVER_LIMIT_MS = 30000;
// The channel on which a page says it is shown (the bootstrap's `shown` posts to it).
inline constexpr const char* PAGE_SHOWN_HANDLER = "zlPageShown";
// How long a window stands still before it is fitted to the monitor it is on.
inline constexpr guint REFIT_DELAY_MS = 250;

class GtkApp;

// An input stream of an asset answer's bytes, read from the file on demand;
// the stream owns the file.
GInputStream* asset_stream_new(AssetFileRange range);

class GtkWindowImpl final : public WindowHandle, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkApp& app, const MainWindowSettings& settings, WebKitWebContext* context,
                WebKitUserContentManager* content);
  ~GtkWindowImpl() override;
  GtkWindowImpl(const GtkWindowImpl&) = delete;
  GtkWindowImpl& operator=(const GtkWindowImpl&) = delete;
  std::string label() const override { return label_; }
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status set_focus() override;
  Status set_focusable(bool focusable) override;
  Status set_always_on_top(bool on_top) override;
  std::optional<DesktopKind> desktop_decides_on_top() const override;
  Status start_dragging() override;
  Result<bool> is_visible() override { return visible_.load(); }
  Result<bool> is_minimized() override { return minimized_.load(); }
  Result<bool> is_focused() override { return focused_.load(); }
  Status reload() override;
  Status eval(std::string script) override;
  Status terminate_web_process() override;
  Status probe_page(std::function<void()> answered) override;

  // Main thread only.
  void load(const std::string& uri);
  void eval_script(const std::string& script);
  // Hands one event to the page's listeners, or, while the page does not
  // answer, keeps it waiting (event_backlog.h); payload_json is the payload
  // as JSON text.
  void dispatch_event(const std::string& event, const std::string& payload_json);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return window_; }
  // The page shown is the application's own.
  bool shows_app_content() const;
  // The page has drawn what it came to show (its bridge says so once per load).
  void page_shown();
  // Hides the window, or, where no tray host could show it again, minimises it.
  void hide_now();
  // A window hidden to the tray is shown minimised once the tray host is gone.
  void tray_host_left();

 private:
  void on_main(std::function<void(GtkWindowImpl&)> fn);
  void minimize_now();
  // The window at the page's size where `monitor`'s work area holds it, else
  // scaled down to fit (window_fit.h); `centre` places it in the middle, else
  // it moves only as far as needed to lie on the work area. Nothing happens
  // while the monitor and its work area stay those it was fitted to.
  void fit_to(GdkMonitor* monitor, bool centre);
  static GdkMonitor* start_monitor(GdkDisplay* display);
  bool on_wayland() const;
  void refit_soon();
  static gboolean on_refit(gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_pointer_enter(GtkWidget*, GdkEvent*, gpointer self);
  static void on_monitors_changed(gpointer self);
  // Brings the window to the front; token: a launcher's activation token, or empty.
  void present(const std::string& token);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void on_responsive_changed(GObject*, GParamSpec*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void on_event_answered(GObject* view, GAsyncResult* result, gpointer call);
  static void on_probe_answered(GObject* view, GAsyncResult* result, gpointer probe);
  // Sends one event to the page, counting it until the page answers.
  void call_dispatch(const PageEvent& event);
  // Sends what waits, as far as the page keeps up.
  void send_waiting();
  // Another page, or none: what was on its way to the old one is forgotten.
  void page_changed();
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer self);
  // The web view paints nothing between its process's end and the next
  // page's first paint (black in a window with an alpha channel): what the
  // window showed last covers it until the next page is shown.
  void cover_with_last_picture();
  void uncover();
  static gboolean on_cover_draw(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_cover_limit(gpointer self);
  // Only the application's own pages load in the window (decide_navigation).
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer self);

  GtkApp& app_;
  std::string label_;
  // The page's own size, in CSS pixels.
  int design_width_ = 0, design_height_ = 0;
  // The monitor and work area the window was last fitted to (main thread).
  GObjectPtr<GdkMonitor> fitted_monitor_;
  ScreenRect fitted_area_;
  guint refit_ = 0;
  gulong monitors_changed_ = 0;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  // The view, and over it the cover (shown only after a web process ended).
  GtkWidget* overlay_ = nullptr;
  GtkWidget* cover_ = nullptr;
  GtkWidget* cover_spinner_ = nullptr;
  CairoSurfacePtr last_picture_;
  guint cover_limit_ = 0;
  // The page loaded last has said it is shown: its picture is worth keeping.
  bool page_shown_ = false;
  std::atomic<bool> visible_{false};
  std::atomic<bool> minimized_{false};
  std::atomic<bool> focused_{false};
  // Hidden by hide_now while a tray host could show it (main thread only).
  bool hidden_to_tray_ = false;
  // Minimised by us and not focused since (main thread only): Wayland
  // reports neither, and a start without a token must restore it.
  bool iconified_ = false;
  // Events to the page (main thread only): calls not answered yet, for the
  // page loaded `page_`-th; and what waits behind them.
  std::size_t in_flight_ = 0;
  std::uint64_t page_ = 0;
  EventBacklog waiting_;
  bool responsive_ = true;
  // The last button press on the page, for moving the undecorated window.
  struct EventFree {
    void operator()(GdkEvent* e) const { gdk_event_free(e); }
  };
  std::unique_ptr<GdkEvent, EventFree> last_press_;
};

class GtkApp final : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  explicit GtkApp(DesktopConfig config);
  Status emit(std::string_view event, const Json& payload) override;
  std::shared_ptr<WindowHandle> get_window(std::string_view label) override;
  void exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  std::optional<std::filesystem::path> resource_dir() override;
  std::string name() const override;
  std::string version() const override;

  int run();
  const DesktopConfig& config() const { return config_; }
  std::shared_ptr<GtkWindowImpl> window_for_view(WebKitWebView* view);
  void window_focus_changed(GtkWindowImpl& window, bool focused);
  static void on_page_shown_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer self);
  void web_process_terminated(GtkWindowImpl& window, std::string reason);
  void web_process_responsive(GtkWindowImpl& window, bool responsive);
  void page_loaded(GtkWindowImpl& window);
  static bool on_main_thread();
  // The activation token of the second start being handled (main thread
  // only): the next focus call presents its window with it.
  void set_activation_token(std::string token) { activation_token_ = std::move(token); }
  std::string take_activation_token() { return std::exchange(activation_token_, {}); }

 private:
  void create_windows();
  void register_schemes(WebKitWebContext* context);
  void register_dialog_plugins();
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer self);
  void finish_exit();

  DesktopConfig config_;
  GObjectPtr<WebKitWebContext> web_context_;
  GObjectPtr<WebKitUserContentManager> content_;
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;
  std::vector<std::filesystem::path> asset_roots_;
  std::atomic<bool> exiting_{false};
  int exit_code_ = 0;
  int log_output_id_ = 0;
  std::string activation_token_;
};

// Tray icons and menus over AppIndicator (gtk.tray.cpp).
void register_tray_plugins(IpcRouter& router);

// Follows the tray host (a StatusNotifierWatcher on the session bus) from
// now on; `left` runs on the main loop each time it goes away. Main thread.
void watch_tray_host(std::function<void()> left);
// Whether hiding a window leaves a way back: a tray host is there, or there
// is no session bus at all (no desktop session to follow; windows hide as
// they always did). Main thread.
bool tray_shows_hidden_windows();

// The script every page gets at document start: the bridge's entry point.
extern const char* const IPC_BOOTSTRAP_SCRIPT;

}  // namespace zl::gtk
