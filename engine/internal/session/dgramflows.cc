// Datagram flows and their classes: every flow starts interactive and goes
// through the interactive queue on the single datagram carrier; the flow
// that sends the most while that queue backs up turns bulk, and its
// datagrams then go numbered through the bulk queue, spread over the
// carriers of similar round-trip time. A bulk flow that calms down turns
// interactive again, taking its queued datagrams along, and stays numbered
// for numberedTail.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

bool isZero(rt::TimePoint t) { return t == rt::TimePoint{}; }

// The tiers of carrier choice that this file asks for.
constexpr int noTier = 0, healthyTier = 3;

// Moves the datagrams of flow from one queue to the other, merged by
// deadline so that each flow keeps its order, and hands the oldest beyond
// limit to drop. Returns how many moved.
template <class Drop>
size_t shiftFlowDatagrams(fifo<datagram>& from, fifo<datagram>& to, uint64_t flow, size_t limit, Drop drop) {
  size_t moved = 0;
  from.filter([&](datagram& d) {
    if (d.flow != flow) return true;
    to.push(std::move(d));
    moved++;
    return false;
  });
  if (moved == 0) return 0;
  std::stable_sort(to.begin(), to.end(), [](const datagram& a, const datagram& b) { return a.deadline < b.deadline; });
  while (to.size() > limit) {
    datagram d = to.pop();
    drop(d);
  }
  return moved;
}

}  // namespace

// --- the flow table ---

flowEntry* flowTable::find(uint64_t id) {
  if (last_ >= 0 && slab_[static_cast<size_t>(last_)].used && slab_[static_cast<size_t>(last_)].id == id)
    return &slab_[static_cast<size_t>(last_)];
  auto it = index_.find(id);
  if (it == index_.end()) return nullptr;
  last_ = it->second;
  return &slab_[static_cast<size_t>(last_)];
}

flowEntry* flowTable::take(uint64_t id, int64_t slot, rt::TimePoint now) {
  if (flowEntry* e = find(id)) return e;
  if (index_.size() >= maxFlowsTracked) return nullptr;
  int32_t n;
  if (!free_.empty()) {
    n = free_.back();
    free_.pop_back();
  } else {
    n = static_cast<int32_t>(slab_.size());
    slab_.emplace_back();
  }
  index_[id] = n;
  last_ = n;
  flowEntry& e = slab_[static_cast<size_t>(n)];
  e = flowEntry{};
  e.id = id;
  e.used = true;
  e.slot = slot;
  e.seen = now;
  return &e;
}

void flowTable::sweep(rt::TimePoint now) {
  for (size_t i = 0; i < slab_.size(); i++) {
    flowEntry& e = slab_[i];
    if (!e.used || e.bulk || now - e.seen < flowIdle) continue;
    index_.erase(e.id);
    if (hasHeavy && heavy == e.id) hasHeavy = false;
    e = flowEntry{};
    free_.push_back(static_cast<int32_t>(i));
  }
}

// --- classes ---

carrierState* Session::datagramCarrier() {
  if (cfg_.Role == RoleClient) return pick();
  int best = bestTier();
  if (best == noTier) {
    dgramCS_ = nullptr;
    return nullptr;
  }
  carrierState* low = nullptr;
  for (auto& cs : carriers_) {
    if (tier(cs.get()) == best && (!low || baseRTT(cs.get()) < baseRTT(low))) low = cs.get();
  }
  // The node's datagram carrier moves only for a clearly faster one, so
  // that interactive datagrams of one flow keep one path.
  if (dgramCS_ && tier(dgramCS_) == best) {
    rt::Duration cur = baseRTT(dgramCS_);
    if (baseRTT(low) >= cur - std::max(rt::Duration(cur / 8), rt::Duration(1ms))) return dgramCS_;
  }
  dgramCS_ = low;
  return dgramCS_;
}

carrierState* Session::currentDatagramCarrier() const { return cfg_.Role == RoleClient ? pick() : dgramCS_; }

// The threshold below which a slot of a flow counts as calm: half of what
// the datagram carrier delivers in one slot.
int64_t Session::calmThreshold(const carrierState* dc) const {
  double rate = dc ? rateOr(dc) : unknownRate;
  return static_cast<int64_t>(rate * 0.1 * 0.5);
}

bool Session::settleFlow(flowEntry& e, int64_t slot, const carrierState* dc, rt::TimePoint now) {
  if (e.slot >= slot) return false;
  bool moved = false;
  if (e.bulk) {
    if (e.slotBytes < calmThreshold(dc)) {
      e.calm++;
    } else {
      e.calm = 0;
    }
    e.calm += static_cast<int>(std::min<int64_t>(slot - e.slot - 1, calmSlots));
    if (e.calm >= calmSlots) {
      e.bulk = false;
      e.calm = 0;
      e.lastBulk = now;
      dg_.flows.bulkNow--;
      dg_.count.TurnedInteractive++;
      moved = moveToInteractive(e.id);
    }
  }
  e.slot = slot;
  e.slotBytes = 0;
  return moved;
}

void Session::noteQueued(flowEntry& e, int64_t n, int64_t slot, const carrierState* dc, rt::TimePoint now) {
  settleFlow(e, slot, dc, now);
  e.slotBytes += n;
  e.seen = now;
  if (e.bulk) return;
  flowTable& t = dg_.flows;
  if (!t.hasHeavy || t.heavySlot != slot || t.heavyBytes < e.slotBytes) {
    t.heavy = e.id;
    t.heavySlot = slot;
    t.heavyBytes = e.slotBytes;
    t.hasHeavy = true;
  } else if (t.heavy == e.id) {
    t.heavyBytes = e.slotBytes;
  }
}

void Session::backedUp(rt::TimePoint now) {
  flowTable& t = dg_.flows;
  if (!isZero(dg_.lastTurn) && now - dg_.lastTurn < turnEvery) return;
  if (!t.hasHeavy || t.heavySlot != slotOf(now)) return;
  flowEntry* e = t.find(t.heavy);
  if (!e || e->bulk || (!isZero(e->closedAt) && now - e->closedAt < closedQuiet)) return;
  carrierState* dc = datagramCarrier();
  if (!dc || t.heavyBytes < calmThreshold(dc)) return;
  e->bulk = true;
  e->calm = 0;
  t.bulkNow++;
  t.hasHeavy = false;
  dg_.lastTurn = now;
  dg_.count.TurnedBulk++;
  log_->Debug("datagram flow turned bulk", "flow", e->id, "queued", t.heavyBytes);
  moveToBulk(e->id, dc);
}

void Session::moveToBulk(uint64_t flow, carrierState* dc) {
  bool wasEmpty = dg_.bulk.empty();
  size_t moved = shiftFlowDatagrams(dgrams_, dg_.bulk, flow, maxBulkDatagrams, [this](datagram& d) {
    freeDatagram(d);
    dg_.count.BulkDisplaced++;
  });
  if (moved == 0) return;
  queueBulkTurn();
  if (wasEmpty) wakeBulkTakers(dc);
}

// Datagrams are numbered as they are sent: the ones a calmed flow left in
// the bulk queue join its newer ones in the interactive queue, or a newer
// one could take a number before them.
bool Session::moveToInteractive(uint64_t flow) {
  return shiftFlowDatagrams(dg_.bulk, dgrams_, flow, maxDatagramQueue, [this](datagram& d) {
    freeDatagram(d);
    stats_.DatagramsDisplaced++;
  }) > 0;
}

void Session::flowClosedAt(uint64_t flow, rt::TimePoint now) {
  flowTable& t = dg_.flows;
  flowEntry* e = t.take(flow, slotOf(now), now);
  if (!e) return;
  if (e->bulk) t.bulkNow--;
  if (t.hasHeavy && t.heavy == flow) t.hasHeavy = false;
  *e = flowEntry{};
  e->id = flow;
  e->used = true;
  e->slot = slotOf(now);
  e->seen = e->closedAt = now;
}

bool Session::numbers(const flowEntry* e, rt::TimePoint now) const {
  if (!e || (!isZero(e->closedAt) && now - e->closedAt < closedQuiet)) return false;
  return e->bulk || (!isZero(e->lastBulk) && now - e->lastBulk < numberedTail);
}

void Session::packDatagram(wire::Buf& b, const datagram& d, flowEntry* e, bool numbered, rt::TimePoint now) {
  if (numbered) {
    wire::AppendNumbered(b, d.frame.Span(), e->seq);
  } else {
    std::memcpy(b.Grow(d.frame.size()), d.frame.data(), d.frame.size());
  }
  stepNumbering(e, numbered);
  if (e && e->bulk) noteBulkSent(now);
}

void Session::stepNumbering(flowEntry* e, bool numbered) {
  if (numbered) {
    e->seq++;
    e->numbering = true;
  } else if (e && e->numbering) {
    // The next numbered run of the flow starts again at 0.
    e->numbering = false;
    e->seq = 0;
  }
}

void Session::noteBulkSent(rt::TimePoint now) {
  // Bulk datagrams fill the queues of their carriers: the minimum RTTs
  // measured before stay the reference, and no RTT drain could empty the
  // queues to measure a new floor meanwhile. Through the session's own
  // freeze, which the drains keep and end, a minimum measured behind the
  // queue cannot raise the flight that feeds the queue.
  bulkDgramSent_ = now;
  if (frozen_) return;
  frozen_ = true;
  for (auto& cs : carriers_) {
    if (cs->minRTT > rt::Duration(0)) cs->minRTTAt = now;
  }
}

// --- the bulk queue ---

void Session::queueBulkDatagram(datagram d, carrierState* dc) {
  bool wasEmpty = dg_.bulk.empty();
  if (dg_.bulk.size() >= maxBulkDatagrams) {
    datagram old = dg_.bulk.pop();
    freeDatagram(old);
    dg_.count.BulkDisplaced++;
  }
  dg_.bulk.push(std::move(d));
  queueBulkTurn();
  if (wasEmpty) wakeBulkTakers(dc);
}

// Bulk datagrams take turns with the bulk streams: an empty entry of the
// rotation stands for all of them.
void Session::queueBulkTurn() {
  if (dg_.turnQueued) return;
  dg_.turnQueued = true;
  bulk_.push_back(nullptr);
}

// A bulk datagram waits for any of the carriers that take bulk datagrams:
// its wait ends when the first of their writers was due to build, as an
// interactive datagram's does with its one carrier. Measured to the moment
// a loaded machine ran a writer, the wait dropped datagrams that writer was
// about to send.
void Session::pruneBulk(rt::TimePoint now) {
  if (dg_.bulk.empty() || dg_.bulk.front().deadline >= now) return;
  rt::TimePoint due = now;
  uint32_t set = bulkDatagramSet(currentDatagramCarrier());
  for (size_t i = 0; i < carriers_.size() && i < 32; i++) {
    if ((set >> i) & 1) due = std::min(due, writerDue(carriers_[i].get(), now));
  }
  while (!dg_.bulk.empty() && dg_.bulk.front().deadline < due) {
    datagram d = dg_.bulk.pop();
    freeDatagram(d);
    dg_.count.BulkExpired++;
  }
}

bool Session::serveBulkDatagrams(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                                 rt::TimePoint now) {
  pruneBulk(now);
  if (cs->frag.on) return true;
  return packQueue(cs, dgBulk, b, room, whole, r, now) != queueOpen;
}

int64_t Session::wholeRoom(const carrierState* cs, int64_t room) const {
  return room + (cs->c->MaxRecord() - recordLimit(cs));
}

// --- carriers of bulk datagrams ---

uint32_t bulkSetOf(std::span<const bulkCandidate> carriers, int dc) {
  size_t n = std::min<size_t>(carriers.size(), 32);
  uint32_t dcBit = dc >= 0 && dc < 32 ? uint32_t{1} << dc : 0;
  uint32_t cand = 0;
  for (size_t i = 0; i < n; i++)
    if (carriers[i].eligible) cand |= uint32_t{1} << i;
  if ((cand & dcBit) && cand != dcBit) cand &= ~dcBit;
  if (cand == 0) return dcBit;
  rt::Duration low = rt::Duration::max();
  for (size_t i = 0; i < n; i++)
    if (cand & (uint32_t{1} << i)) low = std::min(low, carriers[i].base);
  for (size_t i = 0; i < n; i++) {
    const bulkCandidate& c = carriers[i];
    if ((cand & (uint32_t{1} << i)) && c.base > low + std::max(rt::Duration(c.minRTT / 4), rt::Duration(5ms)))
      cand &= ~(uint32_t{1} << i);
  }
  return cand;
}

bool Session::udpMode() const {
  if (tcpMode_) return false;
  return std::any_of(carriers_.begin(), carriers_.end(),
                     [this](const lanePtr& cs) { return cs->dgram && tier(cs.get()) == healthyTier; });
}

// Candidates are the carriers that stripe bulk streams and are not late;
// probe carriers exist only in TCP mode, where the client takes the
// datagram carrier alone.
uint32_t Session::bulkDatagramSet(const carrierState* dc) const {
  int dcIndex = -1;
  std::array<bulkCandidate, 32> cands{};
  size_t n = std::min<size_t>(carriers_.size(), 32);
  stripeSet set = stripes();
  for (size_t i = 0; i < n; i++) {
    const carrierState* cs = carriers_[i].get();
    if (cs == dc) dcIndex = static_cast<int>(i);
    cands[i] = {!cs->late && stripes(cs, set), baseRTT(cs), cs->minRTT};
  }
  if (cfg_.Role == RoleClient && !udpMode()) return dcIndex >= 0 ? uint32_t{1} << dcIndex : 0;
  return bulkSetOf(std::span(cands.data(), n), dcIndex);
}

bool Session::takesBulkDatagrams(const carrierState* cs, const carrierState* dc) const {
  uint32_t set = bulkDatagramSet(dc);
  for (size_t i = 0; i < carriers_.size() && i < 32; i++) {
    if (carriers_[i].get() == cs) return (set >> i) & 1;
  }
  return false;
}

void Session::wakeBulkTakers(const carrierState* dc) {
  uint32_t set = bulkDatagramSet(dc);
  for (size_t i = 0; i < carriers_.size() && i < 32; i++) {
    if ((set >> i) & 1) wakeLane(carriers_[i].get());
  }
}

void Session::refreshLeftOut(const carrierState* dc) {
  uint32_t set = bulkDatagramSet(dc);
  for (size_t i = 0; i < carriers_.size() && i < 32; i++) {
    carrierState* cs = carriers_[i].get();
    if (!cs->dgram || cs == dc || ((set >> i) & 1) || !contentAllowed(cs) || !cs->outstanding.empty()) continue;
    cs->pingWanted = true;
    cs->wake.Notify();
  }
}

// --- the tick ---

void Session::datagramTick(rt::TimePoint now) {
  pruneDatagrams(now);
  carrierState* dc = datagramCarrier();
  if (!dgrams_.empty() && dc && dc != dgramWoke_) {
    dgramWoke_ = dc;
    dc->wake.Notify();
  }
  if (dg_.flows.bulkNow > 0) {
    int64_t slot = slotOf(now);
    bool moved = false;
    dg_.flows.forEachBulk([&](flowEntry& e) { moved |= settleFlow(e, slot, dc, now); });
    if (moved && dc) {
      dgramWoke_ = dc;
      dc->wake.Notify();
    }
  }
  if (now - dg_.sweptAt >= sweepEvery) {
    dg_.sweptAt = now;
    dg_.flows.sweep(now);
  }
  std::optional<rt::Duration> low;
  for (auto& cs : carriers_) {
    if (cs->minRTT > rt::Duration(0) && (!low || cs->minRTT < *low)) low = cs->minRTT;
  }
  order_->setCap(holdCap(low));
  if (!isZero(bulkDgramSent_) && now - bulkDgramSent_ < 1s) refreshLeftOut(dc);
  fragTick(now);
}

void Session::datagramCarrierGone(carrierState* cs) {
  if (dgramCS_ == cs) dgramCS_ = nullptr;
  if (dgramWoke_ == cs) dgramWoke_ = nullptr;
  fragDropped(cs);
}

}  // namespace vrx::session
