// The send buffer of a stream: what the program wrote, in pooled 16 KiB
// chunks addressed by stream offset, until the peer acknowledged it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/session/rangeset.h"

namespace vrx::session {

inline constexpr uint64_t chunkSize = 16384;

class sendBuffer {
 public:
  sendBuffer() = default;
  sendBuffer(const sendBuffer&) = delete;
  sendBuffer& operator=(const sendBuffer&) = delete;
  ~sendBuffer() { reset(); }

  // Appends at end; grow returns a new chunk or an empty Buffer when none
  // may be taken, which stops the copy.
  template <class Grow>
  size_t write(std::span<const uint8_t> p, Grow&& grow) {
    size_t taken = 0;
    while (taken < p.size()) {
      if (live() == 0) first = end / chunkSize;
      uint64_t k = end / chunkSize - first;
      if (k >= live()) {
        bufpool::Buffer c = grow();
        if (c.capacity() < chunkSize) break;
        c.SetLen(chunkSize);
        push(std::move(c));
      }
      uint8_t* at = chunkAt(k) + end % chunkSize;
      size_t n = std::min<size_t>(p.size() - taken, chunkSize - end % chunkSize);
      std::copy_n(p.data() + taken, n, at);
      taken += n;
      end += n;
    }
    return taken;
  }

  size_t ack(uint64_t start, uint64_t stop);
  size_t release();
  void markLost(uint64_t start, uint64_t stop);
  std::pair<uint64_t, uint64_t> takeLost(uint64_t max);
  size_t reset();

  // The bytes from off on that lie in one chunk, at most n.
  std::span<const uint8_t> bytesAt(uint64_t off, size_t n) const;
  // Copies [off, off + n) to out.
  void copyOut(uint64_t off, size_t n, uint8_t* out) const;
  size_t chunks() const noexcept { return live(); }

  uint64_t first = 0;
  uint64_t base = 0;
  uint64_t end = 0;
  uint64_t next = 0;
  rangeSet acked;
  rangeSet lost;

 private:
  size_t live() const noexcept { return store_.size() - head_; }
  uint8_t* chunkAt(uint64_t k) const { return const_cast<uint8_t*>(store_[head_ + k].data()); }
  void push(bufpool::Buffer c);
  bufpool::Buffer popFront();

  // The chunk list is store_[head_:]: it loses chunks at its front.
  std::vector<bufpool::Buffer> store_;
  size_t head_ = 0;
};

}  // namespace vrx::session
