// Two session cores over datagram carriers on a fake clock: records lost,
// reordered and duplicated on the way are acknowledged with ACK_RANGES and
// recovered, a silent path is probed, refused sends and bad acknowledgements
// are handled, and the carrier's path probes and path resets are served.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/fake.h"
#include "engine/internal/session/sessiontest/lossypath.h"
#include "engine/internal/session/udplane.h"

namespace vrx::session {
namespace udplanetest {

using namespace std::chrono_literals;
using sessiontest::LaneOf;

std::vector<uint8_t> pattern(uint64_t id, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; k++) v[k] = static_cast<uint8_t>(id * 31 + k * 7 + (k >> 9));
  return v;
}

// A datagram carrier that also probes its path and may move to another.
class probingCarrier final : public Carrier, public congestion::PathProber, public congestion::PathResetter {
 public:
  explicit probingCarrier(uint64_t n) : n_(n) {}
  Result<void> Close() override { return {}; }
  bool Datagram() const override { return true; }
  int MaxRecord() const override { return maxRecord; }
  uint64_t Number() const override { return n_; }
  asio::awaitable<Result<Record>> ReadRecord(std::span<uint8_t>) override { throw std::logic_error("no reading"); }
  asio::awaitable<Result<void>> WriteRecord(uint64_t, std::span<uint8_t>, size_t) override {
    throw std::logic_error("no writing");
  }

  void Attached(std::function<void()> w) override { wake = std::move(w); }
  void ProbeDone(uint64_t token, bool acked, rt::TimePoint) override { done.push_back({token, acked}); }
  void ProbeSent(uint64_t token, uint64_t num, rt::TimePoint) override { sent.push_back({token, num}); }
  void Resolved(uint64_t, int size, bool acked, rt::TimePoint) override {
    (acked ? resolvedAcked : resolvedLost)++;
    EXPECT_GT(size, 0);
  }
  void Suspect() override { suspects++; }
  congestion::ProbeWant WantProbe(rt::TimePoint, rt::Duration, rt::Duration) override {
    congestion::ProbeWant w = want;
    want = {};
    return w;
  }
  std::pair<uint64_t, rt::Duration> PathEpoch() const override { return {epoch, epochRTT}; }

  int maxRecord = 1300;
  std::function<void()> wake;
  congestion::ProbeWant want;
  std::vector<std::pair<uint64_t, bool>> done;
  std::vector<std::pair<uint64_t, uint64_t>> sent;
  int resolvedAcked = 0, resolvedLost = 0, suspects = 0;
  uint64_t epoch = 0;
  rt::Duration epochRTT{0};

 private:
  uint64_t n_;
};

struct udpPair {
  rt::FakeClock clock;
  std::shared_ptr<bufpool::Budget> cb = bufpool::NewBudget(256 << 20), nb = bufpool::NewBudget(256 << 20);
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::shared_ptr<Session> client, node;
  std::vector<StreamPtr> opened;
  sessiontest::LossyPath path{clock, nullptr, nullptr, 11};
  boost::asio::io_context io;

  explicit udpPair(Windows w = {1 << 20, 4 << 20}) {
    auto [c, n] =
        sessiontest::ConfigPair({.Client = w, .Node = w, .ClientBudget = cb, .NodeBudget = nb, .Clock = &clock});
    c.Logger = n.Logger = log;
    client = *Session::NewCore(c);
    n.Handlers.StreamOpened = [this](StreamPtr st) {
      st->Establish();
      opened.push_back(st);
    };
    node = *Session::NewCore(n);
    path.ends[0] = client.get();
    path.ends[1] = node.get();
    path.delay = 10ms;
  }
  ~udpPair() {
    client->Close(wire::CodeNoError, "bye");
    for (int i = 0; i < 100; i++) path.Step();
    client->release();
    node->release();
  }

  void attach(CarrierPtr c, CarrierPtr n) {
    uint64_t number = c->Number();
    ASSERT_TRUE(client->Attach(std::move(c)));
    ASSERT_TRUE(node->Attach(std::move(n)));
    path.numbers.push_back(number);
  }
  void attach(uint64_t number, int maxRecord = 1300) {
    attach(std::make_shared<sessiontest::FakeCarrier>(number, maxRecord, true),
           std::make_shared<sessiontest::FakeCarrier>(number, maxRecord, true));
  }

  // Steps the path and the keepers' ticks, moving the clock on whenever
  // nothing moved.
  void advance(rt::Duration d) {
    rt::TimePoint until = clock.Now() + d;
    while (clock.Now() < until) {
      if (!path.Step()) tickTo(clock.Now() + 1ms);
    }
  }
  void tickTo(rt::TimePoint t) {
    rt::TimePoint before = clock.Now();
    clock.Advance(t - before);
    if ((t - born) / tickEvery != (before - born) / tickEvery) {
      client->tick(t);
      node->tick(t);
    }
  }

  template <class T>
  T run(boost::asio::awaitable<T> a, rt::Duration limit = 600s) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    rt::TimePoint until = clock.Now() + limit;
    while (clock.Now() < until) {
      io.restart();
      io.poll();
      if (f.wait_for(0s) == std::future_status::ready) return f.get();
      if (!path.Step()) tickTo(clock.Now() + 1ms);
    }
    throw std::runtime_error("stream operation did not finish");
  }

  // Writes up and closes, and reads it all at the other end.
  std::vector<uint8_t> transfer(StreamPtr from, std::function<StreamPtr()> to, std::vector<uint8_t> up) {
    auto io = [](StreamPtr w, std::vector<uint8_t> d) -> boost::asio::awaitable<bool> {
      if (!co_await w->Write(d)) co_return false;
      co_return bool(w->CloseWrite());
    };
    auto write = boost::asio::co_spawn(this->io, io(from, std::move(up)), boost::asio::use_future);
    auto readAll = [this, to]() -> boost::asio::awaitable<std::vector<uint8_t>> {
      StreamPtr st;
      while (!(st = to())) co_await clock.Sleep(1ms);
      std::vector<uint8_t> all, b(9000);
      for (;;) {
        auto n = co_await st->Read(b);
        if (!n) co_return all;
        all.insert(all.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
      }
    };
    auto got = run(readAll());
    // A writer whose stream failed hears it only over the path.
    rt::TimePoint until = clock.Now() + 10s;
    while (write.wait_for(0s) != std::future_status::ready && clock.Now() < until) {
      this->io.restart();
      this->io.poll();
      if (!path.Step()) tickTo(clock.Now() + 1ms);
    }
    EXPECT_TRUE(write.wait_for(0s) == std::future_status::ready && write.get());
    return got;
  }

  congestion::udpCore& core(Session& s, uint64_t n) { return LaneOf(s, n)->udp->core; }

  rt::TimePoint born = clock.Now();
};

TEST(UDPLane, StreamsBothWaysOverALossyReorderingDuplicatingPath) {
  udpPair p;
  p.attach(1);
  p.path.drop = 0.05;
  p.path.dup = 0.02;
  p.path.jitter = 8ms;
  auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  auto up = pattern(1, 1 << 20);
  auto got = p.transfer(st, [&] { return p.opened.empty() ? nullptr : p.opened[0]; }, up);
  EXPECT_TRUE(got == up) << got.size();
  auto down = pattern(2, 300000);
  auto back = p.transfer(p.opened[0], [&] { return st; }, down);
  EXPECT_TRUE(back == down) << back.size();
  p.advance(2s);

  auto& c = p.core(*p.client, 1);
  auto& n = p.core(*p.node, 1);
  EXPECT_GT(c.count.Lost, 0u);
  EXPECT_GT(c.count.AckRangesRecv, 0u);
  EXPECT_GT(n.count.AckRangesSent, 0u);
  EXPECT_GT(n.count.Duplicates, 0u);
  EXPECT_GT(c.count.PacingRate, 0u);
  // Everything was acknowledged and recycled in the end.
  for (Session* s : {p.client.get(), p.node.get()}) {
    lanePtr cs = LaneOf(*s, 1);
    EXPECT_EQ(cs->inFlight, 0);
    EXPECT_EQ(cs->outstanding.size(), cs->udp->core.outstandingCount());
    EXPECT_GT(cs->srtt, 10ms);
    EXPECT_GT(cs->delivered, 0u);
  }
  auto info = p.client->CarrierInfo();
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].UDP.Lost, c.count.Lost);
  EXPECT_EQ(info[0].SRTT, LaneOf(*p.client, 1)->srtt);
}

// One stream over four carriers whose records are lost and slightly
// reordered: the node holds a gap wherever a record is missing while later
// ones came, and a large flight holds more than the node takes. A path
// that only loses and reorders must never leave it that many, or the
// stream would be reset and its data lost.
TEST(UDPLane, AStreamOverFourLossyCarriersArrivesWhole) {
  udpPair p({16 << 20, 64 << 20});
  for (uint64_t n = 1; n <= 4; n++) p.attach(n);
  p.path.drop = 0.02;
  p.path.jitter = 2ms;
  auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  auto up = pattern(7, 16 << 20);
  auto got = p.transfer(st, [&] { return p.opened.empty() ? nullptr : p.opened[0]; }, up);
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
  EXPECT_GT(p.path.dropped, 0u);
}

TEST(UDPLane, ASilentPathIsProbedAndTheContentComesThroughAfterwards) {
  udpPair p;
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  p.advance(1s);
  ASSERT_EQ(p.opened.size(), 1u);
  p.path.lose = true;
  auto up = pattern(3, 50000);
  auto w = [](StreamPtr s, std::vector<uint8_t> d) -> boost::asio::awaitable<Result<size_t>> {
    co_return co_await s->Write(d);
  };
  auto f = boost::asio::co_spawn(p.io, w(st, up), boost::asio::use_future);
  for (int i = 0; i < 3000; i++) {
    p.io.restart();
    p.io.poll();
    p.advance(1ms);
  }
  auto& c = p.core(*p.client, 1);
  EXPECT_GE(c.count.PTOs, 2u);
  EXPECT_GT(c.ptoCount, 0u);
  p.path.lose = false;
  ASSERT_TRUE(p.run([](StreamPtr s) -> boost::asio::awaitable<bool> { co_return bool(s->CloseWrite()); }(st)));
  auto readAll = [](StreamPtr s) -> boost::asio::awaitable<std::vector<uint8_t>> {
    std::vector<uint8_t> all, b(9000);
    for (;;) {
      auto n = co_await s->Read(b);
      if (!n) co_return all;
      all.insert(all.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(*n));
    }
  };
  EXPECT_TRUE(p.run(readAll(p.opened[0])) == up);
  EXPECT_TRUE(f.get());
  EXPECT_EQ(c.ptoCount, 0u);
}

// Once both sides drained a datagram carrier, the client retires its end
// and the node drops its own after a few quiet round trips: a drained
// carrier carries nothing that could stall, so it would never die either.
// Copies of a record the client sent on it, replayed by someone on the
// path, are no sign of life.
TEST(UDPLane, ADrainedCarrierLeavesTheNodeOnceQuiet) {
  for (bool replayed : {false, true}) {
    SCOPED_TRACE(replayed ? "old records replayed" : "quiet");
    udpPair p;
    p.attach(1);
    p.attach(2);
    auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
    auto up = pattern(5, 200000);
    auto got = p.transfer(st, [&] { return p.opened.empty() ? nullptr : p.opened[0]; }, up);
    EXPECT_TRUE(got == up);
    ASSERT_TRUE(p.client->Drain(LaneOf(*p.client, 2)->c));
    std::optional<sessiontest::LossyPath::InFlight> copy;
    rt::TimePoint from = p.clock.Now();
    while ((LaneOf(*p.node, 2) || LaneOf(*p.client, 2)) && p.clock.Now() - from < 10s) {
      for (const auto& r : p.path.line)
        if (!copy && replayed && r.to == 1 && r.n == 2) copy = r;
      p.advance(10ms);
      if (copy) p.path.Deliver(1, 2, copy->num, copy->pt);
    }
    EXPECT_EQ(replayed, copy.has_value());
    EXPECT_EQ(LaneOf(*p.client, 2), nullptr);
    EXPECT_EQ(LaneOf(*p.node, 2), nullptr);
    EXPECT_LT(p.clock.Now() - from, 2s);
    EXPECT_EQ(p.node->Stats().Deaths, 0u);
    EXPECT_EQ(p.node->Carriers(), 1);
  }
}

TEST(UDPLane, RefusedSendsAndBadAcknowledgements) {
  udpPair p;
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  // The OPEN's record is refused by the carrier: it counts as lost and
  // goes out again, and the carrier stays.
  built r = p.path.Build(0, 1);
  ASSERT_GT(r.n, 0u);
  p.client->sendRefused(LaneOf(*p.client, 1).get(), r.num);
  auto& c = p.core(*p.client, 1);
  EXPECT_EQ(c.count.SendFailed, 1u);
  EXPECT_EQ(c.count.Lost, 1u);
  p.advance(500ms);
  ASSERT_EQ(p.opened.size(), 1u);
  EXPECT_EQ(p.client->Carriers(), 1);

  // An acknowledgement of a record never sent breaks the carrier, not the
  // session.
  std::vector<uint8_t> rec(64);
  wire::Buf b(rec, 0);
  wire::AckRange ranges[] = {{1000, 1000}};
  ASSERT_TRUE(wire::AppendAckRanges(b, 0, ranges, 64));
  rec.resize(b.Len());
  p.path.Deliver(0, 1, 1 << 20, rec);
  EXPECT_EQ(p.client->Carriers(), 0);
  EXPECT_FALSE(p.client->Err());
  (void)st;
}

TEST(UDPLane, ProbesOfTheCarrierAndItsPathResets) {
  udpPair p;
  auto pc = std::make_shared<probingCarrier>(1);
  pc->epochRTT = 40ms;
  p.attach(pc, std::make_shared<sessiontest::FakeCarrier>(1, 1300, true));
  ASSERT_TRUE(pc->wake);
  auto st = *p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  p.advance(500ms);
  ASSERT_EQ(p.opened.size(), 1u);

  // A probe of the size asked for, above the carrier's record limit: a
  // PING, padding up to the size exactly.
  pc->want = {1400, 77, 0s, true};
  built r = p.path.Build(0, 1);
  ASSERT_EQ(r.n, 1402u);
  ASSERT_EQ(pc->sent.size(), 1u);
  EXPECT_EQ(pc->sent[0], (std::pair<uint64_t, uint64_t>(77, r.num)));
  std::vector<uint8_t> pt(p.path.buf.data() + 2, p.path.buf.data() + r.n);
  EXPECT_EQ(pt[0], wire::FramePing);
  p.path.Deliver(1, 1, r.num, pt);
  p.advance(200ms);
  ASSERT_EQ(pc->done.size(), 1u);
  EXPECT_EQ(pc->done[0], (std::pair<uint64_t, bool>(77, true)));
  // Ordinary records' fates reach the prober; probes do not count in flight.
  EXPECT_GT(pc->resolvedAcked, 0);
  EXPECT_EQ(LaneOf(*p.client, 1)->inFlight, 0);

  // Out of range sizes are no probes.
  for (int size : {0, 16385}) {
    pc->want = {size, 5, 0s, true};
    p.advance(50ms);
  }
  EXPECT_EQ(pc->sent.size(), 1u);

  // A new path starts the estimates afresh from its RTT, logged once.
  pc->epoch = 1;
  p.path.Build(0, 1);
  lanePtr cs = LaneOf(*p.client, 1);
  EXPECT_EQ(cs->srtt, 40ms);
  EXPECT_EQ(cs->rttvar, 20ms);
  EXPECT_EQ(cs->minRTT, 0s);
  p.path.Build(0, 1);
  int resets = 0;
  for (auto& rec : p.log->Records()) resets += rec.msg == "carrier path reset";
  EXPECT_EQ(resets, 1);
  (void)st;
}

}  // namespace udplanetest
}  // namespace vrx::session
