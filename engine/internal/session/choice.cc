// Liveness and the choice of carriers: tiers, the return carrier, stream
// homes and the per-tick check that keeps carriers alive or kills them.
#include <algorithm>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

// Stands in for a round trip as long as a carrier has neither a measured one nor a connect time.
constexpr rt::Duration defaultSRTT = 1s;
constexpr rt::Duration suspectFloor = 250ms, suspectCeiling = 3s;
constexpr rt::Duration deadFloor = 2s, deadCeiling = 10s;
constexpr rt::Duration probeFloor = 1s, probeCeiling = 3s;
// Equals deadCeiling, so a carrier kept past its dead threshold for want of proof from another one
// still ends after 10 s.
constexpr rt::Duration stallLimit = 10s;

}  // namespace

// The order of the checks decides: a carrier that is both suspect and draining counts as suspect,
// so it gets no content until an acknowledgement shows progress.
int Session::tier(const carrierState* cs) const {
  if (cs->dead || cs->closeWanted || cs->retire) return tierNone;
  if (cs->suspect) return cs->progress ? tierProgress : tierNone;
  if (cs->drainSent || cs->peerDrain) return tierDraining;
  return tierHealthy;
}

int Session::bestTier() const {
  int best = tierNone;
  for (auto& cs : carriers_) best = std::max(best, tier(cs.get()));
  return best;
}

// A draining or progressing carrier may thus carry content, but only while no carrier has a higher
// tier.
bool Session::contentAllowed(const carrierState* cs) const {
  int t = tier(cs);
  return t != tierNone && t == bestTier();
}

bool Session::hasDatagramCarrier() const {
  return std::any_of(carriers_.begin(), carriers_.end(), [](const lanePtr& cs) { return cs->dgram; });
}

bool Session::hasHealthy(const carrierState* except) const {
  return std::any_of(carriers_.begin(), carriers_.end(),
                     [&](const lanePtr& cs) { return cs.get() != except && tier(cs.get()) == tierHealthy; });
}

rt::Duration Session::baseRTT(const carrierState* cs) const {
  if (cs->srtt > 0s) return cs->srtt;
  if (cs->connect > 0s) return cs->connect;
  return defaultSRTT;
}

// Before the first sample half the assumed round trip is taken: a connect time of 80 ms gives 40
// ms.
rt::Duration Session::rttVar(const carrierState* cs) const {
  if (cs->srtt > 0s) return cs->rttvar;
  return (cs->connect > 0s ? cs->connect : defaultSRTT) / 2;
}

// In bytes a second. A measured rate of 0 becomes 1, because ttx and score divide by the result.
double Session::rateOr(const carrierState* cs) const {
  if (!cs->rateValid) return static_cast<double>(defaultRate);
  uint64_t r = cs->rate.value();
  return r == 0 ? 1.0 : static_cast<double>(r);
}

// How long the record at the front of outstanding takes to send at the carrier's rate. The
// thresholds add it, so that a slow carrier with a large record is not taken for a stalled one.
rt::Duration Session::ttx(const carrierState* cs) const {
  if (cs->outstanding.empty()) return 0s;
  double secs = static_cast<double>(cs->outstanding.front()->size + 16) / rateOr(cs);
  return std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(secs));
}

// With srtt 100 ms, rttvar 20 ms, nothing outstanding and no larger recentRTT: suspect is max(300,
// 180) = 300 ms, dead is 560 ms raised to the 2 s floor, probe is 200 ms raised to 1 s. With no
// sample and no connect time, ref is 1 s and var 500 ms, which gives 3 s, 8 s and 2 s.
Session::thresholdSet Session::thresholds(const carrierState* cs, rt::TimePoint now) const {
  rt::Duration ref = std::max(baseRTT(cs), recentRTT(now));
  rt::Duration var = rttVar(cs);
  rt::Duration t = ttx(cs);
  thresholdSet th;
  th.suspect = std::clamp(t + std::max(3 * ref, ref + 4 * var), suspectFloor, suspectCeiling);
  th.dead = std::clamp(t + 4 * ref + 8 * var, deadFloor, deadCeiling);
  th.probe = std::clamp(2 * ref, probeFloor, probeCeiling);
  return th;
}

double Session::score(const carrierState* cs) const {
  double base = std::chrono::duration<double>(baseRTT(cs)).count();
  return base + (16384.0 * cs->pinned + static_cast<double>(cs->inFlight)) / rateOr(cs);
}

// Null when no carrier has tier t. On equal scores the earlier one in carriers_ stays.
carrierState* Session::bestScored(int t, bool udpOnly) const {
  carrierState* best = nullptr;
  double bestScore = 0;
  for (auto& cs : carriers_) {
    if (tier(cs.get()) != t || (udpOnly && !cs->dgram)) continue;
    double s = score(cs.get());
    if (!best || s < bestScore) {
      best = cs.get();
      bestScore = s;
    }
  }
  return best;
}

// Both sides home on the client's return carrier: the client knows it as ret_, the node as
// peerRet_. It wins over better scores as long as it is in the best tier.
carrierState* Session::pick() const {
  int best = bestTier();
  if (best == tierNone) return nullptr;
  carrierState* home = cfg_.Role == RoleClient ? ret_ : peerRet_;
  if (home && tier(home) == best) return home;
  return bestScored(best, false);
}

// Datagram carriers attached in TCP mode are only probes and never become
// the return carrier; Attach takes no datagram carrier yet, so every
// healthy carrier here is a stream carrier.
carrierState* Session::tcpHome() const {
  // A healthy return carrier is kept even if another one scores better, so that small changes in
  // score do not move every stream.
  if (ret_ && tier(ret_) == tierHealthy) return ret_;
  carrierState* stream = nullptr;
  carrierState* dgram = nullptr;
  double streamScore = 0, dgramScore = 0;
  for (auto& cs : carriers_) {
    if (tier(cs.get()) != tierHealthy) continue;
    double s = score(cs.get());
    carrierState*& best = cs->dgram ? dgram : stream;
    double& bestScore = cs->dgram ? dgramScore : streamScore;
    if (!best || s < bestScore) {
      best = cs.get();
      bestScore = s;
    }
  }
  if (stream) return stream;
  if (dgram) return dgram;
  return bestScored(tierHealthy, false);
}

carrierState* Session::returnChoice() const {
  // The node follows the client's return carrier while that is healthy, and otherwise chooses by
  // the same rule as a client outside TCP mode.
  if (cfg_.Role == RoleNode) {
    if (peerRet_ && tier(peerRet_) == tierHealthy) return peerRet_;
  } else if (tcpMode_) {
    return tcpHome();
  }
  carrierState* udp = bestScored(tierHealthy, true);
  if (ret_ && tier(ret_) == tierHealthy) {
    // A healthy datagram carrier replaces a stream return carrier.
    if (ret_->dgram || !udp) return ret_;
    return udp;
  }
  if (udp) return udp;
  return bestScored(tierHealthy, false);
}

void Session::updateReturn() {
  carrierState* next = returnChoice();
  if (next == ret_) return;
  if (ret_ && tier(ret_) != tierHealthy) {
    // ACK_FOR on the old return carrier may never arrive: every carrier
    // acknowledges its own records at once.
    for (auto& cs : carriers_) {
      // A carrier that has received nothing has nothing to acknowledge again.
      if (!cs->dgram && cs->recvCount != 0) {
        cs->reack = true;
        cs->wake.Notify();
      }
    }
  }
  // Must be set before rehome(), which reads ret_ on the client. On the node rehome() goes by
  // peerRet_, so this change alone moves no stream there.
  ret_ = next;
  if (!next) return;
  log_->Debug("return carrier", "carrier", next->id);
  rehome();
  wakeAll();
}

// Does nothing while the home is not healthy; rebalance() then places the streams by tier.
void Session::rehome() {
  carrierState* home = cfg_.Role == RoleClient ? ret_ : peerRet_;
  if (!home || tier(home) != tierHealthy) return;
  for (auto& [id, st] : streams_) {
    if (!st->gone_ && st->carrier_ != home) pinTo(st, home);
  }
}

void Session::peerHome(carrierState* cs, bool viaMaxData) {
  if (cs == peerRet_) return;
  // MAX_DATA shows the peer's return carrier only where datagram carriers
  // could have carried it; otherwise it may go on any carrier.
  if (viaMaxData && !hasDatagramCarrier()) return;
  // Set before updateReturn(), because the node's returnChoice() reads it. updateReturn() returns
  // early when ret_ stays the same, so the streams are moved and the lanes woken here as well.
  peerRet_ = cs;
  updateReturn();
  rehome();
  wakeAll();
}

void Session::resendOutstanding(carrierState* cs) {
  if (cs->udp) {
    cs->udp->core.resendLive();
    return;
  }
  for (auto& r : cs->outstanding) {
    if (r->resent || r->probe) continue;
    // Marks the record so that its items are queued again once, however often the carrier is found
    // suspect. The record itself stays in outstanding.
    r->resent = true;
    for (auto& it : r->items) itemLost(it);
  }
}

void Session::rebalance() {
  // Comes first, because pick() below reads ret_ on the client.
  updateReturn();
  int best = bestTier();
  if (best == tierNone) return;
  for (auto& cs : carriers_) {
    // A suspect carrier that is itself in the best tier is left alone: there is no better one to
    // resend on.
    if (cs->suspect && tier(cs.get()) < best) resendOutstanding(cs.get());
  }
  for (auto& [id, st] : streams_) {
    if (st->gone_) continue;
    // A stream on a best-tier carrier stays there, even if that is not its home.
    if (st->carrier_ && tier(st->carrier_) >= best) continue;
    carrierState* home = pick();
    if (home && st->carrier_ != home) pinTo(st, home);
  }
  std::vector<StreamPtr> list;
  // Takes the list out first, so that a stream put into unpinned_ during the walk does not change
  // the vector being walked.
  list.swap(unpinned_);
  for (auto& st : list) {
    st->inUnpinned_ = false;
    if (!st->gone_ && !st->carrier_) pin(st);
  }
}

// Recovery takes two steps. If the carrier became suspect with records up to 40 outstanding, an
// acknowledgement up to 35 lifts it to tierProgress, and one reaching 40 makes it healthy or
// draining again.
void Session::progressed(carrierState* cs, uint64_t largest) {
  if (!cs->suspect) return;
  bool was = cs->progress;
  cs->progress = true;
  if (largest >= cs->suspectUpTo) {
    cs->suspect = false;
    cs->progress = false;
    log_->Debug("carrier recovered", "carrier", cs->id);
    rebalance();
    return;
  }
  // Further progress does not change the tier, so only the first step needs a rebalance.
  if (!was) rebalance();
}

// The flags are set before rebalance(), since tier() reads them to take the carrier's streams
// away.
void Session::markSuspect(carrierState* cs, rt::Duration stall, rt::TimePoint) {
  cs->suspect = true;
  cs->progress = false;
  if (!cs->outstanding.empty()) cs->suspectUpTo = cs->outstanding.back()->num;
  cs->pingWanted = true;
  cs->wake.Notify();
  if (cs->udp) cs->udp->core.suspect();
  stats_.Suspects++;
  log_->Debug("carrier suspect", "carrier", cs->id, "stall", stall, "srtt", cs->srtt, "rttvar", cs->rttvar, "ttx",
              ttx(cs));
  rebalance();
}

// True if another carrier had a record acknowledged that was sent after this one's stall began, or
// was attached after that.
bool Session::shownWithout(const carrierState* cs) const {
  for (auto& o : carriers_) {
    if (o.get() == cs) continue;
    if (o->lastAckedSent > cs->stallAt || o->attachedAt > cs->stallAt) return true;
  }
  return false;
}

// True means the caller must drop the carrier. As a side effect it may mark the carrier suspect,
// which moves streams.
bool Session::expired(carrierState* cs, rt::TimePoint now) {
  rt::Duration stall = cs->stall(now);
  if (stall <= 0s) return false;
  thresholdSet th = thresholds(cs, now);
  // After Reprobe() a carrier needs no proof from another one to die, and has at most 3 s.
  if (cs->probing && stall > th.probe) return true;
  if (stall >= stallLimit) return true;
  // Past its dead threshold a carrier dies only when another one proves the
  // peer alive; otherwise the whole path may be down.
  if (stall > th.dead && shownWithout(cs)) return true;
  if (!cs->suspect && stall > th.suspect) markSuspect(cs, stall, now);
  return false;
}

Session::drainOutcome Session::drainedOut(carrierState* cs, rt::TimePoint now) {
  if (cfg_.Role == RoleNode) return drainOutcome::none;
  if (!(cs->drainSent || cs->peerDrain) || !hasHealthy(cs)) return drainOutcome::none;
  // Checked before retire, so a retired carrier whose lane does not end is still dropped in time.
  if (now - cs->drainAt > thresholds(cs, now).dead) return drainOutcome::drop;
  // Retiring waits until the peer drains too, our own drain is out, and neither unacknowledged
  // records nor an owed ping answer remain.
  if (cs->retire || !cs->peerDrain || cs->drainWanted || !cs->outstanding.empty()) return drainOutcome::none;
  if (cs->pingAck) return drainOutcome::none;
  return drainOutcome::retire;
}

void Session::probe(carrierState* cs, rt::TimePoint now) {
  if (cs->pingWanted) {
    cs->wake.Notify();
    return;
  }
  rt::Duration quiet = std::max(4 * baseRTT(cs), rt::Duration(1s));
  // lastPingAt is among them so that unanswered pings stay at least quiet apart: 1 s at a 50 ms
  // round trip, 1.6 s at 400 ms.
  rt::TimePoint since = std::max({cs->lastPingAt, cs->attachedAt, cs->recvAt, cs->heardAt});
  cs->pingWanted = now - cs->lastSendAt >= cs->idleAfter || (!streams_.empty() && now - since >= quiet);
  if (cs->pingWanted) cs->wake.Notify();
}

std::vector<lanePtr> Session::checkCarriers(rt::TimePoint now) {
  std::vector<lanePtr> killed;
  // A copy, because carriers are dropped during the walk; it also keeps each one alive until the
  // end.
  auto list = carriers_;
  for (auto& cs : list) {
    if (cs->dead) continue;
    if (udpDrainedOut(cs.get(), now)) {
      if (dropLocked(cs.get(), errDrained)) killed.push_back(cs);
      continue;
    }
    if (expired(cs.get(), now)) {
      if (dropLocked(cs.get(), errDead)) {
        stats_.Deaths++;
        log_->Debug("carrier dead", "carrier", cs->id, "udp", cs->dgram);
        killed.push_back(cs);
      }
      continue;
    }
    switch (drainedOut(cs.get(), now)) {
      case drainOutcome::drop:
        if (dropLocked(cs.get(), errDrained)) killed.push_back(cs);
        continue;
      case drainOutcome::retire:
        // The writer sends its final acknowledgement and ends the lane.
        cs->retire = true;
        cs->wake.Notify();
        // retire puts the carrier in tierNone, so its streams must move now.
        rebalance();
        continue;
      case drainOutcome::none:
        break;
    }
    probe(cs.get(), now);
  }
  return killed;
}

// Takes mu_ itself, so the caller must not hold it.
void Session::Reprobe() {
  std::lock_guard lock(mu_);
  rt::TimePoint now = clock_.Now();
  for (auto& cs : carriers_) {
    cs->probing = true;
    cs->pingWanted = true;
    // A running stall starts over; otherwise its age could exceed the probe threshold before the
    // new ping is answered.
    if (cs->stallAt != rt::TimePoint{}) cs->stallAt = now;
    cs->wake.Notify();
  }
}

rt::Duration Session::tuneRTT() const {
  rt::Duration m{0};
  for (auto& cs : carriers_) {
    // A stream carrier may have a millisecond's worth in flight however
    // short its round trip; a receive window tuned to less would hold it.
    rt::Duration rtt = cs->srtt;
    // A carrier without a sample stays at 0 and is not raised, so the result is 0 until one has
    // measured a round trip.
    if (!cs->dgram && rtt > rt::Duration(0)) rtt = std::max(rtt, minFlightRTT);
    m = std::max(m, rtt);
  }
  return m;
}

}  // namespace vrx::session
