/*
 * Builds the application context from compiled-in constants and answers the permission questions
 * that go with it. build_app_context parses the version, fills in the window, policy and path
 * settings, then attaches the command table from build_capability_set and the caller's asset
 * table. Later a plug-in command is checked by binary search in that table and by matching the
 * window label, while opener addresses go through the same glob_match against their own list. The
 * lookup depends on the sort done at build time, so code that edits the table afterwards must keep
 * its order. No mutable state is shared between calls.
 */
#include "shell/context.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace zl {
namespace {

// Content security policy: the app's own origin for scripts; theme media and
// local files come through the asset protocol; commands through the IPC path.
constexpr std::string_view CSP =
    "default-src 'self'; "
    "style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob: asset: asset://localhost; "
    "media-src 'self' data: blob: asset: asset://localhost; "
    "connect-src 'self' ipc: ipc://localhost asset: asset://localhost; "
    "font-src 'self' data:;";

// Holds views only. The array behind `commands` lives as long as the table because the table is
// brace-initialized at namespace scope; an initializer_list assigned later would be left pointing
// at a dead array.
struct PluginCommands {
  std::string_view plugin;
  std::initializer_list<std::string_view> commands;
};

// Window commands granted by the window default set; each holds two
// identical grants because that set is granted twice.
constexpr std::string_view WINDOW_DEFAULT_SET[] = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};

// Kept apart from the default set because these get one grant each. A name must not stand in both
// lists, or its key would be entered twice.
constexpr std::string_view WINDOW_EXTRA[] = {
    "hide", "show", "minimize", "unminimize", "set_focus", "set_focusable", "set_always_on_top",
    "start_dragging",
    // Whether the desktop keeps always-on-top to itself (the settings page's note).
    "on_top_by_desktop"};

// Bare command names; build_capability_set turns them into full keys. A command missing from these
// tables has no key, so allows() refuses it.
const PluginCommands GRANTED[] = {
    {"app",
     {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version"}},
    {"dialog", {"message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
};

}  // namespace

std::string_view app_csp() { return CSP; }

// Reads three dot-separated numbers: for "1.30.24" the parts start at 0, 2 and 5 and give 1, 30
// and 24. The last part takes all remaining text, so a fourth number or a suffix such as "24-beta"
// reaches from_chars and fails there.
Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return fail("unexpected end of input while parsing version");
    std::string_view part = text.substr(pos, end - pos);
    // A lone "0" is valid but "01" is not, as semantic versioning forbids leading zeros. The empty
    // check covers "1..2" and "1.2.".
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail("invalid version number");
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    // from_chars stops at the first non-digit without an error, so the end pointer must be
    // compared too. A number too large for 64 bits comes back through ec.
    if (ec != std::errc() || p != part.data() + part.size()) return fail("invalid version number");
    pos = end + 1;
  }
  return v;
}

// The whole text must match, not just a part of it, and bytes are compared exactly. "/" is an
// ordinary character here, so a single star also crosses folders. An empty pattern matches only
// empty text.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last star.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      // Remember where the pattern resumes after the star and where the star's run begins; the run
      // starts out empty and grows only on a mismatch.
      star = p;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character and retry. With "a*bc" on "abbc", the star
      // first takes nothing, "b" matches and "c" fails against the second "b"; mark moves from 1
      // to 2 and "bc" then matches. Earlier stars need no retry, since the last one can absorb
      // whatever they would.
      p = star;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up, so what remains of the pattern may only have been stars.
  return p == pattern.size();
}

// Denies by default: an unknown key, or a key whose grants all fail, gives false. One fitting
// grant is enough, so a second identical grant does not change the answer.
bool CapabilitySet::allows(std::string_view key, std::string_view window_label, bool local) const {
  auto it = std::lower_bound(allowed.begin(), allowed.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == allowed.end() || it->first != key) return false;
  for (const auto& grant : it->second) {
    // A local-only grant does not cover remote content; a later grant for the same key still may.
    if (grant.local && !local) continue;
    for (const auto& w : grant.windows)
      if (glob_match(w, window_label)) return true;
  }
  return false;
}

bool CapabilitySet::opener_allows(std::string_view url) const {
  return std::any_of(opener_url_allow.begin(), opener_url_allow.end(),
                     [&](const std::string& pattern) { return glob_match(pattern, url); });
}

CapabilitySet build_capability_set() {
  CapabilitySet set;
  const GrantEntry grant{true, {"main"}, {}};
  // Forms keys such as "plugin:window|title"; callers of allows() must pass the same spelling.
  auto add = [&](std::string_view plugin, std::string_view command, int grants) {
    std::string key = "plugin:";
    key.append(plugin).append("|").append(command);
    set.allowed.emplace_back(std::move(key), std::vector<GrantEntry>(static_cast<size_t>(grants), grant));
  };
  for (const auto& p : GRANTED)
    for (auto c : p.commands) add(p.plugin, c, 1);
  for (auto c : WINDOW_DEFAULT_SET) add("window", c, 2);
  for (auto c : WINDOW_EXTRA) add("window", c, 1);
  // lower_bound in allows() needs this order. It also looks at just one entry per key, so grants
  // for the same command belong in one entry, not in two.
  std::sort(set.allowed.begin(), set.allowed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  set.opener_url_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return set;
}

// The asset table is kept as a bare pointer: the caller keeps ownership and the table must outlive
// the context. Throws when the version constant does not parse.
AppContext build_app_context(const EmbeddedAssetTable* assets) {
  AppContext ctx;
  ctx.product_name = PRODUCT_NAME;
  ctx.main_binary_name = PRODUCT_NAME;
  ctx.version = APP_VERSION;
  ctx.identifier = APP_IDENTIFIER;
  ctx.main_window = MainWindowSettings{};
  ctx.csp = std::string(CSP);
  // The "$" names are stored unexpanded; they stand for base folders and are plain text at this
  // point.
  ctx.asset_scope = {"$DESKTOP/**",  "$DOCUMENT/**", "$DOWNLOAD/**",     "$HOME/**",
                     "$TEMP/**",     "$CACHE/**",    "$LOCALAPPDATA/**", "$APPDATA/**",
                     "$APPCACHE/**", "$RESOURCE/**", "$EXE/**"};
  ctx.dev_url = "http://localhost:1420/";
  ctx.frontend_dist = "../dist";
  ctx.bundle_icons = {"icons/icon.ico", "icons/icon.png", "icons/32x32.png"};
  ctx.webview_fixed_runtime = std::string("./") + WEBVIEW2_FIXED_RUNTIME_DIR + "/";
  // Checked here so that a malformed version constant stops the build of the context instead of
  // leaving a zero version in the package data.
  auto version = parse_semver(APP_VERSION);
  if (!version) throw std::runtime_error("application version is not a semantic version");
  ctx.package =
      AppPackageInfo{PRODUCT_NAME, *version, "https://zephyrline.io", APP_DESCRIPTION, PACKAGE_NAME};
  ctx.capabilities = build_capability_set();
  ctx.assets = assets;
  return ctx;
}

}  // namespace zl
