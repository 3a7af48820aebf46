#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "engine/internal/outbound/port.h"
#include "engine/internal/outbound/recv.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;
using udp = ip::udp;

using rt::testing::A;

class Port : public ::testing::Test {
 protected:
  Port() : loops(1, 1) {}
  std::shared_ptr<PortConn> listen(const char* addr) {
    auto c = ListenUDPPort(loops.Next(), udp::endpoint(A(addr), 0));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  Result<PortConn::Packet> read(const std::shared_ptr<PortConn>& c, size_t size = bufpool::PacketSize) {
    return rt::testing::RunOn(loops.Next(), c->ReadPacket([size] { return bufpool::Get(size); },
                                                          [](bufpool::Buffer b) { bufpool::Put(std::move(b)); }));
  }
  // A plain client socket on a loopback address of the test's choosing.
  std::shared_ptr<UDPConn> client(const char* addr) {
    auto c = ListenUDP(loops.Next(), udp::endpoint(A(addr), 0));
    EXPECT_TRUE(c);
    return *c;
  }
  // Reads until n datagrams came, in batches of batch's size, handing each
  // to check with its index before it goes back to the pool; calls gets
  // how many each read took. A packet past the ones a read filled keeps the
  // buffer it held for the next read.
  template <class F>
  void readAll(const std::shared_ptr<PortConn>& port, std::span<PortConn::Packet> batch, size_t n, F check,
               std::vector<size_t>* calls = nullptr) {
    auto get = [] { return bufpool::GetPacket(); };
    auto put = [](bufpool::Buffer b) { bufpool::PutPacket(std::move(b)); };
    for (size_t seen = 0; seen < n;) {
      std::vector<bool> had(batch.size());
      for (size_t j = 0; j < batch.size(); j++) had[j] = batch[j].Buf.capacity() > 0;
      auto k = rt::testing::RunOn(loops.Next(), port->ReadPackets(get, put, batch));
      ASSERT_TRUE(k) << k.error().Message();
      ASSERT_GT(*k, 0u);
      if (calls) calls->push_back(*k);
      for (size_t j = 0; j < *k; j++, seen++) {
        SCOPED_TRACE(seen);
        ASSERT_LT(seen, n);
        check(seen, batch[j]);
        bufpool::PutPacket(std::move(batch[j].Buf));
      }
      for (size_t j = *k; j < batch.size(); j++) {
        if (had[j]) EXPECT_GT(batch[j].Buf.capacity(), 0u) << j;
      }
    }
    for (auto& p : batch) {
      if (p.Buf.capacity() > 0) bufpool::PutPacket(std::move(p.Buf));
    }
  }
  rt::Loops loops;
};

TEST_F(Port, ArrivalAddressAndRepliesFromIt) {
  // 127.0.0.2 is a loopback address of its own: a port bound to all
  // addresses must tell it from 127.0.0.1 and answer from it.
  struct Case {
    const char* bind;
    const char* dst;
    Family fam;
    bool wildcard;
  } cases[] = {
      {"::", "127.0.0.2", familyDual, true},
      {"0.0.0.0", "127.0.0.2", family4, true},
      {"127.0.0.2", "127.0.0.2", family4, false},
      {"::1", "::1", family6, false},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.bind);
    auto port = listen(c.bind);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->family(), c.fam);
    EXPECT_EQ(port->wildcard(), c.wildcard);
    auto cl = client(A(c.dst).is_v4() ? "127.0.0.1" : "::1");
    uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_TRUE(cl->WritePacket(hello, udp::endpoint(A(c.dst), port->LocalAddr().port())));
    auto p = read(port);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->N, 5u);
    EXPECT_EQ(p->From, cl->LocalAddr());
    ASSERT_TRUE(p->Local);
    EXPECT_EQ(*p->Local, A(c.dst));
    bufpool::Put(std::move(p->Buf));

    auto w = port->NewWriter();
    ASSERT_TRUE(w->WriteTo(hello, p->From, p->Local));
    auto back = rt::testing::RunOn(loops.Next(), cl->ReadPacket([] { return bufpool::Get(2048); },
                                                                [](bufpool::Buffer b) { bufpool::Put(std::move(b)); }));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->From.address(), A(c.dst));
    bufpool::Put(std::move(back->Buf));
    (void)cl->Close();
    (void)port->Close();
  }
}

TEST_F(Port, FamilyChecks) {
  auto dual = listen("::");
  auto w = dual->NewWriter();
  uint8_t b[1] = {1};
  auto to4 = udp::endpoint(A("127.0.0.1"), 9);
  auto r = w->WriteTo(b, to4, A("::1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrFamily));
  auto four = listen("0.0.0.0");
  r = four->NewWriter()->WriteTo(b, udp::endpoint(A("::1"), 9), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrFamily));
  (void)dual->Close();
  (void)four->Close();
  r = w->WriteTo(b, to4, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrClosed));
}

TEST_F(Port, FullLengthOfCutDatagramAndCloseEndsRead) {
  auto port = listen("127.0.0.1");
  auto cl = client("127.0.0.1");
  std::vector<uint8_t> big(3000, 7);
  ASSERT_TRUE(cl->WritePacket(big, port->LocalAddr()));
  auto p = read(port, 2048);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->N, 3000u);
  bufpool::Put(std::move(p->Buf));

  auto fut = asio::co_spawn(loops.Next(),
                            port->ReadPacket([] { return bufpool::GetPacket(); },
                                             [](bufpool::Buffer b) { bufpool::PutPacket(std::move(b)); }),
                            asio::use_future);
  (void)port->Close();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrClosed));
  (void)cl->Close();
}

// Several datagrams per system call both ways, each with its own source,
// arrival address and length; on a port bound to all addresses, replies in
// one call carry the source address along with their segment size.
TEST_F(Port, BatchesKeepEachDatagramsAddresses) {
  auto port = listen("::");
  ASSERT_TRUE(port);
  auto cl = client("127.0.0.1");
  auto datagram = [](size_t i) { return std::vector<uint8_t>(100 + 37 * i, static_cast<uint8_t>(i)); };
  const char* dsts[] = {"127.0.0.1", "127.0.0.2"};
  const size_t total = portReadBatch + 3;
  for (size_t i = 0; i < total; i++) {
    ASSERT_TRUE(cl->WritePacket(datagram(i), udp::endpoint(A(dsts[i % 2]), port->LocalAddr().port())));
  }
  std::array<PortConn::Packet, portReadBatch> batch;
  auto get = [] { return bufpool::GetPacket(); };
  auto put = [](bufpool::Buffer b) { bufpool::PutPacket(std::move(b)); };
  size_t seen = 0;
  std::vector<size_t> calls;
  while (seen < total) {
    auto k = rt::testing::RunOn(loops.Next(), port->ReadPackets(get, put, batch));
    ASSERT_TRUE(k) << k.error().Message();
    calls.push_back(*k);
    for (size_t j = 0; j < *k; j++, seen++) {
      auto& p = batch[j];
      SCOPED_TRACE(seen);
      EXPECT_EQ(std::vector<uint8_t>(p.Buf.data(), p.Buf.data() + p.N), datagram(seen));
      EXPECT_EQ(p.From, cl->LocalAddr());
      ASSERT_TRUE(p.Local);
      EXPECT_EQ(*p.Local, A(dsts[seen % 2]));
      bufpool::PutPacket(std::move(p.Buf));
    }
  }
  // Loopback queues every datagram at once: one call takes a full batch.
  EXPECT_EQ(calls, (std::vector<size_t>{portReadBatch, 3}));
  for (auto& p : batch) {
    if (p.Buf.capacity() > 0) bufpool::PutPacket(std::move(p.Buf));
  }

  // A run of equal replies with a shorter last one, then others.
  std::vector<std::vector<uint8_t>> replies;
  for (size_t i = 0; i < 5; i++) replies.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  replies.push_back(std::vector<uint8_t>(700, 5));
  for (size_t n : {1300, 40, 1300}) replies.push_back(std::vector<uint8_t>(n, static_cast<uint8_t>(n)));
  std::vector<std::span<const uint8_t>> spans(replies.begin(), replies.end());
  auto w = port->NewWriter();
  auto sent = w->WriteManyTo(spans, cl->LocalAddr(), A("127.0.0.2"));
  ASSERT_FALSE(sent.Err) << sent.Err.Message();
  EXPECT_EQ(sent.Sent, replies.size());
  for (size_t i = 0; i < replies.size(); i++) {
    SCOPED_TRACE(i);
    auto back = rt::testing::RunOn(loops.Next(), cl->ReadPacket([] { return bufpool::Get(2048); },
                                                                [](bufpool::Buffer b) { bufpool::Put(std::move(b)); }));
    ASSERT_TRUE(back);
    EXPECT_EQ(std::vector<uint8_t>(back->Buf.data(), back->Buf.data() + back->N), replies[i]);
    EXPECT_EQ(back->From.address(), A("127.0.0.2"));
    bufpool::Put(std::move(back->Buf));
  }
  (void)cl->Close();
  (void)port->Close();
}

// A run of equal datagrams that the sender's system cuts reaches a port
// whole; the reader still gets each datagram in a buffer of its own, in
// order, with the shorter last one and the sender's address, however few
// packets it offers per call.
TEST_F(Port, RunsSentAsOneComeOutOneByOne) {
  auto port = listen("127.0.0.1");
  auto sender = listen("127.0.0.1");
  ASSERT_TRUE(port && sender);
  std::vector<std::vector<uint8_t>> run;
  for (size_t i = 0; i < 10; i++) run.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  run.push_back(std::vector<uint8_t>(700, 10));
  std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
  auto sent = sender->NewWriter()->WriteManyTo(spans, port->LocalAddr(), std::nullopt);
  ASSERT_FALSE(sent.Err) << sent.Err.Message();
  ASSERT_EQ(sent.Sent, run.size());

  std::array<PortConn::Packet, 4> batch;
  readAll(port, batch, run.size(), [&](size_t i, const PortConn::Packet& p) {
    EXPECT_EQ(std::vector<uint8_t>(p.Buf.data(), p.Buf.data() + p.N), run[i]);
    EXPECT_EQ(p.From, sender->LocalAddr());
  });
  (void)port->Close();
  (void)sender->Close();
}

// Lone datagrams are read into the packets' own buffers and a run through
// the thread's area, in one read: each comes out whole and in order (a lone
// one longer than its buffer with its full length), what does not fit in
// the packets comes with the next call, and the packets that held buffers
// from an earlier call and were not filled keep them.
TEST_F(Port, RunsAndLoneDatagramsShareARead) {
  auto port = listen("127.0.0.1");
  auto sender = listen("127.0.0.1");
  auto cl = client("127.0.0.1");
  ASSERT_TRUE(port && sender && cl);
  ASSERT_TRUE(port->SetReadBuffer(1 << 20));
  std::vector<std::vector<uint8_t>> want;
  auto pattern = [](size_t n, size_t seed) {
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(i * 7 + seed);
    return d;
  };
  for (size_t i = 0; i < 6; i++) want.push_back(pattern(1000, i));
  std::vector<std::span<const uint8_t>> spans(want.begin(), want.end());
  auto sent = sender->NewWriter()->WriteManyTo(spans, port->LocalAddr(), std::nullopt);
  ASSERT_FALSE(sent.Err) << sent.Err.Message();
  // The run's datagrams and these fill more packets than the read has
  // slots: the last ones land in packets that held the caller's buffers,
  // and one waits for the next call.
  const size_t sizes[] = {40, 2048, 3000, 1500};
  for (size_t i = 0; i < portReadBatch - 1; i++) {
    want.push_back(pattern(sizes[i % 4], i));
    ASSERT_TRUE(cl->WritePacket(want.back(), port->LocalAddr()));
  }

  std::array<PortConn::Packet, portReadBatch + 4> batch;
  for (size_t i = portReadBatch; i < batch.size(); i++) batch[i].Buf = bufpool::GetPacket();
  std::vector<size_t> calls;
  readAll(
      port, batch, want.size(),
      [&](size_t i, const PortConn::Packet& p) {
        ASSERT_EQ(p.N, want[i].size());
        const size_t held = std::min(p.N, p.Buf.size());
        EXPECT_EQ(std::vector<uint8_t>(p.Buf.data(), p.Buf.data() + held),
                  std::vector<uint8_t>(want[i].begin(), want[i].begin() + static_cast<std::ptrdiff_t>(held)));
        EXPECT_EQ(p.From, i < 6 ? sender->LocalAddr() : cl->LocalAddr());
      },
      &calls);
  EXPECT_EQ(calls, (std::vector<size_t>{batch.size(), want.size() - batch.size()}));
  (void)cl->Close();
  (void)port->Close();
  (void)sender->Close();
}

TEST(PktinfoLocal, MalformedGivesNone) {
  std::vector<uint8_t> junk(64, 0xff);
  EXPECT_FALSE(pktinfoLocal(junk));
  EXPECT_FALSE(pktinfoLocal({}));
  EXPECT_EQ(coalescedSize(junk), 0u);
  EXPECT_EQ(coalescedSize({}), 0u);
}

}  // namespace
}  // namespace vrx::outbound
