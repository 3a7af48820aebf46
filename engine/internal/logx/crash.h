// Crash files and their pruning. Crash output (everything a program writes
// to standard error when it crashes or hangs) goes to a new file per start
// in the data directory's "crash" folder; Prune bounds those files and the
// diagnostic dumps ("diag-" folders in "logs") together by count and total
// size, oldest first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::logx {

inline constexpr size_t PruneKeep = 20;
inline constexpr int64_t PruneMaxBytes = 256 << 20;

// A file as the system knows it, whatever its name: a file some process
// still writes must not be pruned.
struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};
// The identity of an open file.
Result<FileID> FileIDOf(int fd);

// "engine-20250131-235959.042.log" for that start time (UTC).
std::string CrashFileName(rt::WallTime start);
// Makes the crash folder when missing (0700) and opens the crash file of
// this start for appending (0600). The caller owns the descriptor.
Result<int> CrashFile(const std::string& dataDir, rt::WallTime start);

// Keeps the newest entries of "crash" and the "diag-" folders of "logs"
// while there are at most keep of them and their total size stays within
// maxBytes, and deletes the rest. Links and other special entries are never
// counted, followed or deleted through; entries in inUse are left alone.
// Every failure is reported, joined; what can be deleted is deleted anyway.
Error Prune(const std::string& dataDir, size_t keep, int64_t maxBytes, std::span<const FileID> inUse = {});

inline const Error ErrTooDeep = errs::New("logx: the tree is nested too deeply");
inline constexpr int RemoveMaxDepth = 256;

// Deletes path: a real folder with everything in it, anything else (a link
// included) as itself; no link is ever followed. Folders nested more than
// maxDepth below path are not entered (ErrTooDeep); everything else is
// deleted anyway. A missing path is no error.
Error RemoveTree(const std::string& path, int maxDepth = RemoveMaxDepth);

// Creates dir and its missing parents with owner-only permissions.
Error makeDirs(const std::string& dir);

}  // namespace vrx::logx
