/*
 * Turns a fatal signal into a written report, then lets that same signal end the process.
 * InstallCrashHandler sets up what the handler relies on, and SetCrashFile swaps the second output
 * through an atomic that the handler and WriteCrash load. The handler builds its header in a
 * buffer on its own stack, writes header and stack trace to each output, adds the task list, and
 * restores the default action before raising again.
 */
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "engine/internal/safe/crash.h"
#include "engine/internal/safe/crashtext.h"

namespace vrx::safe {
namespace {

constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::atomic<int> crashFd{-1};
std::once_flag installed;
std::atomic<bool> handling{false};

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "signal";
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int savedErrno = errno;
  // A second thread that crashes meanwhile waits: the first one's report
  // ends the process.
  if (handling.exchange(true)) {
    for (;;) ::pause();
  }
  int fds[2] = {STDERR_FILENO, crashFd.load()};
  int nfds = fds[1] >= 0 ? 2 : 1;
  crashText t;
  t.add("\nfatal signal ").add(signalName(sig)).add(" (code ").num(info ? info->si_code : 0);
  // si_addr means a fault address only for the fault signals; one raised by abort() has none to
  // show.
  if (sig != SIGABRT && info) t.add(", address 0x").hex(reinterpret_cast<uintptr_t>(info->si_addr));
  t.add(")\n\nstack of the crashing thread:\n");
  void* frames[64];
  int n = ::backtrace(frames, 64);
  for (int i = 0; i < nfds; i++) {
    detail::writeAll(fds[i], {t.data(), t.size()});
    ::backtrace_symbols_fd(frames, n, fds[i]);
    detail::writeAll(fds[i], "\n");
  }
  detail::writeTasksForCrash(fds, nfds);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  errno = savedErrno;
  // Delivered once the handler returns, now with the default action; a
  // fault would repeat at its instruction anyway.
  ::raise(sig);
}

}  // namespace

void InstallCrashHandler() {
  std::call_once(installed, [] {
    // backtrace loads its unwinder on first use, which allocates: do it now.
    void* frames[4];
    ::backtrace(frames, 4);
    // Static because the kernel keeps using this memory long after the function has returned.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    // Without SA_ONSTACK the handler would run on the stack that just overflowed, where it has no
    // room.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : fatalSignals) ::sigaction(sig, &sa, nullptr);
  });
}

Error SetCrashFile(int fd) {
  int copy = -1;
  if (fd >= 0) {
    // The copy gets number 3 or higher, so it cannot take the place of a closed standard stream.
    // On failure the crash file set before stays in use.
    copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0) return errs::Errno(errno);
  }
  int old = crashFd.exchange(copy);
  if (old >= 0) ::close(old);
  return {};
}

bool detail::writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t w = ::write(fd, text.data(), text.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A short write drops just what went out: if 4 of 10 bytes were written, the next round sends
    // the other 6.
    text.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool WriteCrash(std::string_view text) {
  bool ok = detail::writeAll(STDERR_FILENO, text);
  if (int fd = crashFd.load(); fd >= 0) detail::writeAll(fd, text);
  return ok;
}

}  // namespace vrx::safe
