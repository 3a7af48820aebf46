#include "engine/internal/node/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/node/errors.h"

namespace vrx::node {

namespace {

// One attempt at the exclusive lock; 0 or the errno.
int flockOnce(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void DirLock::Release() noexcept {
  if (f_ >= 0) {
    ::close(f_);
    f_ = -1;
  }
}

Result<DirLock> LockConfigDir(const std::string& dir, std::chrono::milliseconds wait) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errs::Errorf("locking %s: %w", dir, errs::Errno(errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int e = flockOnce(fd);
    if (e == 0) return DirLock(fd);
    bool busy = e == EWOULDBLOCK;
    auto now = std::chrono::steady_clock::now();
    if (!busy || now >= deadline) {
      ::close(fd);
      if (busy) return errs::Errorf("%w: %s", ErrNodeRunning, dir);
      return errs::Errorf("locking %s: %w", dir, errs::Errno(e));
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, lockPoll));
  }
}

}  // namespace vrx::node
