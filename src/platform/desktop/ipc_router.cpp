/*
 * Picks the receiver of a call by its command name and turns refusals, unknown names and
 * exceptions into rejections. The setters and handle share one mutex, held only while callbacks
 * are stored or copied, so a running command holds up no other call and may itself register
 * commands.
 */
#include "platform/desktop/ipc_router.h"

#include <fmt/format.h>

namespace zl {

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

void IpcRouter::set_command_handler(CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void IpcRouter::set_capability_check(CapabilityCheck check) {
  std::lock_guard<std::mutex> lock(mutex_);
  capability_ = std::move(check);
}

void IpcRouter::register_plugin_command(std::string key, PluginCommand command) {
  std::lock_guard<std::mutex> lock(mutex_);
  plugins_[std::move(key)] = std::move(command);
}

void IpcRouter::register_extra_command(std::string name, PluginCommand command) {
  std::lock_guard<std::mutex> lock(mutex_);
  extras_[std::move(name)] = std::move(command);
}

void IpcRouter::handle(Invocation&& inv) {
  if (!inv.resolver) return;
  CommandHandler handler;
  CapabilityCheck capability;
  PluginCommand target;
  const bool is_plugin = inv.command.starts_with("plugin:");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
    capability = capability_;
    auto& table = is_plugin ? plugins_ : extras_;
    if (auto it = table.find(inv.command); it != table.end()) target = it->second;
  }
  // Kept aside because inv is moved into the command, while the error paths below still need a way
  // to answer.
  auto resolver = inv.resolver;
  try {
    if (is_plugin) {
      // Plug-in commands need a grant for this window and local content;
      // nothing without one reaches the plug-in.
      if (!capability || !capability(inv.command, inv.window_label, inv.local)) {
        resolver->reject(fmt::format("{} not allowed on window \"{}\"", inv.command, inv.window_label));
        return;
      }
      // Looked at only after the grant, so a call without one gets the same refusal whether or not
      // the command exists.
      if (!target) {
        resolver->reject(fmt::format("{} is not available on this platform", inv.command));
        return;
      }
      target(std::move(inv));
      return;
    }
    if (target) {
      target(std::move(inv));
      return;
    }
    // Copied first, because inv may be emptied by the move before the rejection needs the name.
    std::string name = inv.command;
    if (!handler || !handler(std::move(inv))) resolver->reject(command_not_found_text(name));
  } catch (const std::exception& e) {
    // If the command answered before it threw, this reject returns false and changes nothing.
    resolver->reject(fmt::format("command failed: {}", e.what()));
  } catch (...) {
    resolver->reject("command failed");
  }
}

}  // namespace zl
