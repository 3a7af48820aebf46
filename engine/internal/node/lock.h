// The configuration directory's lock: one owner at a time among a running
// node, init and the command line's offline edits. An advisory lock on the
// open directory, so a node that dies leaves no stale lock.
#pragma once

#include <chrono>
#include <string>

#include "engine/internal/errs/errs.h"

namespace vrx::node {

inline constexpr std::chrono::milliseconds lockPoll{50};
inline constexpr std::chrono::seconds lockWait{10};

class DirLock {
 public:
  DirLock() = default;
  explicit DirLock(int fd) : f_(fd) {}
  ~DirLock() { Release(); }
  DirLock(DirLock&& o) noexcept : f_(o.f_) { o.f_ = -1; }
  DirLock& operator=(DirLock&& o) noexcept {
    if (this != &o) {
      Release();
      f_ = o.f_;
      o.f_ = -1;
    }
    return *this;
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Ends the lock; a released lock is left alone.
  void Release() noexcept;
  bool Held() const noexcept { return f_ >= 0; }

 private:
  int f_ = -1;
};

// Takes the lock of dir, trying again every 50 ms for at most wait; a busy
// lock fails with ErrNodeRunning.
Result<DirLock> LockConfigDir(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace vrx::node
