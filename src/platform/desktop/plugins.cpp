// Plug-in commands that need no toolkit: application name and version, the
// page's log writes, the opener, path resolution and the window operations
// (through the window interface). The GTK layer and the browser harness both
// register them.
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/logger.h"
#include "common/save_choices.h"
#include "common/spawn.h"
#include "core/lib_args.h"
#include "platform/desktop/desktop.h"

namespace zl {
namespace fs = std::filesystem;

// Walks the colon-separated list from the left and returns the first known name, matched whole and
// with its case. For "ubuntu:GNOME" the first round compares "ubuntu" and cuts it off with its
// colon, and the second finds gnome. An empty list, or one without a known name, gives other.
DesktopKind desktop_kind(std::string_view xdg_current_desktop) {
  while (!xdg_current_desktop.empty()) {
    const size_t colon = xdg_current_desktop.find(':');
    const std::string_view name = xdg_current_desktop.substr(0, colon);
    if (name == "GNOME") return DesktopKind::gnome;
    if (name == "KDE") return DesktopKind::kde;
    // The last name has no colon after it. Going on would wrap npos + 1 to 0, remove nothing and
    // loop forever.
    if (colon == std::string_view::npos) break;
    xdg_current_desktop.remove_prefix(colon + 1);
  }
  return DesktopKind::other;
}

std::string_view desktop_kind_name(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::gnome:
      return "gnome";
    case DesktopKind::kde:
      return "kde";
    case DesktopKind::other:
      break;
  }
  return "other";
}

// The numbers sent with the log event. plugin:log|log maps the same numbers back to levels, so the
// two must change together.
int log_event_level(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return 1;
    case LogLevel::Debug:
      return 2;
    case LogLevel::Info:
      return 3;
    case LogLevel::Warn:
      return 4;
    case LogLevel::Error:
      return 5;
  }
  return 3;
}

// Forwards log lines to the page as events. The weak pointer keeps the log output from holding the
// application alive; once the application is gone, lines are dropped here.
int add_log_event_output(std::weak_ptr<AppHandle> weak) {
  return add_log_output([weak](LogLevel level, std::string_view line) {
    // An emit that logs must not feed itself.
    static thread_local bool inside = false;
    // The flag is per thread: a line logged inside emit on this thread is skipped, while lines
    // from other threads still go out.
    if (inside) return;
    inside = true;
    if (auto app = weak.lock())
      (void)app->emit("log://log", Json{{"message", std::string(line)}, {"level", log_event_level(level)}});
    inside = false;
  });
}

namespace {

// A missing key, a value that is not a string and arguments that are not an object all give
// nullopt, so callers cannot tell them apart.
std::optional<std::string> string_arg(const Invocation& inv, const char* key) {
  if (!inv.args.is_object()) return std::nullopt;
  auto it = inv.args.find(key);
  if (it == inv.args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Base folders the page may ask for by name.
std::optional<fs::path> base_directory(std::string_view id, const AppHandlePtr& app,
                                       const AppContext& context) {
  // Accepts a variable only when it starts with a slash; an empty or relative value counts as
  // unset, so the fallback applies.
  auto env = [](const char* n) -> std::optional<fs::path> {
    const char* v = std::getenv(n);
    if (v && *v == '/') return fs::path(v);
    return std::nullopt;
  };
  auto home = env("HOME");
  // With XDG_CACHE_HOME unset and HOME at /home/user, cache becomes /home/user/.cache. Without a
  // usable HOME there is no fallback and the result is nullopt.
  auto xdg = [&](const char* n, const char* fallback) -> std::optional<fs::path> {
    if (auto p = env(n)) return p;
    if (home) return *home / fallback;
    return std::nullopt;
  };
  // One level below the shared folder, named by the application identifier, so appData follows
  // XDG_DATA_HOME just as data does.
  auto app_dir = [&](std::optional<fs::path> base) -> std::optional<fs::path> {
    if (base) return *base / context.identifier;
    return std::nullopt;
  };
  if (id == "resource") return app ? app->resource_dir() : std::nullopt;
  if (id == "temp") return env("TMPDIR").value_or("/tmp");
  if (id == "home") return home;
  if (id == "cache") return xdg("XDG_CACHE_HOME", ".cache");
  if (id == "config") return xdg("XDG_CONFIG_HOME", ".config");
  if (id == "data") return xdg("XDG_DATA_HOME", ".local/share");
  if (id == "desktop") return xdg("XDG_DESKTOP_DIR", "Desktop");
  if (id == "document") return xdg("XDG_DOCUMENTS_DIR", "Documents");
  if (id == "download") return xdg("XDG_DOWNLOAD_DIR", "Downloads");
  if (id == "appCache") return app_dir(xdg("XDG_CACHE_HOME", ".cache"));
  if (id == "appConfig") return app_dir(xdg("XDG_CONFIG_HOME", ".config"));
  if (id == "appData") return app_dir(xdg("XDG_DATA_HOME", ".local/share"));
  return std::nullopt;
}

}  // namespace

// Starts xdg-open and returns without waiting for it, so success means only that the process
// started, not that the URL was opened.
Status open_url_on_desktop(const std::string& url) {
  SpawnOptions opts;
  opts.program = "xdg-open";
  opts.search_path = true;
  opts.args = {url};
  opts.capture_stdout = false;
  opts.capture_stderr = false;
  auto child = ChildProcess::start(opts);
  if (!child) return fail(child.error());
  // Reap the opener in the background; the browser it starts lives on.
  std::thread([c = std::make_shared<ChildProcess>(std::move(*child))] { c->wait(); }).detach();
  return {};
}

NavigationVerdict decide_navigation(std::string_view uri, bool new_window, bool link_clicked,
                                    const CapabilitySet& capabilities) {
  // The page's own origin, and nothing that merely begins like it.
  if (!new_window && (uri == "zl://localhost" || uri.starts_with("zl://localhost/")))
    return NavigationVerdict::Load;
  // A script that sends the window elsewhere gets nowhere; only what the
  // user follows, or a window the page opens, reaches the desktop.
  if ((new_window || link_clicked) && capabilities.opener_allows(uri))
    return NavigationVerdict::OpenOnDesktop;
  return NavigationVerdict::Refuse;
}

void register_dialog_plugins(IpcRouter& router, FileDialogRunner run) {
  // Makes one handler per dialog kind. Each holds its own copy of run, because the router keeps
  // the handlers after this function returns.
  auto command = [run](FileDialogKind kind) {
    return [run, kind](Invocation&& inv) {
      const Json options =
          inv.args.is_object() && inv.args.contains("options") ? inv.args["options"] : Json::object();
      // The callback shares ownership of the resolver, so the call can stay open after the
      // invocation is gone. If the last copy of the callback is dropped uncalled, the resolver's
      // destructor rejects the call.
      auto resolver = inv.resolver;
      run(kind, options, [resolver, kind](std::optional<std::string> path) {
        // Having no path is a normal outcome, answered with null rather than a rejection.
        if (!path) {
          resolver->resolve(nullptr);
          return;
        }
        // Recorded before the answer goes out, because the page may use the path as soon as it has
        // it.
        if (kind == FileDialogKind::Save) remember_save_choice(*path);
        resolver->resolve(*path);
      });
    };
  };
  router.register_plugin_command("plugin:dialog|open", command(FileDialogKind::Open));
  router.register_plugin_command("plugin:dialog|save", command(FileDialogKind::Save));
}

void register_window_plugins(IpcRouter& r, WindowLookup find_window, const std::string& title) {
  // Wraps an operation so that it runs only once its window is found. A string argument "label"
  // names the window; otherwise the calling window's label is used. The wrapper answers only when
  // the lookup fails, so fn must answer in the other case.
  auto with_window = [find_window](auto fn) {
    return [find_window, fn](Invocation&& inv) {
      std::string label = inv.window_label;
      if (inv.args.is_object() && inv.args.contains("label") && inv.args["label"].is_string())
        label = inv.args["label"].template get<std::string>();
      auto w = find_window(label);
      if (!w) {
        inv.resolver->reject(fmt::format("window not found: {}", label));
        return;
      }
      fn(*w, inv);
    };
  };
  // A missing or non-boolean value reads as false, so set_always_on_top without "value" asks for
  // the window not to be on top.
  auto bool_arg = [](const Invocation& inv, const char* key) {
    return inv.args.is_object() && inv.args.contains(key) && inv.args[key].is_boolean() &&
           inv.args[key].get<bool>();
  };
  // For operations with no value to return: success resolves to null, failure rejects with the
  // error's text.
  auto reply = [](Invocation& inv, const Status& s) {
    if (s)
      inv.resolver->resolve(nullptr);
    else
      inv.resolver->reject(s.error());
  };
  auto reply_bool = [](Invocation& inv, const Result<bool>& r) {
    if (r)
      inv.resolver->resolve(*r);
    else
      inv.resolver->reject(r.error());
  };
  // The [=] captures copy reply and the other local helpers into each handler, which outlives this
  // function; capturing by reference would leave them dangling.
  r.register_plugin_command("plugin:window|show",
                            with_window([=](WindowHandle& w, Invocation& i) { reply(i, w.show()); }));
  r.register_plugin_command("plugin:window|hide",
                            with_window([=](WindowHandle& w, Invocation& i) { reply(i, w.hide()); }));
  r.register_plugin_command("plugin:window|minimize",
                            with_window([=](WindowHandle& w, Invocation& i) { reply(i, w.minimize()); }));
  r.register_plugin_command("plugin:window|unminimize",
                            with_window([=](WindowHandle& w, Invocation& i) { reply(i, w.unminimize()); }));
  r.register_plugin_command("plugin:window|set_focus",
                            with_window([=](WindowHandle& w, Invocation& i) { reply(i, w.set_focus()); }));
  r.register_plugin_command("plugin:window|start_dragging", with_window([=](WindowHandle& w, Invocation& i) {
                              reply(i, w.start_dragging());
                            }));
  r.register_plugin_command("plugin:window|set_focusable", with_window([=](WindowHandle& w, Invocation& i) {
                              reply(i, w.set_focusable(bool_arg(i, "value")));
                            }));
  r.register_plugin_command("plugin:window|set_always_on_top",
                            with_window([=](WindowHandle& w, Invocation& i) {
                              reply(i, w.set_always_on_top(bool_arg(i, "value")));
                            }));
  // false where the window decides; else {"desktop": "gnome" | "kde" |
  // "other"} (older back ends answered a plain true).
  r.register_plugin_command("plugin:window|on_top_by_desktop", with_window([=](WindowHandle& w, Invocation& i) {
                              const auto desktop = w.desktop_decides_on_top();
                              i.resolver->resolve(desktop ? Json{{"desktop", desktop_kind_name(*desktop)}}
                                                          : Json(false));
                            }));
  r.register_plugin_command("plugin:window|is_visible", with_window([=](WindowHandle& w, Invocation& i) {
                              reply_bool(i, w.is_visible());
                            }));
  r.register_plugin_command("plugin:window|is_minimized", with_window([=](WindowHandle& w, Invocation& i) {
                              reply_bool(i, w.is_minimized());
                            }));
  r.register_plugin_command("plugin:window|is_focused", with_window([=](WindowHandle& w, Invocation& i) {
                              reply_bool(i, w.is_focused());
                            }));
  // Answers the title given at registration. The window is still looked up, so an unknown label is
  // rejected as for the other commands.
  r.register_plugin_command("plugin:window|title", with_window([title](WindowHandle&, Invocation& i) {
                              i.resolver->resolve(title);
                            }));
}

// The name, version and identifier are copied into their handlers, but the opener and path
// commands keep a pointer or reference to context. It must therefore outlive every use of those
// commands.
void register_common_plugins(IpcRouter& router, const AppContext& context) {
  const std::string name = context.product_name;
  const std::string version = context.version;
  const std::string identifier = context.identifier;

  router.register_plugin_command("plugin:app|version",
                                 [version](Invocation&& inv) { inv.resolver->resolve(version); });
  router.register_plugin_command("plugin:app|name",
                                 [name](Invocation&& inv) { inv.resolver->resolve(name); });
  router.register_plugin_command("plugin:app|identifier",
                                 [identifier](Invocation&& inv) { inv.resolver->resolve(identifier); });
  router.register_plugin_command("plugin:app|framework_version",
                                 [](Invocation&& inv) { inv.resolver->resolve(std::string("1.0.0")); });
  router.register_plugin_command("plugin:app|supports_multiple_windows",
                                 [](Invocation&& inv) { inv.resolver->resolve(false); });

  // The page's console lines, at the level numbers of the log event.
  router.register_plugin_command("plugin:log|log", [](Invocation&& inv) {
    int level = 3;
    if (inv.args.is_object()) {
      auto it = inv.args.find("level");
      if (it != inv.args.end() && it->is_number_integer()) level = it->get<int>();
    }
    std::string message = string_arg(inv, "message").value_or("");
    std::string target = "webview";
    if (auto location = string_arg(inv, "location"); location && !location->empty())
      target += ":" + *location;
    // Numbers outside 1 to 5 fall to the nearest end: 0 becomes trace and 9 becomes error. A level
    // that is missing or not an integer has stayed at 3, info.
    LogLevel l = level <= 1   ? LogLevel::Trace
                 : level == 2 ? LogLevel::Debug
                 : level == 3 ? LogLevel::Info
                 : level == 4 ? LogLevel::Warn
                              : LogLevel::Error;
    if (log_enabled(l)) log_record(l, target, message);
    // Answered even when the level is switched off, so a filtered line is no error for the page.
    inv.resolver->resolve(nullptr);
  });

  const CapabilitySet* caps = &context.capabilities;
  router.register_plugin_command("plugin:opener|open_url", [caps](Invocation&& inv) {
    auto url = ArgDecoder(inv, "open_url").text("url");
    if (!url) {
      inv.resolver->reject(url.error());
      return;
    }
    // Asked before any process starts, with the same rule that decide_navigation applies to links.
    if (!caps->opener_allows(*url)) {
      inv.resolver->reject(fmt::format("Not allowed to open url {}", *url));
      return;
    }
    if (Status opened = open_url_on_desktop(*url); !opened) {
      inv.resolver->reject(opened.error());
      return;
    }
    inv.resolver->resolve(nullptr);
  });

  router.register_plugin_command("plugin:path|resolve_directory", [&context](Invocation&& inv) {
    auto base = base_directory(string_arg(inv, "directory").value_or(""), inv.app, context);
    if (!base) {
      inv.resolver->reject("unknown path");
      return;
    }
    fs::path out = *base;
    // Without a path, or with an empty one, the answer is the base folder itself.
    if (auto p = string_arg(inv, "path"); p && !p->empty()) {
      if (auto checked = ArgDecoder(inv, "resolve_directory").path("path"); !checked) {
        inv.resolver->reject(checked.error());
        return;
      }
      fs::path rel(*p);
      // Whole components are compared, so "a..b" passes while "themes/../x" is refused even though
      // it would end up inside. An absolute path has at least its root as a component, so the loop
      // catches it too; joining one with /= would discard the base folder.
      for (const auto& part : rel)
        if (part == ".." || rel.is_absolute()) {
          inv.resolver->reject("path must stay inside its base folder");
          return;
        }
      // The join works on text alone: /home/user/.config and "themes/a.json" give
      // /home/user/.config/themes/a.json, whether or not that file exists.
      out /= rel;
    }
    inv.resolver->resolve(out.string());
  });

  // The bridge listens through its own channel; these keep old callers working.
  router.register_plugin_command("plugin:event|listen", [](Invocation&& inv) { inv.resolver->resolve(0); });
  // The 0 that listen hands out stands for no stored listener, so there is nothing to release
  // here.
  router.register_plugin_command("plugin:event|unlisten",
                                 [](Invocation&& inv) { inv.resolver->resolve(nullptr); });
}

}  // namespace zl
