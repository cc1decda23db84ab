/*
 * Drives the IPC router with hand-made invocations and compares the text of the answers, with a
 * fake application in place of a real window system. The fixture joins router, capability grants
 * and plug-ins as one chain: a call first passes the grant check for its window, then reaches the
 * plug-in, and its resolver collects the answer. Further tests call the desktop detection and the
 * navigation policy directly, without a router. Tests that change environment variables put them
 * back, because the whole process shares them.
 */
#include <gtest/gtest.h>

#include "fakes/fake_app.h"
#include "fakes/log_capture.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/logger.h"
#include "platform/desktop/desktop.h"

namespace zl {
namespace {
using test::FakeApp;
using test::FakeWindow;
using test::LogCapture;
namespace fs = std::filesystem;

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check reads context_ at call time through the captured fixture, so the grants under test
    // are those of build_app_context and not a copy made for the test.
    router_.set_capability_check([this](std::string_view key, std::string_view label, bool local) {
      return context_.capabilities.allows(key, label, local);
    });
    register_common_plugins(router_, context_);
  }

  // The one answer to a call; ok=false answers carry the rejection text.
  InvokeAnswer call(std::string command, Json args, AppHandlePtr app = nullptr, std::string window = "main") {
    // Shared between this function and the resolver's callback, so an answer that came after the
    // return would still write to live memory.
    auto answers = std::make_shared<std::vector<InvokeAnswer>>();
    {
      // The inner block ends the local Invocation before the answers are counted, so an answer
      // given while it is torn down is counted too.
      Invocation inv;
      inv.command = std::move(command);
      inv.args = std::move(args);
      inv.window_label = std::move(window);
      inv.app = app ? app : app_;
      inv.resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) { answers->push_back(a); });
      router_.handle(std::move(inv));
    }
    EXPECT_EQ(answers->size(), 1u);
    // EXPECT_EQ does not stop the function, and front() on an empty vector is undefined, so a call
    // without an answer yields a failed placeholder.
    return answers->empty() ? InvokeAnswer{false, "<none>"} : answers->front();
  }

  // Declared before router_ and therefore destroyed after it: the router's capability check reads
  // this context through the fixture.
  AppContext context_ = build_app_context(nullptr);
  IpcRouter router_;
  AppHandlePtr app_ = std::make_shared<FakeApp>(fs::path("/opt/zl-res"));
};

// Bodies are JSON text, so a string result carries its own quotes: the version is compared with
// "1.30.24" including the quote characters.
TEST_F(PluginsTest, AppFacts) {
  struct Case {
    const char* command;
    const char* body;
  } cases[] = {
      {"plugin:app|version", "\"1.30.24\""},
      {"plugin:app|name", "\"ZEPHYRLINE\""},
      {"plugin:app|identifier", "\"io.zephyrline\""},
  };
  for (const auto& c : cases) {
    InvokeAnswer a = call(c.command, Json::object());
    EXPECT_TRUE(a.ok) << c.command << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.command;
  }
}

// The arguments are empty on purpose, so a command may well fail here. Only the two router-style
// refusals count as unreachable; open_url, for example, answers with a missing key error, which
// passes both searches.
TEST_F(PluginsTest, EveryRegisteredCommandIsReachableThroughTheGrants) {
  for (const char* command :
       {"plugin:app|version", "plugin:app|name", "plugin:app|identifier", "plugin:app|framework_version",
        "plugin:app|supports_multiple_windows", "plugin:log|log", "plugin:path|resolve_directory",
        "plugin:event|listen", "plugin:event|unlisten", "plugin:opener|open_url"}) {
    InvokeAnswer a = call(command, Json::object());
    // The search is case-sensitive. The opener's own refusal starts with a capital "Not allowed"
    // and would not be taken for a missing grant.
    EXPECT_EQ(a.body.find("not allowed"), std::string::npos) << command << ": " << a.body;
    EXPECT_EQ(a.body.find("not available"), std::string::npos) << command << ": " << a.body;
    // The same call from another window never reaches the plug-in.
    EXPECT_EQ(call(command, Json::object(), nullptr, "other").body,
              std::string(command) + " not allowed on window \"other\"");
  }
}

// A dropped message is still a successful call: levels 1 and 2 answer ok with null and leave no
// line. A missing level counts as 3, and an empty location is treated like none, so the target has
// no trailing colon.
TEST_F(PluginsTest, LogWritesAtTheGivenLevelUnderTheWebviewTarget) {
  LogCapture capture;
  struct Case {
    Json args;
    const char* marker;
    const char* expected;  // line ending; nullptr: dropped below Info
  } cases[] = {
      {{{"level", 1}, {"message", "m-trace"}}, "m-trace", nullptr},
      {{{"level", 2}, {"message", "m-debug"}}, "m-debug", nullptr},
      {{{"level", 3}, {"message", "m-info"}}, "m-info", "[webview][INFO] m-info"},
      {{{"level", 4}, {"message", "m-warn"}}, "m-warn", "[webview][WARN] m-warn"},
      {{{"level", 5}, {"message", "m-error"}}, "m-error", "[webview][ERROR] m-error"},
      {{{"message", "m-nolevel"}}, "m-nolevel", "[webview][INFO] m-nolevel"},
      {{{"level", 4}, {"message", "m-loc"}, {"location", "src/main.ts:12"}},
       "m-loc",
       "[webview:src/main.ts:12][WARN] m-loc"},
      {{{"level", 3}, {"message", "m-emptyloc"}, {"location", ""}},
       "m-emptyloc",
       "[webview][INFO] m-emptyloc"},
  };
  for (const auto& c : cases) {
    InvokeAnswer a = call("plugin:log|log", c.args);
    EXPECT_TRUE(a.ok) << c.marker << ": " << a.body;
    EXPECT_EQ(a.body, "null") << c.marker;
    // The capture spans the whole loop, so the lines are picked by marker. No marker may be part
    // of another one, or a case would also find the lines of a different case.
    auto lines = capture.containing(c.marker);
    if (!c.expected) {
      EXPECT_TRUE(lines.empty()) << c.marker;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line indexes the first element. Only the end of
    // the line is compared; what the logger puts before the target is left open.
    ASSERT_EQ(lines.size(), 1u) << c.marker;
    EXPECT_TRUE(lines[0].ends_with(c.expected)) << lines[0];
  }
}

// Two kinds of failure are told apart: a string outside the scope is echoed in the refusal, while
// a missing or wrongly typed value gets the argument error. The URL is not trimmed, so the one
// with a leading space is refused and shows two spaces in the text.
TEST_F(PluginsTest, OpenerRefusesUrlsOutsideTheScopeAndBadArguments) {
  const std::string prefix = "invalid args `url` for command `open_url`: ";
  struct Case {
    Json args;
    bool raw;
    std::string error;
  } cases[] = {
      {{{"url", "file:///etc/passwd"}}, false, "Not allowed to open url file:///etc/passwd"},
      {{{"url", "javascript:alert(1)"}}, false, "Not allowed to open url javascript:alert(1)"},
      {{{"url", " https://example.org"}}, false, "Not allowed to open url  https://example.org"},
      {{{"url", ""}}, false, "Not allowed to open url "},
      {Json::object(), false, prefix + "command open_url missing required key url"},
      {{{"url", 5}}, false, prefix + "invalid type: integer `5`, expected a string"},
      {{{"url", nullptr}}, false, prefix + "invalid type: null, expected a string"},
      {Json::object(), true,
       prefix + "command open_url expected a value for key url but the IPC call used a bytes payload"},
  };
  for (const auto& c : cases) {
    auto answers = std::make_shared<std::vector<InvokeAnswer>>();
    {
      // Built by hand because call() has no way to set raw_body. With the same empty object as
      // arguments, that flag alone turns the "missing required key" text into the one about a
      // bytes payload.
      Invocation inv;
      inv.command = "plugin:opener|open_url";
      inv.args = c.args;
      inv.raw_body = c.raw;
      inv.resolver = std::make_shared<InvokeResolver>([answers](InvokeAnswer a) { answers->push_back(a); });
      router_.handle(std::move(inv));
    }
    ASSERT_EQ(answers->size(), 1u) << c.args.dump();
    EXPECT_FALSE((*answers)[0].ok) << c.args.dump();
    EXPECT_EQ((*answers)[0].body, c.error) << c.args.dump();
  }
}

// The rule looks at whole path components. "a..b/c" passes because the dots are part of a name,
// whereas "x/.." is refused even though it would end at the base itself. A missing and an empty
// path both give the base folder, and directory names are case-sensitive.
TEST_F(PluginsTest, ResolveDirectoryStaysInsideItsBase) {
  const std::string outside = "path must stay inside its base folder";
  struct Case {
    // The NUL case builds its string with an explicit length of 3; from the bare literal the
    // string would end after "x" and the case would test an ordinary name.
    Json args;
    bool ok;
    std::string body;
  } cases[] = {
      {{{"directory", "resource"}, {"path", "x/y"}}, true, "\"/opt/zl-res/x/y\""},
      {{{"directory", "resource"}}, true, "\"/opt/zl-res\""},
      {{{"directory", "resource"}, {"path", ""}}, true, "\"/opt/zl-res\""},
      {{{"directory", "resource"}, {"path", "a..b/c"}}, true, "\"/opt/zl-res/a..b/c\""},
      {{{"directory", "resource"}, {"path", ".."}}, false, outside},
      {{{"directory", "resource"}, {"path", "../etc"}}, false, outside},
      {{{"directory", "resource"}, {"path", "x/../../y"}}, false, outside},
      {{{"directory", "resource"}, {"path", "x/.."}}, false, outside},
      {{{"directory", "resource"}, {"path", "/etc/passwd"}}, false, outside},
      {{{"directory", "resource"}, {"path", std::string("x\0y", 3)}},
       false,
       "invalid args `path` for command `resolve_directory`: invalid value: a path with a NUL byte, expected "
       "a "
       "path"},
      {{{"directory", "Resource"}}, false, "unknown path"},
      {{{"directory", "nowhere"}}, false, "unknown path"},
      {Json::object(), false, "unknown path"},
  };
  for (const auto& c : cases) {
    InvokeAnswer a = call("plugin:path|resolve_directory", c.args);
    EXPECT_EQ(a.ok, c.ok) << c.args.dump() << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.args.dump();
  }
  // Without a resource folder there is nothing to resolve against.
  InvokeAnswer none = call("plugin:path|resolve_directory", {{"directory", "resource"}},
                           std::make_shared<FakeApp>(std::nullopt));
  // FakeApp was built with nullopt as its resource folder. The answer is the same "unknown path"
  // that a misspelt directory name gets.
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.body, "unknown path");
}

// Set variables win and unset ones fall back to folders below HOME: with HOME at /h and no
// XDG_CACHE_HOME, cache becomes /h/.cache. The app variants append the identifier, so appConfig is
// /cfg/io.zephyrline.
TEST_F(PluginsTest, ResolveDirectoryFollowsTheEnvironment) {
  // Restores the variables however the test ends.
  struct Saved {
    // The optional keeps "unset" apart from "set to an empty string", so the destructor knows
    // whether to set or to remove the variable.
    std::map<std::string, std::optional<std::string>> values;
    ~Saved() {
      for (const auto& [n, v] : values) {
        if (v)
          ::setenv(n.c_str(), v->c_str(), 1);
        else
          ::unsetenv(n.c_str());
      }
    }
  } saved;
  for (const char* n : {"HOME", "TMPDIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"}) {
    // The value is copied at once, since the setenv calls below may invalidate the pointer that
    // getenv returned. The saving loop must run before them for the same variables.
    const char* v = std::getenv(n);
    saved.values[n] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  ::setenv("HOME", "/h", 1);
  ::setenv("TMPDIR", "/t", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("XDG_DATA_HOME");
  struct Case {
    const char* directory;
    const char* body;
  } cases[] = {
      {"home", "\"/h\""},
      {"temp", "\"/t\""},
      {"config", "\"/cfg\""},
      {"appConfig", "\"/cfg/io.zephyrline\""},
      {"cache", "\"/h/.cache\""},
      {"appCache", "\"/h/.cache/io.zephyrline\""},
      {"data", "\"/h/.local/share\""},
  };
  for (const auto& c : cases) {
    InvokeAnswer a = call("plugin:path|resolve_directory", {{"directory", c.directory}});
    EXPECT_TRUE(a.ok) << c.directory << ": " << a.body;
    EXPECT_EQ(a.body, c.body) << c.directory;
  }
}

}  // namespace
}  // namespace zl

namespace zl {
namespace {

// The value is split at colons and whole entries are compared from left to right. "KDE:GNOME"
// gives kde because KDE comes first; in "GNOME-Classic:GNOME" the first entry matches nothing and
// the second decides.
TEST(DesktopKind, TheFirstGnomeOrKdeInXdgCurrentDesktopDecides) {
  struct Case {
    const char* xdg_current_desktop;
    DesktopKind kind;
  } cases[] = {
      {"GNOME", DesktopKind::gnome},
      {"ubuntu:GNOME", DesktopKind::gnome},
      {"GNOME-Classic:GNOME", DesktopKind::gnome},
      {"KDE", DesktopKind::kde},
      {"KDE:GNOME", DesktopKind::kde},
      {"X-Cinnamon", DesktopKind::other},
      {"XFCE", DesktopKind::other},
      {"", DesktopKind::other},
      {":", DesktopKind::other},
      {"GNOME-Flashback", DesktopKind::other},  // a name, not a list with GNOME in it
      {"kde", DesktopKind::other},              // the names are case-sensitive
      {"Unity:Unity7:ubuntu", DesktopKind::other},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_kind(c.xdg_current_desktop), c.kind) << c.xdg_current_desktop;
}

// The answer has two shapes: the plain JSON value false when the window names no desktop,
// otherwise an object with the desktop's name. DesktopKind::other is still an object, not false.
TEST_F(PluginsTest, OnTopByDesktopNamesTheDesktopWhoseMenuOffersIt) {
  auto app = std::make_shared<FakeApp>();
  app->add_window("main");
  // One reference serves all cases. The loop changes the field behind it between calls, so the
  // plug-in has to read the window again for each call.
  auto& window = static_cast<FakeWindow&>(*app->windows["main"]);
  register_window_plugins(
      router_, [app](std::string_view label) { return app->get_window(label); }, "ZEPHYRLINE");
  struct Case {
    std::optional<DesktopKind> desktop;
    const char* body;
  } cases[] = {
      {std::nullopt, "false"},
      {DesktopKind::gnome, R"({"desktop":"gnome"})"},
      {DesktopKind::kde, R"({"desktop":"kde"})"},
      {DesktopKind::other, R"({"desktop":"other"})"},
  };
  for (const auto& c : cases) {
    window.on_top_by_desktop = c.desktop;
    InvokeAnswer a = call("plugin:window|on_top_by_desktop", Json{{"label", "main"}}, app);
    EXPECT_TRUE(a.ok) << a.body;
    EXPECT_EQ(a.body, c.body);
  }
}

TEST(NavigationPolicy, OnlyTheAppLoadsAndTheOpenersSchemesGoToTheDesktop) {
  const CapabilitySet caps = build_capability_set();
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool new_window, link;
    V verdict;
  } cases[] = {
      {"zl://localhost/", false, false, V::Load},
      {"zl://localhost/#/diyScreen", false, true, V::Load},
      {"zl://localhost", false, false, V::Load},
      {"zl://localhost.example/", false, false, V::Refuse},
      {"zl://localhostx/", false, true, V::Refuse},
      {"zl://localhost/", true, false, V::Refuse},          // one window only
      {"http://127.0.0.1:8080/", false, false, V::Refuse},  // a script's own navigation
      {"https://zephyrline.io/", false, true, V::OpenOnDesktop},
      {"http://127.0.0.1:8080/", true, false, V::OpenOnDesktop},
      {"mailto:help@zephyrline.io", false, true, V::OpenOnDesktop},
      {"asset://localhost/home/u/a.png", false, true, V::Refuse},
      {"file:///etc/passwd", true, true, V::Refuse},
      {"javascript:alert(1)", false, true, V::Refuse},
      {"about:blank", false, false, V::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(c.uri, c.new_window, c.link, caps), c.verdict)
        << c.uri << " new_window=" << c.new_window << " link=" << c.link;
}

}  // namespace
}  // namespace zl
