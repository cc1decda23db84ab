/*
 * Pins down the settings built into the program: which commands a window may call, which addresses
 * may be opened, the main window's properties and the content security policy. Each test builds
 * its own capability set or context and inspects the result, so the tests share no mutable state
 * and can run in any order. The counts and lists are written out in full here, so a grant added or
 * lost by accident fails a test, and an intended change has to be made in both places. The version
 * parser and the wildcard matcher are tested on their own, through tables of accepted and refused
 * input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "shell/context.h"

namespace zl {
namespace {

// Window commands that carry two grants instead of one. The set is consulted only for keys that
// exist, so a name listed here but missing from the capability set shows up through the key counts
// alone.
const std::set<std::string> WINDOW_DEFAULT_SET = {
    "activity_name",      "available_monitors", "current_monitor", "cursor_position",
    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
    "scale_factor",       "scene_identifier",   "theme",           "title"};

// The total of 107 is the sum of the per-plugin counts below, so adding or removing a command
// means changing both, and the count in the AppContext test as well.
TEST(CapabilitySet, KeysAreSortedUniqueAndCountedPerPlugin) {
  const CapabilitySet set = build_capability_set();
  ASSERT_EQ(set.key_count(), 107u);
  std::map<std::string, int> per_plugin;
  for (size_t i = 0; i < set.allowed.size(); ++i) {
    const auto& [key, grants] = set.allowed[i];
    if (i > 0) {
      const auto& prev = set.allowed[i - 1].first;
      // Strictly ascending by bytes: sorted and without duplicates.
      int cmp = std::memcmp(prev.data(), key.data(), std::min(prev.size(), key.size()));
      // When one key is the start of the other, the bytes compare equal and the shorter must come
      // first: "plugin:window|set_focus" (23 characters) before "plugin:window|set_focusable"
      // (27).
      EXPECT_TRUE(cmp < 0 || (cmp == 0 && prev.size() < key.size())) << prev << " then " << key;
    }
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    auto bar = key.find('|');
    // The check has to stop the test here: with no bar, bar + 1 would wrap to 0 and the whole key
    // would pass as the command.
    ASSERT_NE(bar, std::string::npos) << key;
    // "plugin:" is 7 characters long. In "plugin:app|version" the bar is at 10, so the plugin is
    // the 3 characters from 7 and the command starts at 11.
    std::string plugin = key.substr(7, bar - 7), command = key.substr(bar + 1);
    ++per_plugin[plugin];

    const bool twice = plugin == "window" && WINDOW_DEFAULT_SET.contains(command);
    ASSERT_EQ(grants.size(), twice ? 2u : 1u) << key;
    for (const auto& g : grants) {
      EXPECT_TRUE(g.local) << key;
      EXPECT_EQ(g.windows, std::vector<std::string>{"main"}) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
    }
  }
  const std::map<std::string, int> expected = {
      {"app", 8},    {"dialog", 3}, {"event", 4},     {"image", 5}, {"log", 1},     {"menu", 22},
      {"opener", 2}, {"path", 8},   {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 37}};
  // Comparing whole maps also catches a plugin that is not expected at all, not just a wrong
  // count.
  EXPECT_EQ(per_plugin, expected);
  EXPECT_EQ(set.opener_url_allow, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// A call passes when key, window label and origin all fit. The label is compared exactly and with
// case, so "main2" and "Main" fail, and "*" from the caller is a plain label, not a wildcard.
TEST(CapabilitySet, AllowsOnlyGrantedKeysForTheMainWindowAndLocalContent) {
  const CapabilitySet set = build_capability_set();
  const char* allowed[] = {
      "plugin:app|version",
      "plugin:app|name",
      "plugin:path|resolve_directory",
      "plugin:image|from_path",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_menu",
      "plugin:tray|set_tooltip",
      "plugin:menu|new",
      "plugin:window|start_dragging",
      "plugin:window|on_top_by_desktop",
      "plugin:window|minimize",
      "plugin:window|hide",
      "plugin:window|show",
      "plugin:window|unminimize",
      "plugin:window|set_focusable",
      "plugin:window|set_focus",
      "plugin:window|set_always_on_top",
      "plugin:window|is_visible",
      "plugin:event|listen",
      "plugin:event|unlisten",
      "plugin:log|log",
      "plugin:dialog|save",
      "plugin:dialog|open",
      "plugin:opener|open_url",
  };
  for (const char* key : allowed) {
    EXPECT_TRUE(set.allows(key, "main", true)) << key;
    EXPECT_FALSE(set.allows(key, "main", false)) << key << " from remote content";
    for (const char* label : {"other", "main2", "Main", "", "*"})
      EXPECT_FALSE(set.allows(key, label, true)) << key << " on window " << label;
  }
  // Two kinds of refusal: well-formed commands that were not granted, and near misses of granted
  // ones. "plugin:app|versio" and the key with a trailing space would slip through a lookup that
  // took the nearest key or a common prefix for a match.
  const char* refused[] = {
      "plugin:app|default_window_icon",
      "plugin:window|destroy",
      "plugin:window|close",
      "plugin:window|maximize",
      "plugin:opener|open_path",
      "plugin:app|versio",
      "plugin:app|version ",
      "plugin:app",
      "app|version",
      "",
      "plugin:zzz|zzz",
  };
  for (const char* key : refused) EXPECT_FALSE(set.allows(key, "main", true)) << key;
}

// The patterns cover the address from its first character, so a leading space or an extra letter
// before "https" is refused, and "https:/" fails for want of the second slash. Schemes outside the
// list have no pattern to match.
TEST(CapabilitySet, OpenerScope) {
  const CapabilitySet set = build_capability_set();
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.org/a?b=c", true},
      {"http://localhost:8080/", true},
      {"mailto:someone@example.org", true},
      {"tel:+123456", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.org", false},
      {"xhttps://example.org", false},
      {"https:/example.org", false},
      {" https://example.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.opener_allows(c.url), c.ok) << c.url;
}

// Stricter than semantic versioning itself: prerelease and build suffixes are refused too. A
// single 0 is a valid part but a leading zero is not, and the range ends exactly at the 64-bit
// maximum: 18446744073709551615 is accepted and one more is refused instead of wrapping to 0.
TEST(ParseSemver, AcceptsOnlyPlainTriples) {
  auto v = parse_semver("1.30.24");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 30u);
  EXPECT_EQ(v->patch, 24u);
  auto max = parse_semver("18446744073709551615.0.0");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->major, UINT64_MAX);
  EXPECT_TRUE(parse_semver("0.0.0").has_value());

  for (const char* bad :
       {"", "1", "1.2", "1.2.", "1..3", ".1.2", "01.2.3", "1.02.3", "1.2.03", "1.2.3.4", "1.2.3-beta",
        "1.2.3+build", "a.b.c", " 1.2.3", "1.2.3 ", "-1.2.3", "+1.2.3", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad).has_value()) << '"' << bad << '"';
}

TEST(AppContext, CompiledInSettings) {
  const AppContext ctx = build_app_context(nullptr);
  EXPECT_EQ(ctx.product_name, "ZEPHYRLINE");
  EXPECT_EQ(ctx.version, "1.30.24");
  EXPECT_EQ(ctx.identifier, "io.zephyrline");
  EXPECT_EQ(ctx.identifier.size(), 13u);
  EXPECT_EQ(ctx.assets, nullptr);

  const MainWindowSettings& w = ctx.main_window;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "ZEPHYRLINE");
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 900.0);
  // The minimum size equals the initial size, so whoever changes width or height must change the
  // minimum with it.
  EXPECT_EQ(w.min_width, w.width);
  EXPECT_EQ(w.min_height, w.height);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.transparent);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.drag_drop_enabled);

  EXPECT_EQ(ctx.package.description, "一款桌面硬件监控工具");
  EXPECT_EQ(ctx.package.package_name, "lumoracontrolhmi");
  // The version exists twice, as text above and as parsed numbers here, and the two must agree.
  EXPECT_EQ(ctx.package.version.major, 1u);
  EXPECT_EQ(ctx.package.version.minor, 30u);
  EXPECT_EQ(ctx.package.version.patch, 24u);
  EXPECT_EQ(ctx.capabilities.key_count(), 107u);

  EXPECT_EQ(ctx.asset_scope,
            (std::vector<std::string>{"$DESKTOP/**", "$DOCUMENT/**", "$DOWNLOAD/**", "$HOME/**", "$TEMP/**",
                                      "$CACHE/**", "$LOCALAPPDATA/**", "$APPDATA/**", "$APPCACHE/**",
                                      "$RESOURCE/**", "$EXE/**"}));
}

// Walks the policy one directive at a time, from pos to the next semicolon, and keeps the word
// before the first space as its name. One leading space is removed; a second one would leave an
// empty name and fail the comparison.
TEST(AppContext, CspHasSixTerminatedDirectivesInOrder) {
  const std::string csp = build_app_context(nullptr).csp;
  EXPECT_EQ(csp, app_csp());
  ASSERT_TRUE(csp.ends_with(";"));
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < csp.size()) {
    size_t end = csp.find(';', pos);
    // Without this stop a missing semicolon would set pos to npos + 1, which is 0, and the loop
    // would start over without end.
    ASSERT_NE(end, std::string::npos) << "unterminated directive at " << pos;
    std::string directive = csp.substr(pos, end - pos);
    if (!directive.empty() && directive.front() == ' ') directive.erase(0, 1);
    names.push_back(directive.substr(0, directive.find(' ')));
    pos = end + 1;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "style-src", "img-src", "media-src",
                                             "connect-src", "font-src"}));
}

// A pattern must cover the whole text, and a star takes any run of characters, including none and
// including slashes. "*aab" against "aaab" needs a second try: from the first a the match breaks
// at the third character, from the second a it succeeds. "a*a" against "a" fails because one
// character cannot serve both ends, and "/home/uv" fails because the slash after u is part of the
// pattern.
TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "anything", true},
      {"**", "x", true},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"a*c", "ac", true},
      {"a*c", "abbbc", true},
      {"a*c", "abcd", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "acb", false},
      {"*ab", "aab", true},
      {"*aab", "aaab", true},
      {"a*a", "a", false},
      {"*x*", "aaxbb", true},
      {"*x*", "aabb", false},
      {"/home/u/**", "/home/u/a/b", true},
      {"/home/u/**", "/home/uv", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

}  // namespace
}  // namespace zl
