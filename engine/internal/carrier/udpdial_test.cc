/*
 * Checks the handshake attempt against a fake socket and a test node, on a clock that the tests
 * control. A test typically begins an attempt, turns its Wait into a future, delivers node answers
 * through the socket or lets time run, and then reads the outcome. What the attempt sent is judged
 * from the Inits recorded by the socket, and the answers it accepted from the harness's counter.
 * Since the clock stands still otherwise, many times and round trips can be compared exactly.
 */
#include "engine/internal/carrier/udpdial.h"

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/internal/carrier/udpconn.h"
#include "engine/internal/carrier/udptest.h"
#include "engine/internal/carrier/udptest_harness.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/testing.h"

namespace vrx::carrier {
namespace {

using udptest::Bytes;
using udptest::FakeSocket;
using udptest::Harness;
using udptest::Outcome;
using udptest::TestNode;

double secondsOf(rt::Duration d) { return std::chrono::duration<double>(d).count(); }

TEST(UDPAttempt, SilentNodeGetsInitsOnTheScheduleUntilTheBound) {
  struct Case {
    rt::Duration base;
    std::vector<double> at;  // seconds after the start
  };
  // The gap starts at 1 s and doubles once to the 2 s cap: 0, 1, 3, 5, 7, 9. The next Init would
  // be planned for about 11 s, past the 10 s bound.
  const std::vector<double> byDefault = {0, 1, 3, 5, 7, 9};
  // Gaps of 0.2, 0.4, 0.8 and 1.6 s, then 2 s each, add up to 0.2, 0.6, 1.4, 3, 5, 7 and 9 s.
  const std::vector<double> fast = {0, 0.2, 0.6, 1.4, 3, 5, 7, 9};
  // Zero and negative bases fall back to the default, 5 s is lowered to 1 s and 50 ms is raised to
  // 200 ms.
  const Case cases[] = {
      {0s, byDefault}, {-1s, byDefault}, {5s, byDefault}, {200ms, fast}, {50ms, fast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(gofmt::Duration(c.base));
    Harness h;
    UDPTarget t = h.target();
    t.RetryBase = c.base;
    auto a = h.begin(std::move(t));
    auto f = h.wait(a);
    auto out = h.drive(f);
    ASSERT_FALSE(out);
    EXPECT_TRUE(errs::Is(out.error(), ErrUDPUnanswered));
    EXPECT_EQ(out.error().Message(), "carrier: UDP handshake unanswered within 10s");
    // The last read is armed with the bound itself, so the attempt ends exactly then and not at
    // the next planned Init.
    EXPECT_EQ(h.clock.Now() - h.start, udpHandshakeBound);
    EXPECT_TRUE(h.sock->Closed());

    auto sent = h.sock->Sent();
    ASSERT_EQ(sent.size(), c.at.size());
    std::set<Bytes> echoes;
    for (size_t i = 0; i < sent.size(); i++) {
      // Every gap is jittered by ±10%, so the sum is too.
      double at = secondsOf(sent[i].at - h.start);
      EXPECT_GE(at, c.at[i] * 0.9 - 1e-9) << "Init " << i;
      EXPECT_LE(at, c.at[i] * 1.1 + 1e-9) << "Init " << i;
      EXPECT_GE(sent[i].data.size(), InitMin);
      EXPECT_LE(sent[i].data.size(), InitMax);
      auto in = h.node.ReadInit(sent[i].data);
      ASSERT_TRUE(in);
      EXPECT_EQ(in->cookie, CookieBytes{});
      // Message 1 is the same in each Init while the echo is new, which lets an answer be matched
      // to one copy.
      EXPECT_EQ(in->msg1, h.init(0).msg1);
      echoes.insert(Bytes(in->echo.begin(), in->echo.end()));
    }
    EXPECT_EQ(echoes.size(), sent.size());
    auto ans = a->Answer();
    EXPECT_FALSE(ans.OK);
    EXPECT_FALSE(ans.Cookie);
  }
}

TEST(UDPAttempt, CookiesCauseTwoImmediateResendsAndRideOnLaterInits) {
  Harness h;
  std::atomic<uint8_t> issued{0};
  h.sock->OnWrite = [&](std::span<const uint8_t> d) -> Error {
    auto in = h.node.ReadInit(d);
    CookieBytes c;
    // The cookies are numbered by their fill byte, so the Init at index n should carry cookie n,
    // and the first one none.
    c.fill(++issued);
    h.sock->Deliver(h.node.Cookie(*in, c));
    return {};
  };
  auto a = h.begin();
  auto f = h.wait(a);
  auto out = h.drive(f);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errs::Is(out.error(), ErrUDPUnanswered));

  auto sent = h.sock->Sent();
  ASSERT_GE(sent.size(), 5u);
  // The first Init and the two resends leave at once; the third Cookie
  // sends nothing.
  for (size_t i = 0; i < 3; i++) EXPECT_EQ(sent[i].at, h.start) << i;
  EXPECT_GT(sent[3].at, h.start + 800ms);
  CookieBytes want{};
  EXPECT_EQ(h.init(0).cookie, want);
  want.fill(1);
  EXPECT_EQ(h.init(1).cookie, want);
  want.fill(2);
  EXPECT_EQ(h.init(2).cookie, want);
  // The newest cookie rides on the next scheduled Init.
  want.fill(3);
  EXPECT_EQ(h.init(3).cookie, want);
  want.fill(4);
  EXPECT_EQ(h.init(4).cookie, want);

  auto ans = a->Answer();
  EXPECT_TRUE(ans.Cookie);
  EXPECT_FALSE(ans.OK);
  // Cookies beyond the resend limit still count as answers, one for each Init sent.
  EXPECT_EQ(h.answers.load(), static_cast<int>(sent.size()));
}

TEST(UDPAttempt, ResponseBuildsTheCarrier) {
  Harness h;
  auto a = h.begin();
  auto f = h.wait(a);
  h.untilSent(1);
  // Answers that must not disturb the attempt: a forged one for the first
  // Init and a genuine one for an Init never sent.
  h.after(100ms);
  TestNode::Init stranger = h.init(0);
  stranger.echo.fill(0xee);
  // The forged answer passes the echo check and fails only in Complete; the stranger is dropped at
  // the echo check, before OnAnswer is called.
  h.sock->Deliver(h.node.Forged(h.init(0)));
  h.sock->Deliver(h.node.Respond(stranger));
  h.untilSent(2);
  h.after(250ms);
  rt::WallTime wall = h.clock.Wall();
  // The node's clock runs 2 s ahead of the midpoint of the round trip.
  auto nodeTime = std::chrono::duration_cast<rt::Duration>((wall - 125ms + 2s).time_since_epoch()).count();
  // Answers the second Init, so the round trip is the 250 ms since that one left, and half of it
  // is the 125 ms in nodeTime.
  h.sock->Deliver(h.node.Respond(h.init(1), static_cast<uint64_t>(nodeTime)));
  auto out = f.get();
  ASSERT_TRUE(out) << out.error().Message();
  auto& [conn, welcome] = *out;
  EXPECT_EQ(welcome.Carrier, 3u);
  EXPECT_EQ(welcome.CarrierID, h.node.welcome.CarrierID);
  EXPECT_EQ(conn->Number(), 3u);
  EXPECT_EQ(conn->MaxRecord(), 1175);
  EXPECT_EQ(conn->ConnectTime(), 250ms);
  EXPECT_EQ(conn->ClockOffset(), std::make_pair(rt::Duration(2s), true));
  EXPECT_EQ(conn->Stats().Port, 4000);
  EXPECT_FALSE(h.sock->Closed());
  auto ans = a->Answer();
  EXPECT_TRUE(ans.OK);
  EXPECT_EQ(ans.RTT, 250ms);
  // The forged answer echoed a real Init, the stranger did not.
  EXPECT_EQ(h.answers.load(), 2);
  conn->Close();
  EXPECT_TRUE(h.sock->Closed());
}

TEST(UDPAttempt, ResponseWithoutTimeLeavesTheOffsetUnknown) {
  Harness h;
  // Answering inside the write leaves the clock where it is, hence the connect time of 0. Respond
  // is given no time here.
  h.sock->OnWrite = [&](std::span<const uint8_t> d) -> Error {
    h.sock->Deliver(h.node.Respond(*h.node.ReadInit(d)));
    return {};
  };
  auto out = h.wait(h.begin()).get();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_FALSE(out->first->ClockOffset().second);
  EXPECT_EQ(out->first->ConnectTime(), 0s);
  out->first->Close();
}

TEST(UDPAttempt, RefusalEndsTheAttempt) {
  Harness h;
  auto a = h.begin();
  auto f = h.wait(a);
  h.untilSent(1);
  h.after(40ms);
  h.sock->Deliver(h.node.Refuse(h.init(0), handshake::RefuseRevoked));
  auto out = f.get();
  ASSERT_FALSE(out);
  auto* refused = errs::As<handshake::RefusedError>(out.error());
  ASSERT_NE(refused, nullptr) << out.error().Message();
  EXPECT_EQ(refused->Code, handshake::RefuseRevoked);
  EXPECT_TRUE(h.sock->Closed());
  auto ans = a->Answer();
  // A refusal completes the round trip too: OK means that a Response came, not that it accepted
  // the client.
  EXPECT_TRUE(ans.OK);
  EXPECT_EQ(ans.RTT, 40ms);
}

TEST(UDPAttempt, AbandonedAttemptListensBrieflyAndBuildsNothing) {
  struct Case {
    const char* name;
    size_t initsBefore;   // Inits sent when Abandon is called
    bool answer;          // a Response arrives 1 s later
    rt::Duration endsAt;  // since the Abandon, when no answer arrives
  };
  // endsAt is not read in the answered case. In the late case 0 marks an end at the bound: about 9
  // s plus the 2 s linger would be 11 s, so the 10 s bound wins.
  const Case cases[] = {
      {"early, answered", 1, true, 0s},
      {"early, silent", 1, false, 2s},
      // Abandoned after the Init at about 9 s: listening stops at the bound.
      {"late, silent", 6, false, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto a = h.begin();
    auto f = h.wait(a);
    h.untilSent(c.initsBefore);
    a->Abandon();
    rt::TimePoint abandoned = h.clock.Now();
    if (c.answer) {
      h.after(1s);
      h.sock->Deliver(h.node.Respond(h.init(0)));
      auto out = f.get();
      ASSERT_FALSE(out);
      // The Response is counted but does not replace the error that Abandon set.
      EXPECT_EQ(out.error(), errAbandoned);
      EXPECT_EQ(h.answers.load(), 1);
    } else {
      auto out = h.drive(f);
      ASSERT_FALSE(out);
      EXPECT_TRUE(errs::Is(out.error(), ErrUDPUnanswered));
      EXPECT_EQ(out.error().Message(), "carrier: UDP handshake unanswered: abandoned");
      if (c.endsAt > 0s)
        EXPECT_EQ(h.clock.Now() - abandoned, c.endsAt);
      else
        EXPECT_EQ(h.clock.Now() - h.start, udpHandshakeBound);
    }
    // Abandon stops the schedule: no Init leaves during the linger.
    EXPECT_EQ(h.sock->SentCount(), c.initsBefore);
    EXPECT_TRUE(h.sock->Closed());
  }
}

TEST(UDPAttempt, AbandonBeforeWaitTookTheCarrierClosesIt) {
  Harness h;
  h.sock->OnWrite = [&](std::span<const uint8_t> d) -> Error {
    h.sock->Deliver(h.node.Respond(*h.node.ReadInit(d)));
    return {};
  };
  auto a = h.begin();
  // The answer is on its way before anyone waits; whether the carrier is
  // already built or not, abandoning now must not leak it.
  while (!a->Answer().OK) std::this_thread::sleep_for(1ms);
  // Answer turns OK before the outcome is decided, so this call meets one of two states. While the
  // attempt is running, it makes decide refuse and receive closes the carrier; once it is done,
  // Abandon closes the carrier itself.
  a->Abandon();
  auto out = h.wait(a).get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), errAbandoned);
  EXPECT_TRUE(h.sock->Closed());
  a->Abandon();  // harmless once more
}

TEST(UDPAttempt, EndedContextWakesTheBlockedReadAtOnce) {
  const Error cause = errs::New("node connection stopped");
  // StartUDP's context is followed by the watch task, Wait's by waitFor; each must cancel without
  // the other.
  for (bool viaWait : {false, true}) {
    SCOPED_TRACE(viaWait ? "Wait's context" : "StartUDP's context");
    Harness h;
    auto [ctx, cancel] = rt::WithCancelCause(rt::Background());
    auto a = h.begin(h.target(), viaWait ? rt::Context() : ctx);
    auto f = h.wait(a, viaWait ? ctx : rt::Context());
    h.untilSent(1);
    rt::TimePoint before = h.clock.Now();
    cancel(cause);
    auto out = f.get();
    ASSERT_FALSE(out);
    EXPECT_TRUE(errs::Is(out.error(), cause));
    EXPECT_EQ(out.error().Message(), "carrier: udp handshake: node connection stopped");
    // An unmoved clock shows that the changed deadline woke the read, not a timer running out.
    EXPECT_EQ(h.clock.Now(), before);
    EXPECT_TRUE(h.sock->Closed());
  }
}

TEST(UDPAttempt, StartRefusals) {
  Harness h;
  UDPTarget noKeys = h.target();
  noKeys.Keys = nullptr;
  auto r = rt::testing::RunOn(h.ex, StartUDP({}, noKeys));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), errNoUDPKeys);

  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  r = rt::testing::RunOn(h.ex, StartUDP(ctx, h.target()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), rt::ErrCanceled));
  EXPECT_EQ(r.error().Message(), "carrier: udp handshake: context canceled");

  const Error boom = errs::New("no route");
  UDPTarget failing = h.target();
  // The dial error stays reachable through errs::Is while the message gains the address.
  failing.Dial = [&](asio::any_io_executor, const UDPAddr&) -> Result<SocketPtr> { return boom; };
  r = rt::testing::RunOn(h.ex, StartUDP({}, failing));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errs::Is(r.error(), boom));
  EXPECT_EQ(r.error().Message(), "carrier: udp socket to 192.0.2.1:4000: no route");
}

TEST(UDPAttempt, SendFailureEndsTheAttemptButWouldBlockDoesNot) {
  Harness h;
  const Error refused = errs::New("network is down");
  std::atomic<int> writes{0};
  h.sock->OnWrite = [&](std::span<const uint8_t>) -> Error {
    // The first Init is lost to a full buffer and the schedule sends the second, whose error is
    // final; the count of 2 shows that no third follows.
    return ++writes == 1 ? outbound::ErrWouldBlock : refused;
  };
  auto a = h.begin();
  auto f = h.wait(a);
  auto out = h.drive(f);
  ASSERT_FALSE(out);
  EXPECT_TRUE(errs::Is(out.error(), refused));
  EXPECT_EQ(out.error().Message(), "carrier: udp handshake send: network is down");
  EXPECT_EQ(writes.load(), 2);
}

}  // namespace
}  // namespace vrx::carrier
