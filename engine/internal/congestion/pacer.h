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
// On a path whose whole pipe is a few records, ten records at once overflow
// a modest queue before the first of them is through: the burst of records
// is held to this share of the pipe (at least one record), where the pipe is
// known. The burst of 2 ms at the rate is kept.
inline constexpr uint64_t pacerPipeShare = 4;
// A writer told to wait may wake late (a loaded machine, a coarse timer).
// The bucket holds at least the credit of the longest such delay seen over
// the last one or two of these windows, up to the burst of ten records: a
// bucket smaller than what late wakeups lose paces below its rate, and a
// model fed those slow samples lowers the rate further.
inline constexpr Duration pacerLateWindow = std::chrono::seconds(1);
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
  // pipe: the path's bandwidth-delay product in bytes, 0 when not known.
  void setRate(uint64_t rate, int64_t mss, TimePoint now, uint64_t pipe = 0);
  readiness ready(int64_t size, TimePoint now);
  void spend(int64_t size, TimePoint now);
  void refill(TimePoint now);

  // Never set: holds nothing back.
  bool unset() const { return depth == 0; }

  int64_t tokens = 0;
  int64_t depth = 0;
  uint64_t rate = 0;
  TimePoint last{};

  // The bucket's size without late wakeups, and the most they may add to
  // it; in units.
  int64_t base = 0;
  int64_t most = 0;
  // When the writer last told to wait is due back; zero when none is.
  TimePoint due{};
  // The longest late wakeup of this window and of the one before.
  Duration late{0};
  Duration latePrev{0};
  TimePoint lateSince{};

 private:
  // Starts a new window of late wakeups once this one is over, and notes a
  // wakeup d late.
  void noteLate(Duration d, TimePoint now);
  // depth from base, most and the late wakeups.
  void resize();
};

}  // namespace vrx::congestion
