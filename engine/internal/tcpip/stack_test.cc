#include "engine/internal/tcpip/stack.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "engine/internal/rt/sanitizers.h"
#include "engine/internal/tcpip/testutil.h"

namespace vrx::tcpip {
namespace {

using testutil::Script;

constexpr const char* handshake = R"(
  < S win=65535 mss=1460 ws=7 sack ts=100,0
  > nothing
  accept
  > SA seq=0 ack=1 mss=1460 ws=7 sack ts tsecr=100 win=65535
  < . ack=1 ts=101,0
  state ESTABLISHED
)";

TEST(StackHandshake, DeferredUntilAccepted) {
  Script s;
  s.Run(R"(
    < S win=65535 mss=1460 ws=7 sack ts=100,0
    > nothing
    pending 1
    # the peer repeats its SYN while the owner decides: swallowed
    < S seq=0 win=65535 mss=1460 ws=7 sack ts=200,0
    > nothing
    pending 1
  )");
  EXPECT_EQ(s.requests().size(), 1u);
  s.Run(R"(
    accept
    > SA seq=0 ack=1 mss=1460 ws=7 sack ts
    state SYN-RECEIVED
    < . ack=1 ts=300,0
    state ESTABLISHED
    pending 0
  )");
  auto i = s.ep()->info();
  EXPECT_EQ(i.sendScale, 7);
  EXPECT_EQ(i.recvScale, 7);
  EXPECT_TRUE(i.sack);
  EXPECT_TRUE(i.timestamps);
  EXPECT_EQ(i.sendMSS, 1460 - 12);
}

TEST(StackHandshake, OptionsFollowThePeer) {
  struct row {
    const char* syn;
    const char* synAck;
    uint16_t mss;
  };
  const row rows[] = {
      // Without options: the default MSS, no scaling, SACK or timestamps.
      {"< S win=8192", "> SA mss=1460 nows nosack nots win=65535", 536},
      {"< S win=8192 mss=9000 sack", "> SA mss=1460 nows sack nots", 1460},
      {"< S win=8192 mss=1000 ws=2 ts=5,0", "> SA mss=1460 ws=7 nosack ts tsecr=5", 1000 - 12},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.syn);
    Script s;
    s.Run(std::string(r.syn) + "\naccept\n" + r.synAck + "\n< .\nstate ESTABLISHED\n");
    EXPECT_EQ(s.ep()->info().sendMSS, r.mss);
  }
  // IPv6 derives its MSS from the MTU less 60 and assumes 1220 without one.
  Config c;
  c.mtu = 9000;
  Script v6(c, true);
  v6.Run("< S win=8192\naccept\n> SA mss=8940\n< .\n");
  EXPECT_EQ(v6.ep()->info().sendMSS, 1220);
}

TEST(StackHandshake, RefuseAndLimits) {
  Script s;
  s.Run(R"(
    < S win=65535
    refuse
    > RA seq=0 ack=1
    pending 0
    accept-fails
    # an ACK for no connection gets a reset from its ack number
    < . seq=1 ack=77
    > R seq=77
    # a reset for nothing gets nothing
    < R seq=1
    > nothing
  )");
  Config c;
  c.maxPending = 2;
  Script lim(c);
  for (uint16_t port : {1, 2, 3}) {
    Segment syn;
    syn.flags = flagSYN;
    syn.seq = 5;
    syn.window = 100;
    lim.tuple().remotePort = port;
    lim.Inject(syn);
  }
  EXPECT_EQ(lim.stack().Pending(), 2u);
  EXPECT_EQ(lim.stack().stats().synDropped, 1u);
  EXPECT_TRUE(lim.out().empty());
}

TEST(StackHandshake, SynAckRetransmittedThenGivesUp) {
  Script s;
  s.Run(R"(
    < S win=65535 mss=1460
    accept
    > SA
    wait 999
    > nothing
    wait 1
    > SA seq=0
    wait 2000
    > SA seq=0
    # the peer's SYN again: answered with the SYN-ACK
    < S seq=0 win=65535 mss=1460
    > SA seq=0
    wait 4000
    > SA
    wait 8000
    > SA
    wait 16000
    > SA
    wait 32000
    > nothing
    state CLOSED
    err timeout
  )");
}

TEST(StackHandshake, SynWithDataIsAcknowledgedOnlyToTheSyn) {
  Script s;
  s.Run(R"(
    < S win=65535 mss=1460 len=100
    accept
    > SA ack=1
    < . ack=1
    state ESTABLISHED
  )");
  EXPECT_EQ(s.ep()->Readable(), 0u);
}

TEST(StackHandshake, StackCloseFailsHandshakesAndRefusesRequests) {
  Script s;
  s.Run(R"(
    < S win=65535
    accept
    > SA
    stackclose
    > RA
    state CLOSED
    err stackclosed
  )");
  Script p;
  p.Run("< S win=100\nstackclose\n> RA ack=1\naccept-fails\n");
}

TEST(StackData, TransferBothWaysWithDelayedAcks) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    < P len=1000 ts=102,0
    # the first segments are acknowledged at once
    > . ack=1001
    read 1000
    write 3000
    > P seq=1 len=1448
    > P seq=1449 len=1448
    > P seq=2897 len=104
    < . ack=3001 ts=103,0
    > nothing
  )");
  // Past the quick acknowledgements: every second segment, else after 40 ms.
  for (int i = 0; i < 20; i++) s.Run("< P len=100\n");
  s.Run("wait 40\ndrain\n");
  s.Run(R"(
    < P len=100
    > nothing
    wait 39
    > nothing
    wait 1
    > . ack=3101
    < P len=100
    < P len=100
    > . ack=3301
  )");
}

TEST(StackData, OutOfOrderIsSackedAndReassembled) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    < P seq=1001 len=500
    > . ack=1 sacks=1001-1501
    < P seq=2001 len=500
    > . ack=1 sacks=2001-2501,1001-1501
    < P seq=1 len=1000
    > . ack=1501 sacks=2001-2501
    < P seq=1501 len=500
    > . ack=2501
    read 2500
  )");
}

TEST(StackData, SegmentsBeyondTheWindowAreDropped) {
  // Whatever the peer's initial sequence number, including ones that are
  // "negative" against zero.
  for (uint32_t isn : {1000000u, 0x90000000u, 0xfffffff0u}) {
    SCOPED_TRACE(isn);
    Script s({}, false, isn);
    s.Run(handshake);
    s.Run(R"(
      < P seq=70001 len=100
      > . ack=1 sacks=
      < P seq=65001 len=1000
      > . ack=1 sacks=65001-65537
    )");
    EXPECT_EQ(s.ep()->Readable(), 0u);
  }
}

TEST(StackData, ZeroWindowIsProbedWithBackoff) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 2000
    > P len=1448
    > P len=552
    < . ack=2001 win=0
    write 100
    > nothing
    wait 1000
    > . seq=2000
    < . ack=2001 win=0
    wait 10000
    drain
    < . ack=2001 win=1000
    > P seq=2001 len=100
  )");
}

TEST(StackRecovery, TimeoutRetransmitsWithBackoff) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 100
    > P seq=1 len=100
    wait 1000
    > P seq=1 len=100
    wait 2000
    > P seq=1 len=100
    < . ack=101
    wait 10000
    > nothing
  )");
  EXPECT_EQ(s.ep()->info().timeouts, 2u);
}

TEST(StackRecovery, SackHolesAreRepaired) {
  Script s;
  s.Run(handshake);
  // Ten segments leave; the second and the fifth are lost. The
  // acknowledgements come back a 40 ms round trip later.
  s.Run(R"(
    write 14480
    drain
    wait 40
    < . ack=1449
    < . ack=1449 sacks=2897-4345
    < . ack=1449 sacks=2897-5793
    # a quarter round trip is left for reordering ...
    > nothing
    # ... unless three segments beyond the holes arrived: both go
    < . ack=1449 sacks=2897-5793,7241-8689
    > P seq=1449 len=1448
    > P seq=5793 len=1448
    > nothing
    < . ack=5793 sacks=7241-8689
    > nothing
    < . ack=14481
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.fastRecoveries, 1u);
  EXPECT_EQ(i.retransmits, 2u);
  EXPECT_EQ(i.timeouts, 0u);
  // Two losses in a window are no congestion: the window is not cut.
  EXPECT_GE(i.cwnd, 14480u);
}

TEST(StackRecovery, LostRetransmissionIsFoundWithoutTimeout) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 14480
    drain
    wait 40
    < . ack=1449 sacks=2897-4345
    > nothing
    # one segment beyond the hole: it counts as lost a quarter round trip later
    wait 10
    > P seq=1449 len=1448
    > nothing
    state ESTABLISHED
    write 2896
    > nothing
    # everything after the hole arrived: new data fits the pipe
    < . ack=1449 sacks=2897-14481
    > P seq=14481 len=1448
    > P seq=15929 len=1448
    > nothing
    # data sent with the retransmission arrives, the retransmission does not:
    # it was lost too, and goes again at once
    wait 40
    < . ack=1449 sacks=2897-17377
    > P seq=1449 len=1448
    > nothing
    < . ack=17377
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.retransmits, 2u);
  EXPECT_EQ(i.fastRecoveries, 1u);
  EXPECT_EQ(i.timeouts, 0u);
}

TEST(StackRecovery, TailLossIsProbed) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 14480
    drain
    wait 40
    # the last four segments are lost: nothing comes back for them
    < . ack=8689
    > nothing
    wait 79
    > nothing
    # two round trips after the last delivery the last segment goes again
    wait 1
    > P seq=13033 len=1448
    > nothing
    # its selective acknowledgement shows the three before it lost
    # (one more goes for each delivered)
    wait 40
    < . ack=8689 sacks=13033-14481
    > P seq=8689 len=1448
    > P seq=10137 len=1448
    > nothing
    < . ack=10137 sacks=13033-14481
    > P seq=11585 len=1448
    > nothing
    < . ack=14481
    wait 1000
    > nothing
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.probes, 1u);
  EXPECT_EQ(i.timeouts, 0u);
  EXPECT_EQ(i.retransmits, 4u);
}

TEST(StackRecovery, LostRetransmissionAndTailAreProbedInRecovery) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 14480
    drain
    wait 40
    < . ack=1449
    < . ack=1449 sacks=2897-4345
    > nothing
    # the hole counts as lost a quarter round trip later
    wait 10
    > P seq=1449 len=1448
    > nothing
    # that retransmission is lost, and so is everything sent after the
    # delivered segment: the pipe holds segments no acknowledgement will
    # clear. Two round trips later the last one goes again ...
    wait 79
    > nothing
    wait 1
    > P seq=13033 len=1448
    > nothing
    # ... and its acknowledgement shows the others lost
    # ... and its acknowledgement shows the others lost. The probe left
    # after the recovery began: a round trip of it has passed, and the
    # window is the model's again
    wait 40
    < . ack=1449 sacks=2897-4345,13033-14481
    > P seq=1449 len=1448
    > P seq=4345 len=1448
    > P seq=5793 len=1448
    > P seq=7241 len=1448
    > P seq=8689 len=1448
    > P seq=10137 len=1448
    > nothing
    wait 40
    < . ack=5793 sacks=13033-14481
    > P seq=11585 len=1448
    > nothing
    wait 40
    < . ack=14481
    > nothing
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.timeouts, 0u);
  EXPECT_EQ(i.probes, 1u);
  EXPECT_EQ(i.fastRecoveries, 1u);
  EXPECT_EQ(i.retransmits, 9u);
}

TEST(StackRecovery, NeedlessRecoveryIsTakenBack) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    write 14480
    drain
    wait 40
    # the second segment is late: three after it arrive first
    < . ack=1449
    < . ack=1449 sacks=2897-4345
    < . ack=1449 sacks=2897-5793
    < . ack=1449 sacks=2897-7241
    > P seq=1449 len=1448
    > nothing
    # the original arrives, then the retransmission as a duplicate
    < . ack=14481
    < . ack=14481 sacks=1449-2897
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.fastRecoveries, 1u);
  EXPECT_EQ(i.undone, 1u);
  EXPECT_GE(i.cwnd, 15928u);  // the window before the recovery, or more
}

TEST(StackRecovery, BurstLossIsRepairedInStepWithDeliveries) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    # ten segments leave and the first six are lost
    write 14480
    drain
    wait 40
    < . ack=1 sacks=8689-10137
    < . ack=1 sacks=8689-11585
    > nothing
    # three delivered beyond the holes: all six count lost. The first goes
    # at once, then one for each segment the acknowledgements report
    # delivered, not the whole window at once
    < . ack=1 sacks=8689-13033
    > P seq=1 len=1448
    > P seq=1449 len=1448
    > nothing
    < . ack=1 sacks=8689-14481
    > P seq=2897 len=1448
    > nothing
    # a retransmission arrived: the first round trip of the recovery is
    # over, and the window grows back by what is delivered
    < . ack=1449 sacks=8689-14481
    > P seq=4345 len=1448
    > P seq=5793 len=1448
    > nothing
    < . ack=2897 sacks=8689-14481
    > P seq=7241 len=1448
    > nothing
    < . ack=14481
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.retransmits, 6u);
  // Six of ten lost is congestion: the model's limit came down.
  EXPECT_LT(i.cwnd, 14480u);
}

TEST(StackRecovery, NewRenoWithoutSack) {
  Script s;
  s.Run(R"(
    < S win=65535 mss=1460
    accept
    > SA
    < .
    write 7300
    drain
    wait 5
    < . ack=1461
    < . ack=1461
    < . ack=1461
    > nothing
    < . ack=1461
    > P seq=1461 len=1460
    > nothing
    # a partial acknowledgement: the next hole goes again, and only it.
    # Without SACK the segments beyond may well have arrived, so their
    # being older than the retransmission delivered says nothing
    wait 5
    < . ack=4381
    > P seq=4381 len=1460
    > nothing
    # that copy is lost too: duplicates more than a round trip after it
    # were sent after it, so it goes again without waiting for a timeout
    wait 10
    < . ack=4381
    < . ack=4381
    > nothing
    < . ack=4381
    > P seq=4381 len=1460
    > nothing
    wait 5
    < . ack=7301
    > nothing
  )");
  Info i = s.ep()->info();
  EXPECT_EQ(i.fastRecoveries, 1u);
  EXPECT_EQ(i.retransmits, 3u);
  EXPECT_EQ(i.timeouts, 0u);
}

// One connection over a simulated path: a bottleneck of `rate` bytes/s
// with a drop-tail queue, a fixed round trip, random loss of data
// segments on the way, and a receiver that acknowledges every segment
// with SACK blocks and timestamps. Time is virtual; the stack's timers,
// the pacer's included, run as they fall due.
class PathSim {
 public:
  struct Path {
    uint64_t rate = 0;   // bytes per second
    Duration rtt{};
    uint64_t queue = 0;  // bytes the bottleneck holds
    double loss = 0;
  };

  explicit PathSim(Path p) : p_(p), rng_(1) {
    Segment syn;
    syn.flags = flagSYN;
    syn.seq = 1000;
    syn.window = 65535;
    syn.opt.mss = 1460;
    syn.opt.wscale = 7;
    syn.opt.sackPermitted = true;
    syn.opt.ts = true;
    syn.opt.tsVal = tsNow();
    s_.Inject(syn);
    ep_ = *s_.stack().Accept(s_.tuple(), s_.now());
    base_ = s_.Next().seq + 1;
    tsEcr_ = 0;
    // The handshake's round trip passes before the ACK arrives.
    s_.now() += p_.rtt;
    ack(0);
  }

  Endpoint& ep() { return *ep_; }
  uint64_t Delivered() const { return cum_; }
  // Most data segments the stack sent at one instant.
  size_t MaxBurst() const { return maxBurst_; }
  void ResetBurst() { maxBurst_ = 0; }

  // Runs for d; the application keeps `backlog` bytes queued, or writes
  // appRate bytes/s in 10 ms portions when appRate is set.
  void Run(Duration d, uint64_t appRate = 0, size_t backlog = SIZE_MAX) {
    Time end = s_.now() + d;
    Time nextWrite = s_.now();
    while (s_.now() < end) {
      Time& now = s_.now();
      if (appRate == 0) {
        write(std::min(backlog, ep_->WriteRoom()));
        backlog -= std::min(backlog, written_ - std::exchange(lastWritten_, written_));
      } else if (now >= nextWrite) {
        write(std::min<size_t>(appRate / 100, ep_->WriteRoom()));
        nextWrite = now + 10ms;
      }
      collect();
      Time t = end;
      if (appRate) t = std::min(t, nextWrite);
      if (!toPeer_.empty()) t = std::min(t, toPeer_.begin()->first);
      if (!toStack_.empty()) t = std::min(t, toStack_.begin()->first);
      if (Time n = s_.stack().NextTimer(); n != Time{}) t = std::min(t, n);
      now = std::max(now, t);
      while (!toPeer_.empty() && toPeer_.begin()->first <= now) {
        arrival a = toPeer_.begin()->second;
        toPeer_.erase(toPeer_.begin());
        tsEcr_ = a.tsVal;
        receive(a.off, a.len);
      }
      while (!toStack_.empty() && toStack_.begin()->first <= now) {
        Segment a = toStack_.begin()->second;
        toStack_.erase(toStack_.begin());
        s_.Inject(a);
      }
      s_.stack().Advance(now);
    }
  }

 private:
  uint32_t tsNow() { return uint32_t((s_.now().time_since_epoch() / 1ms) & 0xffffffff); }

  void write(size_t n) {
    static const std::vector<uint8_t> zeros(65536);
    while (n > 0) {
      size_t k = ep_->Write({zeros.data(), std::min(n, zeros.size())}, s_.now());
      if (k == 0) break;
      written_ += k;
      n -= k;
    }
  }

  // The stack's packets onto the path.
  void collect() {
    size_t burst = 0;
    for (auto& pkt : s_.out()) {
      auto seg = ParseSegment(pkt);
      if (!seg || seg->payload.empty()) continue;
      burst++;
      if (std::uniform_real_distribution<double>(0, 1)(rng_) < p_.loss) continue;
      Time now = s_.now();
      Time start = std::max(now, linkFree_);
      uint64_t queued = uint64_t(std::chrono::duration<double>(start - now).count() * double(p_.rate));
      if (queued > p_.queue) continue;
      linkFree_ = start + Duration(int64_t(1e9 * double(seg->payload.size()) / double(p_.rate)));
      toPeer_.emplace(linkFree_ + p_.rtt / 2, arrival{seg->seq - base_, uint32_t(seg->payload.size()), seg->opt.tsVal});
    }
    s_.out().clear();
    maxBurst_ = std::max(maxBurst_, burst);
  }

  void receive(uint32_t off, uint32_t len) {
    uint32_t end = off + len;
    if (end > cum_) {
      // Merge [off, end) into the blocks beyond the cumulative point.
      auto it = blocks_.upper_bound(off);
      if (it != blocks_.begin() && std::prev(it)->second >= off) --it;
      while (it != blocks_.end() && it->first <= end) {
        off = std::min(off, it->first);
        end = std::max(end, it->second);
        it = blocks_.erase(it);
      }
      blocks_[off] = end;
      latest_ = off;
      while (!blocks_.empty() && blocks_.begin()->first <= cum_) {
        cum_ = std::max<uint64_t>(cum_, blocks_.begin()->second);
        blocks_.erase(blocks_.begin());
      }
    }
    ack(uint32_t(cum_));
  }

  void ack(uint32_t cum) {
    Segment a;
    a.flags = flagACK;
    a.seq = 1001;
    a.ack = base_ + cum;
    a.window = 65535;
    a.opt.ts = true;
    a.opt.tsVal = tsNow();
    a.opt.tsEcr = tsEcr_;
    // The block holding the latest arrival first.
    auto put = [&](uint32_t l, uint32_t r) {
      if (a.opt.nsack < 3) a.opt.sack[a.opt.nsack++] = {base_ + l, base_ + r};
    };
    auto lat = blocks_.upper_bound(latest_);
    if (lat != blocks_.begin()) --lat;
    if (lat != blocks_.end() && lat->first <= latest_ && latest_ < lat->second) put(lat->first, lat->second);
    for (auto& [l, r] : blocks_)
      if (l != lat->first) put(l, r);
    if (s_.now() == Time{}) return;
    toStack_.emplace(s_.now() + p_.rtt / 2, a);
  }

  Path p_;
  testutil::Script s_;
  std::mt19937 rng_;
  std::shared_ptr<Endpoint> ep_;
  uint32_t base_ = 0;
  uint32_t tsEcr_ = 0;
  size_t written_ = 0;
  size_t lastWritten_ = 0;
  Time linkFree_{};
  struct arrival {
    uint32_t off, len, tsVal;
  };
  std::multimap<Time, arrival> toPeer_;
  std::multimap<Time, Segment> toStack_;
  std::map<uint32_t, uint32_t> blocks_;
  uint32_t latest_ = 0;
  uint64_t cum_ = 0;
  size_t maxBurst_ = 0;
};

TEST(StackCongestion, PathsAndLoss) {
  // A 1 MB/s bottleneck with a 20 ms round trip: 20 KB in flight fill it.
  constexpr uint64_t rate = 1000000;
  struct row {
    const char* name;
    PathSim::Path path;
    double minShare;       // of the bottleneck, delivered over 2 s
    double maxRetransmit;  // segments sent again, of those delivered
  };
  const row rows[] = {
      {"a clean path is filled", {rate, 20ms, 40000, 0}, 0.85, 0.02},
      // A loss-driven window would shrink to a few segments here.
      {"random loss of 5% costs retransmissions, not rate", {rate, 20ms, 40000, 0.05}, 0.7, 0.08},
      {"random loss of 1%", {rate, 20ms, 40000, 0.01}, 0.8, 0.035},
      // Startup overflows a queue of a fifth of the pipe; the model then
      // keeps the flight near the pipe instead of overflowing it again
      // and again.
      {"a shallow queue", {rate, 20ms, 4000, 0}, 0.75, 0.07},
      // Startup takes half a second of the two here, and overflows the
      // queue once; the round trip then grows by the queue, which must
      // not make the timeout fire.
      {"a long round trip", {rate, 100ms, 100000, 0.01}, 0.5, 0.08},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    PathSim sim(r.path);
    sim.Run(2s);
    Info i = sim.ep().info();
    double share = double(sim.Delivered()) / (2.0 * double(rate));
    double resent = double(i.retransmits) * 1448 / double(std::max<uint64_t>(sim.Delivered(), 1));
    EXPECT_GE(share, r.minShare);
    EXPECT_LE(resent, r.maxRetransmit);
    EXPECT_EQ(i.timeouts, 0u);
    std::printf("%-50s share %.2f, resent %.3f, bandwidth %.2f MB/s, pacing %.2f MB/s, window %u\n", r.name, share,
                resent, double(i.bandwidth) / 1e6, double(i.pacingRate) / 1e6, i.cwnd);
  }
}

TEST(StackCongestion, PacedAfterIdleAndAppLimitedKeepsTheEstimate) {
  constexpr uint64_t rate = 1000000;
  PathSim sim({rate, 20ms, 40000, 0});
  sim.Run(1500ms);
  uint64_t bw = sim.ep().info().bandwidth;
  EXPECT_GT(bw, rate * 8 / 10);
  EXPECT_LT(bw, rate * 12 / 10);
  // Eight seconds at a tenth of the path's rate: those samples show the
  // application's pace, and the estimate stays.
  sim.Run(8s, rate / 10);
  EXPECT_GT(sim.ep().info().bandwidth, rate * 8 / 10);
  // Idle, then a window's worth at once: it leaves paced, a few segments
  // at a time, not in one burst.
  sim.Run(1s, 0, 0);
  sim.ResetBurst();
  sim.Run(1s, 0, 100000);
  EXPECT_LE(sim.MaxBurst(), 12u);
  EXPECT_GT(sim.ep().info().cwnd, 30000u);  // unpaced, twenty segments at once
}

TEST(StackClose, Sequences) {
  struct row {
    const char* name;
    const char* script;
  };
  const row rows[] = {
      {"active", R"(
        closewrite
        > F seq=1 ack=1
        state FIN-WAIT-1
        < . ack=2
        state FIN-WAIT-2
        < F ack=2
        > . ack=2
        state TIME-WAIT
        wait 1000
        state CLOSED
        err none)"},
      {"passive", R"(
        < F
        > . ack=2
        state CLOSE-WAIT
        closewrite
        > F seq=1 ack=2
        state LAST-ACK
        < . ack=2
        state CLOSED
        err none)"},
      {"fin acknowledged with the peer's fin", R"(
        < P len=5
        > . ack=6
        read 5
        write 10
        > P seq=1 len=10
        closewrite
        > F seq=11 ack=6
        < F ack=12
        > . ack=7
        state TIME-WAIT)"},
      {"simultaneous", R"(
        closewrite
        > F seq=1 ack=1
        < F ack=1
        > . ack=2
        state CLOSING
        < . ack=2
        state TIME-WAIT
        wait 1000
        state CLOSED)"},
      {"data read after the connection ended", R"(
        < P len=10
        > . ack=11
        < F
        > . ack=12
        closewrite
        > F
        < . ack=2
        state CLOSED
        read 10)"},
      {"fin with data after a hole", R"(
        < F seq=101 len=50
        > . ack=1
        state ESTABLISHED
        < . seq=1 len=100
        > . ack=152
        state CLOSE-WAIT)"},
      {"close with unread data resets", R"(
        < P len=10
        > . ack=11
        close
        > RA
        state CLOSED)"},
      {"linger 0 resets", R"(
        linger 0
        close
        > RA seq=1
        state CLOSED)"},
      {"fin-wait-2 times out once closed", R"(
        close
        > F
        < . ack=2
        state FIN-WAIT-2
        wait 60000
        > RA
        state CLOSED
        err timeout)"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    Script s;
    s.Run(handshake);
    s.Run(r.script);
  }
}

TEST(StackClose, ResetInEveryState) {
  // Exactly at rcvNxt a reset ends the connection; elsewhere in the window
  // it earns a challenge ACK and changes nothing.
  const char* states[] = {
      "",                                  // ESTABLISHED
      "closewrite\n> F\n",                 // FIN-WAIT-1
      "closewrite\n> F\n< . ack=2\n",      // FIN-WAIT-2
      "< F\n> .\n",                        // CLOSE-WAIT
      "< F\n> .\nclosewrite\n> F\n",       // LAST-ACK
      "closewrite\n> F\n< F ack=1\n> .\n", // CLOSING
  };
  for (const char* st : states) {
    SCOPED_TRACE(st);
    Script s;
    s.Run(handshake);
    s.Run(st);
    std::string rcv = s.ep()->state() == State::CloseWait || s.ep()->state() == State::LastAck ||
                              s.ep()->state() == State::Closing
                          ? "2"
                          : "1";
    s.Run("< R seq=" + std::to_string(std::stoi(rcv) + 100) + "\n> . ack=" + rcv + "\n");
    EXPECT_NE(s.ep()->state(), State::Closed);
    s.Run("< R seq=" + rcv + "\n> nothing\nstate CLOSED\nerr reset\n");
  }
  // SYN-RECEIVED: the reset ends the handshake.
  Script syn;
  syn.Run("< S win=100\naccept\n> SA\n< R seq=1\nstate CLOSED\nerr reset\n");
  // TIME-WAIT: ends quietly.
  Script tw;
  tw.Run(handshake);
  tw.Run("closewrite\n> F\n< F ack=2\n> .\nstate TIME-WAIT\n< R seq=2\nstate CLOSED\nerr none\n");
}

TEST(StackClose, SynToTimeWaitTuple) {
  Script s;
  s.Run(handshake);
  s.Run(R"(
    closewrite
    > F
    < F ack=2
    > .
    state TIME-WAIT
    # an old SYN is answered with an ACK; a newer one opens a new request
    < S seq=0 win=100
    > . ack=2
    < S seq=5000 win=100
    > nothing
    pending 1
    state CLOSED
  )");
}

TEST(StackInput, BadPacketsAreCountedNotAnswered) {
  Script s;
  Segment syn;
  syn.flags = flagSYN;
  std::vector<uint8_t> pkt(60);
  s.stack().Input({}, s.now());
  s.stack().Input(pkt, s.now());  // version 0
  std::vector<uint8_t> good(60);
  Segment g;
  g.tuple = s.tuple();
  g.flags = flagSYN;
  size_t n = BuildSegment(good, g, {}, 1);
  good.resize(n);
  good[n - 1] ^= 1;  // checksum now wrong
  s.stack().Input(good, s.now());
  EXPECT_EQ(s.stack().stats().malformed, 3u);
  EXPECT_TRUE(s.out().empty());
  EXPECT_EQ(s.stack().Pending(), 0u);
  // A packet the link vouches for is taken whatever its checksum field
  // holds (a partial sum, where the kernel left it so).
  s.stack().Input(good, s.now(), true);
  EXPECT_EQ(s.stack().stats().malformed, 3u);
  EXPECT_EQ(s.stack().Pending(), 1u);
}

}  // namespace
}  // namespace vrx::tcpip

namespace vrx::tcpip {
namespace {

// A SYN split into IP fragments: [offset, length) pieces of its TCP part.
std::vector<std::vector<uint8_t>> fragmentSyn(bool v6, std::vector<std::pair<size_t, size_t>> pieces) {
  testutil::Script s({}, v6);
  Segment syn;
  syn.tuple.local = s.tuple().remote;
  syn.tuple.remote = s.tuple().local;
  syn.tuple.localPort = s.tuple().remotePort;
  syn.tuple.remotePort = s.tuple().localPort;
  syn.flags = flagSYN;
  syn.window = 1000;
  std::vector<uint8_t> payload(40, 7);
  syn.payload = payload;
  std::vector<uint8_t> whole(HeaderLen(v6, syn.opt) + payload.size());
  std::span<const uint8_t> parts[1] = {payload};
  whole.resize(BuildSegment(whole, syn, parts, 9));
  size_t hl = v6 ? ipv6HeaderLen : ipv4HeaderLen;
  std::vector<std::vector<uint8_t>> out;
  for (auto [off, len] : pieces) {
    bool more = off + len < whole.size() - hl;
    std::vector<uint8_t> f(whole.begin(), whole.begin() + hl);
    if (v6) {
      f[6] = 44;
      uint16_t fo = uint16_t(off) | (more ? 1 : 0);
      f.insert(f.end(), {protoTCP, 0, uint8_t(fo >> 8), uint8_t(fo), 0, 0, 0, 5});
      size_t plen = 8 + len;
      f[4] = uint8_t(plen >> 8), f[5] = uint8_t(plen);
    } else {
      uint16_t fo = uint16_t(off / 8) | (more ? 0x2000 : 0);
      f[6] = uint8_t(fo >> 8), f[7] = uint8_t(fo);
      size_t tl = hl + len;
      f[2] = uint8_t(tl >> 8), f[3] = uint8_t(tl);
    }
    f.insert(f.end(), whole.begin() + hl + off, whole.begin() + hl + off + len);
    out.push_back(f);
  }
  return out;
}

TEST(StackReassembly, FragmentsJoinOrDropWhole) {
  struct row {
    const char* name;
    bool v6;
    std::vector<std::pair<size_t, size_t>> pieces;
    size_t pending;
  };
  // The segment is 60 bytes of TCP (20 header, 40 data).
  const row rows[] = {
      {"IPv4 in order", false, {{0, 24}, {24, 16}, {40, 20}}, 1},
      {"IPv4 reversed", false, {{40, 20}, {24, 16}, {0, 24}}, 1},
      {"IPv4 overlap keeps the first copy", false, {{0, 32}, {24, 16}, {40, 20}}, 1},
      {"IPv6 in order", true, {{0, 32}, {32, 28}}, 1},
      {"IPv6 overlap drops the datagram", true, {{0, 32}, {24, 16}, {40, 20}}, 0},
      {"IPv4 missing piece", false, {{0, 24}, {40, 20}}, 0},
      {"IPv4 data beyond the last fragment", false, {{0, 24}, {48, 8}, {24, 16}, {40, 8}}, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    testutil::Script s({}, r.v6);
    for (auto& f : fragmentSyn(r.v6, r.pieces)) s.stack().Input(f, s.now());
    EXPECT_EQ(s.stack().Pending(), r.pending);
    EXPECT_EQ(s.stack().stats().malformed, 0u);
  }
}

// A connection from the peer's port `port`, with window scaling and no
// timestamps; the peer's first sequence number is 100.
struct capConn {
  std::shared_ptr<Endpoint> ep;
  uint16_t port = 0;
  uint32_t ack = 0;   // what the peer acknowledges
  uint32_t sent = 0;  // bytes the peer sent
};

capConn capOpen(testutil::Script& s, uint16_t port) {
  Segment syn;
  syn.flags = flagSYN;
  syn.seq = 100;
  syn.window = 65535;
  syn.opt.mss = 1460;
  syn.opt.wscale = 7;
  s.tuple().remotePort = port;
  s.Inject(syn);
  s.out().clear();
  auto ep = s.stack().Accept(s.tuple(), s.now());
  if (!ep) return {};
  capConn c{*ep, port, s.Next().seq + 1, 0};
  Segment ack;
  ack.flags = flagACK;
  ack.seq = 101;
  ack.ack = c.ack;
  ack.window = 65535;
  s.Inject(ack);
  return c;
}

void capSend(testutil::Script& s, capConn& c, std::span<const uint8_t> data) {
  Segment d;
  d.flags = flagACK;
  d.seq = 101 + c.sent;
  d.ack = c.ack;
  d.window = 65535;
  s.tuple().remotePort = c.port;
  s.Inject(d, data);
  c.sent += uint32_t(data.size());
}

TEST(StackMemory, PastTheCapWindowsStopGrowingAndNeverShrink) {
  // A reader that drains its buffer within a round trip earns a larger
  // window while the stack's buffers are under their cap; one that takes
  // as much over two round trips does not; past the cap the window keeps
  // what it has, and the right edge it advertised never moves back.
  struct row {
    const char* name;
    bool past;
    Duration round;  // between the sender's bursts of 40,000 bytes
    bool grows;
  };
  const row rows[] = {
      {"drained each round trip", false, 100ms, true},
      {"drained over two round trips", false, 200ms, false},
      {"past the cap", true, 100ms, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Config cfg;
    cfg.memoryCap = 48 << 10;
    testutil::Script s(cfg);
    const std::vector<uint8_t> data(1000, 'x');
    if (r.past) {
      // A connection whose reader sleeps on 60,000 bytes.
      capConn hog = capOpen(s, 2000);
      ASSERT_TRUE(hog.ep);
      for (int i = 0; i < 60; i++) capSend(s, hog, data);
      ASSERT_GE(s.stack().MemoryHeld(), cfg.memoryCap);
    }
    capConn c = capOpen(s, 3000);
    ASSERT_TRUE(c.ep);
    s.out().clear();
    uint32_t edge = 0;
    for (int round = 0; round < 4; round++) {
      s.now() += r.round;  // the receiver guesses a round trip of 100 ms
      for (int i = 0; i < 40; i++) {
        capSend(s, c, data);
        c.ep->Consume(c.ep->Peek().size(), s.now());
        for (auto& pkt : s.out()) {
          auto seg = ParseSegment(pkt);
          ASSERT_TRUE(seg);
          uint32_t e = seg->ack + (uint32_t(seg->window) << 7);
          if (edge != 0) EXPECT_TRUE(seqGE(e, edge)) << "the right edge moved back by " << edge - e;
          edge = e;
        }
        s.out().clear();
      }
    }
    ASSERT_EQ(c.sent, 160000u);
    ASSERT_EQ(c.ep->state(), State::Established) << c.ep->err().Message();
    uint32_t buf = c.ep->info().recvBuffer;
    if (r.grows) EXPECT_GT(buf, cfg.bufferDefault);
    else EXPECT_EQ(buf, cfg.bufferDefault);

    // A FIN alone in flight holds no buffer, only its segment's record,
    // and that counts toward the cap as well.
    int64_t before = s.stack().MemoryHeld();
    c.ep->CloseWrite(s.now());
    EXPECT_GT(s.stack().MemoryHeld(), before);
    Segment ack;
    ack.flags = flagACK;
    ack.seq = 101 + c.sent;
    ack.ack = c.ack + 1;
    ack.window = 65535;
    s.tuple().remotePort = c.port;
    s.Inject(ack);
    EXPECT_EQ(c.ep->state(), State::FinWait2);
    EXPECT_EQ(s.stack().MemoryHeld(), before);
  }
}

#if defined(VRX_ASAN) || defined(VRX_TSAN)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes the heap holds for the program now, mapped blocks included (freed
// blocks a sanitizer keeps in quarantine are not).
size_t stackHeapBytes() {
#if defined(VRX_ASAN) || defined(VRX_TSAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

TEST(StackMemory, IdleConnectionsAreSmall) {
  // 8,192 connections that each carried a request and its answer, then
  // went idle, hold no buffers and take under 64 MiB of heap in all: the
  // endpoints, the stack's tables and whatever the pool kept. The
  // sanitizer builds open 1,024 against the same 8 KiB each (they run
  // many times slower); VRX_STACK_IDLE_CONNECTIONS sets the count.
#if defined(VRX_ASAN) || defined(VRX_TSAN)
  constexpr int defaultCount = 1024;
#else
  constexpr int defaultCount = 8192;
#endif
  const char* env = std::getenv("VRX_STACK_IDLE_CONNECTIONS");
  const int n = env && *env ? std::atoi(env) : defaultCount;
  ASSERT_GT(n, 0);
  ASSERT_LE(n, 60000) << "one remote address has only so many ports";
  testutil::Script s;
  std::vector<std::shared_ptr<Endpoint>> eps;
  eps.reserve(n);
  const std::vector<uint8_t> data(300, 'x');
  size_t before = stackHeapBytes();
  for (int i = 0; i < n; i++) {
    Segment syn;
    syn.flags = flagSYN;
    syn.seq = 100;
    syn.window = 65535;
    syn.opt.mss = 1460;
    syn.opt.sackPermitted = true;
    syn.opt.wscale = 7;
    s.tuple().remotePort = uint16_t(1024 + i);
    s.Inject(syn);
    auto ep = s.stack().Accept(s.tuple(), s.now());
    ASSERT_TRUE(ep);
    Endpoint& e = **ep;
    eps.push_back(*ep);
    uint32_t iss = s.Next().seq;
    Segment peer;
    peer.flags = flagACK;
    peer.seq = 101;
    peer.ack = iss + 1;
    peer.window = 512;
    s.Inject(peer, data);  // the request
    ASSERT_EQ(e.state(), State::Established);
    e.Consume(e.Peek().size(), s.now());
    ASSERT_EQ(e.Write(data, s.now()), data.size());  // the answer
    peer.seq += uint32_t(data.size());
    peer.ack += uint32_t(data.size());
    s.Inject(peer);
    ASSERT_TRUE(e.WriteDrained());
    s.out().clear();
  }
  size_t grown = stackHeapBytes() - before;
  EXPECT_EQ(s.stack().Endpoints(), size_t(n));
  EXPECT_EQ(s.stack().MemoryHeld(), 0);
  EXPECT_LT(grown, (size_t(64) << 20) / 8192 * size_t(n));
  std::printf("%d idle connections: %zu bytes of heap, %zu each\n", n, grown, grown / n);
}

TEST(StackData, AcksOfABatchLeaveOnceAtItsEnd) {
  Script s;
  s.Run(handshake);
  // Past the quick acknowledgements every second segment would be
  // acknowledged; in a batch only its end is, once.
  s.stack().BeginBatch();
  for (int i = 0; i < 6; i++) s.Run("< P len=1000\n");
  s.Run("> nothing\n");
  s.stack().EndBatch(s.now());
  s.Run("> . ack=6001\n> nothing\n");
  // Data sent during a batch carries the acknowledgement: nothing is left
  // for the end.
  s.stack().BeginBatch();
  s.Run("< P len=1000\n< P len=1000\nwrite 10\n> P seq=1 len=10 ack=8001\n");
  s.stack().EndBatch(s.now());
  s.Run("> nothing\n");
  // A new hole, or one filled, is told at once, within a batch too: the
  // one ACK at its end could not report them all. Segments that extend a
  // range wait for the end.
  s.stack().BeginBatch();
  s.Run(R"(
    < P seq=9001 len=1000
    > . ack=8001 sacks=9001-10001
    < P seq=10001 len=1000
    > nothing
    < P seq=12001 len=1000
    > . ack=8001 sacks=12001-13001,9001-11001
    < P seq=8001 len=1000
    > . ack=11001 sacks=12001-13001
    < P seq=14001 len=1000
    > . ack=11001 sacks=14001-15001,12001-13001
    < P seq=15001 len=1000
    > nothing
  )");
  s.stack().EndBatch(s.now());
  s.Run("> . ack=11001 sacks=14001-16001,12001-13001\n> nothing\n");
}

// Where the link cuts segments itself, a packet carries up to 64 KiB of the
// send buffer, which lies in blocks: each leaves whole, every byte in its
// place, wherever in a block it begins.
TEST(StackData, PacketsOfSeveralSegmentsLeaveWhole) {
  Config cfg;
  cfg.segmentOffload = true;
  Script s(cfg);
  s.Run(handshake);
  constexpr uint32_t total = 1 << 20;
  size_t written = 0, largest = 0;
  uint32_t next = 0, base = 0, tsVal = 200;
  for (int round = 0; round < 100000 && next < total && !::testing::Test::HasFailure(); round++) {
    if (written < total) {
      // Written in odd pieces, so that packets begin anywhere in a block.
      std::vector<uint8_t> b(std::min<size_t>(total - written, 70001));
      for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t((written + i) * 13);
      written += s.ep()->Write(b, s.now());
    }
    if (s.out().empty()) {
      s.Run("wait 1");  // the pacer's turn
      continue;
    }
    while (!s.out().empty()) {
      Segment seg = s.Next();
      if (seg.payload.empty()) continue;
      if (next == 0) base = seg.seq;
      ASSERT_EQ(seg.seq - base, next) << "a packet left short, or out of order";
      for (size_t i = 0; i < seg.payload.size(); i++)
        ASSERT_EQ(seg.payload[i], uint8_t((next + i) * 13)) << "byte " << next + i;
      next += uint32_t(seg.payload.size());
      largest = std::max(largest, seg.payload.size());
    }
    Segment ack;
    ack.seq = s.peerIRS() + 1;
    ack.ack = base + next;
    ack.flags = flagACK;
    ack.window = 65535;
    ack.opt.ts = true;
    ack.opt.tsVal = tsVal++;
    s.Inject(ack);
  }
  EXPECT_EQ(next, total);
  // Several segments in a packet, up to what 64 KiB takes.
  EXPECT_GT(largest, 4u * 1448);
  EXPECT_LE(largest, 65535u - 60 - 60);
}

// The byte-by-byte sum the word-wide one must equal.
uint16_t byteWalkSum(std::span<const uint8_t> b, uint32_t sum) {
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) s += uint32_t(b[i]) << 8 | b[i + 1];
  if (i < b.size()) s += uint32_t(b[i]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(s);
}

TEST(Checksum, WordSumsAndCopiesMatchTheByteWalk) {
  struct testCase {
    size_t len;
    size_t split;  // CopySum takes [0, split) and [split, len) as two parts
    uint32_t initial;
  };
  const testCase cases[] = {
      {0, 0, 0},        {1, 0, 0},           {2, 1, 0x1234},      {3, 1, 0xffff},     {7, 3, 0},
      {8, 4, 0xfffe},   {9, 8, 0},           {31, 17, 0x10000},   {33, 1, 0},         {64, 32, 0xffffffff},
      {1449, 723, 7},   {9000, 8999, 0},     {65535, 20, 0x5a5a},
  };
  std::vector<uint8_t> src(65535);
  uint32_t x = 2463534242u;
  for (auto& b : src) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = uint8_t(x);
  }
  // All ones stresses the carries the words fold back in.
  std::vector<uint8_t> ones(65535, 0xff);
  for (const auto* data : {&src, &ones}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << "len " << c.len << " split " << c.split << " initial " << c.initial);
      std::span<const uint8_t> b(data->data(), c.len);
      uint16_t want = byteWalkSum(b, c.initial);
      EXPECT_EQ(FoldSum(SumBytes(b, c.initial)), want);
      std::vector<uint8_t> dst(c.len + 1, 0xee);
      uint32_t sum = CopySum(dst.data(), b.first(c.split), 0, c.initial);
      sum = CopySum(dst.data() + c.split, b.subspan(c.split), c.split, sum);
      EXPECT_EQ(FoldSum(sum), want);
      EXPECT_TRUE(std::equal(b.begin(), b.end(), dst.begin()));
      EXPECT_EQ(dst[c.len], 0xee) << "wrote past the copy";
    }
  }
}

TEST(Checksum, SegmentsOfOddPartsVerifyInBothFamilies) {
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 3);
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    Segment seg;
    seg.tuple.local = v6 ? IPAddr{true, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}
                         : testutil::V4(93, 184, 216, 34);
    seg.tuple.remote = v6 ? IPAddr{true, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}
                          : testutil::V4(10, 0, 0, 2);
    seg.tuple.localPort = 443;
    seg.tuple.remotePort = 40000;
    seg.seq = 77;
    seg.ack = 99;
    seg.flags = flagACK | flagPSH;
    seg.window = 1000;
    seg.opt.ts = true;
    seg.opt.tsVal = 5;
    // Parts of odd lengths put later parts at odd offsets of the sum.
    std::span<const uint8_t> d(data);
    std::span<const uint8_t> parts[] = {d.first(1), d.subspan(1, 3), d.subspan(4, 1447), d.subspan(1451, 1549)};
    std::vector<uint8_t> pkt(HeaderLen(v6, seg.opt) + data.size());
    size_t n = BuildSegment(pkt, seg, parts, 1);
    ASSERT_EQ(n, pkt.size());
    auto got = ParseSegment(pkt);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(std::equal(got->payload.begin(), got->payload.end(), data.begin(), data.end()));
    // For a link that completes the sum: the same packet once completed as
    // the kernel does, from the pseudo-header's sum in the field.
    std::vector<uint8_t> partial(pkt.size());
    ASSERT_EQ(BuildSegment(partial, seg, parts, 1, true), n);
    size_t l4 = v6 ? ipv6HeaderLen : ipv4HeaderLen;
    uint16_t c = uint16_t(~FoldSum(SumBytes(std::span(partial).subspan(l4))));
    partial[l4 + 16] = uint8_t(c >> 8), partial[l4 + 17] = uint8_t(c);
    EXPECT_EQ(partial, pkt);
    pkt[n - 2] ^= 0x01;
    EXPECT_EQ(ParseSegment(pkt).error(), ErrChecksum);
  }
}

}  // namespace
}  // namespace vrx::tcpip
