// The task dump written when an actor hangs, and the platform pieces of the
// default hang action.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/safe/safe.h"

namespace vrx::watchdog {

// One line per distinct task name and group, oldest first, with how many
// such tasks run and when the oldest started; then the stack text.
// Coroutines have no stacks of their own to print, so the names are what
// tells where a program stands.
std::string formatDump(const std::vector<safe::TaskInfo>& tasks, std::string_view stack);

// The listing of every live task and the calling thread's stack.
std::string taskDump();

// Writes all of text to standard error; false when the write failed.
bool writeStderr(std::string_view text);

// Ends the process at once with status, running no clean-up.
[[noreturn]] void exitNow(int status);

}  // namespace vrx::watchdog
