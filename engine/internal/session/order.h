// The receiver's ordering of numbered datagrams: for up to orderFlows flows
// at once, a datagram whose number is the next expected is handed over, one
// that arrived early is held, and a missing one is waited for only as long
// as the hold time allows (the path's round trip, shortened when datagrams
// of the session have recently been only a little late). Late datagrams are
// handed over out of order, never dropped. Also the short memory of flows
// the peer closed, and the delivery of those closes.
//
// Any number of reader tasks deliver at once; per flow one of them at a time
// holds the turn and hands over, the others put their datagrams on the
// flow's out list for it. Handlers run without the ordering lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/internal/bufpool/budget.h"
#include "engine/internal/bufpool/pool.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/wire/addr.h"

namespace vrx::session {

using namespace std::chrono_literals;

inline constexpr int orderFlows = 16;
inline constexpr int orderWindow = 2048;
inline constexpr uint16_t orderMask = 2047;
inline constexpr int orderPerFlow = 2048;
inline constexpr int orderPerSession = 4096;
inline constexpr int orderHardCap = 8192;
inline constexpr int orderTurn = 64;
inline constexpr rt::Duration orderIdle = 5s;
inline constexpr rt::Duration orderBehind = 1ms;
inline constexpr rt::Duration holdFloor = 2ms;
inline constexpr rt::Duration holdSlack = 1ms;
inline constexpr rt::Duration holdCapFloor = 10ms;
inline constexpr rt::Duration holdCapCeiling = 100ms;
inline constexpr rt::Duration holdNoRTT = 30ms;
inline constexpr int skewSlots = 10;
inline constexpr int closedFlowSlots = 64;
inline constexpr int givenGaps = 8;
inline constexpr int youngCaps = 4;
inline constexpr rt::Duration closedQuiet = 1s;
// A datagram that fills a given-up gap within this long of the wait's end
// tells how late the session's datagrams are.
inline constexpr rt::Duration lateSampleWindow = 100ms;

// One received datagram. The address's name and the payload are views that
// live as long as the call that hands it in.
struct incoming {
  uint64_t flow = 0;
  wire::RawAddr addr;
  std::span<const uint8_t> data;
  uint16_t seq = 0;
  bool numbered = false;
};

struct orderCounts {
  uint64_t Unordered = 0;
  uint64_t Late = 0;
  uint64_t Jumps = 0;
  uint64_t GivenUp = 0;
  uint64_t HeldDropped = 0;
  uint64_t Unreserved = 0;
  uint64_t Overflow = 0;
};

// Flows the peer closed within the last closedQuiet: numbered datagrams of
// theirs still arriving are stragglers. Guarded by the session lock.
class closedFlows {
 public:
  void note(uint64_t flow, rt::TimePoint now);
  bool holds(uint64_t flow, rt::TimePoint now) const;

 private:
  struct entry {
    uint64_t flow = 0;
    rt::TimePoint at{};
  };
  std::array<entry, closedFlowSlots> ring_{};
  int head_ = 0;
  int n_ = 0;
  rt::TimePoint last_{};
};

// The hold cap from the carriers' smallest minimum RTT (none: holdNoRTT).
rt::Duration holdCap(std::optional<rt::Duration> minRTT);

class orderState {
 public:
  using HandFunc = std::function<void(uint64_t flow, const wire::RawAddr& addr, std::span<const uint8_t> data)>;
  using ClosedFunc = std::function<void(uint64_t flow)>;

  // born: the session's birth, which the lateness seconds count from. hand
  // receives every datagram; closed (may be empty) every flow close; wake
  // asks the keeper to call orderWake again, and must not block.
  orderState(rt::TimePoint born, HandFunc hand, ClosedFunc closed, std::function<void()> wake);
  ~orderState();
  orderState(const orderState&) = delete;
  orderState& operator=(const orderState&) = delete;

  // The budget that held datagrams are reserved in; before the first
  // numbered datagram.
  void adopt(bufpool::Budget* budget);
  // Stored by the session tick without the lock.
  void setCap(rt::Duration cap) { capNs_.store(cap.count(), std::memory_order_relaxed); }

  void receiveDatagram(const incoming& d, rt::TimePoint now);
  void receiveFlowClose(uint64_t flow, rt::TimePoint now);
  // The keeper's work after every wake: ends idle flows and hands over
  // what is due.
  void keepOrder(rt::TimePoint now);
  // The keeper's next wake, at most at.
  rt::TimePoint orderWake(rt::TimePoint now, rt::TimePoint at);
  // Ends every flow; later datagrams are dropped.
  void close();

  orderCounts counts() const;
  // Datagrams held over all flows, out lists included.
  int held() const;
  rt::Duration hold(rt::TimePoint now) const;

 private:
  struct item {
    uint16_t seq = 0;
    rt::TimePoint at{};
    bufpool::Buffer buf;
    uint64_t flow = 0;
    wire::RawAddr addr;
    std::span<const uint8_t> data;
    bool reserved = false;
    bool used = false;
    uint16_t prev = 0, next = 0;
  };
  struct gap {
    uint16_t lo = 0, hi = 0;
    rt::TimePoint at{};
    bool set = false;
  };
  struct flowState {
    uint64_t flow = 0;
    uint16_t next = 0;
    bool turn = false;
    int held = 0;
    uint16_t first = 0, last = 0;
    uint16_t outHead = 0, outTail = 0;
    uint16_t release = 0;
    bool releasing = false;
    bool closing = false, ending = false;
    rt::TimePoint began{}, lastSeq{};
    std::array<gap, givenGaps> gaps{};
    int gapHead = 0;
    std::array<uint16_t, orderWindow> ring{};
  };
  struct skewSlot {
    int64_t sec = 0;
    rt::Duration max{0};
    bool seen = false;
  };
  using lock = std::unique_lock<std::mutex>;

  flowState* find(uint64_t flow) const;
  flowState* start(uint64_t flow, uint16_t seq, rt::TimePoint now);
  void order(lock& lk, flowState* f, const incoming& d, rt::TimePoint now);
  uint16_t copyIn(const incoming& d, rt::TimePoint now, bool unreserved);
  void releaseItem(uint16_t i);
  void unhold(flowState* f, uint16_t i);
  void appendOut(flowState* f, uint16_t i);
  uint16_t popOut(flowState* f);
  void makeRoom(flowState* f, rt::TimePoint now);
  void giveUp(flowState* g);
  uint16_t popDue(flowState* f, rt::TimePoint now);
  bool due(const flowState* f, rt::TimePoint now) const;
  bool expired(const flowState* f, rt::TimePoint now) const;
  rt::TimePoint deadline(const flowState* f, rt::TimePoint now) const;
  std::pair<uint16_t, bool> flushHeld(flowState* f);
  // The turn's holder: false when the state closed while the lock was
  // released, so the flow must no longer be touched.
  bool runTurn(lock& lk, flowState* f, rt::TimePoint now);
  bool deliverItem(lock& lk, uint16_t i);
  bool deliverInTurn(lock& lk, flowState* f, const incoming& d, rt::TimePoint now);
  bool deliverOut(lock& lk, flowState* f);
  void outOrDeliver(lock& lk, flowState* f, const incoming& d, rt::TimePoint now);
  void refused(lock& lk, flowState* f, const incoming& d, rt::TimePoint now);
  void closeInTurn(lock& lk, flowState* f);
  void end(flowState* f);
  void wakeBy(rt::TimePoint at);
  void noteSkew(rt::Duration v, rt::TimePoint now);
  void filledLate(flowState* f, uint16_t seq, rt::TimePoint now);
  rt::Duration holdLocked(rt::TimePoint now) const;
  rt::Duration cap() const;
  void call(lock& lk, const std::function<void()>& fn);

  const rt::TimePoint born_;
  const HandFunc hand_;
  const ClosedFunc closed_;
  const std::function<void()> wake_;
  std::atomic<int32_t> live_{0};
  std::atomic<int64_t> capNs_{0};

  mutable std::mutex mu_;
  bufpool::Budget* budget_ = nullptr;
  std::array<flowState*, orderFlows> flows_{};
  std::vector<flowState*> spare_;
  std::vector<std::unique_ptr<flowState>> owned_;  // every record ever made
  std::vector<item> items_;                        // index 0 is never used
  std::vector<uint16_t> free_;
  int inUse_ = 0;
  int held_ = 0;
  std::array<skewSlot, skewSlots> skew_{};
  std::optional<rt::TimePoint> planned_;
  bool behind_ = false;
  bool isClosed_ = false;
  orderCounts count_;
};

}  // namespace vrx::session
