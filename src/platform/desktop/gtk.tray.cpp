// Tray icons and their menus over AppIndicator.
//
//   plugin:menu|new           {items: [item...]}                       -> menu id (number)
//   plugin:tray|new           {id, tooltip?, menu?: menu id, icon?: PNG bytes (binary),
//                              showMenuOnLeftClick?}                    -> null
//   plugin:tray|set_menu      {id, menu: menu id}                      -> null
//   plugin:tray|set_tooltip   {id, tooltip}                            -> null
//   plugin:tray|remove_by_id  {id}                                     -> null
//
// An item is {id, text, enabled?, checked?, items?} (items makes a submenu)
// or {separator: true}. Choosing an item emits "tray://menu" {trayId, id}.
// AppIndicator always opens the menu on a click, so showMenuOnLeftClick is
// accepted and has no effect. Without a session bus no tray host can exist:
// the icons are then kept as records only, logged once, and every call
// still answers, so the page boots the same way everywhere.
//
// A session bus is no tray host: a desktop shows tray icons only while
// someone owns org.kde.StatusNotifierWatcher (GNOME without an extension
// never does). That name is followed for the whole run, so windows know
// whether hiding them leaves a way back (watch_tray_host).
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <map>

#include <fmt/format.h>

#include "common/fs.h"
#include "common/logger.h"
#include "platform/desktop/gtk.internal.h"

namespace zl::gtk {
namespace {
namespace fs = std::filesystem;

constexpr size_t MAX_MENU_DEPTH = 4;
constexpr size_t MAX_MENU_ITEMS = 200;
// Menus built but never handed to a tray are dropped past this count.
constexpr size_t MAX_PENDING_MENUS = 16;

// Owner of a menu widget: a menu has a toplevel of its own, so dropping the
// last reference is not enough; it is destroyed.
struct WidgetDestroyer {
  void operator()(GtkWidget* w) const {
    if (!w) return;
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
};

struct TrayIcon {
  // Declared before the indicator, so the indicator lets go of it first.
  std::unique_ptr<GtkWidget, WidgetDestroyer> menu;
  GObjectPtr<AppIndicator> indicator;  // empty without a tray host
  fs::path icon_file;
};

// Every call arrives on the main loop, where the scheme handler runs.
struct TrayState {
  std::map<int, Json> menus;
  int next_menu = 1;
  std::map<std::string, TrayIcon, std::less<>> icons;
  bool host_checked = false;
  bool host_available = false;
  // The watcher name on the session bus: owned now, and whether it is followed.
  bool watcher_owned = false;
  bool watching = false;
  std::function<void()> host_left;
};

const char* const WATCHER_NAME = "org.kde.StatusNotifierWatcher";

TrayState& state() {
  static TrayState* s = new TrayState();
  return *s;
}

bool tray_host_available() {
  TrayState& s = state();
  if (s.host_checked) return s.host_available;
  s.host_checked = true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    log_warn(LOG_TARGET_LIB, "no system tray: the session bus is unavailable ({}); tray icons are not shown",
             error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return false;
  }
  g_object_unref(bus);
  s.host_available = true;
  return true;
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {
  TrayState& s = state();
  if (s.watcher_owned) return;
  s.watcher_owned = true;
  log_info(LOG_TARGET_LIB, "tray host present ({})", WATCHER_NAME);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer) {
  TrayState& s = state();
  if (!s.watcher_owned) return;
  s.watcher_owned = false;
  log_info(LOG_TARGET_LIB, "tray host gone ({}): windows minimise instead of hiding", WATCHER_NAME);
  if (s.host_left) s.host_left();
}

std::optional<std::string> text_arg(const Invocation& inv, const char* key) {
  if (!inv.args.is_object()) return std::nullopt;
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Checks one menu level; answers the first fault found.
std::optional<std::string> check_items(const Json& items, size_t depth, size_t& count) {
  if (!items.is_array()) return "items must be an array";
  if (depth > MAX_MENU_DEPTH) return fmt::format("menus nest deeper than {} levels", MAX_MENU_DEPTH);
  for (const auto& item : items) {
    if (++count > MAX_MENU_ITEMS) return fmt::format("more than {} menu items", MAX_MENU_ITEMS);
    if (!item.is_object()) return "every item must be an object";
    if (item.contains("separator")) {
      if (!item["separator"].is_boolean() || !item["separator"].get<bool>()) return "separator must be true";
      continue;
    }
    if (!item.contains("id") || !item["id"].is_string() || item["id"].get<std::string>().empty())
      return "every item needs a non-empty text id";
    if (!item.contains("text") || !item["text"].is_string())
      return fmt::format("item {} needs a text", item["id"].get<std::string>());
    for (const char* flag : {"enabled", "checked"})
      if (item.contains(flag) && !item[flag].is_boolean())
        return fmt::format("item {}: {} must be true or false", item["id"].get<std::string>(), flag);
    if (item.contains("items"))
      if (auto fault = check_items(item["items"], depth + 1, count)) return fault;
  }
  return std::nullopt;
}

struct Activation {
  std::weak_ptr<AppHandle> app;
  std::string tray_id;
  std::string item_id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (auto app = a->app.lock())
    (void)app->emit("tray://menu", Json{{"trayId", a->tray_id}, {"id", a->item_id}});
}

GtkWidget* build_menu(const Json& items, const std::shared_ptr<AppHandle>& app, const std::string& tray_id) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* widget = nullptr;
    if (item.contains("separator")) {
      widget = gtk_separator_menu_item_new();
    } else {
      const std::string text = item["text"].get<std::string>();
      if (item.contains("checked")) {
        widget = gtk_check_menu_item_new_with_label(text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item["checked"].get<bool>());
      } else {
        widget = gtk_menu_item_new_with_label(text.c_str());
      }
      gtk_widget_set_sensitive(widget, item.value("enabled", true));
      if (item.contains("items")) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), build_menu(item["items"], app, tray_id));
      } else {
        auto* activation = new Activation{app, tray_id, item["id"].get<std::string>()};
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_activate), activation,
            [](gpointer p, GClosure*) { delete static_cast<Activation*>(p); }, GConnectFlags(0));
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// Takes a built menu out of the pending list.
std::optional<Json> take_menu(const Json& ref) {
  if (!ref.is_number_integer()) return std::nullopt;
  auto& menus = state().menus;
  auto it = menus.find(ref.get<int>());
  if (it == menus.end()) return std::nullopt;
  Json items = std::move(it->second);
  menus.erase(it);
  return items;
}

void attach_menu(TrayIcon& icon, const Json& items, const std::shared_ptr<AppHandle>& app,
                 const std::string& tray_id) {
  if (!icon.indicator) return;
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(build_menu(items, app, tray_id)));
  app_indicator_set_menu(icon.indicator.get(), GTK_MENU(menu));
  // The previous menu goes only once the indicator shows the new one.
  icon.menu.reset(menu);
}

void drop_icon_file(TrayIcon& icon) {
  if (icon.icon_file.empty()) return;
  std::error_code ec;
  fs::remove(icon.icon_file, ec);
  icon.icon_file.clear();
}

constexpr std::string_view ICON_PREFIX = "tray-icon-";

// Icon files of earlier runs stay behind when a process ends; the process id
// in their names tells which are no longer in use.
void remove_stale_icons(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with(ICON_PREFIX) || !name.ends_with(".png")) continue;
    pid_t pid = static_cast<pid_t>(std::atol(name.c_str() + ICON_PREFIX.size()));
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) fs::remove(entry.path(), ec);
  }
}

// AppIndicator finds icons by name inside a theme folder: the PNG goes into
// the private temporary folder under a unique name.
std::optional<fs::path> store_icon(const std::string& bytes) {
  static bool swept = false;
  if (!std::exchange(swept, true))
    if (auto dir = private_temp_dir()) remove_stale_icons(*dir);
  auto file = create_private_temp_file(ICON_PREFIX, ".png");
  if (!file) {
    log_warn(LOG_TARGET_LIB, "tray icon image not stored: {}", file.error());
    return std::nullopt;
  }
  if (auto written = write_fd_all(file->fd.get(), bytes); !written) {
    log_warn(LOG_TARGET_LIB, "tray icon image not stored: {}", written.error());
    ::unlink(file->path.c_str());
    return std::nullopt;
  }
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file->path.c_str(), &error);
  if (!pixbuf) {
    log_warn(LOG_TARGET_LIB, "tray icon image ignored: {}", error ? error->message : "unreadable image");
    if (error) g_error_free(error);
    ::unlink(file->path.c_str());
    return std::nullopt;
  }
  g_object_unref(pixbuf);
  return file->path;
}

}  // namespace

void watch_tray_host(std::function<void()> left) {
  TrayState& s = state();
  s.host_left = std::move(left);
  if (s.watching || !tray_host_available()) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // Known before the first window hides: the watch itself reports only
  // once the main loop runs.
  GVariant* owned =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", WATCHER_NAME),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (owned) {
    gboolean has_owner = FALSE;
    g_variant_get(owned, "(b)", &has_owner);
    g_variant_unref(owned);
    s.watcher_owned = has_owner;
  }
  if (!s.watcher_owned)
    log_info(LOG_TARGET_LIB, "no tray host ({} not on the session bus): windows minimise instead of hiding",
             WATCHER_NAME);
  // The watch keeps its own reference on the bus for the rest of the run.
  g_bus_watch_name_on_connection(bus, WATCHER_NAME, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                 on_watcher_vanished, nullptr, nullptr);
  g_object_unref(bus);
  s.watching = true;
}

bool tray_shows_hidden_windows() {
  TrayState& s = state();
  return !s.watching || s.watcher_owned;
}

namespace {

using IconIterator = std::map<std::string, TrayIcon, std::less<>>::iterator;

// A command on the icon named by "id"; "tray icon not found: <id>" when
// there is none.
void on_existing_icon(IpcRouter& router, const char* command, void (*run)(Invocation&, IconIterator)) {
  router.register_plugin_command(command, [run](Invocation&& inv) {
    auto id = text_arg(inv, "id").value_or("");
    auto it = state().icons.find(id);
    if (it == state().icons.end()) {
      inv.resolver->reject(fmt::format("tray icon not found: {}", id));
      return;
    }
    run(inv, it);
  });
}

}  // namespace

void register_tray_plugins(IpcRouter& router) {
  router.register_plugin_command("plugin:menu|new", [](Invocation&& inv) {
    Json items = inv.args.is_object() && inv.args.contains("items") ? inv.args["items"] : Json();
    size_t count = 0;
    if (auto fault = check_items(items, 1, count)) {
      inv.resolver->reject(fmt::format("invalid menu: {}", *fault));
      return;
    }
    TrayState& s = state();
    while (s.menus.size() >= MAX_PENDING_MENUS) s.menus.erase(s.menus.begin());
    int id = s.next_menu++;
    s.menus.emplace(id, std::move(items));
    inv.resolver->resolve(id);
  });

  router.register_plugin_command("plugin:tray|new", [](Invocation&& inv) {
    auto id = text_arg(inv, "id");
    if (!id || id->empty()) {
      inv.resolver->reject("tray icon needs a non-empty text id");
      return;
    }
    TrayState& s = state();
    if (s.icons.contains(*id)) {
      inv.resolver->reject(fmt::format("tray icon {} already exists", *id));
      return;
    }
    std::optional<Json> menu;
    if (inv.args.contains("menu") && !inv.args["menu"].is_null()) {
      menu = take_menu(inv.args["menu"]);
      if (!menu) {
        inv.resolver->reject("unknown menu id");
        return;
      }
    }
    TrayIcon icon;
    if (tray_host_available()) {
      if (inv.binary_key == "icon" && !inv.bytes.empty())
        if (auto file = store_icon(inv.bytes)) icon.icon_file = *file;
      std::string icon_name = icon.icon_file.empty() ? std::string() : icon.icon_file.stem().string();
      icon.indicator.reset(
          app_indicator_new(id->c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
      if (!icon.icon_file.empty())
        app_indicator_set_icon_theme_path(icon.indicator.get(), icon.icon_file.parent_path().c_str());
      if (auto tooltip = text_arg(inv, "tooltip"))
        app_indicator_set_title(icon.indicator.get(), tooltip->c_str());
      // A menu is required before the host shows the icon.
      attach_menu(icon, menu.value_or(Json::array()), inv.app, *id);
      app_indicator_set_status(icon.indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    }
    s.icons.emplace(*id, std::move(icon));
    inv.resolver->resolve(nullptr);
  });

  on_existing_icon(router, "plugin:tray|set_menu", [](Invocation& inv, IconIterator it) {
    auto menu = take_menu(inv.args.is_object() ? inv.args.value("menu", Json()) : Json());
    if (!menu) {
      inv.resolver->reject("unknown menu id");
      return;
    }
    attach_menu(it->second, *menu, inv.app, it->first);
    inv.resolver->resolve(nullptr);
  });

  on_existing_icon(router, "plugin:tray|set_tooltip", [](Invocation& inv, IconIterator it) {
    if (it->second.indicator)
      app_indicator_set_title(it->second.indicator.get(), text_arg(inv, "tooltip").value_or("").c_str());
    inv.resolver->resolve(nullptr);
  });

  on_existing_icon(router, "plugin:tray|remove_by_id", [](Invocation& inv, IconIterator it) {
    if (it->second.indicator)
      app_indicator_set_status(it->second.indicator.get(), APP_INDICATOR_STATUS_PASSIVE);
    drop_icon_file(it->second);
    state().icons.erase(it);
    inv.resolver->resolve(nullptr);
  });
}

}  // namespace zl::gtk
