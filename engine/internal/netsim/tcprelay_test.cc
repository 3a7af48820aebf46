#include "engine/internal/netsim/tcprelay.h"

#include <cstdio>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "engine/internal/rt/loops.h"

namespace vrx::netsim {
namespace {

using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Blocking sockets on the test's own thread, the relay on its loop.
class TCPRelayTest : public ::testing::Test {
 protected:
  rt::Loops loops{1, 1};
  asio::io_context io;
  tcp::acceptor server{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<TCPRelay> relay = TCPRelay::Start(loops.At(0).get_executor(), server.local_endpoint()).value();

  // A connected pair through the relay: the client's end and the server's.
  std::pair<tcp::socket, tcp::socket> connect() {
    size_t before = relay->Accepted();
    tcp::socket c(io);
    c.connect(relay->Addr());
    tcp::socket s = server.accept();
    // The relay numbers the connection only once its own task resumes,
    // which may be after the server saw it.
    for (int i = 0; i < 5000 && relay->Accepted() == before; i++) std::this_thread::sleep_for(1ms);
    return {std::move(c), std::move(s)};
  }

  static std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 11));
    return v;
  }
};

TEST_F(TCPRelayTest, BytesArriveWholeAndInOrderBothWaysAfterTheDelayAndAtTheRate) {
  relay->SetNext({.Delay = 30ms, .Rate = 2 << 20});
  auto [c, s] = connect();
  auto up = pattern(1 << 20, 1), down = pattern(300000, 2);
  auto start = std::chrono::steady_clock::now();
  std::thread writer([&, &c = c] { asio::write(c, asio::buffer(up)); });
  std::vector<uint8_t> got(up.size());
  asio::read(s, asio::buffer(got));
  writer.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got, up);
  // A mebibyte at two a second cannot arrive sooner than half a second
  // after it was sent, plus the delay, less the burst the relay allows
  // after an idle spell (10 ms of the rate) and less the last 8 KiB piece
  // (4 ms of the rate): a piece goes out when the pace allows and its own
  // time holds back only the piece after it.
  EXPECT_GE(took, 500ms + 30ms - 10ms - 4ms);
  // The rate it reached, as a figure: timings are not asserted.
  double secs = std::chrono::duration<double>(took - 30ms).count();
  std::printf("relay: %zu B at %d B/s arrived at %.0f B/s\n", up.size(), 2 << 20, static_cast<double>(up.size()) / secs);

  asio::write(s, asio::buffer(down));
  std::vector<uint8_t> back(down.size());
  asio::read(c, asio::buffer(back));
  EXPECT_EQ(back, down);
  // The count moves just after a write completes.
  for (int i = 0; i < 5000 && relay->Delivered(0) != up.size() + down.size(); i++) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay->Delivered(0), up.size() + down.size());
}

TEST_F(TCPRelayTest, StallHoldsBytesAndCutResetsBothEnds) {
  auto [c1, s1] = connect();
  auto [c2, s2] = connect();
  ASSERT_EQ(relay->Accepted(), 2u);

  relay->Stall(0, true);
  auto d = pattern(5000, 3);
  asio::write(c1, asio::buffer(d));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(relay->Delivered(0), 0u);
  relay->Stall(0, false);
  std::vector<uint8_t> got(d.size());
  asio::read(s1, asio::buffer(got));
  EXPECT_EQ(got, d);

  // Only the cut connection breaks.
  relay->Cut(1);
  uint8_t b;
  boost::system::error_code ec;
  asio::read(c2, asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);
  asio::read(s2, asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);
  asio::write(s1, asio::buffer(d));
  asio::read(c1, asio::buffer(got));
  EXPECT_EQ(got, d);
}

}  // namespace
}  // namespace vrx::netsim
