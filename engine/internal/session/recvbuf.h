// The receive buffer of a stream: received bytes the program has not read,
// in order and out of order, in pooled buffers fitted to each piece, with
// the gaps between them counted against a stream and a session limit.
//
// Pieces are kept by offset in a tree, so that a piece arriving before many
// held ones moves none of them, and the length readable without a gap is
// kept as the pieces arrive instead of being counted on every question.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "engine/internal/bufpool/pool.h"

namespace vrx::session {

inline constexpr int maxStreamHoles = 1024;
// Stream data of a record beyond this size, the only data of the record,
// keeps the record's buffer as its piece: copied, it would take a buffer of
// the largest class all the same.
inline constexpr size_t recordAdoptFrom = bufpool::ChunkSize - 1024;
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
  // Keyed by the offset the piece started at; reading moves the front
  // piece's off past its key, never past the next key.
  using segments = std::map<uint64_t, segment>;

  explicit recvBuffer(std::atomic<int64_t>* total = nullptr) : total_(total) {}
  recvBuffer(const recvBuffer&) = delete;
  recvBuffer& operator=(const recvBuffer&) = delete;
  ~recvBuffer() { discard(); }

  // Copies what data adds. False once the gaps exceed the stream's or the
  // session's limit (the bytes are kept all the same).
  bool insert(uint64_t off, std::span<const uint8_t> data);
  // The same for the len bytes at from in piece, a buffer filled without
  // any lock held: where they all fall in one gap the buffer itself is
  // kept, else they are copied and the buffer goes back to its pool.
  bool adopt(uint64_t off, bufpool::Buffer piece, size_t len, size_t from = 0);
  size_t readInto(std::span<uint8_t> p);
  // Reads as readInto does, but whole pieces that fit in p are handed over
  // in taken instead of being copied, so that the caller copies them after
  // letting go of the lock that guards the buffer (copyTaken). The bytes of
  // a piece that fits only in part are copied at once, behind the room the
  // taken pieces fill.
  size_t take(std::span<uint8_t> p, std::vector<segment>& taken);
  // Copies the taken pieces to the front of p in order and gives their
  // buffers back.
  static void copyTaken(std::span<uint8_t> p, std::vector<segment>& taken);
  // Hands over the whole pieces that follow read without a gap, until they
  // hold most bytes or more, for the caller to pass on from their buffers
  // and give back with releasePieces: nothing is copied.
  size_t takeWhole(size_t most, std::vector<segment>& taken);
  static void releasePieces(std::vector<segment>& taken);
  size_t discard();
  // Bytes that follow read without a gap.
  size_t contiguous() const noexcept { return edge_ > read ? static_cast<size_t>(edge_ - read) : 0; }

  uint64_t read = 0;
  size_t buffered = 0;
  int holes = 0;
  const segments& segs() const noexcept { return segs_; }

 private:
  bool withinLimits() const noexcept;
  // Moves the front piece to taken when it follows read; its length, else 0.
  size_t takeFront(std::vector<segment>& taken);
  // The first piece ending after off, or end.
  segments::iterator after(uint64_t off);
  uint64_t stopBefore(segments::iterator it) const;
  // Counts the gaps that bytes [off, stop) filled or opened between the
  // pieces around it (it is the next piece).
  void countGaps(segments::iterator it, uint64_t off, uint64_t stop);
  void place(segments::iterator it, uint64_t off, std::span<const uint8_t> p);
  void merge(segments::iterator it);
  void advanceEdge();
  void changeHoles(int d);

  segments segs_;
  // The end of the bytes held without a gap after read.
  uint64_t edge_ = 0;
  std::atomic<int64_t>* total_;
};

// Gives a piece's buffer back to the pool of its capacity: a record buffer
// that a piece was adopted in goes back among the records.
void releasePiece(bufpool::Buffer b);

// The size of a pooled buffer for a piece of n bytes: the first class that
// holds them all with at most 1 KiB to spare, else the largest class they
// fill.
size_t recvPieceClass(size_t n);

}  // namespace vrx::session
