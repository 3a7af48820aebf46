/*
 * Stores arriving stream bytes as pieces that never overlap, and hands them out from the front as
 * read advances. insert and adopt fill only the gaps between held pieces, correct the gap counts,
 * join neighbours where the bytes fit and then push edge_ forward. take and takeWhole move pieces
 * out, which copyTaken or releasePieces must then finish with. Nothing here locks, so the caller
 * has to serialise calls on one buffer; the gap total shared between streams is atomic.
 */
#include "engine/internal/session/recvbuf.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace vrx::session {

// For 3500 bytes this gives 4096. For 2000 it gives 1024, since 4096 would leave 2096 unused;
// place then puts the other 976 in a second buffer.
size_t recvPieceClass(size_t n) {
  for (size_t c : {size_t{1024}, size_t{4096}, size_t{16384}}) {
    if (n <= c && c - n <= 1024) return c;
  }
  if (n >= 16384) return 16384;
  if (n >= 4096) return 4096;
  return 1024;
}

void releasePiece(bufpool::Buffer b) {
  if (b.capacity() == bufpool::RecordSize) {
    bufpool::PutRecord(std::move(b));
  } else {
    bufpool::Put(std::move(b));
  }
}

// holes and the shared total move together, so discard can later subtract exactly this stream's
// share. Relaxed order is enough for a plain count that publishes no other data.
void recvBuffer::changeHoles(int d) {
  if (d == 0) return;
  holes += d;
  if (total_) total_->fetch_add(d, std::memory_order_relaxed);
}

bool recvBuffer::withinLimits() const noexcept {
  return holes <= maxStreamHoles && (!total_ || total_->load(std::memory_order_relaxed) <= maxSessionHoles);
}

recvBuffer::segments::iterator recvBuffer::after(uint64_t off) {
  auto it = segs_.upper_bound(off);
  // Pieces don't overlap, so only the one keyed at or before off can still reach past it.
  if (it != segs_.begin()) {
    auto before = std::prev(it);
    if (before->second.stop() > off) return before;
  }
  return it;
}

// Ahead of the first piece the boundary is read, so missing bytes at the very front count as a gap
// too.
uint64_t recvBuffer::stopBefore(segments::iterator it) const {
  return it == segs_.begin() ? read : std::prev(it)->second.stop();
}

// Must run before the map changes, as it reads the old neighbours. With read at 0 and a piece at
// 100, bytes [40, 60) split one gap into two (+1 +1 -1), while [0, 100) close it (-1).
void recvBuffer::countGaps(segments::iterator it, uint64_t off, uint64_t stop) {
  uint64_t prev = stopBefore(it);
  int d = 0;
  if (prev < off) d++;
  if (it != segs_.end()) {
    if (stop < it->second.off) d++;
    if (prev < it->second.off) d--;
  }
  changeHoles(d);
}

bool recvBuffer::insert(uint64_t off, std::span<const uint8_t> data) {
  if (!data.empty() && off + data.size() > read) {
    if (edge_ < read) edge_ = read;
    if (off < read) {
      data = data.subspan(static_cast<size_t>(read - off));
      off = read;
    }
    // Held bytes win over repeated ones. With [100, 200) held, [50, 250) places [50, 100), skips
    // 100 bytes and places [200, 250). The piece is looked up afresh each round because place may
    // merge it away.
    while (!data.empty()) {
      auto it = after(off);
      if (it != segs_.end() && it->second.off <= off) {
        size_t skip = static_cast<size_t>(std::min<uint64_t>(it->second.stop() - off, data.size()));
        data = data.subspan(skip);
        off += skip;
        continue;
      }
      size_t n = data.size();
      if (it != segs_.end()) n = static_cast<size_t>(std::min<uint64_t>(it->second.off - off, n));
      place(it, off, data.first(n));
      data = data.subspan(n);
      off += n;
    }
    advanceEdge();
  }
  return withinLimits();
}

bool recvBuffer::adopt(uint64_t off, bufpool::Buffer piece, size_t len, size_t from) {
  // Subtracting instead of adding from and len keeps the check from overflowing.
  if (from > piece.capacity() || len > piece.capacity() - from)
    throw std::length_error("session: adopted piece beyond its buffer");
  if (len > 0 && off >= read) {
    if (edge_ < read) edge_ = read;
    auto it = after(off);
    bool inGap = it == segs_.end() || it->second.off >= off + len;
    // A small piece right behind another goes into its spare room, as
    // insert would put it, rather than holding a buffer of its own.
    bool joins = it != segs_.begin() && std::prev(it)->second.stop() == off && std::prev(it)->second.spare() >= len;
    if (inGap && !joins) {
      countGaps(it, off, off + len);
      buffered += len;
      segs_.emplace_hint(it, off, segment{off, std::move(piece), from, len});
      merge(it);
      advanceEdge();
      return withinLimits();
    }
  }
  // insert copies, so the buffer can go back right after, also when every byte was a duplicate.
  bool ok = insert(off, std::span<const uint8_t>(piece.data() + from, len));
  releasePiece(std::move(piece));
  return ok;
}

// Expects p to lie wholly in the gap just before it.
void recvBuffer::place(segments::iterator it, uint64_t off, std::span<const uint8_t> p) {
  countGaps(it, off, off + p.size());
  buffered += p.size();
  if (it != segs_.begin()) {
    segment& s = std::prev(it)->second;
    if (s.stop() == off) {
      size_t n = std::min(p.size(), s.spare());
      if (n > 0) {
        std::memcpy(s.buf.data() + s.from + s.len, p.data(), n);
        s.len += n;
        p = p.subspan(n);
        off += n;
      }
      if (p.empty()) {
        // With the gap filled, the next piece may now fit in the spare room as well.
        merge(it);
        return;
      }
    }
  }
  auto first = segs_.end();
  while (!p.empty()) {
    size_t c = recvPieceClass(p.size());
    size_t n = std::min(p.size(), c);
    segment s;
    s.off = off;
    s.buf = bufpool::Get(c);
    s.buf.SetLen(c);
    std::memcpy(s.buf.data(), p.data(), n);
    s.len = n;
    auto at = segs_.emplace_hint(it, off, std::move(s));
    if (first == segs_.end()) first = at;
    p = p.subspan(n);
    off += n;
  }
  merge(it);
  merge(first);
}

// Invalidates it when the pieces join. Neither buffered nor the gap counts change, since the bytes
// only move.
void recvBuffer::merge(segments::iterator it) {
  if (it == segs_.begin() || it == segs_.end()) return;
  segment& a = std::prev(it)->second;
  segment& b = it->second;
  if (b.off != a.stop() || b.len > a.spare()) return;
  std::memcpy(a.buf.data() + a.from + a.len, b.buf.data() + b.from, b.len);
  a.len += b.len;
  releasePiece(std::move(b.buf));
  segs_.erase(it);
}

void recvBuffer::advanceEdge() {
  for (;;) {
    // after returns a piece ending past edge_, so each round makes progress until a gap or the
    // end.
    auto it = after(edge_);
    if (it == segs_.end() || it->second.off > edge_) return;
    edge_ = it->second.stop();
  }
}

size_t recvBuffer::takeFront(std::vector<segment>& taken) {
  auto it = segs_.begin();
  // Held pieces are never empty, so 0 can only mean that nothing follows read.
  if (it == segs_.end() || it->second.off != read) return 0;
  size_t n = it->second.len;
  read += n;
  buffered -= n;
  taken.push_back(std::move(it->second));
  segs_.erase(it);
  return n;
}

size_t recvBuffer::take(std::span<uint8_t> p, std::vector<segment>& taken) {
  size_t got = 0;
  for (auto it = segs_.begin(); got < p.size() && it != segs_.end() && it->second.off == read; it = segs_.begin()) {
    segment& s = it->second;
    if (s.len <= p.size() - got) {
      got += takeFront(taken);
      continue;
    }
    // For a 200-byte p and pieces of 150 and 100, the first is handed over and 50 bytes are copied
    // to p + 150. from grows as len shrinks, so the piece's spare room stays as it was.
    size_t n = p.size() - got;
    std::memcpy(p.data() + got, s.buf.data() + s.from, n);
    got += n;
    s.from += n;
    s.len -= n;
    s.off += n;
    read += n;
    buffered -= n;
    break;
  }
  return got;
}

// Pieces aren't split: with most at 100, pieces of 60 and 80 give 140.
size_t recvBuffer::takeWhole(size_t most, std::vector<segment>& taken) {
  size_t got = 0;
  while (got < most) {
    size_t n = takeFront(taken);
    if (n == 0) break;
    got += n;
  }
  return got;
}

// p must be the span given to take, whose whole pieces fill it from the start.
void recvBuffer::copyTaken(std::span<uint8_t> p, std::vector<segment>& taken) {
  size_t at = 0;
  for (auto& s : taken) {
    std::memcpy(p.data() + at, s.buf.data() + s.from, s.len);
    at += s.len;
  }
  releasePieces(taken);
}

void recvBuffer::releasePieces(std::vector<segment>& taken) {
  for (auto& s : taken) releasePiece(std::move(s.buf));
  taken.clear();
}

size_t recvBuffer::readInto(std::span<uint8_t> p) {
  std::vector<segment> taken;
  size_t n = take(p, taken);
  copyTaken(p, taken);
  return n;
}

// Clearing holes after the subtraction lets the destructor call this again without lowering the
// total twice. read stays, so later data continues from there.
size_t recvBuffer::discard() {
  size_t held = buffered;
  for (auto& [key, s] : segs_) releasePiece(std::move(s.buf));
  segs_.clear();
  buffered = 0;
  edge_ = read;
  if (total_ && holes != 0) total_->fetch_sub(holes, std::memory_order_relaxed);
  holes = 0;
  return held;
}

}  // namespace vrx::session
