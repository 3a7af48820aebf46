/*
 * Drives the intake inside a complete test node over real UDP sockets and compares what the client
 * gets back with the admission's counters. Two tests dial as a device would, one for a working
 * carrier and one for refusals; the other two write raw datagrams, sealed by initOf where they
 * must open as an Init. The node works on its own threads, so tests that need its progress poll
 * for up to about four seconds and then let the assertions decide.
 */
#include "engine/internal/node/udpintake.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/node/udptestnode.h"

namespace vrx::node {
namespace {

using udptestnode::Node;
namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

TEST(UDPIntake, WelcomeThenRecordsBothWays) {
  Node n;
  auto r = n.dial(n.device());
  ASSERT_TRUE(r) << r.error().Message();
  auto [client, welcome] = *r;
  EXPECT_EQ(welcome.Carrier, 3u);
  // The client's first packet confirms the carrier, which is then handed on.
  Bytes rec(carrier::framedReserve + 20, 0x5A);
  ASSERT_TRUE(rt::testing::RunOn(n.loops.At(0).get_executor(), client->WriteRecord(0, rec)));
  std::shared_ptr<carrier::NodeUDPConn> node;
  // The sleep comes before the lock is taken, so the node is not kept from filling attached
  // meanwhile.
  for (int i = 0; i < 2000 && !node; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(n.mu);
    if (!n.attached.empty()) node = n.attached[0];
  }
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Number(), 3u);
  Bytes buf(bufpool::RecordSize);
  auto in = rt::testing::RunOn(n.loops.At(1).get_executor(), node->ReadRecord(buf));
  ASSERT_TRUE(in);
  // The reader gets the record without its first two bytes: of the framedReserve + 20 bytes
  // written, framedReserve + 18 come back.
  EXPECT_EQ(Bytes(in->Plaintext.begin(), in->Plaintext.end()), Bytes(rec.begin() + 2, rec.end()));
  Bytes back(carrier::framedReserve + 30, 0x6B);
  ASSERT_TRUE(rt::testing::RunOn(n.loops.At(1).get_executor(), node->WriteRecord(0, back)));
  auto got = rt::testing::RunOn(n.loops.At(0).get_executor(), client->ReadRecord(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(Bytes(got->Plaintext.begin(), got->Plaintext.end()), Bytes(back.begin() + 2, back.end()));
  auto st = n.adm->stats();
  EXPECT_EQ(st.UDPHandshakes, 1u);
  // Needs no polling: handshakeTask settles the table entry before it calls Attach, and the
  // carrier has already been seen attached.
  EXPECT_EQ(st.UDPPending, 0);
  (void)client->Close();
  rt::testing::RunOn(n.loops.At(0).get_executor(), client->Wait());
}

TEST(UDPIntake, RefusalsReachTheClient) {
  // Each case gets a fresh node whose registry is set to fail in one way. The last uses an
  // ordinary error instead of a named one, and the client is told the node is overloaded.
  struct Case {
    const char* name;
    std::function<void(Node&)> setup;
    handshake::RefusalCode code;
  } cases[] = {
      {"revoked",
       [](Node& n) {
         n.reg->devices[n.device().Device.Public] = {handshake::DeviceRevoked, handshake::NewReplayFilter()};
       },
       handshake::RefuseRevoked},
      {"locked", [](Node& n) { n.reg->enrollErr = handshake::ErrLocked; }, handshake::RefuseLocked},
      {"device limit", [](Node& n) { n.reg->enrollErr = handshake::ErrDeviceLimit; }, handshake::RefuseDeviceLimit},
      {"session unknown", [](Node& n) { n.reg->attachErr = handshake::ErrSessionUnknown; },
       handshake::RefuseSessionUnknown},
      {"overloaded", [](Node& n) { n.reg->deviceErr = errs::New("registry busy"); }, handshake::RefuseOverloaded},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n;
    c.setup(n);
    auto r = n.dial(n.device());
    ASSERT_FALSE(r);
    auto refused = errs::As<handshake::RefusedError>(r.error());
    ASSERT_TRUE(refused) << r.error().Message();
    EXPECT_EQ(refused->Code, c.code);
    EXPECT_EQ(n.ps->Stats().Bound, 1);
  }
}

// An Init envelope of the given size around msg1, as a client seals it.
Bytes initOf(const carrier::UDPKeys& keys, const Bytes& msg1, size_t size, carrier::CookieBytes cookie = {}) {
  Bytes out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void.
  EXPECT_TRUE(keys.SealInit(out, msg1, cookie, size));
  return out;
}

TEST(UDPIntake, JunkShortAndSilenceGetNoAnswer) {
  Node n;
  auto sock = outbound::ListenUDP(n.loops.Next(), carrier::UDPAddr(ip::make_address("127.0.0.1"), 0)).value();
  carrier::UDPAddr to(ip::make_address("127.0.0.1"), n.port);
  Bytes junk(700, 0x77);
  ASSERT_TRUE(sock->WritePacket(junk, to));
  // A message 1 the responder cannot open: silence, and its copies are
  // dropped while the entry lasts.
  Bytes msg1(120, 0x42);
  // The two sides of the size limit: at 639 bytes the Init is counted as short, at 640 the same
  // message 1 starts a handshake.
  ASSERT_TRUE(sock->WritePacket(initOf(*n.keys, msg1, 639), to));
  ASSERT_TRUE(sock->WritePacket(initOf(*n.keys, msg1, 640), to));
  for (int i = 0; i < 2000 && n.adm->stats().UDPHandshakes + n.adm->stats().UDPJunk + n.adm->stats().UDPShort < 3; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Sent only after the first three datagrams are counted, so the entry already exists. The
  // envelope is larger now, yet the same message 1 inside still makes it a duplicate.
  ASSERT_TRUE(sock->WritePacket(initOf(*n.keys, msg1, 800), to));
  for (int i = 0; i < 2000 && n.adm->stats().UDPDuplicatesDropped < 1; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto st = n.adm->stats();
  EXPECT_EQ(st.UDPJunk, 1u);
  EXPECT_EQ(st.UDPShort, 1u);
  EXPECT_EQ(st.UDPHandshakes, 1u);
  EXPECT_EQ(st.UDPDuplicatesDropped, 1u);
  EXPECT_EQ(n.ports->replies.load(), 0);
  (void)sock->Close();
}

TEST(UDPIntake, FloodFromManySourcePortsWhileADeviceConnects) {
  Node n;
  carrier::UDPAddr to(ip::make_address("127.0.0.1"), n.port);
  constexpr int sockets = 200, each = 5;
  std::vector<std::shared_ptr<outbound::UDPConn>> flood;
  for (int i = 0; i < sockets; i++) {
    flood.push_back(outbound::ListenUDP(n.loops.Next(), carrier::UDPAddr(ip::make_address("127.0.0.1"), 0)).value());
  }
  for (int k = 0; k < each; k++) {
    for (int i = 0; i < sockets; i++) {
      // Socket number and round make all 1000 messages distinct, so none is dropped as a copy:
      // socket 199 in round 4 sends C7 00 followed by 118 bytes of 04.
      Bytes msg1(120, static_cast<uint8_t>(k));
      msg1[0] = static_cast<uint8_t>(i);
      msg1[1] = static_cast<uint8_t>(i >> 8);
      (void)flood[i]->WritePacket(initOf(*n.keys, msg1, 640), to);
    }
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = n.dial(n.device());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << r.error().Message();
  std::printf("device connected over UDP under a flood of %d Inits from %d source ports in %.1f ms\n", sockets * each,
              sockets, std::chrono::duration<double, std::milli>(took).count());
  auto st = n.adm->stats();
  // One prefix never starts more than its burst, and once it is busy it
  // must show cookies, of which it gets at most 16 a second.
  EXPECT_LE(st.UDPHandshakes, 64u + 1);
  // A cookie sent or one withheld by the cap both show that the table had begun to demand cookies.
  EXPECT_GT(st.UDPCookiesSent + st.UDPCookiesCapped, 0u);
  // Three times the allowance leaves room for a run that stretches over more than one second.
  EXPECT_LE(st.UDPCookiesSent, 3 * udpCookiesPerPrefix);
  (void)r->first->Close();
  rt::testing::RunOn(n.loops.At(0).get_executor(), r->first->Wait());
  for (auto& s : flood) (void)s->Close();
}

}  // namespace
}  // namespace vrx::node
