// Record building: what goes into the next record of a carrier, in a fixed
// order and within a fixed room, written straight into the record buffer
// that the carrier then seals in place.
#include <algorithm>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

namespace {

using namespace std::chrono_literals;

rt::Duration foldWait(rt::Duration a, rt::Duration b) {
  if (a <= 0s) return b > 0s ? b : 0s;
  if (b <= 0s) return a;
  return std::min(a, b);
}

uint64_t ackDelayMicros(const carrierState* c, rt::TimePoint now) {
  if (c->recvAt >= now) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now - c->recvAt).count());
}

}  // namespace

built Session::nextRecord(carrierState* cs, std::span<uint8_t> buf, recordData* data) {
  built b;
  {
    std::lock_guard lock(mu_);
    struct lendTo {
      recordData*& to;
      ~lendTo() { to = nullptr; }
    } lend{lending_ = data};
    rt::TimePoint now = clock_.Now();
    b = build(cs, buf, now);
    cs->parked = b.n == 0;
    cs->parkedUntil = b.wait > rt::Duration(0) ? now + b.wait : rt::TimePoint::max();
    cs->wokenAt = rt::TimePoint::max();
  }
  // Woken after the release: a wake may cost a system call.
  for (auto& st : cs->writers) st->writable_.Notify();
  cs->writers.clear();
  return b;
}

void Session::returnLoans(recordData& data) {
  for (auto& [st, off] : data.loans) {
    size_t freed;
    {
      std::lock_guard lock(st->mu_);
      freed = st->snd_.giveBack(off);
    }
    if (freed > 0) budget_->Release(static_cast<int64_t>(freed * chunkSize));
  }
  data.loans.clear();
  data.pieces.clear();
}

void Session::ackPlan::consider(const carrierState* c, rt::TimePoint now, bool clocked) {
  if (c->ackNow || now >= c->ackDue || clocked) {
    due = true;
    return;
  }
  rt::Duration left = std::max(rt::Duration(c->ackDue - now), rt::Duration(1us));
  if (wait <= 0s || left < wait) wait = left;
}

Session::ackPlan Session::planAcks(carrierState* cs, rt::TimePoint now) {
  ackPlan p;
  const bool clocked = cs->ackClock != rt::TimePoint{} && now >= cs->ackClock;
  // A datagram carrier acknowledges its own records with ACK_RANGES, but as
  // the return carrier it carries the stream carriers' ACK_FOR all the same.
  if (!cs->dgram && cs->recvCount > 0 && (cs->pingAck || cs->reack)) {
    p.own = true;
    p.due = true;
  }
  if (!cs->dgram && cs->unacked > 0 && acker(cs) == cs) {
    p.own = true;
    p.consider(cs, now, clocked);
  }
  if (ret_ == cs) {
    for (auto& o : carriers_) {
      if (o.get() == cs || o->dgram || o->unacked == 0 || o->pingAck) continue;
      p.fors++;
      p.consider(o.get(), now, clocked);
    }
  }
  if (cs->ackClock != rt::TimePoint{}) {
    if (!clocked) {
      rt::Duration left = cs->ackClock - now;
      if (p.wait <= 0s || left < p.wait) p.wait = left;
    } else if (!p.own && p.fors == 0) {
      // The run is over: the next record sets a timer of its own again.
      cs->ackClock = {};
    }
  }
  return p;
}

void Session::appendOwnAck(carrierState* cs, wire::Buf& b, rt::TimePoint now) {
  (void)wire::AppendAck(b, cs->recvCount - 1, ackDelayMicros(cs, now));
  cs->unacked = 0;
  cs->ackNow = false;
  cs->ackDue = {};
  cs->pingAck = false;
  cs->reack = false;
}

void Session::appendAcks(carrierState* cs, wire::Buf& b, const ackPlan& plan, rt::TimePoint now) {
  if (plan.own && cs->recvCount > 0) appendOwnAck(cs, b, now);
  if (plan.fors <= 0) return;
  // Whether this acknowledges records that came in a run, and more are
  // likely to follow: the writer's clock then runs on (see ackClock).
  bool run = false;
  for (auto& o : carriers_) {
    if (o.get() == cs || o->dgram || o->unacked == 0 || o->pingAck) continue;
    (void)wire::AppendAckFor(b, o->id, o->recvCount - 1, ackDelayMicros(o.get(), now));
    run = run || o->ackRun;
    o->unacked = 0;
    o->ackNow = false;
    o->ackDue = {};
  }
  cs->ackClock = run ? now + ackSpan : rt::TimePoint{};
}

bool Session::hasMore(carrierState* cs) {
  if (!cs->ready.empty()) return true;
  if (datagramsWaiting(cs)) return true;
  // The bulk datagrams' turn in the rotation is asked for above.
  if (bulk_.size() > (dg_.turnQueued ? 1u : 0u) && stripes(cs, stripes())) return true;
  if (!flowCloses_.empty() && controlCarrier(cs)) return true;
  return controlCarrier(cs) && !orphans_.empty();
}

void Session::track(carrierState* cs, std::unique_ptr<sentRecord> r, uint64_t num, int64_t size,
                    rt::TimePoint now) {
  r->num = num;
  r->size = size;
  r->sent = now;
  r->resent = false;
  bool empty = cs->outstanding.empty();
  if (empty) {
    cs->loadedAt = cs->firstSentAt = cs->deliveredAt = now;
    if (cs->stallAt == rt::TimePoint{}) cs->stallAt = now;
  }
  r->delivered = cs->delivered;
  r->deliveredAt = cs->deliveredAt;
  r->firstSentAt = cs->firstSentAt;
  r->appLimited = cs->appLimitedUntil != 0;
  r->trial = cs->trial;
  r->firstFlight = !cs->rateValid;
  r->clean = empty;
  r->drainGen = drainGenFor(cs);
  cs->inFlight += size;
  cs->dgramInFlight += r->dgram;
  cs->bulkInFlight += r->bulk;
  cs->outstanding.push_back(std::move(r));
  if (cs->inFlight > 2 * recordLimit(cs) + 36) cs->busyAt = now;
}

Session::contentOut Session::addContent(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r,
                                        rt::TimePoint now) {
  contentOut out;
  int64_t limit = inflightLimit(cs);
  auto [held, holdLimit] = hold(cs);
  bool under = cs->inFlight < limit;
  bool content = under && held < holdLimit;
  // Datagrams are bounded by their own budgets and queues, not by a stream
  // carrier's rate: an interactive datagram must not wait for the
  // acknowledgement of the bulk ones before it. A datagram carrier's
  // congestion model bounds everything it sends.
  bool datagrams = cs->udp ? under : cs->inFlight < maxInFlight;
  if (!content && !datagrams) {
    if (hasMore(cs)) cs->busyAt = now;
    return out;
  }
  bool all = true;
  if (content) {
    rt::TimePoint heldOpen{};
    all = addOpensAndResets(cs, b, room, r, now, heldOpen);
    if (heldOpen != rt::TimePoint{}) out.wait = std::max(rt::Duration(heldOpen - now), rt::Duration(1us));
    if (all) {
      out.beat = addControl(cs, b, room, r, now);
      if (controlCarrier(cs)) addFlowCloses(b, room, r);
    }
  }
  if (!all) return out;
  if (datagrams) {
    int64_t before = r.dgram;
    out.flush = addDatagramContent(cs, b, room, wholeRoom(cs, room), r, now);
    out.interactive = r.dgram > before;
  }
  bool refused = false, lagged = false;
  if (content) {
    auto [open, bulkWait] = bulkOpen(cs, limit, now);
    if (!open && !bulk_.empty()) {
      refused = true;
      lagged = !cs->rescued;
      out.wait = foldWait(out.wait, bulkWait);
    }
    addStreamData(cs, b, room, open, r, now);
  }
  bool more = hasMore(cs);
  int64_t len = static_cast<int64_t>(b.Len());
  if (more && (len + cs->inFlight + 16 >= limit || held + len + 16 >= holdLimit || refused)) cs->busyAt = now;
  // Left out of the striping for a while, a carrier's samples show what it
  // was given, not what its path carries: as one with nothing to send. So
  // do they while flow control holds the bulk streams: every carrier's
  // queue runs dry meanwhile, and a record still out across the hold (one
  // whose acknowledgement the peer delays) measures the hold, not the path.
  if ((!more || lagged) && room - len > 17) {
    uint64_t sum = static_cast<uint64_t>(len + cs->inFlight) + cs->delivered;
    cs->appLimitedUntil = sum == 0 ? 1 : sum;
  }
  return out;
}

built Session::build(carrierState* cs, std::span<uint8_t> buf, rt::TimePoint now) {
  if (cs->dead) return {.done = true};
  if (isClosing_) {
    if (cs->closeSent) return {.done = true};
    cs->closeSent = true;
    wire::Buf b(buf, 2);
    const CloseError* ce = errs::As<CloseError>(closeErr_);
    wire::ErrorCode code = ce ? ce->Code : wire::CodeInternal;
    (void)wire::AppendClose(b, code, ce ? std::string_view(ce->Reason) : std::string_view());
    std::unique_ptr<sentRecord> r = takeSpare(cs);
    padRecord(cs, b, padOther, *r, recordLimit(cs) + 2);
    recycle(cs, std::move(r));
    return {.n = b.Len(), .num = cs->takeNum(), .done = true, .close = true};
  }
  if (cs->retire) {
    wire::Buf b(buf, 2);
    if (cs->udp) {
      // The last word on a retiring datagram carrier: what arrived on it.
      congestion::udpCore& core = cs->udp->core;
      if (!core.acks.any()) return {.done = true};
      core.appendAckRanges(b, cs->c->MaxRecord() + 2, now);
      if (b.Len() == 2) return {.done = true};
      uint64_t num = cs->takeNum();
      core.stamp(num, static_cast<int64_t>(b.Len()) + 16, now);
      return {.n = b.Len(), .num = num, .done = true};
    }
    if (cs->recvCount == 0) return {.done = true};
    appendOwnAck(cs, b, now);
    uint64_t num = cs->takeNum();
    cs->sentLog[num % sentLogSize] = {num, now, static_cast<int64_t>(b.Len()) + 16};
    return {.n = b.Len(), .num = num, .done = true};
  }
  rt::Duration wait{0};
  if (cs->udp) {
    built probe = udpBefore(cs, buf, now, wait);
    if (probe.n > 0) return probe;
  }
  ackPlan acks = planAcks(cs, now);
  int64_t reserve = acks.size();
  int64_t rangesReserve = 0;
  if (cs->udp) {
    congestion::ackPlan p = cs->udp->core.ackPlanFor(bestSRTT(), now);
    acks.due = acks.due || p.due;
    acks.wait = foldWait(acks.wait, p.wait);
    rangesReserve = p.reserve;
    reserve += p.reserve;
  }
  wait = foldWait(wait, acks.wait);
  bool due = acks.due;
  int64_t limit = recordLimit(cs);
  int64_t room = limit - reserve + 2;

  std::unique_ptr<sentRecord> r = takeSpare(cs);
  wire::Buf b(buf, 2);
  int beat = 0;
  if (cs->pingWanted) {
    wire::AppendPing(b);
    cs->pingWanted = false;
    cs->lastPingAt = now;
    beat = 1;
  }
  if (cs->drainWanted) {
    wire::AppendDrain(b);
    cs->drainWanted = false;
    r->drain = true;
  }
  contentOut content;
  // The pacer holds content back, never acknowledgements, PINGs or DRAINs.
  bool paced = true;
  if (cs->udp) {
    congestion::readiness g = cs->udp->core.gate(now);
    if (!g.ok) {
      paced = false;
      wait = foldWait(wait, g.wait);
    }
  }
  if (paced && contentAllowed(cs)) {
    content = addContent(cs, b, room, *r, now);
    wait = foldWait(wait, content.wait);
    beat += content.beat;
  }
  int64_t contentLen = static_cast<int64_t>(b.Len());
  if (contentLen > 2 || due || content.flush) {
    appendAcks(cs, b, acks, now);
    if (cs->udp && rangesReserve > 0) cs->udp->core.appendAckRanges(b, limit + 2, now);
    if (b.Len() == 2) {
      recycle(cs, std::move(r));
      return {.wait = wait};
    }
    uint64_t num = cs->takeNum();
    cs->lastSendAt = now;
    cs->idleAfter = idleGap(cs);
    if (contentLen > 2 || cs->dgram) {
      padShape shape = padOther;
      bool carriesStream = std::any_of(r->items.begin(), r->items.end(), [](const sentItem& it) {
        return it.kind == wire::FrameStream || it.kind == wire::FrameStreamFin;
      });
      if (contentLen == 2) {
        shape = padAckOnly;
      } else if (contentLen - 2 == beat) {
        shape = padHeartbeat;
      } else if (content.content || r->dgram > 0 || carriesStream) {
        shape = padContent;
      }
      padRecord(cs, b, shape, *r, limit + 2);
    }
    int64_t size = static_cast<int64_t>(b.Len()) + 16;
    if (contentLen == 2) {
      if (cs->udp) {
        cs->udp->core.stamp(num, size, now);
      } else {
        cs->sentLog[num % sentLogSize] = {num, now, size};
      }
      recycle(cs, std::move(r));
      return {.n = b.Len(), .num = num};
    }
    r->eliciting = true;
    if (cs->udp) {
      udpTrack(cs, std::move(r), num, size, now);
    } else {
      track(cs, std::move(r), num, size, now);
    }
    return {.n = b.Len(), .num = num, .interactive = content.interactive};
  }
  recycle(cs, std::move(r));
  return {.wait = wait};
}

}  // namespace vrx::session
