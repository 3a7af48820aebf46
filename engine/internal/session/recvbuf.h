// The receive buffer of a stream: received bytes the program has not read,
// in order and out of order, in pooled buffers fitted to each piece, with
// the gaps between them counted against a stream and a session limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/internal/bufpool/pool.h"

namespace vrx::session {

inline constexpr int maxStreamHoles = 1024;
inline constexpr int64_t maxSessionHoles = 16384;

class recvBuffer {
 public:
  struct segment {
    uint64_t off = 0;
    bufpool::Buffer buf;
    // The data is buf[from, from + len).
    size_t from = 0;
    size_t len = 0;
    uint64_t stop() const noexcept { return off + len; }
    size_t spare() const noexcept { return buf.capacity() - from - len; }
  };

  explicit recvBuffer(std::atomic<int64_t>* total = nullptr) : total_(total) {}
  recvBuffer(const recvBuffer&) = delete;
  recvBuffer& operator=(const recvBuffer&) = delete;
  ~recvBuffer() { discard(); }

  bool insert(uint64_t off, std::span<const uint8_t> data);
  size_t readInto(std::span<uint8_t> p);
  size_t discard();
  // Bytes that follow read without a gap.
  size_t contiguous() const noexcept;

  uint64_t read = 0;
  size_t buffered = 0;
  int holes = 0;
  const std::vector<segment>& segs() const noexcept { return segs_; }

 private:
  void place(size_t i, uint64_t off, std::span<const uint8_t> p);
  void merge(size_t j);
  void changeHoles(int d);

  std::vector<segment> segs_;
  std::atomic<int64_t>* total_;
};

}  // namespace vrx::session
