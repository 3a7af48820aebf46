// Sending datagrams: the interactive queue that the datagram carrier drains
// into records, and the FLOW_CLOSE frames still to be sent. Datagrams are
// never sent again: one not sent within datagramTTL of queuing is dropped
// and counted.
#include <cstring>

#include "engine/internal/session/looped.h"
#include "engine/internal/session/session.h"

namespace vrx::session {

Result<void> Session::SendDatagram(uint64_t flow, const wire::Addr& addr, std::span<const uint8_t> payload) {
  if (auto v = addr.Validate(); !v) return v.error();
  if (flow > wire::MaxVarint || payload.size() > cfg_.MaxDatagram) return ErrDatagram;
  int64_t n = wire::DatagramLen(flow, addr, static_cast<int64_t>(payload.size()));
  if (n <= 0 || n > maxDatagramFrame) return ErrDatagram;
  // The two spare bytes let the frame be numbered in place later.
  datagram d;
  d.flow = flow;
  d.frame = bufpool::Get(static_cast<size_t>(n) + seqLen);
  {
    wire::Buf b(d.frame.Whole());
    if (auto w = wire::AppendDatagram(b, flow, addr, payload); !w) {
      bufpool::Put(std::move(d.frame));
      return w.error();
    }
    d.frame.SetLen(b.Len());
  }
  bool reserved = budget_->TryReserveKeeping(static_cast<int64_t>(d.frame.capacity()), 0);
  // The writer is woken once the lock is released: the wake may cost a
  // system call, and the woken writer's first step is to take the lock. The
  // list is kept per thread so that a datagram allocates nothing.
  thread_local std::vector<lanePtr> lanes;
  auto queue = [&]() -> Result<void> {
    if (isClosing_) {
      if (reserved) budget_->Release(static_cast<int64_t>(d.frame.capacity()));
      bufpool::Put(std::move(d.frame));
      return closeErr_;
    }
    if (!reserved) {
      bufpool::Put(std::move(d.frame));
      stats_.DatagramsNoBudget++;
      return ErrBudget;
    }
    rt::TimePoint now = clock_.Now();
    pruneDatagrams(now);
    carrierState* dc = datagramCarrier();
    d.deadline = now + datagramTTL;
    int64_t slot = slotOf(now);
    flowEntry* e = dg_.flows.take(flow, slot, now);
    if (!e) {
      dg_.count.Untracked++;
    } else {
      noteQueued(*e, n, slot, dc, now);
    }
    if (!(e && e->bulk) && dgrams_.size() >= maxDatagramQueue) {
      datagram old = dgrams_.pop();
      freeDatagram(old);
      stats_.DatagramsDisplaced++;
      backedUp(now);
    }
    // The backlog may just have turned this very flow bulk: its datagram
    // then follows the ones that moved.
    if (e && e->bulk) {
      queueBulkDatagram(std::move(d), dc);
      return {};
    }
    dgrams_.push(std::move(d));
    if (dc) {
      dgramWoke_ = dc;
      // A writer that is not parked builds again before it waits and finds
      // the datagram then: a wake would only make it build once more for
      // nothing.
      wakeLane(dc);
    }
    return {};
  };
  Result<void> queued;
  {
    std::lock_guard lock(mu_);
    wakesAfter wakes(deferredWakes_, lanes);
    queued = queue();
  }
  for (auto& l : lanes) l->wake.Notify();
  lanes.clear();
  return queued;
}

boost::asio::any_io_executor Session::loopOf(const carrierState* cs) {
  auto* l = cs ? dynamic_cast<Looped*>(cs->c.get()) : nullptr;
  return l ? l->Executor() : boost::asio::any_io_executor();
}

boost::asio::any_io_executor Session::DatagramLoop() {
  std::lock_guard lock(mu_);
  return loopOf(datagramCarrier());
}

boost::asio::any_io_executor Session::streamLoop(const Stream& st) {
  std::lock_guard lock(mu_);
  return loopOf(st.carrier_);
}

void Session::CloseFlow(uint64_t flow) {
  if (flow > wire::MaxVarint) return;
  std::lock_guard lock(mu_);
  if (isClosing_) return;
  dropFlowDatagrams(flow);
  flowClosedAt(flow, clock_.Now());
  queueFlowClose(flow);
}

void Session::queueFlowClose(uint64_t flow) {
  if (flowCloses_.size() >= maxFlowCloses) {
    flowCloses_.pop();
    stats_.FlowClosesDropped++;
  }
  flowCloses_.push(flow);
  if (ret_) {
    ret_->wake.Notify();
  } else {
    for (auto& cs : carriers_) cs->wake.Notify();
  }
}

void Session::freeDatagram(datagram& d) {
  budget_->Release(static_cast<int64_t>(d.frame.capacity()));
  bufpool::Put(std::move(d.frame));
}

// An interactive datagram is dropped when it waited too long for its
// carrier, not for this process: once the datagram carrier's writer was due
// to build again (woken, or its timer due) it takes what is queued then,
// however late a loaded machine lets it run. Measured to the moment it
// runs, the wait counted the machine's delay in running the writer, and the
// writer dropped datagrams it could send that very moment.
rt::TimePoint Session::writerDue(const carrierState* cs, rt::TimePoint now) {
  if (!cs || !cs->parked) return now;
  return std::min({now, cs->parkedUntil, cs->wokenAt});
}

void Session::pruneDatagrams(rt::TimePoint now) {
  bool any = false;
  const rt::TimePoint due = writerDue(currentDatagramCarrier(), now);
  while (!dgrams_.empty() && dgrams_.front().deadline < due) {
    datagram d = dgrams_.pop();
    freeDatagram(d);
    stats_.DatagramsExpired++;
    any = true;
  }
  if (any) backedUp(now);
  pruneBulk(now);
}

datagram Session::popQueued(dgClass c, rt::TimePoint now) {
  if (c == dgBulk) return dg_.bulk.pop();
  datagram d = dgrams_.pop();
  // A datagram that waited backupAfter or more is the third sign of a
  // backed-up queue, beside displacement and expiry.
  if (now - d.deadline >= backupAfter - datagramTTL) backedUp(now);
  return d;
}

void Session::dropFlowDatagrams(uint64_t flow) {
  auto drop = [&](datagram& d) {
    if (d.flow != flow) return true;
    freeDatagram(d);
    stats_.DatagramsFlowClosed++;
    return false;
  };
  dgrams_.filter(drop);
  dg_.bulk.filter(drop);
  dropFlowCut(flow);
}

void Session::freeDatagrams() {
  for (auto& d : dgrams_) freeDatagram(d);
  dgrams_.clear();
}

queueStop Session::appendQueued(dgClass c, wire::Buf& b, int64_t room, int64_t whole, bool cuts, sentRecord& r,
                                rt::TimePoint now) {
  fifo<datagram>& q = c == dgBulk ? dg_.bulk : dgrams_;
  while (static_cast<int64_t>(b.Len()) <= room) {
    if (q.empty()) return queueOpen;
    datagram& head = q.front();
    flowEntry* e = dg_.flows.find(head.flow);
    bool numbered = numbers(e, now);
    int64_t need = static_cast<int64_t>(head.frame.size() + (numbered ? seqLen : 0));
    int64_t len = static_cast<int64_t>(b.Len());
    if (room < need + len) {
      if (cuts && whole < need + 2) return queueCut;
      if (len > 2) return queueFull;
      // Not even an otherwise empty record of this carrier takes it: it
      // waits for another carrier or its deadline.
      if (whole < need + 2) return queueFlush;
    }
    datagram d = popQueued(c, now);
    packDatagram(b, d, e, numbered, now);
    r.dgrams++;
    freeDatagram(d);
  }
  return queueFull;
}

bool Session::addDatagrams(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                           rt::TimePoint now) {
  pruneDatagrams(now);
  if (!dgrams_.empty()) cs->interactiveAt = now;
  if (cs->frag.on) return false;
  return packQueue(cs, dgInteractive, b, room, whole, r, now) == queueFlush;
}

queueStop Session::packQueue(carrierState* cs, dgClass c, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                             rt::TimePoint now) {
  size_t before = b.Len();
  queueStop stop = appendQueued(c, b, room, whole, cs->dgram, r, now);
  r.dgram += static_cast<int64_t>(b.Len() - before);
  if (stop == queueCut) {
    cutHead(cs, popQueued(c, now), c, now);
    appendPiece(cs, b, room, r, now);
  }
  return stop;
}

bool Session::addDatagramContent(carrierState* cs, wire::Buf& b, int64_t room, int64_t whole, sentRecord& r,
                                 rt::TimePoint now) {
  if (cs->frag.on) appendPiece(cs, b, room, r, now);
  carrierState* dc = datagramCarrier();
  bool flush = false;
  if (!dgrams_.empty()) {
    if (cs == dc) {
      flush = addDatagrams(cs, b, room, whole, r, now);
    } else if (dc && dc != dgramWoke_) {
      // The datagram carrier changed: its writer may not know of the queue.
      dgramWoke_ = dc;
      dc->wake.Notify();
    }
  }
  return flush;
}

bool Session::datagramsWaiting(carrierState* cs) const {
  if (cs->frag.on) return true;
  const carrierState* dc = currentDatagramCarrier();
  if (!dgrams_.empty() && cs == dc) return true;
  return !dg_.bulk.empty() && takesBulkDatagrams(cs, dc);
}

void Session::addFlowCloses(wire::Buf& b, int64_t room, sentRecord& r) {
  while (!flowCloses_.empty()) {
    uint64_t flow = flowCloses_.front();
    size_t need = 1 + static_cast<size_t>(wire::VarintLen(flow));
    if (static_cast<int64_t>(b.Len() + need) > room) return;
    (void)wire::AppendFlowClose(b, flow);
    flowCloses_.pop();
    sentItem it;
    it.kind = wire::FrameFlowClose;
    it.id = flow;
    r.items.push_back(std::move(it));
  }
}

Error Session::applyDatagram(const wire::Frame& f, rt::TimePoint now, events& ev) {
  if (f.Data.size() > cfg_.MaxDatagram || !f.Addr.Validate()) {
    stats_.DatagramsInvalid++;
    return {};
  }
  bool numbered = f.Type == wire::FrameDatagramSeq;
  if (numbered) {
    dg_.seqRecv = now;
    // Numbered datagrams of a flow the peer just closed are stragglers of
    // the run that ended.
    if (closedFlows_.holds(f.ID, now)) {
      dg_.count.Stragglers++;
      return {};
    }
  }
  ev.datagrams.push_back(incoming{f.ID, f.Addr, f.Data, f.Seq, numbered});
  return {};
}

void Session::addDatagramStats(session::Stats& s) const {
  s.Datagrams = dg_.count;
  s.Datagrams.BulkNow = static_cast<uint64_t>(dg_.flows.bulkNow);
  orderCounts oc = order_->counts();
  s.Datagrams.Unordered = oc.Unordered;
  s.Datagrams.Late = oc.Late;
  s.Datagrams.Jumps = oc.Jumps;
  s.Datagrams.GivenUp = oc.GivenUp;
  s.Datagrams.HeldDropped = oc.HeldDropped;
  s.Datagrams.Unreserved = oc.Unreserved;
  s.Datagrams.Overflow = oc.Overflow;
}

}  // namespace vrx::session
