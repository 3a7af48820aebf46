// The data directory belongs to one engine at a time: an exclusive lock on
// engine.lock in it, held while the engine runs. The file is created empty
// and never written, truncated or removed; only the lock on it counts, and
// the lock ends with the process however it ends.
#pragma once

#include <chrono>
#include <string>

#include "engine/internal/config/lock.h"
#include "engine/internal/engine/errors.h"

namespace vrx::engine {

using DataLock = config::FileLock;

inline constexpr std::string_view lockFile = "engine.lock";
inline constexpr std::chrono::seconds lockWait{5};

// Takes the lock of dir (created with mode 0700 when missing), waiting at
// most wait; held elsewhere until then: ErrRunning with the directory.
// Blocks the caller: call it off the event loops.
Result<DataLock> LockData(const std::string& dir, std::chrono::milliseconds wait);

}  // namespace vrx::engine
