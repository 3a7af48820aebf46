#include "engine/internal/netsim/relay.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/rt/loops.h"

namespace vrx::netsim {
namespace {

using udp = asio::ip::udp;

// A plain loopback socket for either end of the path.
class sock {
 public:
  explicit sock(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    udp::endpoint ep(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                        : asio::ip::address(asio::ip::address_v4::loopback()),
                     0);
    EXPECT_EQ(::bind(fd_, ep.data(), static_cast<socklen_t>(ep.size())), 0);
    socklen_t len = static_cast<socklen_t>(addr_.capacity());
    ::getsockname(fd_, addr_.data(), &len);
    addr_.resize(len);
  }
  ~sock() { ::close(fd_); }
  udp::endpoint addr() const { return addr_; }

  void sendTo(const udp::endpoint& to, std::vector<uint8_t> b) {
    ASSERT_EQ(::sendto(fd_, b.data(), b.size(), 0, to.data(), static_cast<socklen_t>(to.size())),
              static_cast<ssize_t>(b.size()));
  }
  void sendTo(const udp::endpoint& to, size_t n, uint8_t tag) {
    std::vector<uint8_t> b(n, 0);
    if (n > 0) b[0] = tag;
    sendTo(to, b);
  }
  struct datagram {
    std::vector<uint8_t> data;
    udp::endpoint from;
  };
  // The next datagram within wait, or nothing.
  std::optional<datagram> receive(std::chrono::milliseconds wait = 2000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    datagram d;
    d.data.resize(70000);
    socklen_t len = static_cast<socklen_t>(d.from.capacity());
    ssize_t n = ::recvfrom(fd_, d.data.data(), d.data.size(), 0, d.from.data(), &len);
    d.from.resize(len);
    d.data.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_ = -1;
  udp::endpoint addr_;
};

// Settings apply when the relay takes a datagram, and counts move just after
// a datagram leaves: waits (bounded) until the relay has caught up.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class RelayTest : public ::testing::Test {
 protected:
  rt::Loops loops{1, 1};
  sock server;
  std::unique_ptr<Relay> start(uint64_t seed = 1) {
    auto r = Relay::Start(loops.At(0).get_executor(), server.addr(), seed);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
};

TEST_F(RelayTest, RelaysBothWaysWithOneUpstreamPerClient) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    sock srv(v6), a(v6), b(v6);
    auto relay = Relay::Start(loops.At(0).get_executor(), srv.addr(), 1).value();
    EXPECT_EQ(relay->Addr().address().is_v6(), v6);

    a.sendTo(relay->Addr(), 100, 'a');
    auto atServer = srv.receive();
    ASSERT_TRUE(atServer);
    EXPECT_EQ(atServer->data.size(), 100u);
    EXPECT_EQ(atServer->from, relay->UpstreamOf(a.addr()));

    b.sendTo(relay->Addr(), 10, 'b');
    auto fromB = srv.receive();
    ASSERT_TRUE(fromB);
    EXPECT_NE(fromB->from, atServer->from);

    // Answers go back to the client whose upstream they reached.
    srv.sendTo(fromB->from, 20, 'B');
    srv.sendTo(atServer->from, 30, 'A');
    auto atA = a.receive();
    auto atB = b.receive();
    ASSERT_TRUE(atA && atB);
    EXPECT_EQ(atA->data.size(), 30u);
    EXPECT_EQ(atA->from, relay->Addr());
    EXPECT_EQ(atB->data.size(), 20u);

    EXPECT_TRUE(eventually([&] { return relay->Snapshot().Down.Forwarded == 2; }));
    Counts c = relay->Snapshot();
    EXPECT_EQ(c.Up.Received, 2u);
    EXPECT_EQ(c.Up.Forwarded, 2u);
  }
}

TEST_F(RelayTest, ImpairmentsSwitchAtRunTime) {
  auto relay = start();
  sock client;

  // A black hole above 1300 bytes, upstream only.
  relay->SetUp({.MaxDatagram = 1300});
  client.sendTo(relay->Addr(), 1301, 1);
  client.sendTo(relay->Addr(), 1300, 2);
  auto got = server.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data.size(), 1300u);
  const udp::endpoint upstream = got->from;
  server.sendTo(upstream, 1400, 3);
  ASSERT_TRUE(client.receive());
  EXPECT_EQ(relay->Snapshot().Up.TooBig, 1u);

  // Everything lost, then everything duplicated.
  relay->Set({.Loss = 1});
  client.sendTo(relay->Addr(), 10, 4);
  server.sendTo(upstream, 10, 5);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Received == 3 && relay->Snapshot().Down.Received == 2; }));
  EXPECT_FALSE(server.receive(10ms));
  EXPECT_FALSE(client.receive(10ms));
  relay->Set({.Duplicate = 1});
  client.sendTo(relay->Addr(), 10, 6);
  for (int i = 0; i < 2; i++) {
    auto d = server.receive();
    ASSERT_TRUE(d) << i;
    EXPECT_EQ(d->data[0], 6);
  }
  Counts c = relay->Snapshot();
  EXPECT_EQ(c.Up.Lost, 1u);
  EXPECT_EQ(c.Down.Lost, 1u);
  EXPECT_EQ(c.Up.Duplicated, 1u);

  // A datagram held back is overtaken by the next one.
  relay->Set({.Reorder = 1, .ReorderBy = 100ms});
  client.sendTo(relay->Addr(), 10, 7);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Reordered == 1; }));
  relay->Set({});
  client.sendTo(relay->Addr(), 10, 8);
  auto first = server.receive(), second = server.receive();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->data[0], 8);
  EXPECT_EQ(second->data[0], 7);

  // Delay holds a datagram back at least that long.
  relay->SetDown({.Delay = 60ms});
  auto sent = std::chrono::steady_clock::now();
  server.sendTo(upstream, 10, 9);
  ASSERT_TRUE(client.receive());
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 60ms);
}

TEST_F(RelayTest, TheSeedDecidesWhichDatagramsAreLost) {
  auto survivors = [&](uint64_t seed) {
    sock srv, client;
    auto relay = Relay::Start(loops.At(0).get_executor(), srv.addr(), seed).value();
    relay->Set({.Loss = 0.5});
    std::vector<uint8_t> got;
    for (uint8_t i = 0; i < 60; i++) {
      client.sendTo(relay->Addr(), 1, i);
      // One at a time, so that the order of arrival is fixed.
      EXPECT_TRUE(eventually([&] { return relay->Snapshot().Up.Received > i; }));
    }
    while (auto d = srv.receive(100ms)) got.push_back(d->data[0]);
    EXPECT_EQ(got.size(), relay->Snapshot().Up.Forwarded);
    return got;
  };
  auto a = survivors(42), b = survivors(42), c = survivors(43);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_GT(a.size(), 10u);
  EXPECT_LT(a.size(), 50u);
}

TEST_F(RelayTest, CloseStopsRelaying) {
  auto relay = start();
  sock client;
  client.sendTo(relay->Addr(), 10, 1);
  ASSERT_TRUE(server.receive());
  relay->Set({.Delay = 50ms});
  client.sendTo(relay->Addr(), 10, 2);
  ASSERT_TRUE(eventually([&] { return relay->Snapshot().Up.Received == 2; }));
  relay->Close();
  relay->Close();
  // The delayed datagram is dropped with the path.
  EXPECT_FALSE(server.receive(150ms));
  relay.reset();
}

}  // namespace
}  // namespace vrx::netsim
