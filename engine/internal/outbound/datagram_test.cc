#include "engine/internal/outbound/datagram.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/netsim/icmp.h"
#include "engine/internal/netsim/plainsock.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/port.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

using udp = asio::ip::udp;
using netsim::ICMPInjector;
using netsim::PlainSocket;
using rt::testing::RunOn;

class DatagramConnTest : public ::testing::Test {
 protected:
  rt::Loops loops{2, 1};
  asio::any_io_executor home = loops.At(0).get_executor();
  asio::any_io_executor other = loops.At(1).get_executor();

  std::shared_ptr<DatagramConn> dial(const udp::endpoint& to, rt::Clock& clock = rt::RealClock()) {
    auto c = DialUDP(home, to, clock);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  Result<size_t> read(const std::shared_ptr<DatagramConn>& c, size_t bufSize) {
    auto buf = std::make_shared<std::vector<uint8_t>>(bufSize);
    return RunOn(home, [](std::shared_ptr<DatagramConn> c, std::shared_ptr<std::vector<uint8_t>> b)
                           -> asio::awaitable<Result<size_t>> { co_return co_await c->Read(*b); }(c, buf));
  }
  // What the socket holds read ahead, taken on its loop without a wait.
  std::optional<size_t> takeAhead(const std::shared_ptr<DatagramConn>& c, size_t bufSize) {
    auto buf = std::make_shared<std::vector<uint8_t>>(bufSize);
    return RunOn(home, [](std::shared_ptr<DatagramConn> c, std::shared_ptr<std::vector<uint8_t>> b)
                           -> asio::awaitable<std::optional<size_t>> { co_return c->TakeAhead(*b); }(c, buf));
  }
  Result<void> write(const std::shared_ptr<DatagramConn>& c, size_t n) {
    return RunOn(home, [](std::shared_ptr<DatagramConn> c, size_t n) -> asio::awaitable<Result<void>> {
      std::vector<uint8_t> b(n, 0xAB);
      co_return co_await c->Write(b);
    }(c, n));
  }
  // A read running on the socket's loop, for tests that end it from outside.
  std::future<Result<size_t>> startRead(const std::shared_ptr<DatagramConn>& c) {
    return asio::co_spawn(home,
                          [](std::shared_ptr<DatagramConn> c) -> asio::awaitable<Result<size_t>> {
                            std::vector<uint8_t> b(2048);
                            co_return co_await c->Read(b);
                          }(c),
                          asio::use_future);
  }
};

TEST_F(DatagramConnTest, UnspecifiedAddressOpensNothing) {
  for (auto ep : {udp::endpoint(), udp::endpoint(udp::v6(), 443)}) {
    auto c = DialUDP(home, ep);
    ASSERT_FALSE(c);
    EXPECT_TRUE(errs::Is(c.error(), ErrFamily));
  }
  EXPECT_EQ(DialUDP(home, udp::endpoint()).error().Message(),
            "outbound: dial 0.0.0.0:0: outbound: destination outside the socket's address family");
}

TEST_F(DatagramConnTest, CarriesDatagramsBothWays) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    PlainSocket node(v6);
    auto c = dial(node.Addr());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->RemoteAddr(), node.Addr());
    ASSERT_TRUE(write(c, 1200));
    auto got = node.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data.size(), 1200u);
    const auto from = got->From;
    EXPECT_EQ(from, c->LocalAddr());

    node.SendTo(from, 700, 1);
    auto n = read(c, 2048);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 700u);
    c->Close();
  }

  // An IPv4-mapped node address gives an IPv4 socket with unmapped addresses.
  PlainSocket node;
  auto mapped = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, node.Addr().address().to_v4()),
                              node.Addr().port());
  auto c = dial(mapped);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RemoteAddr(), node.Addr());
  EXPECT_TRUE(c->LocalAddr().address().is_v4());
  c->Close();
}

TEST_F(DatagramConnTest, SkipsDatagramsLargerThanTheBuffer) {
  PlainSocket node;
  auto c = dial(node.Addr());
  node.SendTo(c->LocalAddr(), 4000, 1);
  node.SendTo(c->LocalAddr(), 2048, 2);
  node.SendTo(c->LocalAddr(), 1200, 3);
  auto n = read(c, 2048);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2048u);
  n = read(c, 2048);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1200u);
  EXPECT_EQ(read(c, 0).error(), errNoBuffer);
  c->Close();
}

// One system call takes several datagrams: they still come one per read, in
// order, whether read or taken ahead without a wait, and a read with a
// smaller buffer than one taken ahead loses just that one, as a read of its
// own would.
TEST_F(DatagramConnTest, DatagramsReadAheadKeepOrderAndSizes) {
  PlainSocket node;
  auto c = dial(node.Addr());
  EXPECT_FALSE(takeAhead(c, 2048));
  const size_t count = 3 * readAhead + 1;
  for (size_t i = 0; i < count; i++) node.SendTo(c->LocalAddr(), 100 + i, static_cast<uint8_t>(i));
  for (size_t i = 0; i < count; i++) {
    // Every third datagram is taken ahead where the socket holds one.
    if (i % 3 == 1) {
      if (auto n = takeAhead(c, 2048)) {
        EXPECT_EQ(*n, 100 + i);
        continue;
      }
    }
    auto n = read(c, 2048);
    ASSERT_TRUE(n) << i << ": " << n.error().Message();
    EXPECT_EQ(*n, 100 + i);
  }
  EXPECT_FALSE(takeAhead(c, 2048));
  node.SendTo(c->LocalAddr(), 50, 1);
  node.SendTo(c->LocalAddr(), 1500, 2);
  node.SendTo(c->LocalAddr(), 60, 3);
  node.SendTo(c->LocalAddr(), 70, 4);
  auto n = read(c, 2048);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 50u);
  auto ahead = takeAhead(c, 100);
  ASSERT_TRUE(ahead);
  EXPECT_EQ(*ahead, 60u);
  c->Close();
  // Closed: what is left is never handed out.
  EXPECT_FALSE(takeAhead(c, 2048));
}

// A node's run of equal datagrams, cut by its system, may reach the socket
// whole: every datagram still comes on its own read, in order and intact.
TEST_F(DatagramConnTest, RunsSentAsOneComeOneByOne) {
  auto port = ListenUDPPort(home, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(port);
  auto c = dial((*port)->LocalAddr());
  std::vector<std::vector<uint8_t>> run;
  for (size_t i = 0; i < 12; i++) run.push_back(std::vector<uint8_t>(1200, static_cast<uint8_t>(i)));
  run.push_back(std::vector<uint8_t>(500, 12));
  std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
  for (int round = 0; round < 2; round++) {
    auto sent = (*port)->NewWriter()->WriteManyTo(spans, c->LocalAddr(), std::nullopt);
    ASSERT_FALSE(sent.Err) << sent.Err.Message();
    ASSERT_EQ(sent.Sent, run.size());
  }
  auto buf = std::make_shared<std::vector<uint8_t>>(2048);
  for (size_t i = 0; i < 2 * run.size(); i++) {
    SCOPED_TRACE(i);
    auto n = RunOn(home, [](std::shared_ptr<DatagramConn> c, std::shared_ptr<std::vector<uint8_t>> b)
                             -> asio::awaitable<Result<size_t>> { co_return co_await c->Read(*b); }(c, buf));
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(std::vector<uint8_t>(buf->begin(), buf->begin() + static_cast<ptrdiff_t>(*n)), run[i % run.size()]);
  }
  c->Close();
  (void)(*port)->Close();
}

TEST_F(DatagramConnTest, ICMPErrorsOfEarlierDatagramsStaySilent) {
  PlainSocket node;
  auto c = dial(node.Addr());
  node.Close();
  // Each datagram draws a port-unreachable report that the next call would
  // see; neither writes nor reads surface it.
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(write(c, 100)) << i;
    std::this_thread::sleep_for(20ms);
  }
  c->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  EXPECT_EQ(read(c, 2048).error(), ErrDeadline);
  c->Close();
}

TEST_F(DatagramConnTest, OversizedDatagramIsRefused) {
  PlainSocket node;
  auto c = dial(node.Addr());
  auto r = write(c, 65600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ErrMsgSize);
  c->Close();
}

// Several datagrams per call: all leave in order, a refused one stops the
// batch at its index with Write's error, and the ICMP reports of a closed
// port neither stop nor fail a batch.
TEST_F(DatagramConnTest, SendNowSendsInOrderAndStopsAtARefusal) {
  PlainSocket node;
  auto c = dial(node.Addr());
  auto send = [&](std::vector<size_t> sizes) {
    return RunOn(home, [](std::shared_ptr<DatagramConn> c, std::vector<size_t> sizes) -> asio::awaitable<SentBatch> {
      std::vector<std::vector<uint8_t>> data;
      std::vector<std::span<const uint8_t>> views;
      for (size_t i = 0; i < sizes.size(); i++) data.emplace_back(sizes[i], static_cast<uint8_t>(i));
      for (auto& d : data) views.emplace_back(d);
      co_return c->SendNow(views);
    }(c, std::move(sizes)));
  };
  // Runs of equal datagrams (which may leave as one segmented send, cut by
  // the system) and datagrams of their own sizes.
  std::vector<size_t> many(sendBatch + 3, 1200);
  many.push_back(700);
  many.push_back(1200);
  for (size_t i = 0; i < sendBatch; i++) many.push_back(100 + i);
  auto r = send(many);
  EXPECT_EQ(r.Sent, many.size());
  EXPECT_FALSE(r.Err);
  for (size_t i = 0; i < many.size(); i++) {
    auto got = node.Receive();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->Data.size(), many[i]) << i;
    EXPECT_EQ(got->Data.front(), static_cast<uint8_t>(i)) << i;
  }

  r = send({100, 200, 65600, 300});
  EXPECT_EQ(r.Sent, 2u);
  EXPECT_EQ(r.Err, ErrMsgSize);

  node.Close();
  for (int i = 0; i < 3; i++) {
    r = send({100, 100, 100});
    EXPECT_EQ(r.Sent, 3u) << i;
    EXPECT_FALSE(r.Err) << r.Err.Message();
    std::this_thread::sleep_for(20ms);
  }
  c->Close();
  EXPECT_EQ(send({100}).Err, ErrClosed);
}

TEST_F(DatagramConnTest, ReadDeadlinesAreSticky) {
  PlainSocket node;
  auto c = dial(node.Addr());
  // Already past: every read fails at once, until the deadline is removed.
  ASSERT_TRUE(c->SetReadDeadline(std::chrono::steady_clock::now() - 1s));
  node.SendTo(c->LocalAddr(), 10, 1);
  EXPECT_EQ(read(c, 2048).error(), ErrDeadline);
  EXPECT_EQ(read(c, 2048).error(), ErrDeadline);
  ASSERT_TRUE(c->SetReadDeadline(rt::TimePoint{}));
  EXPECT_EQ(read(c, 2048).value(), 10u);

  // A deadline that passes ends a blocked read.
  c->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
  EXPECT_EQ(read(c, 2048).error(), ErrDeadline);

  // Moving the deadline into the past from another thread wakes the read.
  c->SetReadDeadline(rt::TimePoint{});
  auto pending = startRead(c);
  EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
  std::thread([c] { c->SetReadDeadline(std::chrono::steady_clock::now()); }).join();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), ErrDeadline);
  c->Close();
}

TEST_F(DatagramConnTest, DeadlinesFollowTheSocketsClock) {
  PlainSocket node;
  rt::FakeClock clock;
  auto c = dial(node.Addr(), clock);
  c->SetReadDeadline(clock.Now() + 10s);
  auto pending = startRead(c);
  ASSERT_TRUE(clock.AwaitPending(1));
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  clock.Advance(10s);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), ErrDeadline);
  c->Close();
}

TEST_F(DatagramConnTest, CloseEndsABlockedRead) {
  PlainSocket node;
  auto c = dial(node.Addr());
  auto pending = startRead(c);
  EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
  std::thread([c] { c->Close(); }).join();
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(pending.get().error(), ErrClosed);
  EXPECT_TRUE(c->Close());
  EXPECT_EQ(read(c, 2048).error(), ErrClosed);
  EXPECT_EQ(write(c, 10).error(), ErrClosed);
  EXPECT_EQ(c->SetReadDeadline(rt::TimePoint{}).error(), ErrClosed);
}

TEST_F(DatagramConnTest, CallersOnAnotherLoopStayThere) {
  PlainSocket node;
  auto c = dial(node.Addr());
  node.SendTo(c->LocalAddr(), 33, 1);
  auto onOther = RunOn(other, [](std::shared_ptr<DatagramConn> c, asio::any_io_executor want) -> asio::awaitable<bool> {
    std::vector<uint8_t> b(100);
    auto n = co_await c->Read(b);
    auto w = co_await c->Write(std::span<const uint8_t>(b.data(), 5));
    auto ex = co_await asio::this_coro::executor;
    co_return n && *n == 33 && w && ex == want;
  }(c, other));
  EXPECT_TRUE(onOther);
  auto echo = node.Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Data.size(), 5u);
  c->Close();
}

TEST_F(DatagramConnTest, InjectedICMPErrorsNeitherFailCallsNorLoseDatagrams) {
  struct Case {
    const char* name;
    bool v6;
    uint8_t type, code;
    uint32_t info;
    // The too-big report the socket passes on; none for a PathSize of 0.
    TooBig want;
  };
  const Case cases[] = {
      {"prohibited", false, 3, 13, 0, {}},
      {"parameter problem", false, 12, 0, 20u << 24, {}},
      {"port unreachable", false, 3, 3, 0, {}},
      {"fragmentation needed", false, 3, 4, 1400, {1400 - 28, 1452}},
      {"prohibited v6", true, 1, 1, 0, {}},
      {"parameter problem v6", true, 4, 0, 40, {}},
      {"too big v6", true, 2, 0, 1400, {1400 - 48, 1452}},
  };
  for (const auto& tc : cases) {
    // The error lands first on a write and then on a read.
    for (bool readFirst : {false, true}) {
      SCOPED_TRACE(std::string(tc.name) + (readFirst ? ", read first" : ", write first"));
      ICMPInjector icmp(tc.v6);
      if (!icmp.Ok()) GTEST_SKIP() << icmp.Why();
      PlainSocket node(tc.v6);
      auto c = dial(node.Addr());
      ASSERT_TRUE(c);
      std::mutex mu;
      std::vector<TooBig> reports;
      c->OnTooBig([&](TooBig r) {
        std::lock_guard lock(mu);
        reports.push_back(r);
      });
      // The large datagram the report is about, then smaller ones that
      // leave after it.
      std::vector<uint8_t> large(1452);
      for (size_t i = 0; i < large.size(); i++) large[i] = static_cast<uint8_t>(i * 7 + 1);
      ASSERT_TRUE(RunOn(home, [](std::shared_ptr<DatagramConn> c, std::vector<uint8_t> b) -> asio::awaitable<Result<void>> {
                     co_return co_await c->Write(b);
                   }(c, large)));
      ASSERT_TRUE(node.Receive());
      for (int i = 0; i < 3; i++) ASSERT_TRUE(write(c, 100));
      for (int i = 0; i < 3; i++) ASSERT_TRUE(node.Receive());

      ASSERT_TRUE(icmp.Send(tc.type, tc.code, tc.info, c->LocalAddr(), node.Addr(), large, 64));
      std::this_thread::sleep_for(20ms);
      auto exchange = [&](bool reading) {
        if (reading) {
          node.SendTo(c->LocalAddr(), 50, 9);
          auto n = read(c, 2048);
          ASSERT_TRUE(n) << n.error().Message();
          EXPECT_EQ(*n, 50u);
        } else {
          auto w = write(c, 100);
          ASSERT_TRUE(w) << w.error().Message();
          auto got = node.Receive(1000ms);
          ASSERT_TRUE(got) << "the write after the report sent nothing";
          EXPECT_EQ(got->Data.size(), 100u);
        }
      };
      exchange(readFirst);
      exchange(!readFirst);
      exchange(readFirst);
      std::lock_guard lock(mu);
      if (tc.want.PathSize == 0) {
        EXPECT_TRUE(reports.empty());
      } else {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].PathSize, tc.want.PathSize);
        EXPECT_EQ(reports[0].Refused, tc.want.Refused);
      }
      c->Close();
    }
  }
}

TEST_F(DatagramConnTest, ReportsOfUnknownDatagramsTellOnlyThePathSize) {
  ICMPInjector icmp(false);
  if (!icmp.Ok()) GTEST_SKIP() << icmp.Why();
  PlainSocket node;
  auto c = dial(node.Addr());
  std::mutex mu;
  std::vector<TooBig> reports;
  c->OnTooBig([&](TooBig r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  });
  ASSERT_TRUE(write(c, 1400));
  std::vector<uint8_t> other(1400, 0x5A);
  // A quote of bytes this socket never sent, one too short to tell, and a
  // report without the path's size.
  ASSERT_TRUE(icmp.Send(3, 4, 1300, c->LocalAddr(), node.Addr(), other, 64));
  ASSERT_TRUE(icmp.Send(3, 4, 1300, c->LocalAddr(), node.Addr(), std::vector<uint8_t>(1400, 0xAB), 4));
  ASSERT_TRUE(icmp.Send(3, 4, 0, c->LocalAddr(), node.Addr(), std::vector<uint8_t>(1400, 0xAB), 64));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(write(c, 100));
  std::lock_guard lock(mu);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].PathSize, 1272);
  EXPECT_EQ(reports[0].Refused, 0);
  EXPECT_EQ(reports[1].PathSize, 1272);
  EXPECT_EQ(reports[1].Refused, 0);
  EXPECT_EQ(reports[2].PathSize, 0);
  EXPECT_EQ(reports[2].Refused, 1400);
  c->Close();
}

TEST(Bind, InterfaceBinding) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // Addresses that never leave through an adapter are left alone.
  for (const char* a : {"127.0.0.1", "0.0.0.0", "::1", "224.0.0.1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(InterfaceFor(asio::ip::make_address(a)).value(), 0u) << a;
  }
  EXPECT_TRUE(bindToInterface(fd, false, 0));
  EXPECT_TRUE(bindToInterface(fd, false, if_nametoindex("lo")));
  auto bad = bindToInterface(-1, true, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("setsockopt IPV6_UNICAST_IF: ", 0), 0u) << bad.error().Message();
  ::close(fd);
}

}  // namespace
}  // namespace vrx::outbound
