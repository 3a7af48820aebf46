/*
 * Creates the data directory before locking, since the lock file lives inside it, and turns a lock
 * held elsewhere into ErrRunning, while other failures keep their cause wrapped with the
 * directory.
 */
#include "engine/internal/engine/lock.h"

#include "engine/internal/gofmt/gofmt.h"

namespace vrx::engine {

Result<DataLock> LockData(const std::string& dir, std::chrono::milliseconds wait) {
  if (auto made = config::MakeDirAll(dir, 0700); !made) return errs::Errorf("engine: locking %s: %w", dir, made.error());
  auto lock = config::LockPath(dir + "/" + std::string(lockFile), config::LockTarget::File, wait);
  if (lock) return lock;
  if (errs::Is(lock.error(), config::ErrLocked)) return errs::Errorf("%w: %s", ErrRunning, dir);
  return errs::Errorf("engine: locking %s: %w", dir, lock.error());
}

}  // namespace vrx::engine
