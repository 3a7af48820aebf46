/*
 * Rebuilds datagrams from pieces that may arrive in any order, matched by carrier and fragment id.
 * A piece joins its partial or starts one, and the piece that fills the last gap makes add hand
 * over the whole buffer. Live partials fill the first n_ slots without gaps, and with a budget
 * each live buffer's capacity is reserved in it. Dropping a partial gives that back, while a
 * completed buffer leaves with its reservation still standing.
 */
#include "engine/internal/session/fragjoin.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/internal/session/errors.h"

namespace vrx::session {

fragJoiner::~fragJoiner() { close(); }

// An empty buffer without an error means there is nothing to deliver: more pieces are due, the
// piece was a repeat, the budget refused it, or the joiner is closed.
Result<bufpool::Buffer> fragJoiner::add(uint64_t carrier, uint64_t id, int index, int count,
                                        std::span<const uint8_t> piece, rt::TimePoint now) {
  if (closed_) return bufpool::Buffer();
  if (count < 2 || count > 16 || index < 0 || index >= count || piece.size() > maxJoined) return errFragMismatch;
  int i = 0;
  while (i < n_ && !(parts_[i].carrier == carrier && parts_[i].id == id)) i++;
  if (i == n_) {
    start(carrier, id, index, count, piece, now);
    return bufpool::Buffer();
  }
  partial& p = parts_[i];
  if (p.count != count) {
    drop(i);
    return errFragMismatch;
  }
  // An exact repeat is harmless, but different bytes for the same index discard the whole partial.
  if (p.have & (1u << index)) {
    size_t off = 0;
    for (int k = 0; k < index; k++) off += p.lens[k];
    bool same = p.lens[index] == piece.size() &&
                (piece.empty() || std::memcmp(p.buf.data() + off, piece.data(), piece.size()) == 0);
    if (same) return bufpool::Buffer();
    drop(i);
    return errFragMismatch;
  }
  if (p.buf.size() + piece.size() > maxJoined) {
    drop(i);
    return errFragMismatch;
  }
  if (p.buf.capacity() < p.buf.size() + piece.size() && !grow(p, piece.size())) {
    drop(i);
    dropped_.noBudget++;
    return bufpool::Buffer();
  }
  place(p, index, piece);
  if (std::popcount(p.have) < p.count) return bufpool::Buffer();

  bufpool::Buffer out = std::move(p.buf);
  p.buf = bufpool::Buffer();
  // Taking it out of the table: the last partial moves into its slot.
  n_--;
  // From here p names a slot that may hold another datagram's partial.
  if (i != n_) parts_[i] = std::move(parts_[n_]);
  parts_[n_] = partial();
  // Pieces of one carrier leave in fragment order, so an older partial of
  // that carrier still waiting has lost a piece.
  for (int k = n_ - 1; k >= 0; k--) {
    // Walking down keeps drop safe: the entry it moves into slot k has already been checked.
    if (parts_[k].carrier == carrier && parts_[k].id < id) {
      drop(k);
      dropped_.incomplete++;
    }
  }
  return out;
}

void fragJoiner::start(uint64_t carrier, uint64_t id, int index, int count, std::span<const uint8_t> piece,
                       rt::TimePoint now) {
  if (n_ == maxFragPartials) {
    sweep(now);
    if (n_ == maxFragPartials) {
      int oldest = 0;
      for (int k = 1; k < n_; k++) {
        if (parts_[k].age < parts_[oldest].age) oldest = k;
      }
      drop(oldest);
      dropped_.evicted++;
    }
  }
  bufpool::Buffer buf;
  // Assumes the other pieces are as long as this one: 3 pieces of 1000 bytes take 3000 at once. A
  // shorter first arrival is made up for by grow.
  if (!take(std::min(static_cast<size_t>(count) * piece.size(), maxJoined), buf)) {
    dropped_.noBudget++;
    return;
  }
  age_++;
  partial& p = parts_[n_++];
  p = partial();
  p.carrier = carrier;
  p.id = id;
  p.age = age_;
  p.born = now;
  p.buf = std::move(buf);
  p.count = count;
  place(p, index, piece);
}

bool fragJoiner::take(size_t size, bufpool::Buffer& out) {
  out = bufpool::Get(size);
  // A quarter of the budget stays for the session's other uses.
  if (budget_ && !budget_->TryReserveKeeping(static_cast<int64_t>(out.capacity()), budget_->Limit() / 4)) {
    bufpool::Put(std::move(out));
    return false;
  }
  out.SetLen(0);
  return true;
}

// Old and new buffers are both reserved until the copy is done; on failure the partial is
// unchanged.
bool fragJoiner::grow(partial& p, size_t pieceLen) {
  size_t largest = pieceLen;
  for (int k = 0; k < p.count; k++) {
    if (p.have & (1u << k)) largest = std::max<size_t>(largest, p.lens[k]);
  }
  size_t size = std::max(p.buf.size() + pieceLen, static_cast<size_t>(p.count) * largest);
  bufpool::Buffer next;
  if (!take(std::min(size, maxJoined), next)) return false;
  next.SetLen(p.buf.size());
  if (!p.buf.empty()) std::memcpy(next.data(), p.buf.data(), p.buf.size());
  free(std::move(p.buf));
  p.buf = std::move(next);
  return true;
}

// Needs enough capacity and an index not yet held. With lengths 500, 0 and 300, placing 400 bytes
// at index 1 moves the last 300 from offset 500 to 900.
void fragJoiner::place(partial& p, int index, std::span<const uint8_t> piece) {
  size_t off = 0;
  for (int k = 0; k < index; k++) off += p.lens[k];
  size_t len = p.buf.size();
  p.buf.SetLen(len + piece.size());
  // The pieces of higher index move up to make room.
  if (off < len) std::memmove(p.buf.data() + off + piece.size(), p.buf.data() + off, len - off);
  if (!piece.empty()) std::memcpy(p.buf.data() + off, piece.data(), piece.size());
  p.lens[index] = static_cast<uint16_t>(piece.size());
  p.have |= 1u << index;
}

void fragJoiner::sweep(rt::TimePoint now) {
  for (int k = n_ - 1; k >= 0; k--) {
    if (now - parts_[k].born >= fragExpiry) {
      drop(k);
      dropped_.expired++;
    }
  }
}

void fragJoiner::close() {
  while (n_ > 0) drop(n_ - 1);
  closed_ = true;
}

void fragJoiner::free(bufpool::Buffer b) {
  if (budget_) budget_->Release(static_cast<int64_t>(b.capacity()));
  bufpool::Put(std::move(b));
}

// Moves the last partial into slot i, so indexes and references to either slot are stale
// afterwards.
void fragJoiner::drop(int i) {
  free(std::move(parts_[i].buf));
  n_--;
  if (i != n_) parts_[i] = std::move(parts_[n_]);
  parts_[n_] = partial();
}

}  // namespace vrx::session
