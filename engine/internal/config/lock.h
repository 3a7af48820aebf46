// Exclusive advisory locks on files and directories that say one program
// owns a data directory. The lock is flock on an open file: it belongs to
// that open file, so a second open in the same process conflicts as another
// process would, and it ends whenever the file is closed, also when the
// process dies however it dies. Record locks (fcntl) would do neither.
#pragma once

#include <chrono>
#include <string>

#include "engine/internal/errs/errs.h"

namespace vrx::config {

// The lock was held by someone else for the whole wait.
inline const Error ErrLocked = errs::New("config: held by another owner");

inline constexpr std::chrono::milliseconds lockPoll{50};

// An owned descriptor whose lock ends when it is released or destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : f_(fd) {}
  ~FileLock() { Release(); }
  FileLock(FileLock&& o) noexcept : f_(o.f_) { o.f_ = -1; }
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      Release();
      f_ = o.f_;
      o.f_ = -1;
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Ends the lock; an absent or released lock is left alone.
  void Release() noexcept;
  bool Held() const noexcept { return f_ >= 0; }

 private:
  int f_ = -1;
};

enum class LockTarget {
  Directory,  // the directory itself, which must exist
  File,       // a file, created empty with mode 0600 when missing, never truncated
};

// Creates dir and its missing parents with mode (an existing directory is
// left as it is).
Result<void> MakeDirAll(const std::string& dir, unsigned mode);

// Opens path and takes its exclusive lock, trying again every lockPoll for at
// most wait (a wait of 0 tries once). Still held elsewhere at the end:
// ErrLocked; a failed open or lock: the system's error.
Result<FileLock> LockPath(const std::string& path, LockTarget target, std::chrono::milliseconds wait);

}  // namespace vrx::config
