#include "engine/internal/geo/mapfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::geo {

mapping& mapping::operator=(mapping&& o) noexcept {
  if (this != &o) {
    close();
    addr_ = o.addr_;
    size = o.size;
    mod = o.mod;
    o.addr_ = nullptr;
    o.size = 0;
  }
  return *this;
}

void mapping::close() noexcept {
  if (addr_) munmap(addr_, size_t(size));
  addr_ = nullptr;
  size = 0;
}

std::string_view entryKind(unsigned mode) noexcept {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
  }
}

Result<mapping> mapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errs::PathError(errno, "open", path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return errs::PathError(e, "stat", path);
  }
  mapping m;
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errs::Errorf("%w: %s", ErrUnreadable, entryKind(st.st_mode));
  }
  if (st.st_size > MaxFileSize) {
    ::close(fd);
    return ErrTooLarge;
  }
  m.mod = fileTimeOf(st.st_mtim);
  if (st.st_size > 0) {
    void* p = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      return errs::PathError(e, "mmap", path);
    }
    m.addr_ = p;
    m.size = st.st_size;
  }
  ::close(fd);
  return m;
}

namespace {

// The view that this thread reads under guard, and whether it faulted.
struct guardState {
  uintptr_t lo = 0, hi = 0;
  volatile sig_atomic_t faulted = 0;
  uintptr_t at = 0;
};
thread_local guardState geoGuard;
struct sigaction geoPrevBus;

void geoBusHandler(int sig, siginfo_t* info, void* uctx) {
  guardState& g = geoGuard;
  auto a = reinterpret_cast<uintptr_t>(info->si_addr);
  if (g.hi != 0 && a >= g.lo && a < g.hi) {
    // Zero pages over the rest of the view: the read that faulted and every
    // later one see zeros, which the reader takes for a malformed list, and
    // the guard reports the fault once the function returns.
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t from = a & ~(page - 1);
    uintptr_t to = (g.hi + page - 1) & ~(page - 1);
    if (mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) !=
        MAP_FAILED) {
      if (!g.faulted) g.at = a - g.lo;
      g.faulted = 1;
      return;
    }
  }
  // Not ours: whoever handled the signal before us (a sanitizer, the
  // default action) gets it.
  if (geoPrevBus.sa_flags & SA_SIGINFO) {
    if (geoPrevBus.sa_sigaction) return geoPrevBus.sa_sigaction(sig, info, uctx);
  } else if (geoPrevBus.sa_handler == SIG_IGN) {
    return;
  } else if (geoPrevBus.sa_handler != SIG_DFL) {
    return geoPrevBus.sa_handler(sig);
  }
  signal(SIGBUS, SIG_DFL);
  raise(SIGBUS);
}

// Puts the handler in front of the one in place, again whenever something
// (a crash handler installed later) has taken its place since.
void installBusHandler() {
  static std::mutex m;
  std::lock_guard g(m);
  struct sigaction cur {};
  sigaction(SIGBUS, nullptr, &cur);
  if ((cur.sa_flags & SA_SIGINFO) && cur.sa_sigaction == geoBusHandler) return;
  struct sigaction sa {};
  sa.sa_sigaction = geoBusHandler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &geoPrevBus);
}

}  // namespace

Error guarded(const mapping& m, const std::function<Error()>& fn) {
  installBusHandler();
  guardState& g = geoGuard;
  guardState saved{g.lo, g.hi, g.faulted, g.at};
  Bytes d = m.data();
  g.lo = reinterpret_cast<uintptr_t>(d.data());
  g.hi = g.lo + d.size();
  g.faulted = 0;
  Error err;
  std::string crash;
  try {
    err = fn();
  } catch (const std::exception& e) {
    crash = e.what();
  } catch (...) {
    crash = "unknown exception";
  }
  if (g.faulted) crash = gofmt::Sprintf("memory fault at byte %d of the mapped file", uint64_t(g.at));
  g.lo = saved.lo;
  g.hi = saved.hi;
  g.faulted = saved.faulted;
  g.at = saved.at;
  if (!crash.empty()) return errs::Errorf("%w: reading the file failed: %v", ErrUnreadable, crash);
  return err;
}

}  // namespace vrx::geo
