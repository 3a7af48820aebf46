#include "engine/internal/congestion/bbr.h"

#include <algorithm>
#include <cmath>

namespace vrx::congestion {

namespace {

constexpr double lossThresh = 0.1;
constexpr double growth = 1.25;
constexpr double beta = 0.7;
constexpr double headroomShare = 0.15;
constexpr double pacingMargin = 0.99;
constexpr double drainGain = 0.5;
constexpr double downGain = 0.9;
constexpr double upWindowGain = 2.25;
constexpr double queueAllowance = 0.5;
// A probe found too high sets the long-term bound this much below the
// in-flight at which its loss share passed the threshold.
constexpr double tooHighCut = 0.95;
// A round trip this share of the minimum above it, and at least queueFloor,
// shows a standing queue: more than the jitter of a quiet path.
constexpr double queueShare = 0.125;
constexpr Duration queueFloor = std::chrono::milliseconds(1);

double seconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(s.count()) + static_cast<double>((d - s).count()) / 1e9;
}

uint64_t sub0(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

uint64_t truncCount(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return infinite;
  return static_cast<uint64_t>(v);
}

uint64_t bytesIn(uint64_t bw, Duration d) { return truncCount(static_cast<double>(bw) * seconds(d)); }

const char* phaseName(bbrPhase p) {
  switch (p) {
    case bbrStartup: return "startup";
    case bbrDrain: return "drain";
    case bbrDown: return "down";
    case bbrCruise: return "cruise";
    case bbrRefill: return "refill";
    case bbrUp: return "up";
    default: return "none";
  }
}

uint64_t pcgState::next() {
  using u128 = unsigned __int128;
  constexpr u128 mul = (u128{0x2360ed051fc65da4} << 64) | 0x4385df649fccf645;
  constexpr u128 inc = (u128{0x5851f42d4c957f2d} << 64) | 0x14057b7ef767814f;
  u128 s = ((u128{hi} << 64) | lo) * mul + inc;
  hi = static_cast<uint64_t>(s >> 64);
  lo = static_cast<uint64_t>(s);
  constexpr uint64_t cheapMul = 0xda942042e4dd58b5;
  uint64_t h = hi;
  h ^= h >> 32;
  h *= cheapMul;
  h ^= h >> 48;
  h *= (lo | 1);
  return h;
}

void bbrModel::init(uint64_t m, uint64_t seed, TimePoint now) {
  *this = bbrModel{};
  pcg.seed(seed);
  mss = std::max<uint64_t>(m, 1);
  restart(now);
}

void bbrModel::restart(TimePoint now) {
  state = bbrStartup;
  bwHi[0] = bwHi[1] = 0;
  bwShort = inflShort = inflLong = infinite;
  bwLatest = inflLatest = 0;
  roundEnd = lossRoundEnd = lossBase = delivered;
  roundStart = lossRoundStart = lossInRound = false;
  resetFullBw();
  fullBwReached = false;
  cycleStart = now;
  stopping = probeSamples = probeTooHigh = precautionary = false;
  upRounds = 0;
  upAcked = 0;
  upCount = infinite;
  limited = limitedPrev = idle = lossy = false;
  lostInRound = 0;
  ranges = 0;
  poolLost = poolGood = 0;
  poolRuns = 0;
  lastLostOK = episode = false;
  roundRTT = Duration(0);
  queueBefore = false;
  undo = {};
}

void bbrModel::resetFullBw() {
  fullBw = 0;
  fullBwCount = 0;
  fullBwNow = false;
}

bool bbrModel::queueIn(Duration rtt) const {
  if (rtt <= Duration(0) || minRTT <= Duration(0)) return false;
  return seconds(rtt - minRTT) > std::max(queueShare * seconds(minRTT), seconds(queueFloor));
}

uint64_t bbrModel::bw() const { return std::min(bwShort, maxBw()); }

uint64_t bbrModel::bdp() const { return bytesIn(bw(), minRTT); }

uint64_t bbrModel::headroom() const {
  if (inflLong == infinite) return infinite;
  uint64_t keep = std::max(truncCount(headroomShare * static_cast<double>(inflLong)), mss);
  return std::max(sub0(inflLong, keep), bbrMinPipe * mss);
}

uint64_t bbrModel::window(bool capped) const {
  uint64_t b = bw();
  if (b == 0 || minRTT <= Duration(0)) return initialInFlight;
  double gain = state == bbrUp ? upWindowGain : static_cast<double>(bbrCwndGain);
  double rtt = seconds(minRTT);
  double bwf = static_cast<double>(b);
  double w = std::min(gain * bwf * rtt, bwf * (rtt + queueAllowance)) + bwf * seconds(bbrAckAllowance);
  uint64_t win = truncCount(w);
  uint64_t bound = infinite;
  switch (state) {
    case bbrDrain: bound = inflShort; break;
    case bbrDown: bound = std::min(inflLong, inflShort); break;
    case bbrCruise: bound = std::min(headroom(), inflShort); break;
    case bbrRefill:
    case bbrUp: bound = inflLong; break;
    default: break;
  }
  if (capped && bound != infinite) win = std::min(win, bound);
  uint64_t floor = bbrMinPipe * mss;
  return std::min(std::max(win, floor), maxInFlight);
}

uint64_t bbrModel::target() const { return std::min(bdp(), window(true)); }

uint64_t bbrModel::pacingRate(Duration hsRTT) const {
  double rtt = seconds(std::max<Duration>(hsRTT, std::chrono::milliseconds(1)));
  double initial = bbrStartupGain * static_cast<double>(initialInFlight) / rtt;
  uint64_t b = bw();
  if (b == 0) return std::max<uint64_t>(truncCount(initial), 1);
  double gain = 1.0;
  bool cycling = state == bbrDown || state == bbrCruise || state == bbrRefill || state == bbrUp;
  if (!(idle && cycling)) {
    switch (state) {
      case bbrStartup: gain = bbrStartupGain; break;
      case bbrDrain: gain = drainGain; break;
      case bbrDown: gain = downGain; break;
      case bbrUp: gain = growth; break;
      default: gain = 1.0; break;
    }
  }
  double rate = static_cast<double>(b) * gain * pacingMargin;
  if (!fullBwReached) rate = std::max(rate, initial);
  return std::max<uint64_t>(truncCount(rate), 1);
}

void bbrModel::onSend(uint64_t size, uint64_t inFlight, uint64_t d, bool appLimited, TimePoint now) {
  delivered = d;
  if (appLimited && size >= inFlight) idle = true;
  if (inFlight >= window(true)) limited = true;
}

double bbrModel::roundLossRate(const bbrAck& a) const {
  uint64_t good = sub0(sub0(a.delivered, a.acked), lossBase);
  double div = static_cast<double>(lostInRound) + static_cast<double>(good);
  if (div == 0) return 0;
  return static_cast<double>(lostInRound) / div;
}

void bbrModel::onAck(const bbrAck& a) {
  if (episode && a.sentDelivered >= episodeMark) episode = false;
  delivered = a.delivered;
  idle = false;
  bwLatest = std::max(bwLatest, a.rate);
  inflLatest = std::max(inflLatest, sub0(a.delivered, a.sentDelivered));

  lossRoundStart = a.sentDelivered >= lossRoundEnd;
  if (lossRoundStart) lossRoundEnd = delivered;
  // The sample of the acknowledgement that starts a round belongs to it.
  if (!lossRoundStart && a.rtt > Duration(0) && (roundRTT == Duration(0) || a.rtt < roundRTT)) roundRTT = a.rtt;
  roundStart = a.sentDelivered >= roundEnd;
  if (roundStart) {
    roundEnd = delivered;
    rounds++;
    roundsSinceProbe++;
    limitedPrev = limited;
    limited = false;
  }

  if (a.rate > 0 && !(a.appLimited && a.rate < maxBw())) bwHi[1] = std::max(bwHi[1], a.rate);

  if (lossRoundStart) {
    judgeLossShare(a);
    lossInRound = false;
  }

  if (!fullBwNow && roundStart && a.rate > 0 && !a.appLimited) {
    if (static_cast<double>(a.rate) >= growth * static_cast<double>(fullBw)) {
      resetFullBw();
      fullBw = a.rate;
    } else {
      fullBwCount++;
      fullBwNow = fullBwCount >= bbrFullBwRounds;
      if (fullBwNow) fullBwReached = true;
    }
  }

  if (lossRoundStart) checkStartupLoss(a);

  if (state == bbrStartup && fullBwReached) {
    state = bbrDrain;
    drainFrom = rounds;
  }
  if (state == bbrDrain && (a.inFlight <= bdp() || rounds - drainFrom >= bbrDrainRounds)) startDown(a.now);

  if (fullBwReached && !adaptLongTerm(a)) cycle(a);

  if (lossRoundStart) {
    bwLatest = a.rate;
    inflLatest = sub0(a.delivered, a.sentDelivered);
    if (lostInRound == 0) lossy = false;
    lostInRound = 0;
    ranges = 0;
    lastLostOK = false;
    lossRounds++;
    lossBase = sub0(a.delivered, a.acked);
    roundRTT = a.rtt;
  }
}

// Whether the loss share outside probes calls for the short-term cut. A
// share of a few dozen records cannot tell random loss from a full queue: at
// 5% random loss a round of 45 records loses more than 10% of them one round
// in fourteen; 100 records do so about once in ninety. So the share is
// judged over at least 100 records' worth and 6 separate loss runs. Rounds
// shorter than that are pooled rather than passed over: a path with a few
// records in flight (a slow home link shared by several devices) must still
// answer its queue's overflow, if a few rounds later, or the flow that
// overflows it keeps its rate and the others starve.
//
// Random loss comes without a queue, though. Flows that share a queue lose
// about as large a share of their records as random loss takes (a few
// percent), so the judgement above would pass all their losses over: none
// would give back what it took while the path was emptier, and a flow that
// holds more than its share would keep it for good, since its own probes,
// which reach the threshold only with several records of a large flight
// lost, rarely find it too high. A loss in a round whose round trips all
// show a standing queue, when one stood too in the round before the
// flow's last probe (so it is not the queue of that probe, which the flow
// drains itself), is the overflow of a queue it shares: it cuts at once,
// as any loss round would without the threshold.
void bbrModel::judgeLossShare(const bbrAck& a) {
  if (probing()) {
    poolLost = poolGood = 0;
    poolRuns = 0;
    return;
  }
  if (lostInRound > 0 && queueBefore && queueIn(roundRTT)) {
    cutShortTerm();
    poolLost = poolGood = 0;
    poolRuns = 0;
    return;
  }
  poolLost += lostInRound;
  poolGood += sub0(sub0(a.delivered, a.acked), lossBase);
  poolRuns += ranges;
  uint64_t sample = poolLost + poolGood;
  uint64_t least = bbrLossSample * mss;
  bool cut = poolRuns >= bbrLossRanges && static_cast<double>(poolLost) > lossThresh * static_cast<double>(std::max(sample, least));
  if (cut) cutShortTerm();
  if (cut || sample >= least) {
    poolLost = poolGood = 0;
    poolRuns = 0;
  }
}

void bbrModel::cutShortTerm() {
  if (bwShort == infinite) bwShort = maxBw();
  if (inflShort == infinite) inflShort = window(true);
  bwShort = std::max(truncCount(beta * static_cast<double>(bwShort)), bwLatest);
  inflShort = std::max(truncCount(beta * static_cast<double>(inflShort)), inflLatest);
}

void bbrModel::checkStartupLoss(const bbrAck& a) {
  if (state != bbrStartup || fullBwReached || !lossy) return;
  if (lossRounds <= lossyFrom || ranges < bbrLossRanges) return;
  if (roundLossRate(a) <= lossThresh) return;
  fullBwReached = true;
  inflLong = std::max(bdp(), inflLatest);
  undo.startupExit = true;
}

void bbrModel::onLoss(const bbrLoss& l) {
  lossInRound = true;
  lostInRound += l.size;
  if (!(lastLostOK && l.num == lastLost + 1)) ranges++;
  lastLost = l.num;
  lastLostOK = true;
  if (!lossy) {
    lossy = true;
    lossyFrom = lossRounds;
  }
  if (!episode) {
    episode = true;
    episodeMark = delivered;
    undo = {state, bwShort, inflShort, inflLong, probeSamples, probeTooHigh, false, false, false};
  }
  if (!probeSamples) return;
  if (probeLossTooHigh(l.lostSince, l.txInFlight)) {
    double prior = static_cast<double>(l.txInFlight) - static_cast<double>(l.size);
    double lostPrior = static_cast<double>(l.lostSince) - static_cast<double>(l.size);
    double at = std::max(prior + (lossThresh * prior - lostPrior) / (1 - lossThresh), 0.0);
    handleTooHigh(truncCount(at), l.appLimited, l.now);
  }
}

// A flight of fewer than ten records cannot lose a share of 10% but by
// losing more: one lost record passes the threshold. On a path of a few
// milliseconds such flights are the rule even at a hundred megabits, a
// probe starts every few of its rounds, and random loss of a few percent
// ends one probe in three that way; each sets the long-term bound near the
// flight it was found at, so the bound falls to a dozen records. That
// starves a flow whose receiver runs late now and then (a loaded machine),
// which needs many round trips' worth in flight to keep sending until the
// acknowledgements come. So the share is judged over at least what the flow
// delivers in bbrLossSpan, and no more than bbrProbeLossSample records:
// enough that 5% random loss passes 10% in about one sample in thirty.
// On a slow path (below some 68 Mbit/s a flow) that span holds fewer records
// than a round trip of 10 ms or more does, so a flow sharing a path of a few
// records still answers an overflow in the round it happens.
bool bbrModel::probeLossTooHigh(uint64_t lost, uint64_t txInFlight) const {
  uint64_t least = std::min(bytesIn(bw(), bbrLossSpan), bbrProbeLossSample * mss);
  return static_cast<double>(lost) > lossThresh * static_cast<double>(std::max(txInFlight, least));
}

void bbrModel::handleTooHigh(uint64_t inFlight, bool appLimited, TimePoint now) {
  undo.tooHigh = true;
  probeSamples = false;
  probeTooHigh = true;
  // The loss share passes the threshold at about the in-flight the flow
  // already holds: a bound set there would never fall below what the flow
  // learned while it had the path alone, and a flow that came later would
  // find no room. Set a little below it, the bound gives way in proportion
  // to what each flow holds, so flows sharing a queue converge.
  if (!appLimited) {
    inflLong = std::max(truncCount(tooHighCut * static_cast<double>(inFlight)),
                        truncCount(beta * static_cast<double>(target())));
  }
  if (state == bbrUp) {
    undo.upExit = true;
    startDown(now);
  }
}

bool bbrModel::adaptLongTerm(const bbrAck& a) {
  bool cycling = state == bbrDown || state == bbrCruise || state == bbrRefill || state == bbrUp;
  if (stopping && roundStart) {
    stopping = false;
    probeSamples = false;
    if (cycling && !a.appLimited) {
      bwHi[0] = bwHi[1];
      bwHi[1] = 0;
    }
    if (cycling && precautionary && !probeTooHigh) {
      startRefill();
      return true;
    }
  }
  if (probeLossTooHigh(a.lost, a.txInFlight)) {
    if (probeSamples) handleTooHigh(a.txInFlight, a.appLimited, a.now);
    return false;
  }
  if (inflLong != infinite) {
    inflLong = std::max(inflLong, a.txInFlight);
    if (state == bbrUp) probeUpward(a);
  }
  return false;
}

void bbrModel::probeUpward(const bbrAck& a) {
  if (!(limited || limitedPrev) || inflLong > window(false)) return;
  if (upCount != infinite) {
    upAcked += a.acked;
    uint64_t unit = upCount * mss;
    if (upAcked >= unit) {
      uint64_t steps = upAcked / unit;
      inflLong += steps * mss;
      upAcked -= steps * unit;
    }
  }
  if (roundStart) raiseSlope();
}

void bbrModel::raiseSlope() {
  uint64_t grow = uint64_t{1} << upRounds;
  upRounds = std::min(upRounds + 1, bbrUpRoundsMax);
  upCount = std::max<uint64_t>((window(true) / mss) / grow, 1);
}

void bbrModel::cycle(const bbrAck& a) {
  switch (state) {
    case bbrDown:
      if (probeDue(a.now)) return;
      if (cruiseDue(a.inFlight)) state = bbrCruise;
      return;
    case bbrCruise:
      probeDue(a.now);
      return;
    case bbrRefill:
      if (roundStart) {
        queueBefore = queueIn(roundRTT);
        probeSamples = true;
        startUp(a.rate);
      }
      return;
    case bbrUp:
      if (upDone(a)) {
        probeTooHigh = false;
        startDown(a.now);
      }
      return;
    default:
      return;
  }
}

bool bbrModel::probeDue(TimePoint now) {
  bool due = now - cycleStart > probeWait || roundsSinceProbe >= std::min(target() / mss, bbrRenoRounds);
  if (due) startRefill();
  return due;
}

bool bbrModel::cruiseDue(uint64_t inFlight) const {
  return inFlight <= headroom() && inFlight <= bytesIn(maxBw(), minRTT);
}

bool bbrModel::upDone(const bbrAck& a) {
  if (probeTooHigh && inflLong <= a.inFlight + a.acked) {
    precautionary = true;
    return true;
  }
  if (inflLong != infinite && (limited || limitedPrev) && inflLong <= window(false)) {
    resetFullBw();
    fullBw = a.rate;
    return false;
  }
  return fullBwNow;
}

void bbrModel::startDown(TimePoint now) {
  lossInRound = false;
  bwLatest = inflLatest = 0;
  upCount = infinite;
  roundsSinceProbe = pcg.next() & 1;
  probeWait = bbrProbeWait + Duration(static_cast<int64_t>(pcg.next() % static_cast<uint64_t>(bbrProbeJitter.count())));
  cycleStart = now;
  stopping = true;
  roundEnd = delivered;
  state = bbrDown;
}

void bbrModel::startUp(uint64_t rate) {
  stopping = false;
  roundEnd = delivered;
  resetFullBw();
  fullBw = rate;
  state = bbrUp;
  raiseSlope();
}

void bbrModel::startRefill() {
  bwShort = inflShort = infinite;
  upRounds = 0;
  upAcked = 0;
  stopping = precautionary = false;
  roundEnd = delivered;
  state = bbrRefill;
}

void bbrModel::onSpurious(TimePoint now) {
  if (undo.phase == bbrNone) return;
  lossInRound = false;
  lossy = false;
  lostInRound = 0;
  ranges = 0;
  poolLost = poolGood = 0;
  poolRuns = 0;
  bwShort = std::max(bwShort, undo.bwShort);
  inflShort = std::max(inflShort, undo.inflShort);
  inflLong = std::max(inflLong, undo.inflLong);
  if (undo.tooHigh) {
    probeSamples = undo.probeSamples;
    probeTooHigh = undo.probeTooHigh;
  }
  if (undo.startupExit && state != bbrStartup) {
    // Only a return to startup starts the plateau test over: starting it
    // over on every loss taken back would keep startup from ever ending on
    // a path that keeps reordering.
    resetFullBw();
    state = bbrStartup;
    fullBwReached = false;
  } else if (undo.upExit && state != bbrUp) {
    startRefill();
  }
  episode = false;
  undo = {};
}

}  // namespace vrx::congestion
