/*
 * Takes and ends flock locks through descriptors owned by FileLock, and creates directories.
 * LockPath opens the target once, then polls that same descriptor with non-blocking attempts until
 * it gets the lock, meets a real error or reaches the deadline.
 */
#include "engine/internal/config/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace vrx::config {

namespace {

// One attempt at the exclusive lock; 0 or the errno.
int flockOnce(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    // A signal only restarts the attempt; EWOULDBLOCK goes back to the caller, meaning another
    // open file holds the lock.
    if (errno != EINTR) return errno;
  }
}

}  // namespace

void FileLock::Release() noexcept {
  if (f_ >= 0) {
    // Closing the only descriptor of the open file ends the lock.
    ::close(f_);
    // Makes a second Release, such as the destructor's, do nothing rather than close a reused
    // descriptor number.
    f_ = -1;
  }
}

Result<void> MakeDirAll(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (dir.empty() || ::stat(dir.c_str(), &st) == 0) {
    if (dir.empty() || S_ISDIR(st.st_mode)) return {};
    return errs::Errno(ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  // Parents come first: "/a/b" creates "/a", whose slash at index 0 ends the recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto parent = MakeDirAll(dir.substr(0, slash), mode); !parent) return parent;
  }
  // EEXIST counts as success because another process may create dir after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return errs::Errno(errno);
  return {};
}

Result<FileLock> LockPath(const std::string& path, LockTarget target, std::chrono::milliseconds wait) {
  int fd = target == LockTarget::Directory ? ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                           : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errs::Errno(errno);
  // From here each error return closes fd through the destructor.
  FileLock held(fd);
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int e = flockOnce(fd);
    if (e == 0) return held;
    if (e != EWOULDBLOCK) return errs::Errno(e);
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ErrLocked;
    // The last sleep is cut to the time left: a wait of 120 ms sleeps about 50, 50 and 20, then
    // tries once more.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, lockPoll));
  }
}

}  // namespace vrx::config
