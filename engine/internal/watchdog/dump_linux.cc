#include <errno.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "engine/internal/watchdog/dump.h"

namespace vrx::watchdog {

std::string threadStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols[i] : "?";
    out += '\n';
  }
  free(symbols);
  return out;
}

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
