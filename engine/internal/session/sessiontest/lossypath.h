// Test-only: records between two session cores over carriers numbered alike
// on both sides, on a fake clock. A datagram carrier's records may be lost,
// duplicated and delayed by a random extra time, which reorders them; a
// stream carrier's arrive in order after the base delay. Free of coroutines.
#pragma once

#include <algorithm>
#include <random>
#include <span>
#include <vector>

#include "engine/internal/rt/timesource.h"
#include "engine/internal/session/sessiontest/fake.h"

namespace vrx::session::sessiontest {

struct LossyPath {
  LossyPath(rt::FakeClock& c, Session* a, Session* b, uint32_t seed) : clock(c), ends{a, b}, rng(seed) {}
  virtual ~LossyPath() = default;

  rt::FakeClock& clock;
  Session* ends[2];
  std::vector<uint64_t> numbers;
  std::mt19937 rng;
  double drop = 0, dup = 0;
  rt::Duration delay{0}, jitter{0};
  // Every datagram record is lost while set.
  bool lose = false;
  // Records built, and those of them lost.
  uint64_t sent = 0, dropped = 0;

  struct InFlight {
    rt::TimePoint at;
    int to;
    uint64_t n;
    uint64_t num;
    std::vector<uint8_t> pt;
  };
  std::vector<InFlight> line;
  bufpool::Buffer buf = [] {
    bufpool::Buffer r = bufpool::GetRecord();
    r.SetLen(r.capacity());
    return r;
  }();

  // One record each way per carrier, where one is ready, and every record
  // now due; false when there was none.
  bool Step() {
    bool any = deliverDue();
    for (uint64_t n : numbers) {
      any |= send(0, n);
      any |= send(1, n);
    }
    return any;
  }
  void Pump() {
    while (Step()) {
    }
  }
  // Moves the clock by step until nothing is on the way, stepping the
  // receivers' ordering as their keepers would.
  void Drain(rt::Duration step = std::chrono::milliseconds(1)) {
    for (int i = 0; i < 100000; i++) {
      Pump();
      if (line.empty()) return;
      Advance(step);
    }
  }
  void Advance(rt::Duration d) {
    clock.Advance(d);
    for (Session* s : ends) s->ordering().keepOrder(clock.Now());
  }

  // The record the end from would send now on carrier n, without sending.
  built Build(int from, uint64_t n) {
    lanePtr cs = LaneOf(*ends[from], n);
    return cs ? ends[from]->nextRecord(cs.get(), buf.Whole()) : built{};
  }
  void Deliver(int to, uint64_t n, uint64_t num, std::span<const uint8_t> pt) {
    if (lanePtr cs = LaneOf(*ends[to], n)) ends[to]->handleRecord(cs.get(), num, pt);
  }

 protected:
  // Sees every record sent, lost or not; false keeps it from being
  // duplicated or reordered.
  virtual bool sending(int from, uint64_t n, std::span<const uint8_t> pt, bool delivered) { return true; }
  // Sees every record as it arrives, before the receiver does.
  virtual void arriving(int to, std::span<const uint8_t> pt) {}

 private:
  bool send(int from, uint64_t n) {
    Session& src = *ends[from];
    lanePtr cs = LaneOf(src, n);
    if (!cs) return false;
    built r = src.nextRecord(cs.get(), buf.Whole());
    if (r.done) src.carrierFailed(cs.get(), ErrClosed);
    if (r.n == 0) return false;
    sent++;
    std::span<const uint8_t> pt(buf.data() + 2, r.n - 2);
    const bool dgram = cs->dgram;
    std::uniform_real_distribution<double> u(0, 1);
    const bool lost = dgram && (lose || u(rng) < drop);
    const bool free = sending(from, n, pt, !lost) && dgram;
    if (lost) {
      dropped++;
      return true;
    }
    const int copies = free && u(rng) < dup ? 2 : 1;
    for (int i = 0; i < copies; i++) {
      rt::Duration extra{0};
      if (free && jitter > rt::Duration(0)) {
        extra = std::uniform_int_distribution<rt::Duration::rep>(0, jitter.count())(rng) * rt::Duration(1);
      }
      line.push_back({clock.Now() + delay + extra, 1 - from, n, r.num, std::vector<uint8_t>(pt.begin(), pt.end())});
    }
    return true;
  }

  bool deliverDue() {
    bool any = false;
    for (;;) {
      auto it = std::min_element(line.begin(), line.end(),
                                 [](const InFlight& a, const InFlight& b) { return a.at < b.at; });
      if (it == line.end() || it->at > clock.Now()) return any;
      InFlight r = std::move(*it);
      line.erase(it);
      arriving(r.to, r.pt);
      Deliver(r.to, r.n, r.num, r.pt);
      any = true;
    }
  }
};

}  // namespace vrx::session::sessiontest
