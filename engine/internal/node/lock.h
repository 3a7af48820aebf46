// The configuration directory's lock: one owner at a time among a running
// node, init and the command line's offline edits. An advisory lock on the
// open directory, so a node that dies leaves no stale lock.
#pragma once

#include <chrono>
#include <string>

#include "engine/internal/config/lock.h"
#include "engine/internal/errs/errs.h"

namespace vrx::node {

using config::lockPoll;
inline constexpr std::chrono::seconds lockWait{10};

using DirLock = config::FileLock;

// Takes the lock of dir, trying again every 50 ms for at most wait; a busy
// lock fails with ErrNodeRunning.
Result<DirLock> LockConfigDir(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace vrx::node
