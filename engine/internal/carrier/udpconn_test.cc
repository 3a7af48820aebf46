#include "engine/internal/carrier/udpconn.h"

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/carrier/udptest.h"
#include "engine/internal/carrier/udptest_harness.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/netsim/icmp.h"
#include "engine/internal/outbound/datagram.h"

namespace vrx::carrier {
namespace udpconntest {

using udptest::Bytes;
using udptest::Harness;

Bytes framedOf(size_t payload, uint8_t fill) {
  Bytes b(framedReserve + payload, fill);
  b[0] = b[1] = 0;
  return b;
}

struct Conn : Harness {
  std::shared_ptr<UDPConn> c;
  std::vector<uint8_t> rbuf = std::vector<uint8_t>(bufpool::RecordSize);

  explicit Conn(UDPAddr node = udptest::nodeAddr, UDPAddr local = udptest::localAddr) : Harness(node, local) {
    c = connect();
  }
  ~Conn() {
    if (c) {
      c->Close();
      rt::testing::RunOn(ex, c->Wait());
    }
  }

  Result<void> write(uint64_t num, const Bytes& framed) { return rt::testing::RunOn(ex, c->WriteRecord(num, framed)); }
  std::future<Result<RecordIn>> read(std::span<uint8_t> buf) {
    return asio::co_spawn(ex, c->ReadRecord(buf), asio::use_future);
  }
  std::future<Result<RecordIn>> read() { return read(rbuf); }
  // The last datagram the carrier sent, as the node opens it.
  std::optional<udptest::TestNode::Packet> lastSent() {
    auto sent = sock->Sent();
    if (sent.empty()) return std::nullopt;
    return node.Open(sent.back().data);
  }
};

TEST(UDPConn, RecordsBothWaysWithinThePathSize) {
  for (const char* addr : {"192.0.2.1", "2001:db8::1"}) {
    SCOPED_TRACE(addr);
    UDPAddr node(asio::ip::make_address(addr), 4000);
    UDPAddr local(asio::ip::make_address(node.address().is_v6() ? "2001:db8::2" : "10.0.0.2"), 50000);
    Conn t(node, local);
    ASSERT_TRUE(t.c);
    EXPECT_EQ(t.c->MaxRecord(), 1175);

    // Client to node: the payload alone leaves, behind a 9-byte header.
    for (auto [num, size] : {std::pair<uint64_t, size_t>{0, 1}, {1, 700}, {2, 1175}}) {
      ASSERT_TRUE(t.write(num, framedOf(size, static_cast<uint8_t>(num + 1))));
      auto sent = t.sock->Sent().back().data;
      EXPECT_EQ(sent.size(), size + 25);
      auto pkt = t.lastSent();
      ASSERT_TRUE(pkt);
      EXPECT_EQ(pkt->num, num);
      EXPECT_EQ(pkt->payload, Bytes(size, static_cast<uint8_t>(num + 1)));
    }
    auto tooBig = t.write(3, framedOf(1176, 9));
    ASSERT_FALSE(tooBig);
    EXPECT_EQ(tooBig.error(), errRecordTooLarge);
    EXPECT_TRUE(errs::Is(tooBig.error(), record::ErrTooLarge));
    EXPECT_EQ(t.sock->SentCount(), 4u);  // the Init and three records
    EXPECT_EQ(t.write(3, Bytes{0}).error(), errFramed);
    auto late = t.write(record::PacketLimit, framedOf(10, 1));
    ASSERT_FALSE(late);
    EXPECT_TRUE(errs::Is(late.error(), record::ErrLimit));
    EXPECT_EQ(late.error().Message(),
              "carrier: udp seal of record 268435456: record: record-count limit reached");

    // Node to client, into the caller's buffer and, when that is too small,
    // into the carrier's own.
    t.sock->Deliver(t.node.Seal(0, Bytes(300, 0x42)));
    auto r = t.read().get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Number, 0u);
    EXPECT_EQ(Bytes(r->Plaintext.begin(), r->Plaintext.end()), Bytes(300, 0x42));
    EXPECT_EQ(r->Plaintext.data(), t.rbuf.data());
    std::vector<uint8_t> small(10);
    t.sock->Deliver(t.node.Seal(1, Bytes(300, 0x43)));
    r = t.read(small).get();
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Bytes(r->Plaintext.begin(), r->Plaintext.end()), Bytes(300, 0x43));

    auto s = t.c->Stats();
    EXPECT_EQ(s.Sent, 3u);
    EXPECT_EQ(s.Received, 2u);
    EXPECT_EQ(s.TooLarge, 1u);
    EXPECT_EQ(s.PLPMTU, 1200);
    EXPECT_TRUE(s.PathValidated);
    EXPECT_EQ(t.c->Bytes(), (1 + 700 + 1175 + 3 * 25) + 2 * (300 + 21u));
  }
}

TEST(UDPConn, BadDatagramsAreCountedAndSkipped) {
  Conn t;
  ASSERT_TRUE(t.c);
  Bytes flagged = t.node.Seal(0, Bytes(50, 1));
  HeaderMask m;
  ASSERT_TRUE(t.node.keys->MaskS2C(flagged, m));  // unmasked
  flagged[0] = 1;
  ASSERT_TRUE(t.node.keys->MaskS2C(flagged, m));
  Bytes tampered = t.node.Seal(1, Bytes(50, 2));
  tampered[30] ^= 1;
  Bytes good = t.node.Seal(2, Bytes(50, 3));
  Bytes oversized = t.node.Seal(3, Bytes(1501 - 21, 4));

  for (auto* d : {&flagged, &tampered, &oversized, &good, &good}) t.sock->Deliver(*d);
  t.sock->Deliver(Bytes(21, 7));  // shorter than header and sample
  t.sock->Deliver(t.node.Seal(4, Bytes(50, 5)));
  auto r = t.read().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Number, 2u);
  r = t.read().get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Number, 4u);
  auto s = t.c->Stats();
  EXPECT_EQ(s.AuthFailed, 4u);
  EXPECT_EQ(s.Replayed, 1u);
  EXPECT_EQ(s.Received, 2u);
}

TEST(UDPConn, WriteFailuresAreClassified) {
  const Error broken = errs::New("network is unreachable");
  struct Case {
    Error written;
    Error want;
    uint64_t UDPStats::*counter;
  };
  const Case cases[] = {
      {outbound::ErrWouldBlock, errSendWouldBlock, &UDPStats::WouldBlock},
      {outbound::ErrMsgSize, errRecordTooLarge, &UDPStats::TooLarge},
      {broken, broken, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.Message());
    Conn t;
    ASSERT_TRUE(t.c);
    t.sock->OnWrite = [&](std::span<const uint8_t>) { return c.written; };
    auto r = t.write(0, framedOf(100, 1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want);
    if (c.counter) {
      EXPECT_EQ(t.c->Stats().*c.counter, 1u);
    }
    EXPECT_EQ(t.c->Stats().Sent, 0u);
  }
}

TEST(UDPConn, IdleWithoutAuthenticatedPackets) {
  Conn t;
  ASSERT_TRUE(t.c);
  // An authenticated packet keeps the carrier alive; unauthenticated
  // datagrams do not.
  auto f = t.read();
  t.after(30s);
  t.sock->Deliver(t.node.Seal(0, Bytes(10, 1)));
  ASSERT_TRUE(f.get());
  rt::TimePoint auth = t.clock.Now();
  f = t.read();
  t.after(15s);
  t.sock->Deliver(Bytes(100, 9));
  t.after(29s);
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  t.after(1s);
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrIdle);
  EXPECT_EQ(t.clock.Now() - auth, udpIdle);
  EXPECT_EQ(t.c->Stats().AuthFailed, 1u);
}

TEST(UDPConn, AnnouncedProbeMayExceedTheRecordLimitOnce) {
  Conn t;
  ASSERT_TRUE(t.c);
  rt::TimePoint now = t.clock.Now();
  EXPECT_FALSE(t.c->WantProbe(now, 50ms, 0s).OK);  // not attached yet
  std::atomic<int> wakes{0};
  t.c->Attached([&] { wakes++; });
  ProbeWant w = t.c->WantProbe(now, 50ms, 0s);
  ASSERT_TRUE(w.OK);
  EXPECT_EQ(w.Size, 1447);
  // A stale hop token announces nothing.
  t.c->ProbeSent(hopToken(7, 1472), 0, now);
  EXPECT_EQ(t.write(0, framedOf(1447, 1)).error(), errRecordTooLarge);

  t.c->ProbeSent(w.Token, 1, now);
  ASSERT_TRUE(t.write(1, framedOf(1447, 2)));
  EXPECT_EQ(t.sock->Sent().back().data.size(), 1472u);
  EXPECT_EQ(t.write(2, framedOf(1447, 3)).error(), errRecordTooLarge);

  t.c->ProbeDone(w.Token, true, now + 10ms);
  EXPECT_EQ(t.c->MaxRecord(), 1447);
  EXPECT_EQ(t.c->Stats().PLPMTU, 1472);
  ASSERT_TRUE(t.write(3, framedOf(1447, 4)));
}

// Drives one probe of the search through the carrier's probing interface.
uint64_t probe(Conn& t, uint64_t& num, rt::TimePoint now, int wantSize, bool acked) {
  ProbeWant w = t.c->WantProbe(now, 10ms, 0s);
  EXPECT_TRUE(w.OK);
  EXPECT_EQ(w.Size + 25, wantSize);
  t.c->ProbeSent(w.Token, num, now);
  EXPECT_TRUE(t.write(num, framedOf(static_cast<size_t>(w.Size), 1)));
  num++;
  t.c->ProbeDone(w.Token, acked, now);
  return w.Token;
}

TEST(UDPConn, PathSizeSearchWaitsTenMinutesAndBansBlackHoles) {
  Conn t;
  ASSERT_TRUE(t.c);
  rt::TimePoint now = t.clock.Now();
  uint64_t num = 0;
  t.c->Attached([] {});
  for (int i = 0; i < 3; i++) probe(t, num, now, 1472, false);
  probe(t, num, now, 1400, true);
  for (int i = 0; i < 3; i++) probe(t, num, now, 1432, false);
  probe(t, num, now, 1416, true);
  for (int i = 0; i < 3; i++) probe(t, num, now, 1424, false);
  EXPECT_EQ(t.c->Stats().PLPMTU, 1416);
  // Settled below the ceiling: the next search is ten minutes away.
  ProbeWant w = t.c->WantProbe(now, 10ms, 0s);
  EXPECT_FALSE(w.OK);
  EXPECT_EQ(w.Wait, 10min);
  w = t.c->WantProbe(now + 10min - 1ms, 10ms, 0s);
  EXPECT_FALSE(w.OK);
  now += 10min;
  probe(t, num, now, 1472, false);

  // Large records vanish while small ones arrive: a confirmation probe at
  // the size in use, then the fall to 1200 with one warning.
  for (int i = 0; i < 3; i++) t.c->Resolved(num + i, 1416 - 25, false, now);
  t.c->Resolved(num + 3, 100, true, now);
  num += 4;
  probe(t, num, now, 1416, false);
  EXPECT_EQ(t.c->Stats().PLPMTU, 1200);
  EXPECT_EQ(t.c->MaxRecord(), 1175);
  EXPECT_EQ(t.c->Stats().BlackHoles, 1u);
  auto warnings = t.log->Find("udp path mtu black hole");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, logx::Level::Warn);
  EXPECT_EQ(warnings[0].Get("size"), "1416");
  EXPECT_EQ(warnings[0].Get("plpmtu"), "1200");
  EXPECT_EQ(warnings[0].Get("port"), "4000");
  // The banned size is not probed for ten minutes.
  w = t.c->WantProbe(now, 10ms, 0s);
  ASSERT_TRUE(w.OK);
  EXPECT_LT(w.Size + 25, 1416);
}

TEST(UDPConn, CloseEndsReadsAndIsIdempotent) {
  Conn t;
  ASSERT_TRUE(t.c);
  auto f = t.read();
  ASSERT_TRUE(t.clock.AwaitPending(1));
  EXPECT_TRUE(t.c->Close());
  auto r = f.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), outbound::ErrClosed));
  EXPECT_EQ(r.error().Message(), "carrier: udp read: use of closed network connection");
  EXPECT_TRUE(t.sock->Closed());
  EXPECT_TRUE(t.c->Close());
  t.c->Attached([] {});
  EXPECT_FALSE(t.c->WantProbe(t.clock.Now(), 10ms, 0s).OK);
}

}  // namespace udpconntest
}  // namespace vrx::carrier

namespace vrx::carrier {
namespace udpconntest {

TEST(UDPConnLoopback, RecordsBothWaysThroughAnImpairedPath) {
  // Declared first, so it outlives the node that reports to it.
  udptest::PumpSink sink;
  udptest::Loopback net(1, 7);
  net.relays[0]->Set({.Delay = 1ms, .Jitter = 2ms, .Reorder = 0.05, .Duplicate = 0.05});
  sink.Attach(*net.node);
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  udptest::Pump pump(conn, net.client, {.bytes = 2u << 20, .window = 32});
  pump.Start();
  ASSERT_TRUE(pump.AwaitDone(std::chrono::seconds(60))) << "acknowledged " << sink.Bytes() << " bytes";
  auto s = conn->Stats();
  pump.Stop();
  auto counts = net.relays[0]->Snapshot();

  EXPECT_EQ(sink.Distinct(), ((2u << 20) + udptest::pumpRecord - 1) / udptest::pumpRecord);
  EXPECT_EQ(sink.Corrupt(), 0u);
  EXPECT_EQ(s.AuthFailed, 0u);
  // The node's answers are cumulative and leave in batches that a full send
  // buffer may cut short, so the client needs only some of them.
  EXPECT_GT(s.Received, 0u);
  ASSERT_GT(counts.Down.Duplicated, 0u);
  EXPECT_GT(s.Replayed, 0u);
  // How far the path search got depends on how fast the machine ran the
  // transfer; it never leaves the path's bounds.
  EXPECT_GE(s.PLPMTU, 1200u);
  EXPECT_LE(s.PLPMTU, UDPMax4);
}

TEST(UDPConnLoopback, InjectedICMPErrorsLeaveTheCarrierAndItsPathSizeAlone) {
  netsim::ICMPInjector icmp(false);
  if (!icmp.Ok()) GTEST_SKIP() << icmp.Why();
  udptest::PumpSink sink;
  udptest::Loopback net(1, 9);
  // The path carries datagrams of up to 1400 bytes; larger ones vanish.
  net.relays[0]->SetUp({.MaxDatagram = 1400});
  sink.Attach(*net.node);
  auto conn = net.Connect();
  ASSERT_TRUE(conn);
  const auto locals = net.Locals();
  ASSERT_EQ(locals.size(), 1u);
  const UDPAddr from = locals[0], to = net.relays[0]->Addr();
  constexpr uint64_t total = 8u << 20;
  udptest::Pump pump(conn, net.client, {.bytes = total, .window = 32, .probeLoss = 100ms});
  pump.Start();
  // How far the search climbs before the reports depends on the machine's
  // speed; without them it never goes down again.
  for (int i = 0; i < 2000 && conn->Stats().PLPMTU <= UDPBase; i++) std::this_thread::sleep_for(5ms);
  const int found = conn->Stats().PLPMTU;
  ASSERT_GT(found, UDPBase);
  ASSERT_LE(found, 1400);

  // While records flow: a too-big report for an earlier 1472-byte probe from
  // a router with a 1428-byte MTU, and the errors that used to fail the
  // next write or read.
  struct Message {
    uint8_t type, code;
    uint32_t info;
  };
  const Message messages[] = {{3, 4, 1428}, {3, 13, 0}, {12, 0, 20u << 24}, {3, 3, 0}};
  const std::vector<uint8_t> probe(1472, 0x42);
  int lowest = found;
  for (int round = 0; round < 25; round++) {
    for (const auto& m : messages) ASSERT_TRUE(icmp.Send(m.type, m.code, m.info, from, to, probe, 64));
    std::this_thread::sleep_for(4ms);
    lowest = std::min(lowest, conn->Stats().PLPMTU);
  }
  ASSERT_TRUE(pump.AwaitDone(std::chrono::seconds(120))) << "acknowledged " << sink.Bytes() << " bytes";
  auto s = conn->Stats();
  pump.Stop();
  EXPECT_GE(lowest, found);
  EXPECT_GE(s.PLPMTU, found);
  EXPECT_LE(s.PLPMTU, 1400);
  EXPECT_EQ(s.TooLarge, 0u);
  EXPECT_EQ(sink.Corrupt(), 0u);
  EXPECT_EQ(sink.Distinct(), (total + udptest::pumpRecord - 1) / udptest::pumpRecord);
}

}  // namespace udpconntest
}  // namespace vrx::carrier
