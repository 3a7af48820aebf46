// The receiving side of a datagram carrier: which record numbers arrived,
// when an ACK_RANGES frame is due, and the frame itself.
#pragma once

#include <array>
#include <cstdint>

#include "engine/internal/congestion/recvset.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/wire/buf.h"
#include "engine/internal/wire/frame.h"

namespace vrx::congestion {

using rt::Duration;
using rt::TimePoint;

inline constexpr int ackEveryEarly = 2;
inline constexpr int ackEveryLater = 10;
inline constexpr uint64_t ackEarlyCount = 100;
inline constexpr uint64_t ackHoleReorder = 3;
inline constexpr Duration ackDelayFloor = std::chrono::milliseconds(1);
inline constexpr Duration ackDelayCap = std::chrono::milliseconds(25);
inline constexpr int maxAckRanges = wire::MaxAckRangePairs + 1;

// What the builder should do about acknowledgements in the next record.
struct ackPlan {
  int reserve = 0;
  bool due = false;
  Duration wait{0};
};

// What the last reported frame replaced, so a refused send can put it back.
struct ackSent {
  bool valid = false;
  uint64_t num = 0;
  int pending = 0;
  uint64_t reported = 0;
};

struct ackState {
  // False for a duplicate, which the caller drops unapplied.
  bool receive(uint64_t num, TimePoint now);
  // The policy after a record's frames were applied; true when the writer
  // should be woken to plan again.
  bool applied(uint64_t num, bool eliciting, bool ping, TimePoint now);
  // rtt is the delay basis the carrier offers (its SRTT, connect time, the
  // session's best SRTT or 1 s, in that order of preference).
  ackPlan plan(Duration rtt, TimePoint now) const;
  int frameSize(TimePoint now) const;
  // Encodes a frame without marking anything reported; false when not even
  // the first range fits in limit bytes counted from the buffer's start.
  bool encode(wire::Buf& b, int64_t limit, TimePoint now);
  // Encodes and marks everything reported; num is the number of the record
  // that carries the frame.
  bool report(wire::Buf& b, int64_t limit, uint64_t num, TimePoint now);
  // The record numbered num was refused by the carrier: when it carried the
  // last report, that report is undone. True when something is due again.
  bool refused(uint64_t num, TimePoint now);

  bool any() const { return recv.n > 0; }
  uint64_t largest() const { return recv.ranges[recv.n - 1].hi; }

  recvSet recv;
  std::array<wire::AckRange, maxAckRanges> ranges{};
  TimePoint largestAt{};
  uint64_t elicited = 0;
  int pending = 0;
  TimePoint firstAt{};
  bool immediate = false;
  bool unreported = false;
  uint64_t reported = 0;
  ackSent last;
};

}  // namespace vrx::congestion
