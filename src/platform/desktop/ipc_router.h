// Routes every command call from the page: plug-in commands ("plugin:NAME|CMD")
// pass the capability check and go to their plug-in; every other name goes
// to the application's command handler. Each call is answered exactly once.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/desktop/invoke.h"

namespace zl {

// Decides whether a plug-in command may run for the calling window/content.
using CapabilityCheck = std::function<bool(std::string_view key, std::string_view window_label, bool local)>;
// The application's handler: answers handled, or declines without answering.
using CommandHandler = std::function<bool(Invocation&& invocation)>;
using PluginCommand = std::function<void(Invocation&& invocation)>;

class IpcRouter {
 public:
  void set_command_handler(CommandHandler handler);
  void set_capability_check(CapabilityCheck check);
  // key: "plugin:window|hide"
  void register_plugin_command(std::string key, PluginCommand command);
  // Extra application commands answered before the handler (test harness).
  void register_extra_command(std::string name, PluginCommand command);

  void handle(Invocation&& invocation);

 private:
  std::mutex mutex_;
  CommandHandler handler_;
  CapabilityCheck capability_;
  std::map<std::string, PluginCommand, std::less<>> plugins_;
  std::map<std::string, PluginCommand, std::less<>> extras_;
};

// "Command {} not found", the answer to an unknown name.
std::string command_not_found_text(std::string_view name);

}  // namespace zl
