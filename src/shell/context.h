// The compiled-in application context: main window settings, content
// security policy, asset-protocol scope, capability set and package data.
// Nothing here is read from disk; it never changes while the program runs.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace zl {

struct EmbeddedAssetTable;

inline constexpr const char* APP_VERSION = "1.30.24";
inline constexpr const char* PRODUCT_NAME = "ZEPHYRLINE";
inline constexpr const char* APP_IDENTIFIER = "io.zephyrline";
inline constexpr const char* PACKAGE_NAME = "lumoracontrolhmi";
inline constexpr const char* APP_DESCRIPTION = "一款桌面硬件监控工具";
inline constexpr const char* WEBVIEW2_FIXED_RUNTIME_DIR =
    "Microsoft.WebView2.FixedVersionRuntime.154.0.4258.37.x64";

struct MainWindowSettings {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  bool drag_drop_enabled = false;
  bool center = true;
  double width = 1440.0, height = 900.0;
  double min_width = 1440.0, min_height = 900.0;
  bool resizable = false;
  bool maximizable = false;
  bool minimizable = true;
  bool closable = true;
  std::string title = PRODUCT_NAME;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = true;
  bool maximized = false;
  bool visible = true;
  bool decorations = false;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
};

// "1.30.24" and nothing else (no pre-release or build metadata).
Result<SemVer> parse_semver(std::string_view text);

struct AppPackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// One grant of a plug-in command.
struct GrantEntry {
  bool local = true;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
};

struct CapabilitySet {
  // Sorted by key, ascending by bytes.
  std::vector<std::pair<std::string, std::vector<GrantEntry>>> allowed;
  std::vector<std::string> opener_url_allow;  // glob patterns

  // Whether the plug-in command may run for this window and content.
  bool allows(std::string_view key, std::string_view window_label, bool local) const;
  // Whether the opener may open this address.
  bool opener_allows(std::string_view url) const;
  size_t key_count() const { return allowed.size(); }
};

struct AppContext {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  MainWindowSettings main_window;
  std::string csp;
  std::vector<std::string> asset_scope;  // patterns such as "$HOME/**"
  std::string dev_url;
  std::string frontend_dist;
  // Icon files, relative to the resource folder: those that load there are
  // the default window icon (icons/icon.ico is not shipped on Linux).
  std::vector<std::string> bundle_icons;
  std::string webview_fixed_runtime;
  AppPackageInfo package;
  CapabilitySet capabilities;
  const EmbeddedAssetTable* assets = nullptr;
};

// The content security policy of the page (before script hashes are added).
std::string_view app_csp();

CapabilitySet build_capability_set();

// Builds the context; the table is the embedded front end.
AppContext build_app_context(const EmbeddedAssetTable* assets);

// Glob match where "*" matches any run of characters (used by the opener
// scope and the asset scope's "**").
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace zl
