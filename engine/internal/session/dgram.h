// The sending side's datagram state: queued datagrams, the flows they
// belong to and their class (interactive or bulk), the bulk queue, and the
// cut of a datagram too large for one record of its carrier; also the
// choices behind them that need no session. Guarded by the session lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/config.h"
#include "engine/internal/session/fragjoin.h"

namespace vrx::session {

inline constexpr size_t maxFlowsTracked = 4096;
inline constexpr size_t maxBulkDatagrams = 4096;
inline constexpr rt::Duration turnEvery = std::chrono::milliseconds(10);
inline constexpr int calmSlots = 50;
inline constexpr rt::Duration numberedTail = std::chrono::seconds(5);
inline constexpr rt::Duration flowIdle = std::chrono::seconds(10);
inline constexpr rt::Duration sweepEvery = std::chrono::seconds(1);
inline constexpr rt::Duration backupAfter = std::chrono::milliseconds(2);
inline constexpr rt::Duration slotLength = std::chrono::milliseconds(100);
// Bytes per second assumed of a datagram carrier without a rate estimate.
inline constexpr double unknownRate = 8000;
// Room a cut keeps free in each record for acknowledgements: its own, and
// ACK_FOR of every other stream carrier when it is the return carrier.
inline constexpr int64_t fragAckRoom = 26;
inline constexpr int64_t fragAckForRoom = 25;

// A first-in-first-out queue popped from the front over one reusable array:
// a push that finds the array's end moves the live entries back to its
// start when the array is at least twice as long as they are, and a queue
// that empties starts over at the start, so steady traffic allocates
// nothing.
template <class T>
class fifo {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  size_t size() const noexcept { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

  void push(T v) {
    if (items_.size() == items_.capacity() && head_ > 0 && items_.capacity() >= 2 * size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(std::move(v));
  }
  T pop() {
    T v = std::move(items_[head_++]);
    if (empty()) clear();
    return v;
  }
  // Keeps, in order, the entries keep answers true for; the others were
  // handed to keep and are gone.
  template <class F>
  void filter(F keep) {
    size_t out = head_;
    for (size_t i = head_; i < items_.size(); i++) {
      if (!keep(items_[i])) continue;
      if (out != i) items_[out] = std::move(items_[i]);
      out++;
    }
    items_.resize(out);
    if (empty()) clear();
  }
  void clear() noexcept {
    items_.clear();
    head_ = 0;
  }
  size_t capacity() const noexcept { return items_.capacity(); }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

// One queued datagram.
struct datagram {
  uint64_t flow = 0;
  // One DATAGRAM frame with 2 spare bytes to be numbered in place; its
  // capacity is reserved in the budget.
  bufpool::Buffer frame;
  rt::TimePoint deadline{};
};

// Why filling a record from a datagram queue stopped.
enum queueStop : uint8_t {
  queueOpen,   // the queue ran empty
  queueFull,   // the record is full
  queueFlush,  // the head fits no record of this carrier, which cannot cut
  queueCut,    // the head must be cut into pieces
};

enum dgClass : uint8_t { dgInteractive, dgBulk };

struct flowEntry {
  uint64_t id = 0;
  bool used = false;
  bool bulk = false;
  bool numbering = false;
  uint16_t seq = 0;
  int64_t slot = 0;
  int64_t slotBytes = 0;
  int calm = 0;
  rt::TimePoint lastBulk{};
  rt::TimePoint closedAt{};
  rt::TimePoint seen{};
};

// The flows the sender knows, at most maxFlowsTracked, in one slab with a
// free list; lookups try the previous hit first.
class flowTable {
 public:
  flowEntry* find(uint64_t id);
  // Finds or makes the entry; null when the table is full.
  flowEntry* take(uint64_t id, int64_t slot, rt::TimePoint now);
  // Frees the interactive entries not seen for flowIdle.
  void sweep(rt::TimePoint now);
  size_t size() const noexcept { return index_.size(); }
  template <class F>
  void forEachBulk(F fn) {
    for (auto& e : slab_)
      if (e.used && e.bulk) fn(e);
  }

  // The interactive flow that queued the most bytes in heavySlot.
  uint64_t heavy = 0;
  int64_t heavySlot = 0;
  int64_t heavyBytes = 0;
  bool hasHeavy = false;
  int bulkNow = 0;

 private:
  std::unordered_map<uint64_t, int32_t> index_;
  std::vector<flowEntry> slab_;
  std::vector<int32_t> free_;
  int32_t last_ = -1;
};

// The datagram cut in progress on one carrier.
struct fragState {
  bool on = false;
  bufpool::Buffer frame;
  uint64_t flow = 0;
  uint64_t id = 0;
  int count = 0;
  int next = 0;
  dgClass cls = dgInteractive;
  rt::TimePoint deadline{};
  rt::TimePoint firstSent{};
};

struct dgramSession {
  flowTable flows;
  fifo<datagram> bulk;
  rt::TimePoint lastTurn{};
  rt::TimePoint sweptAt{};
  rt::TimePoint seqRecv{};
  // The bulk datagrams have their turn queued in the bulk rotation.
  bool turnQueued = false;
  DatagramStats count;
};

struct fragSession {
  fragJoiner joiner;
  uint64_t nextID = 0;
  fragDrops seen;
};

// What the choice of bulk-datagram carriers knows of one carrier.
struct bulkCandidate {
  bool eligible = false;  // may carry striped traffic now
  rt::Duration base{0};   // smoothed RTT, else connect time, else 1 s
  rt::Duration minRTT{0};
};

// The carriers (bit i for position i, the first 32 only) that take bulk
// datagrams: the eligible ones within a few milliseconds of the fastest,
// leaving the datagram carrier dc (position, or -1) to interactive traffic
// when there is another.
uint32_t bulkSetOf(std::span<const bulkCandidate> carriers, int dc);

// How many pieces a frame of n bytes needs when a record of the carrier
// holds room bytes of frames: at least 2, ok only up to 16.
std::pair<int, bool> piecesFor(int64_t room, int64_t n, uint64_t id);

}  // namespace vrx::session
