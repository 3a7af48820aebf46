// Process-wide pools of byte buffers in fixed size classes, so that the data
// paths of the engine and the node take no allocation per packet or record.
//
// A Buffer owns one block. Get and the other getters hand out a block that an
// earlier user returned (its bytes are whatever that user left) or a new
// zero-filled one; Put and its siblings give the block back to the pool of
// its capacity. A Buffer dropped without being put back frees its block, so a
// forgotten Put costs an allocation later, never a leak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vrx::bufpool {

namespace detail {
struct BufferAccess;
}

inline constexpr std::size_t SmallSize = 1024;
inline constexpr std::size_t PacketSize = 2048;
inline constexpr std::size_t MediumSize = 4096;
inline constexpr std::size_t ChunkSize = 16384;
inline constexpr std::size_t RecordSize = 16448;

class Buffer {
 public:
  Buffer() noexcept = default;
  Buffer(Buffer&& o) noexcept : data_(o.data_), len_(o.len_), cap_(o.cap_) { o.Forget(); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Container vocabulary, so that a Buffer converts to std::span and works
  // with the standard algorithms.
  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  std::uint8_t* begin() noexcept { return data_; }
  std::uint8_t* end() noexcept { return data_ + len_; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + len_; }
  std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }

  // Moves the end of the buffer anywhere within its capacity (Go's b[:n]);
  // bytes uncovered by growing hold whatever the block held. Throws
  // std::length_error beyond the capacity.
  void SetLen(std::size_t n);

  std::span<std::uint8_t> Span() noexcept { return {data_, len_}; }
  std::span<const std::uint8_t> Span() const noexcept { return {data_, len_}; }
  // The whole block, whatever the length.
  std::span<std::uint8_t> Whole() noexcept { return {data_, cap_}; }

 private:
  friend struct detail::BufferAccess;

  Buffer(std::uint8_t* block, std::size_t len, std::size_t cap) noexcept : data_(block), len_(len), cap_(cap) {}
  void Forget() noexcept {
    data_ = nullptr;
    len_ = 0;
    cap_ = 0;
  }

  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

// A buffer of length n from the smallest of the 1024, 2048, 4096 and 16384
// classes that holds it; above 16384 a new buffer of exactly n bytes that no
// pool keeps.
Buffer Get(std::size_t n);
// Returns b to the pool of its capacity, whatever its length. A buffer of any
// other capacity, record buffers included, is freed.
void Put(Buffer b);

// The 16448-byte record buffers of carriers and sessions.
Buffer GetRecord();
void PutRecord(Buffer b);

// The 2048-byte packet buffers.
Buffer GetPacket();
void PutPacket(Buffer b);

namespace detail {
// Idle bytes each class's shared list may hold; blocks beyond that go back to
// the allocator, so a burst does not pin its peak memory for good. A thread's
// own cache adds at most about 128 KiB per class.
inline constexpr std::size_t maxIdleBytes = std::size_t{16} << 20;

// Blocks of the class of that size held idle: in the shared lists and in the
// calling thread's cache. For tests and diagnostics.
std::size_t Idle(std::size_t classSize);

// Blocks of the class of that size allocated so far, by every thread,
// because none was idle. Users that keep allocating while they hold about
// as much as before churn through the allocator (each block zeroed and
// faulted in again): what they gave back beyond the idle bound was freed.
// For diagnostics.
std::size_t Fresh(std::size_t classSize);
}  // namespace detail

}  // namespace vrx::bufpool
