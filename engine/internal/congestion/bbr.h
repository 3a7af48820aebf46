// The congestion model of a datagram carrier: it estimates the bottleneck
// bandwidth and the minimum RTT from delivery-rate samples and derives a
// pacing rate and an in-flight limit from them. Pure computation: every
// time comes in with the call, nothing is allocated.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>

#include "engine/internal/rt/timesource.h"

namespace vrx::congestion {

using rt::Duration;
using rt::TimePoint;

// No bound.
inline constexpr uint64_t infinite = std::numeric_limits<uint64_t>::max();

inline constexpr uint64_t bbrCwndGain = 2;
inline constexpr int bbrFullBwRounds = 3;
inline constexpr int bbrLossRanges = 6;
// Records' worth over which the loss share outside probes is judged: short
// rounds are pooled until they come to this many.
inline constexpr uint64_t bbrLossSample = 100;
// A probe's loss share is judged over its flight, but over no fewer records
// than the flow delivers in bbrLossSpan, up to bbrProbeLossSample: a flight
// of a few records on a fast, short path cannot carry a share of 10%.
inline constexpr Duration bbrLossSpan = std::chrono::milliseconds(10);
inline constexpr uint64_t bbrProbeLossSample = 60;
inline constexpr uint64_t bbrDrainRounds = 3;
inline constexpr uint64_t bbrMinPipe = 4;
inline constexpr uint64_t bbrRenoRounds = 63;
inline constexpr unsigned bbrUpRoundsMax = 30;
inline constexpr Duration bbrProbeWait = std::chrono::seconds(2);
inline constexpr Duration bbrProbeJitter = std::chrono::seconds(1);
inline constexpr Duration bbrAckAllowance = std::chrono::milliseconds(27);
inline constexpr Duration bbrStallAfter = std::chrono::seconds(1);
inline constexpr uint64_t initialInFlight = 16384;
inline constexpr uint64_t maxInFlight = 33554432;

inline constexpr double bbrStartupGain = 2.772588722239781;

enum bbrPhase : uint8_t {
  bbrNone = 0,
  bbrStartup = 1,
  bbrDrain = 2,
  bbrDown = 3,
  bbrCruise = 4,
  bbrRefill = 5,
  bbrUp = 6,
};

const char* phaseName(bbrPhase p);
inline void PrintTo(bbrPhase p, std::ostream* os) { *os << phaseName(p); }

// PCG with the DXSM output function over a 128-bit state.
struct pcgState {
  uint64_t hi = 0;
  uint64_t lo = 0;
  void seed(uint64_t s) { hi = lo = s; }
  uint64_t next();
};

struct bbrUndo {
  bbrPhase phase = bbrNone;
  uint64_t bwShort = 0;
  uint64_t inflShort = 0;
  uint64_t inflLong = 0;
  bool probeSamples = false;
  bool probeTooHigh = false;
  bool tooHigh = false;
  bool startupExit = false;
  bool upExit = false;
};

struct bbrAck {
  TimePoint now{};
  uint64_t delivered = 0;
  uint64_t sentDelivered = 0;
  uint64_t rate = 0;
  bool appLimited = false;
  uint64_t acked = 0;
  uint64_t inFlight = 0;
  uint64_t txInFlight = 0;
  uint64_t lost = 0;
  // The round trip the acknowledgement measured, without the delay the
  // peer reported; 0 when it measured none.
  Duration rtt{0};
};

struct bbrLoss {
  TimePoint now{};
  uint64_t num = 0;
  uint64_t size = 0;
  uint64_t txInFlight = 0;
  uint64_t lostSince = 0;
  uint64_t inFlight = 0;
  bool appLimited = false;
};

struct bbrModel {
  void init(uint64_t mss, uint64_t seed, TimePoint now);
  void restart(TimePoint now);
  void onSend(uint64_t size, uint64_t inFlight, uint64_t delivered, bool appLimited, TimePoint now);
  void onAck(const bbrAck& a);
  void onLoss(const bbrLoss& l);
  void handleTooHigh(uint64_t inFlight, bool appLimited, TimePoint now);
  void onSpurious(TimePoint now);
  uint64_t pacingRate(Duration hsRTT) const;
  uint64_t target() const;
  uint64_t window(bool capped) const;

  uint64_t maxBw() const { return bwHi[0] > bwHi[1] ? bwHi[0] : bwHi[1]; }
  uint64_t bw() const;
  uint64_t bdp() const;
  uint64_t inflightLimit() const { return window(true); }
  uint64_t headroom() const;
  bool probing() const { return state == bbrStartup || state == bbrRefill || state == bbrUp; }

  // Steps of onAck and of the probing cycle.
  void cutShortTerm();
  void judgeLossShare(const bbrAck& a);
  void checkStartupLoss(const bbrAck& a);
  bool adaptLongTerm(const bbrAck& a);
  void probeUpward(const bbrAck& a);
  void raiseSlope();
  void cycle(const bbrAck& a);
  bool probeDue(TimePoint now);
  bool cruiseDue(uint64_t inFlight) const;
  bool upDone(const bbrAck& a);
  void startDown(TimePoint now);
  void startUp(uint64_t rate);
  void startRefill();
  void resetFullBw();
  double roundLossRate(const bbrAck& a) const;
  // Whether lost bytes out of a flight of txInFlight pass the loss
  // threshold in a probe.
  bool probeLossTooHigh(uint64_t lost, uint64_t txInFlight) const;
  // Whether a round trip of rtt shows a queue standing in the path.
  bool queueIn(Duration rtt) const;

  pcgState pcg;
  uint64_t mss = 1;
  Duration minRTT{0};
  bbrPhase state = bbrStartup;
  uint64_t bwHi[2] = {0, 0};
  uint64_t bwShort = infinite;
  uint64_t inflShort = infinite;
  uint64_t inflLong = infinite;
  uint64_t bwLatest = 0;
  uint64_t inflLatest = 0;
  uint64_t delivered = 0;
  uint64_t roundEnd = 0;
  uint64_t rounds = 0;
  bool roundStart = false;
  uint64_t lossRoundEnd = 0;
  bool lossRoundStart = false;
  uint64_t lossRounds = 0;
  uint64_t lossBase = 0;
  bool lossInRound = false;
  uint64_t fullBw = 0;
  int fullBwCount = 0;
  bool fullBwNow = false;
  bool fullBwReached = false;
  uint64_t drainFrom = 0;
  TimePoint cycleStart{};
  Duration probeWait{0};
  uint64_t roundsSinceProbe = 0;
  bool stopping = false;
  bool probeSamples = false;
  bool probeTooHigh = false;
  bool precautionary = false;
  unsigned upRounds = 0;
  uint64_t upAcked = 0;
  uint64_t upCount = infinite;
  bool limited = false;
  bool limitedPrev = false;
  bool idle = false;
  bool lossy = false;
  uint64_t lossyFrom = 0;
  uint64_t lostInRound = 0;
  int ranges = 0;
  // The loss rounds pooled for judging the loss share outside probes: bytes
  // lost and delivered, and the loss runs.
  uint64_t poolLost = 0;
  uint64_t poolGood = 0;
  int poolRuns = 0;
  uint64_t lastLost = 0;
  bool lastLostOK = false;
  // The least round trip measured in this loss round (0: none yet), and
  // whether the one of the round before the last probe showed a queue.
  Duration roundRTT{0};
  bool queueBefore = false;
  bool episode = false;
  uint64_t episodeMark = 0;
  bbrUndo undo;
};

// Bandwidth × duration in bytes, truncated; durations count as seconds in
// floating point.
uint64_t bytesIn(uint64_t bw, Duration d);
// A non-negative float truncated to an unsigned count, saturating at ∞.
uint64_t truncCount(double v);

}  // namespace vrx::congestion
