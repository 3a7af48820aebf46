// A token bucket that spaces a carrier's records at a rate, so that a whole
// window never leaves in one burst.
#pragma once

#include <cstdint>

#include "engine/internal/rt/timesource.h"

namespace vrx::congestion {

using rt::Duration;
using rt::TimePoint;

inline constexpr int64_t pacerBurstRecords = 10;
inline constexpr Duration pacerBurstTime = std::chrono::milliseconds(2);
inline constexpr uint64_t pacerMaxRate = uint64_t{1} << 40;
// Credit is counted in byte-nanoseconds: a byte is this many units, so a
// rate in bytes per second adds exactly rate units per nanosecond.
inline constexpr int64_t pacerUnit = 1000000000;

struct readiness {
  bool ok = true;
  Duration wait{0};
};

class pacer {
 public:
  void setRate(uint64_t rate, int64_t mss, TimePoint now);
  readiness ready(int64_t size, TimePoint now);
  void spend(int64_t size, TimePoint now);
  void refill(TimePoint now);

  // Never set: holds nothing back.
  bool unset() const { return depth == 0; }

  int64_t tokens = 0;
  int64_t depth = 0;
  uint64_t rate = 0;
  TimePoint last{};
};

}  // namespace vrx::congestion
