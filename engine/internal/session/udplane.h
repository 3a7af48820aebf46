// A datagram carrier's lane: the carrier delivers numbered records without
// order or guarantee, so the session acknowledges them with ACK_RANGES,
// recovers losses, paces and limits its sending and probes the path through
// the congestion package's udpCore, which works on the lane's own flight
// and RTT estimate. Guarded by the session lock like the rest of the lane.
#pragma once

#include <cstdint>

#include "engine/internal/congestion/loss.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::session {

class Session;
struct carrierState;
struct sentRecord;

struct udpLane final : congestion::lossHost {
  udpLane(Session& s, carrierState& cs, rt::TimePoint born);

  // The session's record that a tracked record carries.
  static sentRecord& recordOf(const congestion::udpRecord& r) {
    return *reinterpret_cast<sentRecord*>(static_cast<uintptr_t>(r.user));
  }

  void itemsAcked(congestion::udpRecord& r) override;
  void itemsLost(congestion::udpRecord& r) override;
  void datagramsLost(int64_t n) override;
  void drainLost() override;
  void progressed(uint64_t top) override;
  void wake() override;
  void noteFloor() override;
  void rateSampled(uint64_t rate, const congestion::udpRecord& r, rt::TimePoint now) override;
  void rttSampled(rt::Duration rtt, rt::TimePoint now) override;
  void recycled(congestion::udpRecord& r) override;
  bool rttDrain() const override;
  uint64_t drainGen() const override;
  int64_t maxRecord() const override;

  Session& s;
  carrierState& cs;
  congestion::udpCore core;
};

}  // namespace vrx::session
