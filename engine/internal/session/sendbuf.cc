/*
 * Holds a stream's written bytes until they are acknowledged. Bytes enter at end through write, or
 * through reserve and commit; ack and markLost record what became of sent ranges, and takeLost
 * hands out what to send again. ack raises base, then release frees whole chunks below it, but
 * none past the lowest lent offset. reset empties the buffer yet sets aside chunks that a
 * reservation or loan still uses, which commit and giveBack free later. Nothing here takes a lock,
 * so callers must serialise the calls.
 */
#include "engine/internal/session/sendbuf.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vrx::session {

void sendBuffer::push(bufpool::Buffer c) {
  // A queue that lost chunks at its front moves its live ones back to the
  // start instead of growing, once the storage holds twice as many.
  if (store_.size() == store_.capacity() && head_ > 0 && store_.capacity() >= 2 * live()) {
    // With capacity 8, head_ 4 and 4 live chunks, the live ones move to slots 0 to 3 and the push
    // needs no reallocation.
    std::move(store_.begin() + static_cast<ptrdiff_t>(head_), store_.end(), store_.begin());
    store_.resize(store_.size() - head_);
    head_ = 0;
  }
  store_.push_back(std::move(c));
}

// Needs a live chunk, and leaves first alone: release advances it, while after a reset roomAt sets
// it anew.
bufpool::Buffer sendBuffer::popFront() {
  bufpool::Buffer c = std::move(store_[head_]);
  head_++;
  if (head_ == store_.size()) {
    store_.clear();
    head_ = 0;
  }
  return c;
}

size_t sendBuffer::ack(uint64_t start, uint64_t stop, std::vector<bufpool::Buffer>* out) {
  if (base >= stop) return 0;
  start = std::max(start, base);
  acked.add(start, stop);
  lost.remove(start, stop);
  // Bytes in (start, stop] follow acknowledged ones now: no gap ends there.
  auto live = starts_.begin() + static_cast<ptrdiff_t>(startsHead_);
  auto from = std::upper_bound(live, starts_.end(), start);
  dropStarts(from, std::upper_bound(from, starts_.end(), stop));
  if (!acked.empty() && acked.first().start <= base) {
    base = acked.first().end;
    acked.removeBelow(base);
    // dropStarts may have erased entries or moved startsHead_, so the iterator is taken afresh.
    live = starts_.begin() + static_cast<ptrdiff_t>(startsHead_);
    dropStarts(live, std::upper_bound(live, starts_.end(), base));
  }
  return release(out);
}

void sendBuffer::noteFrame(uint64_t off) {
  if (off <= base) return;
  if (auto it = acked.after(off - 1); it != acked.spans().end() && it->start < off) return;
  if (gaps() == 0 || off > starts_.back()) {
    starts_.push_back(off);
  } else {
    auto at = std::lower_bound(starts_.begin() + static_cast<ptrdiff_t>(startsHead_), starts_.end(), off);
    // A frame sent again from the same offset must not count twice in gapTotal_, since dropStarts
    // subtracts it once.
    if (*at == off) return;
    starts_.insert(at, off);
  }
  if (gapTotal_) gapTotal_->fetch_add(1, std::memory_order_relaxed);
}

uint64_t sendBuffer::startAfter(uint64_t off) const {
  auto it = std::upper_bound(starts_.begin() + static_cast<ptrdiff_t>(startsHead_), starts_.end(), off);
  return it == starts_.end() ? UINT64_MAX : *it;
}

void sendBuffer::dropStarts(std::vector<uint64_t>::iterator from, std::vector<uint64_t>::iterator to) {
  auto n = to - from;
  if (n == 0) return;
  if (gapTotal_) gapTotal_->fetch_sub(n, std::memory_order_relaxed);
  auto live = starts_.begin() + static_cast<ptrdiff_t>(startsHead_);
  if (from != live) {
    starts_.erase(from, to);
    return;
  }
  // Base passes them at the front: the storage moves once half of it is
  // behind.
  startsHead_ += static_cast<size_t>(n);
  if (startsHead_ == starts_.size()) {
    starts_.clear();
    startsHead_ = 0;
  } else if (startsHead_ >= 64 && 2 * startsHead_ >= starts_.size()) {
    starts_.erase(starts_.begin(), starts_.begin() + static_cast<ptrdiff_t>(startsHead_));
    startsHead_ = 0;
  }
}

// With base 40000 and no loans, chunks 0 and 1 end at 16384 and 32768 and are freed, while chunk 2
// ends at 49152 and stays. A loan at 20000 would keep chunk 1 too.
size_t sendBuffer::release(std::vector<bufpool::Buffer>* out) {
  size_t n = 0;
  uint64_t upTo = base;
  for (uint64_t l : loans_) upTo = std::min(upTo, l);
  while (live() > 0 && upTo >= (first + 1) * chunkSize) {
    if (out) {
      out->push_back(popFront());
    } else {
      bufpool::Put(popFront());
    }
    first++;
    n++;
  }
  return n;
}

// Adds only the unacknowledged parts within [base, next): with [200, 300) acknowledged, losing
// [100, 400) adds [100, 200) and [300, 400).
void sendBuffer::markLost(uint64_t start, uint64_t stop) {
  stop = std::min(stop, next);
  uint64_t cur = std::max(start, base);
  // A peer that acknowledges every other record leaves a span per record:
  // the walk starts at the first that matters, or losses in a large flight
  // would cost a walk over all of them each.
  for (auto it = acked.after(cur); it != acked.spans().end(); ++it) {
    const span& s = *it;
    if (s.start >= stop) break;
    if (cur < s.start) lost.add(cur, s.start);
    if (s.end >= stop) return;
    cur = s.end;
  }
  if (cur < stop) lost.add(cur, stop);
}

std::pair<uint64_t, uint64_t> sendBuffer::takeLost(uint64_t max) {
  if (lost.empty() || max == 0) return {0, 0};
  span s = lost.first();
  uint64_t n = std::min(max, s.end - s.start);
  // The range leaves lost here, so a caller that fails to send it must mark it lost again.
  lost.remove(s.start, s.start + n);
  return {s.start, n};
}

size_t sendBuffer::reset() {
  // The reserved room lies in the chunks from end's on, which a read may
  // still be writing to.
  if (reserving() && live() > 0) {
    size_t from = head_ + static_cast<size_t>(end / chunkSize - first);
    for (size_t i = from; i < store_.size(); i++) parked_.push_back(std::move(store_[i]));
    store_.resize(from);
  }
  // Parked chunks are not in this count, and loans make it 0: commit and giveBack count those
  // chunks when they free them.
  size_t n = live();
  if (!loans_.empty()) {
    n = 0;
    while (live() > 0) lentAside_.push_back(popFront());
  }
  while (live() > 0) bufpool::Put(popFront());
  std::vector<bufpool::Buffer>().swap(store_);
  head_ = 0;
  acked.clear();
  lost.clear();
  dropStarts(starts_.begin() + static_cast<ptrdiff_t>(startsHead_), starts_.end());
  base = next = end;
  return n;
}

size_t sendBuffer::commit(size_t n) {
  if (n > reserved_) throw std::logic_error("session: commit beyond the reserved room");
  reserved_ = 0;
  size_t freed = parked_.size();
  if (freed > 0) {
    for (auto& c : parked_) bufpool::Put(std::move(c));
    parked_.clear();
    return freed;
  }
  end += n;
  // From end 10000, reserving 30000 bytes takes chunks 0 to 2; committing 8000 puts end at 18000,
  // so chunk 2, starting at 32768, goes back and chunk 1 stays.
  while (live() > 0 && (first + live() - 1) * chunkSize > end) {
    bufpool::Put(std::move(store_.back()));
    store_.pop_back();
    freed++;
  }
  return freed;
}

std::span<const uint8_t> sendBuffer::bytesAt(uint64_t off, size_t n) const {
  uint64_t k = off / chunkSize - first;
  size_t at = off % chunkSize;
  return {chunkAt(k) + at, std::min<size_t>(n, chunkSize - at)};
}

void sendBuffer::lend(uint64_t off, size_t n, size_t at, std::vector<record::Piece>& out) {
  // Each loan has its own entry, so one offset may be lent twice. Lending 1000 bytes from 16000
  // with at 5 gives pieces of 384 bytes at 5 and 616 at 389.
  loans_.push_back(off);
  eachPart(off, n, [&](std::span<const uint8_t> part) {
    out.push_back({at, part.data(), part.size()});
    at += part.size();
  });
}

size_t sendBuffer::giveBack(uint64_t off) {
  auto it = std::find(loans_.begin(), loans_.end(), off);
  if (it == loans_.end()) throw std::logic_error("session: giving back bytes never lent");
  *it = loans_.back();
  loans_.pop_back();
  // Chunks set aside by a reset carry no offset to compare, so they wait for the last loan.
  if (!loans_.empty()) return release();
  size_t n = lentAside_.size();
  for (auto& c : lentAside_) bufpool::Put(std::move(c));
  lentAside_.clear();
  return n + release();
}

void sendBuffer::copyOut(uint64_t off, size_t n, uint8_t* out) const {
  eachPart(off, n, [&](std::span<const uint8_t> part) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  });
}

}  // namespace vrx::session
