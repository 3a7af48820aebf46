/*
 * Stores a byte stream in fixed-size pooled blocks and reads it back in place. One position rule
 * serves appending and reading: head_ plus a logical offset, divided by blockSize, picks the
 * block, and the remainder the place in it. Consuming moves head_ forward, so offsets count from
 * the oldest byte still held, and spans handed out point into blocks that consuming or clearing
 * returns to the pool.
 */
#include "engine/internal/tcpip/bytequeue.h"

#include <algorithm>
#include <cstring>

namespace vrx::tcpip {

ByteQueue::~ByteQueue() { Clear(); }

void ByteQueue::Clear() {
  for (auto& b : blocks_) bufpool::Put(std::move(b));
  blocks_.clear();
  head_ = 0;
  size_ = 0;
}

void ByteQueue::Append(std::span<const uint8_t> b) {
  while (!b.empty()) {
    size_t used = (head_ + size_) % blockSize;
    // The tail sits exactly at the end of the last block, or no block exists; a partly filled last
    // block is topped up first.
    if (used == 0 && head_ + size_ == blocks_.size() * blockSize) {
      blocks_.push_back(bufpool::Get(blockSize));
      used = 0;
    }
    size_t n = std::min(b.size(), blockSize - used);
    std::memcpy(blocks_.back().data() + used, b.data(), n);
    size_ += n;
    b = b.subspan(n);
  }
}

void ByteQueue::Consume(size_t n) {
  n = std::min(n, size_);
  head_ += n;
  size_ -= n;
  // With 16384-byte blocks, head_ 16000 and n 1000 give 17000: the front block goes back and head_
  // becomes 616. An emptied queue gives up its partly used block too.
  while (head_ >= blockSize || (size_ == 0 && !blocks_.empty())) {
    bufpool::Put(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = head_ >= blockSize ? head_ - blockSize : 0;
  }
  if (size_ == 0) head_ = 0;
}

std::span<const uint8_t> ByteQueue::At(size_t off, size_t max) const {
  if (off >= size_) return {};
  size_t abs = head_ + off;
  const auto& blk = blocks_[abs / blockSize];
  size_t in = abs % blockSize;
  size_t n = std::min({max, size_ - off, blockSize - in});
  return {blk.data() + in, n};
}

std::span<uint8_t> ByteQueue::Front() {
  if (size_ == 0) return {};
  size_t n = std::min(size_, blockSize - head_);
  return {blocks_.front().data() + head_, n};
}

size_t ByteQueue::FrontParts(std::span<std::span<uint8_t>> out) {
  size_t n = 0, off = 0;
  while (n < out.size() && off < size_) {
    size_t abs = head_ + off;
    size_t in = abs % blockSize;
    size_t len = std::min(size_ - off, blockSize - in);
    out[n++] = {blocks_[abs / blockSize].data() + in, len};
    off += len;
  }
  return n;
}

void ByteQueue::CopyOut(size_t off, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    auto part = At(off + done, out.size() - done);
    // Past the end of the queue the rest of out stays untouched, and the caller is not told.
    if (part.empty()) break;
    std::memcpy(out.data() + done, part.data(), part.size());
    done += part.size();
  }
}

}  // namespace vrx::tcpip
