/*
 * Runs UDPConn over real sockets on the local host: which address families each bind address
 * serves, what a read reports, and how errors and Close show up. The fixture owns the loops, and
 * its read helper drives the ReadPacket coroutine to its end from the test thread, with pooled
 * buffers.
 */
#include <gtest/gtest.h>

#include "engine/internal/outbound/udp.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;
using udp = ip::udp;

using rt::testing::A;

class UDP : public ::testing::Test {
 protected:
  UDP() : loops(1, 1) {}
  // Port 0 lets the kernel pick a free port, so tests do not collide; LocalAddr then tells which.
  // A failed listen is recorded and gives null.
  std::shared_ptr<UDPConn> listen(const char* addr, uint16_t port = 0) {
    auto c = ListenUDP(loops.Next(), udp::endpoint(A(addr), port));
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }
  Result<UDPConn::Packet> read(const std::shared_ptr<UDPConn>& c, size_t size) {
    return rt::testing::RunOn(loops.Next(), c->ReadPacket([size] { return bufpool::Get(size); },
                                                          [](bufpool::Buffer b) { bufpool::Put(std::move(b)); }));
  }
  rt::Loops loops;
};

TEST_F(UDP, Families) {
  struct Case {
    const char* bind;
    Family fam;
    bool v4, v6;
  } cases[] = {
      {"::", familyDual, true, true},
      {"0.0.0.0", family4, true, false},
      {"127.0.0.1", family4, true, false},
      {"::ffff:127.0.0.1", family4, true, false},
      {"::1", family6, false, true},
  };
  for (auto c : cases) {
    auto s = listen(c.bind);
    ASSERT_TRUE(s) << c.bind;
    EXPECT_EQ(s->family(), c.fam) << c.bind;
    EXPECT_EQ(s->Accepts(A("192.0.2.1")), c.v4) << c.bind;
    EXPECT_EQ(s->Accepts(A("::ffff:192.0.2.1")), c.v4) << c.bind;
    EXPECT_EQ(s->Accepts(A("2001:db8::1")), c.v6) << c.bind;
    // The family check comes before the send, so this write fails without a datagram leaving.
    if (!c.v6) {
      uint8_t b[1] = {1};
      auto w = s->WritePacket(b, udp::endpoint(A("2001:db8::1"), 9));
      ASSERT_FALSE(w);
      EXPECT_TRUE(errs::Is(w.error(), ErrFamily));
    }
    (void)s->Close();
  }
}

TEST_F(UDP, ReadsWithSenderAndFullLength) {
  auto server = listen("::");
  auto client = listen("127.0.0.1");
  ASSERT_TRUE(server && client);
  const uint16_t port = server->LocalAddr().port();
  std::vector<uint8_t> big(3000, 7), small(100, 9);
  ASSERT_TRUE(client->WritePacket(big, udp::endpoint(A("127.0.0.1"), port)));
  // The mapped spelling has to reach the same server, although the client's socket is IPv4 only.
  ASSERT_TRUE(client->WritePacket(small, udp::endpoint(A("::ffff:127.0.0.1"), port)));
  // A datagram larger than the buffer reports its whole length.
  auto p = read(server, 2048);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->N, 3000u);
  // The dual server receives an IPv4 sender in mapped form, so equality here depends on the read
  // unmapping it.
  EXPECT_EQ(p->From, client->LocalAddr());
  bufpool::Put(std::move(p->Buf));
  p = read(server, 2048);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->N, 100u);
  // The buffer may be longer than the datagram, so only the first N bytes are compared.
  EXPECT_EQ(std::vector<uint8_t>(p->Buf.begin(), p->Buf.begin() + p->N), small);
  bufpool::Put(std::move(p->Buf));

  // An empty buffer ends the read before the socket is touched, and a null put is allowed.
  auto none = rt::testing::RunOn(loops.Next(), server->ReadPacket([] { return bufpool::Buffer(); }, nullptr));
  ASSERT_FALSE(none);
  EXPECT_TRUE(errs::Is(none.error(), errNoBuffer));
  (void)server->Close();
  (void)client->Close();
}

TEST_F(UDP, AddressInUseAndClose) {
  auto first = listen("127.0.0.1");
  ASSERT_TRUE(first);
  // LocalAddr carries the port the kernel chose, so this bind is certain to meet the first.
  auto second = ListenUDP(loops.Next(), first->LocalAddr());
  ASSERT_FALSE(second);
  EXPECT_TRUE(errs::Is(second.error(), ErrAddrInUse));
  EXPECT_TRUE(errs::Is(second.error(), std::errc::address_in_use));

  // Close ends a read in progress.
  std::thread closer([&] {
    // Gives the read time to start waiting. If Close still came first, the read would return
    // ErrClosed all the same.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)first->Close();
  });
  auto r = read(first, 2048);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrClosed));
  uint8_t b[1] = {1};
  EXPECT_TRUE(errs::Is(first->WritePacket(b, udp::endpoint(A("127.0.0.1"), 9)).error(), ErrClosed));
}

}  // namespace
}  // namespace vrx::outbound
