// Standard input: links and passwords typed without echo at a terminal,
// lines and documents from anything else. None of it leaves the terminal
// changed.
#include <errno.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "engine/cmd/vrxctl/ctl.h"

namespace vrx::ctl {

namespace {

// Wraps the errno number as an error value, so the read loops below all report a failed read in
// the same words.
Error readError(int errnum) { return errs::Errorf("read stdin: %w", errs::Errno(errnum)); }

// Writes until the view is empty, because write may take only part of it. An interrupted call is
// repeated; any other failure drops the rest silently, so a lost prompt doesn't stop the read that
// follows.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(size_t(n));
  }
}

// While input is hidden, a signal that ends the process puts the terminal
// back first. One hidden read at a time: the tool reads one secret per run.
std::atomic<int> hiddenFD{-1};
// The mode the signal handler puts back. It is filled before hiddenFD is set, so a handler that
// sees a descriptor also finds a complete mode.
termios hiddenMode;
constexpr int endingSignals[] = {SIGTERM, SIGHUP, SIGQUIT, SIGINT};
// The dispositions found before hiding, kept under the same index as endingSignals so that each
// goes back to its own signal.
struct sigaction previous[std::size(endingSignals)];

// The exchange lets just one caller claim the descriptor. After the default action is back,
// raising the signal again ends the process by that signal, so a parent sees the true cause of
// death.
void restoreAndDie(int sig) {
  int fd = hiddenFD.exchange(-1);
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &hiddenMode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

bool isConsole(int fd) { return ::isatty(fd) == 1; }

// Has three outcomes: an empty optional when the terminal's mode can't be read, an error when the
// new mode can't be set, or a function that the caller must run to undo the hiding.
Result<std::optional<std::function<void()>>> hideInput(int fd) {
  termios old{};
  if (::tcgetattr(fd, &old) != 0) return std::optional<std::function<void()>>();
  termios raw = old;
  // Without ISIG and ICANON, Ctrl-C, Ctrl-D and backspace arrive as plain bytes, and readTyped has
  // to act on them itself.
  raw.c_lflag &= ~tcflag_t(ECHO | ICANON | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  hiddenMode = old;
  hiddenFD = fd;
  // The handlers go in before the echo goes off, so an ending signal finds them ready once the
  // mode changes.
  for (size_t i = 0; i < std::size(endingSignals); i++) {
    struct sigaction sa {};
    sa.sa_handler = restoreAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(endingSignals[i], &sa, &previous[i]);
  }
  auto restore = [fd, old] {
    hiddenFD = -1;
    ::tcsetattr(fd, TCSANOW, &old);
    for (size_t i = 0; i < std::size(endingSignals); i++) ::sigaction(endingSignals[i], &previous[i], nullptr);
  };
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    // Saved first, since the calls inside restore may overwrite errno.
    int e = errno;
    restore();
    return errs::Errorf("set console mode: %w", errs::Errno(e));
  }
  return std::optional<std::function<void()>>(restore);
}

Result<std::string> readTyped(int fd, size_t limit) {
  std::string line;
  for (;;) {
    unsigned char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    // End of input and Ctrl-D both accept what has been typed so far, even an empty line.
    if (n == 0 || b == ctrlD) return line;
    if (b == ctrlC) return errInterrupted;
    if (b == backspace || b == del) {
      // A whole character: its continuation bytes, then its first byte.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
      // For é, the bytes C3 A9, the loop above drops A9 and this drops C3. On an empty line
      // backspace does nothing.
      if (!line.empty()) line.pop_back();
      continue;
    }
    if (b == '\n' || b == '\r') return line;
    // Checked after the control keys, so a line of exactly limit bytes can still be ended or
    // shortened.
    if (line.size() >= limit) return errTooLong;
    line.push_back(char(b));
  }
}

Result<std::string> readLine(int fd, size_t limit) {
  // A byte at a time: what follows the first line stays unread.
  std::string line;
  // Reads up to limit + 1 bytes, leaving room for the newline. With a limit of 3, "abc" and its
  // newline pass, while "abcd" stops the loop and is refused.
  while (line.size() <= limit) {
    char b;
    ssize_t n = ::read(fd, &b, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (n == 0) break;
    line.push_back(b);
    if (b == '\n') break;
  }
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
  } else if (line.size() > limit) {
    return errTooLong;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Hides the input only when the tool owns its input and that is a terminal; otherwise the secret
// is a plain first line.
Result<std::string> readSecret(Streams& io, std::string_view prompt) {
  if (!io.OwnIn || !isConsole(io.In)) return readLine(io.In, maxLine);
  auto hidden = hideInput(io.In);
  if (!hidden) return errs::Errorf("hide the input on the console: %w", hidden.error());
  writeAll(io.Err, prompt);
  // The result, error or not, is held until the terminal is restored below.
  auto text = readTyped(io.In, maxLine);
  writeAll(io.Err, "\n");
  if (*hidden) (**hidden)();
  return text;
}

Result<std::string> readDocument(Streams& io, std::string_view hint) {
  if (isConsole(io.In)) writeAll(io.Err, std::string(hint) + "\n");
  std::string doc;
  char buf[65536];
  while (doc.size() <= maxDocument) {
    // Asks for at most one byte past maxDocument: that byte is enough to prove the document too
    // long without reading the rest.
    size_t want = std::min(sizeof buf, maxDocument + 1 - doc.size());
    ssize_t n = ::read(io.In, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return readError(errno);
    }
    if (n == 0) break;
    doc.append(buf, size_t(n));
  }
  if (doc.size() > maxDocument) return errTooLong;
  return doc;
}

}  // namespace vrx::ctl
