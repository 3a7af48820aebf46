#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/internal/safe/crash.h"
#include "engine/internal/watchdog/dump.h"

namespace vrx::watchdog {

// A hang is fatal: its dump goes to the crash file too.
bool writeStderr(std::string_view text) { return safe::WriteCrash(text); }

void exitNow(int status) { ::_exit(status); }

}  // namespace vrx::watchdog
