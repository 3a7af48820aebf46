#include <gtest/gtest.h>

#include <future>
#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/carrier/nodeudp.h"
#include "engine/internal/carrier/portset.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::carrier {
namespace {

namespace ip = asio::ip;
using Bytes = std::vector<uint8_t>;

using rt::testing::A;

std::shared_ptr<const UDPKeys> testKeys() {
  std::array<uint8_t, udpKeySize> node{};
  node.fill(0x42);
  return std::make_shared<const UDPKeys>(DeriveUDPKeys(node).value());
}

handshake::Keys recordKeys(uint8_t seed) {
  std::array<uint8_t, 32> s{}, r{};
  s.fill(seed);
  r.fill(static_cast<uint8_t>(seed + 1));
  return handshake::Keys{record::AES256GCM, secret::KeyFromArray(s), secret::KeyFromArray(r)};
}

// The client's half of one carrier: a real socket on loopback, packets as
// the client's carrier builds them.
struct Client {
  Client(asio::any_io_executor ex, std::shared_ptr<const UDPKeys> k, const handshake::Keys& node, uint32_t id,
         const char* addr = "127.0.0.1")
      : keys(std::move(k)),
        nodeKeys(node),
        id(id),
        sealer(record::NewPacketSealer(node.Cipher, node.Recv).value()),
        opener(record::NewPacketOpener(node.Cipher, node.Send).value()) {
    rebind(std::move(ex), addr);
  }
  ~Client() {
    if (sock) (void)sock->Close();
  }
  void rebind(asio::any_io_executor ex, const char* addr) {
    if (sock) (void)sock->Close();
    sock = outbound::ListenUDP(std::move(ex), UDPAddr(A(addr), 0)).value();
  }
  Bytes packet(uint64_t pn, std::span<const uint8_t> payload, uint8_t kind = 0) {
    Bytes b(2048);
    PutHeaderC2S(b, id, static_cast<uint32_t>(pn));
    b[0] = kind;
    auto s = sealer.Seal(b, HeaderC2S, pn, payload).value();
    b.resize(s.size());
    (void)keys->MaskC2S(b, mask);
    return b;
  }
  void send(uint64_t pn, std::span<const uint8_t> payload, uint16_t port) {
    auto b = packet(pn, payload);
    ASSERT_TRUE(sock->WritePacket(b, UDPAddr(A("127.0.0.1"), port)));
  }
  struct In {
    uint64_t num = 0;
    Bytes payload;
    size_t size = 0;
    UDPAddr from;
  };
  std::optional<In> recv(asio::any_io_executor ex) {
    auto p = rt::testing::RunOn(ex, sock->ReadPacket([] { return bufpool::GetPacket(); },
                                                     [](bufpool::Buffer b) { bufpool::PutPacket(std::move(b)); }),
                                std::chrono::seconds(10));
    if (!p) return std::nullopt;
    std::span<uint8_t> d(p->Buf.data(), p->N);
    auto h = keys->UnmaskS2C(d, rmask);
    if (!h) return std::nullopt;
    Bytes out(2048);
    auto pt = opener.Open(out, d, HeaderS2C, h->Number);
    if (!pt) return std::nullopt;
    In in{h->Number, Bytes(pt->begin(), pt->end()), p->N, p->From};
    bufpool::PutPacket(std::move(p->Buf));
    return in;
  }
  UDPAddr addr() const { return sock->LocalAddr(); }

  std::shared_ptr<const UDPKeys> keys;
  handshake::Keys nodeKeys;
  uint32_t id;
  record::PacketSealer sealer;
  record::PacketOpener opener;
  HeaderMask mask, rmask;
  std::shared_ptr<outbound::UDPConn> sock;
};

Bytes framed(size_t n, uint8_t fill = 0xAB) {
  Bytes b(framedReserve + n, fill);
  return b;
}

class PortSetTest : public ::testing::Test {
 protected:
  void SetUp() override { budget = bufpool::NewBudget(int64_t{1} << 30); }
  void TearDown() override { stopRun(); }

  std::shared_ptr<PortSet> make(size_t nports, std::function<void(Packet&)> unrouted = nullptr) {
    PortSetConfig cfg;
    cfg.Listen = A("127.0.0.1");
    cfg.Ports = rt::testing::FreeUDPPorts(A("127.0.0.1"), nports);
    cfg.Keys = keys;
    cfg.Budget = budget;
    cfg.Unrouted = std::move(unrouted);
    cfg.Clock = &clock;
    cfg.Log = log;
    ports = cfg.Ports;
    ps = NewPortSet(cfg).value();
    return ps;
  }
  // Every port bound: one left missing would be retried only once the fake
  // clock moved on.
  void run() {
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    cancelRun = cancel;
    running = asio::co_spawn(loops.At(0).get_executor(), ps->Run(ctx), asio::use_future);
    for (int i = 0; i < 500 && ps->Stats().Bound < static_cast<int64_t>(portsOf(*ps)); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(ps->Stats().Missing, 0);
  }
  size_t portsOf(PortSet& s) { return static_cast<size_t>(s.Stats().Bound + s.Stats().Missing); }
  void stopRun() {
    if (!cancelRun) return;
    cancelRun();
    cancelRun = nullptr;
    ASSERT_EQ(running.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    running.get();
  }
  std::shared_ptr<NodeUDPConn> carrier(uint32_t id, uint16_t port, const Client& c) {
    NodeCarrierParams p{id, c.nodeKeys, 7, c.addr(), A("127.0.0.1"), port, clock.Wall()};
    return ps->NewCarrier(p).value();
  }
  uint16_t port(size_t i) { return ports[i]; }
  uint16_t portOf(size_t i) { return ports[i]; }
  Result<void> confirm(const std::shared_ptr<NodeUDPConn>& c) {
    return rt::testing::RunOn(loops.At(1).get_executor(), c->Confirm(bg, 10s));
  }
  Result<RecordIn> read(const std::shared_ptr<NodeUDPConn>& c, Bytes& buf) {
    return rt::testing::RunOn(loops.At(1).get_executor(), c->ReadRecord(buf));
  }
  Result<void> write(const std::shared_ptr<NodeUDPConn>& c, uint64_t num, const Bytes& rec) {
    return rt::testing::RunOn(loops.At(1).get_executor(), c->WriteRecord(num, rec));
  }

  rt::Loops loops{2, 1};
  // Waits on a context that can never end stay queued until exit.
  rt::Context bg = rt::WithCancel(rt::Background()).first;
  rt::FakeClock clock;
  std::shared_ptr<const UDPKeys> keys = testKeys();
  std::shared_ptr<bufpool::Budget> budget;
  std::shared_ptr<logx::CaptureLogger> log = std::make_shared<logx::CaptureLogger>();
  std::shared_ptr<PortSet> ps;
  std::vector<uint16_t> ports;
  rt::CancelFunc cancelRun;
  std::future<void> running;
};

TEST(NewPortSet, RefusesBadConfigurations) {
  auto keys = testKeys();
  auto budget = bufpool::NewBudget(1 << 20);
  std::vector<uint16_t> many(nodeMaxPorts + 1);
  for (size_t i = 0; i < many.size(); i++) many[i] = static_cast<uint16_t>(i + 1);
  struct Case {
    bool keys, budget;
    std::vector<uint16_t> ports;
    const char* text;
  } cases[] = {
      {false, false, {1}, "carrier: invalid UDP port set configuration: no UDP keys"},
      {true, false, {1}, "carrier: invalid UDP port set configuration: no buffer budget"},
      {true, true, {}, "carrier: invalid UDP port set configuration: no ports"},
      {true, true, many, "carrier: invalid UDP port set configuration: 16385 ports, at most 16384"},
      {true, true, {5, 0}, "carrier: invalid UDP port set configuration: port 0"},
      {true, true, {5, 6, 5}, "carrier: invalid UDP port set configuration: port 5 given twice"},
  };
  for (auto& c : cases) {
    PortSetConfig cfg;
    if (c.keys) cfg.Keys = keys;
    if (c.budget) cfg.Budget = budget;
    cfg.Ports = c.ports;
    auto r = NewPortSet(cfg);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_TRUE(errs::Is(r.error(), ErrPortSet));
  }
}

// The carrier's reader tells a packet on its current path by the trailer's
// bytes alone: two paths that differ anywhere must differ there, and a
// path's bytes must not depend on what the buffer held before.
TEST(NodeTrailer, PathBytesTellPathsApart) {
  const UDPAddr from(A("192.0.2.1"), 4000);
  const nodePathKey base{from, 1, std::nullopt};
  const nodePathKey others[] = {
      {from, 2, std::nullopt},
      {UDPAddr(A("192.0.2.2"), 4000), 1, std::nullopt},
      {UDPAddr(A("192.0.2.1"), 4001), 1, std::nullopt},
      {UDPAddr(A("2001:db8::1"), 4000), 1, std::nullopt},
      {from, 1, A("0.0.0.0")},
      {from, 1, A("198.51.100.7")},
      {from, 1, A("2001:db8::7")},
  };
  std::vector<nodeKeyBytes> seen{nodeKeyOf(base)};
  for (const auto& k : others) {
    const nodeKeyBytes b = nodeKeyOf(k);
    for (const auto& s : seen) EXPECT_NE(b, s) << k.from << " port " << k.port << " local " << k.local.has_value();
    seen.push_back(b);
  }
  // A ring buffer goes round: a trailer with a local address first, then
  // one without, over junk.
  Bytes buf(bufpool::PacketSize, 0xAA);
  putNodeMeta(buf, 100, 1, from, A("198.51.100.7"));
  putNodeMeta(buf, 100, 1, from, std::nullopt);
  EXPECT_TRUE(std::equal(seen[0].begin(), seen[0].end(), buf.begin() + nodeMetaPort));
}

TEST_F(PortSetTest, IDsQuarantinedFor120Seconds) {
  make(1);
  auto now = clock.Wall();
  auto [id, ok] = ps->ReserveID(now);
  ASSERT_TRUE(ok);
  EXPECT_NE(id, 0u);
  ps->ReleaseID(id, now);
  NodeCarrierParams p{id, recordKeys(1), 0, UDPAddr(A("127.0.0.1"), 9), A("127.0.0.1"), port(0), now};
  for (auto t : {now, now + 119s}) {
    clock.Advance(t - clock.Wall());
    auto r = ps->NewCarrier(p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errs::Is(r.error(), ErrCarrierID));
  }
  clock.Advance(1s);
  auto c = ps->NewCarrier(p);
  ASSERT_TRUE(c) << c.error().Message();
  // A live id is not given back by ReleaseID, and cannot be registered twice.
  ps->ReleaseID(id, clock.Wall());
  EXPECT_EQ(ps->lookupID(id), *c);
  EXPECT_TRUE(errs::Is(ps->NewCarrier(p).error(), ErrCarrierID));
  (void)(*c)->Close();
  EXPECT_EQ(ps->lookupID(id), nullptr);
  EXPECT_TRUE(errs::Is(ps->NewCarrier(p).error(), ErrCarrierID));

  p.ID = 0;
  EXPECT_TRUE(errs::Is(ps->NewCarrier(p).error(), ErrCarrierID));
  p.ID = 77;
  p.LocalPort = 1;
  auto r = ps->NewCarrier(p);
  EXPECT_TRUE(errs::Is(r.error(), ErrPortSet));
  EXPECT_EQ(r.error().Message(), "carrier: invalid UDP port set configuration: carrier on port 1 outside the set");
}

TEST_F(PortSetTest, FullIDTableEvictsOnlyQuarantined) {
  make(1);
  auto now = clock.Wall();
  std::vector<uint32_t> held;
  while (held.size() < nodeIDLimit) {
    auto [id, ok] = ps->ReserveID(now);
    ASSERT_TRUE(ok);
    held.push_back(id);
  }
  EXPECT_FALSE(ps->ReserveID(now).second);
  uint32_t unknown = 1;
  while (std::find(held.begin(), held.end(), unknown) != held.end()) unknown++;
  NodeCarrierParams p{unknown, recordKeys(1), 0, UDPAddr(A("127.0.0.1"), 9), A("127.0.0.1"), port(0), now};
  auto r = ps->NewCarrier(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "carrier: UDP carrier id zero, in use or quarantined: 65536 ids held");
  ps->ReleaseID(held[0], now);
  auto c = ps->NewCarrier(p);
  ASSERT_TRUE(c) << c.error().Message();
  (void)(*c)->Close();
  // The new quarantined id makes room for one more reservation.
  EXPECT_TRUE(ps->ReserveID(now).second);
}

TEST_F(PortSetTest, RoutingBySizeKindAndID) {
  std::vector<std::pair<Bytes, uint16_t>> unrouted;
  make(1, [&](Packet& p) {
    unrouted.emplace_back(Bytes(p.Data.begin(), p.Data.end()), p.LocalPort);
    p.Release();
  });
  Client cl(loops.Next(), keys, recordKeys(1), 99);
  auto c = carrier(99, port(0), cl);
  auto route = [&](const Bytes& d) {
    auto b = bufpool::GetPacket();
    std::copy(d.begin(), d.end(), b.data());
    ps->routeForTest(0, std::move(b), d.size(), cl.addr(), A("127.0.0.1"));
  };
  Bytes payload(1500 - 25, 1);
  route(cl.packet(0, payload));  // 1500 bytes: the carrier's
  Bytes big(1501, 1);
  route(big);
  route(Bytes(25, 1));
  EXPECT_EQ(ps->Stats().Oversize, 1u);
  EXPECT_EQ(ps->Stats().Undersize, 1u);
  EXPECT_TRUE(unrouted.empty());

  Client stranger(loops.Next(), keys, recordKeys(1), 1234);
  Bytes other = stranger.packet(0, Bytes(1, 2));  // 26 bytes, unknown id
  route(other);
  Bytes kind = cl.packet(1, Bytes(1, 2), 5);  // not a data packet
  route(kind);
  ASSERT_EQ(unrouted.size(), 2u);
  EXPECT_EQ(unrouted[0].first, other);
  EXPECT_EQ(unrouted[0].second, port(0));
  EXPECT_EQ(unrouted[1].first, kind);
  EXPECT_EQ(ps->Stats().UnknownID, 1u);

  Bytes buf(bufpool::RecordSize);
  ASSERT_TRUE(confirm(c));
  auto rec = read(c, buf);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Number, 0u);
  EXPECT_EQ(Bytes(rec->Plaintext.begin(), rec->Plaintext.end()), payload);
  (void)c->Close();
}

TEST_F(PortSetTest, RingLimitsPerCarrierAndNode) {
  make(1);
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::shared_ptr<NodeUDPConn>> carriers;
  for (uint32_t i = 0; i < 9; i++) {
    clients.push_back(std::make_unique<Client>(loops.Next(), keys, recordKeys(1), 100 + i));
    carriers.push_back(carrier(100 + i, port(0), *clients.back()));
  }
  uint64_t pn = 0;
  auto push = [&](size_t i) {
    Bytes d = clients[i]->packet(pn++, Bytes(1, 1));
    auto b = bufpool::GetPacket();
    std::copy(d.begin(), d.end(), b.data());
    ps->routeForTest(0, std::move(b), d.size(), clients[i]->addr(), A("127.0.0.1"));
  };
  for (size_t k = 0; k < nodeRingCarrier + 1; k++) push(0);
  EXPECT_EQ(ps->Stats().RingDrops, 1u);
  // What the reader took from the ring and has not opened yet still counts:
  // one record read makes room for one.
  ASSERT_TRUE(confirm(carriers[0]));
  Bytes buf(bufpool::RecordSize);
  auto first = read(carriers[0], buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 0u);
  const uint64_t late = pn;
  push(0);
  push(0);
  EXPECT_EQ(ps->Stats().RingDrops, 2u);
  // 1024 queued; seven more carriers fill the node's 8192.
  for (size_t i = 1; i < 8; i++) {
    for (size_t k = 0; k < nodeRingCarrier; k++) push(i);
  }
  EXPECT_EQ(ps->Stats().RingDrops, 2u);
  push(8);
  EXPECT_EQ(ps->Stats().RingDrops, 3u);
  // The reader takes the ring in order, across its batches and the ring's
  // wrap.
  for (uint64_t want = 1; want < nodeRingCarrier; want++) {
    auto r = read(carriers[0], buf);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Number, want);
  }
  auto last = read(carriers[0], buf);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Number, late);
  // Closing returns every buffer and the count with it, those a reader
  // took and had not opened too: fresh carriers fill the node's rings
  // whole again.
  ASSERT_TRUE(confirm(carriers[1]));
  for (auto& c : carriers) (void)c->Close();
  EXPECT_FALSE(read(carriers[1], buf));
  push(8);
  EXPECT_EQ(ps->Stats().UnknownID, 1u);
  for (uint32_t i = 0; i < 8; i++) {
    clients.push_back(std::make_unique<Client>(loops.Next(), keys, recordKeys(1), 200 + i));
    carriers.push_back(carrier(200 + i, port(0), *clients.back()));
  }
  for (size_t i = 9; i < 17; i++) {
    for (size_t k = 0; k < nodeRingCarrier; k++) push(i);
  }
  EXPECT_EQ(ps->Stats().RingDrops, 3u);
  for (auto& c : carriers) (void)c->Close();
}

TEST_F(PortSetTest, ManyCarriersOverSeveralPorts) {
  make(4);
  ASSERT_NO_FATAL_FAILURE(run());
  ASSERT_EQ(ps->Stats().Bound, 4);
  constexpr int n = 24;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::shared_ptr<NodeUDPConn>> carriers;
  for (int i = 0; i < n; i++) {
    auto id = ps->ReserveID(clock.Wall()).first;
    clients.push_back(std::make_unique<Client>(loops.Next(), keys, recordKeys(static_cast<uint8_t>(id)), id));
    carriers.push_back(carrier(id, portOf(i % 4), *clients.back()));
  }
  Bytes buf(bufpool::RecordSize);
  for (int i = 0; i < n; i++) {
    Bytes hello(40, static_cast<uint8_t>(i));
    clients[i]->send(0, hello, portOf(i % 4));
    ASSERT_TRUE(confirm(carriers[i]));
    auto rec = read(carriers[i], buf);
    ASSERT_TRUE(rec);
    EXPECT_EQ(Bytes(rec->Plaintext.begin(), rec->Plaintext.end()), hello);
    Bytes answer = framed(100, static_cast<uint8_t>(i));
    ASSERT_TRUE(write(carriers[i], 0, answer));
    auto in = clients[i]->recv(loops.Next());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->payload, Bytes(answer.begin() + framedReserve, answer.end()));
    EXPECT_EQ(in->from.port(), portOf(i % 4));
  }
  // Replays, old numbers and forgeries are counted and dropped.
  Client& c0 = *clients[0];
  c0.send(9000, Bytes(1, 1), portOf(0));
  ASSERT_TRUE(read(carriers[0], buf));
  auto replay = c0.packet(9000, Bytes(1, 1));
  ASSERT_TRUE(c0.sock->WritePacket(replay, UDPAddr(A("127.0.0.1"), portOf(0))));
  c0.send(5, Bytes(1, 1), portOf(0));
  auto forged = c0.packet(9001, Bytes(1, 1));
  forged.back() ^= 1;
  ASSERT_TRUE(c0.sock->WritePacket(forged, UDPAddr(A("127.0.0.1"), portOf(0))));
  c0.send(9002, Bytes(3, 3), portOf(0));
  auto rec = read(carriers[0], buf);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Number, 9002u);
  auto st = ps->Stats();
  EXPECT_EQ(st.Replayed, 1u);
  EXPECT_EQ(st.TooOld, 1u);
  EXPECT_EQ(st.AuthFailed, 1u);

  // Ending Run closes every carrier and quarantines its id.
  stopRun();
  st = ps->Stats();
  EXPECT_EQ(st.Bound, 0);
  EXPECT_EQ(st.Missing, 4);
  for (auto& c : carriers) {
    EXPECT_FALSE(rt::testing::RunOn(loops.At(1).get_executor(), c->ReadRecord(buf)));
    EXPECT_EQ(ps->lookupID(c->ID()), nullptr);
  }
  EXPECT_EQ(budget->Used(), 0);
}

TEST_F(PortSetTest, PathsFollowTheClientAfterValidation) {
  make(2);
  ASSERT_NO_FATAL_FAILURE(run());
  Client cl(loops.Next(), keys, recordKeys(3), 41);
  auto c = carrier(41, port(0), cl);
  Bytes buf(bufpool::RecordSize);
  cl.send(0, Bytes(10, 1), port(0));
  ASSERT_TRUE(confirm(c));
  ASSERT_TRUE(read(c, buf));

  // The record limit and what lies beyond it.
  EXPECT_EQ(c->MaxRecord(), 1179);
  ASSERT_TRUE(write(c, 0, framed(1179)));
  auto in = cl.recv(loops.Next());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size, 1200u);
  auto r = write(c, 1, framed(1180));
  EXPECT_TRUE(errs::Is(r.error(), record::ErrTooLarge));
  r = write(c, 1, framed(0));
  ASSERT_FALSE(r);
  EXPECT_FALSE(errs::Is(r.error(), record::ErrTooLarge));

  // The path size search climbs on an acknowledged probe.
  rt::TimePoint t = clock.Now();
  ProbeWant w = c->WantProbe(t, 10ms, 1ms);
  ASSERT_TRUE(w.OK);
  ASSERT_EQ(w.Token & nodeTokenPMTU, nodeTokenPMTU);
  c->ProbeSent(w.Token, 2, t);
  ASSERT_TRUE(write(c, 2, framed(static_cast<size_t>(w.Size))));
  ASSERT_TRUE(cl.recv(loops.Next()));
  c->ProbeDone(w.Token, true, t + 10ms);
  EXPECT_EQ(c->MaxRecord(), w.Size);
  EXPECT_GT(c->MaxRecord(), 1179);

  // A new source port to another node port: the new path gets a probe of
  // three times what came from it, and records flow on meanwhile.
  cl.rebind(loops.Next(), "127.0.0.1");
  cl.send(1, Bytes(1, 2), port(1));  // 26 bytes
  auto rec = read(c, buf);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Number, 1u);
  w = c->WantProbe(t, 10ms, 1ms);
  ASSERT_TRUE(w.OK);
  EXPECT_EQ(w.Token & nodeTokenPMTU, 0u);
  EXPECT_EQ(w.Size, 78 - nodeOverheadS2C);
  c->ProbeSent(w.Token, 3, t);
  ASSERT_TRUE(write(c, 3, framed(static_cast<size_t>(w.Size))));
  in = cl.recv(loops.Next());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size, 78u);
  EXPECT_EQ(in->from.port(), port(1));
  // Nothing more for an unvalidated path beyond its three times.
  ProbeWant more = c->WantProbe(t, 10ms, 1ms);
  EXPECT_TRUE(!more.OK || (more.Token & nodeTokenPMTU));
  c->ProbeDone(w.Token, true, t + 5ms);
  EXPECT_EQ(ps->Stats().Validations, 1u);
  EXPECT_EQ(c->RemoteAddr(), cl.addr());
  EXPECT_EQ(c->PathEpoch().first, 0u);
  const int grown = c->MaxRecord();
  ASSERT_TRUE(write(c, 4, framed(100, 4)));
  in = cl.recv(loops.Next());
  ASSERT_TRUE(in);
  EXPECT_EQ(in->num, 4u);
  EXPECT_EQ(in->from.port(), port(1));
  EXPECT_GT(grown, 1179);
  // Packets on the path in use take the reader's short way from here on.
  cl.send(5, Bytes(10, 5), port(1));
  ASSERT_TRUE(read(c, buf));

  // A new client address opens a new epoch and starts the search again.
  cl.rebind(loops.Next(), "127.0.0.2");
  cl.send(6, Bytes(400, 5), port(1));
  ASSERT_TRUE(read(c, buf));
  w = c->WantProbe(t, 10ms, 1ms);
  ASSERT_TRUE(w.OK);
  EXPECT_EQ(w.Size, 1200 - nodeOverheadS2C);  // 3 x 426, capped
  c->ProbeSent(w.Token, 6, t);
  ASSERT_TRUE(write(c, 6, framed(static_cast<size_t>(w.Size))));
  ASSERT_TRUE(cl.recv(loops.Next()));
  c->ProbeDone(w.Token, true, t + 7ms);
  EXPECT_EQ(c->PathEpoch(), std::make_pair(uint64_t{1}, rt::Duration(7ms)));
  EXPECT_EQ(c->MaxRecord(), 1179);
  EXPECT_EQ(c->RemoteAddr().address(), A("127.0.0.2"));

  // A late packet from the old path, numbered before the switch, makes no
  // candidate; newer ones do, and a third path pushes out the older one.
  Client old(loops.Next(), keys, recordKeys(3), 41);
  old.send(2, Bytes(1, 1), port(0));
  cl.send(7, Bytes(1, 1), port(0));  // same address, new node port: a candidate
  ASSERT_TRUE(read(c, buf));
  ASSERT_TRUE(read(c, buf));
  EXPECT_EQ(ps->Stats().ValidationFailures, 0u);
  old.send(8, Bytes(1, 1), port(1));
  ASSERT_TRUE(read(c, buf));
  Client third(loops.Next(), keys, recordKeys(3), 41);
  third.send(9, Bytes(1, 1), port(1));
  ASSERT_TRUE(read(c, buf));
  EXPECT_EQ(ps->Stats().ValidationFailures, 1u);
  // Candidates not validated within 3 x max(1 s, probe time-out) expire.
  clock.Advance(3s);
  (void)c->WantProbe(clock.Now(), 10ms, 1ms);
  EXPECT_EQ(ps->Stats().ValidationFailures, 3u);
  (void)c->Close();
}

// Writes records one after another on the writer's loop, as a session's
// writer task does.
// With thenClose the writer ends the carrier at once, as a session does
// after its CLOSE.
asio::awaitable<Result<void>> writeAll(std::shared_ptr<NodeUDPConn> c, std::vector<std::pair<uint64_t, Bytes>> recs,
                                       bool thenClose = false) {
  for (auto& [num, rec] : recs) {
    auto r = co_await c->WriteRecord(num, rec);
    if (!r) co_return r.error();
  }
  if (thenClose) (void)c->Close();
  co_return Result<void>{};
}

// Records written in a row leave several per system call; a probe among
// them leaves after those before it, so the client sees them all in order.
TEST_F(PortSetTest, WritesLeaveInBatchesInOrder) {
  make(1);
  ASSERT_NO_FATAL_FAILURE(run());
  Client cl(loops.Next(), keys, recordKeys(6), 8);
  auto c = carrier(8, port(0), cl);
  cl.send(0, Bytes(10, 1), port(0));
  ASSERT_TRUE(confirm(c));
  Bytes buf(bufpool::RecordSize);
  ASSERT_TRUE(read(c, buf));

  constexpr uint64_t n = 2 * outbound::sendBatch + 3;
  constexpr uint64_t probeAt = outbound::sendBatch + 2;
  ProbeWant w = c->WantProbe(clock.Now(), 10ms, 1ms);
  ASSERT_TRUE(w.OK);
  c->ProbeSent(w.Token, probeAt, clock.Now());
  std::vector<std::pair<uint64_t, Bytes>> recs;
  for (uint64_t i = 0; i < n; i++) {
    recs.emplace_back(i, framed(i == probeAt ? static_cast<size_t>(w.Size) : 100 + i, static_cast<uint8_t>(i)));
  }
  auto wrote = rt::testing::RunOn(loops.At(1).get_executor(), writeAll(c, recs));
  ASSERT_TRUE(wrote) << wrote.error().Message();
  for (uint64_t i = 0; i < n; i++) {
    SCOPED_TRACE(i);
    auto in = cl.recv(loops.Next());
    ASSERT_TRUE(in);
    EXPECT_EQ(in->num, i);
    EXPECT_EQ(in->payload, Bytes(recs[i].second.begin() + framedReserve, recs[i].second.end()));
  }
  (void)c->Close();
}

// Records still waiting in the batch when their writer ends the carrier
// leave before it closes.
TEST_F(PortSetTest, CloseSendsWhatWaitsInTheBatch) {
  make(1);
  ASSERT_NO_FATAL_FAILURE(run());
  Client cl(loops.Next(), keys, recordKeys(7), 9);
  auto c = carrier(9, port(0), cl);
  cl.send(0, Bytes(10, 1), port(0));
  ASSERT_TRUE(confirm(c));
  Bytes buf(bufpool::RecordSize);
  ASSERT_TRUE(read(c, buf));
  std::vector<std::pair<uint64_t, Bytes>> recs;
  for (uint64_t i = 0; i < 3; i++) recs.emplace_back(i, framed(100, static_cast<uint8_t>(i)));
  ASSERT_TRUE(rt::testing::RunOn(loops.At(1).get_executor(), writeAll(c, recs, true)));
  for (uint64_t i = 0; i < 3; i++) {
    auto in = cl.recv(loops.Next());
    ASSERT_TRUE(in) << i;
    EXPECT_EQ(in->num, i);
  }
}

TEST_F(PortSetTest, ConfirmationAndIdleLimits) {
  make(1);
  Client cl(loops.Next(), keys, recordKeys(4), 5);
  auto ex = loops.At(1).get_executor();

  // The port's buffer grows as soon as the carrier exists: its client sends
  // a whole window before the first record confirms it.
  const int64_t idle = budget->Used();
  auto c = carrier(5, port(0), cl);
  EXPECT_EQ(budget->Used(), idle + nodePortReserve);
  auto fut = asio::co_spawn(ex, c->Confirm(bg, 10s), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(10s);
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrUnconfirmed));
  EXPECT_EQ(r.error().Message(), "carrier: node UDP carrier 5 after 10s: carrier: UDP carrier not confirmed in time");
  EXPECT_EQ(ps->Stats().UnconfirmedExpired, 1u);
  EXPECT_EQ(ps->lookupID(5), nullptr);
  EXPECT_EQ(budget->Used(), idle);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  auto c2 = carrier(6, port(0), cl);
  auto fut2 = asio::co_spawn(ex, c2->Confirm(ctx, 10s), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(1));
  cancel();
  r = fut2.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), rt::ErrCanceled));
  EXPECT_EQ(ps->lookupID(6), nullptr);

  // Reading fails 45 s after the last authenticated packet; packets that
  // do not open keep nothing alive.
  Client cl3(loops.Next(), keys, recordKeys(5), 7);
  auto c3 = carrier(7, port(0), cl3);
  auto route = [&](const Bytes& d) {
    auto b = bufpool::GetPacket();
    std::copy(d.begin(), d.end(), b.data());
    ps->routeForTest(0, std::move(b), d.size(), cl3.addr(), A("127.0.0.1"));
  };
  route(cl3.packet(0, Bytes(3, 3)));
  ASSERT_TRUE(confirm(c3));
  Bytes buf(bufpool::RecordSize);
  auto first = read(c3, buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 0u);
  EXPECT_EQ(Bytes(first->Plaintext.begin(), first->Plaintext.end()), Bytes(3, 3));
  auto reading = asio::co_spawn(ex, c3->ReadRecord(buf), asio::use_future);
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(30s);
  Client imposter(loops.Next(), keys, recordKeys(9), 7);
  route(imposter.packet(1, Bytes(3, 3)));
  ASSERT_TRUE(clock.AwaitPending(1));
  clock.Advance(15s);
  auto rr = reading.get();
  ASSERT_FALSE(rr);
  EXPECT_TRUE(errs::Is(rr.error(), ErrIdle));
  EXPECT_EQ(ps->Stats().AuthFailed, 1u);

  // Closing twice is harmless; afterwards nothing goes in or out.
  ASSERT_TRUE(c3->Close());
  ASSERT_TRUE(c3->Close());
  EXPECT_TRUE(errs::Is(write(c3, 1, framed(10)).error(), netconn::ErrClosed));
  EXPECT_TRUE(errs::Is(read(c3, buf).error(), netconn::ErrClosed));
  route(cl3.packet(2, Bytes(3, 3)));
  EXPECT_EQ(ps->Stats().UnknownID, 1u);
}

}  // namespace
}  // namespace vrx::carrier
