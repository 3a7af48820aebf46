/*
 * Exercises admission through fake connections that record being closed or shrunk. Most tests pass
 * the time in as an argument, so rate limits and linger deadlines are checked to the millisecond
 * without sleeping. The last two run the real loop on its own executor: one against a held lock in
 * real time, the other on a fake clock stepped tick by tick. Expected counts follow from the
 * default limits unless a test sets its own.
 */
#include "engine/internal/node/admission.h"

#include <thread>

#include <gtest/gtest.h>

#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"
#include "engine/internal/safe/safe.h"

namespace vrx::node {
namespace {

struct fakeConn final : preAuthConn {
  explicit fakeConn(std::string ip) : ip(asio::ip::make_address(ip)) {}
  void Close() override { closed = true; }
  void ShrinkReadBuffer(int bytes) override { shrunk = bytes; }
  std::optional<asio::ip::address> RemoteIP() const override { return ip; }
  asio::ip::address ip;
  // Atomic because the admission loop may close the connection on another thread while the test
  // looks on.
  std::atomic<bool> closed{false};
  int shrunk = 0;
};

std::shared_ptr<fakeConn> conn(std::string ip) { return std::make_shared<fakeConn>(std::move(ip)); }

// Stands for the server's time; tests add offsets to it to move a bucket or a deadline forward.
constexpr rt::Duration t0 = 1h;

TEST(Admission, KeysByAddressAndPrefix) {
  auto k = [](const char* s) { return admKeyFromAddr(asio::ip::make_address(s)); };
  EXPECT_EQ(k("192.0.2.1"), k("::ffff:192.0.2.1"));
  EXPECT_EQ(k("192.0.2.1").family, 4);
  EXPECT_NE(k("192.0.2.1"), k("192.0.2.2"));
  EXPECT_EQ(k("2001:db8::1"), k("2001:db8::ffff"));
  EXPECT_NE(k("2001:db8::1"), k("2001:db8:0:1::1"));
  EXPECT_EQ(admKeyFromAddr(std::nullopt), admKey{});
}

// Each admitted entry leaves at once, so the pool stays empty and only the rate decides. After 64
// grants fullAt is t0 + 64 s: at 999 ms it is 63.001 s ahead and over the 63 s tolerance, at 1 s
// exactly 63 s ahead and allowed. That grant moves it on, so the next attempt at the same instant
// fails, the third refusal in all.
TEST(Admission, BurstThenOnePerSecondOverRateLingers) {
  admission a({.PreAuth = 1024, .PerPrefix = 1024});
  for (int i = 0; i < 64; i++) {
    auto [e, ok] = a.accept(conn("192.0.2.1"), t0);
    ASSERT_TRUE(ok) << i;
    a.leave(e);
  }
  auto c = conn("192.0.2.1");
  EXPECT_FALSE(a.accept(c, t0).second);
  EXPECT_FALSE(c->closed);
  EXPECT_EQ(c->shrunk, admLingerReadBuffer);
  EXPECT_FALSE(a.accept(conn("192.0.2.1"), t0 + 999ms).second);
  EXPECT_TRUE(a.accept(conn("192.0.2.1"), t0 + 1s).second);
  EXPECT_FALSE(a.accept(conn("192.0.2.1"), t0 + 1s).second);
  EXPECT_TRUE(a.accept(conn("192.0.2.9"), t0 + 1s).second);  // another prefix has its own burst
  auto s = a.stats();
  EXPECT_EQ(s.OverRate, 3u);
  EXPECT_EQ(s.Lingering, 3);
}

// The addresses differ but share one /64 and so one prefix limit of 16. The 18 attempts stay below
// the burst of 64, which keeps the rate limit out of the picture.
TEST(Admission, PrefixLimitEvictsItsOldestWaitingThenRefuses) {
  admission a({});
  std::vector<std::shared_ptr<fakeConn>> cs;
  std::vector<admEntryPtr> es;
  for (int i = 0; i < 16; i++) {
    cs.push_back(conn("2001:db8::" + std::to_string(i + 1)));
    auto [e, ok] = a.accept(cs.back(), t0);
    ASSERT_TRUE(ok);
    es.push_back(e);
  }
  auto [e17, ok17] = a.accept(conn("2001:db8::99"), t0);
  ASSERT_TRUE(ok17);
  EXPECT_TRUE(cs[0]->closed);
  EXPECT_FALSE(a.gotMessage1(es[0]));
  EXPECT_TRUE(a.leave(es[0]));  // evicted: the admission closed it
  // Once all 16 are past message 1 the prefix has nothing left to evict, so the next arrival is
  // refused and closed rather than parked.
  for (int i = 1; i < 16; i++) EXPECT_TRUE(a.gotMessage1(es[i]));
  EXPECT_TRUE(a.gotMessage1(e17));
  auto late = conn("2001:db8::100");
  EXPECT_FALSE(a.accept(late, t0).second);
  EXPECT_TRUE(late->closed);
  auto s = a.stats();
  EXPECT_EQ(s.EvictedPrefix, 1u);
  EXPECT_EQ(s.NoRoom, 1u);
  EXPECT_EQ(s.PreAuth, 16);
  EXPECT_EQ(s.Waiting, 0);
  for (int i = 1; i < 16; i++) EXPECT_FALSE(a.leave(es[i]));
  // False means not evicted; the TLS failure is counted because the entry was still live.
  EXPECT_FALSE(a.answered(e17, true));
  s = a.stats();
  EXPECT_EQ(s.PreAuth, 0);
  EXPECT_EQ(s.TLSFailed, 1u);
}

// Each address is its own prefix with one entry, well below its limit of 2, so the total of 3 is
// what forces the eviction. e2 is past message 1 and out of reach, which leaves c1 as the oldest
// waiting.
TEST(Admission, FullPoolEvictsTheOldestWaitingOfAnyPrefix) {
  admission a({.PreAuth = 3, .PerPrefix = 2});
  auto c1 = conn("10.0.0.1"), c2 = conn("10.0.0.2"), c3 = conn("10.0.0.3");
  auto e1 = a.accept(c1, t0).first, e2 = a.accept(c2, t0).first, e3 = a.accept(c3, t0).first;
  ASSERT_TRUE(e1 && e2 && e3);
  a.gotMessage1(e2);
  auto [e4, ok] = a.accept(conn("10.0.0.4"), t0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(c1->closed);
  EXPECT_FALSE(c3->closed);
  // With e2, e3 and e4 all past message 1 the pool is full and nothing in it can be evicted, so c5
  // finds no room.
  a.gotMessage1(e3);
  a.gotMessage1(e4);
  auto c5 = conn("10.0.0.5");
  EXPECT_FALSE(a.accept(c5, t0).second);
  EXPECT_TRUE(c5->closed);
  auto s = a.stats();
  EXPECT_EQ(s.EvictedPool, 1u);
  EXPECT_EQ(s.NoRoom, 1u);
}

// A burst of 2 gives a tolerance of one interval, so the third take at the same instant fails.
// With two buckets, the third address recycles the one used longest ago.
TEST(Admission, RateTableRecyclesTheLeastRecentlyUsedPrefix) {
  admission a({.PreAuth = 1024, .PerPrefix = 1024, .RateTable = 2, .RateBurst = 2});
  auto take = [&](const char* ip, rt::Duration at) {
    auto [e, ok] = a.accept(conn(ip), at);
    if (ok) a.leave(e);
    return ok;
  };
  EXPECT_TRUE(take("10.0.0.1", t0));
  EXPECT_TRUE(take("10.0.0.1", t0));
  EXPECT_FALSE(take("10.0.0.1", t0));
  EXPECT_TRUE(take("10.0.0.2", t0));
  EXPECT_TRUE(take("10.0.0.3", t0));  // pushes 10.0.0.1 out of the table
  EXPECT_EQ(a.stats().RatePrefixes, 2);
  EXPECT_TRUE(take("10.0.0.1", t0));
  EXPECT_TRUE(take("10.0.0.1", t0));
}

TEST(Admission, LingerRingHoldsTenToThirtySecondsAndOverflowsOldestFirst) {
  admission a({.Lingering = 3});
  std::vector<std::shared_ptr<fakeConn>> cs;
  for (int i = 0; i < 3; i++) {
    cs.push_back(conn("10.0.0.1"));
    // Parking times run backwards, t0 + 2 s, + 1 s, + 0 s, to set the order of arrival against the
    // order in time.
    a.silence(cs.back(), t0 + rt::Duration(std::chrono::seconds(2 - i)));
  }
  auto extra = conn("10.0.0.1");
  a.silence(extra, t0);
  EXPECT_TRUE(cs[0]->closed);  // parked first, although its deadline is not the earliest
  EXPECT_FALSE(cs[1]->closed || cs[2]->closed || extra->closed);
  EXPECT_EQ(a.stats().LingerEvicted, 1u);

  // Sweeps every 250 ms: nothing before 10 s after parking, all by 30 s.
  admission b({});
  std::vector<std::shared_ptr<fakeConn>> many;
  for (int i = 0; i < 200; i++) {
    many.push_back(conn("10.0.0.1"));
    b.silence(many.back(), t0);
  }
  // The jitter is random, so only its bounds are checked. Deadlines fall from 10 s up to just
  // under 29.75 s, which the sweeps up to 30 s must all cover.
  for (rt::Duration t = 0s; t <= 30s; t += admissionReapInterval) {
    b.reap(t0 + t);
    for (auto& c : many) {
      if (t < 10s) {
        ASSERT_FALSE(c->closed);
      }
    }
  }
  for (auto& c : many) EXPECT_TRUE(c->closed);
  EXPECT_EQ(b.stats().LingerExpired, 200u);
}

// e1 is still waiting and e2 past message 1, so both pool lists are covered as well as the ring.
// Later calls on their entries must report eviction, and later connections must be closed, not
// stored.
TEST(Admission, CloseAllEndsEverythingAndRefusesLaterWork) {
  admission a({});
  auto c1 = conn("10.0.0.1"), c2 = conn("10.0.0.2"), c3 = conn("10.0.0.3");
  auto e1 = a.accept(c1, t0).first, e2 = a.accept(c2, t0).first;
  a.gotMessage1(e2);
  a.silence(c3, t0);
  a.closeAll();
  EXPECT_TRUE(c1->closed && c2->closed && c3->closed);
  EXPECT_TRUE(a.leave(e1));
  EXPECT_FALSE(a.gotMessage1(e1));
  EXPECT_TRUE(a.answered(e2, false));
  auto c4 = conn("10.0.0.4"), c5 = conn("10.0.0.5");
  EXPECT_FALSE(a.accept(c4, t0).second);
  a.silence(c5, t0);
  EXPECT_TRUE(c4->closed && c5->closed);
  EXPECT_EQ(a.stats().PreAuth, 0);
}

// The empty case shows that plain defaults do not count as an adjustment; the other cases each set
// one field out of range and expect the flag.
TEST(Admission, LimitsAreNormalised) {
  struct Case {
    admissionLimits in;
    bool adjusted;
    std::function<void(const admissionLimits&)> check;
  };
  const Case cases[] = {
      {{}, false, [](auto& l) { EXPECT_EQ(l.PreAuth, 1024); EXPECT_EQ(l.PerPrefix, 16); EXPECT_EQ(l.Lingering, 4096);
                                EXPECT_EQ(l.RateTable, 16384); EXPECT_EQ(l.RateBurst, 64); EXPECT_EQ(l.RatePerSecond, 1.0); }},
      {{.PerPrefix = 2000}, true, [](auto& l) { EXPECT_EQ(l.PerPrefix, 1024); }},
      {{.Lingering = -1}, true, [](auto& l) { EXPECT_EQ(l.Lingering, 4096); }},
      {{.RateTable = 1 << 21}, true, [](auto& l) { EXPECT_EQ(l.RateTable, 1 << 20); }},
      {{.PreAuth = int64_t(1) << 40}, true, [](auto& l) { EXPECT_EQ(l.PreAuth, 1 << 20); }},
      {{.RateBurst = 0.5}, true, [](auto& l) { EXPECT_EQ(l.RateBurst, 64); }},
      {{.RateBurst = NAN}, true, [](auto& l) { EXPECT_EQ(l.RateBurst, 64); }},
      {{.RatePerSecond = 0.0005}, true, [](auto& l) { EXPECT_EQ(l.RatePerSecond, 0.001); }},
      {{.RatePerSecond = -3}, true, [](auto& l) { EXPECT_EQ(l.RatePerSecond, 1.0); }},
  };
  for (const auto& c : cases) {
    auto [l, adjusted] = c.in.normalized();
    EXPECT_EQ(adjusted, c.adjusted) << c.in.String();
    c.check(l);
  }
  auto log = std::make_shared<logx::CaptureLogger>();
  // The constructor applies the same normalization and must warn exactly once.
  admission a({.PerPrefix = 2000}, log);
  EXPECT_EQ(a.lim.PerPrefix, 1024);
  ASSERT_EQ(log->Records().size(), 1u);
  EXPECT_EQ(log->Records()[0].msg, "admission limits out of range, adjusted");

  // 0.001 per second: one more connection 1000 s after the burst.
  admission slow({.PreAuth = 100, .PerPrefix = 100, .RateBurst = 1, .RatePerSecond = 0.0005});
  EXPECT_TRUE(slow.accept(conn("10.0.0.1"), t0).second);
  EXPECT_FALSE(slow.accept(conn("10.0.0.1"), t0 + 999s).second);
  EXPECT_TRUE(slow.accept(conn("10.0.0.1"), t0 + 1000s).second);
}

// Connections in their handshake and lingering ones together fit the share
// of descriptors they are given, lowered in their configured proportion.
TEST(Admission, LimitsFitTheDescriptorShare) {
  struct Case {
    admissionLimits in;
    uint64_t bound;
    bool lowered;
    int64_t preAuth, lingering, perPrefix;
  };
  // For 8 + 8 under a bound of 4, PreAuth is 8 * 4 / 16 = 2, Lingering the remaining 2, and
  // PerPrefix drops to PreAuth. A bound of 1 is treated as 2 so that each side keeps one.
  const Case cases[] = {
      {{}, 0, false, 1024, 4096, 16},      // unknown limit: as configured
      {{}, 5120, false, 1024, 4096, 16},   // exactly enough
      {{}, 512, true, 102, 410, 16},       // a soft limit of 1,024
      {{.PreAuth = 8, .PerPrefix = 8, .Lingering = 8}, 4, true, 2, 2, 2},
      {{}, 1, true, 1, 1, 1},              // never nothing
  };
  for (const auto& c : cases) {
    auto [l, lowered] = c.in.fittedTo(c.bound);
    EXPECT_EQ(lowered, c.lowered) << c.bound;
    EXPECT_EQ(l.PreAuth, c.preAuth) << c.bound;
    EXPECT_EQ(l.Lingering, c.lingering) << c.bound;
    EXPECT_EQ(l.PerPrefix, c.perPrefix) << c.bound;
    // A bound of 1 is left out because the minimum of one each already adds up to 2.
    if (c.bound > 1) EXPECT_LE(uint64_t(l.PreAuth + l.Lingering), c.bound);
    EXPECT_FALSE(l.normalized().second) << "fitted limits are in range";
  }
}

// Probes run on one loop and the admission on the other, because the admission's thread blocks on
// the mutex while the holder has it.
TEST(Admission, ProbeIsAnsweredByTheLoopOnceTheLockIsFree) {
  rt::Loops loops(2, 1);
  admission a({});
  // Nobody answers before the loop runs: the probe's deadline decides.
  auto [early, earlyCancel] = rt::WithTimeout(rt::Background(), 100ms);
  // Both waits in Probe are raced against the context, so the deadline ends it whether it is still
  // sending or already waiting for the reply.
  EXPECT_TRUE(errs::Is(rt::testing::RunOn(loops.At(1).get_executor(), a.Probe(early)), rt::ErrDeadlineExceeded));
  earlyCancel();

  auto [runCtx, cancel] = rt::WithCancel(rt::Background());
  auto t0now = std::chrono::steady_clock::now();
  auto now = [t0now] { return std::chrono::steady_clock::now() - t0now; };
  safe::Group g("admission test");
  g.Go("node admission", loops.At(0).get_executor(),
       [&a, ctx = runCtx, now]() -> asio::awaitable<void> { co_await a.run(ctx, now, rt::RealClock()); });
  // A caller holding the lock delays the answer; it does not lose it.
  std::atomic<bool> held{false};
  std::thread holder([&] {
    a.withLock([&](admLockedView&) {
      held = true;
      std::this_thread::sleep_for(200ms);
    });
  });
  while (!held) std::this_thread::yield();
  // An empty Error converts to false, so this expects success after the wait.
  EXPECT_FALSE(rt::testing::RunOn(loops.At(1).get_executor(), a.Probe(rt::Background())));
  holder.join();
  cancel();
  g.WaitBlocking();
}

// Stands in for the UDP handshakes. The loop ticks it on its own thread while the test reads the
// counters, hence the atomics.
struct fakeUDPTable final : admUDPTable {
  void tickLocked(rt::Duration now) override { ticks++, last = now; }
  void closeLocked() override { closed++; }
  int64_t pendingLocked() const override { return 7; }
  std::atomic<int> ticks{0}, closed{0};
  std::atomic<rt::Duration> last{};
};

// The loop sweeps the ring and ticks the UDP table every 250 ms, and logs
// the statistics once a minute, only when they changed.
TEST(Admission, LoopTicksAndLogsOnlyChanges) {
  rt::Loops loops(1, 1);
  rt::FakeClock clock;
  auto log = std::make_shared<logx::CaptureLogger>();
  admission a({}, log);
  auto table = std::make_unique<fakeUDPTable>();
  // The raw pointer stays valid after the move, since the admission owns the table until it is
  // destroyed.
  auto* udp = table.get();
  a.setUDP(std::move(table));
  const auto start = clock.Now();
  auto now = [&clock, start] { return clock.Now() - start; };
  std::string ports = "bound=1";
  auto portStats = [&ports] { return ports; };
  auto [runCtx, cancel] = rt::WithCancel(rt::Background());
  safe::Group g("admission test");
  g.Go("node admission", loops.At(0).get_executor(), [&, ctx = runCtx]() -> asio::awaitable<void> {
    co_await a.run(ctx, now, clock, portStats);
  });
  auto parked = conn("10.0.0.1");
  a.silence(parked, 0s);
  a.udpJunk++;
  // Moves the clock one tick at a time. Waiting for a pending sleeper before each step makes sure
  // that the loop has armed its next sleep, and the wait after the last step lets the final tick
  // finish before anything is checked.
  auto advance = [&](rt::Duration d) {
    for (rt::Duration t = 0s; t < d; t += admissionReapInterval) {
      ASSERT_TRUE(clock.AwaitPending(1));
      clock.Advance(admissionReapInterval);
    }
    ASSERT_TRUE(clock.AwaitPending(1));
  };
  // 240 steps of 250 ms reach the first log time. The connection parked at 0 s has a deadline
  // below 30 s, so it is closed on the way.
  advance(60s);
  EXPECT_GE(udp->ticks, 239);
  EXPECT_TRUE(parked->closed);
  auto recs = log->Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].msg, "admission");
  // The trailing space makes the match exact: "silenced=1 " does not match a count of 10.
  // udpPending is the last field and has no space after it.
  EXPECT_NE(recs[0].Get("stats").find("silenced=1 "), std::string::npos);
  EXPECT_NE(recs[0].Get("stats").find("udpJunk=1 "), std::string::npos);
  EXPECT_NE(recs[0].Get("stats").find("udpPending=7"), std::string::npos);
  EXPECT_EQ(recs[0].Get("udpPorts"), "bound=1");
  // The linger expiry fell in the first minute, so the second one leaves both the statistics and
  // the port text as they were.
  advance(60s);
  EXPECT_EQ(log->Records().size(), 1u);  // nothing changed
  cancel();
  g.WaitBlocking();
  // Called once the loop has stopped; closing the admission must reach the installed table exactly
  // once.
  a.closeAll();
  EXPECT_EQ(udp->closed, 1);
}

}  // namespace
}  // namespace vrx::node
