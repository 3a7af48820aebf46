// Liveness and the choice of carriers: tiers, the return carrier, stream
// homes and the per-tick check that keeps carriers alive or kills them.
#include <algorithm>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

enum : int { tierNone = 0, tierProgress = 1, tierDraining = 2, tierHealthy = 3 };

constexpr rt::Duration defaultSRTT = 1s;
constexpr double defaultRate = 8000;
constexpr rt::Duration suspectFloor = 250ms, suspectCeiling = 3s;
constexpr rt::Duration deadFloor = 2s, deadCeiling = 10s;
constexpr rt::Duration probeFloor = 1s, probeCeiling = 3s;
constexpr rt::Duration stallLimit = 10s;

rt::Duration clampD(rt::Duration v, rt::Duration lo, rt::Duration hi) { return std::clamp(v, lo, hi); }

}  // namespace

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

bool Session::contentAllowed(const carrierState* cs) const {
  int t = tier(cs);
  return t != tierNone && t == bestTier();
}

rt::Duration Session::baseRTT(const carrierState* cs) const {
  if (cs->srtt > 0s) return cs->srtt;
  if (cs->connect > 0s) return cs->connect;
  return defaultSRTT;
}

double Session::score(const carrierState* cs) const {
  double base = std::chrono::duration<double>(baseRTT(cs)).count();
  return base + (16384.0 * cs->pinned + static_cast<double>(cs->inFlight)) / defaultRate;
}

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

carrierState* Session::pick() const {
  int best = bestTier();
  if (best == tierNone) return nullptr;
  carrierState* home = cfg_.Role == RoleClient ? ret_ : peerRet_;
  if (home && tier(home) == best) return home;
  return bestScored(best, false);
}

carrierState* Session::returnChoice() const {
  if (cfg_.Role == RoleNode) {
    if (peerRet_ && tier(peerRet_) == tierHealthy) return peerRet_;
  }
  carrierState* udp = bestScored(tierHealthy, true);
  if (ret_ && tier(ret_) == tierHealthy) {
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
    for (auto& cs : carriers_) {
      if (!cs->dgram && cs->recvCount != 0) {
        cs->reack = true;
        cs->wake.Notify();
      }
    }
  }
  ret_ = next;
  if (!next) return;
  log_->Debug("return carrier", "carrier", next->id);
  rehome();
  wakeAll();
}

void Session::rehome() {
  carrierState* home = pick();
  if (!home || tier(home) != tierHealthy) return;
  for (auto& [id, st] : streams_) {
    if (!st->gone_ && st->carrier_ != home) pinTo(st, home);
  }
}

void Session::peerHome(carrierState* cs, bool viaMaxData) {
  if (cs == peerRet_) return;
  // MAX_DATA tells the peer's return carrier only when datagram carriers
  // could have carried it instead.
  if (viaMaxData) return;
  peerRet_ = cs;
  updateReturn();
  rehome();
  wakeAll();
}

void Session::rebalance() {
  updateReturn();
  int best = bestTier();
  if (best == tierNone) return;
  for (auto& cs : carriers_) {
    if (!cs->suspect || tier(cs.get()) >= best) continue;
    for (auto& r : cs->outstanding) {
      if (r->resent || r->probe) continue;
      r->resent = true;
      for (auto& it : r->items) itemLost(it);
    }
  }
  carrierState* home = pick();
  for (auto& [id, st] : streams_) {
    if (st->gone_) continue;
    if ((!st->carrier_ || tier(st->carrier_) < best) && home && st->carrier_ != home) pinTo(st, home);
  }
  std::vector<StreamPtr> list;
  list.swap(unpinned_);
  for (auto& st : list) {
    st->inUnpinned_ = false;
    if (!st->gone_ && !st->carrier_) pin(st);
  }
}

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
  if (!was) rebalance();
}

void Session::markSuspect(carrierState* cs, rt::Duration stall, rt::TimePoint now) {
  cs->suspect = true;
  cs->progress = false;
  if (!cs->outstanding.empty()) cs->suspectUpTo = cs->outstanding.back()->num;
  cs->pingWanted = true;
  cs->wake.Notify();
  stats_.Suspects++;
  log_->Debug("carrier suspect", "carrier", cs->id, "stall", stall, "srtt", cs->srtt, "rttvar", cs->rttvar);
  rebalance();
}

bool Session::expired(carrierState* cs, rt::TimePoint now) {
  rt::Duration stall = cs->stall(now);
  if (stall <= 0s) return false;
  rt::Duration base = baseRTT(cs);
  rt::Duration ref = base;
  int64_t sec = (now - born_) / 1s;
  for (auto& [s, max] : rttSlots_)
    if (s <= sec && sec - s < 3) ref = std::max(ref, max);
  rt::Duration var = cs->srtt > 0s ? cs->rttvar : (cs->connect > 0s ? cs->connect : defaultSRTT) / 2;
  rt::Duration ttx{0};
  if (!cs->outstanding.empty()) {
    ttx = std::chrono::duration_cast<rt::Duration>(
        std::chrono::duration<double>(static_cast<double>(cs->outstanding.front()->size + 16) / defaultRate));
  }
  rt::Duration suspect = clampD(ttx + std::max(3 * ref, ref + 4 * var), suspectFloor, suspectCeiling);
  rt::Duration dead = clampD(ttx + 4 * ref + 8 * var, deadFloor, deadCeiling);
  rt::Duration probeAt = clampD(2 * ref, probeFloor, probeCeiling);
  if (cs->probing && stall > probeAt) return true;
  if (stall >= stallLimit) return true;
  if (stall > dead) {
    for (auto& o : carriers_) {
      if (o.get() == cs) continue;
      if (o->lastAckedSent > cs->stallAt || o->attachedAt > cs->stallAt) return true;
    }
  }
  if (!cs->suspect && stall > suspect) markSuspect(cs, stall, now);
  return false;
}

void Session::probe(carrierState* cs, rt::TimePoint now) {
  if (cs->pingWanted) {
    cs->wake.Notify();
    return;
  }
  rt::Duration quiet = std::max(4 * baseRTT(cs), rt::Duration(1s));
  rt::TimePoint since = std::max({cs->lastPingAt, cs->attachedAt, cs->recvAt, cs->heardAt});
  cs->pingWanted = now - cs->lastSendAt >= cs->idleAfter || (!streams_.empty() && now - since >= quiet);
  if (cs->pingWanted) cs->wake.Notify();
}

std::vector<lanePtr> Session::checkCarriers(rt::TimePoint now) {
  std::vector<lanePtr> killed;
  auto list = carriers_;
  for (auto& cs : list) {
    if (cs->dead) continue;
    if (expired(cs.get(), now)) {
      if (dropLocked(cs.get(), errDead)) {
        stats_.Deaths++;
        log_->Debug("carrier dead", "carrier", cs->id, "udp", cs->dgram);
        killed.push_back(cs);
      }
      continue;
    }
    probe(cs.get(), now);
  }
  return killed;
}

rt::Duration Session::tuneRTT() const {
  rt::Duration m{0};
  for (auto& cs : carriers_) m = std::max(m, cs->srtt);
  return m;
}

void Session::sampleRTT(carrierState* cs, rt::Duration rtt, rt::Duration delay, rt::TimePoint now) {
  if (cs->minRTT == 0s || rtt <= cs->minRTT) {
    cs->minRTT = rtt;
    cs->minRTTAt = now;
  }
  rt::Duration r = rtt - delay >= cs->minRTT ? rtt - delay : rtt;
  if (cs->srtt == 0s) {
    cs->srtt = r;
    cs->rttvar = r / 2;
  } else {
    rt::Duration d = cs->srtt > r ? cs->srtt - r : r - cs->srtt;
    cs->rttvar = (3 * cs->rttvar + d) / 4;
    cs->srtt = (7 * cs->srtt + r) / 8;
  }
  int64_t sec = (now - born_) / 1s;
  auto& slot = rttSlots_[static_cast<size_t>(sec % 3)];
  if (slot.first != sec) slot = {sec, rt::Duration(0)};
  slot.second = std::max(slot.second, rtt);
}

// Record size and in-flight limits from delivery rates arrive with rate
// estimation; until then a stream carrier fills whole records and its
// flight is bounded by the flow-control windows alone, up to the largest
// flight any carrier may have.
int64_t Session::recordLimit(const carrierState* cs) const { return cs->c->MaxRecord(); }

int64_t Session::inflightLimit(const carrierState*) const { return 33554432; }

}  // namespace vrx::session
