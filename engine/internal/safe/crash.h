// Crash output of a program. A fatal signal (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) writes a report to standard error and to the crash file
// the program registered: the signal, the stack of the crashing thread and
// the live named tasks. The process then dies by the same signal, so its
// supervisor sees a crash. The handler allocates nothing and takes no lock
// it would wait for: everything it needs is in place before.
#pragma once

#include <string_view>

#include "engine/internal/errs/errs.h"

namespace vrx::safe {

// Installs the handler for the fatal signals (once per process; later calls
// do nothing) and an alternate signal stack for the calling thread, so that
// an overflow of the main thread's stack is reported too.
void InstallCrashHandler();

// A copy of fd becomes the crash file (the caller keeps and closes its
// own); -1 removes the crash file.
Error SetCrashFile(int fd);

// Writes text to standard error and to the crash file, if any: the output
// of fatal reports and hang dumps. False when standard error failed.
bool WriteCrash(std::string_view text);

namespace detail {
// All of text to fd, retrying after signals; false on a failure.
bool writeAll(int fd, std::string_view text);
// Writes the live tasks to each of fds without allocating. Gives up (and
// says so) when the task table stays busy, as when the crash hit a thread
// holding it.
void writeTasksForCrash(const int* fds, int nfds);
}  // namespace detail

}  // namespace vrx::safe
