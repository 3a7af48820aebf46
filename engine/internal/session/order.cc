/*
 * Puts the numbered datagrams of several flows back in order before handing them to a handler,
 * letting a gap delay the rest only for a bounded time. The next expected datagram goes straight
 * through; an early one is copied into a pooled item and found through its flow's ring until the
 * gap fills, its wait expires or room runs out. One mutex guards flows and items but is released
 * around the datagram and close handlers, so a per-flow turn flag keeps an ordered flow's
 * handovers one at a time. A keeper alternating keepOrder with orderWake picks up what turns leave
 * behind.
 */
#include "engine/internal/session/order.h"

#include <algorithm>
#include <cstring>

namespace vrx::session {

namespace {

// Sequence numbers compare by their signed 16-bit distance.
int16_t distance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

}  // namespace

// --- closed flows ---

void closedFlows::note(uint64_t flow, rt::TimePoint now) {
  ring_[head_] = {flow, now};
  head_ = (head_ + 1) % closedFlowSlots;
  n_ = std::min(n_ + 1, closedFlowSlots);
  last_ = now;
}

bool closedFlows::holds(uint64_t flow, rt::TimePoint now) const {
  // The newest note is checked first: once it is closedQuiet old, no entry can still count and the
  // ring need not be walked.
  if (n_ == 0 || now - last_ >= closedQuiet) return false;
  for (int k = 1; k <= n_; k++) {
    const entry& e = ring_[(head_ - k + closedFlowSlots) % closedFlowSlots];
    // Walking from newest to oldest, the first expired entry ends the search. This relies on note
    // being called with times that do not go backwards.
    if (now - e.at >= closedQuiet) break;
    if (e.flow == flow) return true;
  }
  return false;
}

rt::Duration holdCap(std::optional<rt::Duration> minRTT) {
  // A third of the round trip within 10 to 100 ms: 60 ms gives 20 ms, 600 ms is cut to 100 ms, and
  // no RTT gives 30 / 3 = 10 ms.
  return std::clamp<rt::Duration>(minRTT.value_or(holdNoRTT) / 3, holdCapFloor, holdCapCeiling);
}

// --- the ordering ---

orderState::orderState(rt::TimePoint born, HandFunc hand, ClosedFunc closed, std::function<void()> wake)
    : born_(born), hand_(std::move(hand)), closed_(std::move(closed)), wake_(std::move(wake)) {
  // Occupies index 0, so that 0 can mean "no item" in the ring, the lists and the results of
  // copyIn and popOut.
  items_.resize(1);
}

orderState::~orderState() { close(); }

// The budget is not owned and must outlive the held items. releaseItem gives back to whichever
// budget is set at that time, so swapping it while items are reserved would unbalance both.
void orderState::adopt(bufpool::Budget* budget) {
  std::lock_guard g(mu_);
  budget_ = budget;
}

orderCounts orderState::counts() const {
  std::lock_guard g(mu_);
  return count_;
}

int orderState::held() const {
  std::lock_guard g(mu_);
  return inUse_;
}

rt::Duration orderState::cap() const {
  int64_t c = capNs_.load(std::memory_order_relaxed);
  return c > 0 ? rt::Duration(c) : holdCapFloor;
}

rt::Duration orderState::hold(rt::TimePoint now) const {
  std::lock_guard g(mu_);
  return holdLocked(now);
}

rt::Duration orderState::holdLocked(rt::TimePoint now) const {
  rt::Duration c = cap();
  int64_t sec = (now - born_) / 1s;
  std::optional<rt::Duration> skew;
  for (const auto& s : skew_) {
    // A slot counts only if its second lies within the last skewSlots seconds; older ones stay in
    // the array until noteSkew reuses them.
    if (s.seen && sec - s.sec < skewSlots && sec >= s.sec) skew = std::max(skew.value_or(rt::Duration(0)), s.max);
  }
  if (!skew) return c;
  // A quarter more than the worst recent lateness plus 1 ms, at least 2 ms and at most the cap: 4
  // ms of skew gives 4 * 5/4 + 1 = 6 ms.
  return std::min(c, std::max<rt::Duration>(*skew * 5 / 4 + holdSlack, holdFloor));
}

void orderState::noteSkew(rt::Duration v, rt::TimePoint now) {
  int64_t sec = (now - born_) / 1s;
  skewSlot& s = skew_[static_cast<size_t>(sec % skewSlots)];
  if (!s.seen || s.sec != sec) s = {sec, rt::Duration(0), true};
  s.max = std::max(s.max, v);
}

void orderState::filledLate(flowState* f, uint16_t seq, rt::TimePoint now) {
  for (int k = 1; k <= givenGaps; k++) {
    const gap& g = f->gaps[(f->gapHead - k + givenGaps) % givenGaps];
    if (!g.set || now - g.at > lateSampleWindow) continue;
    // Unsigned offsets from lo keep the range test right across the wrap: for lo 65534 and hi 1
    // the width is 3, so number 0 (offset 2) is inside and 5 (offset 7) is not.
    if (static_cast<uint16_t>(g.hi - g.lo) >= static_cast<uint16_t>(seq - g.lo)) {
      noteSkew(now - g.at, now);
      return;
    }
  }
}

orderState::flowState* orderState::find(uint64_t flow) const {
  for (auto* f : flows_) {
    if (f && f->flow == flow) return f;
  }
  return nullptr;
}

orderState::flowState* orderState::start(uint64_t flow, uint16_t seq, rt::TimePoint now) {
  auto slot = std::find(flows_.begin(), flows_.end(), nullptr);
  if (slot == flows_.end()) return nullptr;
  flowState* f;
  if (!spare_.empty()) {
    f = spare_.back();
    spare_.pop_back();
  } else {
    owned_.push_back(std::make_unique<flowState>());
    f = owned_.back().get();
  }
  f->flow = flow;
  f->began = f->lastSeq = now;
  // A sender numbers every run from 0: a lower first number waits for the
  // ones before it, a high one is a run already under way.
  f->next = seq >= orderWindow ? seq : 0;
  *slot = f;
  // receiveDatagram reads this count without the lock, to pass unnumbered datagrams through while
  // no flow is ordered.
  live_.fetch_add(1, std::memory_order_relaxed);
  return f;
}

void orderState::end(flowState* f) {
  for (auto& slot : flows_) {
    if (slot == f) slot = nullptr;
  }
  live_.fetch_sub(1, std::memory_order_relaxed);
  while (uint16_t i = popOut(f)) releaseItem(i);
  // unhold must come before releaseItem, which wipes the links and the number that unhold reads.
  while (f->first) {
    uint16_t i = f->first;
    unhold(f, i);
    releaseItem(i);
  }
  *f = flowState();
  spare_.push_back(f);
}

void orderState::call(lock& lk, const std::function<void()>& fn) {
  lk.unlock();
  fn();
  lk.lock();
}

void orderState::receiveDatagram(const incoming& d, rt::TimePoint now) {
  if (!d.numbered && live_.load(std::memory_order_relaxed) == 0) {
    hand_(d.flow, d.addr, d.data);
    return;
  }
  lock lk(mu_);
  if (isClosed_) return;
  flowState* f = find(d.flow);
  if (!d.numbered) {
    if (!f) {
      lk.unlock();
      hand_(d.flow, d.addr, d.data);
      return;
    }
    // An unnumbered datagram in a young ordering does not end it. With a 20 ms cap, the ordering
    // can end this way from 80 ms after it began.
    if (now - f->began >= cap() * youngCaps) {
      // The flow stopped numbering: what it holds goes out first, then its
      // ordering ends.
      flushHeld(f);
      f->ending = true;
    }
    outOrDeliver(lk, f, d, now);
    return;
  }
  if (!f) {
    f = start(d.flow, d.seq, now);
    if (!f) {
      count_.Unordered++;
      lk.unlock();
      hand_(d.flow, d.addr, d.data);
      return;
    }
  } else if (f->ending) {
    // Numbering resumed before the flow was ended, so the record is kept and the expected number
    // chosen anew, as start does.
    f->ending = false;
    f->next = d.seq >= orderWindow ? d.seq : 0;
    f->began = now;
  }
  f->lastSeq = now;
  order(lk, f, d, now);
}

void orderState::order(lock& lk, flowState* f, const incoming& d, rt::TimePoint now) {
  int dl = distance(d.seq, f->next);
  uint16_t at = f->ring[d.seq & orderMask];
  if (dl < 0) {
    filledLate(f, d.seq, now);
    count_.Late++;
    outOrDeliver(lk, f, d, now);
    return;
  }
  // A second copy of a held datagram is passed on at once; storing it would overwrite the first
  // one's ring entry.
  if (at && items_[at].seq == d.seq) {
    count_.Late++;
    outOrDeliver(lk, f, d, now);
    return;
  }
  // Numbers this far ahead would share ring slots with nearer ones, so the wait is abandoned. With
  // 1 expected and 5 held, 3000 sends out 5, then itself, and 3001 is expected next.
  if (dl >= orderWindow) {
    count_.Jumps++;
    flushHeld(f);
    f->next = d.seq;
    dl = 0;
  }
  if (dl == 0 && f->held > 0) noteSkew(now - items_[f->first].at, now);
  // The path without a copy. The expected number moves on before the lock is released, so readers
  // arriving during the handler compare against the right one.
  if (dl == 0 && !f->turn && !f->outHead) {
    f->next++;
    deliverInTurn(lk, f, d, now);
    return;
  }
  if (dl > 0) makeRoom(f, now);
  uint16_t i = copyIn(d, now, false);
  if (!i) {
    refused(lk, f, d, now);
    return;
  }
  f->ring[d.seq & orderMask] = i;
  // Taken only after copyIn, which may grow items_ and so invalidate earlier references.
  item& it = items_[i];
  it.prev = f->last;
  it.next = 0;
  if (f->last) {
    items_[f->last].next = i;
  } else {
    f->first = i;
  }
  f->last = i;
  f->held++;
  held_++;
  // Later arrivals do not move the deadline, which hangs on the oldest held item, so only the
  // first one needs to plan a wake.
  if (f->held == 1) wakeBy(now + holdLocked(now));
  if (!f->turn) {
    f->turn = true;
    runTurn(lk, f, now);
  }
}

uint16_t orderState::copyIn(const incoming& d, rt::TimePoint now, bool unreserved) {
  if (inUse_ >= orderHardCap) {
    count_.Overflow++;
    return 0;
  }
  size_t name = d.addr.Domain.size();
  auto buf = bufpool::Get(name + d.data.size());
  bool reserved = true;
  // The whole capacity is charged, not just the bytes used, and releaseItem returns the same
  // figure. Callers that cannot fall back on a direct handover pass unreserved and go on without a
  // reservation.
  if (budget_ && !budget_->TryReserveKeeping(static_cast<int64_t>(buf.capacity()), budget_->Limit() / 4)) {
    if (!unreserved) {
      bufpool::Put(std::move(buf));
      return 0;
    }
    count_.Unreserved++;
    reserved = false;
  }
  if (!budget_) reserved = false;
  uint16_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    // The hard cap bounds the vector to 8193 entries with the unused first one, so an index fits
    // 16 bits.
    i = static_cast<uint16_t>(items_.size());
    items_.emplace_back();
  }
  item& it = items_[i];
  if (name) std::memcpy(buf.data(), d.addr.Domain.data(), name);
  if (!d.data.empty()) std::memcpy(buf.data() + name, d.data.data(), d.data.size());
  it.seq = d.seq;
  it.at = now;
  it.flow = d.flow;
  it.addr = d.addr;
  // Name and payload share one buffer, and both views point into it. They depend on its storage
  // staying in place when the Buffer is moved into the item.
  it.addr.Domain = std::string_view(reinterpret_cast<const char*>(buf.data()), name);
  it.data = std::span<const uint8_t>(buf.data() + name, d.data.size());
  it.buf = std::move(buf);
  it.reserved = reserved;
  it.used = true;
  it.prev = it.next = 0;
  inUse_++;
  return i;
}

// The item must already be off its lists, since nothing is unlinked here. The capacity is read
// before the buffer goes back to the pool.
void orderState::releaseItem(uint16_t i) {
  item& it = items_[i];
  if (it.reserved && budget_) budget_->Release(static_cast<int64_t>(it.buf.capacity()));
  bufpool::Put(std::move(it.buf));
  it = item();
  free_.push_back(i);
  inUse_--;
}

void orderState::unhold(flowState* f, uint16_t i) {
  item& it = items_[i];
  if (f->ring[it.seq & orderMask] == i) f->ring[it.seq & orderMask] = 0;
  if (it.prev) {
    items_[it.prev].next = it.next;
  } else {
    f->first = it.next;
  }
  if (it.next) {
    items_[it.next].prev = it.prev;
  } else {
    f->last = it.prev;
  }
  it.prev = it.next = 0;
  f->held--;
  held_--;
}

void orderState::appendOut(flowState* f, uint16_t i) {
  items_[i].next = 0;
  if (f->outTail) {
    items_[f->outTail].next = i;
  } else {
    f->outHead = i;
  }
  f->outTail = i;
}

uint16_t orderState::popOut(flowState* f) {
  uint16_t i = f->outHead;
  if (!i) return 0;
  f->outHead = items_[i].next;
  if (!f->outHead) f->outTail = 0;
  items_[i].next = 0;
  return i;
}

void orderState::makeRoom(flowState* f, rt::TimePoint now) {
  if (f->held >= orderPerFlow) giveUp(f);
  if (held_ < orderPerSession) return;
  // The flow that has waited longest gives up its wait.
  flowState* g = nullptr;
  // Being over the session limit costs the flow whose oldest held datagram arrived first, which
  // may not be the one receiving now.
  for (auto* h : flows_) {
    if (!h || h->held == 0) continue;
    if (!g || items_[h->first].at < items_[g->first].at) g = h;
  }
  if (!g) return;
  giveUp(g);
  // giveUp only marks the flow. The current flow is served by its own turn, but another one needs
  // the keeper to hand over what was released.
  if (g != f) {
    behind_ = true;
    wakeBy(now + orderBehind);
  }
}

// Ends the wait up to the oldest arrival, not the lowest number, and records the skipped range so
// that filledLate can measure stragglers. Needs at least one held item.
void orderState::giveUp(flowState* g) {
  const item& h = items_[g->first];
  if (g->releasing && g->release == h.seq) return;
  g->release = h.seq;
  g->releasing = true;
  if (h.seq != g->next) {
    g->gaps[g->gapHead] = {g->next, static_cast<uint16_t>(h.seq - 1), h.at, true};
    g->gapHead = (g->gapHead + 1) % givenGaps;
  }
}

rt::TimePoint orderState::deadline(const flowState* f, rt::TimePoint now) const {
  return items_[f->first].at + holdLocked(now);
}

bool orderState::expired(const flowState* f, rt::TimePoint now) const {
  return f->held > 0 && now >= deadline(f, now);
}

// Yields the out list first, then the expected number, then skips missing numbers up to release.
// With 1 expected and 2 and 5 held, giving up on 2 counts 1 as lost and yields 2; 5 then waits out
// its own hold time.
uint16_t orderState::popDue(flowState* f, rt::TimePoint now) {
  for (;;) {
    if (uint16_t i = popOut(f)) return i;
    uint16_t i = f->ring[f->next & orderMask];
    if (i && items_[i].seq == f->next) {
      f->next++;
      unhold(f, i);
      return i;
    }
    if (f->releasing && distance(f->release, f->next) >= 0) {
      count_.GivenUp++;
      f->next++;
      continue;
    }
    f->releasing = false;
    if (!expired(f, now)) return 0;
    giveUp(f);
  }
}

// Must answer yes wherever popDue would yield an item, or runTurn would drop the turn with work
// left and no early wake.
bool orderState::due(const flowState* f, rt::TimePoint now) const {
  if (f->outHead) return true;
  uint16_t i = f->ring[f->next & orderMask];
  if (i && items_[i].seq == f->next) return true;
  if (f->releasing && distance(f->release, f->next) >= 0) return true;
  return expired(f, now);
}

// Moves held items to the out list in number order without handing them over. It leaves the
// expected number alone; callers that go on ordering set it themselves.
std::pair<uint16_t, bool> orderState::flushHeld(flowState* f) {
  uint16_t top = 0;
  bool any = false;
  for (int k = 0; k < orderWindow && f->held > 0; k++) {
    uint16_t s = static_cast<uint16_t>(f->next + k);
    uint16_t i = f->ring[s & orderMask];
    if (!i || items_[i].seq != s) continue;
    unhold(f, i);
    appendOut(f, i);
    top = s;
    any = true;
  }
  f->releasing = false;
  return {top, any};
}

bool orderState::deliverItem(lock& lk, uint16_t i) {
  item& it = items_[i];
  // Copied out because another reader may grow items_ while the lock is free; the buffer behind
  // the views stays with the item.
  uint64_t flow = it.flow;
  wire::RawAddr addr = it.addr;
  auto data = it.data;
  // Off every list while the lock is released: nobody else touches it.
  lk.unlock();
  hand_(flow, addr, data);
  lk.lock();
  // Released even after a close: end cannot find an item that is on no list.
  releaseItem(i);
  return !isClosed_;
}

bool orderState::runTurn(lock& lk, flowState* f, rt::TimePoint now) {
  // Bounds how long one reader is kept handing over for others; the remainder is left to the next
  // turn, at the latest the keeper's.
  for (int n = 0; n < orderTurn; n++) {
    uint16_t i = popDue(f, now);
    if (!i) break;
    if (!deliverItem(lk, i)) return false;
  }
  if (due(f, now)) {
    behind_ = true;
    wakeBy(now + orderBehind);
  } else if (f->closing) {
    closeInTurn(lk, f);
    return !isClosed_;
  } else if (f->ending) {
    end(f);
    return true;
  } else if (f->held > 0) {
    wakeBy(deadline(f, now));
  }
  // Cleared under the same lock hold as the due check, so a datagram queued by another reader
  // cannot slip in between unseen.
  f->turn = false;
  return true;
}

bool orderState::deliverInTurn(lock& lk, flowState* f, const incoming& d, rt::TimePoint now) {
  f->turn = true;
  lk.unlock();
  hand_(d.flow, d.addr, d.data);
  lk.lock();
  if (isClosed_) return false;
  return runTurn(lk, f, now);
}

bool orderState::deliverOut(lock& lk, flowState* f) {
  while (uint16_t i = popOut(f)) {
    if (!deliverItem(lk, i)) return false;
  }
  return true;
}

void orderState::outOrDeliver(lock& lk, flowState* f, const incoming& d, rt::TimePoint now) {
  if (f->turn || f->outHead) {
    // With the turn taken, this reader cannot hand over itself, so the copy is made even when the
    // budget refuses it.
    if (uint16_t i = copyIn(d, now, f->turn)) {
      appendOut(f, i);
      if (f->turn) return;  // its holder hands it over
      f->turn = true;
      runTurn(lk, f, now);
      return;
    }
    if (f->turn) return;  // no room even unaccounted: dropped
    f->turn = true;
    if (!deliverOut(lk, f)) return;
  }
  deliverInTurn(lk, f, d, now);
}

void orderState::refused(lock& lk, flowState* f, const incoming& d, rt::TimePoint now) {
  auto [top, any] = flushHeld(f);
  const bool behind = any && distance(top, d.seq) > 0;
  // Held datagrams numbered after this one went out first: it is late.
  if (behind) count_.Late++;
  // Ordering resumes after the higher number: if 2 is refused while 3, 4 and 5 are held, they go
  // out first, then 2, and 6 is expected next.
  uint16_t from = behind ? top : d.seq;
  f->next = static_cast<uint16_t>(from + 1);
  if (f->turn) {
    if (uint16_t i = copyIn(d, now, true)) appendOut(f, i);
    return;
  }
  f->turn = true;
  if (!deliverOut(lk, f)) return;
  deliverInTurn(lk, f, d, now);
}

void orderState::closeInTurn(lock& lk, flowState* f) {
  count_.HeldDropped += static_cast<uint64_t>(f->held);
  uint64_t flow = f->flow;
  // Ended before the handler runs unlocked, so a datagram of the same flow arriving meanwhile
  // starts a fresh record.
  end(f);
  if (closed_) call(lk, [&] { closed_(flow); });
}

void orderState::receiveFlowClose(uint64_t flow, rt::TimePoint now) {
  lock lk(mu_);
  flowState* f = isClosed_ ? nullptr : find(flow);
  if (!f) {
    lk.unlock();
    if (closed_) closed_(flow);
    return;
  }
  f->closing = true;
  // If another reader has the turn, its runTurn sees the closing flag and finishes the close.
  if (!f->turn) {
    f->turn = true;
    runTurn(lk, f, now);
  }
}

void orderState::keepOrder(rt::TimePoint now) {
  lock lk(mu_);
  // Cleared before the pass, because a turn that again leaves work behind sets it anew.
  behind_ = false;
  for (int k = 0; k < orderFlows && !isClosed_; k++) {
    flowState* f = flows_[k];
    if (!f || f->turn) continue;
    if (!f->ending && !f->closing && now - f->lastSeq >= orderIdle) {
      flushHeld(f);
      f->ending = true;
    }
    if (f->ending || f->closing || due(f, now)) {
      f->turn = true;
      runTurn(lk, f, now);
    }
  }
}

rt::TimePoint orderState::orderWake(rt::TimePoint now, rt::TimePoint at) {
  std::lock_guard g(mu_);
  if (behind_) at = std::min(at, now + orderBehind);
  for (auto* f : flows_) {
    if (!f) continue;
    at = std::min(at, f->lastSeq + orderIdle);
    if (f->held > 0 && !f->turn) at = std::min(at, deadline(f, now));
  }
  planned_ = at;
  return at;
}

void orderState::wakeBy(rt::TimePoint at) {
  // Only an earlier time than planned disturbs the keeper. The callback runs with the lock held,
  // so it must not call back into methods that take it.
  if (planned_ && at >= *planned_) return;
  planned_ = at;
  if (wake_) wake_();
}

void orderState::close() {
  std::lock_guard g(mu_);
  for (auto* f : flows_) {
    if (f) end(f);
  }
  // A reader still inside a handler sees this on relocking and leaves its flow record alone, which
  // end has already put up for reuse.
  isClosed_ = true;
}

}  // namespace vrx::session
