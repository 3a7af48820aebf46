/*
 * Tests the dialer's time shares, failure classes, interface binding and whole dials. The first
 * three are checked as plain functions on made-up times, errors and routing tables. The dials run
 * on real event loops against a loopback listener, with canned resolvers in place of DNS, so no
 * outside network is needed. One dial runs on a fake clock, which the test moves by hand while the
 * dial waits.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/dialer.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;
using tcp = ip::tcp;

using rt::testing::A;

// The cases cover each way out: an even share of 2.5 s, a share of 1.67 s raised to 2 s, less than
// 2 s left and so all of it, a single address, and 3 s for two, where the first takes 2 s and
// leaves 1 s. No deadline stays no deadline.
TEST(Dialer, PartialDeadline) {
  const rt::TimePoint now(std::chrono::hours(1));
  struct Case {
    rt::Duration left;
    size_t addrs;
    rt::Duration want;
  } cases[] = {
      {10s, 4, 2500ms}, {10s, 6, 2s}, {1500ms, 3, 1500ms}, {10s, 1, 10s}, {3s, 2, 2s},
  };
  for (auto c : cases) {
    auto got = partialDeadline(now + c.left, now, c.addrs);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got - now, c.want) << c.left.count() << " " << c.addrs;
  }
  EXPECT_FALSE(partialDeadline(std::nullopt, now, 3));
}

TEST(Dialer, Classify) {
  // Wraps the code as a failed dial does, so the cases also show that Classify looks beneath the
  // message.
  auto sys = [](int e) { return errs::Errorf("dial tcp x: %w", errs::FromCode(std::error_code(e, std::system_category()))); };
  struct Case {
    Error err;
    Cause want;
  } cases[] = {
      {Error{}, Cause::Failed},
      {sys(ECONNREFUSED), Cause::Refused},
      {sys(EHOSTUNREACH), Cause::HostUnreachable},
      {sys(ENETUNREACH), Cause::NetUnreachable},
      {errs::Errorf("%w: %s", ErrNoRoute, "203.0.113.9"), Cause::NetUnreachable},
      {sys(ETIMEDOUT), Cause::TimedOut},
      {errs::Errorf("dial: %w", rt::ErrDeadlineExceeded), Cause::TimedOut},
      {errs::Errorf("read: %w", netconn::ErrDeadline), Cause::TimedOut},
      // A lookup that timed out still means the host was not found.
      {errs::Make(DNSError{"i/o timeout", "x.test", true, true, false, rt::ErrDeadlineExceeded}), Cause::HostUnreachable},
      {errs::New("other"), Cause::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.err), c.want) << c.err.Message();
  EXPECT_STREQ(String(Cause::NetUnreachable), "network unreachable");
  EXPECT_STREQ(String(static_cast<Cause>(9)), "failed");
}

TEST(Binding, LeavesLocalDestinationsAloneAndRefusesUnroutedOnes) {
  routes::View v;
  routes::Table t;
  routes::Interface cap, eth;
  cap.LUID = cap.Index = 9;
  eth.LUID = eth.Index = 2;
  cap.Up = eth.Up = true;
  eth.Addrs = {A("10.0.0.2")};
  t.Interfaces = {cap, eth};
  t.Routes = {{{A("0.0.0.0"), 0}, 9, A("0.0.0.0"), 0}, {{A("10.0.0.0"), 8}, 2, A("0.0.0.0"), 0}};
  v.Set(t);
  // The default route covers the IPv4 ones among these too, so index 0 shows that they are not
  // bound by the table.
  for (const char* dst : {"127.0.0.1", "::1", "fe80::1%7", "224.0.0.1", "0.0.0.0"}) {
    auto b = bindingIn(v, A(dst));
    ASSERT_TRUE(b) << dst;
    EXPECT_EQ(b->index, 0u) << dst;
  }
  // Nothing hidden: the system routes.
  EXPECT_EQ(bindingIn(v, A("203.0.113.9"))->index, 9u);
  // With interface 9 left out, the default route no longer counts and nothing else covers
  // 203.0.113.9. The failure must be an error, not an unbound socket that the system would route
  // back through 9.
  v.Exclude(9);
  auto b = bindingIn(v, A("203.0.113.9"));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "outbound: no route outside the capture's adapter: 203.0.113.9");
  EXPECT_EQ(Classify(b.error()), Cause::NetUnreachable);
  b = bindingIn(v, A("::ffff:10.1.2.3"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->index, 2u);
  EXPECT_EQ(b->source, A("10.0.0.2"));
}

// Listens on a loopback port picked by the kernel. No test accepts: the kernel completes
// handshakes for a listening socket by itself, which is enough for a dial to succeed.
class DialLoopback : public ::testing::Test {
 protected:
  DialLoopback() : loops(1, 1), acceptor(loops.At(0), tcp::endpoint(A("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor.local_endpoint().port(); }
  template <class T>
  T run(asio::awaitable<T> a) {
    return rt::testing::RunOn(loops.Next(), std::move(a));
  }
  // Declared before the acceptor, which is built on one of these loops and must be destroyed
  // before them.
  rt::Loops loops;
  tcp::acceptor acceptor;
};

TEST_F(DialLoopback, TriesResolvedAddressesInOrder) {
  // The first address refuses (nothing listens on 127.0.0.2 at this port);
  // the second connects.
  auto d = New().WithLookup([](Context, std::string network, std::string host)
                                -> asio::awaitable<Result<std::vector<ip::address>>> {
    // The dialer turns "tcp4" into "ip4" for the lookup and passes the host without its port.
    EXPECT_EQ(network, "ip4");
    EXPECT_EQ(host, "twice.test");
    co_return std::vector<ip::address>{A("127.0.0.2"), A("127.0.0.1")};
  });
  auto [ctx, cancel] = rt::WithTimeout(Context(), 10s);
  auto c = run(d.DialContext(ctx, "tcp4", "twice.test:" + std::to_string(port())));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().address(), A("127.0.0.1"));
  (void)(*c)->Close();
  cancel();
}

// The caller's deadline is on the dialer's clock, here far behind the real
// one: an address that never answers is given up on once its share of that
// deadline has passed on the same clock, and the next is tried. The
// connection's deadlines run on that clock too.
TEST_F(DialLoopback, AnAddressThatNeverAnswersHasItsShareOnTheDialersClock) {
  // A listener whose queue is full drops every further SYN.
  rt::testing::FullListener hole("127.0.0.2", port());
  // Without a full queue the first address would answer, and the test would prove nothing.
  ASSERT_TRUE(hole.Ok());

  rt::FakeClock behind(rt::TimePoint(1s));
  auto d = New().WithClock(behind).WithLookup(
      [](Context, std::string, std::string) -> asio::awaitable<Result<std::vector<ip::address>>> {
        co_return std::vector<ip::address>{A("127.0.0.2"), A("127.0.0.1")};
      });
  auto [ctx, cancel] = rt::WithTimeout(Context(), 10s, behind);
  // Spawned rather than passed to run, because this thread has to move the clock while the dial is
  // waiting.
  auto dialed = asio::co_spawn(loops.Next(), d.DialContext(ctx, "tcp4", "twice.test:" + std::to_string(port())),
                               asio::use_future);
  // The caller's deadline and the first address's half of it.
  EXPECT_TRUE(behind.AwaitPending(2));
  // The dial starts at 1 s with its deadline at 11 s, so the first of two addresses has until 6 s.
  // This step reaches that point exactly and leaves the second address the remaining 5 s.
  behind.Advance(5s);
  // This wait is in real time and only bounds a dial that hangs. Cancelling before get lets such a
  // dial end, so that the test fails instead of blocking.
  const bool inTime = dialed.wait_for(10s) == std::future_status::ready;
  cancel();
  auto c = dialed.get();
  ASSERT_TRUE(inTime) << "the first address held the dial past its share";
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ((*c)->RemoteAddr().address(), A("127.0.0.1"));
  EXPECT_EQ(&(*c)->DeadlineClock(), &behind);
  (void)(*c)->Close();
}

TEST_F(DialLoopback, ChecksAndFailures) {
  auto refuse = errs::New("refused by check");
  int checked = 0;
  auto d = Checked([&](const tcp::endpoint& ep) -> Error {
    ++checked;
    return ep.port() == port() ? refuse : Error{};
  });
  auto c = run(d.DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(port())));
  ASSERT_FALSE(c);
  // The check's own error must still be found under the dial's wrapping.
  EXPECT_TRUE(errs::Is(c.error(), refuse));
  EXPECT_EQ(checked, 1);

  // A lookup that succeeds with an empty list is a failure of the dial, with its own message.
  auto none = New().WithLookup([](Context, std::string, std::string) -> asio::awaitable<Result<std::vector<ip::address>>> {
    co_return std::vector<ip::address>{};
  });
  c = run(none.DialContext(Context(), "tcp", "empty.test:80"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp empty.test:80: no addresses");

  // Read while the acceptor is still open, since a closed one has no local endpoint. After the
  // close nothing listens on the port and the connect is refused.
  const uint16_t closed = port();
  acceptor.close();
  c = run(New().DialContext(Context(), "tcp", "127.0.0.1:" + std::to_string(closed)));
  ASSERT_FALSE(c);
  EXPECT_EQ(Classify(c.error()), Cause::Refused) << c.error().Message();

  // Fails while the address is being split, before any socket exists; the message names the
  // address once for the dial and once for the split.
  c = run(New().DialContext(Context(), "tcp", "127.0.0.1"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

// Literals are answered with no DNS server: a mapped address comes back as plain IPv4, and an IPv6
// literal asked for as "ip4" is a not-found lookup error.
TEST_F(DialLoopback, LookupNetIPLiterals) {
  auto r = run(LookupNetIP(Context(), "ip", "::ffff:192.0.2.1"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<ip::address>{A("192.0.2.1")});
  r = run(LookupNetIP(Context(), "ip4", "2001:db8::1"));
  ASSERT_FALSE(r);
  auto* e = errs::As<DNSError>(r.error());
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->IsNotFound);
  EXPECT_EQ(r.error().Message(), "lookup 2001:db8::1: no suitable address");
}

}  // namespace
}  // namespace vrx::outbound
