// The session's side of a datagram carrier: its lane's udpCore is created
// on attach, asked before every record for timers, path resets, probes,
// acknowledgements, the pace and the in-flight limit, and told of every
// record sent, received, acknowledged, refused and dropped.
#include "engine/internal/session/udplane.h"

#include <algorithm>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

uint64_t userOf(sentRecord* r) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(r)); }

}  // namespace

carrierState::carrierState() = default;
carrierState::~carrierState() = default;

udpLane::udpLane(Session& sess, carrierState& lane, rt::TimePoint born)
    : s(sess), cs(lane), core(*this, born, lane, lane) {}

void udpLane::itemsAcked(congestion::udpRecord& r) {
  if (r.probe) return;
  for (auto& it : recordOf(r).items) s.itemAcked(it);
}

void udpLane::itemsLost(congestion::udpRecord& r) {
  if (r.probe) return;
  sentRecord& sr = recordOf(r);
  sr.resent = true;
  for (auto& it : sr.items) s.itemLost(it);
}

void udpLane::datagramsLost(int64_t n) {
  if (n >= 0) {
    s.stats_.DatagramsLost += static_cast<uint64_t>(n);
  } else {
    s.stats_.DatagramsLost -= std::min(s.stats_.DatagramsLost, static_cast<uint64_t>(-n));
  }
}

void udpLane::drainLost() {
  if (!cs.dead) cs.drainWanted = true;
}

void udpLane::progressed(uint64_t top) { s.progressed(&cs, top); }

void udpLane::wake() { cs.wake.Notify(); }

void udpLane::noteFloor() { s.noteFloor(s.clock_.Now()); }

void udpLane::rateSampled(uint64_t rate, const congestion::udpRecord& r, rt::TimePoint now) {
  s.noteRate(&cs, rate, r.appLimited, now);
}

void udpLane::rttSampled(rt::Duration rtt, rt::TimePoint now) { s.noteRTT(rtt, now); }

void udpLane::recycled(congestion::udpRecord& r) {
  // The session's records mirror the core's in number order; a dropped
  // lane has handed its list over already.
  if (cs.outstanding.empty() || cs.outstanding.front()->num != r.num) return;
  s.recycle(&cs, std::move(cs.outstanding.front()));
  cs.outstanding.pop_front();
}

bool udpLane::rttDrain() const { return s.drain_.active; }

uint64_t udpLane::drainGen() const { return s.drainGenFor(&cs); }

int64_t udpLane::maxRecord() const { return cs.c->MaxRecord(); }

uint64_t Session::drainGenFor(const carrierState* cs) const {
  // Records sent while a drain holds the pipes empty measure the path's
  // own delay.
  uint64_t g = drain_.active && drain_.floorAt != rt::TimePoint{} ? drain_.gen : 0;
  return g == cs->beyondGen ? 0 : g;
}

void Session::newUDPState(carrierState* cs, rt::TimePoint now) {
  cs->udp = std::make_unique<udpLane>(*this, *cs, born_);
  congestion::udpCore& core = cs->udp->core;
  core.init(cs->connect, pads_.get().next(), now);
  core.initProbe(dynamic_cast<congestion::PathProber*>(cs->c.get()),
                 dynamic_cast<congestion::PathResetter*>(cs->c.get()));
  // The first record proves the path both ways.
  cs->pingWanted = true;
}

void Session::udpAttached(const lanePtr& cs) {
  congestion::PathProber* p = cs->udp ? cs->udp->core.probe.prober : nullptr;
  if (!p) return;
  // The carrier may call it from any task at any time, also after the lane
  // is gone.
  std::weak_ptr<carrierState> weak = cs;
  p->Attached([weak] {
    if (auto l = weak.lock()) l->wake.Notify();
  });
}

rt::Duration Session::bestSRTT() const {
  rt::Duration best{0};
  for (auto& o : carriers_) {
    if (o->srtt > 0s && (best == 0s || o->srtt < best)) best = o->srtt;
  }
  return best;
}

built Session::udpBefore(carrierState* cs, std::span<uint8_t> buf, rt::TimePoint now, rt::Duration& wait) {
  congestion::udpCore& core = cs->udp->core;
  rt::Duration t = core.timers(now);
  if (t > 0s) wait = wait > 0s ? std::min(wait, t) : t;
  if (core.checkPathReset(now)) {
    log_->Debug("carrier path reset", "carrier", cs->id, "rtt", cs->srtt);
    cs->rate.reset();
    cs->rateValid = false;
    cs->peak = 0;
    cs->busy = {};
    cs->deliveredLog = {};
  }
  if (core.outstandingCount() >= congestion::maxTracked) return {};
  congestion::ProbeWant w = core.wantPathProbe(now);
  if (!w.OK) {
    if (w.Wait > 0s) wait = wait > 0s ? std::min(wait, w.Wait) : w.Wait;
    return {};
  }
  wire::Buf b(buf, 2);
  core.probeFrames(b, w.Size, now);
  uint64_t num = core.takeNum();
  std::unique_ptr<sentRecord> r = takeSpare(cs);
  r->num = num;
  r->size = static_cast<int64_t>(b.Len()) + 16;
  r->sent = now;
  r->probe = true;
  r->eliciting = true;
  congestion::udpRecord* u = core.newRecord();
  u->num = num;
  u->size = r->size;
  u->user = userOf(r.get());
  cs->outstanding.push_back(std::move(r));
  core.trackProbe(u, w.Token, now);
  cs->lastSendAt = now;
  return {.n = b.Len(), .num = num};
}

void Session::udpTrack(carrierState* cs, std::unique_ptr<sentRecord> r, uint64_t num, int64_t size,
                       rt::TimePoint now) {
  congestion::udpCore& core = cs->udp->core;
  r->num = num;
  r->size = size;
  r->sent = now;
  r->resent = false;
  r->eliciting = true;
  if (cs->outstanding.empty()) cs->loadedAt = now;
  congestion::udpRecord* u = core.newRecord();
  u->num = num;
  u->size = size;
  u->dgram = r->dgram;
  u->bulk = r->bulk;
  u->dgrams = r->dgrams;
  u->frag = r->frag;
  u->drain = r->drain;
  u->eliciting = true;
  u->user = userOf(r.get());
  sentRecord& kept = *r;
  cs->outstanding.push_back(std::move(r));
  core.track(u, now);
  kept.delivered = u->delivered;
  kept.deliveredAt = u->deliveredAt;
  kept.firstSentAt = u->firstSentAt;
  kept.appLimited = u->appLimited;
  kept.clean = u->clean;
  kept.drainGen = u->drainGen;
  if (cs->inFlight > 2 * recordLimit(cs) + 36) cs->busyAt = now;
}

Error Session::udpAcks(carrierState* cs, const wire::Frame& f, rt::TimePoint now) {
  uint64_t before = cs->delivered;
  if (cs->udp->core.onAckRanges(f, now) == congestion::ackVerdict::bad) return errBadAck;
  if (cs->delivered > before) noteDelivered(cs, cs->delivered - before, now);
  return {};
}

bool Session::udpDrainedOut(const carrierState* cs, rt::TimePoint now) const {
  // The client retires its end itself once the DRAINs crossed; the node's
  // end would otherwise linger, since a drained carrier carries nothing that
  // could stall.
  if (cfg_.Role != RoleNode || !cs->udp) return false;
  if (!cs->peerDrain || !cs->drainSent || cs->drainWanted || !cs->udp->core.live.empty()) return false;
  const congestion::rttState& r = cs->udp->core.rtt;
  rt::Duration quiet = 2 * (r.base() + std::max(4 * r.var(), rt::Duration(1ms)) + 25ms);
  return now - std::max(cs->attachedAt, cs->recvAt) >= quiet;
}

void Session::sendRefused(carrierState* cs, uint64_t num) {
  std::lock_guard lock(mu_);
  if (cs->dead || !cs->udp) return;
  cs->udp->core.refused(num, clock_.Now());
}

}  // namespace vrx::session
