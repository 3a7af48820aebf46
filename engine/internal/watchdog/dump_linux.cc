#include <errno.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/internal/watchdog/dump.h"

namespace vrx::watchdog {

bool writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void exitNow(int status) { ::_exit(status); }

}  // namespace vrx::watchdog
