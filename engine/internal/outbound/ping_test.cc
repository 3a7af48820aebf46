/*
 * Tests the admission limits and timeout bounds of Pinger against a fake sender, and the mapping
 * of ICMP error reports to outcomes against a table; no packet is sent. The fake parks each echo
 * on a signal, so the test decides when slots free up, and a mutex guards what the echo tasks
 * record.
 */
#include <condition_variable>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "engine/internal/outbound/ping.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/rt/testing.h"

namespace vrx::outbound {
namespace {

namespace ip = asio::ip;

using rt::testing::A;

// Echoes that wait until the test releases them, recording what they were
// asked.
struct heldEchoes {
  // Notified once; echoes accepted later in the test rely on it staying set.
  rt::Signal release;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<EchoRequest> asked;
  int completed = 0;

  EchoSendFunc send() {
    return [this](EchoRequest req) -> asio::awaitable<EchoReply> {
      {
        std::lock_guard lock(mu);
        asked.push_back(req);
      }
      co_await release.Ready();
      EchoReply r;
      r.Kind = EchoReplied;
      r.From = req.Dst;
      r.Payload = req.Payload;
      co_return r;
    };
  }
  std::function<void(EchoReply)> done() {
    return [this](EchoReply) {
      std::lock_guard lock(mu);
      ++completed;
      cv.notify_all();
    };
  }
  // n is a running total, not a count of new completions; ten seconds without reaching it fails
  // the test.
  void waitCompleted(int n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return completed >= n; }));
  }
};

TEST(Pinger, Limits) {
  rt::Loops loops(1, 1);
  heldEchoes held;
  Pinger p(loops.Next(), held.send());
  auto req = [](const char* dst) {
    EchoRequest r;
    r.Dst = A(dst);
    return r;
  };
  // Eight to one address; the ninth is refused, another address is not.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(p.Echo(req("192.0.2.1"), held.done())) << i;
  // The IPv4-mapped form counts against the same address, so unmapping must come before the
  // per-destination count.
  EXPECT_FALSE(p.Echo(req("::ffff:192.0.2.1"), held.done()));
  // 64 in all.
  int accepted = 8;
  // Hosts 2 to 8 take eight each: 8 + 7 * 8 = 64.
  for (int host = 2; accepted < 64; ++host) {
    std::string dst = "192.0.2." + std::to_string(host);
    for (int i = 0; i < 8 && accepted < 64; ++i, ++accepted) EXPECT_TRUE(p.Echo(req(dst.c_str()), held.done()));
  }
  // A fresh address, so only the total can refuse it.
  EXPECT_FALSE(p.Echo(req("198.51.100.1"), held.done()));

  // Bad requests are refused at once.
  EchoRequest big = req("198.51.100.2");
  big.Payload.resize(pingPayloadMax + 1);
  // The held echoes must finish first, or the refusals below could come from the limits rather
  // than from the bad requests.
  held.release.Notify();
  held.waitCompleted(64);
  EXPECT_FALSE(p.Echo(big, held.done()));
  EXPECT_FALSE(p.Echo(req("0.0.0.0"), held.done()));
  EXPECT_FALSE(p.Echo(req("::"), held.done()));
  EXPECT_FALSE(p.Echo(req("198.51.100.3"), nullptr));
  big.Payload.resize(pingPayloadMax);
  EXPECT_TRUE(p.Echo(big, held.done()));

  // Timeouts: 0 means 4 s, anything above 10 s is cut to 10 s.
  EchoRequest t0 = req("198.51.100.4"), t30 = req("198.51.100.5");
  t30.Timeout = 30s;
  EXPECT_TRUE(p.Echo(t0, held.done()));
  EXPECT_TRUE(p.Echo(t30, held.done()));
  // The 64 held, the largest payload and the two timeouts make 67.
  held.waitCompleted(67);
  {
    std::lock_guard lock(held.mu);
    EXPECT_EQ(held.asked[0].Dst, A("192.0.2.1"));
    EXPECT_EQ(held.asked[held.asked.size() - 2].Timeout, pingTimeout);
    EXPECT_EQ(held.asked.back().Timeout, pingTimeoutMax);
  }
  rt::testing::RunOn(loops.Next(), p.Close());
  EXPECT_FALSE(p.Echo(req("192.0.2.1"), held.done()));
}

TEST(Pinger, Outcomes) {
  // router false leaves the report's sender unknown; want is the code expected in the reply, 0 for
  // a timeout. Types depend on the family: 3 is unreachable for IPv4 and time exceeded for IPv6.
  struct Case {
    bool v6;
    uint8_t type, code;
    bool router;
    EchoKind kind;
    uint8_t want;
  } cases[] = {
      {false, 11, 0, true, EchoTimeExceeded, 0}, {false, 11, 1, true, EchoTimeExceeded, 1},
      {false, 11, 0, false, EchoTimeout, 0},     {false, 3, 3, true, EchoUnreachable, 3},
      {false, 3, 13, true, EchoTimeout, 0},      {true, 3, 0, true, EchoTimeExceeded, 0},
      {true, 1, 4, true, EchoUnreachable, 4},    {true, 1, 1, true, EchoUnreachable, 1},
      {true, 2, 0, true, EchoTimeout, 0},
  };
  for (auto c : cases) {
    auto from = c.router ? std::optional<ip::address>(A(c.v6 ? "2001:db8::1" : "10.0.0.1")) : std::nullopt;
    EchoReply r = echoOutcome(c.v6, c.type, c.code, from);
    EXPECT_EQ(r.Kind, c.kind) << int(c.type) << "/" << int(c.code);
    EXPECT_EQ(r.Code, c.want) << int(c.type) << "/" << int(c.code);
  }
}

}  // namespace
}  // namespace vrx::outbound
