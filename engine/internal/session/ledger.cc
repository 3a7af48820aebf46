// A lane's ledger: records in flight until acknowledged, and what dropping
// a lane hands back to the streams.
#include <algorithm>

#include "engine/internal/session/session.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

void Session::recycle(carrierState* cs, std::unique_ptr<sentRecord> r) {
  r->recycle();
  cs->spare.push_back(std::move(r));
}

std::unique_ptr<sentRecord> Session::takeSpare(carrierState* cs) {
  if (cs->spare.empty()) return std::make_unique<sentRecord>();
  auto r = std::move(cs->spare.back());
  cs->spare.pop_back();
  return r;
}

void Session::carrierFailed(carrierState* cs, const Error& cause) {
  if (dropCarrier(cs, cause)) cs->c->Close();
}

bool Session::dropCarrier(carrierState* cs, const Error& cause) {
  std::lock_guard lock(mu_);
  return dropLocked(cs, cause);
}

bool Session::dropLocked(carrierState* cs, const Error& cause) {
  if (cs->dead) return false;
  cs->dead = true;
  cs->done.Close();
  lanePtr keep;
  for (auto it = carriers_.begin(); it != carriers_.end(); ++it) {
    if (it->get() == cs) {
      keep = *it;
      carriers_.erase(it);
      break;
    }
  }
  auto outstanding = std::move(cs->outstanding);
  cs->outstanding.clear();
  cs->inFlight = cs->dgramInFlight = cs->bulkInFlight = 0;
  auto ready = std::move(cs->ready);
  cs->ready.clear();
  for (auto& st : ready) st->queued_ = false;
  cs->turn.st.reset();
  if (peerRet_ == cs) peerRet_ = nullptr;
  if (dgramCS_ == cs) dgramCS_ = nullptr;
  if (ret_ == cs) ret_ = nullptr;
  datagramCarrierGone(cs);
  if (isClosing_) {
    // Nothing moves elsewhere while closing, but no stream may keep a home
    // whose lane is about to be freed: a late Establish or Write would
    // queue onto it.
    for (auto& [id, st] : streams_) {
      if (st->carrier_ == cs) {
        st->carrier_ = nullptr;
        st->queued_ = false;
        cs->pinned--;
      }
    }
    return true;
  }
  log_->Debug("carrier lost", "carrier", cs->id, "cause", cause);
  for (auto& [id, st] : streams_) {
    if (st->carrier_ == cs) {
      st->carrier_ = nullptr;
      st->queued_ = false;
      cs->pinned--;
      pin(st);
    }
  }
  // A datagram carrier's core knows which of its records were resolved.
  if (cs->udp) {
    cs->udp->core.dropAll();
    outstanding.clear();
  }
  uint64_t lostCut = 0;
  for (auto& r : outstanding) {
    stats_.DatagramsLost += static_cast<uint64_t>(r->dgrams);
    // The pieces of one cut leave in consecutive records; the datagram is
    // lost once.
    if (r->frag != 0 && r->frag != lostCut) {
      stats_.DatagramsLost++;
      lostCut = r->frag;
    }
    if (!r->resent && !r->probe) {
      for (auto& it : r->items) itemLost(it);
    }
    r->recycle();
  }
  if (carriers_.empty()) noCarrierAt_ = clock_.Now();
  rebalance();
  wakeAll();
  return true;
}

Error Session::onAck(carrierState* cs, uint64_t largest, uint64_t delay, rt::TimePoint now) {
  if (largest >= cs->nextNum) return errBadAck;
  cs->heardAt = now;
  if (cs->acked && largest <= cs->largestAcked) return {};
  std::unique_ptr<sentRecord> newest;
  uint64_t before = cs->delivered;
  while (!cs->outstanding.empty() && cs->outstanding.front()->num <= largest) {
    auto r = std::move(cs->outstanding.front());
    cs->outstanding.pop_front();
    cs->inFlight -= r->size;
    cs->dgramInFlight -= r->dgram;
    cs->bulkInFlight -= r->bulk;
    cs->delivered += static_cast<uint64_t>(r->size);
    cs->deliveredAt = now;
    cs->lastAckedSent = std::max(cs->lastAckedSent, r->sent);
    for (auto& it : r->items) itemAcked(it);
    if (newest) recycle(cs, std::move(newest));
    newest = std::move(r);
  }
  if (newest) {
    noteDelivered(cs, cs->delivered - before, now);
    rt::Duration rtt{0};
    bool sample = false;
    if (newest->num == largest) {
      rtt = now - newest->sent;
      sample = true;
    } else {
      const sentStamp& s = cs->sentLog[largest % sentLogSize];
      if (s.num == largest && s.at != rt::TimePoint{}) {
        rtt = now - s.at;
        sample = true;
      }
    }
    if (sample) {
      // A delay longer than the round trip itself is a peer's mistake and
      // must not wrap the arithmetic; the sample is then taken whole.
      auto rttMicros = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(rtt).count());
      rt::Duration delayed = std::chrono::microseconds(std::min(delay, rttMicros));
      sampleRTT(cs, rtt, delayed, *newest, now);
      noteRTT(rtt, now);
    }
    sampleRate(cs, *newest, now);
    noteAckBurst(cs, cs->delivered - before, now);
    recycle(cs, std::move(newest));
  }
  cs->largestAcked = largest;
  cs->acked = true;
  cs->lastAckAt = now;
  cs->stallAt = cs->outstanding.empty() ? rt::TimePoint{} : now;
  if (cs->appLimitedUntil != 0 && cs->appLimitedUntil < cs->delivered) cs->appLimitedUntil = 0;
  cs->probing = false;
  progressed(cs, largest);
  noteFloor(now);
  wakeLane(cs);
  return {};
}

void Session::itemAcked(sentItem& it) {
  Stream* st = it.stream.get();
  switch (it.kind) {
    case wire::FrameOpen:
      st->openAcked_ = true;
      st->openSentOn_ = 0;
      break;
    case wire::FrameEstablished:
      st->estAcked_ = true;
      break;
    case wire::FrameStream:
    case wire::FrameStreamFin: {
      // An acknowledgement frees about a record's worth of chunks; under
      // the lock they are only moved aside (into freedChunks_ when a record
      // is being applied), and put back with their budget once the lock is
      // released: the pool's shared list and the budget take locks of
      // their own, which the carriers' writers would wait out.
      std::vector<bufpool::Buffer>* out = freedChunks_;
      size_t freed;
      {
        std::lock_guard lock(st->mu_);
        freed = st->snd_.ack(it.off, it.off + static_cast<uint64_t>(it.n), out);
        if (it.fin) st->finAcked_ = true;
      }
      if (!out) budget_->Release(static_cast<int64_t>(freed * chunkSize));
      if (!gapHeld_.empty()) requeueGapHeld();
      maybeForget(it.stream);
      break;
    }
    case wire::FrameReset:
      if (st && !st->gone_) {
        st->resetAcked_ = true;
        maybeForget(it.stream);
      } else {
        closedDelivered(it.id);
      }
      break;
    default:
      break;
  }
}

void Session::putFreed(events& ev) {
  if (ev.freed.empty()) return;
  size_t n = ev.freed.size();
  for (auto& c : ev.freed) bufpool::Put(std::move(c));
  ev.freed.clear();
  budget_->Release(static_cast<int64_t>(n * chunkSize));
}

void Session::itemLost(sentItem& it) {
  Stream* st = it.stream.get();
  switch (it.kind) {
    case wire::FrameOpen:
      if (st->gone_ || st->openAcked_ || st->resetQueued_) break;
      st->needOpen_ = true;
      st->openSentOn_ = 0;
      enqueue(it.stream);
      break;
    case wire::FrameEstablished:
      if (st->gone_ || st->estAcked_ || st->resetQueued_) break;
      st->needEst_ = true;
      enqueue(it.stream);
      break;
    case wire::FrameStream:
    case wire::FrameStreamFin:
      if (it.rescued || st->gone_ || st->resetQueued_) break;
      {
        std::lock_guard lock(st->mu_);
        st->snd_.markLost(it.off, it.off + static_cast<uint64_t>(it.n));
        if (it.fin && !st->finAcked_) st->finSent_ = false;
      }
      enqueue(it.stream);
      break;
    case wire::FrameReset:
      if (!st || st->gone_) {
        queueOrphanReset(it.id, it.code, it.final);
      } else if (!st->resetAcked_) {
        st->needReset_ = true;
        enqueue(it.stream);
      }
      break;
    case wire::FrameMaxStreamData:
      if (!st->gone_) wantMSD(it.stream);
      break;
    case wire::FrameMaxData:
      needMaxData_ = true;
      break;
    case wire::FrameGoaway:
      needGoaway_ = true;
      break;
    case wire::FrameFlowClose:
      // Closes reach the peer reliably, unlike the datagrams themselves.
      queueFlowClose(it.id);
      break;
    default:
      break;
  }
}

}  // namespace vrx::session
