// Test-only: a carrier without I/O, and a driver that hands the records one
// session core builds to another, for tests and fuzzing of the core without
// tasks or sockets. Free of coroutines.
#pragma once

#include <atomic>
#include <deque>
#include <stdexcept>
#include <vector>

#include "engine/internal/bufpool/pool.h"
#include "engine/internal/session/session.h"

namespace vrx::session::sessiontest {

class FakeCarrier final : public Carrier {
 public:
  // A datagram carrier's records may be lost, reordered or duplicated on
  // the way; only a core session takes one.
  explicit FakeCarrier(uint64_t number, int maxRecord = 16366, bool datagram = false)
      : number_(number), max_(maxRecord), datagram_(datagram) {}
  Result<void> Close() override {
    closed = true;
    return {};
  }
  bool Datagram() const override { return datagram_; }
  int MaxRecord() const override { return max_; }
  uint64_t Number() const override { return number_; }
  asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t>) override {
    throw std::logic_error("fake carrier: no reading");
  }
  asio::awaitable<Result<void>> WriteRecord(uint64_t, std::span<uint8_t>, size_t) override {
    throw std::logic_error("fake carrier: no writing");
  }
  std::atomic<bool> closed{false};

 private:
  uint64_t number_;
  int max_;
  bool datagram_;
};

// The lane of the carrier numbered n, or null.
inline lanePtr LaneOf(Session& s, uint64_t n) {
  for (auto& cs : s.carrierList())
    if (cs->id == n) return cs;
  return nullptr;
}

// Moves records between two cores over pairs of fake carriers with the same
// number on both sides.
struct Link {
  Session* a;
  Session* b;
  std::vector<uint64_t> numbers;
  bufpool::Buffer buf = [] {
    bufpool::Buffer r = bufpool::GetRecord();
    r.SetLen(r.capacity());
    return r;
  }();
  uint64_t records = 0;
  // With a delay, records reach the other side once clock has moved on by
  // it, so that round trips take time.
  rt::Clock* clock = nullptr;
  rt::Duration delay{0};

  // One record each way per carrier, where one is ready, and every delayed
  // record that is due; false when none was.
  bool Step() {
    bool any = deliverDue();
    for (uint64_t n : numbers) {
      any |= move(*a, *b, n);
      any |= move(*b, *a, n);
    }
    return any;
  }
  // Until both sides are quiet or limit steps were taken.
  int Pump(int limit = 100000) {
    int steps = 0;
    while (steps < limit && Step()) steps++;
    return steps;
  }

 private:
  struct delayed {
    rt::TimePoint at;
    Session* to;
    uint64_t n;
    uint64_t num;
    std::vector<uint8_t> pt;
  };
  std::deque<delayed> line;

  bool deliverDue() {
    bool any = false;
    while (!line.empty() && line.front().at <= clock->Now()) {
      delayed d = std::move(line.front());
      line.pop_front();
      if (lanePtr dst = LaneOf(*d.to, d.n)) d.to->handleRecord(dst.get(), d.num, d.pt);
      any = true;
    }
    return any;
  }

  bool move(Session& from, Session& to, uint64_t n) {
    lanePtr src = LaneOf(from, n);
    lanePtr dst = LaneOf(to, n);
    if (!src) return false;
    built r = from.nextRecord(src.get(), buf.Whole());
    if (r.done) from.carrierFailed(src.get(), ErrClosed);
    if (r.n == 0) return false;
    records++;
    if (delay > rt::Duration(0)) {
      const uint8_t* p = buf.data() + 2;
      line.push_back({clock->Now() + delay, &to, n, r.num, std::vector<uint8_t>(p, p + r.n - 2)});
      return true;
    }
    if (dst) to.handleRecord(dst.get(), r.num, std::span<const uint8_t>(buf.data() + 2, r.n - 2));
    return true;
  }
};

}  // namespace vrx::session::sessiontest
