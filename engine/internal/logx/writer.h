// The rotating log file behind the file logger: appends records to
// <name>.log, rotates it when the next record would take it past its size
// limit, keeps <name>.log.1 (newest) to <name>.log.<keep-1> (oldest), and
// after an open or write failure refuses records for a second instead of
// failing on every one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::logx {

inline constexpr int64_t defaultMaxBytes = 10 << 20;
inline constexpr int defaultKeep = 5;
inline constexpr auto reopenEvery = std::chrono::seconds(1);

// Called between the two renames of a rotation, when the old file is held
// under its transit name; only tests set it (to stop a process there).
inline void (*afterTransitRename)() = nullptr;

class writer {
 public:
  writer(std::string dir, std::string name, int64_t maxBytes, int keep,
         std::function<void(std::string_view)> console, rt::Clock& clock);
  ~writer();
  writer(const writer&) = delete;
  writer& operator=(const writer&) = delete;

  // Opens the current file (rotating it first when it is already over the
  // limit); the error of a file that cannot be opened.
  Error start();
  // Whether the record reached the file. The console copy is written either way.
  bool write(std::string_view record);
  Error closeFile();
  // Shutdown is complete: every later write is refused.
  void markClosed() { closed_ = true; }
  bool closed() const { return closed_; }

  std::string path(int i) const;
  std::string transitPath() const { return path(0) + ".rotating"; }

 private:
  bool toFile(std::string_view record);
  Error ready(size_t next);
  Error rotate();
  Error shiftIn(const std::string& transit);

  std::string dir_, name_;
  int64_t maxBytes_;
  int keep_;
  std::function<void(std::string_view)> console_;
  rt::Clock& clock_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool full_ = false;
  rt::TimePoint retryAt_{};
  bool closed_ = false;
};

}  // namespace vrx::logx
