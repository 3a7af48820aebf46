#include <gtest/gtest.h>

#include <vector>

#include "engine/internal/outbound/port.h"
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

TEST(PktinfoLocal, MalformedGivesNone) {
  std::vector<uint8_t> junk(64, 0xff);
  EXPECT_FALSE(pktinfoLocal(junk));
  EXPECT_FALSE(pktinfoLocal({}));
}

}  // namespace
}  // namespace vrx::outbound
