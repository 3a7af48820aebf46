// The source of handshake timestamps. The node's replay filter admits only
// timestamps newer than what it has seen from a device, so they must rise
// strictly: across wall clock steps, within one nanosecond, and across
// restarts (the engine saves Last and starts the next run from it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vrx::handshake {

class Clock {
 public:
  using TimeSource = std::function<std::chrono::system_clock::time_point()>;

  // A clock on the wall clock whose timestamps all lie above last.
  explicit Clock(uint64_t last, TimeSource now = {});

  // The next timestamp in Unix nanoseconds: the current time, or Last() + 1
  // when the wall clock has not moved past it.
  uint64_t Next();
  uint64_t Last() const;

 private:
  mutable std::mutex mu_;
  uint64_t last_;
  TimeSource now_;
};

// A clock on the wall clock, continuing from last.
inline Clock NewClock(uint64_t last) { return Clock(last); }

}  // namespace vrx::handshake
