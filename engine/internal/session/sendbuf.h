// The send buffer of a stream: what the program wrote, in pooled 16 KiB
// chunks addressed by stream offset, until the peer acknowledged it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/record/record.h"
#include "engine/internal/session/rangeset.h"

namespace vrx::session {

inline constexpr uint64_t chunkSize = 16384;

class sendBuffer {
 public:
  explicit sendBuffer(std::atomic<int64_t>* gapTotal = nullptr) : gapTotal_(gapTotal) {}
  sendBuffer(const sendBuffer&) = delete;
  sendBuffer& operator=(const sendBuffer&) = delete;
  ~sendBuffer() { reset(); }

  // Appends at end; grow returns a new chunk or an empty Buffer when none
  // may be taken, which stops the copy.
  template <class Grow>
  size_t write(std::span<const uint8_t> p, Grow&& grow) {
    size_t taken = 0;
    while (taken < p.size()) {
      uint8_t* at = roomAt(end, grow);
      if (at == nullptr) break;
      size_t n = std::min<size_t>(p.size() - taken, chunkSize - end % chunkSize);
      std::copy_n(p.data() + taken, n, at);
      taken += n;
      end += n;
    }
    return taken;
  }

  // Room at end for a writer to fill without the lock and then commit: at
  // most most bytes, a piece per chunk it spans in parts; the count of
  // pieces, 0 when grow gives no chunk. Until the commit nothing frees
  // those chunks: a reset meanwhile keeps them aside.
  template <class Grow>
  size_t reserve(size_t most, std::span<std::span<uint8_t>> parts, Grow&& grow) {
    size_t k = 0;
    uint64_t at = end;
    while (k < parts.size() && at - end < most) {
      uint8_t* p = roomAt(at, grow);
      if (p == nullptr) break;
      size_t n = std::min<size_t>(most - (at - end), chunkSize - at % chunkSize);
      parts[k++] = {p, n};
      at += n;
    }
    reserved_ = at - end;
    return k;
  }
  bool reserving() const noexcept { return reserved_ > 0; }
  // Ends the reservation: its first n bytes join the buffer, unless it was
  // reset meanwhile, when they are dropped with the chunks kept aside. The
  // chunks freed, those of room left unused past end's chunk included.
  size_t commit(size_t n);

  // Acknowledges [start, stop): the count of chunks it freed. They go back
  // to the pool, or into out when given, for a caller that holds locks to
  // put back once it released them.
  size_t ack(uint64_t start, uint64_t stop, std::vector<bufpool::Buffer>* out = nullptr);
  size_t release(std::vector<bufpool::Buffer>* out = nullptr);
  void markLost(uint64_t start, uint64_t stop);
  std::pair<uint64_t, uint64_t> takeLost(uint64_t max);
  size_t reset();

  // The peer stores every frame whole, so each gap it may hold in the
  // stream ends where some frame of ours began. Those starts above base
  // whose byte before is not acknowledged are kept: their count bounds the
  // peer's gaps, however the path lost and reordered the frames. The
  // count goes into the session's total too.
  void noteFrame(uint64_t off);
  size_t gaps() const noexcept { return starts_.size() - startsHead_; }
  // The first kept start above off; UINT64_MAX when none is.
  uint64_t startAfter(uint64_t off) const;

  // The bytes from off on that lie in one chunk, at most n.
  std::span<const uint8_t> bytesAt(uint64_t off, size_t n) const;
  // Copies [off, off + n) to out.
  void copyOut(uint64_t off, size_t n, uint8_t* out) const;
  // Lends [off, off + n) to a record that puts it at offset at: names it
  // where it lies, a piece per chunk, until giveBack(off). The record is
  // sealed from the chunks outside the stream's lock, so until then neither
  // an acknowledgement (of an earlier copy of those bytes) nor a reset
  // frees the chunks from the lent offset on. giveBack returns the chunks
  // it frees that were held for the loan.
  void lend(uint64_t off, size_t n, size_t at, std::vector<record::Piece>& out);
  size_t giveBack(uint64_t off);
  size_t chunks() const noexcept { return live(); }

  uint64_t first = 0;
  uint64_t base = 0;
  uint64_t end = 0;
  uint64_t next = 0;
  rangeSet acked;
  rangeSet lost;

 private:
  size_t live() const noexcept { return store_.size() - head_; }
  // Where the byte at off (at most one past the last chunk) goes, in a new
  // chunk from grow when the last one is full; null when grow gives none.
  template <class Grow>
  uint8_t* roomAt(uint64_t off, Grow& grow) {
    if (live() == 0) first = off / chunkSize;
    uint64_t k = off / chunkSize - first;
    if (k >= live()) {
      bufpool::Buffer c = grow();
      if (c.capacity() < chunkSize) return nullptr;
      c.SetLen(chunkSize);
      push(std::move(c));
    }
    return chunkAt(k) + off % chunkSize;
  }
  uint8_t* chunkAt(uint64_t k) const { return const_cast<uint8_t*>(store_[head_ + k].data()); }
  // Calls f with [off, off + n) a chunk's part at a time.
  template <class F>
  void eachPart(uint64_t off, size_t n, F&& f) const {
    while (n > 0) {
      auto part = bytesAt(off, n);
      f(part);
      off += part.size();
      n -= part.size();
    }
  }
  void push(bufpool::Buffer c);
  bufpool::Buffer popFront();
  void dropStarts(std::vector<uint64_t>::iterator from, std::vector<uint64_t>::iterator to);

  // The chunk list is store_[head_:]: it loses chunks at its front.
  std::vector<bufpool::Buffer> store_;
  size_t head_ = 0;
  uint64_t reserved_ = 0;
  // The chunks under a reservation that a reset took out of the list.
  std::vector<bufpool::Buffer> parked_;
  // The offsets lent to records being sealed, and the chunks a reset took
  // out of the list while they were.
  std::vector<uint64_t> loans_;
  std::vector<bufpool::Buffer> lentAside_;
  // Ascending from startsHead_; those below it were passed by base.
  std::vector<uint64_t> starts_;
  size_t startsHead_ = 0;
  std::atomic<int64_t>* gapTotal_;
};

}  // namespace vrx::session
