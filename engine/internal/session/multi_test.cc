// Several carriers in one session core, on a fake clock and without tasks:
// rate and RTT estimation, liveness thresholds, the return carrier and
// stream homes, stream scheduling and drains.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/fake.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {

// Reaches the session's internals for these tests; nothing runs
// concurrently, so the session lock is not needed.
struct sessionProbe {
  Session& s;
  void sampleRTT(carrierState* cs, rt::Duration rtt, rt::Duration delay, const sentRecord& r) {
    s.sampleRTT(cs, rtt, delay, r, s.clock_.Now());
  }
  uint64_t sampleRate(carrierState* cs, const sentRecord& r) { return s.sampleRate(cs, r, s.clock_.Now()); }
  int64_t rateLimit(carrierState* cs) { return s.rateLimit(cs); }
  rt::Duration tuneRTT() { return s.tuneRTT(); }
  int64_t recordLimit(carrierState* cs) { return s.recordLimit(cs); }
  void updateFloors() { s.updateFloors(s.clock_.Now()); }
  void noteRTT(rt::Duration rtt) { s.noteRTT(rtt, s.clock_.Now()); }
  Session::thresholdSet thresholds(carrierState* cs) { return s.thresholds(cs, s.clock_.Now()); }
  int tier(carrierState* cs) { return s.tier(cs); }
  carrierState* ret() { return s.ret_; }
  carrierState* peerRet() { return s.peerRet_; }
  carrierState* pick() { return s.pick(); }
  void rebalance() { s.rebalance(); }
  // One tracked record of size bytes sent now on cs, as build leaves it;
  // all of it bulk data when bulk.
  uint64_t send(carrierState* cs, int64_t size, bool bulk = false) {
    auto r = std::make_unique<sentRecord>();
    r->bulk = bulk ? size : 0;
    uint64_t num = cs->takeNum();
    s.track(cs, std::move(r), num, size, s.clock_.Now());
    return num;
  }
  Error ack(carrierState* cs, uint64_t largest) { return s.onAck(cs, largest, 0, s.clock_.Now()); }
  std::vector<lanePtr> check() { return s.checkCarriers(s.clock_.Now()); }
  bool isBulk(Stream& st) { return s.isBulk(st, s.clock_.Now()); }
  void noteBacklog(Stream& st, bool held) { s.noteBacklog(st, held, s.clock_.Now()); }
  bool stripes(carrierState* cs) { return s.stripes(cs, s.stripes()); }
  void updateLate() { s.updateLate(s.clock_.Now()); }
  uint64_t bulkAhead() { return s.bulkAhead(); }
  void runDrain() { s.runDrain(s.clock_.Now()); }
  void noteBulkSent() { s.noteBulkSent(s.clock_.Now()); }
  void checkThrottled() { s.checkThrottled(s.clock_.Now()); }
  // What an acknowledgement of bytes delivered at pace bytes a second
  // leaves in cs's logs, without records.
  void delivered(carrierState* cs, uint64_t bytes, uint64_t pace) {
    s.noteDelivered(cs, bytes, s.clock_.Now());
    s.noteRate(cs, pace, false, s.clock_.Now());
  }
  Session::rttDrain& drain() { return s.drain_; }
  rt::Duration& clockOffset() { return s.clockOffset_; }
  std::pair<int64_t, int64_t> hold(carrierState* cs) { return s.hold(cs); }
  std::deque<StreamPtr>& bulk() { return s.bulk_; }
  std::pair<bool, rt::Duration> bulkOpen(carrierState* cs) { return s.bulkOpen(cs, 1 << 20, s.clock_.Now()); }
  // Flow control holds n more bulk streams, as serveBulk counts them.
  void holdBulk(int n) { s.bulkHeld_ += n; }
  // The session's received and consumed byte counts, and the gaps its
  // streams hold.
  std::tuple<uint64_t, uint64_t, int64_t> flowCounts() {
    std::lock_guard lock(s.mu_);
    s.foldReads();
    return {s.dataRecv_, s.consumed_, s.holes_.load()};
  }
  // Whether MAX_DATA is wanted, and how much may be read before it is due,
  // as the reads left them (nothing folded).
  std::pair<bool, uint64_t> maxDataDue() {
    std::lock_guard lock(s.mu_);
    return {s.needMaxData_, s.readSlack_.load()};
  }
  void read(const StreamPtr& st, size_t n) { s.onRead(st, n, 0, false); }
  // The next record of cs, built and dropped: the record's length.
  size_t build(carrierState* cs) {
    std::vector<uint8_t> buf(static_cast<size_t>(cs->c->MaxRecord()) + 64);
    return s.nextRecord(cs, buf).n;
  }
  // handleRecord in its two steps: the record applied under the session
  // lock, and its stream data stored once the lock is released.
  Error applyRecord(carrierState* cs, uint64_t num, std::span<const uint8_t> pt, events& ev) {
    return s.applyRecord(cs, num, pt, ev);
  }
  int64_t budgetUsed() { return s.budget_->Used(); }
  void land(events& ev) {
    s.putFreed(ev);
    s.land(ev, nullptr);
    ev.clear();
  }
  uint64_t dataSent() {
    std::lock_guard lock(s.mu_);
    return s.dataSent_;
  }
};

namespace {

using namespace std::chrono_literals;
using sessiontest::FakeCarrier;
using sessiontest::LaneOf;

// One session core of either role; its carriers are fakes numbered by the
// test.
struct core {
  rt::FakeClock& clock;
  std::shared_ptr<Session> s;
  sessionProbe p;

  core(rt::FakeClock& c, Role role, Handlers h = {}, sessiontest::ConfigOpts o = {})
      : clock(c), s(make(c, role, std::move(h), o)), p{*s} {}
  ~core() {
    s->Close(wire::CodeNoError, "");
    s->release();
  }
  static std::shared_ptr<Session> make(rt::FakeClock& c, Role role, Handlers h, sessiontest::ConfigOpts o) {
    o.Clock = &c;
    Config cfg = sessiontest::ConfigFor(role, o);
    cfg.Handlers = std::move(h);
    return *Session::NewCore(cfg);
  }
  carrierState* attach(uint64_t n) {
    EXPECT_TRUE(s->Attach(std::make_shared<FakeCarrier>(n)));
    return LaneOf(*s, n).get();
  }
  void tick() { s->tick(clock.Now()); }
  // The return carrier 1, which does not stripe, and the striping carriers
  // 2 and 3.
  std::pair<carrierState*, carrierState*> attachStriping() {
    attach(1);
    carrierState* b = attach(2);
    return {b, attach(3)};
  }
};

// Gives cs a valid rate estimate of rate bytes per second.
void setRate(carrierState* cs, rt::TimePoint now, uint64_t rate) {
  cs->rate.reset();
  cs->rate.update(10s, now, rate);
  cs->rateValid = true;
}

TEST(Estimation, MinimumAndSmoothedRTT) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* cs = c.attach(1);
  sentRecord plain, drained, clean;
  drained.drainGen = 1;
  clean.clean = true;

  c.p.sampleRTT(cs, 100ms, 0ms, plain);
  EXPECT_EQ(cs->srtt, 100ms);
  EXPECT_EQ(cs->rttvar, 50ms);
  EXPECT_EQ(cs->minRTT, 100ms);
  // An acknowledgement delay that would take the sample below the minimum
  // is not believed: the sample counts whole.
  c.p.sampleRTT(cs, 120ms, 30ms, plain);
  EXPECT_EQ(cs->srtt, 102500us);
  // Within the delay it counts without it.
  c.p.sampleRTT(cs, 130ms, 20ms, plain);
  EXPECT_EQ(cs->minRTT, 100ms);

  // The first sample of a drain replaces the minimum even upwards; later
  // ones of the same drain only lower it.
  c.p.sampleRTT(cs, 150ms, 0ms, drained);
  EXPECT_EQ(cs->minRTT, 150ms);
  c.p.sampleRTT(cs, 160ms, 0ms, drained);
  EXPECT_EQ(cs->minRTT, 150ms);
  c.p.sampleRTT(cs, 140ms, 0ms, drained);
  EXPECT_EQ(cs->minRTT, 140ms);

  // A higher minimum ages in only through a clean record, after 10 s.
  clock.Advance(10s);
  c.p.sampleRTT(cs, 180ms, 0ms, clean);
  EXPECT_EQ(cs->minRTT, 140ms);
  clock.Advance(1ms);
  c.p.sampleRTT(cs, 180ms, 0ms, plain);
  EXPECT_EQ(cs->minRTT, 140ms);
  c.p.sampleRTT(cs, 180ms, 0ms, clean);
  EXPECT_EQ(cs->minRTT, 180ms);
}

TEST(Estimation, RateSamples) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* cs = c.attach(1);
  cs->minRTT = 50ms;
  auto recordAt = [&](rt::Duration ago, uint64_t deliveredBefore, bool appLimited) {
    sentRecord r;
    r.sent = r.firstSentAt = r.deliveredAt = clock.Now() - ago;
    r.delivered = deliveredBefore;
    r.appLimited = appLimited;
    return r;
  };
  cs->delivered = 200000;
  // Shorter than the minimum RTT: no sample.
  EXPECT_EQ(c.p.sampleRate(cs, recordAt(40ms, 0, false)), 0u);
  EXPECT_FALSE(cs->rateValid);
  // Application-limited: the value comes back but is not kept.
  EXPECT_EQ(c.p.sampleRate(cs, recordAt(100ms, 100000, true)), 1000000u);
  EXPECT_FALSE(cs->rateValid);
  EXPECT_EQ(c.p.sampleRate(cs, recordAt(100ms, 0, false)), 2000000u);
  EXPECT_TRUE(cs->rateValid);
  EXPECT_EQ(cs->rate.value(), 2000000u);
  EXPECT_EQ(cs->peak, 2000000u);
}

TEST(Estimation, LimitsFollowRateAndSiblings) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  carrierState* b = c.attach(2);
  carrierState* d = c.attach(3);
  EXPECT_EQ(c.p.rateLimit(a), 16384);
  EXPECT_EQ(c.p.recordLimit(a), 4096);
  auto give = [&](carrierState* cs, uint64_t rate, rt::Duration minRTT) {
    setRate(cs, clock.Now(), rate);
    cs->minRTT = minRTT;
    cs->busy[0] = {0, rate};
  };
  give(a, 8000, 100ms);
  EXPECT_EQ(c.p.recordLimit(a), 1024);
  EXPECT_EQ(c.p.rateLimit(a), 2048);
  // Two bandwidth-delay products at 10 MB/s and 20 ms, and the median of
  // the siblings' own limits for the slow one.
  give(b, 10000000, 20ms);
  give(d, 20000000, 20ms);
  c.p.updateFloors();
  EXPECT_EQ(c.p.rateLimit(d), 800000);
  EXPECT_EQ(c.p.rateLimit(a), 600000);
  a->late = true;
  EXPECT_EQ(c.p.rateLimit(a), 2048);
  a->late = false;
  // Siblings without a busy second in the last ten give no floor.
  clock.Advance(10s);
  c.p.updateFloors();
  EXPECT_EQ(c.p.rateLimit(a), 2048);
  // A round trip of microseconds still leaves room for a millisecond's worth:
  // an acknowledgement under load takes longer than the idle path.
  give(a, 400000000, 40us);
  EXPECT_EQ(c.p.rateLimit(a), 800000);
  give(a, 400000000, 5ms);
  EXPECT_EQ(c.p.rateLimit(a), 4000000);
}

// A peer that acknowledges a backlog of records at once, as its loop does
// when it comes round late, widens the flight by what that acknowledgement
// covered beyond the rate, at most by the limit once more; a second of
// acknowledgements that keep pace with the rate narrows it again.
TEST(Estimation, AcknowledgementBurstsWidenTheFlight) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  setRate(a, clock.Now(), 400000000);
  a->minRTT = 40us;
  const int64_t base = 800000;  // two milliseconds at 400 MB/s
  EXPECT_EQ(c.p.rateLimit(a), base);
  // Records of 40 kB, one every 100 us: 400 MB/s.
  auto paced = [&](int records, bool ackEach) {
    uint64_t last = 0;
    for (int i = 0; i < records; i++) {
      last = c.p.send(a, 40000);
      clock.Advance(100us);
      if (ackEach) EXPECT_FALSE(c.p.ack(a, last));
    }
    return last;
  };
  paced(20, true);
  EXPECT_EQ(a->rate.value(), 400000000u);
  EXPECT_EQ(c.p.rateLimit(a), base + 40000) << "acknowledgements in step with the rate: one record's worth";
  // Ten records acknowledged at once: 400 kB more than the rate accounts
  // for since the last acknowledgement.
  EXPECT_FALSE(c.p.ack(a, paced(10, false)));
  EXPECT_EQ(c.p.rateLimit(a), base + 400000);
  // A larger burst widens it by no more than the limit once more.
  EXPECT_FALSE(c.p.ack(a, paced(40, false)));
  EXPECT_EQ(c.p.rateLimit(a), 2 * base);
  paced(20, true);
  EXPECT_EQ(c.p.rateLimit(a), 2 * base) << "the burst is remembered";
  clock.Advance(1s);
  paced(20, true);
  EXPECT_EQ(c.p.rateLimit(a), base + 40000);
}

// A stream carrier that interactive datagrams use keeps no more in flight
// than its path's own round trip asks for, which on loopback is far below a
// millisecond's worth, until a second of its records went without them.
TEST(Estimation, InteractiveDatagramsShortenTheFlight) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  a->rate.update(10s, clock.Now(), 400000000);
  a->rateValid = true;
  a->minRTT = 40us;
  EXPECT_EQ(c.p.hold(a).second, 800000);
  std::vector<uint8_t> ping(64, 1);
  ASSERT_TRUE(c.s->SendDatagram(7, *wire::HostAddr("192.0.2.9", 53), ping));
  EXPECT_GT(c.p.build(a), ping.size());
  EXPECT_EQ(c.p.hold(a).second, 2 * c.p.recordLimit(a)) << "two records: more than 2 x 40 us at 400 MB/s";
  a->minRTT = 200us;
  EXPECT_EQ(c.p.hold(a).second, 160000);
  clock.Advance(999ms);
  a->pingWanted = true;
  EXPECT_GT(c.p.build(a), 0u);
  EXPECT_EQ(c.p.hold(a).second, 160000);
  clock.Advance(1ms);
  a->pingWanted = true;
  EXPECT_GT(c.p.build(a), 0u);
  EXPECT_EQ(c.p.hold(a).second, 800000) << "a second of records without interactive datagrams";
}

// A datagram expires when it waited 50 ms for its carrier, not for this
// process: handed to a parked writer, it goes whenever that writer comes to
// run, the session's tick meanwhile included; queued while the writer was
// busy sending, its wait counts. So for an interactive flow's datagram and a
// bulk flow's alike.
TEST(Datagrams, ALateWriterSendsWhatItWasWokenFor) {
  struct row {
    const char* name;
    bool bulk;
    bool parked;
    uint64_t expired;
  };
  const row rows[] = {
      {"interactive, woken while parked, running 80 ms later", false, true, 0},
      {"interactive, queued while it was sending", false, false, 1},
      {"bulk, woken while parked, running 80 ms later", true, true, 0},
      {"bulk, queued while it was sending", true, false, 1},
  };
  const wire::Addr dst = *wire::HostAddr("192.0.2.9", 53);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rt::FakeClock clock;
    core c(clock, RoleClient);
    carrierState* a = c.attach(1);
    if (r.bulk) {
      // A burst that waits past backupAfter turns its flow bulk.
      setRate(a, clock.Now(), 20000);
      std::vector<uint8_t> big(600, 2);
      for (int i = 0; i < 6; i++) ASSERT_TRUE(c.s->SendDatagram(7, dst, big));
      clock.Advance(3ms);
    }
    while (c.p.build(a) > 0) {
    }
    ASSERT_EQ(c.s->Stats().Datagrams.BulkNow, r.bulk ? 1u : 0u);
    if (!r.parked) {
      a->pingWanted = true;
      ASSERT_GT(c.p.build(a), 0u);
    }
    std::vector<uint8_t> ping(64, 1);
    ASSERT_TRUE(c.s->SendDatagram(7, dst, ping));
    clock.Advance(80ms);
    c.tick();
    size_t n = c.p.build(a);
    auto st = c.s->Stats();
    EXPECT_EQ(st.DatagramsExpired + st.Datagrams.BulkExpired, r.expired);
    if (r.expired == 0) EXPECT_GT(n, ping.size());
  }
}

// The receive windows are tuned to the longest smoothed RTT, but never to
// less than the millisecond a stream carrier's flight is sized for.
TEST(Estimation, WindowTuningRTT) {
  struct tc {
    const char* name;
    rt::Duration stream, udp;
    rt::Duration want;
  };
  const tc cases[] = {
      {"no samples", 0s, 0s, 0s},
      {"short stream carrier", 50us, 0s, 1ms},
      {"long stream carrier", 5ms, 0s, 5ms},
      {"short datagram carrier", 0s, 50us, 50us},
      {"short stream beside a longer datagram carrier", 50us, 3ms, 3ms},
  };
  for (const tc& c : cases) {
    rt::FakeClock clock;
    core k(clock, RoleClient);
    carrierState* a = k.attach(1);
    ASSERT_TRUE(k.s->Attach(std::make_shared<FakeCarrier>(2, 1300, true)));
    carrierState* u = LaneOf(*k.s, 2).get();
    a->srtt = c.stream;
    u->srtt = c.udp;
    EXPECT_EQ(k.p.tuneRTT(), c.want) << c.name;
  }
}

TEST(Liveness, Thresholds) {
  struct tc {
    const char* name;
    rt::Duration srtt, rttvar, connect, recent;
    int64_t outstanding;  // bytes of the oldest tracked record, 0: none
    rt::Duration suspect, dead, probe;
  };
  const tc cases[] = {
      {"nothing known", 0s, 0s, 0s, 0s, 0, 3s, 8s, 2s},
      {"nothing known, a record out at 8000 B/s", 0s, 0s, 0s, 0s, 3984, 3s, 8500ms, 2s},
      {"connect time only", 0s, 0s, 200ms, 0s, 0, 600ms, 2s, 1s},
      {"short path, floors", 50ms, 10ms, 0s, 0s, 0, 250ms, 2s, 1s},
      {"long path", 400ms, 100ms, 0s, 0s, 0, 1200ms, 2400ms, 1s},
      {"variable path", 400ms, 300ms, 0s, 0s, 0, 1600ms, 4s, 1s},
      {"another carrier saw a slow second", 100ms, 10ms, 0s, 900ms, 0, 2700ms, 3680ms, 1800ms},
      {"ceilings", 5s, 2s, 0s, 0s, 0, 3s, 10s, 3s},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    rt::FakeClock clock;
    core c(clock, RoleClient);
    carrierState* cs = c.attach(1);
    cs->srtt = t.srtt;
    cs->rttvar = t.rttvar;
    cs->connect = t.connect;
    if (t.recent > 0s) c.p.noteRTT(t.recent);
    if (t.outstanding > 0) c.p.send(cs, t.outstanding);
    auto th = c.p.thresholds(cs);
    EXPECT_EQ(th.suspect, t.suspect);
    EXPECT_EQ(th.dead, t.dead);
    EXPECT_EQ(th.probe, t.probe);
  }
}

// A stalled carrier becomes suspect, climbs a tier on partial progress,
// recovers only when everything in flight at suspicion is acknowledged, and
// dies past its dead threshold only once another carrier shows the peer is
// alive, or after 10 s regardless.
TEST(Liveness, SuspectProgressRecoverDie) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  carrierState* b = c.attach(2);
  for (carrierState* cs : {a, b}) {
    cs->srtt = 100ms;
    cs->rttvar = 10ms;
    // Fast enough that sending a record takes no time worth counting.
    cs->rate.update(10s, clock.Now(), 100000000);
    cs->rateValid = true;
  }
  // Silent carriers with nothing outstanding never stall.
  clock.Advance(20s);
  EXPECT_TRUE(c.p.check().empty());
  EXPECT_FALSE(a->suspect);

  c.p.send(a, 1000);
  uint64_t last = c.p.send(a, 1000);
  clock.Advance(299ms);
  c.p.check();
  EXPECT_FALSE(a->suspect);
  clock.Advance(101ms);
  c.p.check();
  EXPECT_TRUE(a->suspect);
  EXPECT_EQ(c.p.tier(a), tierNone);
  EXPECT_EQ(c.s->Stats().Suspects, 1u);
  // The return carrier moved to the healthy one.
  EXPECT_EQ(c.p.ret(), b);

  ASSERT_FALSE(c.p.ack(a, last - 1));
  EXPECT_EQ(c.p.tier(a), tierProgress);
  c.p.send(a, 1000);
  ASSERT_FALSE(c.p.ack(a, last));
  EXPECT_EQ(c.p.tier(a), tierHealthy);

  // Stalled past its dead threshold (2.62 s after the 400 ms samples) while
  // the other carrier has shown nothing since: kept.
  c.p.send(a, 1000);
  clock.Advance(3s);
  EXPECT_TRUE(c.p.check().empty());
  // The other carrier has a record acknowledged that left after the stall
  // began: dead.
  uint64_t n = c.p.send(b, 100);
  ASSERT_FALSE(c.p.ack(b, n));
  auto killed = c.p.check();
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0].get(), a);
  EXPECT_EQ(c.s->Stats().Deaths, 1u);

  // Alone, a carrier dies at 10 s of stall at the latest.
  n = c.p.send(b, 100);
  clock.Advance(9999ms);
  EXPECT_TRUE(c.p.check().empty());
  clock.Advance(1ms);
  EXPECT_EQ(c.p.check().size(), 1u);
}

TEST(Choice, ReturnCarrierAndHomes) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  carrierState* b = c.attach(2);
  EXPECT_EQ(c.p.ret(), a);
  auto dst = *wire::HostAddr("192.0.2.1", 443);
  StreamPtr st = *c.s->OpenStream(dst, false, nullptr);
  EXPECT_EQ(c.p.pick(), a);
  // Every carrier that received records acknowledges them itself once the
  // return carrier fails.
  b->recvCount = 3;
  c.p.send(a, 100);
  a->srtt = 50ms;
  a->rttvar = 5ms;
  clock.Advance(1s);
  c.p.check();
  EXPECT_EQ(c.p.ret(), b);
  EXPECT_TRUE(b->reack);
  EXPECT_EQ(b->pinned, 1);
  EXPECT_EQ(a->pinned, 0);
  // Recovered, it does not take the return carrier back.
  ASSERT_FALSE(c.p.ack(a, 0));
  EXPECT_EQ(c.p.ret(), b);

  // In TCP mode the healthy return carrier is kept; lost, the best-scored
  // one follows: the queue of a carrier counts against it.
  c.s->SetTCPMode(true);
  EXPECT_EQ(c.p.ret(), b);
  carrierState* d = c.attach(3);
  a->inFlight = 1 << 20;
  c.s->Drain(b->c);
  EXPECT_EQ(c.p.ret(), d);
}

TEST(Choice, NodeFollowsTheClient) {
  rt::FakeClock clock;
  core n(clock, RoleNode);
  carrierState* a = n.attach(1);
  carrierState* b = n.attach(2);
  EXPECT_EQ(n.p.peerRet(), nullptr);
  // An ACK_FOR arriving on carrier 2 names it the client's return carrier.
  std::vector<uint8_t> rec;
  wire::Buf buf(rec);
  ASSERT_TRUE(wire::AppendAckFor(buf, 1, 0, 0));
  // Carrier 1 has sent one record so that its acknowledgement is valid.
  n.p.send(a, 100);
  n.s->handleRecord(b, 0, buf.Bytes());
  EXPECT_EQ(n.p.peerRet(), b);
  EXPECT_EQ(n.p.ret(), b);
  EXPECT_EQ(n.p.pick(), b);
}

// Records close together share an acknowledgement: it goes ackSpan after
// the first of them, at once for a second record later than that, or at
// the ackEveryMost-th. A lone record is acknowledged after ackDelay, or
// after ackSpan when it follows such a run; a carrier's first records,
// every second one. The writer that sends it is woken only when it would
// otherwise build too late: parked without a timer, or on one that fires
// after the due time.
// A client core whose first carrier, a, is the return carrier that
// acknowledges the records of the others.
struct acking {
  rt::FakeClock clock;
  core c{clock, RoleClient};
  carrierState* a = c.attach(1);
  // Ack-eliciting, and for a stream the client does not know: nothing else
  // changes.
  std::vector<uint8_t> rec = [] {
    std::vector<uint8_t> v;
    wire::Buf buf(v);
    EXPECT_TRUE(wire::AppendMaxStreamData(buf, 1, 1 << 20));
    return v;
  }();

  // Carrier n, past its first records, which go every second one.
  carrierState* attach(uint64_t n) {
    carrierState* cs = c.attach(n);
    a->recvCount = cs->recvCount = ackEarlyRecords;
    return cs;
  }
  // A record arrives on the carrier; true when a's writer was woken.
  bool arrive(carrierState* on) {
    c.s->handleRecord(on, on->recvCount, rec);
    return a->wake.TryTake();
  }
};

TEST(Acknowledgements, PacingAndWakes) {
  acking k;
  rt::FakeClock& clock = k.clock;
  core& c = k.c;
  carrierState* a = k.a;
  carrierState* b = k.attach(2);
  ASSERT_EQ(c.p.ret(), a);
  auto arrive = [&](carrierState* on) { return k.arrive(on); };
  auto acked = [&] { return c.p.build(a) > 0 && a->unacked == 0 && b->unacked == 0; };

  // Parked without a timer: the first record needs one set.
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  // a's own first record, 1 ms later, is due after that timer: no wake. A
  // second record on b after the span is due at once.
  clock.Advance(1ms);
  EXPECT_FALSE(arrive(a));
  clock.Advance(1ms);
  EXPECT_TRUE(arrive(b));
  EXPECT_TRUE(acked());

  // Close together: the second record brings the timer forward, the third
  // finds it set.
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(100us);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(100us);
  EXPECT_FALSE(arrive(b));
  clock.Advance(ackSpan - 200us - 1us);
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(1us);
  EXPECT_TRUE(acked());

  // A run of them is acknowledged at the ackEveryMost-th at the latest.
  EXPECT_EQ(c.p.build(a), 0u);
  for (int i = 1; i < ackEveryMost; i++) arrive(b);
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(b));
  EXPECT_TRUE(acked());

  // After a run a first record is due after the span, which the writer's
  // timer, set when it acknowledged the run, already waits for: no wake.
  // Alone, it ends the run, and the next lone record waits for ackDelay.
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_FALSE(arrive(b));
  clock.Advance(ackSpan - 1us);
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(1us);
  EXPECT_TRUE(acked());
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(ackDelay - 1us);
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(1us);
  EXPECT_TRUE(acked());

  carrierState* d = c.attach(3);
  ASSERT_EQ(c.p.ret(), a);
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(d));
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(d));
  EXPECT_GT(c.p.build(a), 0u);
  EXPECT_EQ(d->unacked, 0);
}

// While records come in runs, the writer that acknowledges them keeps a
// timer ackSpan after each acknowledgement it sends: what arrives on any
// carrier meanwhile finds it set and wakes nobody, and all of it is
// acknowledged in one record when it fires. A firing with nothing to
// acknowledge stops it; the next record wakes the writer to set one again.
TEST(Acknowledgements, RunsKeepTheWritersTimer) {
  acking k;
  rt::FakeClock& clock = k.clock;
  core& c = k.c;
  carrierState* a = k.a;
  carrierState* b = k.attach(2);
  carrierState* d = k.attach(3);
  ASSERT_EQ(c.p.ret(), a);
  auto arrive = [&](carrierState* on) { return k.arrive(on); };

  // A run on b starts the timer as before, and is acknowledged at the span.
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(50us);
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(ackSpan - 50us);
  EXPECT_GT(c.p.build(a), 0u);
  EXPECT_EQ(b->unacked, 0);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    EXPECT_EQ(c.p.build(a), 0u);
    EXPECT_EQ(a->parkedUntil, clock.Now() + ackSpan);
    for (int i = 0; i < 3; i++) {
      clock.Advance(ackSpan / 4);
      EXPECT_FALSE(arrive(b));
      EXPECT_FALSE(arrive(d));
    }
    EXPECT_EQ(c.p.build(a), 0u);
    clock.Advance(ackSpan / 4);
    EXPECT_GT(c.p.build(a), 0u);
    EXPECT_EQ(b->unacked, 0);
    EXPECT_EQ(d->unacked, 0);
  }

  // Nothing came: the timer stops, and a record sets one again.
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(ackSpan);
  EXPECT_EQ(c.p.build(a), 0u);
  EXPECT_EQ(a->parkedUntil, rt::TimePoint::max());
  EXPECT_TRUE(arrive(b));
  EXPECT_EQ(c.p.build(a), 0u);
  clock.Advance(ackSpan);
  EXPECT_GT(c.p.build(a), 0u);
}

TEST(Scheduling, BacklogMakesBulkAndCalmEndsIt) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  c.attach(1);
  auto dst = *wire::HostAddr("192.0.2.1", 443);
  StreamPtr st = *c.s->OpenStream(dst, false, nullptr);
  c.p.noteBacklog(*st, true);
  clock.Advance(2s);
  c.p.noteBacklog(*st, true);
  EXPECT_FALSE(c.p.isBulk(*st));
  // A quiet gap under 20 ms does not end the episode.
  c.p.noteBacklog(*st, false);
  clock.Advance(19ms);
  c.p.noteBacklog(*st, true);
  EXPECT_TRUE(c.p.isBulk(*st));
  // Bulk until 5 s after the episode ended.
  c.p.noteBacklog(*st, false);
  rt::TimePoint ended = clock.Now();
  clock.Advance(20ms);
  EXPECT_TRUE(c.p.isBulk(*st));
  clock.Advance(ended + 5s - clock.Now() - 1ns);
  EXPECT_TRUE(c.p.isBulk(*st));
  clock.Advance(1ns);
  EXPECT_FALSE(c.p.isBulk(*st));
}

// A backlog that carries 4 MiB turns the stream bulk without waiting out
// the two seconds: a download on a fast path leaves the return carrier to
// the interactive streams and is striped over the others. Bursts with quiet
// gaps between them start a new backlog each and stay interactive, however
// much they carry together.
TEST(Scheduling, ABacklogThatCarriesATransferTurnsBulk) {
  constexpr uint64_t total = 8 << 20;
  struct pattern {
    const char* name;
    uint64_t burst;
    rt::Duration gap;
    bool turns;
  };
  for (const pattern& t : {pattern{"one backlog", total, 0s, true}, pattern{"bursts 25 ms apart", 512 << 10, 25ms, false},
                           pattern{"bursts 5 ms apart", 512 << 10, 5ms, true}}) {
    SCOPED_TRACE(t.name);
    boost::asio::io_context io;
    rt::FakeClock clock;
    core c(clock, RoleClient, {}, {.Node = {64 << 20, 64 << 20}});
    carrierState* ret = c.attach(1);
    carrierState* b2 = c.attach(2);
    carrierState* b3 = c.attach(3);
    const rt::TimePoint start = clock.Now();
    StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
    std::map<uint64_t, uint64_t> sentOn;
    uint64_t atTurn = 0;
    // Sends what is ready on every carrier, each record acknowledged at once.
    auto pump = [&] {
      for (carrierState* cs : {ret, b2, b3}) {
        io.restart();
        io.poll();
        while (size_t n = c.p.build(cs)) sentOn[cs->id] += n;
        if (cs->nextNum > 0) ASSERT_FALSE(c.p.ack(cs, cs->nextNum - 1));
      }
      if (atTurn == 0 && c.p.isBulk(*st)) atTurn = c.p.dataSent();
    };
    const std::vector<uint8_t> data(t.burst, 0x5a);
    for (uint64_t written = 0; written < total; written += t.burst) {
      boost::asio::co_spawn(io, st->Write(data), boost::asio::detached);
      for (int i = 0; i < 2000 && c.p.dataSent() < written + t.burst; i++) {
        pump();
        clock.Advance(100us);
      }
      ASSERT_EQ(c.p.dataSent(), written + t.burst);
      clock.Advance(t.gap);
    }
    ASSERT_LT(clock.Now() - start, 2s) << "the backlog's length alone would not turn it";
    EXPECT_EQ(c.p.isBulk(*st), t.turns);
    if (t.turns) {
      EXPECT_GE(atTurn, uint64_t{4} << 20);
      EXPECT_LT(atTurn, (uint64_t{4} << 20) + (256 << 10));
      EXPECT_GT(sentOn[2] + sentOn[3], (total - atTurn) / 2) << "striped after the turn";
    } else {
      EXPECT_EQ(sentOn[2] + sentOn[3], 0u);
    }
  }
}

// A bulk stream keeps 2 ms of its striping carriers' summed rates written
// ahead, and never less than 128 KiB for each of them.
TEST(Scheduling, BulkSendAheadFollowsTheStripingRate) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  std::array<carrierState*, 3> cs = {c.attach(1), c.attach(2), c.attach(3)};
  c.p.updateLate();
  EXPECT_EQ(c.p.bulkAhead(), 2 * sendAhead) << "two carriers stripe, the return carrier does not";
  struct step {
    std::array<uint64_t, 3> rates;
    uint64_t ahead;
  };
  for (const step& t : {step{{1000000000, 10000000, 20000000}, 2 * sendAhead},
                        step{{1000000000, 300000000, 200000000}, 1000000}}) {
    for (size_t i = 0; i < cs.size(); i++) setRate(cs[i], clock.Now(), t.rates[i]);
    c.p.updateLate();
    EXPECT_EQ(c.p.bulkAhead(), t.ahead) << "2 ms of the striping carriers' rates; the return carrier's does not count";
  }
}

// A striping carrier whose next record would arrive well after one put on
// a quicker sibling leaves the bulk data to the siblings for as long as the
// difference lasts: the skew allowed is a millisecond, or the quicker path's
// own round trip. Late and rescued siblings are no quicker siblings, and
// without bulk data nothing is held. A carrier is weighed at the highest
// pace it showed in the last two seconds: an estimate that fell because the
// rule gave it a record at a time does not hold it back, nor does one that
// no sample of those seconds confirms.
TEST(Scheduling, ASlowCarrierLeavesBulkDataToQuickerSiblings) {
  struct lane {
    uint64_t rate;
    int64_t inFlight;
    rt::Duration minRTT;
    bool late = false;
    uint64_t shown = 0;  // its highest rate sample in the session's first second
  };
  struct row {
    const char* name;
    lane b, d;
    rt::Duration lag;  // of b; 0: it takes bulk data
    rt::Duration at = 0s;  // into the session
    bool trial = false;    // b takes bulk data only on trial
  };
  // Records of 16366 bytes, the fake carriers' largest: 25 MB/s takes
  // 654.64 us for one, 100 MB/s 163.66 us.
  const row rows[] = {
      {"equal", {100000000, 200000, 100us, false, 100000000}, {100000000, 200000, 100us}, 0s},
      {"a quarter of the rate, the same bytes queued", {25000000, 200000, 100us, false, 25000000},
       {100000000, 200000, 100us}, 5490980ns},
      {"a quarter of the rate, nothing queued", {25000000, 0, 100us, false, 25000000}, {100000000, 200000, 100us},
       0s},
      {"within the skew", {100000000, 290000, 100us, false, 100000000}, {100000000, 200000, 100us}, 0s},
      {"just past it", {100000000, 310000, 100us, false, 100000000}, {100000000, 200000, 100us}, 100us},
      {"a long path beside a short one", {100000000, 0, 30ms, false, 100000000}, {100000000, 1000000, 5ms}, 10ms},
      {"the short one's queue reaching the long path's", {100000000, 0, 30ms, false, 100000000},
       {100000000, 2000000, 5ms}, 0s},
      {"the quicker sibling is late", {25000000, 200000, 100us, false, 25000000}, {100000000, 200000, 100us, true},
       0s},
      {"a lag shorter than the floor", {100000000, 301000, 100us, false, 100000000}, {100000000, 200000, 100us},
       50us},
      {"an estimate fallen to a quarter of the pace shown a second ago", {25000000, 200000, 100us, false, 100000000},
       {100000000, 200000, 100us}, 0s, 1s},
      {"slower in the last seconds too", {25000000, 200000, 100us, false, 25000000}, {100000000, 200000, 100us},
       5490980ns, 1s},
      {"no pace shown in the last two seconds", {25000000, 200000, 100us, false, 25000000},
       {100000000, 200000, 100us}, 0s, 2s, true},
      {"a sibling weighed at the pace it showed a second ago", {100000000, 310000, 100us, false, 100000000},
       {25000000, 200000, 100us, false, 100000000}, 100us, 1s},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rt::FakeClock clock;
    core c(clock, RoleClient);
    auto [b, d] = c.attachStriping();
    for (auto [cs, l] : {std::pair{b, r.b}, std::pair{d, r.d}}) {
      setRate(cs, clock.Now(), l.rate);
      cs->inFlight = l.inFlight;
      cs->minRTT = l.minRTT;
      cs->late = l.late;
      cs->busy[0] = {0, l.shown};
    }
    clock.Advance(r.at);
    ASSERT_EQ(c.p.recordLimit(b), 16366);
    EXPECT_EQ(c.p.bulkOpen(b), (std::pair<bool, rt::Duration>(true, 0s))) << "no bulk data waits";
    StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), true, nullptr);
    c.p.bulk().push_back(st);
    auto [open, lag] = c.p.bulkOpen(b);
    EXPECT_EQ(open, r.lag == 0s);
    EXPECT_EQ(b->trial, r.trial);
    auto micros = [](rt::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); };
    EXPECT_NEAR(micros(lag), micros(r.lag), 0.01);
    c.p.bulk().clear();
  }
}

// A carrier's first flight is a single record: acknowledged after a round
// trip and the peer's delay, it shows a fraction of what the path carries.
// It must not hold the carrier back from bulk data as a slow path's
// samples do; a record sent once the carrier had an estimate still counts.
TEST(Scheduling, AFirstFlightShowsNoPace) {
  struct row {
    const char* name;
    bool estimated;  // b had a rate estimate when its record went out
    bool open;
  };
  const row rows[] = {
      {"the first flight", false, true},
      {"a record sent with an estimate", true, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    rt::FakeClock clock;
    core c(clock, RoleClient);
    auto [b, d] = c.attachStriping();
    setRate(d, clock.Now(), 1000000000);
    d->inFlight = 65536;
    d->minRTT = 100us;
    d->busy[0] = {0, 1000000000};
    if (r.estimated) setRate(b, clock.Now(), 5461333);
    uint64_t num = c.p.send(b, 16384, true);
    clock.Advance(3ms);
    ASSERT_FALSE(c.p.ack(b, num));
    ASSERT_TRUE(b->rateValid);
    EXPECT_LT(b->rate.value(), 6000000u);
    StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), true, nullptr);
    c.p.bulk().push_back(st);
    EXPECT_EQ(c.p.bulkOpen(b).first, r.open);
    EXPECT_EQ(b->trial, !r.estimated);
    c.p.bulk().clear();
  }
}

// While flow control holds the bulk streams every carrier runs dry, and a
// record that stays out across the hold is acknowledged after it: its rate
// sample measures the hold. Counted, such samples took a carrier of the
// same path as its sibling for a far slower one, and the striping rule held
// it back from then on.
TEST(Scheduling, AFlowControlHoldIsNoMeasureOfACarrier) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  c.attach(1);  // the return carrier, which does not stripe
  carrierState* b = c.attach(2);
  carrierState* d = c.attach(3);
  for (carrierState* cs : {b, d}) {
    setRate(cs, clock.Now(), 100000000);
    cs->minRTT = 100us;
  }
  // Each 10 ms, b sends a record while the stream is held; the hold ends
  // and the record is acknowledged 10 ms later.
  c.p.holdBulk(1);
  for (int i = 0; i < 50; i++) {
    (void)c.p.build(b);
    uint64_t num = c.p.send(b, 16384);
    clock.Advance(10ms);
    ASSERT_FALSE(c.p.ack(b, num));
  }
  c.p.holdBulk(-1);
  EXPECT_EQ(b->rate.value(), 100000000u);
  b->inFlight = d->inFlight = 200000;
  StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), true, nullptr);
  c.p.bulk().push_back(st);
  EXPECT_EQ(c.p.bulkOpen(b), (std::pair<bool, rt::Duration>(true, 0s))) << "b is as quick as d";
  c.p.bulk().clear();
}

TEST(Scheduling, WhoStripes) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  // Alone, the return carrier stripes.
  EXPECT_TRUE(c.p.stripes(a));
  carrierState* b = c.attach(2);
  carrierState* d = c.attach(3);
  EXPECT_FALSE(c.p.stripes(a));
  EXPECT_TRUE(c.p.stripes(b));
  EXPECT_TRUE(c.p.stripes(d));
  // Only the best tier stripes.
  c.s->Drain(d->c);
  EXPECT_FALSE(c.p.stripes(d));

  // A datagram carrier attached in TCP mode is only a probe: it stripes
  // beside the stream carriers that are not the return carrier, and shows as
  // a probe. Out of TCP mode it takes the client's bulk data from them.
  c.s->SetTCPMode(true);
  ASSERT_TRUE(c.s->Attach(std::make_shared<FakeCarrier>(4, 1300, true)));
  carrierState* u = LaneOf(*c.s, 4).get();
  auto probe = [&] {
    for (const auto& ci : c.s->CarrierInfo())
      if (ci.Carrier == u->c) return ci.Probe;
    return false;
  };
  EXPECT_EQ(c.p.ret(), a);
  EXPECT_TRUE(c.p.stripes(u));
  EXPECT_TRUE(c.p.stripes(b));
  EXPECT_FALSE(c.p.stripes(a));
  EXPECT_TRUE(probe());
  c.s->SetTCPMode(false);
  EXPECT_TRUE(c.p.stripes(u));
  EXPECT_FALSE(c.p.stripes(a) || c.p.stripes(b));
  EXPECT_FALSE(probe());
}


// A client and a node core joined by fake carriers whose records take a
// per-carrier delay; a path may be narrowed to one record per period in
// each direction, queueing the rest, as a path whose rate collapsed.
struct joined {
  rt::FakeClock clock;
  std::vector<StreamPtr> opened;
  core client{clock, RoleClient};
  core node{clock, RoleNode, Handlers{.StreamOpened = [this](StreamPtr st) { opened.push_back(st); }}};
  boost::asio::io_context io;
  struct path {
    uint64_t n;
    rt::Duration delay;
    rt::Duration every{0};  // 0: no narrowing
    rt::TimePoint freeAt{};
  };
  std::vector<path> paths;
  struct inFlight {
    rt::TimePoint at;
    bool toNode;
    uint64_t n, num;
    std::vector<uint8_t> pt;
  };
  std::deque<inFlight> line;
  // Sees every record as it is sent.
  std::function<void(bool toNode, std::span<const uint8_t> pt)> sent;
  bufpool::Buffer buf = [] {
    bufpool::Buffer r = bufpool::GetRecord();
    r.SetLen(r.capacity());
    return r;
  }();

  // The CLOSE travels and every lane ends, so that no record in flight
  // keeps a stream, and with it its session, alive.
  ~joined() {
    client.s->Close(wire::CodeNoError, "");
    for (int i = 0; i < 1000 && (!client.s->carrierList().empty() || !node.s->carrierList().empty()); i++) {
      while (step()) {
      }
      for (auto& cs : client.s->carrierList()) client.s->carrierFailed(cs.get(), ErrClosed);
      for (auto& cs : node.s->carrierList()) node.s->carrierFailed(cs.get(), ErrClosed);
      clock.Advance(10ms);
    }
  }

  void attach(uint64_t n, rt::Duration delay, rt::Duration every) {
    client.attach(n);
    node.attach(n);
    paths.push_back({n, delay, every});
  }
  path& pathOf(uint64_t n) {
    for (auto& p : paths)
      if (p.n == n) return p;
    throw std::logic_error("no such path");
  }

  // Sends what each side has ready and delivers what is due; false when
  // nothing happened.
  bool step() {
    bool any = false;
    rt::TimePoint now = clock.Now();
    for (auto& p : paths) {
      for (bool toNode : {true, false}) {
        Session& from = toNode ? *client.s : *node.s;
        lanePtr src = LaneOf(from, p.n);
        if (!src) continue;
        built r = from.nextRecord(src.get(), buf.Whole());
        if (r.done) from.carrierFailed(src.get(), ErrClosed);
        if (r.n == 0) continue;
        any = true;
        rt::TimePoint at = now;
        if (p.every > 0s) at = p.freeAt = std::max(now, p.freeAt) + p.every;
        const uint8_t* d = buf.data() + 2;
        inFlight f{at + p.delay, toNode, p.n, r.num, std::vector<uint8_t>(d, d + r.n - 2)};
        if (sent) sent(toNode, f.pt);
        auto pos = std::upper_bound(line.begin(), line.end(), f.at,
                                    [](rt::TimePoint t, const inFlight& x) { return t < x.at; });
        line.insert(pos, std::move(f));
      }
    }
    while (!line.empty() && line.front().at <= now) {
      inFlight f = std::move(line.front());
      line.pop_front();
      Session& to = f.toNode ? *node.s : *client.s;
      if (lanePtr dst = LaneOf(to, f.n)) to.handleRecord(dst.get(), f.num, f.pt);
      any = true;
    }
    return any;
  }

  // Runs until a is done, moving records, ticking both keepers every
  // 100 ms and moving the clock on by 1 ms whenever nothing happened.
  template <class T>
  T run(boost::asio::awaitable<T> a, const std::function<void()>& each = {}) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    rt::TimePoint tickAt = clock.Now();
    for (int i = 0; i < 5000000; i++) {
      io.restart();
      io.poll();
      if (f.wait_for(0s) == std::future_status::ready) return f.get();
      if (clock.Now() >= tickAt) {
        client.tick();
        node.tick();
        tickAt = clock.Now() + tickEvery;
      }
      if (each) each();
      if (!step()) clock.Advance(1ms);
    }
    throw std::runtime_error("did not finish");
  }
};

uint8_t byteAt(uint64_t k) { return static_cast<uint8_t>(k * 7 + (k >> 9)); }

// Writes n bytes of the pattern and ends the stream while the node reads
// it; true when every byte arrived in order. The stream is opened
// interactive: it turns bulk by its backlog, in the middle of the transfer.
bool transfer(joined& j, uint64_t n, const std::function<void()>& each) {
  StreamPtr st = *j.client.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
  auto writer = [](StreamPtr st, uint64_t n) -> boost::asio::awaitable<void> {
    std::vector<uint8_t> chunk(65536);
    uint64_t at = 0;
    while (at < n) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(chunk.size(), n - at));
      for (size_t i = 0; i < k; i++) chunk[i] = byteAt(at + i);
      if (!co_await st->Write(std::span(chunk).first(k))) co_return;
      at += k;
    }
    (void)st->CloseWrite();
  };
  auto reader = [](joined* j, uint64_t n) -> boost::asio::awaitable<bool> {
    while (j->opened.empty()) co_await j->clock.Sleep(1ms);
    StreamPtr in = j->opened.front();
    std::vector<uint8_t> buf(40000);
    uint64_t got = 0;
    for (;;) {
      auto r = co_await in->Read(buf);
      if (!r) co_return errs::Is(r.error(), ErrEOF) && got == n;
      for (size_t i = 0; i < *r; i++, got++) {
        if (buf[i] != byteAt(got)) co_return false;
      }
    }
  };
  boost::asio::co_spawn(j.io, writer(st, n), boost::asio::detached);
  return j.run(reader(&j, n), each);
}

// Either side drains a carrier in the middle of a transfer: the other side
// echoes the DRAIN, content moves to the other carrier, the client retires
// the drained one once it is empty, and every byte arrives.
TEST(Drain, RetiresACarrierWithoutLosingAByte) {
  for (bool byNode : {false, true}) {
    SCOPED_TRACE(byNode ? "drained by the node" : "drained by the client");
    joined j;
    // Each path carries a record every 2 ms: the stream turns bulk and
    // stripes before the transfer ends.
    j.attach(1, 5ms, 2ms);
    j.attach(2, 5ms, 2ms);
    Session& drainer = byNode ? *j.node.s : *j.client.s;
    Session& echoer = byNode ? *j.client.s : *j.node.s;
    bool drained = false;
    ASSERT_TRUE(transfer(j, 32 << 20, [&] {
      lanePtr cs = LaneOf(*j.client.s, 2);
      lanePtr own = LaneOf(drainer, 2);
      if (!drained && cs && own && cs->inFlight > 0 && j.clock.Now() - cs->attachedAt > 2500ms) {
        EXPECT_TRUE(drainer.Drain(own->c));
        drained = true;
      }
    }));
    ASSERT_TRUE(drained);
    // The other side echoed the DRAIN; with fakes the node learns of the
    // close only by the stall that follows, so it is asked before.
    if (lanePtr n = LaneOf(echoer, 2)) EXPECT_TRUE(n->peerDrain && n->drainSent);
    for (int i = 0; i < 100 && LaneOf(*j.client.s, 2); i++) {
      j.client.tick();
      j.node.tick();
      while (j.step()) {
      }
      j.clock.Advance(10ms);
    }
    EXPECT_EQ(LaneOf(*j.client.s, 2), nullptr);
    EXPECT_EQ(drainer.Stats().Drains, 1u);
    EXPECT_EQ(echoer.Stats().Drains, 0u);
    EXPECT_EQ(j.client.s->Stats().Deaths, 0u);
    // Not attached any more: nothing to drain.
    EXPECT_FALSE(j.client.s->Drain(std::make_shared<FakeCarrier>(2)));
  }
}

// A lone bulk stream's records carry one frame of it each: the quantum that
// gives bulk streams their turns does not cut its records in two.
// A lone stream's data fills each record in one frame, before it turns
// bulk on its home as after it on every striping carrier: a record cut in
// two frames is stored apart by the peer, in copies.
TEST(Scheduling, ALoneStreamFillsItsRecords) {
  // The counters outlive the pair: its last steps still report what is sent.
  int records = 0, cut = 0, interactive = 0;
  joined j;
  j.attach(1, 5ms, 2ms);
  j.attach(2, 5ms, 2ms);
  j.sent = [&](bool toNode, std::span<const uint8_t> pt) {
    if (!toNode) return;
    interactive += j.client.p.bulk().empty() ? 1 : 0;
    int frames = 0;
    while (!pt.empty()) {
      auto d = wire::ParseFrame(pt, wire::FromClient);
      ASSERT_TRUE(d);
      pt = pt.subspan(d->Len);
      if (d->Value.Type == wire::FrameStream) frames++;
    }
    records += frames > 0 ? 1 : 0;
    cut += frames > 1 ? 1 : 0;
  };
  ASSERT_TRUE(transfer(j, 32 << 20, {}));
  EXPECT_GT(records, 100);
  EXPECT_GT(interactive, 100);
  EXPECT_EQ(cut, 0);
}

// A striping carrier whose path narrows to a trickle while bulk data is
// queued on it: its bulk data is sent again on the others and its bulk
// flight is held to what it delivers, and the transfer completes intact.
TEST(Scheduling, RescueOfACollapsedCarrier) {
  joined j;
  j.attach(1, 2ms, 2ms);
  j.attach(2, 2ms, 2ms);
  j.attach(3, 2ms, 2ms);
  bool narrowed = false;
  int64_t heldTo = -1, most = 0;
  ASSERT_TRUE(transfer(j, 48 << 20, [&] {
    lanePtr cs = LaneOf(*j.client.s, 3);
    if (!cs) return;
    if (!narrowed && cs->rateValid && j.clock.Now() - cs->attachedAt > 2500ms && cs->bulkInFlight > 0) {
      j.pathOf(3).every = 50ms;
      narrowed = true;
    }
    if (cs->rescued && heldTo < 0) heldTo = cs->bulkInFlight;
    if (heldTo >= 0) most = std::max(most, cs->bulkInFlight);
  }));
  ASSERT_TRUE(narrowed);
  EXPECT_GE(j.client.s->Stats().Rescues, 1u);
  ASSERT_GE(heldTo, 0);
  // Held to what it delivers: its bulk flight only shrinks, or grows by at
  // most a record beyond two records' worth.
  EXPECT_LE(most, std::max<int64_t>(heldTo, 3 * 16384 + 100));
}

// On a loaded machine acknowledgements come half a second after their
// records while the minimum RTT stays at the path's 10 ms, and which carrier
// reads as late changes from second to second. A striping carrier whose
// flight, sized for that minimum, delivers a fraction of its siblings' pace
// is rescued. Given room for twice what it delivers over the round trip its
// acknowledgements take, one whose path carries as much as its siblings'
// shows it within seconds and is let go, and is never drained; held to its
// delivered pace it could show no more, stayed rescued while it read as late
// now and then, and was drained as throttled. One whose path collapsed
// delivers the same however far its hold grows: it stays rescued until it is
// drained.
TEST(Scheduling, ARescuedCarrierShowsWhetherItsPathRecovered) {
  constexpr uint64_t pace = 1000000;  // each sibling's, bytes a second
  struct row {
    const char* name;
    uint64_t carries;  // what the carrier's own path delivers
    bool released;
    uint64_t throttled;
  };
  for (const row& c : {row{"slowed by the load", pace, true, 0}, row{"collapsed", pace / 40, false, 1}}) {
    SCOPED_TRACE(c.name);
    rt::FakeClock clock;
    core k(clock, RoleClient);
    std::vector<carrierState*> siblings;
    for (uint64_t n = 1; n <= 4; n++) {
      carrierState* cs = k.attach(n);
      setRate(cs, clock.Now(), pace);
      cs->minRTT = 10ms;
      cs->minRTTAt = clock.Now();
      cs->srtt = 500ms;
      if (k.p.stripes(cs)) siblings.push_back(cs);
    }
    ASSERT_GE(siblings.size(), 3u);
    carrierState* a = siblings.back();
    siblings.pop_back();
    const rt::TimePoint start = clock.Now();
    // Records leave a's path at what it carries and are acknowledged 470 ms
    // after in even seconds, 560 ms in odd ones.
    std::deque<std::pair<rt::TimePoint, uint64_t>> flight;
    rt::TimePoint pathFree = start, tickAt = start;
    bool rescued = false, released = false;
    for (; clock.Now() - start < 40s; clock.Advance(5ms)) {
      for (; !flight.empty() && flight.front().first <= clock.Now(); flight.pop_front())
        ASSERT_FALSE(k.p.ack(a, flight.front().second));
      rt::Duration ackAfter = (clock.Now() - start) / 1s % 2 == 0 ? 470ms : 560ms;
      while (a->inFlight < k.p.hold(a).second && k.p.bulkOpen(a).first) {
        int64_t n = k.p.recordLimit(a);
        pathFree = std::max(pathFree, clock.Now()) +
                   std::chrono::duration_cast<rt::Duration>(std::chrono::duration<double>(
                       static_cast<double>(n) / static_cast<double>(c.carries)));
        rt::TimePoint at = pathFree + ackAfter;
        if (!flight.empty()) at = std::max(at, flight.back().first);
        flight.emplace_back(at, k.p.send(a, n, true));
      }
      if (clock.Now() < tickAt) continue;
      tickAt += tickEvery;
      for (carrierState* o : siblings) k.p.delivered(o, pace / 10, pace);
      k.p.updateFloors();
      k.p.updateLate();
      k.p.checkThrottled();
      rescued = rescued || a->rescued;
      // Let go while it still stripes: a drained carrier's rescue ends too.
      released = released || (rescued && !a->rescued && !a->drainSent);
    }
    EXPECT_TRUE(rescued);
    EXPECT_EQ(released, c.released);
    EXPECT_EQ(k.s->Stats().Throttled, c.throttled);
    for (carrierState* o : siblings) EXPECT_FALSE(o->drainSent);
  }
}

// A rescued datagram carrier takes bulk data at twice the rate it still
// delivers: its bulk pacer starts empty, lets a full record through once a
// record's worth of time has passed, holds back again after bulk bytes
// went out, and is let go with the rescue.
TEST(Scheduling, ARescuedDatagramCarrierPacesItsBulkData) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  ASSERT_TRUE(c.s->Attach(std::make_shared<FakeCarrier>(1, 1300, true)));
  carrierState* cs = LaneOf(*c.s, 1).get();
  congestion::udpCore& core = cs->udp->core;
  EXPECT_EQ(c.p.bulkOpen(cs), (std::pair<bool, rt::Duration>(true, 0s)));
  EXPECT_EQ(core.cc.paceCap, 0u);

  cs->rescued = true;
  // Twice what it delivers: 1318 bytes, one full record, in 10 ms.
  cs->lateRate = 65900;
  auto [open, wait] = c.p.bulkOpen(cs);
  EXPECT_FALSE(open);
  EXPECT_EQ(wait, 10ms);
  EXPECT_EQ(core.cc.paceCap, 131800u);
  clock.Advance(wait);
  EXPECT_TRUE(c.p.bulkOpen(cs).first);
  core.bulkSpent(1318, clock.Now());
  EXPECT_EQ(c.p.bulkOpen(cs), (std::pair<bool, rt::Duration>(false, 10ms)));

  // Released once it delivers half as much as its siblings: it has none,
  // nor anything to deliver.
  c.p.updateLate();
  EXPECT_FALSE(cs->rescued);
  EXPECT_EQ(core.cc.paceCap, 0u);
  EXPECT_TRUE(c.p.bulkOpen(cs).first);
}

// Both sides start RTT drains on the same grid of the node's clock, only
// while some carrier was busy, never while numbered datagrams flow, and a
// drain ends once the pipes were empty for the hold, or after 2 s.
// Bulk datagrams keep their carriers' queues full, so no drain could measure
// a floor: drains wait until the bulk flow has been quiet a while, and the
// minimum RTT measured before stays fresh meanwhile instead of being raised
// by a sample taken behind the queue.
TEST(Drain, BulkDatagramsHoldDrains) {
  rt::FakeClock clock(rt::TimePoint(std::chrono::hours(1) + 3s));
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  c.p.runDrain();
  a->rate.update(10s, clock.Now(), 1000000);
  a->rateValid = true;
  a->minRTT = 30ms;
  clock.Advance(4s);
  a->minRTTAt = clock.Now();
  c.p.noteBulkSent();
  clock.Advance(3s);  // the next grid instant
  a->busyAt = clock.Now();
  c.p.send(a, 1000);
  c.p.runDrain();
  EXPECT_FALSE(c.p.drain().active);
  EXPECT_EQ(a->minRTTAt, clock.Now());
  EXPECT_EQ(a->minRTT, 30ms);
  clock.Advance(10s);  // the bulk flow has been quiet since
  a->busyAt = clock.Now();
  c.p.runDrain();
  EXPECT_TRUE(c.p.drain().active);
}

TEST(Drain, RTTDrainGrid) {
  rt::FakeClock clock(rt::TimePoint(std::chrono::hours(1) + 3s));
  core c(clock, RoleClient);
  carrierState* a = c.attach(1);
  c.p.clockOffset() = 4s;
  c.p.runDrain();
  // Local 1h+3s is 1h+7s on the node: the next instant is node 1h+10s.
  EXPECT_EQ(c.p.drain().next, rt::TimePoint(std::chrono::hours(1) + 10s));
  clock.Advance(3s);
  c.p.runDrain();
  EXPECT_FALSE(c.p.drain().active);  // not busy
  EXPECT_EQ(c.p.drain().next, rt::TimePoint(std::chrono::hours(1) + 20s));

  a->rate.update(10s, clock.Now(), 1000000);
  a->rateValid = true;
  a->minRTT = 30ms;
  clock.Advance(9500ms);
  a->minRTTAt = a->busyAt = clock.Now();
  c.p.send(a, 1000);
  c.p.runDrain();
  EXPECT_FALSE(c.p.drain().active);
  clock.Advance(500ms);
  c.p.runDrain();
  ASSERT_TRUE(c.p.drain().active);
  EXPECT_EQ(a->drainFrom, a->nextNum);
  // During a drain only two records' worth may be in flight.
  EXPECT_EQ(c.p.hold(a).second, 2 * c.p.recordLimit(a));
  // The record sent before the drain is acknowledged: the hold starts and
  // lasts 200 ms (more than the minimum RTT).
  clock.Advance(50ms);
  ASSERT_FALSE(c.p.ack(a, 0));
  EXPECT_EQ(c.p.drain().until, clock.Now() + 200ms);
  clock.Advance(199ms);
  c.p.runDrain();
  EXPECT_TRUE(c.p.drain().active);
  clock.Advance(1ms);
  c.p.runDrain();
  EXPECT_FALSE(c.p.drain().active);

  // A node clock that jumped back more than one grid step is followed.
  c.p.clockOffset() = -60s;
  c.p.runDrain();
  EXPECT_EQ(c.p.drain().next, rt::TimePoint((clock.Now() - 60s).time_since_epoch() -
                                            (clock.Now() - 60s).time_since_epoch() % 10s + 10s));
}

// Of two throttled stream carriers only the first is drained, and the next
// may follow 30 s later at the earliest; a carrier with busy seconds in
// only four of the last ten is never judged, nor are seconds in which it
// took bulk data only on trial for an unconfirmed estimate: what it showed
// then was bounded by that estimate. Nor is one whose samples are low but
// that delivered as much as its siblings over the last ten seconds, though
// little in the last one, nor one whose best seconds match its siblings'
// typical ones however high their estimates leapt.
TEST(Drain, ThrottledCarriers) {
  rt::FakeClock clock;
  core c(clock, RoleClient);
  const rt::TimePoint born = clock.Now();
  carrierState* l[5];
  for (int i = 0; i < 5; i++) l[i] = c.attach(static_cast<uint64_t>(i + 1));
  clock.Advance(20s);
  auto busy = [&](carrierState* cs, uint64_t rate, int seconds, bool given = true, uint64_t delivered = 0) {
    int64_t sec = (clock.Now() - born) / 1s;
    // What it delivered in each 100 ms of the last ten seconds: its rate's
    // worth unless told.
    int64_t slot = (clock.Now() - born) / 100ms;
    constexpr auto slots = static_cast<int64_t>(deliveredSlots);
    for (int64_t k = 0; k < slots; k++)
      cs->deliveredLog[static_cast<size_t>((slot - k) % slots)] = {slot - k, (delivered ? delivered : rate) / 10};
    cs->rate.reset();
    cs->rate.update(10s, clock.Now(), rate);
    cs->rateValid = true;
    cs->peak = std::max(cs->peak, rate);
    cs->busy = {};
    for (int k = 0; k < seconds; k++) cs->busy[static_cast<size_t>((sec - k) % 10)] = {sec - k, rate, given};
  };
  auto load = [&](int slowSeconds) {
    busy(l[0], 100, slowSeconds);
    busy(l[1], 1000, 5);
    for (int i = 2; i < 5; i++) busy(l[i], 1000000, 10);
  };
  load(10);
  busy(l[0], 100, 10, false);
  busy(l[1], 1000000, 10);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 0u) << "seconds on trial judge nothing";
  busy(l[0], 100, 10, true, 1000000);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 0u) << "it delivered as much as its siblings";
  // Its acknowledgements of the last second came late: a burst of them
  // decides any one second.
  const int64_t slot = (clock.Now() - born) / 100ms;
  for (int64_t k = 0; k < 10; k++) l[0]->deliveredLog[static_cast<size_t>((slot - k) % deliveredSlots)].bytes = 0;
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 0u) << "it delivered as much as its siblings over ten seconds";
  // The striping rule gave it less to deliver, but its best seconds match
  // its siblings' typical ones; two of theirs estimate ten times that after
  // a burst of acknowledgements.
  for (int i = 0; i < 5; i++) busy(l[i], 300000, 10, true, i == 0 ? 50000 : 0);
  for (int i = 3; i < 5; i++) setRate(l[i], clock.Now(), 3000000);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 0u) << "its siblings' estimates leapt, their seconds did not";
  load(4);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 1u);
  EXPECT_FALSE(l[0]->drainSent);
  EXPECT_TRUE(l[1]->drainSent);
  clock.Advance(29s);
  load(10);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 1u);
  clock.Advance(1s);
  load(10);
  c.p.checkThrottled();
  EXPECT_EQ(c.s->Stats().Throttled, 2u);
  EXPECT_TRUE(l[0]->drainSent);
}

// The carriers' readers store a stream's data side by side: a node core fed
// by one thread per carrier while a reader drains the stream.
namespace landingtest {

constexpr uint64_t streamID = 0;
// The node's stream window as ConfigFor announces it: the peer may send
// exactly this much before any update.
constexpr uint64_t window = 1 << 20;
constexpr size_t piece = 16000;
constexpr int readers = 4;

uint8_t byteOf(uint64_t off) { return static_cast<uint8_t>(off * 7 + (off >> 11)); }

std::vector<uint8_t> openRecord() {
  std::vector<uint8_t> v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendOpen(b, streamID, 1, *wire::HostAddr("192.0.2.1", 443)));
  return v;
}

std::vector<uint8_t> dataRecord(uint64_t off, uint64_t end) {
  std::vector<uint8_t> v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendStreamHeader(b, streamID, off, static_cast<int64_t>(end - off), end == window));
  for (uint64_t o = off; o < end; o++) v.push_back(byteOf(o));
  return v;
}

std::vector<uint8_t> resetRecord() {
  std::vector<uint8_t> v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendReset(b, streamID, wire::CodeCancelled, window));
  return v;
}

boost::asio::awaitable<std::pair<std::vector<uint8_t>, Error>> readToEnd(StreamPtr st) {
  std::vector<uint8_t> all, buf(50000);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) co_return std::pair{all, errs::Is(n.error(), ErrEOF) ? Error() : n.error()};
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// A node core with a carrier per reader plus one for control records, and
// the stream the peer opened on it.
struct fixture {
  rt::FakeClock clock;
  StreamPtr st;
  core node{clock, RoleNode, Handlers{.StreamOpened = [this](StreamPtr s) { st = s; }}};
  std::vector<carrierState*> lanes;
  carrierState* control = nullptr;
  std::atomic<int> applied{0};
  // Records arrive in pooled record buffers, behind a header, as a carrier
  // opens them: the data of each may keep its buffer (counted in kept).
  bool inRecords = false;
  std::atomic<int> kept{0};

  fixture() {
    for (int k = 0; k < readers; k++) lanes.push_back(node.attach(static_cast<uint64_t>(k + 1)));
    control = node.attach(readers + 1);
    node.s->handleRecord(control, 0, openRecord());
  }

  // Piece i goes to reader i % readers, each followed by a copy of the
  // bytes either side of its start, which the previous piece also holds.
  void feed(int k) {
    uint64_t num = 0;
    for (uint64_t off = static_cast<uint64_t>(k) * piece; off < window; off += readers * piece) {
      uint64_t end = std::min<uint64_t>(off + piece, window);
      deliver(lanes[static_cast<size_t>(k)], num++, dataRecord(off, end));
      if (off > 0)
        deliver(lanes[static_cast<size_t>(k)], num++,
                dataRecord(off - piece / 2, std::min<uint64_t>(off + piece / 2, window)));
      applied++;
    }
  }

  void deliver(carrierState* lane, uint64_t num, const std::vector<uint8_t>& rec) {
    if (!inRecords) {
      node.s->handleRecord(lane, num, rec);
      return;
    }
    constexpr size_t head = 5;
    bufpool::Buffer b = bufpool::GetRecord();
    std::copy(rec.begin(), rec.end(), b.data() + head);
    node.s->handleRecord(lane, num, std::span<const uint8_t>(b.data() + head, rec.size()), &b);
    if (b.capacity() == 0) {
      kept++;
    } else {
      bufpool::PutRecord(std::move(b));
    }
  }

  // Runs a reader to the stream's end beside one feeder per carrier; middle
  // runs on this thread meanwhile. Returns what the reader got.
  std::pair<std::vector<uint8_t>, Error> run(const std::function<void()>& middle = {}) {
    boost::asio::io_context io;
    auto got = boost::asio::co_spawn(io, readToEnd(st), boost::asio::use_future);
    std::thread reader([&] { io.run(); });
    std::vector<std::thread> feeders;
    for (int k = 0; k < readers; k++) feeders.emplace_back([this, k] { feed(k); });
    if (middle) middle();
    for (auto& t : feeders) t.join();
    reader.join();
    return got.get();
  }
};

}  // namespace landingtest

// Also with the records in buffers of their own, which their data keeps
// where it fills a gap and gives back where it overlaps what arrived.
TEST(Receiving, CarriersStoreStreamDataSideBySide) {
  for (bool inRecords : {false, true}) {
    SCOPED_TRACE(inRecords ? "in record buffers" : "copied");
    landingtest::fixture f;
    ASSERT_TRUE(f.st);
    f.inRecords = inRecords;
    auto [bytes, err] = f.run();
    EXPECT_FALSE(err) << err.Message();
    std::vector<uint8_t> want(landingtest::window);
    for (uint64_t o = 0; o < landingtest::window; o++) want[o] = landingtest::byteOf(o);
    EXPECT_TRUE(bytes == want) << bytes.size() << " bytes read";
    // Copies count once: the peer used the window exactly, and reading gave
    // all of it back.
    auto [received, consumed, holes] = f.node.p.flowCounts();
    EXPECT_EQ(received, landingtest::window);
    EXPECT_EQ(consumed, landingtest::window);
    EXPECT_EQ(holes, 0);
    if (inRecords) EXPECT_GT(f.kept.load(), 0);
  }
}

// MAX_DATA goes on the return carrier alone: the reads that make it due
// wake that carrier's writer and leave the others parked.
TEST(Receiving, MaxDataWakesOnlyTheReturnCarrier) {
  rt::FakeClock clock;
  core c(clock, RoleClient, {}, {.Client = {1 << 20, 1 << 20}});
  std::array<carrierState*, 3> all = {c.attach(1), c.attach(2), c.attach(3)};
  ASSERT_EQ(c.p.ret(), all[0]);
  StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
  for (carrierState* cs : all) {
    while (c.p.build(cs) > 0) {
    }
    cs->wake.TryTake();
  }
  c.p.read(st, 600 << 10);
  ASSERT_TRUE(c.p.maxDataDue().first);
  EXPECT_TRUE(all[0]->wake.TryTake());
  EXPECT_FALSE(all[1]->wake.TryTake());
  EXPECT_FALSE(all[2]->wake.TryTake());
  EXPECT_GT(c.p.build(all[0]), 0u);
  EXPECT_FALSE(c.p.maxDataDue().first);
}

// The receive buffer's depth: the most held behind a gap and the most pieces
// held, since the last look.
TEST(Receiving, ReportsHowDeepTheReceiveBufferRan) {
  using namespace landingtest;
  fixture f;
  ASSERT_TRUE(f.st);
  carrierState* lane = f.lanes[0];
  f.deliver(lane, 0, dataRecord(piece, 2 * piece));
  f.deliver(lane, 1, dataRecord(2 * piece, 3 * piece));
  f.deliver(lane, 2, dataRecord(0, piece));
  auto d = f.st->TakeReceiveDepth();
  EXPECT_EQ(d.Held, 2 * piece);
  EXPECT_EQ(d.Pieces, 3u);
  // A new count: nothing held behind a gap since, one more piece unread.
  f.deliver(lane, 3, dataRecord(3 * piece, 4 * piece));
  d = f.st->TakeReceiveDepth();
  EXPECT_EQ(d.Held, 0u);
  EXPECT_EQ(d.Pieces, 4u);
}

// Reads count themselves without the session lock; the one that makes
// MAX_DATA due takes it, however the readers interleave, and none short of
// it does. Once MAX_DATA went out, the next due point holds the same way.
TEST(Receiving, ReadsMakeMaxDataDueAtTheExactByte) {
  landingtest::fixture f;
  ASSERT_TRUE(f.st);
  // Four readers take total bytes between them in reads of up to 1000.
  auto race = [&](uint64_t total) {
    std::vector<std::thread> ts;
    for (uint64_t k = 0; k < 4; k++) {
      uint64_t mine = total / 4 + (k < total % 4 ? 1 : 0);
      ts.emplace_back([&f, mine] {
        for (uint64_t left = mine; left > 0;) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(left, 1000));
          f.node.p.read(f.st, n);
          left -= n;
        }
      });
    }
    for (auto& t : ts) t.join();
  };
  // The crossing read alone, then racing readers crossing it together;
  // each round starts from the point the MAX_DATA before it set.
  for (uint64_t over : {1, 4000, 4000}) {
    SCOPED_TRACE(over);
    auto [due, slack] = f.node.p.maxDataDue();
    ASSERT_FALSE(due);
    ASSERT_GT(slack, 4000u);
    race(slack - 1);
    EXPECT_FALSE(f.node.p.maxDataDue().first);
    race(over);
    EXPECT_TRUE(f.node.p.maxDataDue().first);
    // MAX_DATA goes out with the next record of the control carrier.
    bool sent = false;
    for (carrierState* cs : f.lanes) {
      f.node.p.build(cs);
      if ((sent = !f.node.p.maxDataDue().first)) break;
    }
    ASSERT_TRUE(sent);
  }
}

// The stream ends while the readers store its data: what arrives after is
// dropped, yet every byte counted against the session's window is given
// back, and the final size a RESET names is the one counted.
TEST(Receiving, AnEndRacingStoredDataKeepsTheWindowsExact) {
  enum class how { localReset, peerReset, sessionClosed };
  struct tc {
    const char* name;
    how end;
  };
  const tc cases[] = {
      {"reset here", how::localReset}, {"reset by the peer", how::peerReset}, {"session closed", how::sessionClosed}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    landingtest::fixture f;
    ASSERT_TRUE(f.st);
    auto got = f.run([&] {
      while (f.applied < 20) std::this_thread::yield();
      switch (c.end) {
        case how::localReset:
          f.st->Reset(wire::CodeCancelled);
          break;
        case how::peerReset:
          f.node.s->handleRecord(f.control, 1, landingtest::resetRecord());
          break;
        case how::sessionClosed:
          f.node.s->Close(wire::CodeNoError, "");
          break;
      }
    });
    EXPECT_TRUE(got.second);
    auto [received, consumed, holes] = f.node.p.flowCounts();
    EXPECT_EQ(holes, 0);
    if (c.end == how::sessionClosed) continue;
    EXPECT_EQ(consumed, received);
    if (c.end == how::peerReset) EXPECT_EQ(received, landingtest::window);
  }
}

// Frames a peer may send, good or hostile, for records built by hand.
namespace hostile {

using bytes = std::vector<uint8_t>;

bytes open(uint64_t id, uint64_t flags = 0) {
  bytes v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendOpen(b, id, flags, *wire::HostAddr("192.0.2.1", 443)));
  return v;
}

bytes data(uint64_t id, uint64_t off, size_t n, bool fin = false) {
  bytes v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendStreamHeader(b, id, off, static_cast<int64_t>(n), fin));
  v.resize(v.size() + n, 0x5a);
  return v;
}

bytes reset(uint64_t id, uint64_t final) {
  bytes v;
  wire::Buf b(v);
  EXPECT_TRUE(wire::AppendReset(b, id, wire::CodeCancelled, final));
  return v;
}

bytes join(std::initializer_list<bytes> frames) {
  bytes v;
  for (const bytes& f : frames) v.insert(v.end(), f.begin(), f.end());
  return v;
}

// Records of up to 100 frames each, frame(k) for k in [0, n).
std::vector<bytes> records(int n, const std::function<bytes(int)>& frame) {
  std::vector<bytes> out;
  for (int k = 0; k < n; k++) {
    if (k % 100 == 0) out.emplace_back();
    bytes f = frame(k);
    out.back().insert(out.back().end(), f.begin(), f.end());
  }
  return out;
}

// A node core, its carrier, and the streams the peer opened by id.
struct node {
  rt::FakeClock clock;
  std::map<uint64_t, StreamPtr> streams;
  core n{clock, RoleNode, Handlers{.StreamOpened = [this](StreamPtr st) { streams[st->ID()] = st; }}};
  carrierState* lane = n.attach(1);
  uint64_t num = 0;

  void apply(const bytes& rec) { n.s->handleRecord(lane, num++, rec); }
};

}  // namespace hostile

// The send buffer's chunks that an acknowledgement frees leave the stream
// while the record is applied under the session lock, and reach the pool
// and the budget only after it: their locks are not taken under the
// session's, where the carriers' writers would wait them out.
TEST(Acknowledging, FreedChunksGoBackOnceTheLockIsReleased) {
  boost::asio::io_context io;
  rt::FakeClock clock;
  core c(clock, RoleClient);
  carrierState* lane = c.attach(1);
  StreamPtr st = *c.s->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
  const std::vector<uint8_t> data(4 * chunkSize, 0x5a);
  uint64_t num = 0;
  // Writes the data, sends it all and acknowledges every record of it, a
  // flight at a time: by the record's way, or applied and then stored as
  // its two steps. What the budget got back.
  auto sendAndAck = [&](events* steps) {
    boost::asio::co_spawn(io, st->Write(data), boost::asio::detached);
    io.restart();
    io.poll();
    const int64_t before = c.p.budgetUsed();
    size_t freed = 0;
    for (int flight = 0; flight < 64; flight++) {
      while (c.p.build(lane) > 0) {
      }
      if (lane->outstanding.empty()) break;
      hostile::bytes ack;
      wire::Buf b(ack);
      EXPECT_TRUE(wire::AppendAck(b, lane->nextNum - 1, 0));
      clock.Advance(1ms);
      if (!steps) {
        c.s->handleRecord(lane, num++, ack);
        EXPECT_TRUE(lane->ev.freed.empty());
        continue;
      }
      const int64_t used = c.p.budgetUsed();
      const size_t idle = bufpool::detail::Idle(chunkSize);
      EXPECT_FALSE(c.p.applyRecord(lane, num++, ack, *steps));
      freed += steps->freed.size();
      EXPECT_EQ(c.p.budgetUsed(), used) << "given back under the lock";
      EXPECT_EQ(bufpool::detail::Idle(chunkSize), idle) << "put back under the lock";
      c.p.land(*steps);
      EXPECT_TRUE(steps->freed.empty());
    }
    if (steps) EXPECT_EQ(freed, 4u);
    return before - c.p.budgetUsed();
  };
  events ev;
  EXPECT_EQ(sendAndAck(&ev), static_cast<int64_t>(4 * chunkSize));
  EXPECT_EQ(sendAndAck(nullptr), static_cast<int64_t>(4 * chunkSize));
}

// A stream opened as bulk is striped from the start, without a backlog of
// two seconds first, and turns interactive once calm for five seconds from
// its creation: on the client that opened it and on the node, from the
// OPEN's flags.
TEST(Scheduling, OpenedBulkStartsBulk) {
  auto dst = *wire::HostAddr("192.0.2.1", 443);
  rt::FakeClock clock;
  core client(clock, RoleClient);
  client.attach(1);
  StreamPtr bulk = *client.s->OpenStream(dst, true, nullptr);
  StreamPtr interactive = *client.s->OpenStream(dst, false, nullptr);
  hostile::node n;
  n.apply(hostile::join({hostile::open(0, 1), hostile::open(2, 0)}));
  ASSERT_TRUE(n.streams[0] && n.streams[2]);
  struct side {
    const char* name;
    core& c;
    rt::FakeClock& clock;
    StreamPtr bulk, interactive;
  };
  for (side s : {side{"client", client, clock, bulk, interactive},
                 side{"node", n.n, n.clock, n.streams[0], n.streams[2]}}) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(s.c.p.isBulk(*s.bulk));
    EXPECT_FALSE(s.c.p.isBulk(*s.interactive));
    s.clock.Advance(5s - 1ns);
    EXPECT_TRUE(s.c.p.isBulk(*s.bulk));
    s.clock.Advance(1ns);
    EXPECT_FALSE(s.c.p.isBulk(*s.bulk));
  }
}

// New bulk data wakes the parked carriers that the striping rule gives it,
// one for each batch of records it fills: first the one whose next record
// would arrive first, then the next, counting a carrier woken and not yet
// built as taking its share. The return carrier, which does not stripe,
// and a carrier whose flight is full, which its acknowledgements wake, are
// never woken for it.
TEST(Scheduling, AWriteWakesTheCarriersItsDataNeeds) {
  // Outlives the session: a write still waiting for room at the end is
  // woken when the session closes.
  boost::asio::io_context io;
  rt::FakeClock clock;
  StreamPtr st;
  core n(clock, RoleNode, Handlers{.StreamOpened = [&](StreamPtr s) { st = s; }});
  carrierState* ret = n.attach(1);
  carrierState* later = n.attach(2);
  carrierState* first = n.attach(3);
  carrierState* full = n.attach(4);
  // An ACK_FOR on carrier 1 makes it the return carrier, and the client
  // opens a bulk stream.
  n.p.send(later, 100);
  hostile::bytes ackFor;
  wire::Buf b(ackFor);
  ASSERT_TRUE(wire::AppendAckFor(b, 2, 0, 0));
  n.s->handleRecord(ret, 0, hostile::join({hostile::open(0, 1), ackFor}));
  ASSERT_EQ(n.p.ret(), ret);
  ASSERT_TRUE(st);
  for (carrierState* cs : {later, first, full}) {
    setRate(cs, clock.Now(), 1000000000);
    cs->minRTT = 1ms;
  }
  // The next record of later arrives after its 64 KiB in flight.
  n.p.send(later, 65536);
  n.p.send(full, maxInFlight);
  std::array<carrierState*, 4> all = {ret, later, first, full};
  for (carrierState* cs : all) {
    while (n.p.build(cs) > 0) {
    }
    cs->wake.TryTake();
  }
  auto woken = [&] {
    std::vector<uint64_t> ids;
    for (carrierState* cs : all)
      if (cs->wake.TryTake()) ids.push_back(cs->id);
    return ids;
  };
  const std::vector<uint8_t> data(65536, 0x5a);
  auto write = [&](size_t k) {
    boost::asio::co_spawn(io, st->Write(std::span(data).first(k)), boost::asio::detached);
    io.poll();
    io.restart();
  };
  write(16000);
  EXPECT_EQ(woken(), std::vector<uint64_t>{3});
  // 64 KiB more: two batches unsent, one of them carrier 3's.
  write(65536);
  EXPECT_EQ(woken(), std::vector<uint64_t>{2});
  write(65536);
  EXPECT_EQ(woken(), std::vector<uint64_t>{});
}

// What a client may send on a stream beyond what it was granted, and the
// node's answer, record by record: the stream reset with the code that
// names the fault, or the session ended; never the window overrun. The
// node grants 1 MiB a stream, 16 MiB the session and 100 streams; stream 0
// is open before each case.
TEST(Receiving, HostileStreamInput) {
  using hostile::bytes;
  constexpr uint64_t stream = 1 << 20, session = 16 << 20;
  // Streams 2, 4, ... up to 2 * count, each with its last granted byte.
  auto fill = [](int count) {
    return hostile::records(count, [](int k) {
      uint64_t id = 2 * static_cast<uint64_t>(k) + 2;
      return hostile::join({hostile::open(id), hostile::data(id, stream - 1, 1)});
    });
  };
  auto then = [](std::vector<bytes> recs, std::initializer_list<bytes> more) {
    recs.insert(recs.end(), more);
    return recs;
  };
  // holes on stream id, a byte at every other offset, opened first unless
  // it is stream 0.
  auto holes = [](uint64_t id, int count) {
    return hostile::records(count, [id](int k) {
      bytes d = hostile::data(id, 2 * static_cast<uint64_t>(k) + 1, 1);
      return k == 0 && id != 0 ? hostile::join({hostile::open(id), d}) : d;
    });
  };
  struct tc {
    const char* name;
    std::vector<bytes> records;
    // The stream whose end is checked, and its error then ("" when it
    // lives on; null: not checked).
    uint64_t id;
    const char* streamErr;
    // The session's error, "" while it lives.
    const char* sessionErr;
    // Bytes counted against the session window (0: not checked).
    uint64_t received;
  };
  const char* flow = "session: stream reset: FLOW_CONTROL";
  const char* protocol = "session: stream reset: PROTOCOL";
  const char* peerReset = "session: stream reset by the peer: CANCELLED";
  std::vector<tc> cases = {
      {"data up to the stream's limit", {hostile::data(0, stream - 10, 10)}, 0, "", "", stream},
      {"data beyond the stream's limit", {hostile::data(0, stream - 10, 11)}, 0, flow, "", 0},
      {"data up to the session's limit", fill(16), 32, "", "", session},
      {"data beyond the session's limit", then(fill(16), {hostile::open(34), hostile::data(34, 0, 1)}), 34, flow, "",
       session},
      {"FIN below data received", {hostile::data(0, 0, 150), hostile::data(0, 100, 0, true)}, 0, protocol, "", 0},
      {"FIN at the end of data received", {hostile::data(0, 0, 150), hostile::data(0, 150, 0, true)}, 0, "", "", 150},
      {"data beyond the final size", {hostile::data(0, 0, 100, true), hostile::data(0, 100, 1)}, 0, protocol, "", 0},
      {"a second FIN moving the end", {hostile::data(0, 0, 100, true), hostile::data(0, 120, 0, true)}, 0, protocol,
       "", 0},
      {"RESET beyond the stream's limit", {hostile::data(0, 0, 10), hostile::reset(0, uint64_t{1} << 61)}, 0,
       peerReset, "", stream},
      {"RESET beyond the session's credit",
       then(fill(15), {hostile::join({hostile::open(32), hostile::data(32, stream / 2 - 1, 1)}),
                       hostile::reset(0, stream)}),
       0, peerReset, "", session},
      {"RESET below data received", {hostile::data(0, 0, 1000), hostile::reset(0, 10)}, 0, peerReset, "", 1000},
      {"OPEN at the farthest id", {hostile::open(2 + maxIDsAhead)}, 0, "", "", 0},
      {"OPEN beyond the farthest id", {hostile::open(4 + maxIDsAhead)}, 0, nullptr,
       "session: closed: PROTOCOL: stream id too far ahead", 0},
      {"STREAM beyond the farthest id", {hostile::data(4 + maxIDsAhead, 0, 1)}, 0, nullptr,
       "session: closed: PROTOCOL: stream id too far ahead", 0},
      {"RESET beyond the farthest id", {hostile::reset(4 + maxIDsAhead, 0)}, 0, nullptr,
       "session: closed: PROTOCOL: stream id too far ahead", 0},
      {"refused OPENs up to the limit", hostile::records(200, [](int k) { return hostile::open(2 * k + 3); }), 0, "",
       "", 0},
      {"refused OPENs beyond the limit", hostile::records(201, [](int k) { return hostile::open(2 * k + 3); }), 0,
       nullptr, "session: closed: PROTOCOL: too many unanswered resets", 0},
      {"RESETs of unknown streams beyond the limit",
       hostile::records(201, [](int k) { return hostile::reset(2 * static_cast<uint64_t>(k) + 2, 0); }), 0, nullptr,
       "session: closed: PROTOCOL: too many unanswered resets", 0},
      {"holes up to the stream's limit", holes(0, maxStreamHoles), 0, "", "", 0},
      {"holes beyond the stream's limit", holes(0, maxStreamHoles + 1), 0, flow, "", 0},
  };
  // Sixteen streams of 1000 holes each, then a seventeenth that crosses
  // the session's limit: it is reset, and the others live on.
  std::vector<bytes> many;
  for (uint64_t id = 0; id <= 32; id += 2) {
    auto h = holes(id, 1000);
    many.insert(many.end(), h.begin(), h.end());
  }
  cases.push_back({"holes beyond the session's limit", many, 32, flow, "", 0});
  cases.push_back({"holes beyond the session's limit, another stream", many, 30, "", "", 0});

  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    hostile::node n;
    n.apply(hostile::open(0));
    for (const bytes& rec : c.records) n.apply(rec);
    Error err = n.n.s->Err();
    EXPECT_EQ(err ? err.Message() : "", c.sessionErr);
    if (c.streamErr) {
      ASSERT_TRUE(n.streams.count(c.id));
      Result<void> r = n.streams[c.id]->CloseWrite();
      EXPECT_EQ(r ? "" : r.error().Message(), c.streamErr);
    }
    if (c.received) EXPECT_EQ(std::get<0>(n.n.p.flowCounts()), c.received);
  }
}

// The application closes a stream while the record with the peer's last
// data and FIN is between being applied and being stored: the close waits
// for the data, and ends the stream cleanly when it completes the stream,
// else resets it as any close before the end would.
TEST(Receiving, ACloseRacingTheLastDataEndsCleanly) {
  struct tc {
    const char* name;
    hostile::bytes last;
    const char* want;
  };
  const tc cases[] = {
      {"the last data and FIN", hostile::data(0, 1000, 1000, true), ""},
      {"a FIN behind a gap", hostile::data(0, 1500, 500, true), "session: stream reset: CANCELLED"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    hostile::node n;
    n.apply(hostile::join({hostile::open(0), hostile::data(0, 0, 1000)}));
    StreamPtr st = n.streams[0];
    ASSERT_TRUE(st);
    events ev;
    ASSERT_FALSE(n.n.p.applyRecord(n.lane, n.num++, c.last, ev));
    ASSERT_TRUE(st->Close());
    EXPECT_FALSE(st->Aborted().IsClosed()) << "decided before the data was stored";
    n.n.p.land(ev);
    Result<void> r = st->CloseWrite();
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
    EXPECT_EQ(st->Aborted().IsClosed(), *c.want != 0);
    // Discarded or dropped, everything received counts as consumed.
    auto [received, consumed, gaps] = n.n.p.flowCounts();
    EXPECT_EQ(received, 2000u);
    EXPECT_EQ(consumed, received);
    EXPECT_EQ(gaps, 0);
  }
}

// A record of MAX_DATA frames, each above the one before, queues the
// streams that the old limit held, once: a bulk stream and an interactive
// one, and none of the thousand others, which have nothing to send.
TEST(Scheduling, MaxDataQueuesOnlyTheStreamsItHeld) {
  constexpr uint64_t limit = 64 << 10, each = 100000;
  rt::FakeClock clock;
  core c(clock, RoleClient, {}, {.Node = {1 << 20, limit}, .MaxStreams = 2000});
  carrierState* cs = c.attach(1);
  uint64_t num = 0;
  auto ackAll = [&] {
    hostile::bytes ack;
    wire::Buf b(ack);
    ASSERT_TRUE(wire::AppendAck(b, cs->nextNum - 1, 0));
    c.s->handleRecord(cs, num++, ack);
  };
  // Sends what is ready, the peer acknowledging every record, until
  // nothing is left to send.
  auto settle = [&] {
    for (int i = 0; i < 1000; i++) {
      clock.Advance(3ms);
      bool sent = false;
      while (c.p.build(cs) > 0) sent = true;
      if (!sent) return;
      ackAll();
    }
  };
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  for (int i = 0; i < 1000; i++) ASSERT_TRUE(c.s->OpenStream(dst, false, nullptr));
  StreamPtr bulk = *c.s->OpenStream(dst, false, nullptr);
  StreamPtr interactive = *c.s->OpenStream(dst, false, nullptr);
  settle();
  boost::asio::io_context io;
  auto write = [&](StreamPtr st) {
    auto w = [](StreamPtr st) -> boost::asio::awaitable<void> { (void)co_await st->Write(hostile::bytes(each)); };
    boost::asio::co_spawn(io, w(st), boost::asio::detached);
    io.restart();
    io.poll();
  };
  // A record's worth leaves; the rest, held back for two seconds, makes
  // the stream bulk.
  write(bulk);
  ASSERT_GT(c.p.build(cs), 0u);
  ackAll();
  clock.Advance(2100ms);
  write(interactive);
  settle();
  ASSERT_TRUE(cs->ready.empty());
  ASSERT_TRUE(c.p.bulk().empty());
  ASSERT_EQ(c.p.dataSent(), limit);
  ASSERT_TRUE(c.p.isBulk(*bulk));
  ASSERT_FALSE(c.p.isBulk(*interactive));

  hostile::bytes rec;
  wire::Buf b(rec);
  for (uint64_t k = 1; k <= 1800; k++) ASSERT_TRUE(wire::AppendMaxData(b, limit + k * 100));
  c.s->handleRecord(cs, num++, rec);
  // A bulk stream is listed at its home too, for the frames only it sends.
  ASSERT_EQ(cs->ready.size(), 2u);
  EXPECT_EQ(std::count(cs->ready.begin(), cs->ready.end(), interactive), 1);
  EXPECT_EQ(std::count(cs->ready.begin(), cs->ready.end(), bulk), 1);
  ASSERT_EQ(c.p.bulk().size(), 1u);
  EXPECT_EQ(c.p.bulk()[0], bulk);
  settle();
  EXPECT_EQ(c.p.dataSent(), 2 * each);
}

}  // namespace
}  // namespace vrx::session
