#include "engine/internal/session/order.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <thread>

namespace vrx::session {
namespace {

using Seqs = std::vector<int>;

// Hands in datagrams whose payload is their own number, and records what
// the ordering hands over, per flow.
struct Ordering : ::testing::Test {
  rt::TimePoint t0 = rt::TimePoint(std::chrono::hours(1));
  std::shared_ptr<bufpool::Budget> budget = bufpool::NewBudget(1 << 24);
  std::mutex mu;
  std::map<uint64_t, Seqs> got;
  std::vector<uint64_t> closes;
  int wakes = 0;
  orderState o{t0, [this](uint64_t flow, const wire::RawAddr&, std::span<const uint8_t> data) {
                 std::lock_guard g(mu);
                 got[flow].push_back(data[0] | data[1] << 8);
               },
               [this](uint64_t flow) {
                 std::lock_guard g(mu);
                 closes.push_back(flow);
               },
               [this] { wakes++; }};
  Ordering() {
    o.adopt(budget.get());
    o.setCap(holdCap(std::chrono::milliseconds(60)));  // 20 ms
  }
  ~Ordering() override {
    o.close();
    EXPECT_EQ(budget->Used(), 0) << "held datagrams kept their reservation";
  }
  void send(uint64_t flow, int seq, rt::TimePoint at, bool numbered = true) {
    uint8_t data[2] = {static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8)};
    incoming d;
    d.flow = flow;
    d.addr = {wire::AddrIPv4, wire::IP::V4({10, 0, 0, 1}), {}, 53};
    d.data = data;
    d.seq = static_cast<uint16_t>(seq);
    d.numbered = numbered;
    o.receiveDatagram(d, at);
  }
  Seqs of(uint64_t flow) {
    std::lock_guard g(mu);
    return got[flow];
  }
};

TEST_F(Ordering, HandsOverInOrder) {
  struct {
    const char* name;
    Seqs arrive;
    Seqs want;
  } cases[] = {
      {"in order", {0, 1, 2}, {0, 1, 2}},
      {"one swapped", {0, 2, 1}, {0, 1, 2}},
      {"reversed", {3, 2, 1, 0}, {0, 1, 2, 3}},
      {"a first number of 5 waits for 0 to 4", {5}, {}},
      {"a run already under way", {3000, 3001}, {3000, 3001}},
      {"a duplicate is handed over again", {0, 1, 1}, {0, 1, 1}},
  };
  uint64_t flow = 100;
  for (const auto& c : cases) {
    for (int s : c.arrive) send(flow, s, t0);
    EXPECT_EQ(of(flow), c.want) << c.name;
    flow++;
  }
  EXPECT_EQ(o.counts().Late, 1u);
}

// A hole waits no longer than the hold time; a datagram that comes after
// the wait is handed over late and teaches the hold time how late
// datagrams are.
TEST_F(Ordering, HoleWaitsOnlyTheHoldTime) {
  EXPECT_EQ(o.hold(t0), std::chrono::milliseconds(20)) << "no lateness seen: the cap";
  send(1, 0, t0);
  send(1, 2, t0 + 1ms);
  rt::TimePoint due = t0 + 1ms + o.hold(t0);
  EXPECT_EQ(o.orderWake(t0 + 1ms, t0 + 1s), due);
  o.keepOrder(due - 1ns);
  EXPECT_EQ(of(1), (Seqs{0}));
  o.keepOrder(due);
  EXPECT_EQ(of(1), (Seqs{0, 2}));
  EXPECT_EQ(o.counts().GivenUp, 1u);
  // 1 arrives 4 ms after 2 did: handed over, late, and a sample of 4 ms.
  send(1, 1, t0 + 5ms);
  EXPECT_EQ(of(1), (Seqs{0, 2, 1}));
  EXPECT_EQ(o.counts().Late, 1u);
  EXPECT_EQ(o.hold(t0 + 5ms), std::chrono::milliseconds(6)) << "4 ms × 5/4 + 1 ms";
  // The samples are forgotten after ten seconds.
  EXPECT_EQ(o.hold(t0 + 11s), std::chrono::milliseconds(20));

  // The same hole on another flow, filled more than 100 ms after the wait
  // ended: late, without a sample.
  send(2, 0, t0 + 20s);
  send(2, 2, t0 + 20s);
  o.keepOrder(t0 + 21s);
  send(2, 1, t0 + 21s);
  EXPECT_EQ(of(2), (Seqs{0, 2, 1}));
  EXPECT_EQ(o.hold(t0 + 21s), std::chrono::milliseconds(20));

  // The expected datagram arriving while later ones wait is a sample too.
  send(3, 0, t0 + 30s);
  send(3, 2, t0 + 30s);
  send(3, 1, t0 + 30s + 8ms);
  EXPECT_EQ(of(3), (Seqs{0, 1, 2}));
  EXPECT_EQ(o.hold(t0 + 30s + 8ms), std::chrono::milliseconds(11));
}

TEST_F(Ordering, JumpsLimitsAndEnds) {
  // A number 2048 or more ahead hands over what is held and goes on from it.
  send(1, 0, t0);
  send(1, 5, t0);
  send(1, 3000, t0);
  send(1, 3001, t0);
  EXPECT_EQ(of(1), (Seqs{0, 5, 3000, 3001}));
  EXPECT_EQ(o.counts().Jumps, 1u);

  // Sixteen flows are ordered at most; the 17th is handed over at once.
  for (uint64_t f = 2; f <= 16; f++) send(f, 1, t0);
  send(17, 1, t0);
  EXPECT_EQ(of(17), (Seqs{1}));
  EXPECT_EQ(o.counts().Unordered, 1u);
  EXPECT_EQ(o.held(), 15);

  // A close hands over what is due and drops what waits for a hole; the
  // handler runs once. A close of a flow not being ordered is passed on.
  send(2, 0, t0);
  send(2, 3, t0);
  o.receiveFlowClose(2, t0);
  o.receiveFlowClose(99, t0);
  EXPECT_EQ(of(2), (Seqs{0, 1}));
  EXPECT_EQ(o.counts().HeldDropped, 1u);
  EXPECT_EQ(closes, (std::vector<uint64_t>{2, 99}));

  // An unnumbered datagram of a young ordering waits behind what is ready;
  // after four caps it flushes the flow in order and ends its ordering.
  send(3, 0, t0);
  send(3, 9, t0 + 100ms, false);
  EXPECT_EQ(of(3), (Seqs{0, 1, 9}));
  send(1, 4000, t0 + 100ms, false);
  EXPECT_EQ(of(1), (Seqs{0, 5, 3000, 3001, 4000}));

  // Flows idle for orderIdle hand over what they hold and end.
  o.keepOrder(t0 + orderIdle + 1s);
  EXPECT_EQ(o.held(), 0);
  send(50, 7, t0 + 10s, false);
  EXPECT_EQ(of(50), (Seqs{7})) << "nothing is ordered any more";
}

TEST_F(Ordering, BudgetRefusalStopsTheWait) {
  auto tiny = bufpool::NewBudget(4096);
  o.adopt(tiny.get());
  // Each held copy takes a 1024-byte block; with a quarter kept free three
  // fit, the fourth is refused and the flow stops waiting.
  send(1, 0, t0);
  for (int s : {2, 3, 4, 5}) send(1, s, t0);
  EXPECT_EQ(of(1), (Seqs{0, 2, 3, 4, 5}));
  send(1, 6, t0);
  EXPECT_EQ(of(1), (Seqs{0, 2, 3, 4, 5, 6}));
  EXPECT_EQ(tiny->Used(), 0);
  EXPECT_EQ(o.counts().Late, 0u);

  // Refused behind held ones numbered after it: they go first, and it is
  // counted late.
  send(2, 0, t0);
  for (int s : {3, 4, 5, 2}) send(2, s, t0);
  EXPECT_EQ(of(2), (Seqs{0, 3, 4, 5, 2}));
  EXPECT_EQ(o.counts().Late, 1u);
  EXPECT_EQ(tiny->Used(), 0);
  o.adopt(budget.get());
}

TEST(ClosedFlows, RememberForASecond) {
  closedFlows c;
  rt::TimePoint t0(std::chrono::hours(1));
  EXPECT_FALSE(c.holds(1, t0));
  c.note(1, t0);
  for (uint64_t f = 100; f < 100 + closedFlowSlots - 1; f++) c.note(f, t0 + 500ms);
  EXPECT_TRUE(c.holds(1, t0 + 999ms));
  EXPECT_FALSE(c.holds(1, t0 + 1s));
  EXPECT_TRUE(c.holds(100, t0 + 1s));
  c.note(200, t0 + 600ms);  // the 65th overwrites the oldest
  EXPECT_FALSE(c.holds(1, t0 + 700ms));
  EXPECT_EQ(holdCap(std::nullopt), std::chrono::milliseconds(10));
  EXPECT_EQ(holdCap(std::chrono::milliseconds(600)), std::chrono::milliseconds(100));
}

// Readers on several threads deliver interleaved numbers of the same flows
// while the keeper runs: with no time passing, and the readers kept close
// enough together that the session's limit of held datagrams is never
// reached, nothing is given up, so every flow is handed over exactly in
// order, one delivery at a time.
TEST_F(Ordering, ConcurrentReaders) {
  constexpr int flows = 4, perFlow = 2000, readers = 4;
  std::atomic<int> inside[flows] = {};
  std::atomic<bool> overlap{false};
  orderState c{t0,
               [&](uint64_t flow, const wire::RawAddr&, std::span<const uint8_t> data) {
                 if (inside[flow]++ != 0) overlap = true;
                 {
                   std::lock_guard g(mu);
                   got[flow].push_back(data[0] | data[1] << 8);
                 }
                 inside[flow]--;
               },
               nullptr, nullptr};
  c.adopt(budget.get());
  std::atomic<bool> stop{false};
  std::thread keeper([&] {
    while (!stop) c.keepOrder(t0);
  });
  std::barrier together(readers);
  std::vector<std::thread> ts;
  for (int r = 0; r < readers; r++) {
    ts.emplace_back([&, r] {
      for (int s = r; s < perFlow; s += readers) {
        if (s % 256 < readers) together.arrive_and_wait();
        for (uint64_t f = 0; f < flows; f++) {
          uint8_t data[2] = {static_cast<uint8_t>(s), static_cast<uint8_t>(s >> 8)};
          incoming d{f, {wire::AddrIPv4, wire::IP::V4({10, 0, 0, 1}), {}, 53}, data, static_cast<uint16_t>(s), true};
          c.receiveDatagram(d, t0);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  stop = true;
  keeper.join();
  Seqs want(perFlow);
  for (int s = 0; s < perFlow; s++) want[s] = s;
  for (uint64_t f = 0; f < flows; f++) {
    auto g = of(f);
    auto [a, b] = std::mismatch(g.begin(), g.end(), want.begin(), want.end());
    EXPECT_TRUE(a == g.end() && b == want.end())
        << "flow " << f << ": " << g.size() << " handed over, the first out of order at " << (a - g.begin()) << ": "
        << (a == g.end() ? -1 : *a);
  }
  EXPECT_FALSE(overlap) << "two readers handed over one flow at once";
  c.close();
}

}  // namespace
}  // namespace vrx::session
