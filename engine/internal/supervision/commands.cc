/*
 * Reads the supervisor's command lines and calls stop once, whichever way the reading ends. Input
 * gathers in one fixed buffer; complete lines are taken from its front and the remainder moves
 * down, so a line may arrive in pieces or several in one read. A line that cannot fit is dropped
 * up to its line feed, and reading goes on after it.
 */
#include "engine/internal/supervision/commands.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

namespace vrx::supervision {

ReadFunc FDReader(int fd) {
  return [fd](std::span<char> buf) -> Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return errs::FromCode(std::error_code(errno, std::generic_category()));
    }
  };
}

void ReadCommands(const ReadFunc& read, const std::function<void()>& stop, logx::Logger& log) {
  char buf[maxCommand];
  size_t held = 0;
  Error failed;
  bool ended = false;
  // Fills the buffer after what it holds; false at the end or a failure.
  auto more = [&]() -> bool {
    // Needs held < maxCommand: a read into an empty span could return 0 and pass for the end of
    // input.
    auto r = read(std::span<char>(buf + held, maxCommand - held));
    if (!r) {
      failed = r.error();
      return false;
    }
    if (*r == 0) {
      ended = true;
      return false;
    }
    held += *r;
    return true;
  };
  for (;;) {
    auto* lf = static_cast<char*>(std::memchr(buf, '\n', held));
    if (!lf) {
      // A full buffer without a line feed can never complete: 63 bytes and a line feed fit, 64
      // bytes do not.
      if (held < maxCommand) {
        // Text before the end without a line feed is not a command.
        if (!more()) break;
        continue;
      }
      log.Warn("overlong line on the command pipe ignored");
      // Drop the line through its line feed, a buffer at a time.
      held = 0;
      bool skipped = false;
      while (more()) {
        if (auto* end = static_cast<char*>(std::memchr(buf, '\n', held))) {
          // What follows the line feed is the start of the next line and must survive. For 100
          // bytes, a line feed and "stop\n", the second read holds 42 bytes, the line feed is the
          // 37th, and 5 remain.
          size_t rest = held - size_t(end + 1 - buf);
          std::memmove(buf, end + 1, rest);
          held = rest;
          skipped = true;
          break;
        }
        held = 0;
      }
      if (!skipped) break;
      continue;
    }
    size_t len = size_t(lf - buf);
    std::string_view line(buf, len);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line == "stop") {
      log.Info("stop requested on the command pipe");
      stop();
      return;
    }
    if (!line.empty()) log.Warn("unknown command on the command pipe ignored", "command", line);
    // The two ranges may overlap, hence memmove.
    std::memmove(buf, lf + 1, held - len - 1);
    held -= len + 1;
  }
  if (ended) log.Info("command pipe closed; stopping");
  else log.Warn("command pipe failed; stopping", "err", failed);
  stop();
}

}  // namespace vrx::supervision
