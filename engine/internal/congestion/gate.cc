/*
 * Lets a record out when the pacer, kept at the congestion model's current rate and pipe, is ready
 * for it, and holds a second pacer for an optional bulk cap.
 */
#include "engine/internal/congestion/gate.h"

namespace vrx::congestion {

void ccState::init(Duration connect, int64_t m, uint64_t seed, TimePoint now) {
  hsRTT = connect;
  bbr.init(m > 0 ? static_cast<uint64_t>(m) : 1, seed, now);
  pace = {};
  bulkPace = {};
  paceCap = rate = pipe = 0;
  mss = 0;
  stalledAt = {};
}

readiness ccState::gate(int64_t size, int64_t m, TimePoint now) {
  uint64_t r = bbr.pacingRate(hsRTT);
  uint64_t bdp = bbr.bdp();
  if (r != rate || m != mss || bdp != pipe) {
    pace.setRate(r, m, now, bdp);
    rate = r;
    pipe = bdp;
    mss = m;
  }
  return pace.ready(size, now);
}

void ccState::resetPath(Duration rtt, TimePoint now) {
  hsRTT = rtt;
  bbr.minRTT = Duration(0);
  bbr.restart(now);
}

void ccState::setPaceCap(uint64_t cap, int64_t m, TimePoint now) {
  if (cap > 0) {
    // Only the step from no cap to a cap empties the bucket; between two non-zero caps just the
    // rate is set.
    bool first = paceCap == 0;
    bulkPace.setRate(cap, m, now);
    // A fresh cap must not open with a bucketful: the carrier it rescues
    // is already late.
    if (first) {
      bulkPace.tokens = 0;
      bulkPace.last = now;
    }
  }
  paceCap = cap;
}

}  // namespace vrx::congestion
