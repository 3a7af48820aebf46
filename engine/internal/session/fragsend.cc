// Cutting datagrams that fit no record of their datagram carrier into
// DATAGRAM_FRAG pieces, one piece per record on that one carrier, and
// joining the pieces that arrive. Pieces are never sent again: a cut whose
// pieces do not all arrive is dropped by the receiver's joiner.
#include <cstring>

#include "engine/internal/session/session.h"

namespace vrx::session {

std::pair<int, bool> piecesFor(int64_t room, int64_t n, uint64_t id) {
  int64_t data = room - wire::VarintLen(id) - wire::VarintLen(static_cast<uint64_t>(std::max<int64_t>(room, 0))) - 3;
  if (data <= 0) return {0, false};
  int64_t count = std::max<int64_t>((n + data - 1) / data, wire::MinFragPieces);
  if (count > wire::MaxFragPieces) return {static_cast<int>(std::min<int64_t>(count, 1 << 20)), false};
  return {static_cast<int>(count), true};
}

std::pair<int, bool> Session::fragCount(const carrierState* cs, int64_t n, uint64_t id) const {
  int64_t room = cs->c->MaxRecord() - fragAckRoom;
  if (cs == ret_) {
    for (auto& o : carriers_)
      if (o.get() != cs && !o->dgram) room -= fragAckForRoom;
  }
  return piecesFor(room, n, id);
}

void Session::cutHead(carrierState* cs, datagram d, dgClass c, rt::TimePoint now) {
  flowEntry* e = dg_.flows.find(d.flow);
  bool numbered = numbers(e, now);
  int64_t size = static_cast<int64_t>(d.frame.size() + (numbered ? seqLen : 0));
  auto [count, ok] = fragCount(cs, size, frag_.nextID);
  if (!ok) {
    freeDatagram(d);
    stats_.FragsTooLarge++;
    return;
  }
  // The number is taken as the datagram leaves its queue, as a whole one's
  // is: a first piece that waits for the carrier's next record would let
  // another carrier number the flow's next datagram before it.
  if (numbered) {
    wire::Buf fb(d.frame.Whole(), d.frame.size());
    if (!wire::NumberInPlace(fb, e->seq)) {
      freeDatagram(d);
      stats_.FragsTooLarge++;
      return;
    }
    d.frame.SetLen(fb.Len());
  }
  stepNumbering(e, numbered);
  fragState& f = cs->frag;
  f.on = true;
  f.frame = std::move(d.frame);
  f.flow = d.flow;
  f.id = frag_.nextID++;
  f.count = count;
  f.next = 0;
  f.cls = c;
  f.deadline = d.deadline;
  f.firstSent = {};
}

bool Session::appendPiece(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now) {
  fragState& f = cs->frag;
  for (;;) {
    if (!f.on || cutExpired(cs, now)) return false;
    int64_t n = static_cast<int64_t>(f.frame.size());
    int64_t lo = n * f.next / f.count;
    int64_t size = n * (f.next + 1) / f.count - lo;
    int64_t need = size + wire::FragHeaderLen(f.id, f.next, size);
    if (room < static_cast<int64_t>(b.Len()) + need) {
      // The piece can never fit a record of this carrier any more (its
      // path shrank): cut again, or give up once pieces went out.
      if (need > cs->c->MaxRecord() - fragAckRoom && recut(cs)) continue;
      return false;
    }
    if (f.next == 0) {
      flowEntry* e = dg_.flows.find(f.flow);
      if (e && e->bulk) noteBulkSent(now);
      f.firstSent = now;
    }
    size_t before = b.Len();
    (void)wire::AppendDatagramFrag(b, f.id, f.next, f.count,
                                   std::span<const uint8_t>(f.frame.data() + lo, static_cast<size_t>(size)));
    r.dgram += static_cast<int64_t>(b.Len() - before);
    r.frag = f.id + 1;
    f.next++;
    if (f.next == f.count) {
      dropCut(cs);
      stats_.FragsSent++;
    }
    return true;
  }
}

bool Session::cutExpired(carrierState* cs, rt::TimePoint now) {
  fragState& f = cs->frag;
  if (f.next == 0 && now > f.deadline) {
    dgClass c = f.cls;
    dropCut(cs);
    if (c == dgBulk) {
      dg_.count.BulkExpired++;
    } else {
      stats_.DatagramsExpired++;
    }
    return true;
  }
  if (f.next > 0 && now - f.firstSent >= fragExpiry) {
    dropCut(cs);
    stats_.FragsIncomplete++;
    return true;
  }
  return false;
}

bool Session::recut(carrierState* cs) {
  fragState& f = cs->frag;
  if (f.next > 0) {
    dropCut(cs);
    stats_.FragsIncomplete++;
    return false;
  }
  auto [count, ok] = fragCount(cs, static_cast<int64_t>(f.frame.size()), f.id);
  if (!ok) {
    dropCut(cs);
    stats_.FragsTooLarge++;
    return false;
  }
  f.count = count;
  return true;
}

void Session::dropCut(carrierState* cs) {
  fragState& f = cs->frag;
  if (!f.on) return;
  budget_->Release(static_cast<int64_t>(f.frame.capacity()));
  bufpool::Put(std::move(f.frame));
  f = fragState{};
}

void Session::dropFlowCut(uint64_t flow) {
  for (auto& cs : carriers_) {
    if (cs->frag.on && cs->frag.flow == flow) {
      dropCut(cs.get());
      stats_.DatagramsFlowClosed++;
    }
  }
}

void Session::fragDropped(carrierState* cs) {
  if (!cs->frag.on) return;
  dropCut(cs);
  stats_.FragsIncomplete++;
}

void Session::fragTick(rt::TimePoint now) {
  if (frag_.joiner.isReady()) {
    frag_.joiner.sweep(now);
    addJoinerDrops();
  }
  for (auto& cs : carriers_) {
    if (cs->frag.on) cutExpired(cs.get(), now);
  }
}

void Session::fragClose() {
  for (auto& cs : carriers_) fragDropped(cs.get());
  if (!frag_.joiner.isReady()) frag_.joiner.ready(budget_);
  frag_.joiner.close();
  addJoinerDrops();
  for (auto& d : dg_.bulk) freeDatagram(d);
  dg_.bulk.clear();
  order_->close();
}

void Session::addJoinerDrops() {
  const fragDrops& now = frag_.joiner.dropped();
  fragDrops& seen = frag_.seen;
  stats_.FragsIncomplete += now.incomplete - seen.incomplete;
  stats_.FragsExpired += now.expired - seen.expired;
  stats_.FragsEvicted += now.evicted - seen.evicted;
  stats_.FragsNoBudget += now.noBudget - seen.noBudget;
  seen = now;
}

Error Session::onFrag(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev) {
  if (!frag_.joiner.isReady()) frag_.joiner.ready(budget_);
  auto joined = frag_.joiner.add(cs->id, f.ID, static_cast<int>(std::min<uint64_t>(f.Index, 255)),
                                 static_cast<int>(std::min<uint64_t>(f.Count, 255)), f.Data, now);
  addJoinerDrops();
  if (!joined) return protocolError("DATAGRAM_FRAG pieces that do not form one datagram");
  if (joined->capacity() == 0) return {};
  // The joined buffer lives until the record's datagrams were handed over.
  ev.joined.push_back(std::move(*joined));
  auto frame = wire::ParseJoined(ev.joined.back().Span(), peerSide_);
  if (!frame) return protocolError("joined DATAGRAM_FRAG pieces that are not one datagram frame");
  stats_.FragsJoined++;
  return applyDatagram(*frame, now, ev);
}

void Session::releaseJoined(events& ev) {
  if (ev.joined.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& b : ev.joined) frag_.joiner.free(std::move(b));
  ev.joined.clear();
}

}  // namespace vrx::session
