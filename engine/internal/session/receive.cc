// Received stream frames, admission of the streams the client opens, flow
// control and final sizes on the receiving side, and resets from either
// side.
#include <algorithm>
#include <cstring>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

constexpr uint64_t maxOffset = (uint64_t{1} << 62) - 1;

}  // namespace

bool Session::isSeen(uint64_t id) const { return id < watermark_ || seen_.count(id) != 0; }

void Session::markSeen(uint64_t id) {
  if (id >= watermark_) seen_.insert(id);
  while (seen_.count(watermark_)) {
    seen_.erase(watermark_);
    seen_.erase(watermark_ + 1);
    watermark_ += 2;
  }
}

bool Session::knownID(uint64_t id) const {
  if (cfg_.Role == RoleClient) return id % 2 == 0 && id < nextID_;
  return isSeen(id);
}

void Session::addConsumed(uint64_t n) {
  consumed_ += n;
  foldReads();
}

// MAX_DATA is due once the limit it would announce moved half a window past
// the last one. Reads count themselves in readPending_ without the lock
// while they stay below readSlack_; one that reaches it takes the lock and
// folds them here. A read that raced the new slack is seen either by it
// (readSlack_ after its add) or by the check below (readPending_ after the
// store), so no crossing goes unnoticed.
void Session::foldReads() {
  for (;;) {
    consumed_ += readPending_.exchange(0);
    uint64_t limit = consumed_ + window_ + extra_;
    uint64_t dueAt = maxData_ + std::max<uint64_t>(window_ / 2, 1);
    if (limit >= dueAt) {
      needMaxData_ = true;
      wakeControl();
    }
    // Once MAX_DATA is wanted, reads change nothing until it was sent.
    uint64_t slack = needMaxData_ ? UINT64_MAX : dueAt - limit;
    readSlack_.store(slack);
    if (readPending_.load() < slack) return;
  }
}

Error Session::checkUnanswered() const {
  uint64_t max = std::max<uint64_t>(cfg_.MaxStreams, 1);
  if (unsettled_.size() >= 2 * max || orphans_.size() >= 2 * max) return protocolError("too many unanswered resets");
  return {};
}

Error Session::refuseStream(uint64_t id, wire::ErrorCode code) {
  if (Error e = checkUnanswered()) return e;
  queueOrphanReset(id, code, 0);
  unsettled_[id] = closedStream{0, true, false, false};
  return {};
}

Error Session::onOpen(carrierState* cs, const wire::Frame& f, events& ev) {
  if (isSeen(f.ID)) return {};
  if (tooFarAhead(f.ID)) return protocolError("stream id too far ahead");
  markSeen(f.ID);
  if (f.ID % 2 == 1 || !f.Addr.Validate()) return refuseStream(f.ID, wire::CodeProtocol);
  if (streams_.size() + unsettled_.size() >= cfg_.MaxStreams) return refuseStream(f.ID, wire::CodeLimit);
  auto st = std::make_shared<Stream>(shared_from_this(), f.ID, f.Addr.Addr(), f.Flags, false, clock_.Now());
  st->openAcked_ = true;
  streams_.emplace(f.ID, st);
  if (contentAllowed(cs)) {
    pinTo(st, cs);
  } else {
    pin(st);
  }
  ev.opened.push_back(st);
  return {};
}

Error Session::unknownStreamFrame(uint64_t id) {
  if (cfg_.Role == RoleClient || isSeen(id)) return {};
  if (tooFarAhead(id)) return protocolError("stream id too far ahead");
  markSeen(id);
  return refuseStream(id, wire::CodeProtocol);
}

Error Session::onStream(const wire::Frame& f, rt::TimePoint now, events& ev) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) return unknownStreamFrame(f.ID);
  StreamPtr st = it->second;
  wire::ErrorCode code = receive(st, f, now, ev);
  if (code != wire::CodeNoError) resetLocked(st, code);
  return {};
}

// Everything the session's windows and the final size rest on is settled
// here; the bytes land later (see land). What this reads of the stream is
// written under the session lock, so the stream's own lock is taken only to
// record the final size or to settle an ended stream.
wire::ErrorCode Session::receive(const StreamPtr& sp, const wire::Frame& f, rt::TimePoint now, events& ev) {
  Stream& st = *sp;
  bool fin = f.Type == wire::FrameStreamFin;
  uint64_t end = f.Offset + f.Data.size();
  if (f.Offset > maxOffset || end > maxOffset) return wire::CodeProtocol;
  if (st.peerFinalKnown_ && (end > st.peerFinal_ || (fin && end != st.peerFinal_))) return wire::CodeProtocol;
  if (fin && end < st.highest_) return wire::CodeProtocol;
  if (end > st.rcvMax_) return wire::CodeFlowControl;
  if (end > st.highest_) {
    uint64_t more = end - st.highest_;
    if (more > creditLeft()) return wire::CodeFlowControl;
    dataRecv_ += more;
    st.highest_ = end;
  }
  // A stream fails only once the session is closing, when no record is
  // applied any more.
  bool ended = st.localReset_ || st.remoteReset_;
  // Counted before the end is known, so that a Close that sees the end
  // also sees the data yet to land.
  if (!ended) st.landings_++;
  uint64_t consumed = 0;
  if (fin || ended) {
    std::lock_guard lock(st.mu_);
    if (fin) {
      st.peerFinal_ = end;
      st.peerFinalKnown_ = true;
    }
    if (ended) consumed = st.settleLocked();
  }
  if (consumed) addConsumed(consumed);
  if (!ended) ev.landings.push_back({sp, f.Offset, f.Data, now});
  return wire::CodeNoError;
}

void Session::land(events& ev, bufpool::Buffer* record) {
  // A record that carries one stream's data alone, most of it, is kept as
  // the piece that holds them: the bytes stay where they were opened.
  size_t recordFrom = SIZE_MAX;
  if (record != nullptr && ev.landings.size() == 1) {
    std::span<const uint8_t> d = ev.landings[0].data;
    const uint8_t* at = record->data();
    if (d.size() > recordAdoptFrom && d.data() >= at && d.data() + d.size() <= at + record->capacity())
      recordFrom = static_cast<size_t>(d.data() - at);
  }
  for (auto& l : ev.landings) {
    Stream& st = *l.st;
    // A piece that will have a buffer of its own is copied before the lock
    // is taken; a small one may join the piece before it instead.
    bufpool::Buffer piece;
    size_t from = 0;
    if (recordFrom != SIZE_MAX) {
      piece = std::move(*record);
      from = recordFrom;
    } else if (size_t c = recvPieceClass(l.data.size()); l.data.size() > bufpool::SmallSize && c >= l.data.size()) {
      piece = bufpool::Get(c);
      std::memcpy(piece.data(), l.data.data(), l.data.size());
    }
    bool ok = true, readable, closeNow;
    {
      std::lock_guard lock(st.mu_);
      // Ended meanwhile: its bytes were counted as consumed when it was
      // settled, and a close waiting for them has nothing left to do.
      if (st.localReset_ || st.remoteReset_ || st.failErr_) {
        (void)st.landedLocked();
        if (piece.capacity() > 0) releasePiece(std::move(piece));
        continue;
      }
      size_t before = st.rcv_.contiguous();
      ok = piece.capacity() > 0 ? st.rcv_.adopt(l.off, std::move(piece), l.data.size(), from)
                                : st.rcv_.insert(l.off, l.data);
      if (st.heldSince_ == rt::TimePoint{} && st.rcv_.buffered > 0) st.heldSince_ = l.at;
      size_t contiguous = st.rcv_.contiguous();
      uint64_t held = st.rcv_.buffered - contiguous;
      st.heldMax_ = std::max(st.heldMax_, held);
      st.depth_.Held = std::max(st.depth_.Held, held);
      st.depth_.Pieces = std::max(st.depth_.Pieces, st.rcv_.segs().size());
      // The reader is woken only for something it can take: a piece behind
      // a gap waits for the one that fills it. The end counts as readable.
      readable = contiguous > before || l.data.empty() ||
                 (st.peerFinalKnown_ && st.rcv_.read + contiguous >= st.peerFinal_);
      closeNow = st.landedLocked();
    }
    if (readable) st.readable_.Notify();
    if (!ok) resetStream(l.st, wire::CodeFlowControl);
    if (closeNow) st.closeReceiving();
  }
  ev.landings.clear();
}

Error Session::onMaxStreamData(const wire::Frame& f) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) return unknownStreamFrame(f.ID);
  StreamPtr st = it->second;
  if (f.Max > st->sendMax_) {
    st->sendMax_ = f.Max;
    st->needBlocked_ = false;
    enqueue(st);
  }
  return {};
}

Error Session::onStreamBlocked(const wire::Frame& f) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) return unknownStreamFrame(f.ID);
  StreamPtr st = it->second;
  if (!st->resetQueued_ && !st->gone_) wantMSD(st);
  return {};
}

Error Session::onReset(const wire::Frame& f) {
  auto it = streams_.find(f.ID);
  if (it == streams_.end()) return resetForForgotten(f);
  StreamPtr st = it->second;
  bool answer = false, ok = false;
  uint64_t ourFinal = 0, consumed = 0, released = 0;
  size_t freed = 0;
  {
    std::lock_guard lock(st->mu_);
    if (!st->remoteReset_) {
      ok = true;
      uint64_t final = st->peerFinal_;
      if (!st->peerFinalKnown_) {
        final = std::min({f.FinalSize, st->rcvMax_, st->highest_ + creditLeft()});
        final = std::max(final, st->highest_);
      }
      if (final > st->highest_) {
        dataRecv_ += final - st->highest_;
        st->highest_ = final;
      }
      st->peerFinal_ = final;
      st->peerFinalKnown_ = true;
      st->remoteReset_ = true;
      st->remoteCode_ = f.Code;
      consumed = st->settleLocked();
      released = st->credited_;
      st->credited_ = 0;
      answer = !st->localReset_ && !st->failErr_;
      if (answer) {
        st->localReset_ = true;
        st->localCode_ = f.Code;
        ourFinal = st->snd_.next;
        freed = st->snd_.reset();
      }
      st->abortLocked();
    }
  }
  if (!ok) return {};
  budget_->Release(static_cast<int64_t>(released + freed * chunkSize));
  extra_ -= std::min(extra_, released);
  addConsumed(consumed);
  if (st->local_) st->openAcked_ = true;
  if (answer) queueReset(st, f.Code, ourFinal);
  maybeForget(st);
  return {};
}

Error Session::resetForForgotten(const wire::Frame& f) {
  closedStream rec;
  bool found = false;
  bool fromUnsettled = false;
  if (auto it = unsettled_.find(f.ID); it != unsettled_.end()) {
    rec = it->second;
    found = fromUnsettled = true;
  } else if (auto it2 = settled_.find(f.ID); it2 != settled_.end()) {
    rec = it2->second;
    found = true;
  }
  if (!found) {
    if (knownID(f.ID)) {
      rec = closedStream{0, false, true, true};
    } else {
      if (cfg_.Role == RoleClient) return {};
      if (tooFarAhead(f.ID)) return protocolError("stream id too far ahead");
      markSeen(f.ID);
      rec = closedStream{};
    }
  }
  (void)fromUnsettled;
  if (!found || !rec.resetSent) {
    if (Error e = checkUnanswered()) return e;
  }
  if (!rec.peerCounted) {
    uint64_t n = std::min({f.FinalSize, cfg_.Local.Stream, creditLeft()});
    dataRecv_ += n;
    addConsumed(n);
    rec.peerCounted = true;
  }
  if (!rec.resetSent) {
    queueOrphanReset(f.ID, f.Code, rec.final);
    rec.resetSent = true;
  }
  if (rec.peerCounted && rec.delivered) {
    unsettled_.erase(f.ID);
    rememberSettled(f.ID);
    settled_[f.ID] = closedStream{rec.final, true, true, true};
  } else {
    unsettled_[f.ID] = rec;
  }
  return {};
}

void Session::queueReset(const StreamPtr& st, wire::ErrorCode code, uint64_t final) {
  st->needOpen_ = false;
  st->resetQueued_ = true;
  st->needReset_ = true;
  st->resetCode_ = code;
  st->resetFinal_ = final;
  st->needMSD_ = false;
  st->needBlocked_ = false;
  st->needEst_ = false;
  enqueue(st);
}

void Session::resetLocked(const StreamPtr& st, wire::ErrorCode code) {
  uint64_t final = 0, consumed = 0, released = 0;
  size_t freed = 0;
  {
    std::lock_guard lock(st->mu_);
    if (st->localReset_ || st->failErr_) return;
    st->localReset_ = true;
    st->localCode_ = code;
    final = st->snd_.next;
    freed = st->snd_.reset();
    consumed = st->settleLocked();
    released = st->credited_;
    st->credited_ = 0;
    st->abortLocked();
  }
  budget_->Release(static_cast<int64_t>(released + freed * chunkSize));
  extra_ -= std::min(extra_, released);
  addConsumed(consumed);
  queueReset(st, code, final);
  maybeForget(st);
}

void Session::resetStream(const StreamPtr& st, wire::ErrorCode code) {
  std::lock_guard lock(mu_);
  resetLocked(st, code);
}

void Session::onRead(const StreamPtr& st, size_t n, uint64_t released, bool wantUpdate) {
  uint64_t pending = readPending_.fetch_add(n) + n;
  if (released == 0 && !wantUpdate && pending < readSlack_.load()) return;
  std::lock_guard lock(mu_);
  if (isClosing_) return;
  budget_->Release(static_cast<int64_t>(released));
  extra_ -= std::min(extra_, released);
  foldReads();
  if (wantUpdate && !st->gone_) wantMSD(st);
}

void Session::onWritten(const StreamPtr& st) {
  // The writer's own thread wakes the lanes after the lock is released; the
  // list is kept per thread so that a write allocates nothing.
  thread_local std::vector<lanePtr> lanes;
  {
    std::lock_guard lock(mu_);
    wakesAfter wakes(deferredWakes_, lanes);
    enqueue(st);
  }
  for (auto& l : lanes) l->wake.Notify();
  lanes.clear();
}

void Session::onFinished(const StreamPtr& st) {
  std::lock_guard lock(mu_);
  maybeForget(st);
}

void Session::establish(const StreamPtr& st) {
  std::lock_guard lock(mu_);
  if (cfg_.Role != RoleNode || st->gone_ || st->resetQueued_ || st->estAcked_) return;
  st->needEst_ = true;
  enqueue(st);
}

}  // namespace vrx::session
