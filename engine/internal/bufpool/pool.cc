#include "engine/internal/bufpool/pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include "engine/internal/rt/sanitizers.h"

#if defined(VRX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace vrx::bufpool {

namespace detail {
struct BufferAccess {
  static Buffer Make(std::uint8_t* block, std::size_t len, std::size_t cap) noexcept { return Buffer(block, len, cap); }
  static std::uint8_t* Take(Buffer& b) noexcept {
    std::uint8_t* p = b.data_;
    b.Forget();
    return p;
  }
};
}  // namespace detail

namespace {

using detail::BufferAccess;
using detail::maxIdleBytes;

// Each class keeps idle blocks in two tiers. Every thread has a small cache
// that Get and Put reach without a lock; a cache that runs dry or overflows
// trades a whole batch with the class's shared list under its mutex. Buffers
// are routinely taken on one loop thread and returned on another, so the
// shared list is what carries blocks from the threads that free them to the
// threads that need them.
enum Class : int { small, packet, medium, chunk, rec, classCount };

struct ClassInfo {
  std::size_t size;
  std::uint32_t batch;  // blocks moved between a cache and the shared list at once
};

// Batches of about 64 KiB: trips to the shared list are rare enough that its
// mutex stays uncontended, and a thread's cache (two batches) holds little.
constexpr ClassInfo classes[classCount] = {
    {SmallSize, 64}, {PacketSize, 32}, {MediumSize, 16}, {ChunkSize, 4}, {RecordSize, 4},
};
constexpr std::uint32_t maxBatch = 64;
constexpr std::uint32_t cacheSlots = 2 * maxBatch;

// Blocks a class's shared list holds at most.
constexpr std::size_t sharedCap(int c) { return maxIdleBytes / classes[c].size; }
constexpr std::size_t sharedFrom(int c) { return c == 0 ? 0 : sharedFrom(c - 1) + sharedCap(c - 1); }

// Under AddressSanitizer an idle block is poisoned, so a user who touches a
// buffer after returning it is caught.
void poisonIdle(std::uint8_t* p, std::size_t size) {
#if defined(VRX_ASAN)
  ASAN_POISON_MEMORY_REGION(p, size);
#else
  (void)p, (void)size;
#endif
}

void unpoison(std::uint8_t* p, std::size_t size) {
#if defined(VRX_ASAN)
  ASAN_UNPOISON_MEMORY_REGION(p, size);
#else
  (void)p, (void)size;
#endif
}

std::uint8_t* allocZeroed(std::size_t n) {
  void* p = std::calloc(1, n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(p);
}

void freeBlock(std::uint8_t* p, std::size_t size) {
  unpoison(p, size);
  std::free(p);
}

// The shared list keeps the idle blocks' addresses in an array of its own,
// not in links inside the blocks: a block freed on one thread and taken on
// another is cold in the taker's cache, and walking a batch's links cost a
// cache miss per block, one after the other, on the loop that refills
// (about 5 % of a node relay thread's time in a bulk download). A block is
// first touched again by whoever fills it. The arrays take about 240 KiB of
// address space for all classes, in pages touched only as lists grow.
class Central {
 public:
  constexpr Central(std::uint8_t** slots, std::size_t cap) : slots_(slots), cap_(cap) {}

  // False when the blocks would take the list past its bound; the caller
  // keeps them.
  bool Push(std::uint8_t* const* blocks, std::size_t count) {
    std::lock_guard lock(mu_);
    if (n_ + count > cap_) return false;
    for (std::size_t i = 0; i < count; i++) slots_[n_ + i] = blocks[i];
    n_ += count;
    return true;
  }

  // Moves up to max blocks into out; how many it moved.
  std::size_t Pop(std::uint8_t** out, std::size_t max) {
    std::lock_guard lock(mu_);
    const std::size_t k = n_ < max ? n_ : max;
    n_ -= k;
    for (std::size_t i = 0; i < k; i++) out[i] = slots_[n_ + i];
    return k;
  }

  std::size_t Blocks() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::uint8_t** slots_;
  std::size_t cap_;
  std::size_t n_ = 0;
};

constinit std::uint8_t* sharedSlots[sharedFrom(classCount)] = {};

// Constant-initialised and never destroyed: threads that end after main
// returns still hand their caches back here.
constinit Central centrals[classCount] = {
    {&sharedSlots[sharedFrom(small)], sharedCap(small)},   {&sharedSlots[sharedFrom(packet)], sharedCap(packet)},
    {&sharedSlots[sharedFrom(medium)], sharedCap(medium)}, {&sharedSlots[sharedFrom(chunk)], sharedCap(chunk)},
    {&sharedSlots[sharedFrom(rec)], sharedCap(rec)},
};
constinit std::atomic<std::size_t> fresh[classCount];

enum CacheState : std::uint8_t { unregistered, registered, gone };

// Trivial, so the fast paths reach it without a thread-local guard; its
// flush at thread exit hangs on a separate object registered on first use.
struct Cache {
  std::uint8_t* slots[classCount][cacheSlots];
  std::uint32_t n[classCount];
  CacheState state;
};
constinit thread_local Cache cache{};

// Hands blocks[0..count) to the shared list, or frees them when the list is
// full.
void toCentral(int c, std::uint8_t* const* blocks, std::size_t count) {
  if (centrals[c].Push(blocks, count)) return;
  for (std::size_t i = 0; i < count; i++) freeBlock(blocks[i], classes[c].size);
}

void flushCache() {
  Cache& k = cache;
  for (int c = 0; c < classCount; c++) {
    std::uint32_t& n = k.n[c];
    while (n > 0) {
      std::uint32_t count = n < classes[c].batch ? n : classes[c].batch;
      n -= count;
      toCentral(c, &k.slots[c][n], count);
    }
  }
  // Buffers put back later by this thread's exiting objects skip the cache.
  k.state = gone;
}

struct Flusher {
  ~Flusher() { flushCache(); }
};

void registerFlusher() {
  static thread_local Flusher flusher;
  (void)flusher;
  cache.state = registered;
}

// None idle: a block from the allocator, counted.
std::uint8_t* allocFresh(int c, std::size_t size) {
  fresh[c].fetch_add(1, std::memory_order_relaxed);
  return allocZeroed(size);
}

std::uint8_t* refill(int c) {
  Cache& k = cache;
  if (k.state == unregistered) registerFlusher();
  const std::size_t size = classes[c].size;
  std::uint8_t* out = nullptr;
  if (k.state == gone) {
    if (centrals[c].Pop(&out, 1) == 0) return allocFresh(c, size);
  } else {
    // The cache is empty here and a batch never exceeds its capacity.
    std::uint32_t& n = k.n[c];
    n = static_cast<std::uint32_t>(centrals[c].Pop(k.slots[c], classes[c].batch));
    if (n == 0) return allocFresh(c, size);
    out = k.slots[c][--n];
  }
  unpoison(out, size);
  return out;
}

std::uint8_t* take(int c) {
  Cache& k = cache;
  std::uint32_t& n = k.n[c];
  if (n > 0) {
    std::uint8_t* p = k.slots[c][--n];
    unpoison(p, classes[c].size);
    return p;
  }
  return refill(c);
}

void spill(int c, std::uint8_t* p) {
  Cache& k = cache;
  if (k.state == gone) {
    toCentral(c, &p, 1);
    return;
  }
  if (k.state == unregistered) registerFlusher();
  std::uint32_t& n = k.n[c];
  if (n == 2 * classes[c].batch) {
    n -= classes[c].batch;
    toCentral(c, &k.slots[c][n], classes[c].batch);
  }
  k.slots[c][n++] = p;
}

void give(int c, std::uint8_t* p) {
  poisonIdle(p, classes[c].size);
  Cache& k = cache;
  std::uint32_t& n = k.n[c];
  if (k.state == registered && n < 2 * classes[c].batch) {
    k.slots[c][n++] = p;
    return;
  }
  spill(c, p);
}

int classFor(std::size_t n) {
  if (n <= SmallSize) return small;
  if (n <= PacketSize) return packet;
  if (n <= MediumSize) return medium;
  if (n <= ChunkSize) return chunk;
  return -1;
}

int classOfCapacity(std::size_t cap) {
  switch (cap) {
    case SmallSize:
      return small;
    case PacketSize:
      return packet;
    case MediumSize:
      return medium;
    case ChunkSize:
      return chunk;
    default:
      return -1;
  }
}

// Gives b's block to class c when its capacity is exactly that class's size;
// otherwise b's destructor frees it.
void putIf(Buffer& b, int c) {
  if (c >= 0 && b.capacity() == classes[c].size) give(c, BufferAccess::Take(b));
}

}  // namespace

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    std::free(data_);
    data_ = o.data_;
    len_ = o.len_;
    cap_ = o.cap_;
    o.Forget();
  }
  return *this;
}

Buffer::~Buffer() { std::free(data_); }

void Buffer::SetLen(std::size_t n) {
  if (n > cap_) throw std::length_error("bufpool: length beyond the buffer's capacity");
  len_ = n;
}

Buffer Get(std::size_t n) {
  int c = classFor(n);
  if (c < 0) return BufferAccess::Make(allocZeroed(n), n, n);
  return BufferAccess::Make(take(c), n, classes[c].size);
}

void Put(Buffer b) { putIf(b, classOfCapacity(b.capacity())); }

Buffer GetRecord() { return BufferAccess::Make(take(rec), RecordSize, RecordSize); }

void PutRecord(Buffer b) { putIf(b, rec); }

Buffer GetPacket() { return BufferAccess::Make(take(packet), PacketSize, PacketSize); }

void PutPacket(Buffer b) { putIf(b, packet); }

namespace detail {
std::size_t Idle(std::size_t classSize) {
  for (int c = 0; c < classCount; c++) {
    if (classes[c].size == classSize) return centrals[c].Blocks() + cache.n[c];
  }
  return 0;
}

std::size_t Fresh(std::size_t classSize) {
  for (int c = 0; c < classCount; c++) {
    if (classes[c].size == classSize) return fresh[c].load(std::memory_order_relaxed);
  }
  return 0;
}
}  // namespace detail

}  // namespace vrx::bufpool
