// A datagram carrier's congestion control glue: the model, the pacer that
// spaces its records at the model's rate, the bulk pacer of a pace cap, and
// the in-flight limit.
#pragma once

#include <cstdint>

#include "engine/internal/congestion/bbr.h"
#include "engine/internal/congestion/pacer.h"

namespace vrx::congestion {

struct ccState {
  // hsRTT is the carrier's connect time; mss its largest record size.
  void init(Duration connect, int64_t mss, uint64_t seed, TimePoint now);
  // Whether a record of size bytes may carry content now. The pacer is
  // re-sized only when the model's rate, its pipe or the record size
  // changed.
  readiness gate(int64_t size, int64_t mss, TimePoint now);
  // The carrier's in-flight limit in bytes.
  uint64_t limit() const { return bbr.window(true); }
  // The carrier moved to a new path with round trip rtt: the model starts
  // over from it; the pacers keep their credit.
  void resetPath(Duration rtt, TimePoint now);
  // Sets (rate > 0) or removes (0) the bulk pace cap.
  void setPaceCap(uint64_t cap, int64_t mss, TimePoint now);
  // A pace cap below the model's rate would teach the model the cap as
  // the path's bandwidth; records sent under it count as app-limited.
  bool capHolds() const { return paceCap > 0 && paceCap < bbr.pacingRate(hsRTT); }

  bbrModel bbr;
  pacer pace;
  pacer bulkPace;
  Duration hsRTT{0};
  uint64_t paceCap = 0;
  uint64_t rate = 0;
  uint64_t pipe = 0;
  int64_t mss = 0;
  TimePoint stalledAt{};
};

}  // namespace vrx::congestion
