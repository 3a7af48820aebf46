#include "engine/internal/tcpip/netstack.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <future>
#include <thread>

namespace vrx::tcpip {
namespace {

using namespace std::chrono_literals;

// One loop driven from the test thread, the stack on it, and a peer that
// writes segments by hand.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.remote.b = {10, 0, 0, 2};
    t_.local.b = {192, 0, 2, 1};
    t_.remotePort = 40000;
    t_.localPort = 80;
    NetStack::Options o;
    o.clock = &clock_;
    o.write = [this](std::span<const uint8_t> p) {
      auto s = ParseSegment(p);
      ASSERT_TRUE(s);
      sent_.push_back(*s);
      payloads_.emplace_back(s->payload.begin(), s->payload.end());
    };
    o.onRequest = [this](const Tuple& t) { requests_.push_back(t); };
    ns_ = NetStack::New(io_.get_executor(), o);
  }

  void drive() {
    io_.restart();
    io_.poll();
  }

  // A segment from the peer.
  void peer(uint8_t flags, std::span<const uint8_t> data = {}) {
    ns_->Deliver(packet(flags, data));
    drive();
  }

  // The same, built and not delivered.
  std::vector<uint8_t> packet(uint8_t flags, std::span<const uint8_t> data = {}) {
    Segment s;
    s.tuple.local = t_.remote;
    s.tuple.remote = t_.local;
    s.tuple.localPort = t_.remotePort;
    s.tuple.remotePort = t_.localPort;
    s.seq = seq_;
    s.ack = ack_;
    s.flags = flags;
    s.window = 65535;
    s.payload = data;
    if (flags & flagSYN) s.opt.mss = 1460;
    std::vector<uint8_t> pkt(HeaderLen(false, s.opt) + data.size());
    std::span<const uint8_t> parts[1] = {data};
    pkt.resize(BuildSegment(pkt, s, {parts, data.empty() ? 0u : 1u}, 1));
    seq_ += s.Len();
    return pkt;
  }

  // Opens a connection through the whole handshake.
  std::shared_ptr<StackConn> open() {
    peer(flagSYN);
    EXPECT_EQ(requests_.size(), 1u);
    auto f = asio::co_spawn(io_, ns_->Accept(t_), asio::use_future);
    drive();
    EXPECT_EQ(sent_.back().flags, flagSYN | flagACK);
    ack_ = sent_.back().seq + 1;
    peer(flagACK);
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  template <class T>
  T await(asio::awaitable<T> a) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    for (int i = 0; i < 100 && f.wait_for(0s) != std::future_status::ready; i++) drive();
    if (f.wait_for(0s) != std::future_status::ready) {
      ADD_FAILURE() << "the operation did not finish";
      std::abort();  // rather than hang
    }
    return f.get();
  }

  rt::FakeClock clock_;
  asio::io_context io_;
  std::shared_ptr<NetStack> ns_;
  Tuple t_;
  uint32_t seq_ = 5000, ack_ = 0;
  std::vector<Segment> sent_;
  std::vector<std::vector<uint8_t>> payloads_;
  std::vector<Tuple> requests_;
};

const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};

TEST_F(Shell, ReadWriteHalfCloseAndEnd) {
  auto c = open();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LocalAddr().address().to_string(), "192.0.2.1");
  EXPECT_EQ(c->RemoteAddr().port(), 40000);

  peer(flagACK | flagPSH, hello);
  auto v = await(c->ReadView());
  ASSERT_TRUE(v);
  EXPECT_EQ(std::vector<uint8_t>(v->begin(), v->end()), hello);
  c->Discard(2);
  std::array<uint8_t, 16> buf;
  auto n = await(c->Read(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "llo");

  // More than a block of the receive buffer is lent at once, in order, and
  // one Discard takes it all.
  std::vector<uint8_t> bulk(14 * 1400);
  for (size_t i = 0; i < bulk.size(); i++) bulk[i] = uint8_t(i * 7);
  for (size_t off = 0; off < bulk.size(); off += 1400) peer(flagACK | flagPSH, std::span(bulk).subspan(off, 1400));
  std::array<std::span<uint8_t>, 4> views;
  auto lent = await(c->ReadViews(views));
  ASSERT_TRUE(lent);
  ASSERT_GE(*lent, 2u);
  std::vector<uint8_t> got;
  for (size_t i = 0; i < *lent; i++) got.insert(got.end(), views[i].begin(), views[i].end());
  EXPECT_EQ(got, bulk);
  c->Discard(got.size());
  EXPECT_EQ(c->endpoint()->Readable(), 0u);

  const std::span<const uint8_t> parts[2] = {hello, hello};
  ASSERT_TRUE(await(c->WriteParts(parts)));
  EXPECT_EQ(std::string(payloads_.back().begin(), payloads_.back().end()), "hellohello");
  ack_ += 10;
  ASSERT_TRUE(c->CloseWrite());
  drive();
  EXPECT_TRUE(sent_.back().flags & flagFIN);
  ack_ += 1;
  peer(flagACK | flagFIN);
  auto end = await(c->Read(buf));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), netconn::ErrEOF);
  ASSERT_TRUE(c->Close());
  drive();
  EXPECT_EQ(c->endpoint()->state(), State::TimeWait);
}

// The ACK a batch holds is due at once but leaves at the batch's end: no
// timer is set for it, to fire after it left (one per connection, when
// connections come one after another).
TEST_F(Shell, BatchHeldAckSetsNoTimer) {
  auto c = open();
  ASSERT_TRUE(c);
  size_t before = sent_.size();
  ns_->BeginBatch();
  peer(flagACK | flagPSH | flagFIN, hello);
  EXPECT_EQ(sent_.size(), before);
  ns_->EndBatch();
  ASSERT_EQ(sent_.size(), before + 1);
  EXPECT_EQ(sent_.back().flags, flagACK);
  auto due = clock_.NextDue();
  EXPECT_TRUE(!due || *due > clock_.Now()) << "a timer is due now";
}

asio::awaitable<void> acceptOne(std::shared_ptr<NetStack> ns, Tuple t, bool* accepted) {
  *accepted = bool(co_await ns->Accept(t));
}

asio::awaitable<void> echoOnce(std::shared_ptr<StackConn> c) {
  std::array<uint8_t, 16> buf;
  auto n = co_await c->Read(buf);
  if (n) (void)co_await c->Write(std::span(buf).first(*n));
}

// The waiters a batch woke (a handshake's accept, a reader) resume inside
// EndBatch, before the loop runs anything else: a short connection's steps
// take no turn of the loop's queue each.
TEST_F(Shell, ABatchResumesTheWaitersItWokeAtItsEnd) {
  auto c = open();
  ASSERT_TRUE(c);
  asio::co_spawn(io_, echoOnce(c), asio::detached);
  drive();
  auto data = packet(flagACK | flagPSH, hello);

  Tuple first = t_;
  t_.remotePort = 40001;
  seq_ = 9000;
  peer(flagSYN);
  bool accepted = false;
  asio::co_spawn(io_, acceptOne(ns_, t_, &accepted), asio::detached);
  drive();
  ASSERT_EQ(sent_.back().flags, flagSYN | flagACK);
  ack_ = sent_.back().seq + 1;
  auto handshake = packet(flagACK);

  bool acceptedInBatch = false;
  std::string echoed;
  asio::post(io_, [&] {
    ns_->BeginBatch();
    ns_->Deliver(data);
    ns_->Deliver(handshake);
    EXPECT_FALSE(accepted);
    ns_->EndBatch();
    acceptedInBatch = accepted;
    for (size_t i = 0; i < sent_.size(); i++)
      if (sent_[i].tuple.localPort == first.remotePort && !payloads_[i].empty())
        echoed.assign(payloads_[i].begin(), payloads_[i].end());
  });
  drive();
  EXPECT_TRUE(acceptedInBatch);
  EXPECT_EQ(echoed, "hello");
}

TEST_F(Shell, DeadlinesCloseAndLinger) {
  auto c = open();
  ASSERT_TRUE(c);
  std::array<uint8_t, 16> buf;
  // A read blocked past its deadline fails with the deadline error.
  ASSERT_TRUE(c->SetReadDeadline(clock_.Now() + 5s));
  auto f = asio::co_spawn(io_, c->Read(buf), asio::use_future);
  drive();
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  clock_.Advance(5s);
  drive();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), netconn::ErrDeadline);

  // Close from another thread wakes a blocked read; linger 0 resets.
  ASSERT_TRUE(c->SetReadDeadline({}));
  auto g = asio::co_spawn(io_, c->Read(buf), asio::use_future);
  drive();
  ASSERT_TRUE(c->SetLinger(0));
  std::thread([&] { (void)c->Close(); }).join();
  drive();
  ASSERT_EQ(g.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(g.get().error(), netconn::ErrClosed);
  EXPECT_TRUE(sent_.back().flags & flagRST);
}

// The connection's own half-close concerns only a writer waiting for room,
// which fails at once; a reader waiting for the peer is left asleep.
TEST_F(Shell, OwnHalfCloseWakesAWaitingWriterNotAReader) {
  auto c = open();
  ASSERT_TRUE(c);
  int wakes = 0;
  auto notify = c->endpoint()->onEvent;
  c->endpoint()->onEvent = [&wakes, notify] {
    wakes++;
    notify();
  };
  std::array<uint8_t, 16> buf;
  auto r = asio::co_spawn(io_, c->Read(buf), asio::use_future);
  drive();
  ASSERT_TRUE(c->CloseWrite());
  drive();
  EXPECT_TRUE(sent_.back().flags & flagFIN);
  EXPECT_EQ(wakes, 0);
  ASSERT_NE(r.wait_for(0s), std::future_status::ready);
  peer(flagACK | flagPSH, hello);
  ASSERT_EQ(r.wait_for(0s), std::future_status::ready);
  auto n = r.get();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, hello.size());

  // A writer parked on a full send buffer: the peer acknowledges nothing.
  t_.remotePort = 40001;
  seq_ = 9000;
  requests_.clear();
  auto w = open();
  ASSERT_TRUE(w);
  std::vector<uint8_t> big(4 << 20, 'x');
  auto f = asio::co_spawn(io_, w->Write(big), asio::use_future);
  drive();
  ASSERT_NE(f.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(w->CloseWrite());
  drive();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto wr = f.get();
  ASSERT_FALSE(wr);
  EXPECT_EQ(wr.error(), netconn::ErrClosed);
}

// A connection let go on its loop is released there and then: after Close
// the endpoint no longer calls into it, and without Close the peer's reset
// has left, before the loop runs anything else.
TEST_F(Shell, ALetGoConnectionIsReleasedAtOnceOnItsLoop) {
  auto c = open();
  ASSERT_TRUE(c);
  auto ep = c->endpoint();
  ASSERT_TRUE(c->Close());
  drive();
  bool hookGone = false;
  asio::post(io_, [&] {
    c.reset();
    hookGone = !ep->onEvent;
  });
  drive();
  EXPECT_TRUE(hookGone);

  t_.remotePort = 40001;
  seq_ = 9000;
  requests_.clear();
  auto d = open();
  ASSERT_TRUE(d);
  bool reset = false;
  asio::post(io_, [&] {
    d.reset();
    reset = (sent_.back().flags & flagRST) != 0;
  });
  drive();
  EXPECT_TRUE(reset);
}

TEST_F(Shell, PeerResetAndStackCloseFailOperations) {
  auto c = open();
  ASSERT_TRUE(c);
  std::array<uint8_t, 16> buf;
  auto f = asio::co_spawn(io_, c->Read(buf), asio::use_future);
  drive();
  peer(flagRST);
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.get().error(), ErrReset);
  EXPECT_FALSE(await(c->Write(hello)));

  // A handshake in progress fails once the stack closes.
  t_.remotePort = 40001;
  peer(flagSYN);
  auto a = asio::co_spawn(io_, ns_->Accept(t_), asio::use_future);
  drive();
  EXPECT_NE(a.wait_for(0s), std::future_status::ready);
  ns_->Close();
  drive();
  ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(a.get().error(), ErrStackClosed);
}

TEST_F(Shell, AcceptEndsWithItsContext) {
  peer(flagSYN);
  // Ended before: nothing is sent and the request stays pending.
  auto [gone, cancelGone] = rt::WithCancel(rt::Background());
  cancelGone();
  auto r = await(ns_->Accept(gone, t_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), rt::ErrCanceled);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(ns_->stack().Pending(), 1u);

  // Ended while the peer has not answered the SYN-ACK: the handshake is
  // reset and the waiting accept returns.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto f = asio::co_spawn(io_, ns_->Accept(ctx, t_), asio::use_future);
  drive();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_.back().flags, flagSYN | flagACK);
  EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  std::thread([&] { cancel(); }).join();
  drive();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  auto got = f.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), rt::ErrCanceled);
  EXPECT_TRUE(sent_.back().flags & flagRST);
  EXPECT_EQ(ns_->stack().Endpoints(), 0u);
  EXPECT_EQ(ns_->stack().Pending(), 0u);
}

}  // namespace
}  // namespace vrx::tcpip
