// Path probing: a datagram carrier searches its path for the largest
// datagram that gets through and may move to another path; only the session
// knows which records arrived, so it builds probe records on demand and
// tells the carrier the fate of every record, and the carrier tells it when
// its path changed. Both sides are optional abilities of the carrier.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "engine/internal/rt/timesource.h"

namespace vrx::congestion {

using rt::Duration;
using rt::TimePoint;

inline constexpr int lostProbesMax = 8;
inline constexpr Duration probeAnswerMin = std::chrono::seconds(1);
inline constexpr int64_t probeAnswerRTTs = 3;
inline constexpr int maxProbeSize = 16384;

// WantProbe's answer: a probe of Size frame bytes named Token now (OK), or
// ask again after Wait (zero: nothing planned).
struct ProbeWant {
  int Size = 0;
  uint64_t Token = 0;
  Duration Wait{0};
  bool OK = false;
};

// Called with the session lock held: no method may call back into the
// session; the carrier uses the wake function it was given instead.
class PathProber {
 public:
  virtual ~PathProber() = default;
  virtual void Attached(std::function<void()> wake) = 0;
  virtual void ProbeDone(uint64_t token, bool acked, TimePoint now) = 0;
  virtual void ProbeSent(uint64_t token, uint64_t num, TimePoint now) = 0;
  // size: the record's frame bytes.
  virtual void Resolved(uint64_t num, int size, bool acked, TimePoint now) = 0;
  virtual void Suspect() = 0;
  virtual ProbeWant WantProbe(TimePoint now, Duration srtt, Duration rttvar) = 0;
};

class PathResetter {
 public:
  virtual ~PathResetter() = default;
  // Changes whenever the carrier moved to a new path; that path's RTT.
  virtual std::pair<uint64_t, Duration> PathEpoch() const = 0;
};

struct lostProbe {
  uint64_t num = 0;
  uint64_t token = 0;
  TimePoint until{};
};

struct probeState {
  PathProber* prober = nullptr;
  PathResetter* resetter = nullptr;
  uint64_t epoch = 0;
  uint64_t sent = 0;
  std::array<lostProbe, lostProbesMax> lost{};
  int nLost = 0;
};

}  // namespace vrx::congestion
