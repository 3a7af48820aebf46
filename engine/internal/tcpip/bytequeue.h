// A byte queue in pooled 16 KiB blocks: the send buffer (bytes kept until
// acknowledged, read again at any offset for retransmission) and the
// in-order part of the receive buffer (lent out to the reader in place).
// Blocks are taken as bytes arrive and given back as they are consumed, so
// an idle connection holds none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include "engine/internal/bufpool/pool.h"

namespace vrx::tcpip {

class ByteQueue {
 public:
  static constexpr size_t blockSize = bufpool::ChunkSize;

  ByteQueue() = default;
  ByteQueue(ByteQueue&&) = default;
  ByteQueue& operator=(ByteQueue&&) = default;
  ~ByteQueue();

  size_t Size() const noexcept { return size_; }
  bool Empty() const noexcept { return size_ == 0; }
  // Blocks held, in bytes.
  size_t Held() const noexcept { return blocks_.size() * bufpool::ChunkSize; }

  void Append(std::span<const uint8_t> b);
  // Drops the first n bytes (n <= Size()).
  void Consume(size_t n);
  // The contiguous bytes starting at offset off (off < Size()), at most max.
  std::span<const uint8_t> At(size_t off, size_t max) const;
  // The contiguous bytes at the front.
  std::span<uint8_t> Front();
  // The bytes at the front in up to out.size() pieces, one per block; the
  // number filled.
  size_t FrontParts(std::span<std::span<uint8_t>> out);
  // Copies n bytes from offset off into out.
  void CopyOut(size_t off, std::span<uint8_t> out) const;
  void Clear();

 private:
  std::deque<bufpool::Buffer> blocks_;
  size_t head_ = 0;  // offset of the first byte in blocks_.front()
  size_t size_ = 0;
};

}  // namespace vrx::tcpip
