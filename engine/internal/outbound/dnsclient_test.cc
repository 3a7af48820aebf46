#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/dns/msg.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/outbound/dnssockets.h"
#include "engine/internal/rt/loops.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;
using udp = ip::udp;

// A DNS server played by the test: a blocking socket on loopback.
struct fakeServer {
  int fd = -1;
  udp::endpoint addr;
  udp::endpoint peer;

  explicit fakeServer(int type = SOCK_DGRAM) {
    fd = ::socket(AF_INET, type, 0);
    udp::endpoint any(ip::make_address("127.0.0.1"), 0);
    ::bind(fd, any.data(), static_cast<socklen_t>(any.size()));
    socklen_t len = static_cast<socklen_t>(addr.capacity());
    ::getsockname(fd, addr.data(), &len);
    addr.resize(len);
    if (type == SOCK_STREAM) ::listen(fd, 4);
  }
  ~fakeServer() { ::close(fd); }

  // The next query, or nothing within limit.
  std::optional<Bytes> query(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes b(4096);
    socklen_t len = static_cast<socklen_t>(peer.capacity());
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, peer.data(), &len);
    if (n < 0) return std::nullopt;
    peer.resize(len);
    b.resize(static_cast<size_t>(n));
    return b;
  }
  void reply(const Bytes& m) { ::sendto(fd, m.data(), m.size(), 0, peer.data(), static_cast<socklen_t>(peer.size())); }
};

// The query turned into an answer with the given response code.
Bytes answerTo(Bytes q, int rcode, int idDelta = 0, uint16_t qtypeDelta = 0) {
  uint16_t id = static_cast<uint16_t>((q[0] << 8 | q[1]) + idDelta);
  dns::SetID(q, id);
  q[2] = 0x81;
  q[3] = static_cast<uint8_t>(0x80 | rcode);
  q[11] = 0;  // no OPT record in the answer
  q.resize(q.size() - 11);
  q[q.size() - 3] = static_cast<uint8_t>(q[q.size() - 3] + qtypeDelta);
  return q;
}

class Exchange : public ::testing::Test {
 protected:
  Exchange() : loops(1, 1) {}
  std::future<Result<Bytes>> start(std::vector<udp::endpoint> servers, bool tcpOnly = false,
                                   const std::string& name = "host.test") {
    Bytes q;
    EXPECT_TRUE(dns::NewQuery(q, 4242, name, dns::TypeA, dns::EDNSSize));
    return asio::co_spawn(loops.Next(), ExchangeServers(Context(), q, std::move(servers), tcpOnly, clock),
                          asio::use_future);
  }
  static int rcodeOf(const Bytes& m) { return dns::ParseHeader(m)->Rcode(); }

  rt::FakeClock clock;
  rt::Loops loops;
};

TEST_F(Exchange, NextServerEvery500msUntilOneAnswers) {
  fakeServer s1, s2, s3;
  auto got = start({s1.addr, s2.addr, s3.addr});
  auto q1 = s1.query();
  ASSERT_TRUE(q1);
  // The exchange's default deadline, the first read's resend and the wait
  // for the next server.
  ASSERT_TRUE(clock.AwaitPending(3));
  clock.Advance(499ms);
  EXPECT_FALSE(s2.query(std::chrono::milliseconds(100)));
  clock.Advance(1ms);
  auto q2 = s2.query();
  ASSERT_TRUE(q2);
  // Every server sees the same wire ID.
  EXPECT_EQ(*q1, *q2);
  ASSERT_TRUE(clock.AwaitPending(4));
  clock.Advance(500ms);
  auto q3 = s3.query();
  ASSERT_TRUE(q3);
  s3.reply(answerTo(*q3, dns::RcodeSuccess));
  auto r = got.get();
  ASSERT_TRUE(r) << r.error().Message();
  // The caller's ID comes back, whatever went on the wire.
  EXPECT_EQ(dns::ParseHeader(*r)->ID, 4242);
}

TEST_F(Exchange, ErrorAnswersStartTheNextServerAtOnce) {
  for (int second : {dns::RcodeNXDomain, dns::RcodeRefused}) {
    fakeServer s1, s2;
    auto got = start({s1.addr, s2.addr});
    auto q = s1.query();
    ASSERT_TRUE(q);
    s1.reply(answerTo(*q, dns::RcodeServFail));
    // No time passes: the failure alone starts the second server.
    auto q2 = s2.query();
    ASSERT_TRUE(q2);
    s2.reply(answerTo(*q2, second));
    auto r = got.get();
    ASSERT_TRUE(r);
    // A final answer wins; failing that, the first answer is the result.
    EXPECT_EQ(rcodeOf(*r), second == dns::RcodeNXDomain ? dns::RcodeNXDomain : dns::RcodeServFail);
  }
}

TEST_F(Exchange, AnswersForOtherQueriesAreIgnored) {
  fakeServer s;
  auto got = start({s.addr});
  auto q = s.query();
  ASSERT_TRUE(q);
  s.reply(answerTo(*q, dns::RcodeSuccess, 1));     // another ID
  s.reply(answerTo(*q, dns::RcodeSuccess, 0, 1));  // another question
  Bytes notResponse = answerTo(*q, dns::RcodeSuccess);
  notResponse[2] &= 0x7f;
  s.reply(notResponse);
  s.reply(Bytes{1, 2, 3});  // not DNS at all
  s.reply(answerTo(*q, dns::RcodeNXDomain));
  auto r = got.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rcodeOf(*r), dns::RcodeNXDomain);
}

TEST_F(Exchange, SilentServerIsAskedAgainEverySecondUntilTheEnd) {
  fakeServer s;
  auto got = start({s.addr});
  ASSERT_TRUE(s.query());
  for (int resend = 1; resend <= 4; ++resend) {
    ASSERT_TRUE(clock.AwaitPending(2));
    clock.Advance(1s);
    ASSERT_TRUE(s.query()) << "resend " << resend;
  }
  ASSERT_TRUE(clock.AwaitPending(2));
  clock.Advance(1s);
  auto r = got.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), rt::ErrDeadlineExceeded)) << r.error().Message();
  // A socket that saw no answer is not used again.
  const uint16_t silent = s.peer.port();
  auto next = start({s.addr});
  auto q = s.query();
  ASSERT_TRUE(q);
  EXPECT_NE(s.peer.port(), silent);
  s.reply(answerTo(*q, dns::RcodeSuccess));
  EXPECT_TRUE(next.get());
}

// Exchanges at once go out from sockets of their own; a socket is used again
// once its exchange has its answer.
TEST_F(Exchange, SocketCarriesOneQueryAtATime) {
  fakeServer s;
  auto a = start({s.addr});
  auto qa = s.query();
  ASSERT_TRUE(qa);
  const udp::endpoint pa = s.peer;
  auto b = start({s.addr});
  auto qb = s.query();
  ASSERT_TRUE(qb);
  const udp::endpoint pb = s.peer;
  EXPECT_NE(pa.port(), pb.port());
  s.reply(answerTo(*qb, dns::RcodeSuccess));
  ASSERT_TRUE(b.get());
  // a still waits for its answer: the next exchange takes b's socket.
  auto c = start({s.addr});
  auto qc = s.query();
  ASSERT_TRUE(qc);
  EXPECT_EQ(s.peer.port(), pb.port());
  s.reply(answerTo(*qc, dns::RcodeSuccess));
  s.peer = pa;
  s.reply(answerTo(*qa, dns::RcodeSuccess));
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(c.get());
}

// One exchange after another shares a socket until it has served its
// queries or its time, then a new one (a new port) takes over.
TEST_F(Exchange, SocketIsRetiredAfterItsUsesOrItsLife) {
  fakeServer s;
  auto ask = [&] {
    auto r = start({s.addr});
    auto q = s.query();
    if (!q) return uint16_t{0};
    s.reply(answerTo(*q, dns::RcodeSuccess));
    return r.get() ? s.peer.port() : uint16_t{0};
  };
  std::vector<uint16_t> ports;
  for (int i = 0; i < detail::exchangeSocketUses + 1; ++i) ports.push_back(ask());
  ASSERT_EQ(std::count(ports.begin(), ports.end(), uint16_t{0}), 0);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ports[0]), detail::exchangeSocketUses);
  EXPECT_NE(ports.back(), ports[0]);
  EXPECT_EQ(ask(), ports.back());
  clock.Advance(detail::exchangeSocketLife);
  EXPECT_NE(ask(), ports.back());
}

// An answer that comes after its exchange ended waits on the socket the next
// exchange takes; that exchange passes it over for its own.
TEST_F(Exchange, LateAnswerOnASocketUsedAgainIsIgnored) {
  fakeServer s;
  auto first = start({s.addr}, false, "one.test");
  auto q1 = s.query();
  ASSERT_TRUE(q1);
  s.reply(answerTo(*q1, dns::RcodeNXDomain));
  ASSERT_TRUE(first.get());
  const uint16_t port = s.peer.port();
  s.reply(answerTo(*q1, dns::RcodeNXDomain));  // the same answer again, late
  auto second = start({s.addr}, false, "two.test");
  auto q2 = s.query();
  ASSERT_TRUE(q2);
  ASSERT_EQ(s.peer.port(), port);
  s.reply(answerTo(*q2, dns::RcodeSuccess));
  auto r = second.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(rcodeOf(*r), dns::RcodeSuccess);
}

TEST_F(Exchange, EmptyTCPAnswerIsMalformed) {
  fakeServer s(SOCK_STREAM);
  auto got = start({s.addr}, true);
  int c = ::accept(s.fd, nullptr, nullptr);
  ASSERT_GE(c, 0);
  uint8_t head[2];
  ASSERT_EQ(::recv(c, head, 2, MSG_WAITALL), 2);
  Bytes q(size_t{head[0]} << 8 | head[1]);
  ASSERT_EQ(::recv(c, q.data(), q.size(), MSG_WAITALL), static_cast<ssize_t>(q.size()));
  uint8_t zero[2] = {0, 0};
  ::send(c, zero, 2, 0);
  auto r = got.get();
  ::close(c);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), errNoAnswer));
  EXPECT_TRUE(errs::Is(r.error(), dns::ErrMalformed));
  EXPECT_EQ(r.error().Message(), "outbound: no DNS server answered: 127.0.0.1:" + std::to_string(s.addr.port()) +
                                     ": dns: malformed message: a TCP answer of 0 bytes");
}

TEST_F(Exchange, NoServers) {
  auto r = start({}).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), ErrNoDNSServer));
}

}  // namespace
}  // namespace vrx::outbound
