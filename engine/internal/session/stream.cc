// The stream's own state under its lock: reading and writing without
// waiting, windows, stall credit, resets and failure.
#include "engine/internal/session/stream.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "engine/internal/session/session.h"

namespace vrx::session {

Stream::Stream(std::shared_ptr<Session> s, uint64_t id, wire::Addr addr, uint64_t flags, bool local,
               rt::TimePoint now)
    : s_(std::move(s)),
      id_(id),
      addr_(std::move(addr)),
      flags_(flags),
      local_(local),
      snd_(&s_->sendGaps_),
      rcv_(&s_->holes_) {
  // The configured local window is both the starting window and the limit the peer may send up to
  // before any MAX_STREAM_DATA raises it. sendMax_ starts from the peer's configuration in the
  // same way.
  rcvMax_ = window_ = s_->cfg_.Local.Stream;
  sendMax_ = s_->cfg_.Peer.Stream;
  epochAt_ = now;
  // A stream opened as bulk is striped from its first byte instead of
  // waiting out a backlog first; it stays bulk until it has been calm for a
  // while, counted from its creation.
  bulk_ = Bulk();
  backlogEnd_ = now;
  if (local) openHold_ = now + openHoldFor;
}

Stream::~Stream() = default;

std::optional<flow::Meta> Stream::Flow() const {
  std::lock_guard lock(mu_);
  if (!hasFlow_) return std::nullopt;
  return flow_;
}

boost::asio::any_io_executor Stream::Loop() const { return s_->streamLoop(*this); }

void Stream::SetProcess(flow::Process p) {
  std::lock_guard lock(mu_);
  if (hasFlow_) flow_.Process = std::move(p);
}

// The order decides which error is reported when several apply: the peer's reset first, then our
// own, then the failure. An empty Error means that none of them happened.
Error Stream::errLocked() const {
  if (remoteReset_) return errs::Make(StreamError{remoteCode_, true});
  if (localReset_) return errs::Make(StreamError{localCode_, false});
  return failErr_;
}

Error Stream::writeErrLocked() const {
  if (Error e = errLocked()) return e;
  if (finWanted_) return ErrWriteClosed;
  return {};
}

Stream::readResult Stream::tryRead(std::span<uint8_t> p, size_t most, std::vector<recvBuffer::segment>& taken) {
  readResult r;
  if (Error e = errLocked()) {
    r.what = readOutcome::failed;
    r.err = e;
    return r;
  }
  // The end is sticky. Later reads get eof without wantMSD, so reading reports the finish to the
  // session at most once.
  if (finRead_) {
    r.what = readOutcome::eof;
    return r;
  }
  size_t n = p.empty() ? rcv_.takeWhole(most, taken) : rcv_.take(p, taken);
  if (n == 0) {
    // Nothing taken means the end only if the peer's final size is known and reached. A peer that
    // finishes without sending has final size 0, so the first read after that is known gives eof.
    if (peerFinalKnown_ && rcv_.read >= peerFinal_) {
      finRead_ = true;
      r.what = readOutcome::eof;
      r.wantMSD = true;  // the first time: the session may forget the stream
    }
    return r;
  }
  consumedTo_ = rcv_.read;
  if (rcv_.buffered == 0) heldSince_ = {};
  r.what = readOutcome::data;
  r.n = n;
  r.released = takeCreditLocked(n);
  // Asks for a new limit once less than half the window is left: with a window of 1000, when
  // rcvMax_ is under 500 past the read position. Once the peer's end is known it needs no more
  // room.
  bool due = !peerFinalKnown_ && rcvMax_ - rcv_.read < window_ - window_ / 2;
  r.wantMSD = due && !msdAsked_;
  msdAsked_ = msdAsked_ || due;
  return r;
}

size_t Stream::writeRoomLocked(size_t want, writeResult& w) const {
  if (snd_.reserving()) throw std::logic_error("session: stream written during a reservation");
  if (Error e = writeErrLocked()) {
    w.err = e;
    return 0;
  }
  uint64_t unsent = snd_.end - snd_.next;
  uint64_t ahead = ahead_.load(std::memory_order_relaxed);
  // ahead_ can change between writes, so unsent may exceed it; this test also keeps the
  // subtraction below from wrapping. With ahead 131072 and 131000 unsent, a write of 500 gets 72.
  if (unsent >= ahead) {
    w.full = true;
    return 0;
  }
  return static_cast<size_t>(std::min<uint64_t>(want, ahead - unsent));
}

namespace {

// A chunk for the send buffer, when the session's budget has room for it.
bufpool::Buffer takeSendChunk(bufpool::Budget* budget) {
  // The budget is charged for the whole chunk before it is allocated, however few bytes go in. An
  // empty buffer means that the budget refused.
  if (!budget->TryReserve(static_cast<int64_t>(chunkSize))) return {};
  return bufpool::Get(chunkSize);
}

}  // namespace

Stream::writeResult Stream::tryWrite(std::span<const uint8_t> p) {
  writeResult w;
  size_t most = writeRoomLocked(p.size(), w);
  if (most == 0) return w;
  bufpool::Budget* budget = s_->budget_;
  // This may take less than most. A count of 0 with neither err nor full set sends the writer to
  // wait for budget as well as for its own signal.
  w.n = snd_.write(p.first(most), [budget] { return takeSendChunk(budget); });
  return w;
}

Stream::writeResult Stream::tryReserve(std::span<std::span<uint8_t>> parts, size_t most) {
  writeResult w;
  most = writeRoomLocked(most, w);
  if (most == 0) return w;
  bufpool::Budget* budget = s_->budget_;
  w.pieces = snd_.reserve(most, parts, [budget] { return takeSendChunk(budget); });
  return w;
}

Result<void> Stream::Commit(size_t n) {
  Error err;
  size_t freed;
  {
    std::lock_guard lock(mu_);
    if (!snd_.reserving()) throw std::logic_error("session: commit without a reservation");
    // A stream that failed meanwhile has nowhere to send the bytes.
    err = writeErrLocked();
    // The reservation is ended on an error too, with 0 bytes, so that the stream does not stay
    // reserving. Chunks left unused go back to the budget once the lock is released.
    freed = snd_.commit(err ? 0 : n);
  }
  if (freed > 0) s_->budget_->Release(static_cast<int64_t>(freed * chunkSize));
  if (err) return err;
  if (n > 0) s_->onWritten(shared_from_this());
  return {};
}

// Closing twice succeeds, while a reset or failed stream returns its error. The session is told
// even though no bytes were added, since the end itself has to be sent.
Result<void> Stream::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (snd_.reserving()) throw std::logic_error("session: stream closed during a reservation");
    if (Error e = writeErrLocked()) {
      if (e == ErrWriteClosed) return {};
      return e;
    }
    finWanted_ = true;
  }
  s_->onWritten(shared_from_this());
  return {};
}

std::pair<bool, size_t> Stream::discardRest() {
  if (finRead_) return {true, 0};
  // With a final size of 1000 and 600 read, 400 contiguous bytes complete the stream and the read
  // position jumps to 1000. With 300 something is still missing, and nothing is discarded.
  if (peerFinalKnown_ && rcv_.contiguous() == peerFinal_ - rcv_.read) {
    size_t n = rcv_.discard();
    rcv_.read = consumedTo_ = peerFinal_;
    finRead_ = true;
    return {true, n};
  }
  return {false, 0};
}

Result<void> Stream::Close() {
  // An error here means that the stream was already reset or failed, so the receiving side needs
  // no closing. A write side closed earlier counts as success and goes on.
  if (!CloseWrite()) return {};
  closeReceiving();
  return {};
}

void Stream::closeReceiving() {
  bool complete;
  size_t discarded;
  uint64_t released = 0;
  {
    std::lock_guard lock(mu_);
    std::tie(complete, discarded) = discardRest();
    // The peer's end is known and data applied before it is still being
    // stored: whether everything arrived is known once it is, and the last
    // landing finishes the close.
    if (!complete && peerFinalKnown_ && landings_.load() > 0) {
      closeAfterLanding_ = true;
      return;
    }
    if (complete) released = takeCreditLocked(discarded);
  }
  auto self = shared_from_this();
  if (!complete) {
    s_->resetStream(self, wire::CodeCancelled);
    return;
  }
  // Wakes a reader still waiting, which then finds finRead_ set and returns ErrEOF. If a reader
  // had already seen the end, onFinished is called for the stream a second time below.
  readable_.Notify();
  if (discarded > 0) s_->onRead(self, discarded, released, false);
  s_->onFinished(self);
}

bool Stream::landedLocked() {
  // The count drops on every call, but the flag is taken only by the landing that brings it from 1
  // to 0, so the pending close is finished once.
  return landings_.fetch_sub(1) == 1 && std::exchange(closeAfterLanding_, false);
}

void Stream::Reset(wire::ErrorCode code) { s_->resetStream(shared_from_this(), code); }

void Stream::Establish() { s_->establish(shared_from_this()); }

std::pair<uint64_t, uint64_t> Stream::receiveWindow() const {
  std::lock_guard lock(mu_);
  return {window_, rcvMax_};
}

Stream::ReceiveDepth Stream::TakeReceiveDepth() {
  std::lock_guard lock(mu_);
  return std::exchange(depth_, {});
}

// Counts what the reader never consumed as consumed and returns it. With highest_ at 5000 and
// consumedTo_ at 3000 it returns 2000, and 0 if called again. highest_ needs the session lock as
// well.
uint64_t Stream::settleLocked() {
  rcv_.discard();
  uint64_t target = peerFinalKnown_ ? peerFinal_ : highest_;
  if (consumedTo_ < target) {
    uint64_t d = target - consumedTo_;
    consumedTo_ = target;
    return d;
  }
  return 0;
}

// readLog_ is a ring of read positions by slot, and the mark overwritten here is from an earlier
// turn. Bytes buffered beyond what was read since that mark count as stalled. With 100000
// buffered, 30000 read since and 50000 already credited, 20000 more is reserved. credited_ rises
// only if the budget grants it.
uint64_t Stream::creditStallLocked(rt::TimePoint now, int64_t slot, bufpool::Budget& budget) {
  readMark& m = readLog_[static_cast<size_t>(slot % stallSlots)];
  readMark old = m;
  m = {slot, rcv_.read};
  if (old.slot == slot || heldSince_ == rt::TimePoint{} || now - heldSince_ < stallAfter) return 0;
  if (localReset_ || remoteReset_ || failErr_) return 0;
  uint64_t readSince = old.slot < 0 ? 0 : rcv_.read - old.read;
  uint64_t held = rcv_.buffered > readSince ? rcv_.buffered - readSince : 0;
  if (credited_ >= held) return 0;
  uint64_t add = held - credited_;
  if (!budget.TryReserveKeeping(static_cast<int64_t>(add), budget.Limit() / growthKeep)) return 0;
  credited_ = held;
  return add;
}

uint64_t Stream::takeCreditLocked(uint64_t n) {
  uint64_t give = std::min(credited_, n);
  credited_ -= give;
  return give;
}

// An epoch ends once half a window has been read. The window doubles if that went faster than half
// a window per round trip: with a window of 1 MiB, 512 KiB read and an rtt of 100 ms, in under 100
// ms. With an rtt of 0 only heldMax_ can trigger growth. Outstanding stall credit prevents it, but
// the epoch restarts either way.
void Stream::tuneLocked(rt::TimePoint now, rt::Duration rtt) {
  uint64_t used = rcv_.read - epochRead_;
  if (used < window_ / 2) return;
  double elapsed = std::chrono::duration<double>(now - epochAt_).count();
  double r = std::chrono::duration<double>(rtt).count();
  bool fast = (rtt > rt::Duration(0) && elapsed < 2 * r * static_cast<double>(used) / static_cast<double>(window_)) ||
              heldMax_ >= window_ / 2;
  if (credited_ == 0 && window_ < maxStreamWindow && fast) window_ = std::min(2 * window_, maxStreamWindow);
  epochAt_ = now;
  epochRead_ = rcv_.read;
  heldMax_ = 0;
}

// A reset by one side alone is not enough. A clean close needs our end acknowledged, nothing left
// in the send buffer and the peer's end read.
bool Stream::closedNowLocked() const {
  if (localReset_ && remoteReset_) return true;
  return finWanted_ && finAcked_ && snd_.base == snd_.end && finRead_;
}

void Stream::abortLocked() {
  if (!abortClosed_) {
    abortClosed_ = true;
    aborted_.Close();
  }
  // Waiters for establishment are released too, so a closed est_ does not prove that the stream
  // was established; they must check established_.
  if (!estClosed_) {
    estClosed_ = true;
    est_.Close();
  }
  readable_.Notify();
  writable_.Notify();
}

// The first failure is kept, and later calls return 0 so that no chunk is counted twice. The
// result is in chunks, not bytes, and the budget is not touched here.
size_t Stream::failLocked(const Error& err) {
  if (failErr_) return 0;
  failErr_ = err;
  size_t freed = snd_.reset();
  rcv_.discard();
  credited_ = 0;
  abortLocked();
  return freed;
}

}  // namespace vrx::session
