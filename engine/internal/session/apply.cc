// Record applying: every frame of a received record is applied under the
// session lock; its stream data is stored and the handlers run after that
// is released.
#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

bool Session::contain(std::string_view name, const std::function<void()>& fn) {
  if (call_) return call_(name, fn);
  try {
    fn();
    return false;
  } catch (const std::exception& e) {
    log_->Error("crash", "name", name, "err", e.what());
    return true;
  } catch (...) {
    log_->Error("crash", "name", name);
    return true;
  }
}

void Session::handleRecord(carrierState* cs, uint64_t num, std::span<const uint8_t> pt, bufpool::Buffer* record) {
  events& ev = cs->ev;
  ev.clear();
  Error err = applyRecord(cs, num, pt, ev);
  for (auto& l : ev.wakes) l->wake.Notify();
  putFreed(ev);
  for (auto& d : ev.dropped) d->c->Close();
  ev.dropped.clear();
  if (err && errs::As<CloseError>(err)) {
    const CloseError* ce = errs::As<CloseError>(err);
    releaseJoined(ev);
    shutdown(err, !ce->Remote);
    ev.clear();
    return;
  }
  // The datagrams handed to the handlers below point into the record.
  land(ev, ev.datagrams.empty() ? record : nullptr);
  dispatch(ev);
  releaseJoined(ev);
  ev.clear();
  if (err) carrierFailed(cs, err);
}

Error Session::applyRecord(carrierState* cs, uint64_t num, std::span<const uint8_t> pt, events& ev) {
  std::lock_guard lock(mu_);
  // Woken once the lock is released: a wake may cost a system call.
  wakesAfter wakes(deferredWakes_, ev.wakes);
  collectAfter<bufpool::Buffer> freed(freedChunks_, ev.freed);
  if (isClosing_ || cs->dead) return {};
  rt::TimePoint now = clock_.Now();
  // A datagram carrier may deliver a record twice: the copy is dropped
  // unapplied and uncounted, or replayed copies would keep a lane whose
  // peer went silent looking alive.
  if (cs->udp && !cs->udp->core.receive(num, now)) return {};
  cs->recvCount++;
  cs->recvAt = now;
  bool eliciting = false, ping = false;
  while (!pt.empty()) {
    auto d = wire::ParseFrame(pt, peerSide_);
    if (!d) return protocolError("unparseable record");
    pt = pt.subspan(d->Len);
    if (wire::AckEliciting(d->Value.Type)) eliciting = true;
    if (d->Value.Type == wire::FramePing) ping = true;
    if (Error e = apply(cs, d->Value, now, ev)) return e;
  }
  if (cs->udp) cs->udp->core.applied(num, eliciting, ping, now);
  if (!cs->dgram && eliciting) {
    if (cs->unacked++ == 0) {
      // After records that came in a run, more are likely to follow: the
      // acknowledgement is due after the span at once, which spares the
      // writer the wake that bringing it forward at the second would cost.
      cs->ackFrom = now;
      cs->ackDue = now + (cs->ackRun ? ackSpan : ackDelay);
      cs->ackRun = false;
    } else {
      cs->ackDue = std::min(cs->ackDue, cs->ackFrom + ackSpan);
      if (now - cs->ackFrom < ackSpan) cs->ackRun = true;
    }
    if (cs->unacked >= (cs->recvCount <= ackEarlyRecords ? 2 : ackEveryMost)) cs->ackNow = true;
    // A record that starts the acknowledgement delay wakes the acknowledging
    // writer only when its timer would fire after the delay: the wake would
    // find nothing to send but that timer to set.
    carrierState* a = acker(cs);
    if (cs->ackNow || a->parkedUntil > cs->ackDue) wakeLane(a);
    if (cs->pingAck) wakeLane(cs);
  }
  return {};
}

Error Session::apply(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev) {
  switch (f.Type) {
    case wire::FramePadding:
      return {};
    case wire::FramePing:
      if (!cs->dgram) cs->pingAck = true;
      return {};
    case wire::FrameAck:
      if (cs->dgram) return protocolError("ACK on a datagram carrier");
      return onAck(cs, f.Largest, f.Delay, now);
    case wire::FrameOpen:
      return onOpen(cs, f, ev);
    case wire::FrameEstablished: {
      auto it = streams_.find(f.ID);
      if (it != streams_.end()) {
        Stream& st = *it->second;
        std::lock_guard lock(st.mu_);
        st.established_ = true;
        if (!st.estClosed_) {
          st.estClosed_ = true;
          st.est_.Close();
        }
      }
      return {};
    }
    case wire::FrameStream:
    case wire::FrameStreamFin:
      return onStream(f, now, ev);
    case wire::FrameReset:
      return onReset(f);
    case wire::FrameMaxStreamData:
      return onMaxStreamData(f);
    case wire::FrameMaxData:
      peerHome(cs, true);
      if (f.Max > peerMaxData_) {
        peerMaxData_ = f.Max;
        needBlocked_ = false;
        requeueCreditHeld();
      }
      return {};
    case wire::FrameStreamBlocked:
      return onStreamBlocked(f);
    case wire::FrameDataBlocked:
      needMaxData_ = true;
      wakeControl();
      return {};
    case wire::FrameDatagram:
    case wire::FrameDatagramSeq:
      if (f.Type == wire::FrameDatagramSeq) {
        // Numbered datagrams keep queues of their own filled: no RTT drain
        // could measure a floor meanwhile, so minimum RTTs do not age.
        seqRecv_ = now;
        if (!frozen_) {
          frozen_ = true;
          for (auto& l : carriers_)
            if (l->minRTT > rt::Duration(0)) l->minRTTAt = now;
        }
      }
      return applyDatagram(f, now, ev);
    case wire::FrameFlowClose:
      closedFlows_.note(f.ID, now);
      flowClosedAt(f.ID, now);
      ev.flowClosed.push_back(f.ID);
      return {};
    case wire::FrameNodeStatus:
      ev.status = {f.Load, f.Streams, f.Flags, f.RateDatagram, f.RateStream};
      ev.hasStatus = true;
      return {};
    case wire::FrameDrain:
      peerDrained(cs, now);
      return {};
    case wire::FrameGoaway:
      goawayRecv_ = true;
      ev.goaway = f.Code;
      ev.hasGoaway = true;
      return {};
    case wire::FrameClose:
      return closeErr(f.Code, std::string(f.Data.begin(), f.Data.end()), true);
    case wire::FrameAckFor:
      return onAckFor(cs, f, now, ev);
    case wire::FrameAckRanges:
      if (!cs->dgram) return protocolError("ACK_RANGES on a stream carrier");
      return udpAcks(cs, f, now);
    case wire::FrameDatagramFrag:
      if (!cs->dgram) return protocolError("DATAGRAM_FRAG on a stream carrier");
      return onFrag(cs, f, now, ev);
  }
  return {};
}

Error Session::onAckFor(carrierState* cs, const wire::Frame& f, rt::TimePoint now, events& ev) {
  carrierState* target = laneByNumber(f.Carrier);
  if (target && target->dgram) return protocolError("ACK_FOR naming a datagram carrier");
  peerHome(cs, false);
  if (!target) return {};
  if (target == cs) return onAck(cs, f.Largest, f.Delay, now);
  if (Error e = onAck(target, f.Largest, f.Delay, now)) {
    lanePtr keep = sharedLane(target);
    if (dropLocked(target, e)) ev.dropped.push_back(keep);
  }
  return {};
}

void Session::dispatch(events& ev) {
  const Handlers& h = cfg_.Handlers;
  for (auto& st : ev.opened) {
    if (st->aborted_.IsClosed()) continue;
    bool crashed = true;
    if (h.StreamOpened) crashed = contain("stream opened handler", [&] { h.StreamOpened(st); });
    if (crashed) resetStream(st, wire::CodeInternal);
  }
  if (!ev.datagrams.empty() || !ev.flowClosed.empty()) {
    rt::TimePoint now = clock_.Now();
    if (h.Datagram) {
      for (auto& d : ev.datagrams) order_->receiveDatagram(d, now);
    }
    for (uint64_t f : ev.flowClosed) order_->receiveFlowClose(f, now);
  }
  if (ev.hasStatus && h.NodeStatus) {
    auto s = ev.status;
    contain("node status handler", [&] { h.NodeStatus(s[0], s[1], s[2], s[3], s[4]); });
  }
  if (ev.hasGoaway && h.Goaway) {
    auto code = ev.goaway;
    contain("goaway handler", [&] { h.Goaway(code); });
  }
}

}  // namespace vrx::session
