/*
 * Takes the directory lock through the config package and wraps a lock still busy after the wait
 * as ErrNodeRunning, apart from every other failure.
 */
#include "engine/internal/node/lock.h"

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/node/errors.h"

namespace vrx::node {

Result<DirLock> LockConfigDir(const std::string& dir, std::chrono::milliseconds wait) {
  auto lock = config::LockPath(dir, config::LockTarget::Directory, wait);
  if (lock) return lock;
  if (errs::Is(lock.error(), config::ErrLocked)) return errs::Errorf("%w: %s", ErrNodeRunning, dir);
  return errs::Errorf("locking %s: %w", dir, lock.error());
}

}  // namespace vrx::node
