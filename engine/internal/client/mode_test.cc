/*
 * Drives the carrier-mode machine through a fake clock, a fake memory and a fake host, so that
 * deadlines of seconds and probe intervals of hours run without sockets or waiting. The fixture
 * stands in for the node connection: it owns the mutex, takes it around the methods ending in
 * Locked, and plays the loop's rounds. A typical test chooses the network in the fake memory,
 * calls NetworkChanged, runs a round so that the machine adopts that network and its record, then
 * injects attempts, failures, closed carriers or rates and reads the mode, reason and probe state.
 * Time moves by hand, and records reach the fake memory through flushMemory.
 */
#include "engine/internal/client/mode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine/internal/carrier/udpdial.h"

namespace vrx::client {
namespace {

namespace ip = boost::asio::ip;

// Fills all 16 bytes with b, so b must not be 0: that would be the zero identity, which means
// unknown. The tables below therefore number their networks from 1.
NetworkID Net(uint8_t b) {
  NetworkID id;
  id.Bytes.fill(b);
  return id;
}

// The engine's memory, keyed by network only (one node).
class FakeMemory final : public ModeMemory {
 public:
  // The key is the text form, which covers just the first 4 bytes of an identity. That is enough
  // here because Net repeats one byte throughout, so different values of b give different keys.
  std::pair<ModeRecord, bool> Load(const NetworkID& net, std::string_view) override {
    auto it = records.find(net.String());
    if (it == records.end()) return {ModeRecord{}, false};
    return {it->second, true};
  }
  NetworkID Network(const ip::address&) override { return current; }
  void Store(const NetworkID& net, std::string_view, const ModeRecord& rec) override {
    records[net.String()] = rec;
    // Counted so that a test can assert that nothing was written at all, not just that the records
    // look right.
    ++stores;
  }

  NetworkID current;
  std::map<std::string, ModeRecord> records;
  int stores = 0;
};

// The byte count is set by hand and does not follow the rates given to Load, so a test that wants
// a probe to pass must raise it itself.
class FakeCarrier final : public modeCarrier {
 public:
  uint64_t Bytes() const override { return bytes; }
  uint64_t bytes = 0;
};

// A node connection with a session over one healthy stream carrier.
class FakeHost final : public modeHost {
 public:
  bool modeAutoLocked() const override { return autoMode; }
  bool hasSessionLocked() const override { return session; }
  void setTCPModeLocked(bool tcp) override { tcpMode = tcp; }
  // Feeds the upload direction. The tests never call nodeRatesLocked, so download rates enter
  // through remembered records alone.
  std::pair<uint64_t, uint64_t> busyRatesLocked() override { return upRates; }
  bool tcpHealthyLocked() const override { return tcpHealthy; }
  bool offlineLocked() const override { return offline; }
  // The value does not matter: FakeMemory::Network ignores the address and answers with current.
  std::optional<ip::address> firstAddrLocked() const override { return ip::make_address("192.0.2.1"); }
  std::optional<rt::Duration> streamConnectLocked() const override { return connect; }
  void abandonUDPLocked() override { ++abandoned; }
  void retireLocked(const modeCarrierPtr&) override { ++retired; }
  int carriersLocked() const override { return 3; }
  int udpCarriersLocked() const override { return 3; }
  void kick() override { ++kicks; }

  bool autoMode = true;
  bool session = true;
  bool tcpHealthy = true;
  bool offline = false;
  // Empty until the machine first reports a mode, so a comparison with true or false also fails
  // when no report was made.
  std::optional<bool> tcpMode;
  std::pair<uint64_t, uint64_t> upRates{0, 0};
  // Ten times 200 ms is 2 s, which is under t1Floor, so by default the deadline of rule T1 is 3 s.
  std::optional<rt::Duration> connect = std::chrono::milliseconds(200);
  int abandoned = 0, retired = 0, kicks = 0;
};

class ModeTest : public ::testing::Test {
 protected:
  rt::TimePoint Now() { return clock.Now(); }
  // The mutex is not recursive. While the returned lock lives, a test must read the machine
  // directly and not through Mode, Reason, Round or Load, which lock it again.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu); }
  // One loop round's worth of the machine, as the node connection runs it.
  void Round() {
    // Comes before the lock: refreshNetwork takes the mutex itself and calls the memory, which
    // must not happen with the mutex held.
    m.refreshNetwork(Now());
    std::lock_guard lock(mu);
    m.checkT1Locked(Now());
    m.evaluateLocked(Now());
    m.maybeStartProbeLocked(Now());
  }
  // Moves the clock and nothing else; a deadline that passes takes effect in the next Round.
  void Advance(rt::Duration d) { clock.Advance(d); }
  // Evaluations every 5 s with the given upload rates (UDP, stream).
  void Load(rt::Duration total, std::pair<uint64_t, uint64_t> rates) {
    // The rates stay set after Load returns, so later rounds go on reading them until the next
    // Load.
    host.upRates = rates;
    // The step equals the default Evaluate interval. A total that is no multiple of 5 s is rounded
    // up: 12 s would give three rounds and move the clock 15 s.
    for (rt::Duration t{0}; t < total; t += 5s) {
      Advance(5s);
      Round();
    }
  }
  // UDP handshakes to two ports that nobody answers.
  void UnansweredUDP() {
    std::lock_guard lock(mu);
    // Two different ports are the least that rule T1 accepts (t1Ports). Both attempts start at the
    // same instant, so the deadline counts from this moment.
    m.roundAttemptLocked(50001, Now());
    m.roundAttemptLocked(50002, Now());
  }
  bool HasMessage(std::string_view msg) {
    for (const auto& r : log.Records()) {
      // The whole message is compared, so the texts in the tests must be kept in step with the
      // machine's. This matters most for the check that a message is absent.
      if (r.msg == msg) return true;
    }
    return false;
  }
  std::string Mode() {
    std::lock_guard lock(mu);
    return m.modeLocked();
  }
  std::string Reason() {
    std::lock_guard lock(mu);
    return m.reasonLocked();
  }

  std::mutex mu;
  rt::FakeClock clock;
  FakeHost host;
  FakeMemory memory;
  logx::CaptureLogger log;
  // Declared last because it keeps references to the members above: they are constructed before it
  // and destroyed after it.
  modeState m{mu, host, log, clock, &memory, "node-1", DefaultModeTiming(), clock.Now()};
};

// UDP blocked on a network: the racing round gives up on it, the verdict is
// remembered for that network only, and a probe hours later takes the node
// back to UDP once UDP is let through again.
TEST_F(ModeTest, BlockedUDPFallsBackIsRememberedAndProbedBack) {
  memory.current = Net(1);
  Round();
  EXPECT_EQ(Mode(), "udp");
  EXPECT_EQ(Reason(), "no verdict yet on this network");

  UnansweredUDP();
  Advance(2900ms);
  Round();
  EXPECT_EQ(Mode(), "udp") << "the deadline is 3 s after the first attempt";
  Advance(100ms);
  Round();
  EXPECT_EQ(Mode(), "tcp");
  EXPECT_EQ(Reason(), "udp handshake unanswered on 2 ports while tcp answered");
  EXPECT_EQ(host.tcpMode, true);
  EXPECT_EQ(host.abandoned, 1);
  // The verdict was only queued while the mutex was held; it enters the memory here, with the
  // mutex free.
  m.flushMemory();
  ASSERT_EQ(memory.records.count(Net(1).String()), 1u);
  EXPECT_EQ(memory.records[Net(1).String()].Mode, "tcp");

  // Another network has no verdict: UDP again, racing.
  memory.current = Net(2);
  // Makes the next round ask for the network again; changing memory.current does not by itself
  // tell the machine.
  m.NetworkChanged();
  Round();
  EXPECT_EQ(Mode(), "udp");
  EXPECT_EQ(Reason(), "no verdict yet on this network");
  {
    auto lock = Lock();
    m.udpReachedLocked(Now());
  }
  EXPECT_EQ(Reason(), "udp answered on this network");

  // Back on the first network: its verdict holds, and the probe waits out
  // the interval from the remembered failure.
  memory.current = Net(1);
  m.NetworkChanged();
  Round();
  EXPECT_EQ(Mode(), "tcp");
  EXPECT_EQ(Reason(), "remembered for this network: udp handshake unanswered on 2 ports while tcp answered");
  {
    auto lock = Lock();
    EXPECT_FALSE(m.askRatesLocked()) << "a reachability verdict needs no faster probe";
    EXPECT_FALSE(m.probingLocked());
  }
  // No time has passed since the failure on this network, so the full first interval of 300 s is
  // still to run.
  Advance(300s);
  Round();
  auto c = std::make_shared<FakeCarrier>();
  {
    auto lock = Lock();
    ASSERT_TRUE(m.probingLocked());
    // The probe is already active without a carrier; the dial that the node connection would make
    // is replaced by attaching one by hand.
    m.udpAttachedLocked(true, 50003, c, nullptr, Now());
  }
  // UDP works again: the probe carrier carries load for its proof time.
  c->bytes = probeBytes;
  // 35 evaluations end at 175 s, short of the 180 s of ProbeProof; the next Load passes that mark.
  // By the comparison worked out in ProbeVerdictsMoveTheInterval, 100000/3 + 3 * 400000 is about
  // 1233333, well above 0.8 * 500000 = 400000, so speed does not fail the probe.
  Load(175s, {400000, 100000});
  EXPECT_EQ(Mode(), "tcp") << "not before the probe's proof time";
  Load(10s, {400000, 100000});
  EXPECT_EQ(Mode(), "udp");
  EXPECT_TRUE(Reason().starts_with("udp probe passed: held up 3m"));
  EXPECT_EQ(host.tcpMode, false);
  EXPECT_EQ(host.retired, 0) << "the passed probe's carrier stays";
  m.flushMemory();
  EXPECT_EQ(memory.records[Net(1).String()].Mode, "udp");
}

// The machine's transitions, each from a state reached on a network of its
// own.
TEST_F(ModeTest, Transitions) {
  struct Case {
    std::string name;
    std::optional<ModeRecord> rec;  // the network's remembered verdict
    // Called without the mutex, so an event locks for itself and must let go before it runs a
    // Round.
    std::function<void()> event;
    std::string mode;
    std::string reason;  // prefix
    bool racing, probing;
  };
  auto locked = [&](auto fn) {
    // Copies fn, since the returned function outlives the parameter; the reference capture reaches
    // only the test's own scope.
    return [&, fn] {
      auto lock = Lock();
      fn();
    };
  };
  auto toProbe = [&] {
    Advance(300s);
    Round();
  };
  // With neither an interval nor a failure time, the first probe comes 300 s after the network is
  // adopted, which is what toProbe waits.
  const ModeRecord tcpRec{.Mode = "tcp", .Reason = "udp failing: x"};
  std::vector<Case> cases = {
      {"racing: udp answered", std::nullopt, locked([&] { m.udpReachedLocked(Now()); }), "udp",
       "udp answered on this network", false, false},
      {"racing: the network becomes unknown", std::nullopt,
       [&] {
         // Losing the identity is no new verdict: the machine stays in UDP and keeps racing.
         memory.current = NetworkID{};
         m.NetworkChanged();
         Round();
       },
       "udp", "no verdict yet on this network", true, false},
      {"udp: rule T1", std::nullopt,
       [&] {
         UnansweredUDP();
         Advance(3s);
         Round();
       },
       "tcp", "udp handshake unanswered", false, false},
      {"tcp waiting: no probe without a session", tcpRec,
       [&] {
         host.session = false;
         Advance(300s);
         Round();
         // Restored after the round, for the cases that follow. The checks come without another
         // round, so the overdue probe has not started.
         host.session = true;
       },
       "tcp", "remembered for this network", false, false},
      {"tcp waiting: the probe is due", tcpRec, toProbe, "tcp", "remembered for this network", false, true},
      {"probe: the node goes offline", tcpRec,
       [&] {
         toProbe();
         auto lock = Lock();
         m.offlineLocked(Now());
       },
       "tcp", "remembered for this network", false, false},
      {"any: the setting is forced, then automatic again", tcpRec,
       [&] {
         toProbe();
         {
           auto lock = Lock();
           // Must come before autoMode is cleared: leaveAutoLocked is to run while the setting
           // still holds, so that the stint is written.
           m.leaveAutoLocked(Now());
           host.autoMode = false;
         }
         Advance(3600s);
         Round();
         host.autoMode = true;
         {
           auto lock = Lock();
           ASSERT_FALSE(m.probingLocked());
           // Acted on by the next Round. That round decides from the record again and does not
           // start a probe at once, although an hour has passed.
           m.redecideLocked();
         }
         Round();
       },
       "tcp", "remembered for this network", false, false},
      {"racing: offline ends the round", std::nullopt,
       [&] {
         UnansweredUDP();
         {
           auto lock = Lock();
           m.offlineLocked(Now());
         }
         // Well beyond the 10 s ceiling of rule T1, so the mode would have changed if the attempts
         // made before going offline still counted.
         Advance(30s);
         Round();
       },
       "udp", "no verdict yet on this network", true, false},
  };
  uint8_t n = 1;
  // All cases share one machine and one host. A fresh network gives each a new start decision, but
  // an event that changes the host has to put it back.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Seeded before the round, because the record is read when the network is adopted.
    if (tc.rec) memory.records[Net(n).String()] = *tc.rec;
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    tc.event();
    auto lock = Lock();
    EXPECT_EQ(m.modeLocked(), tc.mode);
    EXPECT_TRUE(m.reasonLocked().starts_with(tc.reason)) << m.reasonLocked();
    EXPECT_EQ(m.racingLocked(), tc.racing);
    EXPECT_EQ(m.probingLocked(), tc.probing);
  }
}

// A remembered TCP verdict stands as it is. Otherwise the remembered rates of the busier direction
// decide: TCP wins from 1.25 times the UDP rate, so 1250000 against 1000000 is enough and 1249999
// is not. Without a UDP rate there is nothing to compare and UDP stays.
TEST_F(ModeTest, StartDecisionFromRecord) {
  struct Case {
    std::string name;
    ModeRecord rec;
    std::string mode, reason;
    // Follows the wording of the remembered reason: the first two records differ in Reason alone,
    // yet expect different values. Rewording a stored reason can therefore change how an old
    // record is read.
    bool askRates;
  };
  std::vector<Case> cases = {
      {"tcp verdict of rule T2", {.Mode = "tcp", .Reason = "udp failing: 3 failures within 41s, the last x"},
       "tcp", "remembered for this network: udp failing: 3 failures within 41s, the last x", false},
      {"tcp verdict of a throughput rule", {.Mode = "tcp", .Reason = "udp collapsed down: ..."},
       "tcp", "remembered for this network: udp collapsed down: ...", true},
      {"tcp remembered faster", {.DownUDP = 1000000, .UpUDP = 10, .DownTCP = 1250000, .UpTCP = 10},
       "tcp", "tcp delivered 10.0 Mbit/s down against udp's 8.0 Mbit/s on this network", true},
      {"tcp just under 1.25 times", {.DownUDP = 1000000, .DownTCP = 1249999}, "udp",
       "udp remembered for this network", false},
      {"no udp rate", {.DownUDP = 0, .DownTCP = 9000000}, "udp", "udp remembered for this network", false},
      {"upload busier", {.Mode = "udp", .DownUDP = 10, .UpUDP = 100000, .UpTCP = 200000}, "tcp",
       "tcp delivered 1.6 Mbit/s up against udp's 0.8 Mbit/s on this network", true},
  };
  uint8_t n = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    memory.records[Net(n).String()] = tc.rec;
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    auto lock = Lock();
    EXPECT_EQ(m.modeLocked(), tc.mode);
    EXPECT_EQ(m.reasonLocked(), tc.reason);
    EXPECT_EQ(m.askRatesLocked(), tc.askRates);
    EXPECT_FALSE(m.racingLocked());
  }
}

// The record keeps wall times; the machine compares steady ones.
TEST_F(ModeTest, RecordTimesAreWallTimes) {
  struct Case {
    std::string name;
    rt::Duration every;
    rt::Duration failedAgo;  // negative: in the future
    // The interval less the time since the failure: 600 s - 100 s = 500 s. Without a remembered
    // failure it is 300 s even where the interval is clamped to 7200 s, and a failure in the far
    // past gives 300 s too.
    rt::Duration probeIn;
    std::optional<rt::WallTime> failedAt = std::nullopt;  // instead of failedAgo
  };
  std::vector<Case> cases = {
      {"no interval, never failed", 0s, 0s, 300s},
      {"interval above the maximum", 10h, 0s, 300s},
      {"failed 100 s ago, interval 10 min", 600s, 100s, 500s},
      {"failure in the future counts as now", 600s, -1h, 600s},
      // Saved state may hold any time at all; neither end may overflow.
      {"failure at the earliest time", 600s, 0s, 300s, rt::WallTime::min() + 1ns},
      {"failure at the latest time", 600s, 0s, 600s, rt::WallTime::max()},
  };
  uint8_t n = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ModeRecord rec{.Mode = "tcp", .Reason = "udp failing", .ProbeEvery = tc.every};
    // A failedAgo of 0 leaves the zero time, which means never. A negative one is subtracted as
    // well and so lands in the future.
    if (tc.failedAgo != 0s) rec.LastFailure = clock.Wall() - std::chrono::duration_cast<rt::WallTime::duration>(tc.failedAgo);
    if (tc.failedAt) rec.LastFailure = *tc.failedAt;
    memory.records[Net(n).String()] = rec;
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    auto lock = Lock();
    // A missing interval is raised to 300 s and 10 h is cut to 7200 s.
    EXPECT_EQ(m.everyLocked(), std::clamp<rt::Duration>(tc.every, 300s, 7200s));
    EXPECT_EQ(m.nextLocked() - Now(), tc.probeIn);
  }
  // Written back as wall time.
  {
    auto lock = Lock();
    // A failed probe sets the failure time to now, which must come back from the memory as the
    // wall clock's reading and not as a steady time.
    m.endProbeLocked(probeFailed, "test", Now());
  }
  m.flushMemory();
  // The loop has already moved n on, so n - 1 is the network still in use.
  EXPECT_EQ(memory.records[Net(n - 1).String()].LastFailure, clock.Wall());
}

// The deadline is ten times the connect time, held between 3 s and 10 s: 200 ms gives 2 s and is
// raised to 3 s, 600 ms gives 6 s, and 2 s gives 20 s and is cut to 10 s.
TEST_F(ModeTest, T1DeadlineFollowsTheConnectTime) {
  struct Case {
    rt::Duration connect;
    int ports;
    std::optional<rt::Duration> fires;
  };
  std::vector<Case> cases = {
      {200ms, 2, 3s}, {600ms, 2, 6s}, {2s, 2, 10s}, {200ms, 1, std::nullopt},
  };
  uint8_t n = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.connect.count() << " ns, " << tc.ports << " ports");
    host.connect = tc.connect;
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    ASSERT_EQ(Mode(), "udp");
    {
      auto lock = Lock();
      for (int i = 0; i < tc.ports; ++i) m.roundAttemptLocked(static_cast<uint16_t>(50000 + i), Now());
      // In the case with one port this makes two attempts but still one port, so the rule must not
      // fire.
      m.roundAttemptLocked(50000, Now());  // a port tried again counts once
      // The deadlines are seconds away here, so the 200 ms of maintainEvery wins; the deadline
      // shortens the wait only near its end, as checked below.
      EXPECT_EQ(m.modeWakeLocked(Now()), tc.fires ? std::min<rt::Duration>(*tc.fires, maintainEvery) : maintainEvery);
    }
    if (!tc.fires) {
      Advance(30s);
      Round();
      EXPECT_EQ(Mode(), "udp");
      continue;
    }
    Advance(*tc.fires - 1ms);
    Round();
    EXPECT_EQ(Mode(), "udp");
    {
      auto lock = Lock();
      EXPECT_EQ(m.modeWakeLocked(Now()), 1ms);
    }
    Advance(1ms);
    Round();
    EXPECT_EQ(Mode(), "tcp");
  }
}

// A deadline that no maintenance round will check must not shorten the
// loop's wait: passed, it would wake the loop without pause.
TEST_F(ModeTest, OnlyADeadlineThatIsCheckedShortensTheWait) {
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"the session ended", [&] { host.session = false; }},
      {"the node stopped offering udp", [&] { host.autoMode = false; }},
  };
  uint8_t n = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Undoes what the previous case switched off, so that the new network is adopted with a
    // session and in automatic mode.
    host.session = true;
    host.autoMode = true;
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    UnansweredUDP();
    tc.change();
    // Past the 3 s deadline, with no Round since the change, so modeWakeLocked itself has to
    // notice that the deadline will not be checked.
    Advance(5s);
    auto lock = Lock();
    EXPECT_EQ(m.modeWakeLocked(Now()), maintainEvery);
  }
}

TEST_F(ModeTest, T2NeedsThreeFailuresWithinAMinuteWhileTCPWorks) {
  memory.current = Net(1);
  Round();
  auto fail = [&] {
    auto lock = Lock();
    m.joinFailedLocked(false, carrier::ErrUDPUnanswered, Now());
  };
  {
    // Failures while no stream carrier is healthy do not count, nor other
    // join errors.
    host.tcpHealthy = false;
    // Three in a row would be enough to leave UDP if they counted.
    for (int i = 0; i < 3; ++i) fail();
    host.tcpHealthy = true;
    auto lock = Lock();
    m.joinFailedLocked(false, errs::New("other"), Now());
  }
  fail();  // 0 s
  Advance(30s);
  fail();  // 30 s
  Advance(31s);
  // The failure at 0 s is now 61 s old and outside the 60 s window, which leaves two. One second
  // later those at 30, 61 and 62 s make three within 32 s.
  fail();  // 61 s
  EXPECT_EQ(Mode(), "udp");
  Advance(1s);
  fail();  // 62 s
  EXPECT_EQ(Mode(), "tcp");
  EXPECT_EQ(Reason(), "udp failing: 3 failures within 32s, the last a udp handshake unanswered");
}

TEST_F(ModeTest, UDPClosedCountsOnlyUnplannedFailures) {
  memory.current = Net(1);
  Round();
  auto closed = [&](udpClosedInfo c) {
    auto lock = Lock();
    m.udpClosedLocked(c, Now());
  };
  rt::TimePoint attached = Now();
  Advance(10s);
  // The carrier is marked dead in this and the next two calls, so that one other flag alone keeps
  // each from counting.
  closed({.planned = true, .dead = true, .ofLiveSession = true});
  closed({.seenDraining = true, .dead = true, .ofLiveSession = true});
  closed({.dead = true, .ofLiveSession = false});
  // Attached 10 s ago, which is soon enough to count; being proven is what exempts it.
  closed({.proven = true, .since = attached, .ofLiveSession = true});
  // Attached 40 s ago, beyond the 30 s of unprovenWithin.
  closed({.since = attached - 30s, .ofLiveSession = true});  // unproven, but not soon
  EXPECT_EQ(Mode(), "udp");
  closed({.dead = true, .ofLiveSession = true});
  // Not declared dead, but it closed unproven after 10 s, so it is the second of the three that
  // count.
  closed({.since = attached, .ofLiveSession = true});
  closed({.dead = true, .ofLiveSession = true});
  EXPECT_EQ(Mode(), "tcp");
  EXPECT_EQ(Reason(), "udp failing: 3 failures within 0s, the last a udp carrier declared dead");
}

// Rule T3a follows its comparison: a remembered TCP rate of exactly one and
// a half times the UDP average already gives way.
TEST_F(ModeTest, T3aCollapseAgainstTheRememberedTCPRate) {
  struct Case {
    // Zero means that no TCP rate is remembered, and then the collapse alone is enough to leave
    // UDP.
    uint64_t upTCP;
    bool falls;
  };
  // UDP holds 40000 bytes/s against 4,000,000 remembered for it: collapsed.
  // 1.5 times the UDP average is 60000.
  std::vector<Case> cases = {{0, true}, {60000, true}, {90000, true}, {59999, false}};
  uint8_t n = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.upTCP);
    // The largest UpTCP, 90000, is far below 1.25 times UpUDP, so the start decision is UDP in all
    // the cases.
    memory.records[Net(n).String()] = ModeRecord{.Mode = "udp", .UpUDP = 4000000, .UpTCP = tc.upTCP};
    memory.current = Net(n++);
    m.NetworkChanged();
    Round();
    ASSERT_EQ(Mode(), "udp");
    // A quarter of 4000000 is 1000000, so 40000 is collapsed, but rule T3a wants two such
    // evaluations in a row (t3aRounds).
    Load(5s, {40000, 0});
    EXPECT_EQ(Mode(), "udp") << "one collapsed evaluation is not enough";
    Load(5s, {40000, 0});
    EXPECT_EQ(Mode() == "tcp", tc.falls);
    if (tc.falls) {
      EXPECT_EQ(Reason(), "udp collapsed up: 0.3 Mbit/s, under a quarter of 32.0 Mbit/s");
    }
  }
}

TEST_F(ModeTest, ProbeVerdictsMoveTheInterval) {
  memory.records[Net(1).String()] = ModeRecord{.Mode = "tcp", .Reason = "udp collapsed down: x"};
  memory.current = Net(1);
  Round();
  struct Step {
    std::string name;
    std::function<void()> end;
    // The steps build on each other, so their order matters: from 300 s a failure doubles the
    // interval to 600, 1200 and 2400 s, while an inconclusive end leaves it as it was.
    rt::Duration every;
  };
  auto c = std::make_shared<FakeCarrier>();
  std::vector<Step> steps = {
      {"unanswered handshake fails", [&] {
         auto lock = Lock();
         // The true marks the attempt as the probe's own, so a single unanswered handshake ends
         // the probe.
         m.joinFailedLocked(true, carrier::ErrUDPUnanswered, Now());
       }, 600s},
      {"going offline is inconclusive", [&] {
         auto lock = Lock();
         m.offlineLocked(Now());
       }, 600s},
      {"a dead carrier fails", [&] {
         auto lock = Lock();
         m.udpAttachedLocked(true, 50001, c, nullptr, Now());
         // ofLiveSession stays false, which would keep the loss out of rule T2's count, yet losing
         // the probe's own carrier still fails the probe.
         m.udpClosedLocked({.carrier = c, .dead = true}, Now());
       }, 1200s},
      {"no carrier until the give-up time", [&] { Load(1800s, {0, 0}); }, 1200s},
      {"slower than tcp mode fails once loaded", [&] {
         auto lock = Lock();
         m.udpAttachedLocked(true, 50001, c, nullptr, Now());
         // Load locks the mutex in its rounds, so it has to be free by then.
         lock.unlock();
         // predicted = 900000/3 + 3 * 10000 = 330000 < 0.8 * 910000
         Load(30s, {10000, 900000});
       }, 2400s},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    {
      auto lock = Lock();
      // Puts the clock exactly on the due time, whatever interval the previous step left.
      Advance(m.nextLocked() - Now());
    }
    Round();
    {
      auto lock = Lock();
      ASSERT_TRUE(m.probingLocked());
    }
    s.end();
    auto lock = Lock();
    EXPECT_FALSE(m.probingLocked());
    EXPECT_EQ(m.everyLocked(), s.every);
    // The new interval runs from the end of the probe and not from its start.
    EXPECT_EQ(m.nextLocked(), Now() + s.every);
    EXPECT_EQ(m.modeLocked(), "tcp");
  }
  EXPECT_GE(host.retired, 2);
}

TEST_F(ModeTest, QuickFallDoublesAndHoldResets) {
  memory.records[Net(1).String()] = ModeRecord{.Mode = "tcp", .Reason = "udp failing"};
  memory.current = Net(1);
  Round();
  auto passProbe = [&] {
    {
      // Waits for whatever is scheduled, so the helper serves both the first interval and the
      // doubled one.
      auto lock = Lock();
      Advance(m.nextLocked() - Now());
    }
    Round();
    auto c = std::make_shared<FakeCarrier>();
    c->bytes = probeBytes;
    {
      auto lock = Lock();
      m.udpAttachedLocked(true, 50001, c, nullptr, Now());
    }
    // 185 s covers the 180 s of proof time with one evaluation to spare.
    Load(185s, {200000, 0});
    ASSERT_EQ(Mode(), "udp");
  };
  passProbe();
  // UDP lost 5 minutes after the probe passed.
  Advance(300s);
  {
    auto lock = Lock();
    m.udpClosedLocked({.dead = true, .ofLiveSession = true}, Now());
    m.udpClosedLocked({.dead = true, .ofLiveSession = true}, Now());
    m.udpClosedLocked({.dead = true, .ofLiveSession = true}, Now());
    // UDP was lost about 305 s after the probe passed, within the 600 s of QuickFall, so the
    // interval goes from 300 s to 600 s.
    EXPECT_EQ(m.everyLocked(), 600s);
  }
  EXPECT_TRUE(HasMessage("udp failed soon after returning; the probe interval doubles"));
  passProbe();
  // Held for an hour: the raised interval returns to its start, once.
  Load(3600s, {200000, 0});
  auto lock = Lock();
  // The hold is counted from the second return to UDP; the hour of load here covers the 3600 s of
  // HoldReset.
  EXPECT_EQ(m.everyLocked(), 300s);
  EXPECT_TRUE(HasMessage("udp held for an hour; the probe interval returns to its start"));
}

TEST_F(ModeTest, UnknownNetworkKeepsItsDecisionWhenIdentified) {
  memory.current = NetworkID{};
  Round();
  EXPECT_EQ(Mode(), "udp");
  EXPECT_EQ(Reason(), "no verdict yet on this network");
  memory.current = Net(7);
  m.NetworkChanged();
  Round();
  EXPECT_TRUE(HasMessage("the network is identified"));
  auto lock = Lock();
  EXPECT_EQ(m.netLocked(), Net(7));
  EXPECT_TRUE(m.racingLocked());
  // Identifying an unknown network keeps the running decision, so the epoch and the race go on
  // unchanged.
  EXPECT_EQ(m.epochLocked(), 1u) << "no new start decision";
}

TEST_F(ModeTest, StaleUDPAnswerIsIgnored) {
  memory.current = Net(1);
  Round();
  uint64_t old;
  {
    auto lock = Lock();
    old = m.epochLocked();
  }
  memory.current = Net(2);
  m.NetworkChanged();
  Round();
  // The epoch belongs to the network left behind, so this answer must not end the race on the new
  // one. udpAnswered takes the mutex itself and is called outside the locked blocks.
  m.udpAnswered(old);
  uint64_t current;
  {
    auto lock = Lock();
    EXPECT_TRUE(m.racingLocked());
    current = m.epochLocked();
  }
  m.udpAnswered(current);
  {
    auto lock = Lock();
    EXPECT_FALSE(m.racingLocked());
    m.redecideLocked();
  }
  // Decided anew on the same network: an answer begun before still counts.
  Round();
  {
    auto lock = Lock();
    EXPECT_TRUE(m.racingLocked());
  }
  // Deciding anew on the same network has not outdated the epoch taken earlier, so the answer
  // still ends the race.
  m.udpAnswered(current);
  auto lock = Lock();
  EXPECT_FALSE(m.racingLocked());
}

TEST_F(ModeTest, OutsideAutoNothingActs) {
  host.autoMode = false;
  memory.current = Net(1);
  Round();
  UnansweredUDP();
  // Longer than the highest deadline of rule T1, so the mode would have changed if the rule were
  // active.
  Advance(20s);
  Round();
  EXPECT_EQ(Mode(), "udp");
  m.flushMemory();
  EXPECT_EQ(memory.stores, 0);
  EXPECT_FALSE(HasMessage("carrier mode for this network"));
}

TEST(NetworkIDTest, String) {
  EXPECT_EQ(NetworkID{}.String(), "unknown");
  // The fifth byte is set to show that it is left out of the text; the first checks that a leading
  // zero is kept.
  NetworkID id{{0x0a, 0x1b, 0x2c, 0x3d, 0xff}};
  EXPECT_EQ(id.String(), "0a1b2c3d");
  // 125000 bytes per second times 8 is 1000000 bits, so a megabit is counted in powers of ten.
  EXPECT_EQ(mbit(125000), "1.0 Mbit/s");
  EXPECT_EQ(mbit(0), "0.0 Mbit/s");
}

}  // namespace
}  // namespace vrx::client
