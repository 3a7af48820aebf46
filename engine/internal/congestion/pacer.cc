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

void pacer::setRate(uint64_t r, int64_t mss, TimePoint now) {
  bool fresh = depth == 0;
  if (!fresh) refill(now);
  rate = std::min(std::max<uint64_t>(r, 1), pacerMaxRate);
  uint64_t byTime = rate * static_cast<uint64_t>(pacerBurstTime.count()) / pacerUnit;
  uint64_t burst = std::max<uint64_t>(pacerBurstRecords * std::max<int64_t>(mss, 1), byTime);
  depth = static_cast<int64_t>(burst) * pacerUnit;
  if (fresh) {
    tokens = depth;
    last = now;
  }
  tokens = std::min(tokens, depth);
}

readiness pacer::ready(int64_t size, TimePoint now) {
  if (depth == 0) return {};
  refill(now);
  // A record larger than the whole bucket still goes once the bucket is
  // full, or it could never go at all.
  int64_t need = size <= 0 ? 0 : (size >= depth / pacerUnit ? depth : size * pacerUnit);
  if (tokens >= need) return {};
  return {false, Duration(nanosFor(need, tokens, rate))};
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
