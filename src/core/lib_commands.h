// The command table: the 66 names the page may call, each with its road
// (synchronous wrapper, the dispatcher's own decoding, or a background task)
// and the glue that decodes, calls the service and answers once.
#pragma once

#include <span>
#include <string_view>

#include "platform/desktop/invoke.h"

namespace zl {

enum class CommandRoad { Wrapper, Dispatcher, Background, Exit };

struct CommandEntry {
  std::string_view name;
  CommandRoad road;
  void (*run)(Invocation&& invocation);
  // Background commands: the text when their job does not finish.
  std::string_view job_failure = {};
  // A synchronous command whose service runs child processes or long file
  // work: it is served on the blocking pool so the window never freezes and
  // its progress events reach the page. Its answers are unchanged.
  bool off_main = false;
};

std::span<const CommandEntry> command_table();

// Finds a name exactly (whole length, byte for byte).
const CommandEntry* find_command(std::string_view name);

// The background road: moves the invocation into a task on the blocking
// pool and returns at once; the task answers exactly once.
void spawn_async_command(const CommandEntry& entry, Invocation&& invocation);

}  // namespace zl
