// Two session cores joined by fake carriers: streams, flow control, resets,
// refusals, the keeper's tick and the shutdown, all on a fake clock and
// without tasks.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/session/sessiontest/configs.h"
#include "engine/internal/session/sessiontest/fake.h"

namespace vrx::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::FakeCarrier;

std::vector<uint8_t> pattern(uint64_t id, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t k = 0; k < n; k++) v[k] = static_cast<uint8_t>(id * 31 + k * 7 + (k >> 9));
  return v;
}

boost::asio::awaitable<Result<size_t>> writeAll(StreamPtr st, std::vector<uint8_t> d) {
  co_return co_await st->Write(d);
}

// Reads until want bytes or the first error.
boost::asio::awaitable<std::vector<uint8_t>> readUpTo(StreamPtr st, size_t want) {
  std::vector<uint8_t> all, buf(10000);
  while (all.size() < want) {
    auto n = co_await st->Read(buf);
    if (!n) break;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return all;
}

struct pairOpts {
  Windows client{1 << 20, 4 << 20};
  Windows node{256 << 10, 4 << 20};
  uint64_t clientMax = 100, nodeMax = 100;
  rt::Duration grace = 120s;
  int64_t budget = 256 << 20;
};

struct corePair {
  rt::FakeClock clock;
  std::shared_ptr<bufpool::Budget> cb, nb;
  std::shared_ptr<Session> client, node;
  std::vector<StreamPtr> opened;
  std::vector<Error> clientClosed, nodeClosed;
  std::vector<wire::ErrorCode> goaways;
  std::vector<std::array<uint64_t, 5>> statuses;
  NodeStatus nodeStatus{1500, 3, 1, 77, 88};
  sessiontest::Link link;
  boost::asio::io_context io;

  explicit corePair(pairOpts o = {}) {
    cb = bufpool::NewBudget(o.budget);
    nb = bufpool::NewBudget(o.budget);
    auto [c, n] = sessiontest::ConfigPair({.Client = o.client,
                                           .Node = o.node,
                                           .MaxStreams = o.clientMax,
                                           .Grace = o.grace,
                                           .ClientBudget = cb,
                                           .NodeBudget = nb,
                                           .Clock = &clock});
    c.Handlers.Closed = [this](Error e) { clientClosed.push_back(e); };
    c.Handlers.Goaway = [this](wire::ErrorCode code) { goaways.push_back(code); };
    c.Handlers.NodeStatus = [this](uint64_t a, uint64_t b, uint64_t f, uint64_t d, uint64_t s) {
      statuses.push_back({a, b, f, d, s});
    };
    client = *Session::NewCore(c);
    n.MaxStreams = o.nodeMax;
    n.Handlers.StreamOpened = [this](StreamPtr st) { opened.push_back(st); };
    n.Handlers.Closed = [this](Error e) { nodeClosed.push_back(e); };
    n.Status = [this] { return nodeStatus; };
    node = *Session::NewCore(n);
    link.a = client.get();
    link.b = node.get();
  }

  void attach(uint64_t number) {
    ASSERT_TRUE(client->Attach(std::make_shared<FakeCarrier>(number)));
    ASSERT_TRUE(node->Attach(std::make_shared<FakeCarrier>(number)));
    link.numbers.push_back(number);
  }

  // Runs a stream operation, pumping records and moving the clock on
  // while it waits.
  template <class T>
  T run(boost::asio::awaitable<T> a, int limit = 100000) {
    auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
    for (int i = 0; i < limit; i++) {
      io.restart();
      io.poll();
      if (f.wait_for(0s) == std::future_status::ready) return f.get();
      if (!link.Step()) clock.Advance(1ms);
    }
    throw std::runtime_error("stream operation did not finish");
  }

  void pump() {
    for (int i = 0; i < 50; i++) {
      link.Pump();
      clock.Advance(10ms);
    }
  }

  Result<size_t> write(StreamPtr st, std::vector<uint8_t> data) {
    return run(writeAll(st, std::move(data)));
  }

  // Reads to the end of the stream, or the first error.
  std::pair<std::vector<uint8_t>, Error> readAll(StreamPtr st) {
    auto r = [](StreamPtr st) -> boost::asio::awaitable<std::pair<std::vector<uint8_t>, Error>> {
      std::vector<uint8_t> all, buf(7000);
      for (;;) {
        auto n = co_await st->Read(buf);
        if (!n) co_return std::pair{all, errs::Is(n.error(), ErrEOF) ? Error() : n.error()};
        all.insert(all.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      }
    };
    return run(r(st));
  }

  void closeBoth() {
    client->Close(wire::CodeNoError, "bye");
    link.Pump();
    client->release();
    node->release();
  }
};

TEST(SessionCore, StreamCarriesBytesBothWaysWithHalfCloses) {
  corePair p;
  p.attach(1);
  auto st = p.client->OpenStream(*wire::HostAddr("example.com", 443), false, nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->ID(), 0u);
  auto up = pattern(1, 300000);
  EXPECT_EQ(*p.write(*st, up), up.size());
  ASSERT_TRUE((*st)->CloseWrite());
  p.pump();
  ASSERT_EQ(p.opened.size(), 1u);
  StreamPtr ns = p.opened[0];
  EXPECT_EQ(ns->Addr().String(), "example.com:443");
  ns->Establish();
  auto [got, err] = p.readAll(ns);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, up);
  auto down = pattern(2, 200000);
  EXPECT_EQ(*p.write(ns, down), down.size());
  ASSERT_TRUE(ns->CloseWrite());
  auto [back, err2] = p.readAll(*st);
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(back, down);
  EXPECT_TRUE((*st)->Established().IsClosed());
  p.pump();
  EXPECT_EQ(p.client->Streams(), 0);
  EXPECT_EQ(p.node->Streams(), 0);
  // Only the session windows are still held.
  EXPECT_EQ(p.cb->Used(), static_cast<int64_t>(p.client->windowReserved()));
  EXPECT_EQ(p.nb->Used(), static_cast<int64_t>(p.node->windowReserved()));
  p.closeBoth();
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

TEST(SessionCore, OpeningRules) {
  corePair p(pairOpts{.clientMax = 2});
  p.attach(1);
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  EXPECT_EQ(p.node->OpenStream(dst, false, nullptr).error(), ErrRole);
  auto a = p.client->OpenStream(dst, false, nullptr);
  auto b = p.client->OpenStream(dst, true, nullptr);
  EXPECT_EQ((*b)->ID(), 2u);
  EXPECT_EQ(p.client->OpenStream(dst, false, nullptr).error(), ErrStreamLimit);
  // A reset stream lives on until the peer's RESET answers it.
  (*a)->Reset(wire::CodeCancelled);
  EXPECT_EQ(p.client->Streams(), 2);
  EXPECT_EQ(p.client->OpenStream(dst, false, nullptr).error(), ErrStreamLimit);
  p.pump();
  auto c = p.client->OpenStream(dst, false, nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->ID(), 4u);
  p.node->Goaway(wire::CodeShutdown);
  p.pump();
  ASSERT_EQ(p.goaways.size(), 1u);
  EXPECT_EQ(p.goaways[0], wire::CodeShutdown);
  (*c)->Reset(wire::CodeCancelled);
  p.pump();
  EXPECT_EQ(p.client->OpenStream(dst, false, nullptr).error(), ErrGoaway);
  p.closeBoth();
  auto e = p.client->OpenStream(dst, false, nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "session: closed: NO_ERROR: bye");
  EXPECT_TRUE(errs::Is(e.error(), ErrClosed));
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

TEST(SessionCore, NodeRefusesBeyondItsLimit) {
  corePair p(pairOpts{.clientMax = 4, .nodeMax = 1});
  p.attach(1);
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  auto a = *p.client->OpenStream(dst, false, nullptr);
  auto b = *p.client->OpenStream(dst, false, nullptr);
  p.pump();
  EXPECT_EQ(p.opened.size(), 1u);
  auto w = [](StreamPtr st) -> boost::asio::awaitable<Result<void>> { co_return co_await st->WaitEstablished(Context()); };
  auto r = p.run(w(b));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session: stream reset by the peer: LIMIT");
  p.opened[0]->Establish();
  EXPECT_TRUE(p.run(w(a)));
  p.closeBoth();
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

// The application writes without the session lock while a carrier's
// record is built. A FIN (or data) that lands after the OPEN was held for
// want of data must not go out ahead of the OPEN: the node would refuse
// the stream with PROTOCOL. Streams are opened and half-closed on one
// thread while another builds and delivers records, with the hold never
// over (the clock stands still).
TEST(SessionCore, WritesRacingABuildNeverOutrunTheOpen) {
  constexpr int streams = 10000;
  corePair p(pairOpts{.clientMax = streams, .nodeMax = streams});
  p.attach(1);
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  std::vector<StreamPtr> local;
  std::atomic<bool> done{false};
  std::thread app([&] {
    for (int i = 0; i < streams; i++) {
      auto st = p.client->OpenStream(dst, false, nullptr);
      if (!st) break;
      local.push_back(*st);
      // The application takes its time before it writes, so that the
      // write lands at every point of a build.
      for (volatile int k = 0; k < (i * 7919) % 3000; k = k + 1) {
      }
      (void)(*st)->CloseWrite();
    }
    done = true;
  });
  // Records close together are acknowledged a moment after the first.
  while (!done) {
    if (!p.link.Step()) p.clock.Advance(ackSpan);
  }
  app.join();
  p.pump();
  ASSERT_EQ(local.size(), size_t(streams));
  int refused = 0;
  for (auto& st : local) refused += st->Aborted().IsClosed();
  EXPECT_EQ(refused, 0) << "streams reset by the node";
  EXPECT_EQ(p.opened.size(), size_t(streams));
  for (auto& st : p.opened) st->Reset(wire::CodeCancelled);
  p.link.Pump();
  p.closeBoth();
}

TEST(SessionCore, ResetsFromEitherSide) {
  corePair p;
  p.attach(1);
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  auto a = *p.client->OpenStream(dst, false, nullptr);
  auto b = *p.client->OpenStream(dst, false, nullptr);
  ASSERT_TRUE(p.write(a, pattern(1, 50000)));
  ASSERT_TRUE(p.write(b, pattern(2, 50000)));
  p.pump();
  ASSERT_EQ(p.opened.size(), 2u);
  a->Reset(wire::CodeCancelled);
  p.opened[1]->Reset(wire::CodeDialRefused);
  p.pump();
  auto [d1, e1] = p.readAll(p.opened[0]);
  EXPECT_EQ(e1.Message(), "session: stream reset by the peer: CANCELLED");
  auto [d2, e2] = p.readAll(b);
  EXPECT_EQ(e2.Message(), "session: stream reset by the peer: DIAL_REFUSED");
  EXPECT_EQ(p.write(b, pattern(3, 10)).error().Message(), "session: stream reset by the peer: DIAL_REFUSED");
  EXPECT_TRUE(a->Aborted().IsClosed());
  EXPECT_EQ(p.client->Streams(), 0);
  EXPECT_EQ(p.node->Streams(), 0);
  EXPECT_EQ(p.cb->Used(), static_cast<int64_t>(p.client->windowReserved()));
  EXPECT_EQ(p.nb->Used(), static_cast<int64_t>(p.node->windowReserved()));
  p.closeBoth();
}

// Room reserved at a stream's end, as the relay reads into it, is filled
// without the lock and committed in part; with a budget of one chunk each
// reservation gets that chunk at most and waits for the acknowledgements
// that free it. A reset, or the session's close, while room is out fails
// the commit, which then gives the room's chunks back to the budget.
TEST(SessionCore, ReservedRoomIsSentAndOutlivesResetAndClose) {
  corePair p;
  p.attach(1);
  auto dst = *wire::HostAddr("10.0.0.1", 80);
  auto st = *p.client->OpenStream(dst, false, nullptr);
  std::array<std::span<uint8_t>, 5> parts;
  auto up = pattern(4, 100000);
  const int64_t limit = p.cb->Limit();
  p.cb->SetLimit(p.cb->Used() + static_cast<int64_t>(chunkSize));
  size_t at = 0;
  while (at < up.size()) {
    auto k = p.run(st->Reserve(parts, up.size() - at));
    ASSERT_TRUE(k);
    ASSERT_EQ(*k, 1u);
    size_t n = std::min(parts[0].size(), size_t{9000});
    std::copy_n(up.begin() + static_cast<ptrdiff_t>(at), n, parts[0].data());
    ASSERT_TRUE(st->Commit(n));
    at += n;
  }
  ASSERT_TRUE(st->CloseWrite());
  p.pump();
  ASSERT_EQ(p.opened.size(), 1u);
  p.opened[0]->Establish();
  auto [got, err] = p.readAll(p.opened[0]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got, up);
  p.cb->SetLimit(limit);

  const int64_t before = p.cb->Used();
  auto reset = *p.client->OpenStream(dst, false, nullptr);
  auto closed = *p.client->OpenStream(dst, false, nullptr);
  for (const auto& s : {reset, closed}) ASSERT_EQ(p.run(s->Reserve(parts, 40000)).value(), 3u);
  reset->Reset(wire::CodeCancelled);
  p.pump();
  EXPECT_EQ(reset->Commit(40000).error().Message(), "session: stream reset by the peer: CANCELLED");
  EXPECT_EQ(p.cb->Used(), before + static_cast<int64_t>(3 * chunkSize));
  p.closeBoth();
  std::fill_n(parts[0].data(), parts[0].size(), uint8_t{1});
  EXPECT_TRUE(errs::Is(closed->Commit(40000).error(), ErrClosed));
  EXPECT_EQ(p.cb->Used(), 0);
}

// A record built for a carrier that seals from the send buffers borrows its
// stream data from the send buffer. A reset of the stream while the bytes
// are out keeps them from the pool (another stream's writes there would
// change them under the seal) and from the budget until they come back.
TEST(SessionCore, LentStreamDataOutlivesAResetUntilGivenBack) {
  corePair p;
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
  const auto up = pattern(1, 20000);
  ASSERT_EQ(p.write(st, up).value(), up.size());
  lanePtr lane = sessiontest::LaneOf(*p.client, 1);
  bufpool::Buffer rec = bufpool::GetRecord();
  rec.SetLen(rec.capacity());
  recordData d;
  built r = p.client->nextRecord(lane.get(), rec.Whole(), &d);
  ASSERT_GT(r.n, 0u);
  ASSERT_EQ(d.loans.size(), 1u);
  ASSERT_FALSE(d.pieces.empty());
  std::vector<uint8_t> lent;
  for (const record::Piece& pc : d.pieces) {
    EXPECT_GE(pc.At, 2u);
    EXPECT_LE(pc.At + pc.N, r.n);
    lent.insert(lent.end(), pc.Src, pc.Src + pc.N);
  }
  ASSERT_LE(lent.size(), up.size());
  EXPECT_TRUE(std::equal(lent.begin(), lent.end(), up.begin()));

  st->Reset(wire::CodeCancelled);
  const int64_t used = p.cb->Used();
  std::vector<bufpool::Buffer> churn;
  for (int i = 0; i < 4; i++) {
    churn.push_back(bufpool::Get(chunkSize));
    std::fill(churn.back().begin(), churn.back().end(), uint8_t{0xEE});
  }
  for (auto& c : churn) bufpool::Put(std::move(c));
  std::vector<uint8_t> sealed;
  for (const record::Piece& pc : d.pieces) sealed.insert(sealed.end(), pc.Src, pc.Src + pc.N);
  EXPECT_EQ(sealed, lent);
  p.client->returnLoans(d);
  EXPECT_TRUE(d.pieces.empty());
  EXPECT_EQ(p.cb->Used(), used - static_cast<int64_t>(2 * chunkSize)) << "the stream's two chunks, once given back";
  bufpool::PutRecord(std::move(rec));
  p.closeBoth();
}

TEST(SessionCore, FlowControlHoldsTheWriter) {
  corePair p(pairOpts{.node = {64 << 10, 1 << 20}});
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
  int64_t start = p.nb->Used();
  // The writer may run ahead of the window by the send buffer only.
  auto data = pattern(9, 1 << 20);
  auto f = boost::asio::co_spawn(p.io, writeAll(st, data), boost::asio::use_future);
  for (int i = 0; i < 200; i++) {
    p.io.restart();
    p.io.poll();
    p.link.Pump();
    p.clock.Advance(5ms);
  }
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  // What the node holds unread stays within the stream window.
  EXPECT_LE(p.nb->Used() - start, int64_t{64 << 10});
  ASSERT_EQ(p.opened.size(), 1u);
  auto got = p.run(readUpTo(p.opened[0], data.size()));
  EXPECT_EQ(got, data);
  EXPECT_EQ(f.get().value(), data.size());
  p.closeBoth();
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

// A stream whose backlog lasted long enough to make it bulk may have a
// send-ahead unsent for every carrier it is striped over (not the return
// carrier, while others are there); an interactive one only its own.
// Nothing leaves until the link is pumped, and then every byte arrives.
TEST(SessionCore, SendAheadGrowsWithTheCarriersABulkStreamStripesOver) {
  struct tc {
    const char* name;
    bool bulk;
    uint64_t carriers;
    bool takesTwo;
  };
  const tc cases[] = {
      {"interactive over three carriers", false, 3, false},
      {"bulk over one carrier", true, 1, false},
      {"bulk over three carriers", true, 3, true},
  };
  for (const tc& c : cases) {
    corePair p;
    for (uint64_t n = 1; n <= c.carriers; n++) p.attach(n);
    auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
    auto data = pattern(7, 2 * sendAhead);
    auto f = boost::asio::co_spawn(p.io, writeAll(st, data), boost::asio::use_future);
    p.io.restart();
    p.io.poll();
    EXPECT_NE(f.wait_for(0s), std::future_status::ready) << c.name;
    // The backlog makes it bulk; an interactive stream's is cut short.
    p.client->tick(p.clock.Now());
    p.clock.Advance(c.bulk ? 2001ms : 20ms);
    p.client->tick(p.clock.Now());
    p.io.restart();
    p.io.poll();
    EXPECT_EQ(f.wait_for(0s) == std::future_status::ready, c.takesTwo) << c.name;
    p.link.Pump();
    ASSERT_EQ(p.opened.size(), 1u) << c.name;
    EXPECT_EQ(p.run(readUpTo(p.opened[0], data.size())), data) << c.name;
    EXPECT_EQ(f.get().value(), data.size()) << c.name;
    p.closeBoth();
  }
}

// While the node keeps up, both of its receive windows grow; once it stops
// reading, the writer waits and the client holds no more than the node's
// announced room and its own send-ahead; every byte of budget comes back.
TEST(SessionCore, WindowsGrowWhileReadAndHoldTheWriterWhenNot) {
  constexpr uint64_t streamWindow = 64 << 10, sessionWindow = 1 << 20;
  corePair p(pairOpts{.node = {streamWindow, sessionWindow}});
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
  auto first = pattern(4, 8 << 20);
  auto f = boost::asio::co_spawn(p.io, writeAll(st, first), boost::asio::use_future);
  for (int i = 0; i < 100 && p.opened.empty(); i++) {
    p.io.restart();
    p.io.poll();
    p.link.Pump();
    p.clock.Advance(1ms);
  }
  ASSERT_EQ(p.opened.size(), 1u);
  StreamPtr ns = p.opened[0];
  // A path of 20 ms each way and up to 16 records a millisecond: the
  // windows must grow well beyond their start to fill it.
  p.link.clock = &p.clock;
  p.link.delay = 20ms;
  auto got = boost::asio::co_spawn(p.io, readUpTo(ns, first.size()), boost::asio::use_future);
  for (int i = 0; i < 100000 && got.wait_for(0s) != std::future_status::ready; i++) {
    p.io.restart();
    p.io.poll();
    for (int k = 0; k < 16 && p.link.Step(); k++) {
    }
    p.clock.Advance(1ms);
  }
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), first);
  EXPECT_EQ(f.get().value(), first.size());
  auto [grown, limit] = ns->receiveWindow();
  EXPECT_GT(grown, streamWindow);
  EXPECT_LE(grown, maxStreamWindow);
  EXPECT_GT(p.node->windowReserved(), sessionWindow);

  // The node stops reading.
  auto second = pattern(5, 16 << 20);
  f = boost::asio::co_spawn(p.io, writeAll(st, second), boost::asio::use_future);
  for (int i = 0; i < 300; i++) {
    p.io.restart();
    p.io.poll();
    p.link.Pump();
    p.clock.Advance(5ms);
  }
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  limit = ns->receiveWindow().second;
  ASSERT_GE(limit, first.size());
  int64_t room = static_cast<int64_t>(limit - first.size());
  EXPECT_LT(room, static_cast<int64_t>(second.size()));
  EXPECT_LE(p.cb->Used() - static_cast<int64_t>(p.client->windowReserved()),
            room + static_cast<int64_t>(sendAhead + 2 * chunkSize));
  EXPECT_EQ(p.nb->Used(), static_cast<int64_t>(p.node->windowReserved()));

  EXPECT_EQ(p.run(readUpTo(ns, second.size())), second);
  EXPECT_EQ(f.get().value(), second.size());
  // What is still on the way arrives before the CLOSE goes out.
  p.link.delay = 0ms;
  p.clock.Advance(50ms);
  p.link.Pump();
  p.closeBoth();
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

// A second counts as busy when streams waited for the carriers on at least
// half of its ticks; the rates appear once five of the last ten finished
// seconds were busy, and fade when the session goes idle.
TEST(SessionCore, BusyRatesNeedFiveBusySeconds) {
  corePair p;
  p.attach(1);
  auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
  bool stop = false;
  auto writer = [](StreamPtr st, bool* stop) -> boost::asio::awaitable<void> {
    std::vector<uint8_t> buf(64 << 10, 7);
    while (!*stop) {
      if (!co_await st->Write(buf)) co_return;
    }
  };
  auto reader = [](StreamPtr st) -> boost::asio::awaitable<void> {
    std::vector<uint8_t> buf(64 << 10);
    while (co_await st->Read(buf)) {
    }
  };
  boost::asio::co_spawn(p.io, writer(st, &stop), boost::asio::detached);
  bool reading = false;
  // Ticks every 100 ms for the given time; the writer refills the stream
  // before each tick, so it waits for the carrier while it writes.
  auto run = [&](rt::Duration d) {
    for (rt::Duration t{0}; t < d; t += 10ms) {
      p.io.restart();
      p.io.poll();
      if (!reading && !p.opened.empty()) {
        reading = true;
        boost::asio::co_spawn(p.io, reader(p.opened[0]), boost::asio::detached);
      }
      p.clock.Advance(10ms);
      if ((p.clock.Now().time_since_epoch() / 10ms) % 10 == 0) p.client->tick(p.clock.Now());
      p.link.Pump();
    }
  };
  // Four finished seconds are not enough, five are.
  run(4500ms);
  EXPECT_EQ(p.client->BusyRates(), (std::pair<uint64_t, uint64_t>{0, 0}));
  run(1s);
  auto [dgram, stream] = p.client->BusyRates();
  EXPECT_EQ(dgram, 0u);
  EXPECT_GT(stream, 0u);
  EXPECT_LE(stream, p.client->CarrierInfo()[0].Delivered);
  stop = true;
  run(12s);
  EXPECT_EQ(p.client->BusyRates(), (std::pair<uint64_t, uint64_t>{0, 0}));
  p.closeBoth();
  p.io.restart();
  p.io.poll();
}

TEST(SessionCore, NodeStatusOnTheFirstTickWithItsOwnRates) {
  corePair p;
  p.attach(1);
  p.clock.Advance(100ms);
  p.node->tick(p.clock.Now());
  p.link.Pump();
  ASSERT_EQ(p.statuses.size(), 1u);
  EXPECT_EQ(p.statuses[0], (std::array<uint64_t, 5>{1000, 3, 1, 0, 0}));
  p.clock.Advance(3900ms);
  p.node->tick(p.clock.Now());
  p.link.Pump();
  EXPECT_EQ(p.statuses.size(), 1u);
  p.clock.Advance(1100ms);
  p.node->tick(p.clock.Now());
  p.link.Pump();
  EXPECT_EQ(p.statuses.size(), 2u);
  p.closeBoth();
}

TEST(SessionCore, CloseReachesThePeerAndEndsOnce) {
  corePair p;
  p.attach(1);
  p.attach(2);
  auto st = *p.client->OpenStream(*wire::HostAddr("10.0.0.1", 80), false, nullptr);
  ASSERT_TRUE(p.write(st, pattern(1, 1000)));
  p.pump();
  p.node->Close(wire::CodeShutdown, "maintenance");
  p.node->Close(wire::CodeInternal, "second");
  p.link.Pump();
  ASSERT_TRUE(p.client->Err());
  EXPECT_EQ(p.client->Err().Message(), "session: closed by the peer: SHUTDOWN: maintenance");
  EXPECT_EQ(p.node->Err().Message(), "session: closed: SHUTDOWN: maintenance");
  EXPECT_EQ(p.write(st, pattern(1, 10)).error().Message(), "session: closed by the peer: SHUTDOWN: maintenance");
  p.client->release();
  p.node->release();
  p.node->release();
  EXPECT_TRUE(p.node->Done().IsClosed());
  ASSERT_EQ(p.nodeClosed.size(), 1u);
  ASSERT_EQ(p.clientClosed.size(), 1u);
  EXPECT_EQ(p.cb->Used(), 0);
  EXPECT_EQ(p.nb->Used(), 0);
}

TEST(SessionCore, ProtocolViolationsCloseTheSession) {
  struct tc {
    const char* name;
    std::vector<uint8_t> record;
    const char* want;
  };
  std::vector<tc> cases = {
      {"unknown frame", {0x40}, "session: closed: PROTOCOL: unparseable record"},
      {"ACK_RANGES on a stream carrier", {19, 0, 0, 0, 0}, "session: closed: PROTOCOL: ACK_RANGES on a stream carrier"},
      {"ping then garbage", {1, 0xff}, "session: closed: PROTOCOL: unparseable record"},
  };
  for (auto& c : cases) {
    corePair p;
    p.attach(1);
    auto cs = sessiontest::LaneOf(*p.node, 1);
    p.node->handleRecord(cs.get(), 0, c.record);
    EXPECT_EQ(p.node->Err().Message(), c.want) << c.name;
    p.link.Pump();
    EXPECT_TRUE(errs::As<CloseError>(p.client->Err()) && errs::As<CloseError>(p.client->Err())->Remote) << c.name;
    p.client->release();
    p.node->release();
    EXPECT_EQ(p.nb->Used(), 0) << c.name;
  }
}

TEST(SessionCore, CarrierLimitsAndNumbers) {
  corePair p;
  for (uint64_t n = 1; n <= MaxCarriers; n++) ASSERT_TRUE(p.client->Attach(std::make_shared<FakeCarrier>(n)));
  EXPECT_EQ(p.client->Attach(std::make_shared<FakeCarrier>(99)).error(), ErrCarriers);
  EXPECT_EQ(p.client->Attach(std::make_shared<FakeCarrier>(3)).error(), ErrCarrierNumber);
  for (uint64_t n = 1; n <= MaxCarriers; n++) ASSERT_TRUE(p.node->Attach(std::make_shared<FakeCarrier>(n)));
  auto evict = sessiontest::LaneOf(*p.node, 1);
  auto fresh = std::make_shared<FakeCarrier>(99);
  ASSERT_TRUE(p.node->Attach(fresh));
  EXPECT_EQ(p.node->Carriers(), MaxCarriers);
  EXPECT_TRUE(static_cast<FakeCarrier*>(evict->c.get())->closed);
  p.client->Close(wire::CodeNoError, "");
  EXPECT_EQ(p.client->Attach(std::make_shared<FakeCarrier>(100)).error(), ErrClosed);
  p.node->Close(wire::CodeNoError, "");
  p.client->release();
  p.node->release();
}

TEST(SessionCore, GraceWithoutCarriersEndsTheSession) {
  corePair p(pairOpts{.grace = 0s});
  p.clock.Advance(100ms);
  // Without tasks nothing starts the expiry; the tick only notes it is due.
  p.client->tick(p.clock.Now());
  EXPECT_FALSE(p.client->Err());
  p.client->Close(wire::CodeNoError, "");
  p.node->Close(wire::CodeNoError, "");
  p.client->release();
  p.node->release();
}

}  // namespace
}  // namespace vrx::session
