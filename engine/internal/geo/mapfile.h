// Read-only views of the data files and the guard that turns a fault in a
// view (the file truncated under it) into an error.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "engine/internal/errs/errs.h"
#include "engine/internal/geo/list.h"

namespace vrx::geo {

using FileTime = std::chrono::system_clock::time_point;

inline FileTime fileTimeOf(const struct timespec& ts) noexcept {
  return FileTime(std::chrono::duration_cast<FileTime::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// One view of a data file. It belongs to the operation that made it and is
// released on every way out; nothing that points into it may outlive it.
class mapping {
 public:
  mapping() = default;
  mapping(const mapping&) = delete;
  mapping& operator=(const mapping&) = delete;
  mapping(mapping&& o) noexcept { *this = std::move(o); }
  mapping& operator=(mapping&& o) noexcept;
  ~mapping() { close(); }

  Bytes data() const noexcept { return {static_cast<const uint8_t*>(addr_), size_t(size)}; }
  // Unmaps once; again does nothing.
  void close() noexcept;

  int64_t size = 0;
  FileTime mod{};

 private:
  friend Result<mapping> mapFile(const std::string& path);
  void* addr_ = nullptr;
};

// Maps path read-only. The file is opened without waiting and must be a
// regular file: anything else is ErrUnreadable with what it is, at once. A
// file above MaxFileSize is ErrTooLarge; an empty one maps without bytes.
// Failed system calls (a missing file among them) come as the system's
// error.
Result<mapping> mapFile(const std::string& path);

// Runs fn, reading the views of this thread's mapping m: a memory fault in
// it becomes "geo: file unreadable: reading the file failed: ..." instead
// of ending the process, as does an exception escaping fn. The call puts a
// SIGBUS handler in front of the one in place (again, when a handler
// installed since has taken its place), which gets every fault outside a
// guarded view.
Error guarded(const mapping& m, const std::function<Error()>& fn);

// The kind of a file system entry that is not a regular file ("a
// directory", "a FIFO", ...).
std::string_view entryKind(unsigned mode) noexcept;

}  // namespace vrx::geo
