/*
 * Decides when received records must be acknowledged and builds the frame. A record goes through
 * receive, then applied, which updates the counters that plan reads; report writes the frame and
 * clears them, and refused restores them if that record was not sent.
 */
#include "engine/internal/congestion/acks.h"

#include <algorithm>

#include "engine/internal/wire/varint.h"

namespace vrx::congestion {

namespace {

uint64_t delayMicros(TimePoint largestAt, TimePoint now) {
  // A negative difference would become a huge unsigned delay.
  if (now <= largestAt) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - largestAt).count());
}

}  // namespace

bool ackState::receive(uint64_t num, TimePoint now) {
  // Must be read before add, which can change largest().
  bool top = !any() || num > largest();
  if (!recv.add(num)) return false;
  if (top) largestAt = now;
  return true;
}

bool ackState::applied(uint64_t num, bool eliciting, bool ping, TimePoint now) {
  unreported = true;
  if (!eliciting) return false;
  elicited++;
  if (pending++ == 0) firstAt = now;
  if (!immediate) {
    int every = elicited <= ackEarlyCount ? ackEveryEarly : ackEveryLater;
    if (ping || (any() && num < largest()) || pending >= every) {
      immediate = true;
    } else if (any()) {
      // With 0 reported, receiving 4 leaves 1 missing, and 4 - 1 reaches ackHoleReorder.
      auto [missing, above] = recv.firstMissing(reported);
      if (above && largest() >= missing && largest() - missing >= ackHoleReorder) immediate = true;
    }
  }
  // The first pending record also wakes the writer, so that it learns the delay to wait.
  return immediate || pending == 1;
}

ackPlan ackState::plan(Duration rtt, TimePoint now) const {
  if (!unreported) return {};
  ackPlan p;
  p.reserve = frameSize(now);
  if (pending == 0) return p;
  if (immediate) {
    p.due = true;
    return p;
  }
  Duration delay = std::clamp<Duration>(rtt / 4, ackDelayFloor, ackDelayCap);
  if (now >= firstAt + delay) {
    p.due = true;
  } else {
    p.wait = firstAt + delay - now;
  }
  return p;
}

int ackState::frameSize(TimePoint now) const {
  if (!any()) return 0;
  const numRange& top = recv.ranges[recv.n - 1];
  int size = 2 + wire::VarintLen(top.hi) + wire::VarintLen(delayMicros(largestAt, now)) + wire::VarintLen(top.hi - top.lo);
  for (int i = recv.n - 2, pairs = 0; i >= 0 && pairs < wire::MaxAckRangePairs; i--, pairs++) {
    const numRange& r = recv.ranges[i];
    // Neighbouring ranges have at least one number between them, so the gap is stored less one:
    // 5-6 below 9 gives 9 - 6 - 2 = 1.
    int cost = wire::VarintLen(recv.ranges[i + 1].lo - r.hi - 2) + wire::VarintLen(r.hi - r.lo);
    if (size + cost > wire::MinAckRangesLen) break;
    size += cost;
  }
  return size;
}

bool ackState::encode(wire::Buf& b, int64_t limit, TimePoint now) {
  if (!any()) return false;
  int n = 0;
  for (int i = recv.n - 1; i >= 0 && n < maxAckRanges; i--) ranges[n++] = {recv.ranges[i].lo, recv.ranges[i].hi};
  // The limit counts from the buffer's start, so bytes already written are taken off.
  int64_t room = limit - static_cast<int64_t>(b.Len());
  auto r = wire::AppendAckRanges(b, delayMicros(largestAt, now), std::span(ranges.data(), n), room);
  return r.has_value();
}

bool ackState::report(wire::Buf& b, int64_t limit, uint64_t num, TimePoint now) {
  if (!encode(b, limit, now)) return false;
  // Saved before the resets below, since refused needs the old values.
  last = {true, num, pending, reported};
  reported = std::max(reported, largest() + 1);
  pending = 0;
  firstAt = {};
  immediate = false;
  unreported = false;
  return true;
}

bool ackState::refused(uint64_t num, TimePoint now) {
  if (!last.valid || last.num != num) return false;
  reported = last.reported;
  unreported = true;
  if (last.pending > 0) {
    // Records that arrived since the report keep their earlier firstAt.
    if (pending == 0) firstAt = now;
    pending += last.pending;
  }
  last.valid = false;
  return true;
}

}  // namespace vrx::congestion
