// Stream and control frames written while a record is built: each frame is
// appended only when it fits the room, and only then is the flag that asked
// for it cleared.
#include <algorithm>

#include "engine/internal/session/session.h"

namespace vrx::session {

namespace {

// Appends with enc and keeps it when the record stays within room.
template <class Enc>
bool fits(wire::Buf& b, int64_t room, Enc&& enc) {
  size_t before = b.Len();
  if (static_cast<int64_t>(before) >= room) return false;
  // Frames are encoded into the spare room of the record buffer; the
  // encoder sizes first, so a frame past the buffer's end is never written.
  try {
    if (!enc()) {
      b.Truncate(before);
      return false;
    }
  } catch (const std::length_error&) {
    b.Truncate(before);
    return false;
  }
  if (static_cast<int64_t>(b.Len()) > room) {
    b.Truncate(before);
    return false;
  }
  return true;
}

}  // namespace

bool Session::eligible(const carrierState* cs, const Stream& st) const {
  // Nothing of a local stream goes before its OPEN: the application writes
  // without the session lock, so data can arrive between the decision to
  // hold the OPEN for it and the stream data of the same record, and the
  // node refuses a stream whose frames come before it was opened.
  if (st.local_ && st.needOpen_) return false;
  return !(st.local_ && !st.openAcked_ && st.openSentOn_ != 0 && st.openSentOn_ != cs->serial);
}

carrierState* Session::msdCarrier(const Stream& st) const {
  if (!ret_) return st.carrier_;
  if (st.local_ && !st.openAcked_ && st.openSentOn_ != 0 && st.openSentOn_ != ret_->serial) return st.carrier_;
  return ret_;
}

void Session::wantMSD(const StreamPtr& st) {
  st->needMSD_ = true;
  if (!st->msdQueued_) {
    st->msdQueued_ = true;
    msd_.push_back(st);
  }
  if (carrierState* c = msdCarrier(*st)) c->wake.Notify();
}

bool Session::appendOpen(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r) {
  if (!fits(b, room, [&] { return bool(wire::AppendOpen(b, st.id_, st.flags_, st.addr_)); })) return false;
  st.needOpen_ = false;
  st.openSent_ = true;
  st.openSentOn_ = cs->serial;
  sentItem it;
  it.kind = wire::FrameOpen;
  it.stream = st.shared_from_this();
  it.id = st.id_;
  r.items.push_back(std::move(it));
  return true;
}

// A datagram carrier may lose a stream's OPEN and deliver its other frames,
// which the peer cannot place: until the OPEN is acknowledged, every record
// with a frame of a stream this side opened carries the OPEN too. False when
// it does not fit: the frame must then stay out as well.
bool Session::withOpen(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r) {
  if (!cs->dgram || !st.local_ || st.openAcked_) return true;
  for (const sentItem& it : r.items) {
    if (it.kind == wire::FrameOpen && it.stream.get() == &st) return true;
  }
  return appendOpen(cs, st, b, room, r);
}

bool Session::appendOpenOrReset(carrierState* cs, Stream& st, wire::Buf& b, int64_t room, sentRecord& r) {
  if (!st.needReset_) return appendOpen(cs, st, b, room, r);
  // A RESET the peer cannot place is lost on it: the OPEN goes along when it
  // left on another carrier, and on a datagram carrier, which may have lost
  // it, until it is acknowledged. An OPEN that never left stays unsent: the
  // peer would dial for a stream already given up.
  if (st.local_ && !st.openAcked_ && st.openSent_) {
    bool ok = cs->dgram ? withOpen(cs, st, b, room, r)
                        : st.openSentOn_ == 0 || st.openSentOn_ == cs->serial || appendOpen(cs, st, b, room, r);
    if (!ok) return false;
  }
  if (!fits(b, room, [&] { return bool(wire::AppendReset(b, st.id_, st.resetCode_, st.resetFinal_)); }))
    return false;
  st.needReset_ = false;
  sentItem it;
  it.kind = wire::FrameReset;
  it.stream = st.shared_from_this();
  it.id = st.id_;
  it.code = st.resetCode_;
  it.final = st.resetFinal_;
  r.items.push_back(std::move(it));
  return true;
}

bool Session::addOpensAndResets(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now,
                                rt::TimePoint& held) {
  auto& opens = cs->opens;
  for (auto& st : cs->ready) {
    if (st->gone_ || st->carrier_ != cs || !(st->needOpen_ || st->needReset_)) continue;
    if (st->local_ && st->needOpen_ && !st->needReset_) {
      auto [until, isHeld] = openHeld(*st, now);
      if (isHeld) {
        if (held == rt::TimePoint{} || until < held) held = until;
        continue;
      }
    }
    opens.push_back(st);
  }
  std::sort(opens.begin(), opens.end(), [](const StreamPtr& a, const StreamPtr& b) { return a->id_ < b->id_; });
  bool all = true;
  size_t si = 0, oi = 0;
  size_t orphanCount = controlCarrier(cs) ? orphans_.size() : 0;
  while (si < opens.size() || oi < orphanCount) {
    bool stream = si < opens.size() && (oi >= orphanCount || opens[si]->id_ <= orphans_[oi].id);
    if (stream) {
      if (!appendOpenOrReset(cs, *opens[si], b, room, r)) {
        all = false;
        break;
      }
      si++;
    } else {
      const resetFrame& o = orphans_[oi];
      if (!fits(b, room, [&] { return bool(wire::AppendReset(b, o.id, o.code, o.final)); })) {
        all = false;
        break;
      }
      sentItem it;
      it.kind = wire::FrameReset;
      it.id = o.id;
      it.code = o.code;
      it.final = o.final;
      r.items.push_back(std::move(it));
      oi++;
    }
  }
  orphans_.erase(orphans_.begin(), orphans_.begin() + static_cast<ptrdiff_t>(oi));
  opens.clear();
  return all;
}

bool Session::addWindowUpdates(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now) {
  rt::Duration rtt = tuneRTT();
  bool full = false;
  size_t keep = 0;
  for (size_t i = 0; i < msd_.size(); i++) {
    StreamPtr st = msd_[i];
    if (st->gone_ || !st->needMSD_) {
      st->msdQueued_ = false;
      continue;
    }
    if (full || msdCarrier(*st) != cs || !eligible(cs, *st)) {
      msd_[keep++] = st;
      continue;
    }
    uint64_t value;
    bool done;
    {
      std::lock_guard lock(st->mu_);
      done = st->peerFinalKnown_;
      if (!done) {
        st->tuneLocked(now, rtt);
        value = std::max(st->rcvMax_, st->rcv_.read + st->window_);
      }
    }
    if (done) {
      st->needMSD_ = st->msdQueued_ = false;
      continue;
    }
    if (!withOpen(cs, *st, b, room, r) ||
        !fits(b, room, [&] { return bool(wire::AppendMaxStreamData(b, st->id_, value)); })) {
      full = true;
      msd_[keep++] = st;
      continue;
    }
    {
      std::lock_guard lock(st->mu_);
      st->rcvMax_ = std::max(st->rcvMax_, value);
      st->msdAsked_ = false;
    }
    st->needMSD_ = st->msdQueued_ = false;
    sentItem it;
    it.kind = wire::FrameMaxStreamData;
    it.stream = st;
    it.id = st->id_;
    r.items.push_back(std::move(it));
  }
  msd_.resize(keep);
  return !full;
}

int Session::addControl(carrierState* cs, wire::Buf& b, int64_t room, sentRecord& r, rt::TimePoint now) {
  bool control = controlCarrier(cs);
  if (control && needMaxData_) {
    consumed_ += readPending_.exchange(0);
    tuneWindow(now);
    uint64_t limit = std::max(maxData_, consumed_ + window_ + extra_);
    if (fits(b, room, [&] { return bool(wire::AppendMaxData(b, limit)); })) {
      maxData_ = limit;
      needMaxData_ = false;
      foldReads();
      sentItem it;
      it.kind = wire::FrameMaxData;
      r.items.push_back(std::move(it));
    }
  }
  if (!addWindowUpdates(cs, b, room, r, now)) return 0;
  for (auto& st : cs->ready) {
    if (st->gone_ || st->carrier_ != cs) continue;
    if (st->needEst_) {
      if (!fits(b, room, [&] { return bool(wire::AppendEstablished(b, st->id_)); })) return 0;
      st->needEst_ = false;
      sentItem it;
      it.kind = wire::FrameEstablished;
      it.stream = st;
      it.id = st->id_;
      r.items.push_back(std::move(it));
    }
    if (st->needBlocked_ && eligible(cs, *st)) {
      if (!withOpen(cs, *st, b, room, r)) return 0;
      if (!fits(b, room, [&] { return bool(wire::AppendStreamBlocked(b, st->id_, st->blockedAt_)); })) return 0;
      st->needBlocked_ = false;
    }
  }
  if (!control) return 0;
  if (needBlocked_ && fits(b, room, [&] { return bool(wire::AppendDataBlocked(b, blockedAt_)); }))
    needBlocked_ = false;
  if (needGoaway_ && fits(b, room, [&] { return bool(wire::AppendGoaway(b, goawayCode_)); })) {
    needGoaway_ = false;
    sentItem it;
    it.kind = wire::FrameGoaway;
    it.code = goawayCode_;
    r.items.push_back(std::move(it));
  }
  if (needStatus_) {
    size_t before = b.Len();
    if (fits(b, room, [&] {
          return bool(wire::AppendNodeStatus(b, std::min(status_.Load, wire::MaxLoad), status_.Streams, status_.Flags,
                                             status_.RateDatagram, status_.RateStream));
        })) {
      needStatus_ = false;
      r.status = true;
      return static_cast<int>(b.Len() - before);
    }
  }
  return 0;
}

std::pair<bool, bool> Session::sendStateLocked(const Stream& st) const {
  if (st.localReset_ || st.failErr_) return {false, false};
  if (!st.snd_.lost.empty()) return {true, false};
  if (st.snd_.next < std::min(st.sendMax_, st.snd_.end) && dataSent_ < peerMaxData_ && !gapsFull(st))
    return {true, false};
  if (st.finWanted_ && !st.finSent_ && st.snd_.next == st.snd_.end) return {true, false};
  return {false, st.snd_.next < st.snd_.end};
}

std::pair<bool, bool> Session::sendState(const Stream& st) const {
  std::lock_guard lock(st.mu_);
  return sendStateLocked(st);
}

bool Session::gapsFull(const Stream& st) const {
  return st.snd_.gaps() >= sendStreamGaps || sendGaps_.load(std::memory_order_relaxed) >= sendSessionGaps;
}

void Session::requeueGapHeld() {
  size_t keep = 0;
  for (size_t i = 0; i < gapHeld_.size(); i++) {
    StreamPtr st = std::move(gapHeld_[i]);
    bool full;
    {
      std::lock_guard lock(st->mu_);
      full = gapsFull(*st);
    }
    if (full && !st->gone_) {
      gapHeld_[keep++] = std::move(st);
      continue;
    }
    st->gapHeld_ = false;
    enqueue(st);
  }
  gapHeld_.resize(keep);
}

void Session::noteCreditHeld(const StreamPtr& st) {
  if (st->creditHeld_ || st->gone_ || dataSent_ < peerMaxData_) return;
  {
    std::lock_guard lock(st->mu_);
    if (st->localReset_ || st->failErr_ || st->snd_.next >= std::min(st->sendMax_, st->snd_.end)) return;
  }
  // Streams forgotten while listed go once the list outgrows the live ones.
  if (creditHeld_.size() >= 2 * streams_.size() + 64)
    std::erase_if(creditHeld_, [](const StreamPtr& s) { return s->gone_; });
  st->creditHeld_ = true;
  creditHeld_.push_back(st);
}

// A larger MAX_DATA has new sends only for the streams the old limit held;
// every other stream is queued already or waits for something else. So a
// record of many MAX_DATA frames queues them once, with its first.
void Session::requeueCreditHeld() {
  auto list = std::move(creditHeld_);
  creditHeld_.clear();
  for (auto& st : list) {
    st->creditHeld_ = false;
    enqueue(st);
  }
}

bool Session::hasPinnedWork(const Stream& st, const carrierState* cs) {
  if (st.needOpen_ || st.needReset_ || st.needEst_ || st.needBlocked_) return true;
  if (!eligible(cs, st)) return false;
  return sendState(st).first;
}

void Session::streamFrames(carrierState* cs, const StreamPtr& st, wire::Buf& b, int64_t room, sentRecord& r,
                           rt::TimePoint now) {
  if (!eligible(cs, *st)) return;
  bool held;
  uint64_t sent;
  {
    std::lock_guard lock(st->mu_);
    if (st->localReset_ || st->failErr_) return;
    if (sendStateLocked(*st).first && !withOpen(cs, *st, b, room, r)) return;
    const uint64_t from = st->snd_.next;
    if (appendStreamFrames(st, b, room, r)) cs->writers.push_back(st);
    held = !st->snd_.lost.empty() || st->snd_.next < st->snd_.end;
    sent = st->snd_.next - from;
  }
  noteBacklog(*st, held, now, sent);
}

bool Session::appendStreamFrames(const StreamPtr& stp, wire::Buf& b, int64_t room, sentRecord& r) {
  Stream& st = *stp;
  bool wake = false;
  sendBuffer& snd = st.snd_;
  auto appendData = [&](uint64_t off, int64_t n, bool fin) {
    if (!wire::AppendStreamHeader(b, st.id_, off, n, fin)) return false;
    if (n > 0) snd.noteFrame(off);
    const size_t at = b.Len();
    uint8_t* dst = b.Grow(static_cast<size_t>(n));
    if (lending_ != nullptr && n > 0) {
      snd.lend(off, static_cast<size_t>(n), at, lending_->pieces);
      lending_->loans.emplace_back(stp, off);
    } else {
      snd.copyOut(off, static_cast<size_t>(n), dst);
    }
    sentItem it;
    it.kind = fin ? wire::FrameStreamFin : wire::FrameStream;
    it.stream = stp;
    it.id = st.id_;
    it.off = off;
    it.n = n;
    it.fin = fin;
    r.items.push_back(std::move(it));
    return true;
  };
  for (;;) {
    int64_t left = room - static_cast<int64_t>(b.Len());
    if (!snd.lost.empty()) {
      uint64_t from = snd.lost.first().start;
      int64_t most = wire::StreamRoom(st.id_, from, left);
      if (most <= 0) return wake;
      // Bytes sent again end where a later frame began, when that fits the
      // room: cut anywhere else, they would begin a frame, and so maybe a
      // gap, at a new place.
      most = static_cast<int64_t>(std::min<uint64_t>(static_cast<uint64_t>(most), snd.startAfter(from) - from));
      auto [off, n] = snd.takeLost(static_cast<uint64_t>(most));
      if (!appendData(off, static_cast<int64_t>(n), false)) return wake;
      continue;
    }
    uint64_t limit = std::min(st.sendMax_, snd.end);
    uint64_t credit = peerMaxData_ > dataSent_ ? peerMaxData_ - dataSent_ : 0;
    if (snd.next >= limit || credit == 0) {
      if (snd.next < snd.end) {
        if (snd.next >= st.sendMax_ && st.blockedAt_ != st.sendMax_ + 1) {
          st.blockedAt_ = st.sendMax_ + 1;
          st.needBlocked_ = true;
        }
        if (credit == 0 && blockedAt_ != peerMaxData_ + 1) {
          blockedAt_ = peerMaxData_ + 1;
          needBlocked_ = true;
        }
        return wake;
      }
      if (st.finWanted_ && !st.finSent_ && wire::StreamRoom(st.id_, snd.end, left) >= 0) {
        if (!appendData(snd.end, 0, true)) return wake;
        st.finSent_ = true;
        continue;
      }
      return wake;
    }
    if (gapsFull(st)) {
      if (!st.gapHeld_) {
        st.gapHeld_ = true;
        gapHeld_.push_back(stp);
      }
      return wake;
    }
    int64_t fit = wire::StreamRoom(st.id_, snd.next, left);
    if (fit <= 0) return wake;
    uint64_t n = std::min({limit - snd.next, credit, static_cast<uint64_t>(fit)});
    uint64_t off = snd.next;
    snd.next += n;
    bool fin = st.finWanted_ && !st.finSent_ && snd.next == snd.end;
    if (!appendData(off, static_cast<int64_t>(n), fin)) {
      snd.next = off;
      return wake;
    }
    dataSent_ += n;
    if (fin) st.finSent_ = true;
    // A writer held back by a full send-ahead is woken once half of it has
    // left, to refill it in one go: woken for every record it would cross
    // to its loop and back for each 16 KiB.
    wake = wake || snd.end - snd.next <= st.ahead_.load(std::memory_order_relaxed) / 2;
  }
}

}  // namespace vrx::session
