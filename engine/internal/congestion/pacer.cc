#include "engine/internal/congestion/pacer.h"

#include <algorithm>

namespace vrx::congestion {

namespace {

// Nanoseconds until need-have units accrue at rate units per nanosecond,
// rounded up so that a writer woken then finds the credit there.
int64_t nanosFor(int64_t need, int64_t have, uint64_t rate) {
  uint64_t gap = static_cast<uint64_t>(need - have);
  return static_cast<int64_t>((gap + rate - 1) / rate);
}

}  // namespace

void pacer::refill(TimePoint now) {
  int64_t elapsed = (now - last).count();
  if (elapsed <= 0) return;
  last = now;
  if (tokens >= depth) return;
  // Comparing the elapsed time with the time to fill up keeps a long idle
  // spell from overflowing elapsed × rate.
  if (elapsed >= nanosFor(depth, tokens, rate)) {
    tokens = depth;
  } else {
    tokens += elapsed * static_cast<int64_t>(rate);
  }
}

void pacer::setRate(uint64_t r, int64_t mss, TimePoint now, uint64_t pipe) {
  bool fresh = depth == 0;
  if (!fresh) refill(now);
  rate = std::min(std::max<uint64_t>(r, 1), pacerMaxRate);
  uint64_t byTime = rate * static_cast<uint64_t>(pacerBurstTime.count()) / pacerUnit;
  uint64_t record = static_cast<uint64_t>(std::max<int64_t>(mss, 1));
  uint64_t records = pacerBurstRecords * record;
  most = static_cast<int64_t>(std::max(records, byTime)) * pacerUnit;
  if (pipe > 0) records = std::min(records, std::max(pipe / pacerPipeShare, record));
  base = static_cast<int64_t>(std::max(records, byTime)) * pacerUnit;
  resize();
  if (fresh) {
    tokens = depth;
    last = now;
    lateSince = now;
  }
}

void pacer::noteLate(Duration d, TimePoint now) {
  Duration was = std::max(late, latePrev);
  if (now - lateSince >= pacerLateWindow) {
    // A window with no call after it ends the memory of the last.
    latePrev = now - lateSince >= 2 * pacerLateWindow ? Duration(0) : late;
    late = Duration(0);
    lateSince = now;
  }
  late = std::max(late, d);
  if (std::max(late, latePrev) != was) resize();
}

void pacer::resize() {
  // Credit of the longest late wakeup, in units: rate units per nanosecond.
  int64_t lost = std::max(late, latePrev).count();
  int64_t byLate = lost > most / static_cast<int64_t>(rate) ? most : lost * static_cast<int64_t>(rate);
  depth = std::clamp(byLate, base, std::max(base, most));
  tokens = std::min(tokens, depth);
}

readiness pacer::ready(int64_t size, TimePoint now) {
  if (depth == 0) return {};
  noteLate(due != TimePoint{} && now > due ? now - due : Duration(0), now);
  due = {};
  refill(now);
  // A record larger than the whole bucket still goes once the bucket is
  // full, or it could never go at all.
  int64_t need = size <= 0 ? 0 : (size >= depth / pacerUnit ? depth : size * pacerUnit);
  if (tokens >= need) return {};
  Duration wait(nanosFor(need, tokens, rate));
  due = now + wait;
  return {false, wait};
}

void pacer::spend(int64_t size, TimePoint now) {
  if (depth == 0) return;
  refill(now);
  if (size <= 0) return;
  // The debt is bounded by one bucket so that one huge record cannot stall
  // the carrier for longer than a bucket takes to fill.
  if (size > (tokens + depth) / pacerUnit) {
    tokens = -depth;
  } else {
    tokens -= size * pacerUnit;
  }
}

}  // namespace vrx::congestion
