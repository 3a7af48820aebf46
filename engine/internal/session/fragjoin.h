// The receiver's joiner of cut datagrams: DATAGRAM_FRAG pieces, arriving in
// any order on a datagram carrier, are gathered per carrier and fragment id
// until all of them are there. The joiner holds at most maxFragPartials
// datagrams at once, each at most maxJoined bytes, reserved in the session's
// byte budget; what it gives up on is counted, never kept.
//
// Not safe for concurrent use: the session calls it under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/errs/errs.h"
#include "engine/internal/rt/timesource.h"

namespace vrx::session {

inline constexpr int maxFragPartials = 64;
inline constexpr rt::Duration fragExpiry = std::chrono::seconds(1);
// The largest joined datagram, and the largest single piece.
inline constexpr size_t maxJoined = 16384;

// Partial datagrams given up, by reason.
struct fragDrops {
  uint64_t incomplete = 0;  // a later fragment of the same carrier completed first
  uint64_t expired = 0;     // not complete fragExpiry after its first piece
  uint64_t evicted = 0;     // made room for a new one
  uint64_t noBudget = 0;    // the budget could not hold it
};

class fragJoiner {
 public:
  fragJoiner() = default;
  ~fragJoiner();
  fragJoiner(const fragJoiner&) = delete;
  fragJoiner& operator=(const fragJoiner&) = delete;

  // Adopts the budget that every partial is reserved in; call before add.
  void ready(bufpool::Budget* budget) { budget_ = budget; }
  bool isReady() const { return budget_ != nullptr; }

  // One piece of fragment id on carrier. Returns the joined frame once the
  // piece completes its datagram (hand it back to free), else an empty
  // buffer. errFragMismatch when the piece contradicts its partial or its
  // own header; the partial is then dropped.
  Result<bufpool::Buffer> add(uint64_t carrier, uint64_t id, int index, int count,
                              std::span<const uint8_t> piece, rt::TimePoint now);
  // Drops every partial whose first piece is fragExpiry old.
  void sweep(rt::TimePoint now);
  // Drops everything; later pieces are ignored.
  void close();
  // Returns a joined buffer and its reservation.
  void free(bufpool::Buffer b);

  const fragDrops& dropped() const { return dropped_; }
  int partials() const { return n_; }

 private:
  struct partial {
    uint64_t carrier = 0;
    uint64_t id = 0;
    uint64_t age = 0;
    rt::TimePoint born{};
    bufpool::Buffer buf;  // the received pieces in index order
    std::array<uint16_t, 16> lens{};
    uint32_t have = 0;
    int count = 0;
  };

  void start(uint64_t carrier, uint64_t id, int index, int count, std::span<const uint8_t> piece,
             rt::TimePoint now);
  bool grow(partial& p, size_t pieceLen);
  bool take(size_t size, bufpool::Buffer& out);
  void place(partial& p, int index, std::span<const uint8_t> piece);
  void drop(int i);

  bufpool::Budget* budget_ = nullptr;
  std::array<partial, maxFragPartials> parts_;
  int n_ = 0;
  uint64_t age_ = 0;
  fragDrops dropped_;
  bool closed_ = false;
};

}  // namespace vrx::session
